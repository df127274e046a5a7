#include "saving/SavingWalk.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/FileSystemTable.h"
#include "engine/ntfs/NtfsRuns.h"
#include "engine/SizeText.h"
#include "platform/Saturating.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/CarvedFileSaver.h"
#include "saving/Destination.h"
#include "saving/ExFatFileSaver.h"
#include "saving/FatFileSaver.h"
#include "saving/Filter.h"
#include "saving/NtfsFileSaver.h"
#include "saving/SafeName.h"
#include "saving/SavingQuestions.h"
#include "saving/UniqueName.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int64_t> SavingStartTime{0};
std::atomic<bool> DiscardFilesCutByAbort{false};
std::atomic<int64_t> SavingQuestionSeconds{0};

namespace {
std::atomic<SavingProgressSink *> runningSink{nullptr};
}

int64_t RunningSavingPausedSeconds()
{
    SavingProgressSink *sink = runningSink.load();
    return sink ? sink->PausedSeconds() : 0;
}
SavingRunState SavingRun;

namespace {
constexpr int64_t kShowNextDetails = std::numeric_limits<int64_t>::min();
// When a file's detail texts were last shown (steady milliseconds), or kShowNextDetails.
std::atomic<int64_t> detailsShownAt{kShowNextDetails};

std::mutex clockMutex;
std::function<int64_t()> &clockOverride()
{
    static std::function<int64_t()> fn;
    return fn;
}

std::mutex observerMutex;
std::function<void(const FileRecord &, const ExtractResult &)> &savedFileObserver()
{
    static std::function<void(const FileRecord &, const ExtractResult &)> fn;
    return fn;
}

const bool registered = (RegisterStateReset([] {
                             SavingStartTime.store(0);
                             SavingQuestionSeconds.store(0);
                             SavingRun.Clear();
                             SetSavingClockForTesting(nullptr);
                             SetSavedFileObserverForTesting(nullptr);
                             SetDestinationSpaceForTesting(-1);
                             detailsShownAt.store(kShowNextDetails);
                         }),
                         true);

// x * 100 / total, at most 100; 0 when total is 0.
int Percent(uint64_t x, uint64_t total)
{
    if (total == 0)
        return 0;
    const unsigned __int128 p = (unsigned __int128)x * 100u / total;
    return p > 100 ? 100 : int(p);
}

// Bytes the destination still takes in a test; negative: no limit.
std::atomic<int64_t> destinationSpace{-1};

ssize_t WriteSome(int fd, const uint8_t *data, size_t length)
{
    int64_t space = destinationSpace.load();
    if (space < 0)
        return ::write(fd, data, length);
    for (;;) {
        if (space == 0) {
            errno = ENOSPC;
            return -1;
        }
        const size_t take = size_t(std::min<uint64_t>(length, uint64_t(space)));
        if (destinationSpace.compare_exchange_weak(space, space - int64_t(take)))
            return ::write(fd, data, take);
        if (space < 0)
            return ::write(fd, data, length);
    }
}

bool WriteAll(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = WriteSome(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// The copy buffer of the calling thread.
uint8_t *CopyBuffer()
{
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer)
        buffer.reset(new uint8_t[kCopyBlockBytes]);
    return buffer.get();
}

// Skip, Abort or the preview's cancel: true when the copy stops here.
bool StopsHere(const ExtractOptions &options, SaverSteps::CopyOutcome &outcome)
{
    if (CopyErrorChoice.SkipOne.exchange(0) != 0 || CopyErrorChoice.Abort.load() != 0) {
        outcome.cancelled = true;
        return true;
    }
    if (options.cancel && options.cancel->load() != 0) {
        outcome.cancelled = true;
        outcome.previewCancelled = true;
        return true;
    }
    return false;
}

void ReportPiece(const ExtractOptions &options, uint64_t done, uint64_t size, int *counter)
{
    if (options.applyFilters)
        UpdateCopyProgress(options.sink, done, size, counter);
    if (options.progress)
        options.progress(Percent(done, size));
}

// Writes the pieces of one target, at most size bytes in all: data, or holes passed over in one
// step. Each piece is counted and reported; a failed write asks the copy-error question.
class PieceWriter {
public:
    PieceWriter(int fd, uint64_t size, const ExtractOptions &options, const std::function<QString()> &path,
                SaverSteps::CopyOutcome &outcome)
        : fd_(fd), size_(size), options_(options), path_(path), outcome_(outcome)
    {
    }
    // The bytes of the next piece that are written.
    uint64_t Fit(uint64_t bytes) const { return std::min(bytes, size_ - outcome_.written); }
    // False when the copy ends here.
    bool Data(const uint8_t *data, uint64_t bytes)
    {
        if (!WriteAll(fd_, data, size_t(bytes)))
            return Failed();
        holeAtEnd_ = false;
        return Done(bytes);
    }
    bool Hole(uint64_t bytes)
    {
        if (bytes > uint64_t(std::numeric_limits<off_t>::max()) || ::lseek(fd_, off_t(bytes), SEEK_CUR) < 0)
            return Failed();
        holeAtEnd_ = true;
        return Done(bytes);
    }
    // A hole at the end gives the file its length.
    void Finish()
    {
        if (holeAtEnd_ && ::ftruncate(fd_, off_t(outcome_.written)) != 0 && !outcome_.writeFailed)
            Failed();
    }

private:
    bool Failed()
    {
        outcome_.writeFailed = true;
        AskCopyError(path_ ? path_() : QString());
        return false;
    }
    bool Done(uint64_t bytes)
    {
        outcome_.written += bytes;
        SaturatingAdd(CopiedBytes, bytes);
        WorkerCheckpoint();
        ReportPiece(options_, outcome_.written, size_, &counter_);
        return true;
    }
    int fd_;
    uint64_t size_;
    const ExtractOptions &options_;
    const std::function<QString()> &path_;
    SaverSteps::CopyOutcome &outcome_;
    int counter_ = 0;
    bool holeAtEnd_ = false;
};
}

int64_t SavingNow()
{
    {
        std::lock_guard lock(clockMutex);
        if (clockOverride())
            return clockOverride()();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SetSavingClockForTesting(std::function<int64_t()> clock)
{
    std::lock_guard lock(clockMutex);
    clockOverride() = std::move(clock);
}

void SavingRunState::Clear()
{
    unreadableFiles.store(0);
    failedFiles.store(0);
    notReached.store(0);
}

QString SavingEndMessage()
{
    const uint32_t unreadable = SavingRun.unreadableFiles.load();
    const uint32_t failed = SavingRun.failedFiles.load() + SavingRun.notReached.load();
    if (CopiedBytes.load() == SelectionCounters.ByteCount.load() && unreadable == 0 && failed == 0)
        return QStringLiteral("Saving completed successfully.");
    QString text = QStringLiteral("Saving not completed successfully.");
    if (unreadable == 1)
        text += QStringLiteral("\n1 file had sectors that could not be read.");
    else if (unreadable > 1)
        text += QStringLiteral("\n%1 files had sectors that could not be read.").arg(unreadable);
    if (failed == 1)
        text += QStringLiteral("\n1 file could not be saved.");
    else if (failed > 1)
        text += QStringLiteral("\n%1 files could not be saved.").arg(failed);
    return text;
}

QString SizeInText(uint64_t bytes)
{
    return FoundSizeText(bytes) + QStringLiteral(" size in");
}

QString MinutesSecondsText(int64_t seconds)
{
    const int64_t minutes = seconds / 60;
    return QString::number(minutes) + QStringLiteral(" Min ") + QString::number(seconds - 60 * minutes)
        + QStringLiteral(" Sec");
}

void UpdateCopyProgress(SavingProgressSink *sink, uint64_t done, uint64_t size, int *counter)
{
    if (!sink)
        return;
    const uint64_t copied = CopiedBytes.load();
    const uint64_t selected = SelectionCounters.ByteCount.load();
    int p = 0;
    if (done != 0) {
        p = Percent(done, size);
        sink->SetBar(SavingControl::FileBar, p);
    }
    if (copied != 0)
        sink->SetBar(SavingControl::OverallBar, Percent(copied, selected));
    *counter += 1;
    if (*counter < kDetailTextEveryPieces && p != 100)
        return;
    *counter = 0;
    if (sink->DetailsHidden())
        return;
    sink->SetText(SavingControl::CopiedSizeValue, SizeInText(copied));
    const int64_t elapsed =
        SavingNow() - sink->PausedSeconds() - SavingQuestionSeconds.load() - SavingStartTime.load();
    if (elapsed <= 0) {
        sink->SetText(SavingControl::TimeLeftValue, QStringLiteral("00:00:00"));
        sink->SetText(SavingControl::ElapsedValue, QStringLiteral("00:00:00"));
        return;
    }
    const uint64_t rate = copied / uint64_t(elapsed);
    if (rate == 0)
        return;
    const uint64_t left = selected > copied ? (selected - copied) / rate : 0;
    sink->SetText(SavingControl::TimeLeftValue, MinutesSecondsText(int64_t(left)));
    sink->SetText(SavingControl::ElapsedValue, MinutesSecondsText(elapsed));
}

// ---- folders ----

TargetFolder::~TargetFolder()
{
    if (fd_ >= 0 && owned_)
        ::close(fd_);
}

TargetFolder::TargetFolder(TargetFolder &&other) noexcept
    : fd_(other.fd_), owned_(other.owned_), path_(std::move(other.path_)), pathOf_(std::move(other.pathOf_))
{
    other.fd_ = -1;
}

TargetFolder &TargetFolder::operator=(TargetFolder &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0 && owned_)
            ::close(fd_);
        fd_ = other.fd_;
        owned_ = other.owned_;
        path_ = std::move(other.path_);
        pathOf_ = std::move(other.pathOf_);
        other.fd_ = -1;
    }
    return *this;
}

TargetFolder TargetFolder::Borrowed(int fd, std::function<QString()> path)
{
    TargetFolder folder;
    folder.fd_ = fd;
    folder.owned_ = false;
    folder.pathOf_ = std::move(path);
    return folder;
}

TargetFolder TargetFolder::OpenDestination(const QString &path)
{
    TargetFolder folder;
    folder.path_ = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(folder.path_))
        return folder;
    CreateMirrorFolder(folder.path_);
    folder.fd_ = ::open(QFile::encodeName(folder.path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder;
}

namespace {
constexpr int kFolderCandidates = 10000;
}

int MakeChildFolder(int parentFd, const QString &name, QString *taken)
{
    if (parentFd < 0)
        return -1;
    // A name taken by something that is not a folder (a file, a link) gives the folder a free name.
    for (int n = -1; n < kFolderCandidates; ++n) {
        const QString candidate = n < 0 ? name : NumberedName(name, n);
        const QByteArray bytes = NameBytes(candidate);
        if (bytes.size() > kMaxSafeNameBytes)
            break;
        if (::mkdirat(parentFd, bytes.constData(), 0777) != 0 && errno != EEXIST)
            return -1;
        const int fd = ::openat(parentFd, bytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (taken)
                *taken = candidate;
            return fd;
        }
        if (errno != ENOTDIR && errno != ELOOP)
            return -1;
    }
    return -1;
}

TargetFolder TargetFolder::Child(const QString &name) const
{
    TargetFolder child;
    QString taken = name;
    child.fd_ = MakeChildFolder(fd_, name, &taken);
    child.path_ = PathOf(taken);
    return child;
}

QString TargetFolder::PathOf(const QString &name) const
{
    const QString path = Path();
    // One allocation: a deep folder's path is long.
    QString full;
    full.reserve(path.size() + 1 + name.size());
    full += path;
    if (path != QLatin1String("/"))
        full += QLatin1Char('/');
    full += name;
    return full;
}

namespace {
std::atomic<uint64_t> targetPathsMade{0};
}

uint64_t SavingTargetPathsMadeForTesting()
{
    return targetPathsMade.load();
}

const QString &TargetPathOf(const TargetFolder &folder, const QString &name, QString *path)
{
    if (path->isEmpty()) {
        *path = folder.PathOf(name);
        targetPathsMade.fetch_add(1, std::memory_order_relaxed);
    }
    return *path;
}

// ---- the steps the extractors share ----

namespace {
int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}

namespace SaverSteps {

void ShowNextFileDetails()
{
    detailsShownAt.store(kShowNextDetails);
}

void ShowFileDetails(const ExtractOptions &options, const TargetFolder &folder, const QString &name, QString *path,
                     bool forced)
{
    // Bare mode writes one file, whose path its caller reports: made at once.
    if (!options.applyFilters) {
        TargetPathOf(folder, name, path);
        return;
    }
    SavingProgressSink *sink = options.sink;
    if (!sink || sink->DetailsHidden())
        return;
    const int64_t now = SteadyMilliseconds();
    const int64_t last = detailsShownAt.load();
    if (!forced && last != kShowNextDetails && now - last < kFileDetailsEveryMs)
        return;
    detailsShownAt.store(now);
    sink->SetText(SavingControl::TargetValue, TargetPathOf(folder, name, path));
    sink->SetText(SavingControl::NameValue, name);
    sink->SetText(SavingControl::SelectedSizeValue, SizeInText(SelectionCounters.ByteCount.load()));
}

bool PassesSavingFilters(const ExtractOptions &options, const QString &name)
{
    if (!options.applyFilters)
        return true;
    return PassesDeletedFilter(options.deleted) && PassesExtensionFilter(QStringView(name));
}

OpenTarget::~OpenTarget()
{
    if (fd >= 0)
        ::close(fd);
}

bool OpenTarget::Finish(const std::optional<timespec> &modified)
{
    if (fd < 0)
        return true;
    if (modified) {
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = *modified;
        ::futimens(fd, times);
    }
    Remember();
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    fd = -1;
    return closed;
}

void OpenTarget::Remember()
{
    struct stat own {};
    known_ = fd >= 0 && ::fstat(fd, &own) == 0;
    dev_ = own.st_dev;
    ino_ = own.st_ino;
}

void OpenTarget::Discard()
{
    if (fd >= 0) {
        Remember();
        ::close(fd);
        fd = -1;
    }
    if (!known_ || folderFd < 0 || name.isEmpty())
        return;
    known_ = false;
    // Only the file this run made or truncated, never what took its name meanwhile.
    struct stat named {};
    if (::fstatat(folderFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == dev_
        && named.st_ino == ino_)
        ::unlinkat(folderFd, name.constData(), 0);
}

void FinishTarget(OpenTarget &target, const CopyOutcome &copy, const std::optional<timespec> &modified,
                  ExtractResult &result)
{
    result.written = copy.written;
    result.unreadable = result.unreadable || copy.unreadable;
    result.cancelled = copy.cancelled;
    bool writeFailed = copy.writeFailed;
    if (!writeFailed && !target.Finish(modified)) {
        writeFailed = true;
        AskCopyError(target.path ? target.path() : result.path);
    }
    if (writeFailed) {
        target.Discard();
        result.created = false;
        result.failed = true;
    } else if (copy.cancelled && !copy.previewCancelled && CopyErrorChoice.Abort.load() &&
               DiscardFilesCutByAbort.load()) {
        target.Discard();
        result.created = false;
    }
}

void SaveExtentsAsFile(const TargetFolder &folder, QString &name, uint64_t size, const ExtractOptions &options,
                       const std::vector<SourceExtent> &extents, const std::optional<timespec> &modified,
                       ExtractResult &result)
{
    OpenTarget target;
    const OpenOutcome opened = OpenTargetFile(folder, name, size, options, target, &result.path);
    result.name = name;
    switch (opened) {
    case OpenOutcome::Opened:
        result.created = true;
        break;
    case OpenOutcome::PassedOver:
        result.passedOver = true;
        return;
    case OpenOutcome::Failed:
        result.failed = true;
        return;
    }
    const CopyOutcome copy = CopyExtents(target.fd, extents, size, options, target.path);
    FinishTarget(target, copy, copy.previewCancelled ? std::nullopt : modified, result);
}

namespace {
// Opens an existing entry for overwriting: only a plain file with one link, truncated.
// -1 with errno EEXIST when the entry is something else (it must be renamed).
int OpenForOverwrite(int folderFd, const QByteArray &name)
{
    const int fd = ::openat(folderFd, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENOENT)
            errno = EEXIST;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

constexpr int kOpenAttempts = 16;
}

OpenOutcome OpenTargetFile(const TargetFolder &folder, QString &name, uint64_t size, const ExtractOptions &options,
                           OpenTarget &target, QString *path)
{
    // The full path is made only for a question about the file, which also shows it on the page:
    // a deep folder's path is long.
    const auto asked = [&folder, &name, &options, path]() -> QString {
        SaverSteps::ShowFileDetails(options, folder, name, path, true);
        return TargetPathOf(folder, name, path);
    };
    if (!folder.Valid()) {
        AskCopyError(asked());
        return OpenOutcome::Failed;
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const QByteArray bytes = NameBytes(name);
        int fd = ::openat(folder.Fd(), bytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            target.fd = fd;
            target.folderFd = folder.Fd();
            target.name = bytes;
            target.path = asked;
            return OpenOutcome::Opened;
        }
        if (errno != EEXIST) {
            AskCopyError(asked());
            return OpenOutcome::Failed;
        }
        bool overwrite = false;
        if (options.applyFilters) {
            QString candidatePath = TargetPathOf(folder, name, path);
            QString candidateName = name;
            const auto before = [&] {
                SaverSteps::ShowFileDetails(options, folder, name, path, true);
                int counter = 0;
                UpdateCopyProgress(options.sink, 0, size, &counter);
            };
            switch (ResolveExistingTarget(candidatePath, candidateName, before)) {
            case ExistingTargetAction::Skipped:
                SaturatingAdd(CopiedBytes, size);
                return OpenOutcome::PassedOver;
            case ExistingTargetAction::NotSaved:
                return OpenOutcome::Failed;
            case ExistingTargetAction::Write:
                break;
            }
            if (candidatePath != *path) {
                *path = candidatePath;
                name = candidateName;
                continue;
            }
            overwrite = true;
        } else {
            overwrite = !IsSourceFile(TargetPathOf(folder, name, path));
        }
        if (overwrite) {
            fd = OpenForOverwrite(folder.Fd(), bytes);
            if (fd >= 0) {
                target.fd = fd;
                target.folderFd = folder.Fd();
                target.name = bytes;
                target.path = asked;
                return OpenOutcome::Opened;
            }
            if (errno != EEXIST) {
                AskCopyError(asked());
                return OpenOutcome::Failed;
            }
        }
        // Not a plain file of its own: the file goes under a free name instead.
        QString candidatePath = TargetPathOf(folder, name, path);
        QString candidateName = name;
        if (!MakeUniqueFileName(candidatePath, candidateName)) {
            ShowInformation(NoFreeNameNotice(*path));
            return OpenOutcome::Failed;
        }
        *path = candidatePath;
        name = candidateName;
    }
    AskCopyError(asked());
    return OpenOutcome::Failed;
}

CopyOutcome CopyExtents(int fd, const std::vector<SourceExtent> &extents, uint64_t size,
                        const ExtractOptions &options, const std::function<QString()> &path)
{
    CopyOutcome outcome;
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize)) {
        outcome.unreadable = size > 0;
        return outcome;
    }
    uint8_t *buffer = CopyBuffer();
    const uint64_t pieceSectors = kCopyBlockBytes / uint32_t(sectorSize);
    PieceWriter writer(fd, size, options, path, outcome);
    // One piece of an extent: false when the copy ends there.
    const auto copyPiece = [&](const SourceExtent &extent, uint64_t pos, uint64_t n) {
        const uint64_t w = writer.Fit(n > UINT64_MAX / uint64_t(sectorSize) ? UINT64_MAX : n * uint64_t(sectorSize));
        if (extent.sparse)
            return writer.Hole(w);
        const uint32_t readSectors = uint32_t((w + uint64_t(sectorSize) - 1) / uint64_t(sectorSize));
        if (!ReadSourceSectors(extent.startSector + pos, readSectors, buffer))
            outcome.unreadable = true;
        return writer.Data(buffer, w);
    };
    bool going = true;
    for (auto extent = extents.begin(); going && extent != extents.end(); ++extent) {
        for (uint64_t pos = 0; going && pos < extent->sectorCount && outcome.written < size;) {
            if (StopsHere(options, outcome)) {
                going = false;
                break;
            }
            // A hole in one step, however long.
            const uint64_t n = extent->sparse ? extent->sectorCount - pos : std::min(pieceSectors, extent->sectorCount - pos);
            going = copyPiece(*extent, pos, n);
            pos += n;
        }
    }
    writer.Finish();
    return outcome;
}

CopyOutcome CopyFilledPieces(int fd, uint64_t size, const ExtractOptions &options, const std::function<QString()> &path,
                             const std::function<uint64_t(uint8_t *buffer, size_t capacity, bool &unreadable, bool &hole)> &fill)
{
    CopyOutcome outcome;
    uint8_t *buffer = CopyBuffer();
    PieceWriter writer(fd, size, options, path, outcome);
    while (outcome.written < size && !StopsHere(options, outcome)) {
        bool unreadable = false, hole = false;
        const uint64_t made = fill(buffer, kCopyBlockBytes, unreadable, hole);
        outcome.unreadable = outcome.unreadable || unreadable;
        if (made == 0)
            break;
        const bool going = hole ? writer.Hole(writer.Fit(made))
                                : writer.Data(buffer, writer.Fit(std::min<uint64_t>(made, kCopyBlockBytes)));
        if (!going)
            break;
    }
    writer.Finish();
    return outcome;
}

CopyOutcome CopyBytes(int fd, const uint8_t *data, uint64_t length, uint64_t size, const ExtractOptions &options,
                      const std::function<QString()> &path)
{
    CopyOutcome outcome;
    PieceWriter(fd, size, options, path, outcome).Data(data, length);
    return outcome;
}

void CountResult(const ExtractResult &result)
{
    if (result.unreadable)
        SavingRun.unreadableFiles.fetch_add(1);
    if (result.failed)
        SavingRun.failedFiles.fetch_add(1);
}

}  // namespace SaverSteps

// ---- the walk ----

namespace {
// The last-write time a saved folder or carved file gets from its record's modified time: none
// where the file system's row keeps it for files alone.
std::optional<timespec> SavedFolderTime(const RecordTime &t, FileSystemKind fileSystem)
{
    const FileSystemRow &row = FileSystemRowOf(fileSystem);
    if (!row.folderTimeSaved)
        return std::nullopt;
    switch (row.times) {
    case RecordTimeForm::Dos: return FatModifiedTime(uint16_t(t.low), uint16_t(t.high));
    case RecordTimeForm::ExFatDos: return ExFatModifiedTime(t);
    case RecordTimeForm::FileTime: return NtfsModifiedTime(t);
    case RecordTimeForm::None: break;
    }
    return std::nullopt;
}

// The extractor of the file system: FAT files along their clusters, NTFS files from their MFT
// record (at its stored sector in recordSectorMode, else by its number), files found by their
// content as the run from their first sector. None for any other.
std::optional<ExtractResult> ExtractWith(FileSystemKind fileSystem, const TargetFolder &folder, const QString &name,
                                         const FileRecord &file, bool recordSectorMode, const ExtractOptions &options)
{
    // A bad sector met while saving names the file being saved.
    const std::function<QString()> target = [&folder, &name] { return folder.PathOf(name); };
    const ReadingFileScope reading(target);
    if (file.kind == kCarvedFileKind)
        return SaveCarvedFile(folder, name, file.size, file.recordSector, SavedFolderTime(file.times.t1, fileSystem),
                              options);
    switch (FileSystemRowOf(fileSystem).saver) {
    case FileSaverKind::FatChain:
        return SaveFatFile(folder, name, uint32_t(file.size), file.Id(), uint16_t(file.times.t1.high),
                           uint16_t(file.times.t1.low), options);
    case FileSaverKind::ExFatStream:
        return SaveExFatFile(folder, name, file.size, file.recordSector, file.Id(), file.times, options);
    case FileSaverKind::NtfsRecord: {
        uint64_t sector = 0;
        if (recordSectorMode)
            sector = file.recordSector;
        else
            MftRecordToSector(file.Id(), sector);
        return SaveNtfsFile(folder, name, file.size, sector, file.times.t1, options);
    }
    case FileSaverKind::None: break;
    }
    return std::nullopt;
}

void SaveOneFile(const TargetFolder &folder, const FileRecord &file, FileSystemKind fileSystem,
                 const SavingWalkInput &input, SavingProgressSink *sink)
{
    ExtractOptions options;
    options.applyFilters = true;
    options.deleted = file.deleted == 'y';
    options.sink = sink;
    const QString name = SafeFileName(file.name.Text());
    std::optional<ExtractResult> extracted = ExtractWith(fileSystem, folder, name, file, input.recordSectorMode, options);
    if (!extracted)
        return;
    std::function<void(const FileRecord &, const ExtractResult &)> observer;
    {
        std::lock_guard lock(observerMutex);
        observer = savedFileObserver();
    }
    if (observer) {
        ExtractResult &result = *extracted;
        TargetPathOf(folder, result.name.isEmpty() ? name : result.name, &result.path);
        observer(file, result);
    }
}
}

void SetDestinationSpaceForTesting(int64_t bytes)
{
    destinationSpace.store(bytes < 0 ? -1 : bytes);
}

namespace {
// After Abort: the files of a folder from first on that the run would have saved, counted as
// not saved.
void CountNotReached(const FileRecord *first, uint32_t folderId, FileSystemKind fileSystem)
{
    uint32_t n = 0;
    for (const FileRecord *r = first; r && r->ParentId() == folderId; r = r->Next())
        n += IsSavedBySelection(*r, fileSystem) ? 1 : 0;
    SavingRun.notReached.fetch_add(n);
}
}

void SetSavedFileObserverForTesting(std::function<void(const FileRecord &, const ExtractResult &)> observer)
{
    std::lock_guard lock(observerMutex);
    savedFileObserver() = std::move(observer);
}

void SaveFolderFiles(const TargetFolder &folder, uint32_t folderId, const SavingWalkInput &input,
                     SavingProgressSink *sink, bool root)
{
    if (CopyErrorChoice.Abort.load())
        return;
    if (!root && folderId == 0)
        return;
    const FileSystemKind fileSystem = input.fileSystem;
    for (FileRecord *r = FirstFileOfParent(folderId); r && r->ParentId() == folderId; r = r->Next()) {
        WorkerCheckpoint();
        if (r->selected.load(std::memory_order_relaxed) != 'y')
            continue;
        if (!PassesDateFilter(r->times, fileSystem))
            continue;
        if (FileSystemRowOf(fileSystem).lostPlaceholder && IsNtfsLostPlaceholder(*r))
            continue;
        SaveOneFile(folder, *r, fileSystem, input, sink);
        if (CopyErrorChoice.Abort.load()) {
            CountNotReached(r->Next(), folderId, fileSystem);
            return;
        }
    }
}

namespace {
std::atomic<uint64_t> folderOpens{0};
}

uint64_t SavingWalkFolderOpensForTesting()
{
    return folderOpens.load();
}

namespace {
// The folders along the path of the item being saved: each level keeps its own name; only the
// destination and the deepest kOpenFolderLevels - 1 levels keep a descriptor open, and a
// shallower one is opened again, name by name from the nearest open level, when the walk comes
// back to it. The path of the deepest level is kept in one string that grows and shrinks with
// the stack.
class FolderStack {
public:
    explicit FolderStack(const QString &destination) : root_(TargetFolder::OpenDestination(destination))
    {
        levels_.push_back(Level{0, QString(), root_.Fd(), root_.Valid(), 0});
        path_ = root_.Path();
    }
    ~FolderStack()
    {
        while (levels_.size() > 1)
            Pop();
    }
    FolderStack(const FolderStack &) = delete;
    FolderStack &operator=(const FolderStack &) = delete;

    size_t Depth() const { return levels_.size(); }
    int32_t TopItem() const { return levels_.back().item; }
    void Pop()
    {
        // The folder's own time, once everything below it was written.
        if (levels_.size() > 1 && levels_.back().modified && levels_.back().valid) {
            const int fd = Fd(levels_.size() - 1);
            if (fd >= 0) {
                const timespec times[2] = {{0, UTIME_OMIT}, *levels_.back().modified};
                ::futimens(fd, times);
            }
        }
        Level &top = levels_.back();
        // The walk comes back to the parent: a closed parent is opened from here, as the folder
        // it was, rather than name by name from the nearest open level above it.
        if (levels_.size() > 2 && top.fd >= 0) {
            Level &parent = levels_[levels_.size() - 2];
            if (parent.fd < 0 && parent.valid) {
                const int fd = ::openat(top.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                folderOpens.fetch_add(1, std::memory_order_relaxed);
                if (fd >= 0 && SameFolder(fd, parent)) {
                    parent.fd = fd;
                    openFrom_ = levels_.size() - 2;
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
        if (top.fd >= 0)
            ::close(top.fd);
        path_.truncate(top.pathBefore);
        levels_.pop_back();
        if (openFrom_ >= levels_.size())
            openFrom_ = levels_.size();
    }
    // Makes the child folder of the top level and pushes it (invalid when it cannot be made);
    // modified is set on it when it is popped.
    void Push(int32_t item, const QString &name, std::optional<timespec> modified = std::nullopt)
    {
        const int parent = Fd(levels_.size() - 1);
        Level level{item, name, -1, false, path_.size(), modified};
        level.fd = MakeChildFolder(parent, name, &level.name);
        folderOpens.fetch_add(1, std::memory_order_relaxed);
        level.valid = level.fd >= 0;
        Remember(level);
        if (path_ != QLatin1String("/"))
            path_ += QLatin1Char('/');
        path_ += level.name;
        levels_.push_back(std::move(level));
        if (levels_.back().fd >= 0 && openFrom_ >= levels_.size() - 1)
            openFrom_ = levels_.size() - 1;
        Bound();
    }
    // The top level for the extractors.
    TargetFolder Top()
    {
        return TargetFolder::Borrowed(Fd(levels_.size() - 1), [this] { return path_; });
    }

private:
    struct Level {
        int32_t item = 0;
        QString name;   // the name the folder got
        int fd = -1;    // -1 when closed (or never made)
        bool valid = false;
        qsizetype pathBefore = 0;  // the length of path_ without this level
        std::optional<timespec> modified;  // the folder's own time, set when it is popped
        dev_t dev = 0;  // the folder's identity when it was made
        ino_t ino = 0;
    };

    static void Remember(Level &level)
    {
        struct stat st {};
        if (level.fd >= 0 && ::fstat(level.fd, &st) == 0) {
            level.dev = st.st_dev;
            level.ino = st.st_ino;
        }
    }
    static bool SameFolder(int fd, const Level &level)
    {
        struct stat st {};
        return level.ino != 0 && ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
    }

    // The descriptor of a level, opened again when it was closed; -1 when the folder is gone.
    int Fd(size_t level)
    {
        if (level == 0)
            return levels_[0].fd;
        if (levels_[level].fd >= 0 || !levels_[level].valid)
            return levels_[level].fd;
        // Levels 1 .. openFrom_ - 1 are closed; openFrom_ .. top are open.
        size_t from = level;
        while (from > 0 && levels_[from].fd < 0 && levels_[from].valid)
            --from;
        int parent = levels_[from].fd;
        const size_t first = from + 1;
        for (size_t i = first; i <= level; ++i) {
            const QByteArray bytes = NameBytes(levels_[i].name);
            const int fd = parent < 0 ? -1 : ::openat(parent, bytes.constData(),
                                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            folderOpens.fetch_add(1, std::memory_order_relaxed);
            levels_[i].fd = fd;
            levels_[i].valid = fd >= 0;
            parent = fd;
        }
        openFrom_ = std::min(openFrom_, first);
        Bound();
        return levels_[level].fd;
    }
    // Closes the shallowest open levels until at most kOpenFolderLevels descriptors are open.
    void Bound()
    {
        const size_t top = levels_.size() - 1;
        while (openFrom_ <= top && top - openFrom_ + 2 > kOpenFolderLevels) {
            Level &l = levels_[openFrom_];
            if (l.fd >= 0) {
                ::close(l.fd);
                l.fd = -1;
            }
            ++openFrom_;
        }
    }

    TargetFolder root_;
    QString path_;  // the deepest level's path
    std::vector<Level> levels_;
    size_t openFrom_ = 1;  // the shallowest level (besides the destination) that may be open
};
}

namespace {
// The last-write time a saved folder gets from its record: the date and time of its FAT entry,
// its NTFS time; none for a record without one (the Lost folder).
std::optional<timespec> FolderModifiedTime(uint32_t folderId, FileSystemKind fileSystem)
{
    const FolderRecord *f = FindFolder(folderId, int16_t(WizardModes.CurrentPartitionKey));
    if (!f)
        return std::nullopt;
    return SavedFolderTime(f->times.t1, fileSystem);
}

// After Abort: the files of the checked folders from item i on (below checked ancestors), as
// the walk would have come to them, counted as not saved.
void CountNotReachedFolders(const std::vector<ResultsSelectionItem> &items, size_t i, FileSystemKind fileSystem)
{
    while (i < items.size()) {
        const ResultsSelectionItem &item = items[i];
        if (!item.checked) {
            i = size_t(std::max<int32_t>(item.subtreeEnd, int32_t(i) + 1));
            continue;
        }
        if (item.hasFolder && item.folderId != 0)
            CountNotReached(FirstFileOfParent(item.folderId), item.folderId, fileSystem);
        ++i;
    }
}
}

void RecoverCheckedFolders(const SavingWalkInput &input, SavingProgressSink *sink)
{
    const auto &items = input.selection.items;
    if (items.empty() || !items[0].checked)
        return;
    FolderStack stack(input.destination);
    if (const std::optional<uint32_t> rootId = RootFolderIdOf(input.fileSystem))
        SaveFolderFiles(stack.Top(), *rootId, input, sink, true);
    const bool savesFolders = FileSystemRowOf(input.workingFileSystem).keepsFolders;
    size_t i = 1;
    while (i < items.size()) {
        if (CopyErrorChoice.Abort.load()) {
            if (savesFolders)
                CountNotReachedFolders(items, i, input.fileSystem);
            return;
        }
        const ResultsSelectionItem &item = items[i];
        if (!item.checked) {
            i = size_t(std::max<int32_t>(item.subtreeEnd, int32_t(i) + 1));
            continue;
        }
        while (stack.Depth() > 1 && stack.TopItem() != item.parent)
            stack.Pop();
        if (stack.TopItem() != item.parent) {
            // Not below a saved item (the tree picture is out of order): passed over.
            ++i;
            continue;
        }
        stack.Push(int32_t(i), SafeFileName(item.text),
                   savesFolders && item.hasFolder ? FolderModifiedTime(item.folderId, input.fileSystem)
                                                  : std::nullopt);
        if (savesFolders && item.hasFolder)
            SaveFolderFiles(stack.Top(), item.folderId, input, sink);
        ++i;
    }
}

void SavingThreadProc(const SavingWalkInput &input, SavingProgressSink *sink)
{
    SavingStartTime.store(SavingNow());
    SavingQuestionSeconds.store(0);
    SavingRun.Clear();
    SaverSteps::ShowNextFileDetails();
    runningSink.store(sink);
    RecoverCheckedFolders(input, sink);
    runningSink.store(nullptr);
    ShowInformation(SavingEndMessage());
}

bool CreateDirectoryPath(const QString &path)
{
    return CreateMirrorFolder(path);
}

bool SetFileLastWriteTime(const QString &path, uint32_t high, uint32_t low)
{
    const std::optional<timespec> modified = NtfsModifiedTime(RecordTime{low, high});
    if (!modified)
        return false;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = *modified;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

ExtractResult ExtractFoundFile(const QString &folderPath, const FileRecord &file, const std::atomic<int32_t> *cancel,
                               std::function<void(int)> progress)
{
    CopyErrorChoice.Clear();
    ExtractOptions options;
    options.deleted = file.deleted == 'y';
    options.cancel = cancel;
    options.progress = std::move(progress);
    const TargetFolder folder = TargetFolder::OpenDestination(folderPath);
    const bool recordSectorMode = WizardModes.FormattedMode || WizardModes.PartitionMode;
    const QString name = SafeFileName(file.name.Text());
    if (std::optional<ExtractResult> result = ExtractWith(SelectedFileSystemKind(), folder, name, file, recordSectorMode,
                                                          options)) {
        TargetPathOf(folder, result->name.isEmpty() ? name : result->name, &result->path);
        return std::move(*result);
    }
    ExtractResult none;
    none.failed = true;
    return none;
}
