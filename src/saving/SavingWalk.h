// The saving run: the walk over the checked folders of the results tree, the folders it makes
// below the destination, the progress it reports, and the steps the two extractors share
// (opening a target, copying extents, restoring the time): the walk in SavingWalk.cpp, the
// folders in SavingTarget.cpp, the extractors' steps in SaverSteps.cpp.
//
// Threads: the walk and the extractors run on the saving worker (or, as the extraction service,
// on the preview's or the search dialog's thread). They reach the user only through
// SavingProgressSink (texts and bars, carried out on the GUI thread by the page) and through
// the question functions of UiHooks.h and SavingQuestions.h. Pause and stop act at checkpoints:
// every ReadSectors call and every piece written.
//
// Writes never leave the destination: every element of a target path is a SafeFileName, folders
// are made with mkdirat and files opened with openat relative to an open folder, never following
// a symbolic link; an existing file is written only when it is a plain file with one link.
#pragma once
#include "saving/SafeName.h"
#include "engine/Records.h"
#include "saving/DataSize.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// Ids of the progress page's controls that the run writes.
namespace SavingControl {
constexpr int PauseButton = 1;
constexpr int StopButton = 2;
constexpr int SkipButton = 1004;
constexpr int DetailsButton = 1014;
constexpr int HideHint = 1112;
constexpr int ElapsedValue = 1031;
constexpr int TimeLeftValue = 1082;
constexpr int SelectedSizeValue = 1083;
constexpr int CopiedSizeValue = 1084;
constexpr int NameValue = 1086;
constexpr int TargetValue = 1085;
constexpr int FileBar = 1058;
constexpr int OverallBar = 1059;
}

// What the run shows. The page implements it (any thread may call it; the page carries the
// calls out on the GUI thread); tests implement it with a recorder.
class SavingProgressSink {
public:
    virtual ~SavingProgressSink() = default;
    // The detail texts are hidden: nothing is written to them.
    virtual bool DetailsHidden() const = 0;
    // Seconds spent paused so far.
    virtual int64_t PausedSeconds() const = 0;
    virtual void SetText(int id, const QString &text) = 0;
    virtual void SetBar(int id, int percent) = 0;
};

// Seconds since 1970 (the run's clock; tests put their own in).
int64_t SavingNow();
void SetSavingClockForTesting(std::function<int64_t()> clock);

// When the saving worker started (SavingNow()).
extern std::atomic<int64_t> SavingStartTime;
// Seconds the run has waited in its overwrite and copy-error questions: like paused time, not
// counted as elapsed.
extern std::atomic<int64_t> SavingQuestionSeconds;
// The paused seconds of the run going on (its sink's), 0 when none runs.
int64_t RunningSavingPausedSeconds();

// A file cut short by Abort is removed instead of keeping what was written (the command line
// sets it; the wizard keeps the partial file).
extern std::atomic<bool> DiscardFilesCutByAbort;

// What went wrong in the current saving run, beyond CopiedBytes falling short.
struct SavingRunState {
    std::atomic<uint32_t> unreadableFiles{0};  // files with sectors that could not be read
    std::atomic<uint32_t> failedFiles{0};      // files that could not be created or written, or had no data
    std::atomic<uint32_t> notReached{0};       // selected files the walk did not come to after Abort
    std::atomic<uint32_t> savedFiles{0};       // files written whole, every sector read
    std::atomic<uint64_t> savedBytes{0};       // bytes of the files kept (saved, unreadable or cut and kept)
    std::atomic<uint32_t> skippedFiles{0};     // files passed over by the overwrite answer (skip; not in CopiedBytes)
    std::atomic<uint64_t> skippedBytes{0};     // their sizes
    std::atomic<uint32_t> cutFiles{0};         // files cut short by Abort or Skip (removed when the run says so)
    void Clear();
    // The target paths of the first kDamagedFilesNamed files with sectors that could not be read.
    void NoteDamaged(const QString &path);
    QStringList DamagedPaths() const;

private:
    mutable std::mutex damagedMutex_;
    QStringList damagedPaths_;
};
// Files the end message names of those with sectors that could not be read.
inline constexpr int kDamagedFilesNamed = 20;
extern SavingRunState SavingRun;

// The end message of a saving run: "Saving completed successfully." when CopiedBytes reached
// the selected byte count and nothing went wrong, else "Saving not completed successfully.",
// with the scan's folder sectors that could not be read (UnreadFoldersText), the number of files
// whose sectors could not be read (then their paths, one a line, the first kDamagedFilesNamed and
// "and N more.") and of those that could not be saved (not made, not written,
// no data found, or not come to after Abort). When the overwrite answer skipped files, it also
// counts the files saved ("Nothing was written." when none) and the files skipped.
QString SavingEndMessage();

