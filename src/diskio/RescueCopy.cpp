#include "diskio/RescueCopy.h"
#include "diskio/ImageSet.h"
#include "diskio/ImageWriteQueue.h"
#include "diskio/RescueMap.h"
#include "diskio/SectorReader.h"
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kCopyBytes = uint64_t(1) << 20;      // a copy request
constexpr uint64_t kMaxCopyBytes = uint64_t(8) << 20;   // ... grown to on ground that gives no error
constexpr uint64_t kGrowAfter = uint64_t(64) << 20;     // good bytes in a row before requests grow
constexpr int kWriteBuffers = 4;
constexpr uint64_t kPieceBytes = uint64_t(64) << 10;    // a failed request read again in these
constexpr int kCopyPasses = 3;
constexpr uint64_t kFirstSkip = uint64_t(64) << 10;
constexpr uint64_t kMaxSkip = uint64_t(1) << 30;
constexpr int64_t kMapSaveMs = 30000;
constexpr int kMaxRetries = 1000;

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool allZero(const uint8_t *p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// The source as the passes read it: a device or image file through a descriptor of its own
// (O_DIRECT on a block device), anything else through ReadSectors without the question.
struct RescueReader {
    int fd = -1;
    int bulkFd = -1;   // an image file read through the cache for the copy's large requests
    int sectorSize = 512;
    bool failing = false;
    ~RescueReader()
    {
        if (fd >= 0)
            ::close(fd);
        if (bulkFd >= 0)
            ::close(bulkFd);
    }
    // Bytes read from pos on (whole sectors), len when all of them. bulk: a large request of the
    // copy, which an image file reads through the cache (a failure there is read again directly).
    uint64_t Read(uint64_t pos, uint64_t len, uint8_t *buf, bool bulk = false)
    {
        // Once a read has failed the file is failing media: read directly, where the cache's
        // read-ahead would fail its own reads beyond the bad spot.
        const int fd = bulk && bulkFd >= 0 && !failing ? bulkFd : this->fd;
        if (this->fd < 0) {
            const uint64_t lba = pos / uint64_t(sectorSize);
            const uint32_t count = uint32_t(len / uint64_t(sectorSize));
            return ReadSectors(SourceSelection.CurrentDevicePath(), uint32_t(lba), uint32_t(lba >> 32), count, buf)
                       ? len
                       : 0;
        }
        uint64_t done = 0;
        while (done < len) {
            if (SectorIoFaultFires(QString(), pos + done, size_t(len - done), false))
                break;
            const ssize_t r = ::pread(fd, buf + done, size_t(len - done), off_t(pos + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno == EINVAL && (::fcntl(fd, F_GETFL) & O_DIRECT)) {
                // The file system takes no direct reads of this size: through the cache.
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT);
                continue;
            }
            if (r <= 0)
                break;
            done += uint64_t(r);
        }
        if (done < len)
            failing = true;
        return done / uint64_t(sectorSize) * uint64_t(sectorSize);
    }
};

// The image's files: one, or the chunks of a set, each of chunkBytes (0: one file).
struct RescueTarget {
    std::vector<std::unique_ptr<ImageChunk>> files;
    uint64_t chunkBytes = 0;
    // Queues len bytes of data at offset of the image, buffer given back after the last part;
    // *last: the number of that part's write. False (EINVAL) past the image's files.
    bool Queue(ImageWriteQueue &queue, uint8_t *buffer, const uint8_t *data, uint64_t len, uint64_t offset,
               uint64_t *last)
    {
        while (len > 0) {
            const uint64_t k = chunkBytes ? offset / chunkBytes : 0;
            if (k >= files.size()) {
                queue.Release(buffer);
                errno = EINVAL;
                return false;
            }
            const uint64_t in = chunkBytes ? offset - k * chunkBytes : offset;
            const uint64_t n = chunkBytes ? std::min(len, chunkBytes - in) : len;
            *last = queue.Submit(n == len ? buffer : nullptr, data, files[size_t(k)]->fd, in, size_t(n));
            data += n;
            len -= n;
            offset += n;
        }
        return true;
    }
    QString PathOf(int fd) const
    {
        for (const auto &f : files)
            if (f->fd == fd)
                return f->path;
        return files.empty() ? QString() : files.front()->path;
    }
};

// The bytes the files still need to hold size bytes (allocated blocks counted as held).
uint64_t bytesToAllocate(const QString &path, uint64_t size)
{
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return size;
    const uint64_t held = uint64_t(st.st_blocks) * 512;
    return held >= size ? 0 : size - held;
}

class Run {
public:
    Run(const DiskImageHooks &hooks, DiskImageResult &result) : hooks_(hooks), result_(result) {}
    void Go();

private:
    bool openSource();
    bool openTarget();
    bool passCopy(int pass);
    // A failed part [lo, hi) of a request: read again in pieces from each end up to the first
    // piece that fails; what lies between is left not trimmed.
    bool narrow(uint64_t lo, uint64_t hi);
    bool passTrim();
    bool passScrape();
    bool passRetry();
    // A buffer of the write queue for one read.
    uint8_t *buffer() { return queue_->Acquire(); }
    // One read of the passes into a buffer of the queue, which it takes; false when the run ends
    // (stop or write failure). keep: the got bytes read, none (the buffer given back) or more.
    bool good(uint64_t pos, uint64_t len, uint8_t *buf);
    bool keep(uint64_t pos, uint64_t got, uint8_t *buf);
    bool bad(uint64_t pos, uint64_t len);
    // The marks of the writes done; false with the end set when a write failed.
    bool writesOk();
    // Waits for every write queued, then as writesOk.
    bool settle();
    bool tick(uint64_t pos);
    bool saveMap();
    void finish();

    const DiskImageHooks &hooks_;
    DiskImageResult &result_;
    int ss_ = 512;
    uint64_t from_ = 0, to_ = 0;   // bytes of the source
    RescueMap map_;
    RescueReader reader_;
    RescueTarget target_;
    std::unique_ptr<ImageWriteQueue> queue_;
    // What the map marks once the write of the number is done: never a byte not in the image.
    struct PendingMark {
        uint64_t number, pos, len;
        char status;
    };
    std::deque<PendingMark> pending_;
    uint64_t request_ = kCopyBytes;
    uint64_t goodRun_ = 0;
    std::optional<SourceDevicePin> pin_;
    ImageSourceGuard guard_;
    bool fresh_ = true;
    Clock::time_point lastSave_ = Clock::now();
    Clock::time_point lastGood_ = Clock::now();
    bool stopped_ = false;
};

bool Run::openSource()
{
    const SourceSelectionState &src = SourceSelection;
    if (src.IsImageSource || src.IsVirtualDisk)
        return true;
    pin_.emplace(src.CurrentDevicePath());
    if (!pin_->Held() || pin_->Moved()) {
        SetImageEnd(result_, DiskImageEnd::SourceChanged, QString::fromLatin1(src.CurrentDevicePath()), ENODEV);
        return false;
    }
    guard_.device = pin_->Id();
    const char *name = src.CurrentDevicePath();
    const QString path = ResolveDevicePath(AnsiToQString(name, strnlen(name, 50)));
    struct stat st {};
    const int fd = OpenSourceFile(path, &st);
    if (fd < 0 || !SameNode(pin_->Id(), st)) {
        if (fd >= 0)
            ::close(fd);
        SetImageEnd(result_, DiskImageEnd::SourceChanged, path, ENODEV);
        return false;
    }
    // Through the page cache one bad sector fails a whole page (up to 2 MiB): read the device,
    // or the file (a failing disk exposed as one), directly where the system allows it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT);
    reader_.fd = fd;
    if (S_ISREG(st.st_mode)) {
        struct stat again {};
        const int bulk = OpenSourceFile(path, &again);
        if (bulk >= 0 && SameNode(pin_->Id(), again)) {
            ::posix_fadvise(bulk, 0, 0, POSIX_FADV_SEQUENTIAL);
            reader_.bulkFd = bulk;
        } else if (bulk >= 0) {
            ::close(bulk);
        }
    }
    return true;
}

bool Run::openTarget()
{
    const bool single = ImageTarget.SingleFile != 0;
    const bool split = !single && ImageTarget.IsSplitImage != 0;
    const QString path = ImageTarget.ImageTargetPath;
    const uint64_t total = to_ - from_;
    const uint64_t chunkSectors = ImageChunkSectors(ss_);
    target_.chunkBytes = split ? chunkSectors * uint64_t(ss_) : 0;
    const uint64_t count = split ? ImageChunksToWrite(total / uint64_t(ss_), ss_, true) : 1;
    QStringList names;
    if (single)
        names << path;
    else
        for (uint64_t k = 0; k < count; ++k)
            names << ImageChunkFile(path, k);
    const QStringList checked = single ? names : ImageSetFiles(path, total / uint64_t(ss_), ss_, split);
    for (const QString &file : checked) {
        struct stat st {};
        if (::lstat(encoded(file).constData(), &st) == 0 && guard_.holds(st)) {
            SetImageEnd(result_, DiskImageEnd::TargetIsSource, file, EPERM);
            return false;
        }
    }
    if (const QString bad = FirstNameNotRegularFile(checked); !bad.isEmpty()) {
        SetImageEnd(result_, DiskImageEnd::NotRegularFile, bad, ELOOP);
        return false;
    }
    // A resumed map that holds copied bytes needs the image it was made with.
    if (!fresh_ && map_.Bytes('+', from_, to_) > 0)
        for (const QString &file : names)
            if (!QFileInfo::exists(file)) {
                SetImageEnd(result_, DiskImageEnd::MapUnusable, file, ENOENT);
                return false;
            }
    auto sizeOf = [&](uint64_t k) {
        return split ? std::min(target_.chunkBytes, total - k * target_.chunkBytes) : total;
    };
    // The free space, checked before anything is written.
    if (!ImageTarget.Sparse) {
        uint64_t need = 0;
        for (uint64_t k = 0; k < uint64_t(names.size()); ++k)
            need += fresh_ ? sizeOf(k) : bytesToAllocate(names[int(k)], sizeOf(k));
        struct statvfs vfs {};
        const QString folder = QFileInfo(names.first()).absolutePath();
        if (::statvfs(encoded(folder).constData(), &vfs) == 0) {
            uint64_t free = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
            // What the old files of a fresh run hold is given back when they are cut.
            if (fresh_)
                for (const QString &file : names) {
                    struct stat st {};
                    if (::lstat(encoded(file).constData(), &st) == 0 && S_ISREG(st.st_mode))
                        free += uint64_t(st.st_blocks) * 512;
                }
            if (free < need) {
                result_.needBytes = need;
                result_.freeBytes = free;
                SetImageEnd(result_, DiskImageEnd::NoSpace, folder, ENOSPC);
                return false;
            }
        }
    }
    if (!single && !WriteImageSideFile(path, ss_, guard_, result_))
        return false;
    for (uint64_t k = 0; k < uint64_t(names.size()); ++k) {
        auto chunk = std::make_unique<ImageChunk>();
        chunk->path = names[int(k)];
        chunk->fd = OpenImageTargetFile(chunk->path, false, fresh_, guard_, result_);
        if (chunk->fd < 0)
            return false;
        ++result_.chunks;
        struct stat st {};
        const uint64_t size = sizeOf(k);
        if (::fstat(chunk->fd, &st) == 0 && uint64_t(st.st_size) < size) {
            // Never shorter than the image; space taken now unless sparse.
            int r = 0;
            if (!ImageTarget.Sparse) {
                r = ::fallocate(chunk->fd, 0, 0, off_t(size));
                if (r != 0 && errno != EOPNOTSUPP) {
                    SetImageEnd(result_, IsTargetFullError(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated,
                                chunk->path, errno);
                    return false;
                }
            }
            if ((r != 0 || ImageTarget.Sparse) && ::ftruncate(chunk->fd, off_t(size)) != 0) {
                SetImageEnd(result_, IsTargetFullError(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated,
                            chunk->path, errno);
                return false;
            }
        }
        target_.files.push_back(std::move(chunk));
    }
    if (!single && fresh_)
        RemoveOlderImageChunks(path, split, count, guard_);
    return true;
}

bool Run::saveMap()
{
    lastSave_ = Clock::now();
    // What the map calls copied is written and on the target's disk first: after a crash the
    // map never claims bytes the image lost.
    if (queue_)
        settle();
    for (auto &f : target_.files)
        if (f->fd >= 0 && ::fdatasync(f->fd) != 0)
            return false;
    return SaveRescueMapFile(ImageTarget.MapPath, map_);
}

bool Run::tick(uint64_t pos)
{
    if (!writesOk())
        return false;
    map_.currentPos = pos;
    const uint64_t rescued = map_.Bytes('+', from_, to_);
    const uint64_t badBytes = map_.Bytes('-', from_, to_);
    if (hooks_.rescueProgress) {
        RescueProgress p;
        p.pass = map_.currentStatus;
        p.position = pos;
        p.total = to_ - from_;
        p.rescuedBytes = rescued;
        p.badBytes = badBytes;
        p.badAreas = map_.AreasOf('-', from_, to_).size();
        p.msSinceGoodRead = uint64_t(std::max<int64_t>(0, msSince(lastGood_)));
        hooks_.rescueProgress(p);
    }
    if (hooks_.progress)
        hooks_.progress((pos - from_) / uint64_t(ss_), pos / uint64_t(ss_), ImageTarget.ImageTargetPath);
    if (hooks_.progressBar && to_ > from_)
        hooks_.progressBar(int((rescued + badBytes) * 100 / (to_ - from_)));
    if (msSince(lastSave_) >= kMapSaveMs)
        saveMap();
    if (hooks_.stopRequested && hooks_.stopRequested()) {
        stopped_ = true;
        return false;
    }
    return true;
}

bool Run::writesOk()
{
    const ImageWriteQueue::Failure f = queue_->Failed();
    const uint64_t done = queue_->Done();
    while (!pending_.empty() && pending_.front().number < done) {
        const PendingMark &m = pending_.front();
        map_.Mark(m.pos, m.len, m.status);
        pending_.pop_front();
    }
    if (!f.failed)
        return true;
    if (result_.end == DiskImageEnd::Completed)
        SetImageEnd(result_, IsTargetFullError(f.error) ? DiskImageEnd::TargetFull : DiskImageEnd::Aborted,
                    target_.PathOf(f.fd), f.error);
    return false;
}

bool Run::settle()
{
    queue_->Wait();
    return writesOk();
}

bool Run::good(uint64_t pos, uint64_t len, uint8_t *buf)
{
    if (hooks_.readDone)
        hooks_.readDone(pos, len, true);
    lastGood_ = Clock::now();
    uint64_t number = 0;
    if (ImageTarget.Sparse && fresh_ && allZero(buf, size_t(len))) {
        number = queue_->Submit(buf, nullptr, -1, 0, 0);
    } else if (!target_.Queue(*queue_, buf, buf, len, pos - from_, &number)) {
        SetImageEnd(result_, DiskImageEnd::Aborted, ImageTarget.ImageTargetPath, errno);
        return false;
    }
    pending_.push_back({number, pos, len, '+'});
    return writesOk();
}

bool Run::keep(uint64_t pos, uint64_t got, uint8_t *buf)
{
    if (got > 0)
        return good(pos, got, buf);
    queue_->Release(buf);
    return true;
}

bool Run::bad(uint64_t pos, uint64_t len)
{
    if (hooks_.readDone)
        hooks_.readDone(pos, len, false);
    uint8_t *buf = buffer();
    std::memset(buf, 0, size_t(len));
    uint64_t number = 0;
    if (!target_.Queue(*queue_, buf, buf, len, pos - from_, &number)) {
        SetImageEnd(result_, DiskImageEnd::Aborted, ImageTarget.ImageTargetPath, errno);
        return false;
    }
    pending_.push_back({number, pos, len, '-'});
    return writesOk();
}

bool Run::narrow(uint64_t lo, uint64_t hi)
{
    if (hooks_.readDone)
        hooks_.readDone(lo, hi - lo, false);
    if (hi - lo <= kPieceBytes) {
        map_.Mark(lo, hi - lo, '*');
        return true;
    }
    uint64_t q = lo, badLo = hi, stopAt = hi;
    while (q < hi) {
        const uint64_t m = std::min(kPieceBytes - (q - from_) % kPieceBytes, hi - q);
        uint8_t *buf = buffer();
        const uint64_t got = reader_.Read(q, m, buf);
        if (!keep(q, got, buf))
            return false;
        if (got < m) {
            if (hooks_.readDone)
                hooks_.readDone(q + got, m - got, false);
            badLo = q + got;
            stopAt = q + m;
            break;
        }
        q += m;
    }
    if (badLo == hi)
        return true;
    uint64_t e = hi, badHi = stopAt;
    while (e > stopAt) {
        const uint64_t inPiece = (e - from_) % kPieceBytes;
        const uint64_t m = std::min(inPiece ? inPiece : kPieceBytes, e - stopAt);
        uint8_t *buf = buffer();
        const uint64_t got = reader_.Read(e - m, m, buf);
        if (!keep(e - m, got, buf))
            return false;
        if (got < m) {
            if (hooks_.readDone)
                hooks_.readDone(e - m + got, m - got, false);
            badHi = e;
            break;
        }
        e -= m;
    }
    map_.Mark(badLo, badHi - badLo, '*');
    return true;
}

bool Run::passCopy(int pass)
{
    // The areas as the writes so far leave them.
    if (!settle())
        return false;
    map_.currentStatus = '?';
    map_.currentPass = pass;
    uint64_t skip = kFirstSkip;
    for (const RescueArea &area : map_.AreasOf('?', from_, to_)) {
        const uint64_t end = area.pos + area.size;
        if (pass == 2) {
            // Backwards from the area's end up to its first failure.
            for (uint64_t e = end; e > area.pos;) {
                const uint64_t inRequest = (e - from_) % kCopyBytes;
                const uint64_t n = std::min(inRequest ? inRequest : kCopyBytes, e - area.pos);
                uint8_t *buf = buffer();
                const uint64_t r = reader_.Read(e - n, n, buf, true);
                if (!keep(e - n, r, buf))
                    return false;
                if (r < n && !narrow(e - n + r, e))
                    return false;
                e -= n;
                if (!tick(e))
                    return false;
                if (r < n)
                    break;
            }
            continue;
        }
        uint64_t p = area.pos;
        while (p < end) {
            // Requests on the grid of kCopyBytes; larger ones on ground that has given no error.
            const uint64_t rest = kCopyBytes - (p - from_) % kCopyBytes;
            const uint64_t n = std::min(rest < kCopyBytes ? rest : request_, end - p);
            uint8_t *buf = buffer();
            const uint64_t r = reader_.Read(p, n, buf, true);
            if (!keep(p, r, buf))
                return false;
            if (r == n) {
                p += n;
                skip = kFirstSkip;
                goodRun_ += n;
                if (goodRun_ >= kGrowAfter && !reader_.failing)
                    request_ = std::min(request_ * 2, kMaxCopyBytes);
                if (!tick(p))
                    return false;
                continue;
            }
            goodRun_ = 0;
            if (n > kCopyBytes) {
                // A large request failed: from where it did in requests of kCopyBytes, as on
                // ground that has failed before (the map as those requests make it).
                request_ = kCopyBytes;
                p += r;
                continue;
            }
            if (!narrow(p + r, p + n))
                return false;
            p += n;
            if (pass == 1 && p < end) {
                p += std::min(skip, end - p) / uint64_t(ss_) * uint64_t(ss_);
                skip = std::min(skip * 2, kMaxSkip);
            }
            if (!tick(p))
                return false;
        }
    }
    return true;
}

bool Run::passTrim()
{
    // The copy passes' last report counts every write they queued.
    if (!settle() || !tick(map_.currentPos))
        return false;
    map_.currentStatus = '*';
    const uint64_t ss = uint64_t(ss_);
    for (const RescueArea &area : map_.AreasOf('*', from_, to_)) {
        uint64_t lo = area.pos, hi = area.pos + area.size;
        bool edge = false;
        while (lo < hi && !edge) {
            uint8_t *buf = buffer();
            if (reader_.Read(lo, ss, buf) == ss) {
                if (!good(lo, ss, buf))
                    return false;
            } else {
                queue_->Release(buf);
                if (!bad(lo, ss))
                    return false;
                edge = true;
            }
            lo += ss;
            if (!tick(lo))
                return false;
        }
        edge = false;
        while (lo < hi && !edge) {
            uint8_t *buf = buffer();
            if (reader_.Read(hi - ss, ss, buf) == ss) {
                if (!good(hi - ss, ss, buf))
                    return false;
            } else {
                queue_->Release(buf);
                if (!bad(hi - ss, ss))
                    return false;
                edge = true;
            }
            hi -= ss;
            if (!tick(hi))
                return false;
        }
        if (lo < hi)
            map_.Mark(lo, hi - lo, '/');
    }
    return true;
}

bool Run::passScrape()
{
    if (!settle())
        return false;
    map_.currentStatus = '/';
    const uint64_t ss = uint64_t(ss_);
    for (const RescueArea &area : map_.AreasOf('/', from_, to_))
        for (uint64_t p = area.pos; p < area.pos + area.size; p += ss) {
            uint8_t *buf = buffer();
            const bool read = reader_.Read(p, ss, buf) == ss;
            if (!read)
                queue_->Release(buf);
            if (read ? !good(p, ss, buf) : !bad(p, ss))
                return false;
            if (!tick(p + ss))
                return false;
        }
    return true;
}

bool Run::passRetry()
{
    if (!settle())
        return false;
    map_.currentStatus = '-';
    const uint64_t ss = uint64_t(ss_);
    const int retries = std::clamp(int(ImageTarget.MapRetries), 0, kMaxRetries);
    for (int pass = 0; pass < retries; ++pass) {
        if (!settle())
            return false;
        for (const RescueArea &area : map_.AreasOf('-', from_, to_))
            for (uint64_t p = area.pos; p < area.pos + area.size; p += ss) {
                uint8_t *buf = buffer();
                const bool read = reader_.Read(p, ss, buf) == ss;
                if (hooks_.readDone)
                    hooks_.readDone(p, ss, read);
                if (!keep(p, read ? ss : 0, buf))
                    return false;
                if (!tick(p + ss))
                    return false;
            }
    }
    return settle();
}

void Run::finish()
{
    result_.rescuedBytes = map_.Bytes('+', from_, to_);
    result_.badBytes = map_.Bytes('-', from_, to_);
    result_.badAreas = map_.AreasOf('-', from_, to_).size();
    result_.pendingBytes = (to_ - from_) - result_.rescuedBytes - result_.badBytes;
    result_.unread = result_.badBytes / uint64_t(ss_);
    result_.copied = (result_.rescuedBytes + result_.badBytes) / uint64_t(ss_);
}

void Run::Go()
{
    const SourceSelectionState &src = SourceSelection;
    ss_ = src.SectorSize;
    result_.mapped = true;
    const uint64_t start = src.PartitionStartLba, last = src.PartitionLastLba;
    result_.sectors = last > start ? last - start : 0;
    if (!IsSupportedSectorSize(ss_) || ImageChunkSectors(ss_) == 0 || result_.sectors == 0
        || last > uint64_t(INT64_MAX) / uint64_t(ss_)) {
        SetImageEnd(result_, DiskImageEnd::NotCreated, ImageTarget.ImageTargetPath, EINVAL);
        return;
    }
    from_ = start * uint64_t(ss_);
    to_ = last * uint64_t(ss_);
    QString error;
    const int loaded = LoadRescueMapFile(ImageTarget.MapPath, &map_, &error);
    if (loaded < 0) {
        SetImageEnd(result_, DiskImageEnd::MapUnusable, ImageTarget.MapPath, EINVAL);
        result_.detail = error;
        return;
    }
    fresh_ = loaded == 0;
    result_.resumed = !fresh_;
    // A map serves only an image that starts where the map says; one that does not say holds
    // the source at its own positions, which is an image of a range only by chance.
    if (!fresh_ && (map_.imageStart ? *map_.imageStart != from_ : from_ != 0)) {
        SetImageEnd(result_, DiskImageEnd::MapUnusable, ImageTarget.MapPath, EINVAL);
        result_.detail = map_.imageStart
            ? QStringLiteral("its image starts at byte %1 of the source, this range at byte %2")
                  .arg(*map_.imageStart)
                  .arg(from_)
            : QStringLiteral("it does not say where its image starts in the source: a map rewritten by another "
                             "program keeps no \"# image_start\" line, and its side file %1 is missing. If its "
                             "image holds this range from its first byte on, add the line \"# image_start 0x%2\" "
                             "to the map")
                  .arg(RescueMapStartFile(ImageTarget.MapPath))
                  .arg(from_, 0, 16);
        return;
    }
    if (fresh_)
        map_ = RescueMap::Fresh(to_);
    else if (map_.End() < to_)
        map_.Mark(map_.End(), to_ - map_.End(), '?');
    map_.imageStart = from_;
    // A map from another tool may cut its areas anywhere: what lies across a sector is read again.
    for (const RescueArea &a : map_.areas)
        if (a.status == '+' && (a.pos % uint64_t(ss_) != 0 || a.size % uint64_t(ss_) != 0)) {
            SetImageEnd(result_, DiskImageEnd::MapUnusable, ImageTarget.MapPath, EINVAL);
            return;
        }
    guard_ = MakeImageSourceGuard(FileId());
    if (!openSource())
        return;
    if (pin_)
        guard_.device = pin_->Id();
    if (!openTarget())
        return;
    reader_.sectorSize = ss_;
    queue_ = std::make_unique<ImageWriteQueue>(kWriteBuffers, size_t(kMaxCopyBytes), true, false);
    // A new map is on disk before the first read, where its image starts beside it.
    if (!SaveRescueMapStartFile(ImageTarget.MapPath, from_) || !saveMap()) {
        SetImageEnd(result_, DiskImageEnd::NotCreated, ImageTarget.MapPath, errno);
        return;
    }
    SectorReadShare share;
    SectorReadShare::Scope quiet(share);
    bool done = false;
    try {
        // A stopped run goes on with the copy pass its map names.
        bool copied = true;
        const int first = !fresh_ && map_.currentStatus == '?' ? std::clamp(map_.currentPass, 1, kCopyPasses) : 1;
        for (int pass = first; copied && pass <= kCopyPasses; ++pass)
            copied = passCopy(pass);
        done = copied && passTrim() && passScrape() && passRetry();
    } catch (const WorkerStopped &) {
        stopped_ = true;
    } catch (...) {
        saveMap();
        throw;
    }
    if (done) {
        map_.currentStatus = '+';
        map_.currentPos = to_;
    }
    if (stopped_ && result_.end == DiskImageEnd::Completed)
        result_.end = DiskImageEnd::Stopped;
    settle();
    for (auto &f : target_.files) {
        if (::fsync(f->fd) != 0 && result_.end == DiskImageEnd::Completed)
            SetImageEnd(result_, IsTargetFullError(errno) ? DiskImageEnd::TargetFull : DiskImageEnd::NotCreated,
                        f->path, errno);
        if (!f->Close() && result_.end == DiskImageEnd::Completed)
            SetImageEnd(result_, DiskImageEnd::NotCreated, f->path, errno);
    }
    if (!saveMap() && result_.end == DiskImageEnd::Completed)
        SetImageEnd(result_, DiskImageEnd::NotCreated, ImageTarget.MapPath, errno);
    if (pin_ && pin_->Moved() && result_.end == DiskImageEnd::Completed)
        SetImageEnd(result_, DiskImageEnd::SourceChanged, QString::fromLatin1(src.CurrentDevicePath()), ENODEV);
    finish();
}

} // namespace

QString RescueMapPathFor(const QString &imagePath, bool singleFile)
{
    if (singleFile)
        return imagePath + QStringLiteral(".map");
    return imagePath.left(imagePath.size() - 4) + QStringLiteral(".map");
}

bool RescueMapFitsSelection(const QString &mapPath)
{
    RescueMap map;
    QString error;
    const uint64_t ss = uint64_t(std::max(SourceSelection.SectorSize, 0));
    const uint64_t from = uint64_t(SourceSelection.PartitionStartLba) * ss;
    return LoadRescueMapFile(mapPath, &map, &error) == 1 && SourceSelection.PartitionLastLba > 0
        && map.End() >= uint64_t(SourceSelection.PartitionLastLba) * ss && map.imageStart.value_or(0) == from
        && (map.imageStart || from == 0);
}

DiskImageResult RescueDiskImage(const DiskImageHooks &hooks)
{
    DiskImageResult result;
    Run run(hooks, result);
    run.Go();
    return result;
}
