#include "diskio/SectorReader.h"
#include "diskio/FileSource.h"
#include "diskio/RescueMap.h"
#include "diskio/virtual/VirtualDisk.h"
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QFile>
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

std::atomic<int> BadSectorChoice{0};
std::atomic<int> BadSectorRereads{1};

namespace {

// Sectors of this thread's requests that could not be read (zero-filled or left as they were).
thread_local uint64_t unreadSectors = 0;
// A helper thread's reads: a failure fails at once, without the question.
thread_local bool quietReads = false;
// The log collecting this thread's unread sectors, or null.
thread_local UnreadSectorLog *unreadLog = nullptr;

// Counts count sectors from first as unread.
void noteUnread(uint64_t first, uint64_t count)
{
    unreadSectors += count;
    if (unreadLog && count)
        unreadLog->Add(first, count);
}

constexpr uint32_t kDeviceBlock = 40;              // sectors per device read when a read fails
constexpr int kMaxBadSectorRereads = 1000;           // the most re-reads of one failing sector
constexpr size_t kDeviceNameMax = 50;

// The sources chosen for the current selection. The lock guards only the choice; each source
// has a lock of its own, and none is held while a source reads.
struct Sources {
    std::mutex mutex;
    // The selection the sources below belong to.
    bool known = false;
    int32_t isImage = 0;
    int32_t isSplit = 0;
    int32_t sectorSize = 0;
    QString folder;
    uint64_t mapGeneration = 0;
    // The device handle kept between requests; null after a failed open of deviceName.
    bool deviceAsked = false;
    std::string deviceName;
    std::shared_ptr<FileSource> device;
    std::shared_ptr<ImageSetSource> imageSet;
    // The map the reads follow: looked for once per selection (and device name).
    bool mapAsked = false;
    QString mapPath;
    std::shared_ptr<const RescueMap> map;
    // Set by SetSourceMapFile.
    QString namedMap;
    uint64_t namedStart = 0;
    // Where the image starts in the map's positions: the named start, else the map's own.
    uint64_t mapStart = 0;
    // The last map told about as not followed (a new selection of the same source tells no more).
    QString toldProblem;
};

Sources &sources()
{
    static Sources s;
    return s;
}

std::atomic<SectorSource *> virtualForTesting{nullptr};

// Drops what was read for another selection; the lock is held.
void noteSelection(Sources &s)
{
    const SourceSelectionState &src = SourceSelection;
    const uint64_t generation = DeviceMapGeneration();
    if (s.known && s.isImage == src.IsImageSource && s.isSplit == src.IsSplitImage && s.sectorSize == src.SectorSize
        && s.mapGeneration == generation && s.folder == src.ImageFolder)
        return;
    s.imageSet.reset();
    s.mapAsked = false;
    if (s.mapGeneration != generation) {
        // The device names may stand for other files now: open them afresh.
        s.device.reset();
        s.deviceAsked = false;
        s.mapGeneration = generation;
    }
    if (s.device)
        s.device->SetSectorSize(src.SectorSize);
    s.known = true;
    s.isImage = src.IsImageSource;
    s.isSplit = src.IsSplitImage;
    s.sectorSize = src.SectorSize;
    s.folder = src.ImageFolder;
}

std::shared_ptr<ImageSetSource> imageSetSource()
{
    Sources &s = sources();
    std::lock_guard lock(s.mutex);
    noteSelection(s);
    if (!s.imageSet)
        s.imageSet = std::make_shared<ImageSetSource>(s.folder, s.sectorSize, s.isSplit != 0);
    return s.imageSet;
}

// The device a name stands for; a failed open is remembered until another name is asked.
std::shared_ptr<FileSource> deviceSource(const char *devicePath)
{
    const char *name = devicePath ? devicePath : "";
    const size_t nameLen = strnlen(name, kDeviceNameMax);
    Sources &s = sources();
    std::lock_guard lock(s.mutex);
    noteSelection(s);
    if (!s.deviceAsked || s.deviceName.size() != nameLen || std::memcmp(s.deviceName.data(), name, nameLen) != 0) {
        s.device.reset();
        s.imageSet.reset();
        s.mapAsked = false;
        s.deviceAsked = true;
        s.deviceName.assign(name, nameLen);
        const QString path = ResolveDevicePath(AnsiToQString(s.deviceName.data(), nameLen));
        s.device = FileSource::Open(path, s.sectorSize);
    }
    return s.device;
}

// Asks the bad-sector question unless an "All" answer stands.
void askBadSectorQuestion(uint64_t sector, uint32_t count)
{
    const int choice = BadSectorChoice.load();
    if (choice == 2 || choice == 3)
        return;
    const int answer = AskBadSectorQuestion(sector, count);
    if (answer >= 0 && answer <= 3)
        BadSectorChoice.store(answer);
}

bool choiceRetries()
{
    const int choice = BadSectorChoice.load();
    return choice == 0 || choice == 2;
}

bool askRetry(uint64_t sector, uint32_t count)
{
    askBadSectorQuestion(sector, count);
    return choiceRetries();
}

// ---- devices

// A failed run of sectors: the question, then for Retry a re-read sector by sector with the
// failing sectors zeroed; for Skip the buffer stays as the failed read left it.
// True when the re-reads gave every sector of the run.
bool recoverRun(const FileSource &f, char *dst, uint64_t first, uint32_t count, int sectorSize)
{
    if (quietReads || !askRetry(first, count)) {
        noteUnread(first, count);
        return false;
    }
    bool all = true;
    const int rereads = std::clamp(BadSectorRereads.load(), 1, kMaxBadSectorRereads);
    for (uint32_t i = 0; i < count; ++i) {
        char *sector = dst + size_t(i) * size_t(sectorSize);
        bool read = false;
        for (int attempt = 0; attempt < rereads && !read; ++attempt)
            read = f.ReadBytesDirect(SectorByteOffset(first + i, sectorSize), size_t(sectorSize), sector) == sectorSize;
        if (!read) {
            std::memset(sector, 0, size_t(sectorSize));
            noteUnread(first + i, 1);
            all = false;
        }
    }
    return all;
}

// The request in blocks of 40 sectors and a remainder, each failure handled on its own.
int readDeviceInBlocks(const FileSource &f, char *buf, uint64_t lba, uint32_t count, int sectorSize)
{
    auto readRun = [&](uint32_t start, uint32_t n) {
        char *dst = buf + size_t(start) * size_t(sectorSize);
        const size_t bytes = size_t(n) * size_t(sectorSize);
        if (f.ReadBytesDirect(SectorByteOffset(lba + start, sectorSize), bytes, dst) == int64_t(bytes))
            return true;
        return recoverRun(f, dst, lba + start, n, sectorSize);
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

// The device a pin of this thread holds for the name, or null.
thread_local const std::shared_ptr<FileSource> *pinnedDevice = nullptr;
thread_local const std::string *pinnedName = nullptr;

bool namesPinned(const char *devicePath)
{
    if (!pinnedDevice || !devicePath)
        return false;
    const size_t len = strnlen(devicePath, kDeviceNameMax);
    return pinnedName->size() == len && std::memcmp(pinnedName->data(), devicePath, len) == 0;
}

int readDevice(const char *devicePath, char *buf, uint64_t lba, uint32_t count, int sectorSize)
{
    const std::shared_ptr<FileSource> f = namesPinned(devicePath) ? *pinnedDevice : deviceSource(devicePath);
    if (!f)
        return 0;
    const size_t bytes = size_t(count) * size_t(sectorSize);
    const uint64_t offset = SectorByteOffset(lba, sectorSize);
    // 0 when the size is not known: every failure then follows the answers.
    const uint64_t deviceBytes = uint64_t(std::max<int64_t>(f->Size(), 0));
    const int64_t r = deviceBytes == 0 || offset < deviceBytes ? f->ReadBytes(offset, bytes, buf) : 0;
    if (r == int64_t(bytes))
        return 1;
    if (deviceBytes == 0)
        return readDeviceInBlocks(*f, buf, lba, count, sectorSize);
    // Past the end of the device nothing is there to retry: those sectors fail at once.
    if (r >= 0 && offset + uint64_t(r) >= deviceBytes) {
        const uint32_t whole = uint32_t(uint64_t(r) / uint64_t(sectorSize));
        std::memset(buf + r, 0, bytes - size_t(r));
        noteUnread(lba + whole, count - whole);
        return 0;
    }
    const uint32_t inside = offset < deviceBytes ? uint32_t(std::min<uint64_t>(count, (deviceBytes - offset) / uint64_t(sectorSize))) : 0;
    if (inside < count) {
        std::memset(buf + size_t(inside) * size_t(sectorSize), 0, size_t(count - inside) * size_t(sectorSize));
        noteUnread(lba + inside, count - inside);
        if (inside > 0)
            readDeviceInBlocks(*f, buf, lba, inside, sectorSize);
        return 0;
    }
    return readDeviceInBlocks(*f, buf, lba, count, sectorSize);
}

// ---- the source's map

// The map of the current source and where the image starts in it; the lock is not held.
std::shared_ptr<const RescueMap> sourceMap(const char *devicePath, uint64_t *start)
{
    Sources &s = sources();
    {
        std::lock_guard lock(s.mutex);
        noteSelection(s);
        if (s.mapAsked) {
            *start = s.mapStart;
            return s.map;
        }
    }
    const SourceSelectionState &src = SourceSelection;
    QString path;
    uint64_t at = 0;
    {
        std::lock_guard lock(s.mutex);
        path = s.namedMap;
        at = s.namedStart;
    }
    if (path.isEmpty() && !src.IsVirtualDisk) {
        if (src.IsImageSource) {
            path = src.ImageFolder + QStringLiteral("DiskImage.map");
        } else {
            const char *name = devicePath ? devicePath : "";
            const QString file = ResolveDevicePath(AnsiToQString(name, strnlen(name, kDeviceNameMax)));
            struct stat st {};
            if (!file.isEmpty() && ::stat(QFile::encodeName(file).constData(), &st) == 0 && S_ISREG(st.st_mode))
                path = file + QStringLiteral(".map");
        }
    }
    std::shared_ptr<const RescueMap> map;
    QString problem;
    if (!path.isEmpty()) {
        auto loaded = std::make_shared<RescueMap>();
        QString error;
        const int found = LoadRescueMapFile(path, loaded.get(), &error);
        if (found == 1)
            map = std::move(loaded);
        else if (found < 0)
            problem = QStringLiteral("%1: %2; the image is read without it.").arg(path, error);
    }
    {
        std::lock_guard lock(s.mutex);
        // Another thread may have looked meanwhile: the map is told about once per selection.
        if (s.mapAsked) {
            *start = s.mapStart;
            return s.map;
        }
        s.mapAsked = true;
        s.map = map;
        s.mapPath = map ? path : QString();
        s.mapStart = at != 0 || !map ? at : map->imageStart.value_or(0);
        *start = s.mapStart;
        if (problem == s.toldProblem)
            problem.clear();
        else if (!problem.isEmpty())
            s.toldProblem = problem;
    }
    if (!problem.isEmpty())
        ShowInformation(problem);
    return map;
}

// ---- virtual disks

// A request in the selection's sectors served by a source whose sectors may be smaller.
int readVirtual(SectorSource *source, char *buf, uint64_t lba, uint32_t count, int sectorSize)
{
    if (!source)
        return 0;
    const int own = source->SectorSize();
    if (own <= 0 || own > sectorSize || sectorSize % own != 0)
        return 0;
    const uint64_t factor = uint64_t(sectorSize / own);
    if (lba > UINT64_MAX / factor || uint64_t(count) * factor > UINT32_MAX)
        return 0;
    const SourceRead read = source->Read(lba * factor, uint32_t(count * factor), buf);
    if (read == SourceRead::Ok)
        return 1;
    // Which sectors were lost: past the disk's end all, at once; inside it, a failed request is
    // read again sector by sector (a virtual disk fails the same way each time), failed ones zeroed.
    const uint64_t total = source->SectorCount();
    uint64_t lost = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t first = (lba + i) * factor;
        if (first + factor > total) {
            std::memset(buf + size_t(i) * size_t(sectorSize), 0, size_t(count - i) * size_t(sectorSize));
            lost += count - i;
            noteUnread(lba + i, count - i);
            break;
        }
        if (read == SourceRead::Failed
            && source->Read(first, uint32_t(factor), buf + size_t(i) * size_t(sectorSize)) != SourceRead::Ok) {
            ++lost;
            noteUnread(lba + i, 1);
        }
    }
    return lost == 0 ? 1 : 0;
}

// ---- writing

struct WriteFile {
    int fd = -1;
    FileId id;
    ~WriteFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool rawWrite(int fd, const QString &path, const char *src, size_t len, uint64_t off)
{
    if (off > uint64_t(INT64_MAX) || len > uint64_t(INT64_MAX) - off)
        return false;
    if (SectorIoFaultFires(path, off, len, true))
        return false;
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pwrite(fd, src + done, len - done, off_t(off + done));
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

const bool registered = (RegisterStateReset([] {
                             {
                                 Sources &s = sources();
                                 std::lock_guard lock(s.mutex);
                                 s.device.reset();
                                 s.imageSet.reset();
                                 s.deviceAsked = false;
                                 s.deviceName.clear();
                                 s.known = false;
                                 s.folder.clear();
                                 s.mapAsked = false;
                                 s.map.reset();
                                 s.mapPath.clear();
                                 s.namedMap.clear();
                                 s.namedStart = 0;
                                 s.mapStart = 0;
                                 s.toldProblem.clear();
                             }
                             virtualForTesting = nullptr;
                             SetSectorIoFaultForTesting(nullptr);
                             BadSectorChoice.store(0);
                             BadSectorRereads.store(1);
                         }),
                         true);

}  // namespace

bool IsSupportedSectorSize(int64_t size)
{
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}

void DropSectorCache()
{
    Sources &s = sources();
    std::shared_ptr<ImageSetSource> set;
    {
        std::lock_guard lock(s.mutex);
        set = s.imageSet;
    }
    if (set)
        set->DropCache();
    DropFileSourceCaches();
}

void SetVirtualDiskSourceForTesting(SectorSource *source)
{
    virtualForTesting = source;
}

namespace {
int readSelected(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer);
}

void SetSourceMapFile(const QString &path, uint64_t imageStart)
{
    Sources &s = sources();
    std::lock_guard lock(s.mutex);
    s.namedMap = path;
    s.namedStart = imageStart;
    s.mapAsked = false;
    s.map.reset();
    s.mapPath.clear();
}

QString SourceMapFile()
{
    uint64_t start = 0;
    if (!sourceMap(SourceSelection.CurrentDevicePath(), &start))
        return QString();
    Sources &s = sources();
    std::lock_guard lock(s.mutex);
    return s.mapPath;
}

uint64_t MapUnreadSectors(uint64_t lba, uint64_t count)
{
    uint64_t start = 0;
    const std::shared_ptr<const RescueMap> map = sourceMap(SourceSelection.CurrentDevicePath(), &start);
    const int sectorSize = SourceSelection.SectorSize;
    if (!map || !IsSupportedSectorSize(sectorSize) || count == 0)
        return 0;
    const uint64_t ss = uint64_t(sectorSize);
    if (lba > (UINT64_MAX - start) / ss || count > (UINT64_MAX - start) / ss - lba)
        return count;
    const uint64_t from = start + lba * ss;
    uint64_t sectors = 0, counted = from;  // a sector two holes share is counted once
    for (const RescueArea &h : map->NotCopied(from, from + count * ss)) {
        const uint64_t lo = std::max(counted, from + (h.pos - from) / ss * ss);
        const uint64_t hi = from + (h.pos + h.size - from + ss - 1) / ss * ss;
        if (hi > lo) {
            sectors += (hi - lo) / ss;
            counted = hi;
        }
    }
    return sectors;
}

int ReadSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer)
{
    uint64_t start = 0;
    const std::shared_ptr<const RescueMap> map = sourceMap(devicePath, &start);
    const int sectorSize = SourceSelection.SectorSize;
    if (!map || !IsSupportedSectorSize(sectorSize) || count == 0)
        return readSelected(devicePath, lbaLow, lbaHigh, count, buffer);
    const uint64_t ss = uint64_t(sectorSize);
    const uint64_t lba = (uint64_t(lbaHigh) << 32) | lbaLow;
    if (lba > (UINT64_MAX - start) / ss - count)
        return readSelected(devicePath, lbaLow, lbaHigh, count, buffer);
    const uint64_t from = start + lba * ss;
    const std::vector<RescueArea> holes = map->NotCopied(from, from + uint64_t(count) * ss);
    if (holes.empty())
        return readSelected(devicePath, lbaLow, lbaHigh, count, buffer);
    // The runs the map marks copied are read; a sector with any byte not copied is unreadable.
    char *buf = static_cast<char *>(buffer);
    uint32_t at = 0;
    auto readRun = [&](uint32_t end) {
        if (end <= at)
            return;
        const uint64_t first = lba + at;
        readSelected(devicePath, uint32_t(first), uint32_t(first >> 32), end - at, buf + size_t(at) * ss);
    };
    for (const RescueArea &h : holes) {
        const uint32_t lo = uint32_t((h.pos - from) / ss);
        const uint32_t hi = uint32_t(std::min<uint64_t>(count, (h.pos + h.size - from + ss - 1) / ss));
        readRun(lo);
        const uint32_t zeroFrom = std::max(lo, at);
        if (hi > zeroFrom) {
            std::memset(buf + size_t(zeroFrom) * ss, 0, size_t(hi - zeroFrom) * ss);
            noteUnread(lba + zeroFrom, hi - zeroFrom);
        }
        at = std::max(at, hi);
    }
    readRun(count);
    return 0;
}

namespace {
int readSelected(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer)
{
    WorkerCheckpoint();
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize))
        return 0;
    const uint64_t lba = (uint64_t(lbaHigh) << 32) | lbaLow;
    char *buf = static_cast<char *>(buffer);
    if (SourceSelection.PartitionLastLba > 0 && lba > SourceSelection.PartitionLastLba) {
        std::memset(buf, 0, size_t(count) * size_t(sectorSize));
        noteUnread(lba, count);
        return 0;
    }
    const uint64_t unreadBefore = unreadSectors;
    int result = 0;
    if (SourceSelection.IsVirtualDisk) {
        SectorSource *source = virtualForTesting.load();
        result = readVirtual(source ? source : OpenedVirtualDisk(SourceSelection.VirtualDiskKind), buf, lba, count,
                             sectorSize);
    } else if (SourceSelection.IsImageSource) {
        const auto ask = [lba, count] { return !quietReads && askRetry(lba, count); };
        result = imageSetSource()->ReadAsking(lba, count, buf, ask) == SourceRead::Ok ? 1 : 0;
    } else {
        result = readDevice(devicePath, buf, lba, count, sectorSize);
    }
    // A failure that did not say which sectors it lost lost them all.
    if (result == 0 && unreadSectors == unreadBefore)
        noteUnread(lba, count);
    return result;
}
}  // namespace