// Sizes as the page shows them: "%.3f TB size in", "%.3f GB size in" or "%.3f MB size in".
QString SizeInText(uint64_t bytes);
// Seconds as the page's time texts show them: "<minutes> Min <seconds> Sec".
QString MinutesSecondsText(int64_t seconds);

// Pieces of a file between two rewrites of the detail texts (and at 100 %).
inline constexpr int kDetailTextEveryPieces = 20;

// After each piece written (and once before the overwrite question): the two bars, and every
// kDetailTextEveryPieces-th piece or at 100 % the copied size, elapsed and remaining time.
void UpdateCopyProgress(SavingProgressSink *sink, uint64_t done, uint64_t size, int *counter);

// An open folder below (or being) the destination.
class TargetFolder {
public:
    TargetFolder() = default;
    ~TargetFolder();
    TargetFolder(TargetFolder &&other) noexcept;
    TargetFolder &operator=(TargetFolder &&other) noexcept;
    TargetFolder(const TargetFolder &) = delete;
    TargetFolder &operator=(const TargetFolder &) = delete;

    // The folder the user chose (created with its missing parents when needed). It may itself
    // be reached through links; what lies below it never is.
    static TargetFolder OpenDestination(const QString &path);
    // The child folder name (a SafeFileName) of this one, made when missing. An existing child
    // is used when it is a real folder; when the name is taken by anything else (a file, a
    // link) the folder goes under the first free or folder candidate name0, name1 ... (the
    // number before the last "."). Invalid when the folder cannot be made.
    TargetFolder Child(const QString &name) const;
    // A folder whose descriptor another owner keeps open (the saving walk's folder stack) and
    // whose path is built only when asked for.
    static TargetFolder Borrowed(int fd, std::function<QString()> path, DestinationNames names);

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    QString Path() const { return pathOf_ ? pathOf_() : path_; }
    // path + "/" + name.
    QString PathOf(const QString &name) const;
    // SafeFileName of name for the file system this folder lies on (that of the destination).
    QString SafeName(const QString &name) const { return SafeFileName(name, names_); }
    DestinationNames Names() const { return names_; }

private:
    int fd_ = -1;
    bool owned_ = true;
    QString path_;
    std::function<QString()> pathOf_;
    DestinationNames names_ = DestinationNames::Any;
};

// Makes (or takes) the folder name below the open folder parentFd as TargetFolder::Child does (a
// folder this run made for another record is not taken: the next candidate name is):
// the descriptor of the folder (-1 when it cannot be made) and in *taken the name it got.
int MakeChildFolder(int parentFd, const QString &name, QString *taken);

// Open folder descriptors the saving walk keeps at most (the destination and the deepest
// levels of the path being saved); shallower ones are opened again when the walk comes back.
inline constexpr size_t kOpenFolderLevels = 64;

// A piece of a file on the source: sectorCount sectors from startSector, or a hole of zeros.
struct SourceExtent {
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    bool sparse = false;
};

// What the extraction service gets besides the file: the mode and, during a preview, the
// cancel flag and the progress bar.
struct ExtractOptions {
    // Saving mode: the recovery filter, the overwrite question, Skip and the page's progress.
    // Bare mode (false): the file is written whatever exists (never through a link, never onto
    // a file of the source).
    bool applyFilters = false;
    // The record is marked deleted: the deleted test, and the clusters a FAT file is read from.
    bool deleted = false;
    // The saving page (saving mode), or null.
    SavingProgressSink *sink = nullptr;
    // Preview: copying stops when it becomes nonzero.
    const std::atomic<int32_t> *cancel = nullptr;
    // Preview: the percentage of the file written, after each piece.
    std::function<void(int percent)> progress;
    // Measuring (bare mode): nothing is made or written; the file's extents (cut to its size) go
    // here instead of being read, its resident bytes are passed over and its other pieces are
    // made (read) without being written, the sectors those reads could not read added to
    // *measuredUnreadSectors.
    std::function<void(const SourceExtent &extent)> extentSink;
    uint64_t *measuredUnreadSectors = nullptr;
};

