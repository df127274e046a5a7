#include "diskio/SectorReader.h"
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::atomic<int> BadSectorChoice{0};

namespace {

constexpr uint32_t kDeviceBlock = 40;              // sectors per device read when a read fails
constexpr size_t kDeviceNameMax = 50;
constexpr size_t kCacheBlockBytes = size_t(1) << 20;
constexpr int kCacheBlocks = 8;
constexpr size_t kDirectReadBytes = 4 * kCacheBlockBytes;   // larger requests bypass the cache

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    bool operator==(const FileId &) const = default;
};

// An open file, closed when its last user lets go of it.
struct OpenFile {
    int fd = -1;
    QString path;
    int64_t size = 0;
    FileId id;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
using FilePtr = std::shared_ptr<OpenFile>;

// One aligned read-ahead block of a file.
struct CacheBlock {
    FileId id;
    uint64_t index = 0;
    std::vector<char> data;
    size_t valid = 0;        // bytes read; fewer than a block at the end of the file
    bool used = false;
    bool failed = false;     // the block could not be read: requests in it read directly
    uint64_t lastUse = 0;
};

struct ReaderState {
    std::mutex mutex;
    // The device handle kept between requests; null after a failed open of deviceName.
    bool deviceAsked = false;
    std::string deviceName;
    FilePtr device;
    // The image chunk kept open between requests.
    FilePtr chunk;
    uint64_t chunkNumber = 0;
    // The source the cached data belongs to.
    bool sourceKnown = false;
    int32_t isImage = 0;
    int32_t isSplit = 0;
    int32_t sectorSize = 0;
    QString folder;
    uint64_t mapGeneration = 0;
    CacheBlock blocks[kCacheBlocks];
    uint64_t tick = 0;
    // Where the last request ended: read-ahead only serves runs of consecutive requests.
    FileId lastId;
    uint64_t lastEnd = UINT64_MAX;
    SectorIoFault fault;
    VirtualDiskReadFn virtualReader;
};

ReaderState &state()
{
    static ReaderState s;
    return s;
}

void dropCache(ReaderState &s)
{
    s.chunk.reset();
    s.lastEnd = UINT64_MAX;
    for (CacheBlock &b : s.blocks) {
        b.used = false;
        b.failed = false;
        b.valid = 0;
    }
}

void dropBlocksOf(ReaderState &s, const FileId &id)
{
    for (CacheBlock &b : s.blocks)
        if (b.used && b.id == id)
            b.used = false;
}

// Drops everything cached when the source is no longer the one the data was read from.
void noteSource(ReaderState &s)
{
    const SourceSelectionState &src = SourceSelection;
    const uint64_t generation = DeviceMapGeneration();
    if (s.sourceKnown && s.isImage == src.IsImageSource && s.isSplit == src.IsSplitImage
        && s.sectorSize == src.SectorSize && s.folder == src.ImageFolder && s.mapGeneration == generation)
        return;
    dropCache(s);
    if (s.mapGeneration != generation) {
        // The device names may stand for other files now: open them afresh.
        s.device.reset();
        s.deviceAsked = false;
        s.mapGeneration = generation;
    }
    s.sourceKnown = true;
    s.isImage = src.IsImageSource;
    s.isSplit = src.IsSplitImage;
    s.sectorSize = src.SectorSize;
    s.folder = src.ImageFolder;
}

// Byte offset of a sector; saturates so that the read refuses it instead of wrapping.
uint64_t sectorOffset(uint64_t lba, int sectorSize)
{
    if (lba > uint64_t(INT64_MAX) / uint64_t(sectorSize))
        return UINT64_MAX;
    return lba * uint64_t(sectorSize);
}

FilePtr openFile(const QString &path, int flags)
{
    if (path.isEmpty())
        return nullptr;
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto f = std::make_shared<OpenFile>();
    f->fd = fd;
    f->path = path;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        f->size = st.st_size;
        f->id = FileId{st.st_dev, st.st_ino, st.st_rdev};
    }
    return f;
}