uint64_t UnreadSectorTally()
{
    return unreadSectors;
}

UnreadSectorLog::UnreadSectorLog() : outer_(unreadLog)
{
    unreadLog = this;
}

UnreadSectorLog::~UnreadSectorLog()
{
    unreadLog = outer_;
    if (outer_) {
        if (overflow_)
            outer_->overflow_ = true;
        for (const Run &r : runs_)
            outer_->Add(r.first, r.count);
    }
}

void UnreadSectorLog::Add(uint64_t first, uint64_t count)
{
    if (!runs_.empty() && runs_.back().first + runs_.back().count == first) {
        runs_.back().count += count;
        return;
    }
    if (runs_.size() >= kMaxRuns) {
        overflow_ = true;
        return;
    }
    runs_.push_back({first, count});
}

uint64_t UnreadSectorLog::Unread(uint64_t lba, uint64_t count) const
{
    if (overflow_)
        return count;
    uint64_t n = 0;
    const uint64_t end = lba + count;
    for (const Run &r : runs_) {
        const uint64_t lo = std::max(lba, r.first), hi = std::min(end, r.first + r.count);
        if (hi > lo)
            n += hi - lo;
    }
    return n;
}

int WriteSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, const void *data)
{
    const size_t nameLen = devicePath ? strnlen(devicePath, kDeviceNameMax) : 0;
    const QString path = ResolveDevicePath(AnsiToQString(devicePath ? devicePath : "", nameLen));
    WriteFile file;
    file.fd = path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (file.fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(file.fd, &st) == 0)
        file.id = FileId{st.st_dev, st.st_ino, st.st_rdev};
    return WriteSectorsTo(file.fd, path, file.id, (uint64_t(lbaHigh) << 32) | lbaLow, count, data);
}