struct ExtractResult {
    bool created = false;      // a target file was made (or truncated) and written
    bool passedOver = false;   // the filter or the overwrite answer passed it over
    bool failed = false;       // no target, or a write failed
    bool unreadable = false;   // some sectors could not be read
    bool cancelled = false;    // Skip, Abort or the preview's cancel stopped it
    uint64_t written = 0;      // bytes written
    uint64_t unreadableBytes = 0;  // bytes of the file in sectors that could not be read (saving walk)
    // Where it was written (after a rename). In saving mode it is made only when it was shown or
    // asked about (a deep folder's path is long); name is always the name it got.
    QString path;
    QString name;
};

// Source bytes read (and written) per piece.
inline constexpr uint32_t kCopyBlockBytes = 1u << 20;

// The full path of a target, made when it is first asked for: *path when set, else
// folder.PathOf(name) kept in *path.
const QString &TargetPathOf(const TargetFolder &folder, const QString &name, QString *path);

// The steps the extractors share.
namespace SaverSteps {
// Milliseconds between two rewrites of a file's detail texts: a folder of many small files, or
// a deep one, would spend its time making and showing paths.
inline constexpr int64_t kFileDetailsEveryMs = 100;
// The detail texts of a file (target path, name, selected size), when a sink shows them: for
// the first file of a run, then at most every kFileDetailsEveryMs, and always when forced (the
// file is asked about). *path is the target's full path, made here when shown (TargetPathOf),
// and in bare mode always (its caller reports it).
void ShowFileDetails(const ExtractOptions &options, const TargetFolder &folder, const QString &name, QString *path,
                     bool forced = false);
// The next file's detail texts are shown whatever the time (a new run).
void ShowNextFileDetails();
// The deleted and extension tests in saving mode; true when the file is saved.
bool PassesSavingFilters(const ExtractOptions &options, const QString &name);

// The target file opened for writing (closed by its destructor).
class OpenTarget {
public:
    OpenTarget() = default;
    ~OpenTarget();
    OpenTarget(const OpenTarget &) = delete;
    OpenTarget &operator=(const OpenTarget &) = delete;
    int fd = -1;
    int folderFd = -1;   // the folder the file was made in (not owned) and its name there
    QByteArray name;
    // The target's full path for a question about it (made then, and shown on the page).
    std::function<QString()> path;
    // Restores the modification time (access time left alone) when given, then closes. False
    // when the close reports a write error.
    bool Finish(const std::optional<timespec> &modified);
    // Closes and removes the file (when its name still names it), also after a Finish whose
    // close failed.
    void Discard();

private:
    dev_t dev_ = 0;   // the file's identity, kept from its last fstat for Discard after a close
    ino_t ino_ = 0;
    bool known_ = false;
    void Remember();
};
enum class OpenOutcome { Opened, PassedOver, Failed };
// Creates name in folder (or, after the overwrite question, truncates the existing plain file;
// or renames), asking the questions of saving mode. On PassedOver by the overwrite answer the
// file counts as skipped in SavingRun (not in CopiedBytes). On Failed the copy-error question was asked (unless Skip All holds).
// *path is folder.PathOf(name), made only when a question asks about it (or kept when it comes
// set); name and *path follow a rename. target.path then makes it when asked.
OpenOutcome OpenTargetFile(const TargetFolder &folder, QString &name, uint64_t size, const ExtractOptions &options,
                           OpenTarget &target, QString *path);

struct CopyOutcome {
    uint64_t written = 0;
    bool unreadable = false;
    bool writeFailed = false;
    bool cancelled = false;         // Skip, Abort or the preview's cancel
    bool previewCancelled = false;  // the preview's cancel in particular
};
// Copies the extents in order into the target, at most size bytes, reading up to
// kCopyBlockBytes at a time (holes become holes of the target, each passed over in one step). Counts CopiedBytes and reports
// progress; honours SkipOne (cleared when it stops the copy), Abort and the preview's cancel
// before every read.
CopyOutcome CopyExtents(int fd, const std::vector<SourceExtent> &extents, uint64_t size,
                        const ExtractOptions &options, const std::function<QString()> &path);
// Copies a file whose bytes are made piece by piece: fill(buffer, capacity, unreadable, hole) puts
// the next bytes of the file (at most capacity, kCopyBlockBytes) into buffer and returns how many,
// or sets hole and returns the length of a hole (any length; the buffer is not used); 0 ends the
// copy. At most size bytes are written; holes, counting, progress and stops as CopyExtents.
CopyOutcome CopyFilledPieces(int fd, uint64_t size, const ExtractOptions &options, const std::function<QString()> &path,
                             const std::function<uint64_t(uint8_t *buffer, size_t capacity, bool &unreadable, bool &hole)> &fill);
// After the copy: the outcome into result, then the file finished with the time modified.
// A file the destination did not take completely (a write error: full, quota, I/O) is removed
// and gets no time; result.created is then false and result.failed true.
void FinishTarget(OpenTarget &target, const CopyOutcome &copy, const std::optional<timespec> &modified,
                  ExtractResult &result);
// Creates name in folder (OpenTargetFile), copies the extents into it (CopyExtents) and finishes
// it with the time modified (FinishTarget; a cancelled preview keeps the partial file without
// its time): the whole write of a saver whose file is a list of extents.
void SaveExtentsAsFile(const TargetFolder &folder, QString &name, uint64_t size, const ExtractOptions &options,
                       const std::vector<SourceExtent> &extents, const std::optional<timespec> &modified,
                       ExtractResult &result);
// Writes bytes from memory (resident data) as one piece.
CopyOutcome CopyBytes(int fd, const uint8_t *data, uint64_t length, uint64_t size, const ExtractOptions &options,
                      const std::function<QString()> &path);
// Counts a result into SavingRun; a file with sectors that could not be read is noted by its
// target path (result.path, else folder's path of name).
void CountResult(const ExtractResult &result, const TargetFolder &folder, const QString &name);
// A new run: no file is known as made by it (SavingRunState::Clear).
void ForgetRunTargets();
// The file or folder open as fd is one this run made (or overwrote).
void RememberRunTarget(int fd);
// True when name in the folder folderFd is a file or folder this run made (not followed).
bool MadeByThisRun(int folderFd, const QByteArray &name);
}

