// Provisional reader: plain reads without the failure policy.
#include "diskio/SectorReader.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <QFile>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int ReadSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer)
{
    WorkerCheckpoint();
    const uint64_t lba = (uint64_t(lbaHigh) << 32) | lbaLow;
    const size_t bytes = size_t(count) * size_t(SourceSelection.SectorSize);
    if (SourceSelection.PartitionLastLba > 0 && lba > SourceSelection.PartitionLastLba) {
        std::memset(buffer, 0, bytes);
        return 0;
    }
    QString path;
    if (SourceSelection.IsImageSource)
        path = SourceSelection.ImageFolder + QStringLiteral("/DiskImage0.dmg");
    else
        path = ResolveDevicePath(QString::fromLatin1(devicePath));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t got = ::pread(fd, buffer, bytes, off_t(lba * uint64_t(SourceSelection.SectorSize)));
    ::close(fd);
    return got == ssize_t(bytes) ? 1 : 0;
}

int WriteSectors(const char *, uint32_t, uint32_t, uint32_t, const void *)
{
    return 0;
}

int ReadSourceSectors(uint64_t lba, uint32_t count, void *buffer)
{
    return ReadSectors(SourceSelection.CurrentDevicePath(), uint32_t(lba), uint32_t(lba >> 32), count, buffer);
}