// Reads len bytes at off: the bytes read (fewer only at the end of the file), or -1.
int64_t rawRead(const OpenFile &f, const SectorIoFault &fault, char *dst, size_t len, uint64_t off)
{
    if (off > uint64_t(INT64_MAX) || len > uint64_t(INT64_MAX) - off) {
        errno = EINVAL;
        return -1;
    }
    if (fault && fault(f.path, off, len, false)) {
        errno = EIO;
        return -1;
    }
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pread(f.fd, dst + done, len - done, off_t(off + done));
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

bool rawWrite(const OpenFile &f, const SectorIoFault &fault, const char *src, size_t len, uint64_t off)
{
    if (off > uint64_t(INT64_MAX) || len > uint64_t(INT64_MAX) - off)
        return false;
    if (fault && fault(f.path, off, len, true))
        return false;
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pwrite(f.fd, src + done, len - done, off_t(off + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return false;
        done += size_t(r);
    }
    return true;
}

CacheBlock &cacheBlock(ReaderState &s, const OpenFile &f, uint64_t index)
{
    CacheBlock *victim = &s.blocks[0];
    for (CacheBlock &b : s.blocks) {
        if (b.used && b.id == f.id && b.index == index) {
            b.lastUse = ++s.tick;
            return b;
        }
        if (!b.used || (victim->used && b.lastUse < victim->lastUse))
            victim = &b;
    }
    CacheBlock &b = *victim;
    if (b.data.size() != kCacheBlockBytes)
        b.data.resize(kCacheBlockBytes);
    b.id = f.id;
    b.index = index;
    b.used = true;
    b.lastUse = ++s.tick;
    const int64_t r = rawRead(f, s.fault, b.data.data(), kCacheBlockBytes, index * kCacheBlockBytes);
    b.failed = r < 0;
    b.valid = r < 0 ? 0 : size_t(r);
    return b;
}

// What rawRead would give, served from the read-ahead blocks: the bytes copied (fewer only at
// the end of the file), or -1 when a block could not be read.
int64_t cachedRead(ReaderState &s, const OpenFile &f, char *dst, size_t len, uint64_t off)
{
    if (off > uint64_t(INT64_MAX) || len > uint64_t(INT64_MAX) - off)
        return -1;
    size_t done = 0;
    while (done < len) {
        const uint64_t pos = off + done;
        const uint64_t index = pos / kCacheBlockBytes;
        const CacheBlock &b = cacheBlock(s, f, index);
        if (b.failed)
            return -1;
        const size_t inBlock = size_t(pos - index * kCacheBlockBytes);
        if (inBlock >= b.valid)
            break;
        const size_t n = std::min(len - done, b.valid - inBlock);
        std::memcpy(dst + done, b.data.data() + inBlock, n);
        done += n;
        if (b.valid < kCacheBlockBytes)
            break;
    }
    return int64_t(done);
}

// The block holding off is in the cache.
bool cacheHolds(const ReaderState &s, const OpenFile &f, uint64_t off)
{
    const uint64_t index = off / kCacheBlockBytes;
    for (const CacheBlock &b : s.blocks)
        if (b.used && !b.failed && b.id == f.id && b.index == index && off - index * kCacheBlockBytes < b.valid)
            return true;
    return false;
}

// A read of the source: small requests that continue the previous one, or that fall in a cached
// block, go through the read-ahead cache; scattered small reads and large ones are read as asked,
// so a scan of scattered clusters never copies a whole block per cluster.
int64_t sourceRead(ReaderState &s, const OpenFile &f, char *dst, size_t len, uint64_t off)
{
    int64_t r = -1;
    const bool sequential = s.lastId == f.id && s.lastEnd == off;
    if (len <= kDirectReadBytes && (sequential || cacheHolds(s, f, off)))
        r = cachedRead(s, f, dst, len, off);
    if (r < 0)
        r = rawRead(f, s.fault, dst, len, off);
    s.lastId = f.id;
    s.lastEnd = off + len;
    return r;
}

// Asks the bad-sector question unless an "All" answer stands; the lock is released meanwhile.
void askBadSectorQuestion(std::unique_lock<std::mutex> &lock)
{
    const int choice = BadSectorChoice.load();
    if (choice == 2 || choice == 3)
        return;
    lock.unlock();
    const int answer = AskBadSectorQuestion();
    if (answer >= 0 && answer <= 3)
        BadSectorChoice.store(answer);
    lock.lock();
}

bool choiceRetries()
{
    const int choice = BadSectorChoice.load();
    return choice == 0 || choice == 2;
}

// ---- devices

// A failed run of sectors: the question, then for Retry a re-read sector by sector with the
// failing sectors zeroed; for Skip the buffer stays as the failed read left it.
void recoverRun(std::unique_lock<std::mutex> &lock, ReaderState &s, const FilePtr &f, char *dst,
                uint64_t first, uint32_t count, int sectorSize)
{
    askBadSectorQuestion(lock);
    if (!choiceRetries())
        return;
    for (uint32_t i = 0; i < count; ++i) {
        char *sector = dst + size_t(i) * size_t(sectorSize);
        if (rawRead(*f, s.fault, sector, size_t(sectorSize), sectorOffset(first + i, sectorSize)) != sectorSize)
            std::memset(sector, 0, size_t(sectorSize));
    }
}

// The request in blocks of 40 sectors and a remainder, each failure handled on its own.
int readDeviceInBlocks(std::unique_lock<std::mutex> &lock, ReaderState &s, const FilePtr &f, char *buf,
                       uint64_t lba, uint32_t count, int sectorSize)
{
    auto readRun = [&](uint32_t start, uint32_t n) {
        char *dst = buf + size_t(start) * size_t(sectorSize);
        const size_t bytes = size_t(n) * size_t(sectorSize);
        if (rawRead(*f, s.fault, dst, bytes, sectorOffset(lba + start, sectorSize)) == int64_t(bytes))
            return true;
        recoverRun(lock, s, f, dst, lba + start, n, sectorSize);
        return false;
    };
    if (count <= kDeviceBlock)
        return readRun(0, count) ? 1 : 0;
    bool ok = true;
    const uint32_t blocks = count / kDeviceBlock;
    for (uint32_t b = 0; b < blocks; ++b)
        if (!readRun(b * kDeviceBlock, kDeviceBlock))
            ok = false;
    if (count % kDeviceBlock != 0 && !readRun(blocks * kDeviceBlock, count % kDeviceBlock))
        ok = false;
    return ok ? 1 : 0;
}

int readDevice(std::unique_lock<std::mutex> &lock, ReaderState &s, const char *devicePath, char *buf,
               uint64_t lba, uint32_t count, int sectorSize)
{
    const char *name = devicePath ? devicePath : "";
    const size_t nameLen = strnlen(name, kDeviceNameMax);
    if (!s.deviceAsked || s.deviceName.size() != nameLen || std::memcmp(s.deviceName.data(), name, nameLen) != 0) {
        s.device.reset();
        dropCache(s);
        s.deviceAsked = true;
        s.deviceName.assign(name, nameLen);
        const QString path = ResolveDevicePath(AnsiToQString(s.deviceName.data(), nameLen));
        s.device = openFile(path, O_RDONLY);
    }
    if (!s.device)
        return 0;
    const FilePtr f = s.device;
    const size_t bytes = size_t(count) * size_t(sectorSize);
    if (sourceRead(s, *f, buf, bytes, sectorOffset(lba, sectorSize)) == int64_t(bytes))
        return 1;
    return readDeviceInBlocks(lock, s, f, buf, lba, count, sectorSize);
}

// ---- image file sets

QString chunkPath(uint64_t number)
{
    return JoinPath(SourceSelection.ImageFolder, QStringLiteral("DiskImage%1.dmg").arg(number));
}

bool beyondEnd(uint64_t lbaInChunk, int sectorSize, int64_t fileSize)
{
    return fileSize < 0 || lbaInChunk > uint64_t(fileSize) / uint64_t(sectorSize);
}

// One read of an image part; a read that reaches the end of the file zero-fills the rest.
bool readImageRun(ReaderState &s, const OpenFile &f, char *dst, size_t bytes, uint64_t off)
{
    const int64_t r = sourceRead(s, f, dst, bytes, off);
    if (r < 0)
        return false;
    if (size_t(r) < bytes) {
        std::memset(dst + r, 0, bytes - size_t(r));
        return false;
    }
    return true;
}

void keepChunk(ReaderState &s, const FilePtr &f, uint64_t number)
{
    s.chunk = f;
    s.chunkNumber = number;
}

void closeChunk(ReaderState &s, FilePtr &f)
{
    if (s.chunk == f)
        s.chunk.reset();
    f.reset();
}

// A request of a split set that reaches the end of its chunk: the rest of this chunk, then the
// start of the next one. Fails when any part could not be read.
int ReadAcrossImageChunks(std::unique_lock<std::mutex> &lock, ReaderState &s, FilePtr file, char *buf,
                          uint64_t lbaInChunk, uint32_t count, uint64_t lba, int sectorSize)
{
    const uint64_t chunkSectors = ImageChunkSectors(sectorSize);
    const uint32_t first = uint32_t(chunkSectors - lbaInChunk);
    struct Pass {
        uint64_t number;
        uint64_t lbaInChunk;
        uint32_t count;
        char *dst;
        FilePtr file;
    };
    Pass passes[2] = {
        {lba / chunkSectors, lbaInChunk, first, buf, std::move(file)},
        {(lba + first) / chunkSectors, (lba + first) % chunkSectors, count - first,
         buf + size_t(first) * size_t(sectorSize), nullptr},
    };
    bool reopened = false;
    bool ok = true;
    for (Pass &p : passes) {
        if (p.count == 0)
            continue;
        const QString path = chunkPath(p.number);
        const size_t bytes = size_t(p.count) * size_t(sectorSize);
        FilePtr f = p.file;
        if (!f && s.chunk && s.chunkNumber == p.number)
            f = s.chunk;
        if (!f)
            f = openFile(path, O_RDONLY);
        if (!f) {
            ok = false;
            continue;
        }
        keepChunk(s, f, p.number);
        bool zeroed = false;
        while (beyondEnd(p.lbaInChunk, sectorSize, f->size)) {
            askBadSectorQuestion(lock);
            closeChunk(s, f);
            if (choiceRetries() && !reopened) {
                reopened = true;
                f = openFile(path, O_RDONLY);
                if (!f)
                    break;
                keepChunk(s, f, p.number);
                continue;
            }
            std::memset(p.dst, 0, bytes);
            zeroed = true;
            break;
        }
        if (!f || zeroed) {
            ok = false;
            continue;
        }
        if (!readImageRun(s, *f, p.dst, bytes, sectorOffset(p.lbaInChunk, sectorSize)))
            ok = false;
    }
    return ok ? 1 : 0;
}

int readImage(std::unique_lock<std::mutex> &lock, ReaderState &s, char *buf, uint64_t lba, uint32_t count,
              int sectorSize)
{
    const uint64_t chunkSectors = ImageChunkSectors(sectorSize);
    const bool split = SourceSelection.IsSplitImage != 0;
    const size_t bytes = size_t(count) * size_t(sectorSize);
    bool retried = false;
    bool reopened = false;
    for (;;) {
        const uint64_t number = split ? lba / chunkSectors : 0;
        const uint64_t lbaInChunk = split ? lba % chunkSectors : lba;
        const QString path = (s.chunk && s.chunkNumber == number) ? s.chunk->path : chunkPath(number);
        FilePtr f;
        if (s.chunk && s.chunkNumber == number) {
            f = s.chunk;
        } else {
            s.chunk.reset();
            struct stat st {};
            if (::stat(QFile::encodeName(path).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
                askBadSectorQuestion(lock);
                if (choiceRetries() && !retried) {
                    retried = true;
                    continue;
                }
                std::memset(buf, 0, bytes);
                return 0;
            }
            f = openFile(path, O_RDONLY);
            if (!f)
                return 0;
            keepChunk(s, f, number);
        }
        while (beyondEnd(lbaInChunk, sectorSize, f->size)) {
            askBadSectorQuestion(lock);
            closeChunk(s, f);
            if (choiceRetries() && !reopened) {
                reopened = true;
                f = openFile(path, O_RDONLY);
                if (!f)
                    return 0;
                keepChunk(s, f, number);
                continue;
            }
            std::memset(buf, 0, bytes);
            return 0;
        }
        if (split && lbaInChunk + count >= chunkSectors)
            return ReadAcrossImageChunks(lock, s, f, buf, lbaInChunk, count, lba, sectorSize);
        return readImageRun(s, *f, buf, bytes, sectorOffset(lbaInChunk, sectorSize)) ? 1 : 0;
    }
}

const bool registered = (RegisterStateReset([] {
                             ReaderState &s = state();
                             std::lock_guard lock(s.mutex);
                             dropCache(s);
                             s.device.reset();
                             s.deviceAsked = false;
                             s.deviceName.clear();
                             s.sourceKnown = false;
                             s.folder.clear();
                             s.fault = nullptr;
                             BadSectorChoice.store(0);
                         }),
                         true);

}  // namespace

bool IsSupportedSectorSize(int64_t size)
{
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}

uint64_t ImageChunkSectors(int sectorSize)
{
    return IsSupportedSectorSize(sectorSize) ? uint64_t(0x80000000u) / uint64_t(sectorSize) : 0;
}

int GetSplitImageChunk(QString *pathOut, uint64_t *lba)
{
    const uint64_t chunkSectors = ImageChunkSectors(SourceSelection.SectorSize);
    if (chunkSectors == 0)
        return 0;
    const uint64_t number = *lba / chunkSectors;
    *lba %= chunkSectors;
    *pathOut = chunkPath(number);
    return 1;
}

bool ReadImageSectorSize(const QString &folder, int *size, QString *error)
{
    const QString path = JoinPath(folder, QStringLiteral("bps.dmg"));
    auto refuse = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    QFile file(path);
    if (!file.exists()) {
        if (size)
            *size = 512;
        return true;
    }
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("The file \"%1\" cannot be read.").arg(path));
    const QByteArray bytes = file.read(4);
    if (bytes.size() != 4)
        return refuse(QStringLiteral("The file \"%1\" is damaged: it holds fewer than 4 bytes.").arg(path));
    const qint32 value = qFromLittleEndian<qint32>(bytes.constData());
    if (!IsSupportedSectorSize(value))
        return refuse(QStringLiteral("The disk image in \"%1\" gives a sector size of %2 bytes. Only 512, 1024, "
                                     "2048 and 4096 bytes per sector are supported.")
                          .arg(folder)
                          .arg(value));
    if (size)
        *size = value;
    return true;
}

void DropSectorCache()
{
    ReaderState &s = state();
    std::lock_guard lock(s.mutex);
    dropCache(s);
}

void SetVirtualDiskReader(VirtualDiskReadFn reader)
{
    ReaderState &s = state();
    std::lock_guard lock(s.mutex);
    s.virtualReader = std::move(reader);
}

void SetSectorIoFaultForTesting(SectorIoFault fault)
{
    ReaderState &s = state();
    std::lock_guard lock(s.mutex);
    dropCache(s);
    s.fault = std::move(fault);
}

int ReadSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer)
{
    WorkerCheckpoint();
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize))
        return 0;
    const uint64_t lba = (uint64_t(lbaHigh) << 32) | lbaLow;
    char *buf = static_cast<char *>(buffer);
    if (SourceSelection.PartitionLastLba > 0 && lba > SourceSelection.PartitionLastLba) {
        std::memset(buf, 0, size_t(count) * size_t(sectorSize));
        return 0;
    }
    ReaderState &s = state();
    std::unique_lock lock(s.mutex);
    if (SourceSelection.IsVirtualDisk)
        return s.virtualReader ? s.virtualReader(SourceSelection.VirtualDiskKind, lba, count, buffer) : 0;
    noteSource(s);
    if (SourceSelection.IsImageSource)
        return readImage(lock, s, buf, lba, count, sectorSize);
    return readDevice(lock, s, devicePath, buf, lba, count, sectorSize);
}

int WriteSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, const void *data)
{
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize))
        return 0;
    const uint64_t lba = (uint64_t(lbaHigh) << 32) | lbaLow;
    const size_t nameLen = devicePath ? strnlen(devicePath, kDeviceNameMax) : 0;
    const QString path = ResolveDevicePath(AnsiToQString(devicePath ? devicePath : "", nameLen));
    const FilePtr f = openFile(path, O_WRONLY);
    if (!f)
        return 0;
    ReaderState &s = state();
    SectorIoFault fault;
    {
        std::lock_guard lock(s.mutex);
        fault = s.fault;
    }
    const char *src = static_cast<const char *>(data);
    const size_t ss = size_t(sectorSize);
    // A run written in one piece, or else sector by sector; true when every sector is written.
    auto writeRun = [&](uint32_t start, uint32_t n) {
        const char *from = src + size_t(start) * ss;
        if (rawWrite(*f, fault, from, size_t(n) * ss, sectorOffset(lba + start, sectorSize)))
            return true;
        bool all = true;
        for (uint32_t i = 0; i < n; ++i)
            if (!rawWrite(*f, fault, from + size_t(i) * ss, ss, sectorOffset(lba + start + i, sectorSize)))
                all = false;
        return all;
    };
    bool ok = true;
    if (count <= kDeviceBlock) {
        ok = writeRun(0, count);
    } else {
        const uint32_t blocks = count / kDeviceBlock;
        for (uint32_t b = 0; b < blocks; ++b)
            if (!writeRun(b * kDeviceBlock, kDeviceBlock))
                ok = false;
        const uint32_t rest = count % kDeviceBlock;
        if (rest != 0
            && !rawWrite(*f, fault, src + size_t(blocks) * kDeviceBlock * ss, size_t(rest) * ss,
                         sectorOffset(lba + uint64_t(blocks) * kDeviceBlock, sectorSize)))
            ok = false;
    }
    {
        std::lock_guard lock(s.mutex);
        dropBlocksOf(s, f->id);
    }
    return ok ? 1 : 0;
}

int ReadSourceSectors(uint64_t lba, uint32_t count, void *buffer)
{
    return ReadSectors(SourceSelection.CurrentDevicePath(), uint32_t(lba), uint32_t(lba >> 32), count, buffer);
}