// The saving walk over a picture of the results tree (DataSize.h).
struct SavingWalkInput {
    ResultsSelection selection;
    QString destination;            // the folder the user chose
    FileSystemKind fileSystem = FileSystemKind::Other;         // SourceSelection.FileSystem: root id, date test, extractor
    FileSystemKind workingFileSystem = FileSystemKind::Other;  // folders are saved only for FAT, exFAT and NTFS
    bool recordSectorMode = false;  // FormattedMode or PartitionMode: NTFS records by their stored sector
    // After each file handed to an extractor, on the walking thread: its result, with its path.
    std::function<void(const FileRecord &file, const ExtractResult &result)> onFile;
};
// The root's marked files into the destination itself, then every checked folder whose
// ancestors are all checked, in tree order, recreated below the destination; stops on Abort.
void RecoverCheckedFolders(const SavingWalkInput &input, SavingProgressSink *sink);
// The marked files of one folder that pass the date test, written into folder ("Lost" too; not
// the NTFS tree's own empty "Lost" file of the root, IsNtfsLostPlaceholder).
// Folder id 0 saves nothing (the root's id is passed as root).
void SaveFolderFiles(const TargetFolder &folder, uint32_t folderId, const SavingWalkInput &input,
                     SavingProgressSink *sink, bool root = false);
// Tests: writes into the destination fail with ENOSPC once bytes have been written in all
// (a destination that fills up); a negative value lifts the limit.
void SetDestinationSpaceForTesting(int64_t bytes);
// Tests: the folders the saving walk has opened or made so far (each level it enters, and each
// one it opens again on its way back).
uint64_t SavingWalkFolderOpensForTesting();
// Tests: the full target paths made so far (TargetPathOf): only for files shown or asked about.
uint64_t SavingTargetPathsMadeForTesting();
// Tests: called on the walking thread after each file the walk hands to an extractor.
void SetSavedFileObserverForTesting(std::function<void(const FileRecord &file, const ExtractResult &result)> observer);

// The whole run on the saving worker: SavingStartTime, the walk, then the end message.
void SavingThreadProc(const SavingWalkInput &input, SavingProgressSink *sink);

// The missing folders of an absolute path, created from the root down; true when it is a folder.
bool CreateDirectoryPath(const QString &path);
// Sets only the modification time of an existing file (not followed when it is a link) to a
// FILETIME {low, high} (UTC). False when the file is missing or the time cannot be set.
bool SetFileLastWriteTime(const QString &path, uint32_t high, uint32_t low);

// The extraction service for the preview and the search dialog: writes one found file into
// folder (bare mode: no filter, no question, an existing file of that name replaced) with the
// current source and geometry. Returns the result; result.path names the written file.
ExtractResult ExtractFoundFile(const QString &folder, const FileRecord &file,
                               const std::atomic<int32_t> *cancel = nullptr,
                               std::function<void(int percent)> progress = {});

// The bytes of a found file's data (as its saver finds it, nothing written) in sectors the
// source's map marks not copied, whole sectors, at most its size; 0 without a map.
uint64_t MappedUnreadableBytes(const FileRecord &file);
