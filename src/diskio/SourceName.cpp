#include "diskio/SourceName.h"
#include "diskio/GeometryCache.h"
#include "diskio/ImageSet.h"
#include "diskio/SectorReader.h"
#include "diskio/SectorSource.h"
#include "diskio/VirtualSource.h"
#include "diskio/virtual/ParallelsBundle.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QFileInfo>

namespace {
// As many chunks as the source page looks for.
constexpr int kMaxImageChunks = 65536;

// The selection at the whole of drive 0.
void SelectWholeDrive(int sectorSize, uint64_t sectors, FileSystemKind fileSystem)
{
    SourceSelection.IsVirtualDisk = 0;
    SourceSelection.SelectedDriveLetter = 0;
    SourceSelection.CurrentDiskIndex = 0;
    SourceSelection.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    SourceSelection.SectorSize = sectorSize;
    SourceSelection.PartitionStartLba = 0;
    SourceSelection.PartitionLastLba = sectors;
    SourceSelection.FileSystem = fileSystem;
    DropSectorCache();
}

// A disk image folder as the source page opens it: DiskImage0.dmg a file, the sector size from
// the side file, the chunks counted without opening them.
bool OpenImageFolder(const QString &folder, FileSystemKind fileSystem, QString *error)
{
    const QString slashed = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    if (!QFileInfo(ImageChunkPath(slashed, 0)).isFile()) {
        *error = QStringLiteral("no disk image in %1").arg(folder);
        return false;
    }
    int sectorSize = 512;
    if (!ReadImageSectorSize(slashed, &sectorSize, error))
        return false;
    const ImageChunkCount counted = CountImageChunks(slashed, kMaxImageChunks);
    ClearDeviceOverrides();
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = counted.chunks > 1 ? 1 : 0;
    SourceSelection.ImageFolder = slashed;
    SelectWholeDrive(sectorSize, counted.bytes / uint64_t(sectorSize), fileSystem);
    return true;
}
}  // namespace

bool ParseSourceName(const QString &text, SourceName &out)
{
    out = SourceName();
    if (!text.startsWith(QLatin1String("disk:"))) {
        out.file = text;
        return true;
    }
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int n = text.mid(colon + 1).toInt(&ok);
    if (colon <= 5 || !ok || n < 1)
        return false;
    out.file = text.mid(5, colon - 5);
    out.partition = n;
    return true;
}

bool OpenSourceName(const SourceName &source, FileSystemKind fileSystem, QString *error)
{
    // A Parallels bundle folder is the virtual disk of its descriptor.
    const QFileInfo info(ParallelsDescriptorPath(source.file));
    if (info.isDir())
        return OpenImageFolder(info.absoluteFilePath(), fileSystem, error);
    // An image file has 512-byte sectors; a block device its own logical sector size.
    uint64_t bytes = 0;
    uint32_t sectorSize = 512;
    if (!QueryDeviceSize(info.absoluteFilePath(), &bytes, &sectorSize) || !IsSupportedSectorSize(sectorSize)) {
        *error = QStringLiteral("no image or block device %1").arg(source.file);
        return false;
    }
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), info.absoluteFilePath());
    SourceSelection.IsImageSource = 0;
    SelectWholeDrive(int(sectorSize), bytes / sectorSize, fileSystem);
    return !info.isFile() || UseVirtualDisk(info.absoluteFilePath(), error) != VirtualUse::Refused;
}
