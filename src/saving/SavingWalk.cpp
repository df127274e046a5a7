#include "saving/SavingWalk.h"
#include "engine/AnalysisProgress.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/FileSystemTable.h"
#include "engine/ntfs/NtfsRuns.h"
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

#include <QFile>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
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
                         }),
                         true);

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
    savedFiles.store(0);
    savedBytes.store(0);
    skippedFiles.store(0);
    skippedBytes.store(0);
    cutFiles.store(0);
    {
        std::lock_guard lock(damagedMutex_);
        damagedPaths_.clear();
    }
    SaverSteps::ForgetRunTargets();
}

void SavingRunState::NoteDamaged(const QString &path)
{
    std::lock_guard lock(damagedMutex_);
    if (damagedPaths_.size() < kDamagedFilesNamed)
        damagedPaths_.append(path);
}

QStringList SavingRunState::DamagedPaths() const
{
    std::lock_guard lock(damagedMutex_);
    return damagedPaths_;
}

QString SavingEndMessage()
{
    const uint32_t unreadable = SavingRun.unreadableFiles.load();
    const uint32_t failed = SavingRun.failedFiles.load() + SavingRun.notReached.load();
    const QString folders = UnreadFoldersText();
    if (CopiedBytes.load() == SelectionCounters.ByteCount.load() && unreadable == 0 && failed == 0 && folders.isEmpty())
        return QStringLiteral("Saving completed successfully.");
    QString text = QStringLiteral("Saving not completed successfully.");
    if (!folders.isEmpty())
        text += QLatin1Char('\n') + folders;
    if (unreadable == 1)
        text += QStringLiteral("\n1 file had sectors that could not be read.");
    else if (unreadable > 1)
        text += QStringLiteral("\n%1 files had sectors that could not be read.").arg(unreadable);
    const QStringList damaged = SavingRun.DamagedPaths();
    for (const QString &path : damaged)
        text += QLatin1Char('\n') + path;
    if (unreadable > uint32_t(damaged.size()) && !damaged.isEmpty())
        text += QStringLiteral("\nand %1 more.").arg(unreadable - uint32_t(damaged.size()));
    if (failed == 1)
        text += QStringLiteral("\n1 file could not be saved.");
    else if (failed > 1)
        text += QStringLiteral("\n%1 files could not be saved.").arg(failed);
    const uint32_t skipped = SavingRun.skippedFiles.load();
    if (skipped == 0)
        return text;
    const uint32_t saved = SavingRun.savedFiles.load();
    if (saved == 0 && SavingRun.savedBytes.load() == 0)
        text += QStringLiteral("\nNothing was written.");
    else if (saved == 1)
        text += QStringLiteral("\n1 file was saved.");
    else if (saved > 1)
        text += QStringLiteral("\n%1 files were saved.").arg(saved);
    if (skipped == 1)
        text += QStringLiteral("\n1 file was skipped: the destination already had it.");
    else
        text += QStringLiteral("\n%1 files were skipped: the destination already had them.").arg(skipped);
    return text;
}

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
// content as the run (or two) from their first sector. None for any other.
std::optional<ExtractResult> ExtractWith(FileSystemKind fileSystem, const TargetFolder &folder, const QString &name,
                                         const FileRecord &file, bool recordSectorMode, const ExtractOptions &options)
{
    // A bad sector met while saving names the file being saved.
    const std::function<QString()> target = [&folder, &name] { return folder.PathOf(name); };
    const ReadingFileScope reading(target);
    if (file.kind == kCarvedFileKind)
        return SaveCarvedFile(folder, name, file.size, file.recordSector, file.headSectors, file.gapSectors,
                              SavedFolderTime(file.times.t1, fileSystem), options);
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
        // A named stream: the part of its name after the last ':'.
        const QString listed = file.kind == kNtfsStreamFileKind ? file.name.Text() : QString();
        const QStringView stream = QStringView(listed).mid(listed.lastIndexOf(QLatin1Char(':')) + 1);
        return SaveNtfsFile(folder, name, file.size, sector, file.times.t1, options,
                            std::u16string_view(stream.utf16(), size_t(stream.size())));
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
    const QString name = folder.SafeName(file.name.Text());
    const uint64_t unreadBefore = UnreadSectorTally();
    std::optional<ExtractResult> extracted = ExtractWith(fileSystem, folder, name, file, input.recordSectorMode, options);
    if (!extracted)
        return;
    ExtractResult &result = *extracted;
    if (result.unreadable)
        result.unreadableBytes = std::min<uint64_t>(file.size, (UnreadSectorTally() - unreadBefore) *
                                                                   uint64_t(SourceSectorBytes()));
    std::function<void(const FileRecord &, const ExtractResult &)> observer;
    {
        std::lock_guard lock(observerMutex);
        observer = savedFileObserver();
    }
    if (observer || input.onFile)
        TargetPathOf(folder, result.name.isEmpty() ? name : result.name, &result.path);
    if (observer)
        observer(file, result);
    if (input.onFile)
        input.onFile(file, result);
}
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
        if (!PassesDateFilter(*r, fileSystem))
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
        levels_.push_back(Level{0, QString(), root_.Fd(), root_.Valid(), 0, std::nullopt, 0, 0});
        path_ = root_.Path();
    }
    ~FolderStack()
    {
        while (levels_.size() > 1)
            Pop();
    }
    // A name as the destination's file system takes it.
    QString SafeName(const QString &name) const { return root_.SafeName(name); }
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
        return TargetFolder::Borrowed(Fd(levels_.size() - 1), [this] { return path_; }, root_.Names());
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
        stack.Push(int32_t(i), stack.SafeName(item.text),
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
    const QString name = folder.SafeName(file.name.Text());
    if (std::optional<ExtractResult> result = ExtractWith(SelectedFileSystemKind(), folder, name, file, recordSectorMode,
                                                          options)) {
        TargetPathOf(folder, result->name.isEmpty() ? name : result->name, &result->path);
        return std::move(*result);
    }
    ExtractResult none;
    none.failed = true;
    return none;
}

uint64_t MappedUnreadableBytes(const FileRecord &file)
{
    if (SourceMapFile().isEmpty())
        return 0;
    uint64_t sectors = 0;
    ExtractOptions options;
    options.deleted = file.deleted == 'y';
    options.extentSink = [&sectors](const SourceExtent &extent) {
        if (!extent.sparse)
            sectors += MapUnreadSectors(extent.startSector, extent.sectorCount);
    };
    // Pieces made by reading (compressed data) count what their reads could not read.
    options.measuredUnreadSectors = &sectors;
    const bool recordSectorMode = WizardModes.FormattedMode || WizardModes.PartitionMode;
    ExtractWith(SelectedFileSystemKind(), TargetFolder(), SafeFileName(file.name.Text()), file, recordSectorMode, options);
    const uint64_t ss = uint64_t(SourceSectorBytes());
    return std::min<uint64_t>(file.size, sectors > UINT64_MAX / ss ? UINT64_MAX : sectors * ss);
}
