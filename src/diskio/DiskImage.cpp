#include "diskio/DiskImage.h"
#include "diskio/ImageWriteQueue.h"
#include "diskio/RescueCopy.h"
#include "diskio/SectorReader.h"
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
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
constexpr int kWriteBuffers = 32;           // blocks read ahead of the writes into files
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

// A name the image may be written to: a regular file of its own. A file with other names
// (a hard link) is another file of the user's, written through a link like a symbolic one.
bool writableTargetNode(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink <= 1;
}

// The errno the test's write fault gives a chunk write, 0 for none.
int writeFaultFor(const QString &path, uint64_t offset, size_t length)
{
    ImageWriteFault fault;
    {
        std::lock_guard lock(faultMutex);
        fault = writeFault;
    }
    return fault ? fault(path, offset, length) : 0;
}

bool isFull(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::atomic<ImageSourceCheckMaker> sourceCheckMaker{nullptr};

// What a run knows of its source: the device it reads (when it reads one) and the full check,
// both taken at the start of the run.
using SourceGuard = ImageSourceGuard;

void setEnd(DiskImageResult &result, DiskImageEnd end, const QString &path, int error)
{
    SetImageEnd(result, end, path, error);
}

// Removes a chunk or side file of an older set: a regular file or a link (the link itself, never
// what it points at); a file of the source is kept. False only for a source file.
bool removeFile(const QString &path, const SourceGuard &guard)
{
    const QByteArray p = encoded(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0)
        return true;
    if (S_ISREG(st.st_mode) && guard.holds(st))
        return false;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        ::unlink(p.constData());
    return true;
}

// Opens a chunk or the side file for writing from its start: never through a link, never a name
// that is not a regular file, never a file of the source; a read-only file of the user's is made
// writable first. exclusive: the name must not exist. -1 with the end set in result.
int openTargetFile(const QString &path, bool exclusive, const SourceGuard &guard, DiskImageResult &result,
                   bool truncate = true)
{
    const QByteArray p = encoded(path);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    struct stat st {};
    if (::lstat(p.constData(), &st) == 0 && !writableTargetNode(st)) {
        setEnd(result, guard.holds(st) ? DiskImageEnd::TargetIsSource : DiskImageEnd::NotRegularFile, path,
               guard.holds(st) ? EPERM : ELOOP);
        return -1;
    }
    int fd = ::open(p.constData(), flags, 0666);
    if (fd < 0 && errno == EACCES && !exclusive) {
        // A read-only chunk of an older set: writable again, checked on its own descriptor.
        const int ro = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (ro >= 0) {
            if (::fstat(ro, &st) == 0 && writableTargetNode(st) && !guard.holds(st))
                ::fchmod(ro, (st.st_mode & 07777) | S_IWUSR);
            ::close(ro);
            fd = ::open(p.constData(), flags, 0666);
        }
        errno = fd < 0 ? EACCES : 0;
    }
    if (fd < 0) {
        const int error = errno;
        if (::lstat(p.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            setEnd(result, DiskImageEnd::NotRegularFile, path, error);
        else
            setEnd(result, isFull(error) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated, path, error);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !writableTargetNode(st)) {
        ::close(fd);
        if (S_ISREG(st.st_mode) && guard.holds(st))
            setEnd(result, DiskImageEnd::TargetIsSource, path, EPERM);
        else
            setEnd(result, DiskImageEnd::NotRegularFile, path, ELOOP);
        return -1;
    }
    if (guard.holds(st)) {
        ::close(fd);
        setEnd(result, DiskImageEnd::TargetIsSource, path, EPERM);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // An empty file is not cut: on ext4 a file cut to nothing has all it holds written out by
    // its close, a stall of seconds per chunk that a new file does not have.
    if (truncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        setEnd(result, DiskImageEnd::NotCreated, path, error);
        return -1;
    }
    return fd;
}

// The side file: removed, then written when sectors are larger than 512 bytes.
bool writeSideFile(const QString &setPath, int sectorSize, const SourceGuard &guard, DiskImageResult &result)
{
    const QString side = ImageSideFile(setPath);
    if (!removeFile(side, guard)) {
        setEnd(result, DiskImageEnd::TargetIsSource, side, EPERM);
        return false;
    }
    if (sectorSize <= 512)
        return true;
    const int fd = openTargetFile(side, true, guard, result);
    if (fd < 0)
        return false;
    const unsigned char value[4] = {uchar(sectorSize), uchar(sectorSize >> 8), uchar(sectorSize >> 16),
                                    uchar(sectorSize >> 24)};
    const bool ok = writeAll(fd, reinterpret_cast<const char *>(value), 4, 0);
    const int error = errno;
    if (::close(fd) != 0 && ok) {
        setEnd(result, DiskImageEnd::NotCreated, side, errno);
        return false;
    }
    if (!ok) {
        setEnd(result, DiskImageEnd::NotCreated, side, error);
        return false;
    }
    return true;
}

// Opens the target disk once for the whole run: O_EXCL (the kernel refuses a disk that is
// mounted or held), the device the user confirmed, never the source.
bool openTargetDisk(ImageChunk &disk, const SourceGuard &guard, DiskImageResult &result)
{
    const QString text = ImageTarget.ImageTargetText;
    const int n = ImageTarget.ImageTargetDisk;
    const char *name = n >= 0 && n < 10 ? SourceSelection.DeviceNameTable[n] : nullptr;
    const QString path = name ? ResolveDevicePath(AnsiToQString(name, strnlen(name, 20))) : QString();
    if (path.isEmpty()) {
        setEnd(result, DiskImageEnd::NoTarget, text, ENODEV);
        return false;
    }
    const int fd = ::open(encoded(path).constData(), O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setEnd(result, DiskImageEnd::NoTarget, text, errno);
        return false;
    }
    disk.fd = fd;
    disk.path = path;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        setEnd(result, DiskImageEnd::NoTarget, text, ENODEV);
        return false;
    }
    disk.id = FileId{st.st_dev, st.st_ino, st.st_rdev};
    if (ImageTarget.ImageTargetNode != FileId() && !SameNode(ImageTarget.ImageTargetNode, st)) {
        setEnd(result, DiskImageEnd::TargetChanged, text, ENODEV);
        return false;
    }
    if (guard.holds(st)) {
        setEnd(result, DiskImageEnd::TargetIsSource, text, EPERM);
        return false;
    }
    return true;
}
}

bool ImageSourceGuard::holds(const struct stat &node) const
{
    if (device != FileId() && SameNode(device, node))
        return true;
    return check && check(node);
}

ImageSourceGuard MakeImageSourceGuard(const FileId &device)
{
    ImageSourceGuard guard;
    guard.device = device;
    if (const ImageSourceCheckMaker maker = sourceCheckMaker.load())
        guard.check = maker();
    return guard;
}

void SetImageEnd(DiskImageResult &result, DiskImageEnd end, const QString &path, int error)
{
    result.end = end;
    result.failedPath = path;
    result.error = error;
}

bool IsTargetFullError(int error)
{
    return isFull(error);
}

int OpenImageTargetFile(const QString &path, bool exclusive, bool truncate, const ImageSourceGuard &guard,
                        DiskImageResult &result)
{
    return openTargetFile(path, exclusive, guard, result, truncate);
}

bool WriteImageSideFile(const QString &setPath, int sectorSize, const ImageSourceGuard &guard, DiskImageResult &result)
{
    return writeSideFile(setPath, sectorSize, guard, result);
}

FileId DeviceNodeOf(const QString &deviceName)
{
    const QString path = ResolveDevicePath(deviceName);
    struct stat st {};
    if (path.isEmpty() || ::stat(encoded(path).constData(), &st) != 0)
        return FileId();
    return FileId{st.st_dev, st.st_ino, S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? st.st_rdev : dev_t(0)};
}

void SetImageTargetSourceCheck(ImageSourceCheckMaker maker)
{
    sourceCheckMaker.store(maker);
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

QString FirstNameNotRegularFile(const QStringList &files)
{
    for (const QString &file : files) {
        struct stat st {};
        if (::lstat(encoded(file).constData(), &st) == 0 && !writableTargetNode(st))
            return file;
    }
    return QString();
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
        if (const int error = writeFaultFor(chunk.path, position * ss, bytes)) {
            errno = error;
            return 0;
        }
        return writeAll(chunk.fd, static_cast<const char *>(buffer), bytes, position * ss) ? 1 : 0;
    }
    if (chunk.fd < 0) {
        errno = ENODEV;
        return 0;
    }
    errno = 0;
    return WriteSectorsTo(chunk.fd, chunk.path, chunk.id, position, count, buffer) ? 1 : 0;
}

namespace {
// Every chunk of an older set after the new ones: for a set that is not split all of them, for a
// split set the one after the last new chunk (the reader stops there).
void removeOlderChunks(const QString &setPath, bool split, uint64_t written, const SourceGuard &guard)
{
    if (written == 0)
        return;
    if (split) {
        removeFile(ImageChunkFile(setPath, written), guard);
        return;
    }
    for (uint64_t k = 1; k < kMaxStaleChunks; ++k) {
        const QString stale = ImageChunkFile(setPath, k);
        if (!exists(stale))
            break;
        removeFile(stale, guard);
    }
}

}

void RemoveOlderImageChunks(const QString &setPath, bool split, uint64_t written, const ImageSourceGuard &guard)
{
    removeOlderChunks(setPath, split, written, guard);
}

namespace {
// The device source is checked against its name every this many blocks and at the end; at once
// when the device map changes.
constexpr uint32_t kSourceCheckBlocks = 64;
}

DiskImageResult CopyDiskImage(const DiskImageHooks &hooks)
{
    if (ImageTarget.ImageTargetKind == 0 && !ImageTarget.MapPath.isEmpty())
        return RescueDiskImage(hooks);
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
        setEnd(result, DiskImageEnd::NotCreated, toFiles ? setPath : ImageTarget.ImageTargetText, EINVAL);
        return result;
    }

    // A device source is read from the device its name stands for now, to the end of the run.
    const bool deviceSource = !src.IsImageSource && !src.IsVirtualDisk;
    std::optional<SourceDevicePin> pin;
    SourceGuard guard;
    if (const ImageSourceCheckMaker maker = sourceCheckMaker.load())
        guard.check = maker();
    if (deviceSource) {
        pin.emplace(src.CurrentDevicePath());
        if (pin->Held() && pin->Moved()) {
            setEnd(result, DiskImageEnd::SourceChanged, QString::fromLatin1(src.CurrentDevicePath()), ENODEV);
            return result;
        }
        guard.device = pin->Id();
    }

    ImageChunk chunk;
    if (toFiles) {
        // Every name the run writes or removes, checked before anything is touched.
        const QStringList files = ImageSetFiles(setPath, result.sectors, sectorSize, split);
        for (const QString &file : files) {
            struct stat st {};
            if (::lstat(encoded(file).constData(), &st) != 0)
                continue;
            if (guard.holds(st)) {
                setEnd(result, DiskImageEnd::TargetIsSource, file, EPERM);
                return result;
            }
        }
        if (const QString bad = FirstNameNotRegularFile(files); !bad.isEmpty()) {
            setEnd(result, DiskImageEnd::NotRegularFile, bad, ELOOP);
            return result;
        }
        if (!writeSideFile(setPath, sectorSize, guard, result))
            return result;
    } else if (!openTargetDisk(chunk, guard, result)) {
        return result;
    }

    const uint32_t perSector = uint32_t(std::max(1, sectorSize / 512));
    uint32_t block = kBlockSectors / perSector;
    PageBuffer buffer;
    try {
        buffer.Resize(size_t(block) * size_t(sectorSize));
    } catch (const std::bad_alloc &) {
        block = std::max<uint32_t>(1, kFallbackSectors / perSector);
        buffer.Resize(size_t(block) * size_t(sectorSize));
    }

    QString name = toFiles ? QString() : ImageTarget.ImageTargetText;
    uint64_t cur = start;
    uint64_t position = 0;
    const uint64_t span = result.sectors;
    uint64_t mapGeneration = DeviceMapGeneration();
    uint32_t blocksSinceCheck = 0;
    // The source still is the device the run started on.
    auto sourceMoved = [&](bool now) {
        if (!pin || !pin->Held())
            return false;
        const uint64_t generation = DeviceMapGeneration();
        if (!now && generation == mapGeneration && ++blocksSinceCheck < kSourceCheckBlocks)
            return false;
        mapGeneration = generation;
        blocksSinceCheck = 0;
        if (!pin->Moved())
            return false;
        setEnd(result, DiskImageEnd::SourceChanged, QString::fromLatin1(src.CurrentDevicePath()), ENODEV);
        return true;
    };
    // A block that could not be written: false when the run ends with it (a full target, Abort).
    auto unwritten = [&](int error, uint64_t count) {
        if (toFiles && isFull(error)) {
            setEnd(result, DiskImageEnd::TargetFull, chunk.path, error);
            return false;
        }
        if (!hooks.writeFailed || hooks.writeFailed(name)) {
            result.end = DiskImageEnd::Aborted;
            return false;
        }
        result.unwritten += count;
        return true;
    };
    // Into files the blocks are written on a thread of their own while the next ones are read.
    std::unique_ptr<ImageWriteQueue> queue;
    if (toFiles)
        queue = std::make_unique<ImageWriteQueue>(kWriteBuffers, buffer.size(), false, true);
    // The failures of the writes queued so far, each answered in its turn; wait: until every
    // write is done. False when the run ends.
    auto writesOk = [&](bool wait) {
        if (!queue)
            return true;
        for (;;) {
            if (wait)
                queue->Wait();
            const ImageWriteQueue::Failure f = queue->Failed();
            if (!f.failed)
                return true;
            if (!unwritten(f.error, f.len / size_t(sectorSize))) {
                queue->Drop();
                return false;
            }
            queue->Resume();
        }
    };
    bool ended = false;
    try {
        while (cur < last) {
            if (toFiles && (chunk.fd < 0 || (split && position >= chunkSectors))) {
                if (!writesOk(true)) {
                    ended = true;
                    break;
                }
                if (!chunk.Close()) {
                    setEnd(result, isFull(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated, chunk.path,
                           errno);
                    break;
                }
                position = 0;
                chunk.path = ImageChunkFile(setPath, result.chunks);
                chunk.fd = openTargetFile(chunk.path, false, guard, result);
                if (chunk.fd < 0)
                    break;
                ++result.chunks;
                name = chunk.path;
            }
            if (sourceMoved(false))
                break;
            uint64_t n = std::min<uint64_t>(block, last - cur);
            if (split)
                n = std::min<uint64_t>(n, chunkSectors - position);
            const uint32_t count = uint32_t(n);
            const size_t bytes = size_t(count) * size_t(sectorSize);
            uint8_t *data = buffer.data();
            if (queue) {
                while (!(data = queue->Acquire()))
                    if (!writesOk(false)) {
                        ended = true;
                        break;
                    }
                if (!data)
                    break;
            }

            // Sectors the reader cannot read stay zeros, never the bytes of the previous block.
            std::memset(data, 0, bytes);
            const uint64_t unreadBefore = UnreadSectorTally();
            if (!ReadSectors(src.CurrentDevicePath(), uint32_t(cur), uint32_t(cur >> 32), count, data))
                result.unread += std::min<uint64_t>(count, UnreadSectorTally() - unreadBefore);

            bool written = true;
            if (queue) {
                if (const int error = writeFaultFor(chunk.path, position * uint64_t(sectorSize), bytes)) {
                    queue->Release(data);
                    errno = error;
                    written = false;
                } else {
                    queue->Submit(data, data, chunk.fd, position * uint64_t(sectorSize), bytes);
                }
            } else {
                written = WriteImageBlock(data, count, position, chunk) != 0;
            }
            if (!written && !unwritten(errno, count)) {
                ended = true;
                break;
            }
            if (!writesOk(false)) {
                ended = true;
                break;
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
        if (!ended && !writesOk(true))
            ended = true;
        if (result.end == DiskImageEnd::Completed)
            sourceMoved(true);
    } catch (const WorkerStopped &) {
        // A stop that unwinds from a checkpoint (Back) ends the run as Stop does.
        if (result.end == DiskImageEnd::Completed && cur < last)
            result.end = DiskImageEnd::Stopped;
        if (queue && !writesOk(true))
            ended = true;
    } catch (...) {
        if (queue)
            queue->Wait();
        queue.reset();
        chunk.Close();
        if (toFiles)
            removeOlderChunks(setPath, split, result.chunks, guard);
        throw;
    }
    // Nothing is written into a chunk once it is closed.
    if (queue)
        queue->Wait();
    queue.reset();
    if (!chunk.Close() && result.end == DiskImageEnd::Completed)
        setEnd(result, isFull(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated, chunk.path, errno);

    // No later read may mix this set with an older, longer one of the same name.
    if (toFiles)
        removeOlderChunks(setPath, split, result.chunks, guard);
    return result;
}
