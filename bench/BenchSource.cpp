/*
 * Turns a command-line source into the shared SourceSelection that sector reads use. A folder goes
 * through UseImageFolder; a file or block device is mapped as physical drive 0 in its queried
 * sector size and then offered to the virtual disk reader. A "disk:" argument then narrows either
 * result with UsePartition. Each path clears the device overrides, rewrites the selection and
 * drops the sector cache before any partition table is read.
 */
#include "BenchSource.h"
#include "VirtualSource.h"
#include "diskio/GeometryCache.h"
#include "diskio/ImageSet.h"
#include "diskio/SectorReader.h"
#include "diskio/SectorSource.h"
#include "engine/PartitionTable.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QFileInfo>
#include <cstdio>

namespace {
// As many chunks as the source page looks for.
constexpr int kMaxImageChunks = 65536;
}

bool ParseBenchSource(const QString &argument, BenchSource &out)
{
    // Resetting first leaves partition 0, the whole file, for a plain argument.
    out = BenchSource();
    if (!argument.startsWith(QLatin1String("disk:"))) {
        out.file = argument;
        return true;
    }
    // The last colon splits off the number, so the file part may itself hold colons:
    // "disk:a.img:2" gives colon 10, file "a.img", partition 2.
    const int colon = argument.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int n = argument.mid(colon + 1).toInt(&ok);
    // An index of 5 or less means no file between the prefix and the number, as in "disk::2"
    // (colon 5) or "disk:3" (colon 4).
    if (colon <= 5 || !ok || n < 1)
        return false;
    out.file = argument.mid(5, colon - 5);
    out.partition = n;
    return true;
}

namespace {
// The selection at the partition of the source's disk (already the source).
bool UsePartition(const BenchSource &source);

// A disk image folder as the source page opens it: DiskImage0.dmg a file, the sector size from
// the side file, the chunks counted without opening them.
bool UseImageFolder(const QString &folder, const char *fileSystem)
{
    const QString slashed = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    // Chunk 0 must exist as a regular file; later chunks are only counted.
    if (!QFileInfo(ImageChunkPath(slashed, 0)).isFile()) {
        std::fprintf(stderr, "no disk image in %s\n", qPrintable(folder));
        return false;
    }
    int sectorSize = 512;
    QString error;
    if (!ReadImageSectorSize(slashed, &sectorSize, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    const ImageChunkCount counted = CountImageChunks(slashed, kMaxImageChunks);
    // Removes any earlier mapping of a device name to a file, such as the one UseBenchSource sets
    // for drive 0.
    ClearDeviceOverrides();
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = counted.chunks > 1 ? 1 : 0;
    SourceSelection.ImageFolder = slashed;
    SourceSelection.IsVirtualDisk = 0;
    SourceSelection.SelectedDriveLetter = 0;
    SourceSelection.CurrentDiskIndex = 0;
    SourceSelection.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    SourceSelection.SectorSize = sectorSize;
    SourceSelection.PartitionStartLba = 0;
    // The range is counted from the bytes of all chunks: 1,048,576 bytes at 4096-byte sectors give
    // 256.
    SourceSelection.PartitionLastLba = counted.bytes / uint64_t(sectorSize);
    SourceSelection.FileSystemName = QString::fromLatin1(fileSystem);
    // Sectors cached from the previous source would otherwise be served for this one.
    DropSectorCache();
    return true;
}
}  // namespace

bool UseBenchSource(const QString &argument, const char *fileSystem)
{
    BenchSource source;
    if (!ParseBenchSource(argument, source)) {
        std::fprintf(stderr, "not a source: %s (an image, or disk:<file>:<n>)\n", qPrintable(argument));
        return false;
    }
    const QFileInfo info(source.file);
    if (info.isDir()) {
        if (!UseImageFolder(info.absoluteFilePath(), fileSystem))
            return false;
        // UsePartition reads disk 0's partition table, so it runs only after disk 0 is the folder.
        return source.partition == 0 || UsePartition(source);
    }
    // An image file has 512-byte sectors; a block device its own logical sector size.
    uint64_t bytes = 0;
    uint32_t sectorSize = 512;
    // A sector size outside IsSupportedSectorSize is refused with the same message as a missing
    // file.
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
    // The selection is already a raw device here, so a file the virtual reader does not take stays
    // read as plain sectors; only a refusal ends the run.
    if (info.isFile() && UseVirtualDisk(info.absoluteFilePath(), &refusal) == VirtualUse::Refused) {
        std::fprintf(stderr, "%s\n", qPrintable(refusal));
        return false;
    }
    if (source.partition == 0)
        return true;
    return UsePartition(source);
}

namespace {
bool UsePartition(const BenchSource &source)
{
    ReadPartitionTable(0, 0, 0);
    const DiskPartitionSlot &slot = DiskPartitionTable[0];
    // Partitions count from 1 on the command line, so partition 1 is index 0; ParseBenchSource
    // keeps n at least 1, so the subtraction cannot wrap.
    const uint32_t index = uint32_t(source.partition - 1);
    if (index >= slot.PartitionCount || index >= uint32_t(PartitionEntryCount)) {
        std::fprintf(stderr, "%s has no partition %d\n", qPrintable(source.file), source.partition);
        return false;
    }
    SourceSelection.PartitionStartLba = slot.Partitions[index].StartSector;
    SourceSelection.PartitionLastLba = slot.Partitions[index].EndSector;
    // Without a recorded name, the fileSystem the caller gave stays.
    if (index < uint32_t(MaxRecordedPartitions) && !slot.FileSystemNames[index].isEmpty())
        SourceSelection.FileSystemName = slot.FileSystemNames[index];
    return true;
}
}  // namespace
