#include "BenchSource.h"
#include "VirtualSource.h"
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "diskio/SectorSource.h"
#include "engine/PartitionTable.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QFileInfo>
#include <cstdio>

bool ParseBenchSource(const QString &argument, BenchSource &out)
{
    out = BenchSource();
    if (!argument.startsWith(QLatin1String("disk:"))) {
        out.file = argument;
        return true;
    }
    const int colon = argument.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int n = argument.mid(colon + 1).toInt(&ok);
    if (colon <= 5 || !ok || n < 1)
        return false;
    out.file = argument.mid(5, colon - 5);
    out.partition = n;
    return true;
}

bool UseBenchSource(const QString &argument, const char *fileSystem)
{
    BenchSource source;
    if (!ParseBenchSource(argument, source)) {
        std::fprintf(stderr, "not a source: %s (an image, or disk:<file>:<n>)\n", qPrintable(argument));
        return false;
    }
    const QFileInfo info(source.file);
    // An image file has 512-byte sectors; a block device its own logical sector size.
    uint64_t bytes = 0;
    uint32_t sectorSize = 512;
    if (!QueryDeviceSize(info.absoluteFilePath(), &bytes, &sectorSize) || !IsSupportedSectorSize(sectorSize)) {
        std::fprintf(stderr, "no image or block device %s\n", qPrintable(source.file));
        return false;
    }
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), info.absoluteFilePath());
    SourceSelection.IsImageSource = 0;
    SourceSelection.IsVirtualDisk = 0;
    SourceSelection.SelectedDriveLetter = 0;
    SourceSelection.CurrentDiskIndex = 0;
    SourceSelection.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    SourceSelection.SectorSize = int(sectorSize);
    SourceSelection.PartitionStartLba = 0;
    SourceSelection.PartitionLastLba = bytes / sectorSize;
    SourceSelection.FileSystemName = QString::fromLatin1(fileSystem);
    DropSectorCache();
    QString refusal;
    if (info.isFile() && UseVirtualDisk(info.absoluteFilePath(), &refusal) == VirtualUse::Refused) {
        std::fprintf(stderr, "%s\n", qPrintable(refusal));
        return false;
    }
    if (source.partition == 0)
        return true;
    ReadPartitionTable(0, 0, 0);
    const DiskPartitionSlot &slot = DiskPartitionTable[0];
    const uint32_t index = uint32_t(source.partition - 1);
    if (index >= slot.PartitionCount || index >= uint32_t(PartitionEntryCount)) {
        std::fprintf(stderr, "%s has no partition %d\n", qPrintable(source.file), source.partition);
        return false;
    }
    SourceSelection.PartitionStartLba = slot.Partitions[index].StartSector;
    SourceSelection.PartitionLastLba = slot.Partitions[index].EndSector;
    if (index < uint32_t(MaxRecordedPartitions) && !slot.FileSystemNames[index].isEmpty())
        SourceSelection.FileSystemName = slot.FileSystemNames[index];
    return true;
}
