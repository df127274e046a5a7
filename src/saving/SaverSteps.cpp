// The steps the extractors share: the target file opened, the copy in pieces with its progress,
// the target finished or discarded.
#include "saving/SavingWalk.h"
#include "diskio/SectorReader.h"
#include "engine/SizeText.h"
#include "platform/PageBuffer.h"
#include "platform/Saturating.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/Destination.h"
#include "saving/Filter.h"
#include "saving/SafeName.h"
#include "saving/SavingQuestions.h"
#include "saving/UniqueName.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The copy-error question about the path made by pathOf, with the system's error of the failure
// (making the path may change errno).
void AskCopyErrorAbout(const std::function<QString()> &pathOf)
{
    // errno is saved first and restored after pathOf runs, because AskCopyError stores errno as
    // the last copy error and making the path may overwrite it.
    const int error = errno;
    const QString path = pathOf ? pathOf() : QString();
    errno = error;
    AskCopyError(path);
}
}

namespace {
// The lowest int64_t marks "show the next file's details at once"; ShowFileDetails checks for it
// before subtracting, so now - last is never computed with it.
constexpr int64_t kShowNextDetails = std::numeric_limits<int64_t>::min();
// When a file's detail texts were last shown (steady milliseconds), or kShowNextDetails.
std::atomic<int64_t> detailsShownAt{kShowNextDetails};

// Evaluated at static initialization so that the reset is registered; the reset restores an
// unlimited destination and the immediate detail display.
const bool registered = (RegisterStateReset([] {
                             SetDestinationSpaceForTesting(-1);
                             detailsShownAt.store(kShowNextDetails);
                         }),
                         true);

// x * 100 / total, at most 100; 0 when total is 0.
int Percent(uint64_t x, uint64_t total)
{
    if (total == 0)
        return 0;
    // The product is taken in 128 bits so x * 100 cannot overflow; for x = 50 and total = 200 the
    // result is 25, and an x above total is capped at 100.
    const unsigned __int128 p = (unsigned __int128)x * 100u / total;
    return p > 100 ? 100 : int(p);
}

// Bytes the destination still takes in a test; negative: no limit.
std::atomic<int64_t> destinationSpace{-1};

// Writes part of length bytes, limited by the test budget in destinationSpace when one is set;
// with no budget it is a plain write.
ssize_t WriteSome(int fd, const uint8_t *data, size_t length)
{
    int64_t space = destinationSpace.load();
    if (space < 0)
        return ::write(fd, data, length);
    // The budget is taken with compare-and-swap so concurrent writers never spend the same bytes;
    // on a lost race compare_exchange_weak reloads space and the loop tries again.
    for (;;) {
        // An exhausted budget fails like a full disk, so the copy-error path can be tested.
        if (space == 0) {
            errno = ENOSPC;
            return -1;
        }
        // Example: length 4096 with 1000 bytes left writes 1000 bytes and leaves 0, so the next
        // call fails with ENOSPC.
        const size_t take = size_t(std::min<uint64_t>(length, uint64_t(space)));
        if (destinationSpace.compare_exchange_weak(space, space - int64_t(take)))
            return ::write(fd, data, take);
        // The budget was switched off meanwhile: the whole length is written without a limit.
        if (space < 0)
            return ::write(fd, data, length);
    }
}

// Loops until every byte is written, since write may take fewer bytes than asked.
bool WriteAll(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = WriteSome(fd, data, length);
        if (n < 0) {
            // An interrupted write is retried with the same data.
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of zero bytes counts as a failure, otherwise the loop would never end.
        if (n == 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// The copy buffer of the calling thread, on a page boundary: reads into it run at full speed.
uint8_t *CopyBuffer()
{
    // Each thread keeps its own buffer, so extractors on different threads never share one; it
    // only grows, up to kCopyBlockBytes.
    thread_local PageBuffer buffer;
    if (buffer.size() < kCopyBlockBytes)
        buffer.Resize(kCopyBlockBytes);
    return buffer.data();
}

// Skip, Abort or the preview's cancel: true when the copy stops here. A measure (nothing
// written) leaves Skip to the saving run it may run beside.
bool StopsHere(const ExtractOptions &options, SaverSteps::CopyOutcome &outcome)
{
    // SkipOne is consumed by exchange, so one Skip press stops only the current file; Abort is
    // only read, so it stops every later copy until it is cleared.
    if ((!options.extentSink && CopyErrorChoice.SkipOne.exchange(0) != 0) || CopyErrorChoice.Abort.load() != 0) {
        outcome.cancelled = true;
        return true;
    }
    // The preview's cancel is marked apart as previewCancelled, so FinishTarget keeps the file and
    // SaveExtentsAsFile sets no time on it.
    if (options.cancel && options.cancel->load() != 0) {
        outcome.cancelled = true;
        outcome.previewCancelled = true;
        return true;
    }
    return false;
}

// The saving page is updated only in filtered (saving run) mode; the progress callback gets the
// file's percent in either mode.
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
    // The writer holds references to options, path and outcome, so they must outlive it;
    // outcome.written is its running position in the file.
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
        // A failed write ends the copy and asks the copy-error question with the write's errno.
        if (!WriteAll(fd_, data, size_t(bytes)))
            return Failed();
        // Data clears and Hole sets holeAtEnd_, so only a hole as the last piece makes Finish set
        // the length.
        holeAtEnd_ = false;
        return Done(bytes);
    }
    bool Hole(uint64_t bytes)
    {
        // A hole is passed over by moving the file offset, writing nothing; a length beyond
        // off_t's range cannot be sought and counts as a failed write.
        if (bytes > uint64_t(std::numeric_limits<off_t>::max()) || ::lseek(fd_, off_t(bytes), SEEK_CUR) < 0)
            return Failed();
        holeAtEnd_ = true;
        return Done(bytes);
    }
    // A hole at the end gives the file its length.
    void Finish()
    {
        // Seeking past the end does not lengthen a file, so a trailing hole gets its size from
        // ftruncate to the bytes counted; a failure here asks the question only if no write failed
        // before.
        if (holeAtEnd_ && ::ftruncate(fd_, off_t(outcome_.written)) != 0 && !outcome_.writeFailed)
            Failed();
    }

private:
    bool Failed()
    {
        outcome_.writeFailed = true;
        AskCopyErrorAbout(path_);
        return false;
    }
    bool Done(uint64_t bytes)
    {
        // Holes count as written bytes too, both here and in the run's CopiedBytes, which
        // saturates instead of wrapping.
        outcome_.written += bytes;
        SaturatingAdd(CopiedBytes, bytes);
        WorkerCheckpoint();
        // counter_ belongs to this writer, so the detail-text throttle in UpdateCopyProgress
        // counts the pieces of this one file.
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


void SetDestinationSpaceForTesting(int64_t bytes)
{
    // Any negative value is stored as -1, the "no limit" mark that WriteSome checks.
    destinationSpace.store(bytes < 0 ? -1 : bytes);
}

QString SizeInText(uint64_t bytes)
{
    return FoundSizeText(bytes) + QStringLiteral(" size in");
}

QString MinutesSecondsText(int64_t seconds)
{
    const int64_t minutes = seconds / 60;
    // Example: 125 seconds gives "2 Min 5 Sec".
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
    // The file bar stays as it is while nothing of the file is done; p then stays 0, which keeps
    // the detail texts throttled.
    if (done != 0) {
        p = Percent(done, size);
        sink->SetBar(SavingControl::FileBar, p);
    }
    // The overall bar compares the run's copied bytes with the bytes selected, capped at 100 by
    // Percent.
    if (copied != 0)
        sink->SetBar(SavingControl::OverallBar, Percent(copied, selected));
    *counter += 1;
    // The texts are refreshed only every kDetailTextEveryPieces calls, or when the file bar
    // reaches 100, so they change far less often than the bars.
    if (*counter < kDetailTextEveryPieces && p != 100)
        return;
    *counter = 0;
    if (sink->DetailsHidden())
        return;
    sink->SetText(SavingControl::CopiedSizeValue, SizeInText(copied));
    // Working time leaves out the seconds paused and the seconds spent waiting on questions.
    const int64_t elapsed =
        SavingNow() - sink->PausedSeconds() - SavingQuestionSeconds.load() - SavingStartTime.load();
    // Before any working second has passed, both clocks show zero.
    if (elapsed <= 0) {
        sink->SetText(SavingControl::TimeLeftValue, QStringLiteral("00:00:00"));
        sink->SetText(SavingControl::ElapsedValue, QStringLiteral("00:00:00"));
        return;
    }
    // Example: 600 MB copied in 60 s gives 10 MB/s; with 1200 MB selected, the 600 MB left take 60
    // s, shown as "1 Min 0 Sec".
    const uint64_t rate = copied / uint64_t(elapsed);
    // Below one byte per second no estimate is made, which also avoids dividing by zero.
    if (rate == 0)
        return;
    const uint64_t left = selected > copied ? (selected - copied) / rate : 0;
    sink->SetText(SavingControl::TimeLeftValue, MinutesSecondsText(int64_t(left)));
    sink->SetText(SavingControl::ElapsedValue, MinutesSecondsText(elapsed));
}


namespace {
int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}

namespace SaverSteps {

// The next ShowFileDetails call then shows its file whatever kFileDetailsEveryMs says.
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
    // Unforced calls show at most one file per kFileDetailsEveryMs across all threads, since
    // detailsShownAt is shared.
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
    // In a saving run both the deleted-file filter and the extension filter must pass; bare mode
    // passes every name.
    return PassesDeletedFilter(options.deleted) && PassesExtensionFilter(QStringView(name));
}

OpenTarget::~OpenTarget()
{
    // A target never finished or discarded is closed here, but not removed.
    if (fd >= 0)
        ::close(fd);
}

bool OpenTarget::Finish(const std::optional<timespec> &modified)
{
    // No descriptor (a measure, or a target already finished or discarded) counts as finished.
    if (fd < 0)
        return true;
    if (modified) {
        // Only the modification time is set: UTIME_OMIT leaves the access time untouched, and a
        // failure of futimens is ignored.
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = *modified;
        ::futimens(fd, times);
    }
    // The file's identity is taken before closing, so a later Discard can still find and remove
    // it.
    Remember();
    // EINTR from close is counted as closed, and the descriptor is not closed again.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    fd = -1;
    return closed;
}

void OpenTarget::Remember()
{
    struct stat own {};
    // dev_ and ino_ mean something only while known_ is true.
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
    // Without a known identity, folder or name, nothing is removed.
    if (!known_ || folderFd < 0 || name.isEmpty())
        return;
    // Cleared first, so a second Discard removes nothing.
    known_ = false;
    // Only the file this run made or truncated, never what took its name meanwhile.
    struct stat named {};
    // The name is checked without following links and removed only while it still names the same
    // device and inode.
    if (::fstatat(folderFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == dev_
        && named.st_ino == ino_)
        ::unlinkat(folderFd, name.constData(), 0);
}

void FinishTarget(OpenTarget &target, const CopyOutcome &copy, const std::optional<timespec> &modified,
                  ExtractResult &result)
{
    // An earlier unreadable mark is kept, while cancelled and written come from this copy alone.
    result.written = copy.written;
    result.unreadable = result.unreadable || copy.unreadable;
    result.cancelled = copy.cancelled;
    bool writeFailed = copy.writeFailed;
    // A finish failure after a good copy is handled as a write failure too; the question's path
    // falls back to result.path when the target has no path function.
    if (!writeFailed && !target.Finish(modified)) {
        writeFailed = true;
        AskCopyErrorAbout(target.path ? target.path : std::function<QString()>([&result] { return result.path; }));
    }
    // A failed target is removed and not counted as created.
    if (writeFailed) {
        target.Discard();
        result.created = false;
        result.failed = true;
    } else if (copy.cancelled && !copy.previewCancelled && CopyErrorChoice.Abort.load() &&
               DiscardFilesCutByAbort.load()) {
        // A file cut by Abort is removed only when DiscardFilesCutByAbort is set; a file cut by
        // Skip or by the preview stays, counted as created.
        target.Discard();
        result.created = false;
    }
}

void SaveExtentsAsFile(const TargetFolder &folder, QString &name, uint64_t size, const ExtractOptions &options,
                       const std::vector<SourceExtent> &extents, const std::optional<timespec> &modified,
                       ExtractResult &result)
{
    OpenTarget target;
    // OpenTargetFile may rename the file, so name and result.path are read after it.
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
    // A copy ended by the preview's cancel gets no modification time.
    FinishTarget(target, copy, copy.previewCancelled ? std::nullopt : modified, result);
}

namespace {
// Opens an existing entry for overwriting: only a plain file with one link, truncated.
// -1 with errno EEXIST when the entry is something else (it must be renamed).
int OpenForOverwrite(int folderFd, const QByteArray &name)
{
    // O_NOFOLLOW makes a symlink fail with ELOOP, and O_NONBLOCK makes a FIFO without a reader
    // fail with ENXIO instead of blocking; these, a directory and a vanished name all become
    // EEXIST, so the caller picks a free name.
    const int fd = ::openat(folderFd, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENOENT)
            errno = EEXIST;
        return -1;
    }
    struct stat st {};
    // Only a regular file with a single link is overwritten, so the data cannot reach another name
    // through a hard link.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    // O_NONBLOCK is dropped again before any data is written.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(fd, 0) != 0) {
        // ftruncate's errno is kept across the close for the caller's question.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Bounds the retries when names keep changing between the open and the checks.
constexpr int kOpenAttempts = 16;

// The files and folders this run has made or overwritten: a name one of them holds goes to the
// next file or folder under a free name, whatever the overwrite answer (that is for files there
// before the run).
std::mutex runTargetsMutex;
// Entries are device and inode pairs, so a file is recognized whatever name it is reached by; the
// mutex guards the set against concurrent calls.
std::set<std::pair<dev_t, ino_t>> runTargets;

}

void RememberRunTarget(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        std::lock_guard lock(runTargetsMutex);
        runTargets.emplace(st.st_dev, st.st_ino);
    }
}

bool MadeByThisRun(int folderFd, const QByteArray &name)
{
    struct stat st {};
    // A missing name, or one that cannot be checked, counts as not made by this run.
    if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    std::lock_guard lock(runTargetsMutex);
    return runTargets.count({st.st_dev, st.st_ino}) != 0;
}

void ForgetRunTargets()
{
    std::lock_guard lock(runTargetsMutex);
    // Afterwards every existing name counts as one that was there before the run.
    runTargets.clear();
}

OpenOutcome OpenTargetFile(const TargetFolder &folder, QString &name, uint64_t size, const ExtractOptions &options,
                           OpenTarget &target, QString *path)
{
    // The full path is made only for a question about the file, which also shows it on the page:
    // a deep folder's path is long.
    const auto asked = [&folder, &name, &options, path]() -> QString {
        // Forced, so the question always has the file's details on the page.
        SaverSteps::ShowFileDetails(options, folder, name, path, true);
        return TargetPathOf(folder, name, path);
    };
    if (options.extentSink) {
        // A measure writes no file: Opened with no descriptor, which Finish treats as already
        // finished.
        target.fd = -1;
        return OpenOutcome::Opened;
    }
    if (!folder.Valid()) {
        errno = 0;  // the folder's own failure was told when it was made
        AskCopyErrorAbout(asked);
        return OpenOutcome::Failed;
    }
    // The next free name of the rename rule for the file; false with the notice shown when none is.
    const auto takeFreeName = [&folder, &name, path]() {
        // MakeUniqueFileName rewrites the candidates; path and name change only on success.
        QString candidatePath = TargetPathOf(folder, name, path);
        QString candidateName = name;
        if (!MakeUniqueFileName(candidatePath, candidateName)) {
            // No free name: false after the notice, and the caller reports Failed.
            ShowInformation(NoFreeNameNotice(*path));
            return false;
        }
        *path = candidatePath;
        name = candidateName;
        return true;
    };
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const QByteArray bytes = NameBytes(name);
        // O_EXCL makes creation fail with EEXIST rather than reuse an existing entry, and
        // O_NOFOLLOW keeps a symlink at the name from being followed.
        int fd = ::openat(folder.Fd(), bytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            target.fd = fd;
            target.folderFd = folder.Fd();
            target.name = bytes;
            target.path = asked;
            // Only a saving run records its targets; bare mode leaves the set alone.
            if (options.applyFilters)
                RememberRunTarget(fd);
            return OpenOutcome::Opened;
        }
        // Any error but an existing name asks the copy-error question and fails.
        if (errno != EEXIST) {
            AskCopyErrorAbout(asked);
            return OpenOutcome::Failed;
        }
        bool overwrite = false;
        // A name this run already wrote is never overwritten or asked about: the file takes a free
        // name and the loop tries again.
        if (options.applyFilters && MadeByThisRun(folder.Fd(), bytes)) {
            if (!takeFreeName())
                return OpenOutcome::Failed;
            continue;
        }
        if (options.applyFilters) {
            // Working copies, so a rename by ResolveExistingTarget leaves path and name untouched
            // until the loop compares them.
            QString candidatePath = TargetPathOf(folder, name, path);
            QString candidateName = name;
            // Before the question the page shows this file with its file bar at 0.
            const auto before = [&] {
                SaverSteps::ShowFileDetails(options, folder, name, path, true);
                int counter = 0;
                UpdateCopyProgress(options.sink, 0, size, &counter);
            };
            switch (ResolveExistingTarget(candidatePath, candidateName, before)) {
            case ExistingTargetAction::Skipped:
                // A skipped file adds one file and its size to the run's skipped counts.
                SavingRun.skippedFiles.fetch_add(1);
                SaturatingAdd(SavingRun.skippedBytes, size);
                return OpenOutcome::PassedOver;
            case ExistingTargetAction::NotSaved:
                return OpenOutcome::Failed;
            case ExistingTargetAction::Write:
                break;
            }
            // A changed path means a free name was chosen: the loop tries to create that name.
            if (candidatePath != *path) {
                *path = candidatePath;
                name = candidateName;
                continue;
            }
            overwrite = true;
        } else {
            // Bare mode overwrites without asking, unless the target is one of the source's own
            // files.
            overwrite = !IsSourceFile(TargetPathOf(folder, name, path));
        }
        if (overwrite) {
            fd = OpenForOverwrite(folder.Fd(), bytes);
            if (fd >= 0) {
                if (options.applyFilters)
                    RememberRunTarget(fd);
                target.fd = fd;
                target.folderFd = folder.Fd();
                target.name = bytes;
                target.path = asked;
                return OpenOutcome::Opened;
            }
            // EEXIST here means the entry is not a plain, single-link file and the file takes a
            // free name; any other error fails.
            if (errno != EEXIST) {
                AskCopyErrorAbout(asked);
                return OpenOutcome::Failed;
            }
        }
        // Not a plain file of its own: the file goes under a free name instead.
        if (!takeFreeName())
            return OpenOutcome::Failed;
    }
    // Every attempt used: the question reports the errno of the last failure.
    AskCopyErrorAbout(asked);
    return OpenOutcome::Failed;
}

CopyOutcome CopyExtents(int fd, const std::vector<SourceExtent> &extents, uint64_t size,
                        const ExtractOptions &options, const std::function<QString()> &path)
{
    CopyOutcome outcome;
    const int sectorSize = SourceSelection.SectorSize;
    // An unsupported sector size reads nothing: a file of nonzero size is marked unreadable, an
    // empty one is not.
    if (!IsSupportedSectorSize(sectorSize)) {
        outcome.unreadable = size > 0;
        return outcome;
    }
    // extentSink mode hands the extents on instead of copying, each cut to the sectors still
    // needed.
    if (options.extentSink) {
        for (const SourceExtent &extent : extents) {
            if (outcome.written >= size)
                break;
            // Example: size 5000, sectorSize 512, nothing counted yet: left is 10 sectors, so an
            // extent of 16 sectors is cut to 10 and written grows by min(5000, 5120) = 5000.
            const uint64_t left = (size - outcome.written + uint64_t(sectorSize) - 1) / uint64_t(sectorSize);
            const SourceExtent cut{extent.startSector, std::min(extent.sectorCount, left), extent.sparse};
            options.extentSink(cut);
            outcome.written += std::min(size - outcome.written, cut.sectorCount * uint64_t(sectorSize));
        }
        return outcome;
    }
    uint8_t *buffer = CopyBuffer();
    // pieceSectors is the number of sectors that fit the copy buffer.
    const uint64_t pieceSectors = kCopyBlockBytes / uint32_t(sectorSize);
    PieceWriter writer(fd, size, options, path, outcome);
    // One piece of an extent: false when the copy ends there.
    const auto copyPiece = [&](const SourceExtent &extent, uint64_t pos, uint64_t n) {
        // The byte count saturates at UINT64_MAX instead of wrapping, then Fit cuts it to the
        // bytes still missing from size.
        const uint64_t w = writer.Fit(n > UINT64_MAX / uint64_t(sectorSize) ? UINT64_MAX : n * uint64_t(sectorSize));
        if (extent.sparse)
            return writer.Hole(w);
        // Whole sectors are read, rounding up, so the buffer holds at least the w bytes written.
        const uint32_t readSectors = uint32_t((w + uint64_t(sectorSize) - 1) / uint64_t(sectorSize));
        // A failed read marks the file unreadable, but the piece is still written, so the file
        // keeps its length and offsets.
        if (!ReadSourceSectors(extent.startSector + pos, readSectors, buffer))
            outcome.unreadable = true;
        return writer.Data(buffer, w);
    };
    bool going = true;
    for (auto extent = extents.begin(); going && extent != extents.end(); ++extent) {
        // The loop ends as soon as size bytes are counted, even in the middle of an extent.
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
    // Finish runs however the loop ended, so a trailing hole gets its length.
    writer.Finish();
    return outcome;
}

// fill puts up to capacity bytes into buffer and sets unreadable and hole; returning 0 ends the
// copy.
CopyOutcome CopyFilledPieces(int fd, uint64_t size, const ExtractOptions &options, const std::function<QString()> &path,
                             const std::function<uint64_t(uint8_t *buffer, size_t capacity, bool &unreadable, bool &hole)> &fill)
{
    CopyOutcome outcome;
    uint8_t *buffer = CopyBuffer();
    PieceWriter writer(fd, size, options, path, outcome);
    while (outcome.written < size && !StopsHere(options, outcome)) {
        bool unreadable = false, hole = false;
        // The tally before and after fill gives the sectors fill could not read, added to
        // measuredUnreadSectors when the caller asks for it.
        const uint64_t unreadBefore = UnreadSectorTally();
        const uint64_t made = fill(buffer, kCopyBlockBytes, unreadable, hole);
        if (options.measuredUnreadSectors)
            *options.measuredUnreadSectors += UnreadSectorTally() - unreadBefore;
        outcome.unreadable = outcome.unreadable || unreadable;
        if (made == 0)
            break;
        // In extentSink mode bytes are only counted, capped at size.
        if (options.extentSink) {
            outcome.written += std::min(made, size - outcome.written);
            continue;
        }
        // A hole may be longer than the buffer and is passed over whole; data is capped at
        // kCopyBlockBytes, then Fit cuts both to size.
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
    // A measure counts the bytes up to size and writes nothing.
    if (options.extentSink) {
        outcome.written = std::min(length, size);
        return outcome;
    }
    // A write failure is carried in outcome; no Finish is needed, since no hole is written.
    PieceWriter(fd, size, options, path, outcome).Data(data, length);
    return outcome;
}

void CountResult(const ExtractResult &result, const TargetFolder &folder, const QString &name)
{
    // Unreadable files are noted as damaged under their path, or under the folder's path of the
    // name when none was made.
    if (result.unreadable) {
        SavingRun.unreadableFiles.fetch_add(1);
        SavingRun.NoteDamaged(result.path.isEmpty() ? folder.PathOf(name) : result.path);
    }
    if (result.failed)
        SavingRun.failedFiles.fetch_add(1);
    // A cut file counts as cut, not saved; a saved file must be created, not failed and fully
    // readable.
    if (result.cancelled && !result.failed)
        SavingRun.cutFiles.fetch_add(1);
    else if (result.created && !result.failed && !result.unreadable)
        SavingRun.savedFiles.fetch_add(1);
    // Bytes count for every created file that did not fail, unreadable and cut ones included.
    if (result.created && !result.failed)
        SavingRun.savedBytes.fetch_add(result.written);
}

}  // namespace SaverSteps