int WriteSectorsTo(int fd, const QString &path, const FileId &id, uint64_t lba, uint32_t count, const void *data)
{
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize) || fd < 0)
        return 0;
    const char *src = static_cast<const char *>(data);
    const size_t ss = size_t(sectorSize);
    // A run written in one piece, or else sector by sector; true when every sector is written.
    auto writeRun = [&](uint32_t start, uint32_t n) {
        const char *from = src + size_t(start) * ss;
        if (rawWrite(fd, path, from, size_t(n) * ss, SectorByteOffset(lba + start, sectorSize)))
            return true;
        bool all = true;
        for (uint32_t i = 0; i < n; ++i)
            if (!rawWrite(fd, path, from + size_t(i) * ss, ss, SectorByteOffset(lba + start + i, sectorSize)))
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
        if (rest != 0 && !writeRun(blocks * kDeviceBlock, rest))
            ok = false;
    }
    DropFileSourceCachesOf(id);
    return ok ? 1 : 0;
}

bool SameNode(const FileId &id, const struct stat &node)
{
    if (S_ISBLK(node.st_mode) || S_ISCHR(node.st_mode))
        return id.rdev != 0 && id.rdev == node.st_rdev;
    return id.rdev == 0 && id.dev == node.st_dev && id.ino == node.st_ino;
}

