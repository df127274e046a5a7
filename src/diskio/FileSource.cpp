#include "diskio/FileSource.h"
#include "diskio/SectorReader.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kBlockBytes = size_t(1) << 20;
constexpr int kBlocks = 8;
// Requests from this size on are read as asked: a copy through a block would cost more than
// the system call it saves.
constexpr size_t kDirectReadBytes = size_t(64) << 10;

// The test hook; faultSet spares every read the hook's lock while none is installed.
std::atomic<bool> faultSet{false};
std::mutex faultMutex;
SectorIoFault fault;

// Every live source, so that dropping the caches reaches them all. Never destroyed: sources
// held by other static objects unlist themselves at exit.
std::mutex &listMutex()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}
std::vector<FileSource *> &liveSources()
{
    static auto *list = new std::vector<FileSource *>;
    return *list;
}

bool rangeFits(uint64_t off, size_t len)
{
    return off <= uint64_t(INT64_MAX) && len <= uint64_t(INT64_MAX) - off;
}

}  // namespace

// A block's bytes start on a page boundary: the system copies a read several times faster into
// such a buffer than into one a few bytes past a boundary, as new[] of a mebibyte gives.
struct PageAlignedDelete {
    void operator()(char *p) const { ::operator delete(p, std::align_val_t(4096)); }
};

struct FileSource::Block {
    uint64_t index = 0;
    std::unique_ptr<char, PageAlignedDelete> data;
    size_t valid = 0;        // bytes read; fewer than a block at the end of the file
    bool used = false;
    bool failed = false;     // the block could not be read: requests in it read directly
    uint64_t lastUse = 0;
};

bool SectorIoFaultFires(const QString &path, uint64_t offset, size_t length, bool write)
{
    if (!faultSet.load(std::memory_order_acquire))
        return false;
    SectorIoFault hook;
    {
        std::lock_guard lock(faultMutex);
        hook = fault;
    }
    return hook && hook(path, offset, length, write);
}

void SetSectorIoFaultForTesting(SectorIoFault hook)
{
    {
        std::lock_guard lock(faultMutex);
        fault = std::move(hook);
        faultSet.store(bool(fault), std::memory_order_release);
    }
    DropFileSourceCaches();
}

std::shared_ptr<FileSource> FileSource::Open(const QString &path, int sectorSize)
{
    if (path.isEmpty())
        return nullptr;
    struct stat st {};
    const int fd = OpenSourceFile(path, &st);
    if (fd < 0)
        return nullptr;
    std::shared_ptr<FileSource> f(new FileSource);
    f->fd_ = fd;
    f->path_ = path;
    f->sectorSize_ = IsSupportedSectorSize(sectorSize) ? sectorSize : 512;
    f->size_ = st.st_size;
    f->id_ = FileId{st.st_dev, st.st_ino, st.st_rdev};
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        f->size_ = end > 0 ? int64_t(end) : 0;
    }
    std::lock_guard lock(listMutex());
    liveSources().push_back(f.get());
    return f;
}

