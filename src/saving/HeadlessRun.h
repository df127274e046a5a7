// Scans, logs and saving runs without pages: what the command line and the bench driver share.
// Each runs on a worker thread the way the analysis and saving pages run it.
#pragma once
#include "engine/Analysis.h"
#include "saving/DataSize.h"
#include "saving/SavingWalk.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

// The analysis page without widgets: the bar goes to onProgress (on the calling thread, while
// the run waits for its worker).
class HeadlessAnalysisPage : public AnalysisPage {
public:
    ~HeadlessAnalysisPage() override { DetachFromGui(); }
    std::function<void(int percent)> onProgress;

protected:
    void ApplyControlText(int, const QString &) override {}
    void ApplyControlVisible(int, bool) override {}
    void ApplyProgressBar(int percent) override
    {
        if (onProgress)
            onProgress(percent);
    }
    void ApplyTimers(AnalysisTimerCommand) override {}
    void OnRepaint() override {}
};

// The saving page without widgets: the overall bar goes to onProgress.
class HeadlessSavingSink : public SavingProgressSink {
public:
    std::function<void(int percent)> onProgress;
    bool DetailsHidden() const override { return true; }
    int64_t PausedSeconds() const override { return 0; }
    void SetText(int, const QString &) override {}
    void SetBar(int id, int percent) override
    {
        if (id == SavingControl::OverallBar && onProgress)
            onProgress(percent);
    }
};

// The file system the selected volume's boot sector names: "NTFS", "EXFAT", "FAT12", "FAT16",
// "FAT32", or empty.
QString BootSectorFileSystem();
// The same for the boot sector at lba of the selected disk.
QString BootSectorFileSystemAt(uint64_t lba);

// Bad sectors without a question: skipped and counted (retries 0), or first read again on their
// own retries times each.
void UseHeadlessBadSectorPolicy(int retries);

enum class HeadlessScan { Deleted, Formatted };
// On the selected source: the wizard modes of the scan, the geometry as the source page loads
// it, then the scan's worker as the analysis page picks it. False with a message when the boot
// sector cannot be read (with the reason its values were refused, when there is one).
bool RunHeadlessScan(HeadlessScan scan, HeadlessAnalysisPage &page, QString *error);

// Reads a saved analysis log onto the selected source as loading it from the source page does:
// its header restored, then its lists added. With source (the text the source was selected by),
// a log that cannot have been made of it is refused: a virtual disk log of another file, a
// volume other than the selected one (a partition search's outside it), or a file system other
// than the one its boot sector names. Without, a virtual disk log opens its own file. False with
// the message to show.
bool LoadHeadlessLog(const QString &path, const QString &source, QString *error);
// Writes the found lists of the current analysis as a results log to path.
bool SaveHeadlessLog(const QString &path, QString *error);

// The id of the root folder of the found lists: 5 for NTFS, else 0.
uint32_t FoundRootId(FileSystemKind fileSystem);
// The path of a found folder through the parents of the lists, ending with "/" (empty for the
// root); "?/" in front when a parent is missing or the parents loop. Each name goes through
// shown when given.
QString FoundFolderPath(uint32_t id, uint32_t rootId, QString (*shown)(const QString &name) = nullptr);
// The results tree with every folder below parentId checked, as the browser hands it to the
// saving walk (children by name); path holds the ids above, against loops.
void AddCheckedFolders(ResultsSelection &s, int32_t parentIndex, uint32_t parentId, std::vector<uint32_t> &path);
// The whole tree checked, under a "This PC" root; with onlySavedFolders, only the folders whose
// subtree holds a file the run saves (selected and passing the recovery filter).
ResultsSelection WholeResultsTree(uint32_t rootId, bool onlySavedFolders = false);

// The saving run of a selection into folder on a worker: the selected size counted first, then
// the walk. The questions follow the hooks installed by the caller.
void RunHeadlessSaving(const ResultsSelection &selection, const QString &folder, SavingProgressSink *sink,
                       std::function<void(const FileRecord &file, const ExtractResult &result)> onFile = {});

enum class HeadlessImaging {
    Refused,   // the target was refused before anything was written: *message says why
    Created,   // the worker says the image was created
    Failed,    // the worker ended otherwise: its end message in *message
};
// The imaging copy of the selected source range into the image set at typed (a ".dmg" path or
// a folder), as the disk image page starts it. Refused when the path is neither or the set
// would lie on the source.
HeadlessImaging RunHeadlessImaging(const QString &typed, bool split, HeadlessAnalysisPage &page, QString *message);
// The imaging copy of the selected source range onto the disk at device (a block device), from
// its sector 0, as the disk image page starts a disk target the user confirmed. Refused when the
// disk holds the source, a file system of it is mounted, or it is smaller than the range.
HeadlessImaging RunHeadlessDiskImaging(const QString &device, HeadlessAnalysisPage &page, QString *message);

// The first pass of the partition search over the selected disk for FAT (ntfs false; with
// exFatOnly the exFAT volumes alone) or NTFS: the file systems found in PartitionRecordList
// (PartitionRecordCount of them).
void RunHeadlessPartitionSearch(bool ntfs, HeadlessAnalysisPage &page, bool exFatOnly = false);
// After the first pass: the found file system n (from 1) selected and its second pass run, so
// that its folders and files are in the found lists. False when there is no n-th one.
bool RunHeadlessPartitionPass(int n, bool ntfs, HeadlessAnalysisPage &page);
// After the first pass: the partition list's "Files by content", the content pass over the
// searched range, its files in the found lists under "Found by type".
void RunHeadlessFilesByContent(HeadlessAnalysisPage &page);