SourceDevicePin::SourceDevicePin(const char *deviceName)
    : name_(deviceName ? deviceName : "", deviceName ? strnlen(deviceName, kDeviceNameMax) : 0)
{
    device_ = deviceSource(name_.c_str());
    if (device_ && !pinnedDevice) {
        pinnedDevice = &device_;
        pinnedName = &name_;
    }
}

SourceDevicePin::~SourceDevicePin()
{
    if (pinnedDevice == &device_) {
        pinnedDevice = nullptr;
        pinnedName = nullptr;
    }
}

SectorReadShare::SectorReadShare()
{
    if (pinnedDevice) {
        device_ = *pinnedDevice;
        name_ = *pinnedName;
    }
}

SectorReadShare::Scope::Scope(const SectorReadShare &share)
{
    if (share.device_ && !pinnedDevice) {
        pinnedDevice = &share.device_;
        pinnedName = &share.name_;
        pinned_ = true;
    }
    quietReads = true;
}

SectorReadShare::Scope::~Scope()
{
    quietReads = false;
    if (pinned_) {
        pinnedDevice = nullptr;
        pinnedName = nullptr;
    }
}

FileId SourceDevicePin::Id() const
{
    return device_ ? device_->Id() : FileId();
}

bool SourceDevicePin::Moved() const
{
    if (!device_)
        return true;
    const QString path = ResolveDevicePath(AnsiToQString(name_.data(), name_.size()));
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true;
    return !SameNode(device_->Id(), st);
}

int ReadSourceSectors(uint64_t lba, uint32_t count, void *buffer)
{
    return ReadSectors(SourceSelection.CurrentDevicePath(), uint32_t(lba), uint32_t(lba >> 32), count, buffer);
}

size_t SourceSectorBytes()
{
    const int size = SourceSelection.SectorSize;
    return IsSupportedSectorSize(size) ? size_t(size) : 512;
}