FileSource::~FileSource()
{
    {
        std::lock_guard lock(listMutex());
        auto &list = liveSources();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    if (fd_ >= 0)
        ::close(fd_);
}

int FileSource::SectorSize() const
{
    std::lock_guard lock(mutex_);
    return sectorSize_;
}

uint64_t FileSource::SectorCount() const
{
    return uint64_t(size_) / uint64_t(SectorSize());
}

void FileSource::SetSectorSize(int sectorSize)
{
    std::lock_guard lock(mutex_);
    if (IsSupportedSectorSize(sectorSize))
        sectorSize_ = sectorSize;
    dropLocked();
}

void FileSource::dropLocked()
{
    lastEnd_ = UINT64_MAX;
    last_ = nullptr;
    if (!blocks_)
        return;
    for (int i = 0; i < kBlocks; ++i) {
        blocks_[i].used = false;
        blocks_[i].failed = false;
        blocks_[i].valid = 0;
    }
}

void FileSource::DropCache()
{
    std::lock_guard lock(mutex_);
    dropLocked();
}

int64_t FileSource::ReadBytesDirect(uint64_t off, size_t len, char *dst) const
{
    if (!rangeFits(off, len)) {
        errno = EINVAL;
        return -1;
    }
    if (SectorIoFaultFires(path_, off, len, false)) {
        errno = EIO;
        return -1;
    }
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pread(fd_, dst + done, len - done, off_t(off + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += size_t(r);
    }
    return int64_t(done);
}

FileSource::Block &FileSource::blockFor(uint64_t index)
{
    if (last_ && last_->used && last_->index == index) {
        last_->lastUse = ++tick_;
        return *last_;
    }
    if (!blocks_)
        blocks_ = std::make_unique<Block[]>(kBlocks);
    Block *victim = &blocks_[0];
    for (int i = 0; i < kBlocks; ++i) {
        Block &b = blocks_[i];
        if (b.used && b.index == index) {
            b.lastUse = ++tick_;
            return b;
        }
        if (!b.used || (victim->used && b.lastUse < victim->lastUse))
            victim = &b;
    }
    // A run of requests that leaves the last block for the next one refills the block it
    // leaves: the stream keeps one block warm in the processor's cache, and the other blocks
    // stay as they were.
    if (last_ && last_->used && !last_->failed && last_->index + 1 == index)
        victim = last_;
    Block &b = *victim;
    if (!b.data)
        b.data.reset(static_cast<char *>(::operator new(kBlockBytes, std::align_val_t(4096))));
    b.index = index;
    b.used = true;
    b.lastUse = ++tick_;
    const int64_t r = ReadBytesDirect(index * kBlockBytes, kBlockBytes, b.data.get());
    b.failed = r < 0;
    b.valid = r < 0 ? 0 : size_t(r);
    return b;
}

// What ReadBytesDirect would give, served from the blocks: the bytes copied (fewer only at the
// end of the file), or -1 when a block could not be read.
int64_t FileSource::cachedRead(char *dst, size_t len, uint64_t off)
{
    size_t done = 0;
    while (done < len) {
        const uint64_t pos = off + done;
        const uint64_t index = pos / kBlockBytes;
        Block &b = blockFor(index);
        if (b.failed)
            return -1;
        last_ = &b;
        const size_t inBlock = size_t(pos - index * kBlockBytes);
        if (inBlock >= b.valid)
            break;
        const size_t n = std::min(len - done, b.valid - inBlock);
        std::memcpy(dst + done, b.data.get() + inBlock, n);
        done += n;
        if (b.valid < kBlockBytes)
            break;
    }
    return int64_t(done);
}

bool FileSource::holds(uint64_t off) const
{
    if (!blocks_)
        return false;
    const uint64_t index = off / kBlockBytes;
    for (int i = 0; i < kBlocks; ++i) {
        const Block &b = blocks_[i];
        if (b.used && !b.failed && b.index == index && off - index * kBlockBytes < b.valid)
            return true;
    }
    return false;
}

int64_t FileSource::ReadBytes(uint64_t off, size_t len, char *dst)
{
    if (!rangeFits(off, len))
        return -1;
    int64_t r = -1;
    {
        std::lock_guard lock(mutex_);
        const bool sequential = lastEnd_ == off;
        lastEnd_ = off + len;
        if (len < kDirectReadBytes && (sequential || holds(off)))
            r = cachedRead(dst, len, off);
    }
    if (r < 0)
        r = ReadBytesDirect(off, len, dst);
    return r;
}

SourceRead FileSource::Read(uint64_t lba, uint32_t count, void *buffer)
{
    const size_t ss = size_t(SectorSize());
    char *dst = static_cast<char *>(buffer);
    const size_t bytes = size_t(count) * ss;
    if (lba > uint64_t(INT64_MAX) / ss) {
        std::memset(dst, 0, bytes);
        return SourceRead::Short;
    }
    const int64_t r = ReadBytes(lba * ss, bytes, dst);
    if (r == int64_t(bytes))
        return SourceRead::Ok;
    if (r >= 0) {
        std::memset(dst + r, 0, bytes - size_t(r));
        return SourceRead::Short;
    }
    // Sector by sector, so that only the sectors that fail are lost.
    for (uint32_t i = 0; i < count; ++i) {
        char *sector = dst + size_t(i) * ss;
        const int64_t n = ReadBytesDirect((lba + i) * ss, ss, sector);
        if (n != int64_t(ss))
            std::memset(sector + std::max<int64_t>(n, 0), 0, ss - size_t(std::max<int64_t>(n, 0)));
    }
    return SourceRead::Failed;
}

int OpenSourceFile(const QString &path, struct stat *st)
{
    if (path.isEmpty())
        return -1;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    bool usable = ::fstat(fd, st) == 0 && (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode));
    if (usable) {
        const int flags = ::fcntl(fd, F_GETFL);
        usable = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!usable) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint64_t SectorByteOffset(uint64_t lba, int sectorSize)
{
    if (sectorSize <= 0 || lba > uint64_t(INT64_MAX) / uint64_t(sectorSize))
        return UINT64_MAX;
    return lba * uint64_t(sectorSize);
}

void DropFileSourceCaches()
{
    std::lock_guard lock(listMutex());
    for (FileSource *f : liveSources())
        f->DropCache();
}

void DropFileSourceCachesOf(const FileId &id)
{
    std::lock_guard lock(listMutex());
    for (FileSource *f : liveSources())
        if (f->Id() == id)
            f->DropCache();
}
