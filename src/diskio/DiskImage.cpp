#include "diskio/DiskImage.h"
#include "diskio/SectorReader.h"
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

ImageTargetState ImageTarget;

namespace {

std::mutex faultMutex;
ImageWriteFault writeFault;

const bool registered = (RegisterStateReset([] {
                             ImageTarget = ImageTargetState();
                             SetImageWriteFaultForTesting(nullptr);
                         }),
                         true);

constexpr uint32_t kBlockSectors = 400;     // 204,800 bytes at 512 bytes a sector
constexpr uint32_t kFallbackSectors = 8;
constexpr uint64_t kMaxStaleChunks = 65536;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool exists(const QString &path)
{
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// Lets the owner replace a file that was made read-only.
void makeWritable(const QString &path)
{
    const QByteArray p = encoded(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        ::chmod(p.constData(), (st.st_mode & 07777) | S_IWUSR);
}

void removeFile(const QString &path)
{
    makeWritable(path);
    ::unlink(encoded(path).constData());
}

bool writeAll(int fd, const char *data, size_t len, uint64_t off)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pwrite(fd, data + done, len - done, off_t(off + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0) {
            errno = ENOSPC;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

bool isFull(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The side file: removed, then written when sectors are larger than 512 bytes.
bool writeSideFile(const QString &setPath, int sectorSize, DiskImageResult &result)
{
    const QString side = ImageSideFile(setPath);
    if (exists(side))
        removeFile(side);
    if (sectorSize <= 512)
        return true;
    const int fd = ::open(encoded(side).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const unsigned char value[4] = {uchar(sectorSize), uchar(sectorSize >> 8), uchar(sectorSize >> 16),
                                    uchar(sectorSize >> 24)};
    const bool ok = fd >= 0 && writeAll(fd, reinterpret_cast<const char *>(value), 4, 0);
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        result.error = errno;
        result.failedPath = side;
        return false;
    }
    if (!ok) {
        result.error = error;
        result.failedPath = side;
        return false;
    }
    return true;
}


const char *targetDeviceName()
{
    const int disk = ImageTarget.ImageTargetDisk;
    if (disk < 0 || disk >= 10)
        return nullptr;
    return SourceSelection.DeviceNameTable[disk];
}
}

QString CompleteImageTargetPath(const QString &typed)
{
    const QString text = typed.trimmed();
    if (!QDir::isAbsolutePath(text))
        return QString();
    const qsizetype dmg = text.lastIndexOf(QLatin1String(".dmg"), -1, Qt::CaseInsensitive);
    if (dmg > 3 && dmg == text.size() - 4 && !text.endsWith(QLatin1String("/.dmg")))
        return QDir::cleanPath(text);
    const QFileInfo folder(text);
    if (folder.isDir())
        return QDir(QDir::cleanPath(text)).filePath(QStringLiteral("DiskImage.dmg"));
    return QString();
}

QString ImageChunkFile(const QString &setPath, uint64_t k)
{
    return setPath.left(setPath.size() - 4) + QString::number(k) + QStringLiteral(".dmg");
}

QString ImageSideFile(const QString &setPath)
{
    return QFileInfo(setPath).dir().filePath(QStringLiteral("bps.dmg"));
}

uint64_t ImageChunksToWrite(uint64_t sectors, int sectorSize, bool split)
{
    const uint64_t chunk = ImageChunkSectors(sectorSize);
    if (!split || chunk == 0)
        return 1;
    return std::max<uint64_t>(1, (sectors + chunk - 1) / chunk);
}

bool ImageChunk::Close()
{
    if (fd < 0)
        return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
}

void SetImageWriteFaultForTesting(ImageWriteFault fault)
{
    std::lock_guard lock(faultMutex);
    writeFault = std::move(fault);
}

QStringList ImageSetFiles(const QString &setPath, uint64_t sectors, int sectorSize, bool split)
{
    QStringList files{ImageSideFile(setPath)};
    const uint64_t written = ImageChunksToWrite(sectors, sectorSize, split);
    for (uint64_t k = 0; k < written + kMaxStaleChunks; ++k) {
        const QString chunk = ImageChunkFile(setPath, k);
        if (k >= written && !exists(chunk))
            break;
        files << chunk;
    }
    return files;
}

int WriteImageBlock(const void *buffer, uint32_t count, uint64_t position, const ImageChunk &chunk)
{
    const size_t ss = size_t(SourceSelection.SectorSize);
    if (ImageTarget.ImageTargetKind == 0) {
        if (chunk.fd < 0 || position > uint64_t(INT64_MAX) / ss) {
            errno = EINVAL;
            return 0;
        }
        const size_t bytes = size_t(count) * ss;
        ImageWriteFault fault;
        {
            std::lock_guard lock(faultMutex);
            fault = writeFault;
        }
        if (fault) {
            if (const int error = fault(chunk.path, position * ss, bytes)) {
                errno = error;
                return 0;
            }
        }
        return writeAll(chunk.fd, static_cast<const char *>(buffer), bytes, position * ss) ? 1 : 0;
    }
    const char *device = targetDeviceName();
    if (!device) {
        errno = ENODEV;
        return 0;
    }
    errno = 0;
    return WriteSectors(device, uint32_t(position), uint32_t(position >> 32), count, buffer) ? 1 : 0;
}

DiskImageResult CopyDiskImage(const DiskImageHooks &hooks)
{
    DiskImageResult result;
    const SourceSelectionState &src = SourceSelection;
    const int sectorSize = src.SectorSize;
    const uint64_t start = src.PartitionStartLba;
    const uint64_t last = src.PartitionLastLba;
    result.sectors = last > start ? last - start : 0;
    const bool toFiles = ImageTarget.ImageTargetKind == 0;
    const bool split = toFiles && ImageTarget.IsSplitImage != 0;
    const QString setPath = ImageTarget.ImageTargetPath;
    const uint64_t chunkSectors = ImageChunkSectors(sectorSize);
    if (chunkSectors == 0) {
        result.end = DiskImageEnd::NotCreated;
        result.error = EINVAL;
        result.failedPath = toFiles ? setPath : ImageTarget.ImageTargetText;
        return result;
    }

    if (toFiles) {
        if (!writeSideFile(setPath, sectorSize, result)) {
            result.end = DiskImageEnd::NotCreated;
            return result;
        }
    } else {
        // The disk must take writes before the first block, or every block would fail.
        const char *device = targetDeviceName();
        const QString path = device ? ResolveDevicePath(AnsiToQString(device, strnlen(device, 20))) : QString();
        const int fd = path.isEmpty() ? -1 : ::open(encoded(path).constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            result.end = DiskImageEnd::NoTarget;
            result.error = path.isEmpty() ? ENODEV : errno;
            result.failedPath = ImageTarget.ImageTargetText;
            return result;
        }
        ::close(fd);
    }

    const uint32_t perSector = uint32_t(std::max(1, sectorSize / 512));
    uint32_t block = kBlockSectors / perSector;
    std::vector<char> buffer;
    try {
        buffer.resize(size_t(block) * size_t(sectorSize));
    } catch (const std::bad_alloc &) {
        block = std::max<uint32_t>(1, kFallbackSectors / perSector);
        buffer.resize(size_t(block) * size_t(sectorSize));
    }

    ImageChunk chunk;
    QString name = toFiles ? QString() : ImageTarget.ImageTargetText;
    uint64_t cur = start;
    uint64_t position = 0;
    const uint64_t span = result.sectors;
    while (cur < last) {
        if (toFiles && (chunk.fd < 0 || (split && position >= chunkSectors))) {
            if (!chunk.Close()) {
                result.end = isFull(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated;
                result.error = errno;
                result.failedPath = chunk.path;
                break;
            }
            position = 0;
            chunk.path = ImageChunkFile(setPath, result.chunks);
            if (exists(chunk.path))
                makeWritable(chunk.path);
            chunk.fd = ::open(encoded(chunk.path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (chunk.fd < 0) {
                result.end = isFull(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated;
                result.error = errno;
                result.failedPath = chunk.path;
                break;
            }
            name = chunk.path;
            ++result.chunks;
        }
        uint64_t n = std::min<uint64_t>(block, last - cur);
        if (split)
            n = std::min<uint64_t>(n, chunkSectors - position);
        const uint32_t count = uint32_t(n);

        // Sectors the reader cannot read stay zeros, never the bytes of the previous block.
        std::memset(buffer.data(), 0, size_t(count) * size_t(sectorSize));
        const uint64_t unreadBefore = UnreadSectorTally();
        if (!ReadSectors(src.CurrentDevicePath(), uint32_t(cur), uint32_t(cur >> 32), count, buffer.data()))
            result.unread += std::min<uint64_t>(count, UnreadSectorTally() - unreadBefore);

        if (!WriteImageBlock(buffer.data(), count, position, chunk)) {
            const int error = errno;
            if (toFiles && isFull(error)) {
                result.end = DiskImageEnd::TargetFull;
                result.error = error;
                result.failedPath = chunk.path;
                break;
            }
            if (!hooks.writeFailed || hooks.writeFailed(name)) {
                result.end = DiskImageEnd::Aborted;
                break;
            }
            result.unwritten += count;
        }
        if (hooks.progress)
            hooks.progress(position, cur, name);
        cur += n;
        position += n;
        result.copied = cur - start;
        if (hooks.progressBar && span > 0)
            hooks.progressBar(int(std::min(100.0, double(result.copied) * 100.0 / double(span))));
        if (hooks.stopRequested && hooks.stopRequested()) {
            if (cur < last)
                result.end = DiskImageEnd::Stopped;
            break;
        }
    }
    if (!chunk.Close() && result.end == DiskImageEnd::Completed) {
        result.end = isFull(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated;
        result.error = errno;
        result.failedPath = chunk.path;
    }

    // No later read may mix this set with an older, longer one of the same name.
    if (toFiles && result.chunks > 0) {
        if (split) {
            const QString next = ImageChunkFile(setPath, result.chunks);
            if (exists(next))
                removeFile(next);
        } else {
            for (uint64_t k = 1; k < kMaxStaleChunks; ++k) {
                const QString stale = ImageChunkFile(setPath, k);
                if (!exists(stale))
                    break;
                removeFile(stale);
            }
        }
    }
    return result;
}
