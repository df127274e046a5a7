/*
 * Runs the scans, the loading and writing of analysis logs, the saving and the disk imaging
 * without the wizard pages. Each entry point sets the shared WizardModes, SourceSelection and
 * ImageTarget state as the matching page would, then starts the same analysis or saving worker and
 * waits for it to end. Boot-sector checks choose the file system, and they refuse a log made of
 * another source. The folder-tree helpers build a ResultsSelection over the found tree, optionally
 * pruned to the folders that hold saved files. A source must already be selected: the partition
 * range and sector size come from SourceSelection.
 */
#include "saving/HeadlessRun.h"

#include "diskio/SectorReader.h"
#include "diskio/SourceName.h"
#include "diskio/DiskImage.h"
#include "diskio/GeometryCache.h"
#include "engine/AnalysisLog.h"
#include "engine/ScanWorkers.h"
#include "engine/carve/CarveScan.h"
#include "engine/fat/FatPartitionScan.h"
#include "platform/UiHooks.h"
#include "engine/Geometry.h"
#include "engine/ntfs/NtfsRuns.h"
#include "engine/Records.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "saving/Destination.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <sys/stat.h>

void UseHeadlessBadSectorPolicy(int retries)
{
    // Example: retries 0 gives Skip All with one reread. Retries 4 gives Retry All with four
    // rereads. The reread count never drops below one.
    BadSectorChoice.store(retries <= 0 ? 3 : 2);   // Skip All, or Retry All
    BadSectorRereads.store(std::max(retries, 1));
}

QString BootSectorFileSystem()
{
    return BootSectorFileSystemAt(SourceSelection.PartitionStartLba);
}

QString BootSectorFileSystemAt(uint64_t lba)
{
    // Reads one sector at lba and requires the 0x55AA signature in its last two bytes of the first
    // 512. It then checks the OEM name at offset 3 for NTFS and exFAT, the FAT32 type string at
    // 0x52, and the FAT16 and FAT12 string at 0x36. An unreadable sector, or one that matches none
    // of them, gives an empty string.
    std::vector<uint8_t> boot(SourceSectorBytes());
    if (!ReadSourceSectors(lba, 1, boot.data()) || boot[510] != 0x55 ||
        boot[511] != 0xAA)
        return QString();
    if (std::memcmp(boot.data() + 3, "NTFS", 4) == 0)
        return QStringLiteral("NTFS");
    if (std::memcmp(boot.data() + 3, "EXFAT   ", 8) == 0)
        return QStringLiteral("EXFAT");
    if (std::memcmp(boot.data() + 0x52, "FAT32", 5) == 0)
        return QStringLiteral("FAT32");
    if (std::memcmp(boot.data() + 0x36, "FAT16", 5) == 0)
        return QStringLiteral("FAT16");
    if (std::memcmp(boot.data() + 0x36, "FAT12", 5) == 0)
        return QStringLiteral("FAT12");
    return QString();
}

bool RunHeadlessScan(HeadlessScan scan, HeadlessAnalysisPage &page, QString *error)
{
    // Starts from fresh modes. A formatted scan is recovery mode 2, and any other scan is mode 1.
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = scan == HeadlessScan::Formatted ? 2 : 1;
    WizardModes.FormattedMode = scan == HeadlessScan::Formatted ? 1 : 0;
    const QString boot = BootSectorFileSystem();
    if (!boot.isEmpty())
        SourceSelection.FileSystem = FileSystemKindOf(boot);
    else if (scan == HeadlessScan::Formatted)
        SourceSelection.FileSystem = FileSystemKind::Ntfs;  // the signature scan over the range
    // A geometry that fails to load is tolerated only for a formatted scan whose boot sector names
    // no file system, which scans the range by signature.
    if (!LoadFileSystemGeometry() && !(scan == HeadlessScan::Formatted && boot.isEmpty())) {
        // The reason the boot sector's values were refused, when it has one.
        const QString reason = FileSystemGeometryRefusal();
        *error = boot.isEmpty() ? QStringLiteral("no FAT, exFAT or NTFS volume: its boot sector names no file system")
                                : QStringLiteral("the boot sector of the volume cannot be read") +
                                      (reason.isEmpty() ? QString() : QStringLiteral(". ") + reason);
        return false;
    }
    // Fails when no analysis worker serves the chosen file system.
    if (!StartAnalysisRun(page, ChooseSelectedAnalysisWorker(), AnalysisRunThread::WaitForEnd)) {
        *error = QStringLiteral("no scan for the file system %1").arg(FileSystemKindName(SourceSelection.FileSystem));
        return false;
    }
    return true;
}

namespace {
// Whether a and b name the same file (through links): the same device and inode.
bool SameFile(const QString &a, const QString &b)
{
    struct stat sa {}, sb {};
    // When either stat fails, the two paths count as different files.
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the log can have been made of source, as selected: a virtual disk log of that very
// file; the log's volume the selected one (a partition-search log's range within it); the file
// system its boot sector names, when it names one, the log's. False with the message otherwise.
bool LogMadeOfSource(const QString &path, const AnalysisLogHeader &h, const QString &source, QString *error)
{
    SourceName named;
    ParseSourceName(source, named);
    if (!h.virtualFile.isEmpty() && !SameFile(h.virtualFile, named.file)) {
        *error = QStringLiteral("%1 is the log of the virtual disk file %2, not of %3").arg(path, h.virtualFile, source);
        return false;
    }
    const SourceSelectionState &s = SourceSelection;
    const uint64_t start = s.PartitionStartLba, last = s.PartitionLastLba;
    // A scan log must match the selected range exactly. A partition-search log only has to lie
    // within it, with its start below its last sector. Example: a log of 2048..4096 fits a source
    // of 0..8192.
    const bool range = h.partitionMode == 0 ? h.partitionStartLba == start && h.partitionLastLba == last
                                            : h.partitionStartLba >= start && h.partitionLastLba <= last &&
                                                  h.partitionStartLba < h.partitionLastLba;
    // A partition-search log holds the searched range, whose first sector need not be the found
    // volume's: its file system is not checked.
    const QString boot = BootSectorFileSystemAt(start);
    const bool fileSystem = h.partitionMode != 0 || boot.isEmpty() || boot.compare(h.fileSystemName, Qt::CaseInsensitive) == 0;
    if (range && fileSystem)
        return true;
    *error = QStringLiteral("%1 was made of another source than %2: its volume is %3 sectors from sector %4 (%5), the one "
                            "of %2 %6 sectors from sector %7 (%8)")
                 .arg(path, source)
                 .arg(h.partitionLastLba - std::min(h.partitionStartLba, h.partitionLastLba))
                 .arg(h.partitionStartLba)
                 .arg(h.fileSystemName.isEmpty() ? QStringLiteral("no file system") : h.fileSystemName)
                 .arg(last - start)
                 .arg(start)
                 .arg(boot.isEmpty() ? QStringLiteral("no file system its boot sector names") : boot);
    return false;
}
}  // namespace

bool LoadHeadlessLog(const QString &path, const QString &source, QString *error)
{
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    if (!ReadAnalysisLogHeader(path, &header, &layout, error))
        return false;
    // The sector size first: the log's sectors are compared with the source's.
    if (!source.isEmpty() && (!AnalysisLogFitsSource(header, SourceSelection.SectorSize, error) ||
                              !LogMadeOfSource(path, header, source, error)))
        return false;
    if (!OpenAnalysisLogSource(header, error) || !AnalysisLogFitsSource(header, SourceSelection.SectorSize, error) ||
        !AnalysisLogVolumeFits(path, header, error))
        return false;
    // Only scan logs (kind 0), the kind SaveHeadlessLog writes, are loaded.
    if (header.kind != 0) {
        *error = QStringLiteral("%1 is the log of a partition search").arg(path);
        return false;
    }
    // The records of any earlier run are freed before the header is restored, so its lists do not
    // mix with the log's lists.
    FreeFolderRecords();
    FreeFileRecords();
    RestoreAnalysisLogHeader(header);
    WizardModes.CurrentPartitionKey = int32_t(header.currentPartitionKey);
    // The recovery mode follows the FormattedMode restored from the header.
    WizardModes.SelectedRecoveryMode = WizardModes.FormattedMode ? 2 : 1;
    LogListOffset = layout.listOffset;
    LogFilePath = path;
    // NTFS files of the deleted-data scan are saved by their record numbers, through $MFT's runs.
    if (WorkingFileSystem == FileSystemKind::Ntfs && !WizardModes.FormattedMode)
        LoadMftRunList(WorkingGeometry.ClusterBaseLba, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba,
                       WorkingGeometry.SectorsPerCluster);
    // The lists are read last, once the header, the list offset and any MFT runs are in place.
    return ReadAnalysisLogLists(path, error);
}

bool SaveHeadlessLog(const QString &path, QString *error)
{
    const AnalysisLogHeader header = CaptureAnalysisLogHeader(0, uint32_t(WizardModes.CurrentPartitionKey));
    return WriteAnalysisLog(path, header, error);
}

uint32_t FoundRootId(FileSystemKind fileSystem)
{
    // 0 when the file system has no root folder id.
    return RootFolderIdOf(fileSystem).value_or(0);
}

QString FoundFolderPath(uint32_t id, uint32_t rootId, QString (*shown)(const QString &name))
{
    QString path;
    // Walks up through the parents and puts each name in front, every part ending in "/". Example:
    // for root ← A ← B, B's id gives "A/B/". A missing folder, or more than 1000 levels, ends the
    // walk with "?/" in front.
    for (int depth = 0; id != rootId; ++depth) {
        const FolderRecord *f = FindFolder(id, int16_t(WizardModes.CurrentPartitionKey));
        if (!f || depth > 1000)
            return QStringLiteral("?/") + path;
        path = (shown ? shown(f->name.Text()) : f->name.Text()) + QLatin1Char('/') + path;
        id = f->ParentId();
    }
    return path;
}

namespace {
// Adds the folders below parentId; with onlySaved, a folder whose subtree holds no file the run
// saves is left out. True when something below parentId is saved (always without onlySaved).
bool AddFolderTree(ResultsSelection &s, int32_t parentIndex, uint32_t parentId, std::vector<uint32_t> &path,
                   bool onlySaved, FileSystemKind kind)
{
    bool saved = !onlySaved;
    if (onlySaved)
        for (FileRecord *f = FirstFileOfParent(parentId); f && f->ParentId() == parentId && !saved; f = f->Next())
            saved = IsSavedBySelection(*f, kind);
    std::vector<const FolderRecord *> children;
    for (FolderRecord *f = FirstFolderOfParent(parentId); f && f->ParentId() == parentId; f = f->Next())
        if (f->Id() != parentId)
            children.push_back(f);
    std::sort(children.begin(), children.end(),
              [](const FolderRecord *a, const FolderRecord *b) { return a->name.Text() < b->name.Text(); });
    for (const FolderRecord *f : children) {
        // The ids on path guard against cycles: an ancestor met again is not added a second time.
        if (std::find(path.begin(), path.end(), f->Id()) != path.end())
            continue;
        const int32_t index = s.Add(parentIndex, f->name.Text(), true, true, f->Id());
        path.push_back(f->Id());
        const bool below = AddFolderTree(s, index, f->Id(), path, onlySaved, kind);
        path.pop_back();
        // When nothing below is saved, cutting items back to index removes the folder and
        // everything added under it. This relies on Add appending.
        if (below)
            saved = true;
        else
            s.items.resize(size_t(index));
    }
    return saved;
}
}

void AddCheckedFolders(ResultsSelection &s, int32_t parentIndex, uint32_t parentId, std::vector<uint32_t> &path)
{
    // Without onlySaved the file system kind is never consulted, so Other serves as a placeholder.
    AddFolderTree(s, parentIndex, parentId, path, false, FileSystemKind::Other);
}

ResultsSelection WholeResultsTree(uint32_t rootId, bool onlySavedFolders)
{
    ResultsSelection selection;
    selection.Add(-1, QStringLiteral("This PC"), true, false, 0);
    // The path starts with rootId, so a folder that points back to the root is skipped.
    std::vector<uint32_t> path{rootId};
    AddFolderTree(selection, 0, rootId, path, onlySavedFolders, SourceSelection.FileSystem);
    selection.Finish();
    return selection;
}

void RunHeadlessSaving(const ResultsSelection &selection, const QString &folder, SavingProgressSink *sink,
                       std::function<void(const FileRecord &file, const ExtractResult &result)> onFile)
{
    // The selected data size is computed before the walk starts.
    ComputeSelectedDataSize(selection, SourceSelection.FileSystem, WorkingFileSystem);
    SavingWalkInput input;
    input.selection = selection;
    input.destination = folder;
    input.fileSystem = SourceSelection.FileSystem;
    input.workingFileSystem = WorkingFileSystem;
    input.recordSectorMode = WizardModes.FormattedMode || WizardModes.PartitionMode;
    input.onFile = std::move(onFile);
    SavingDestination = folder;
    WorkerThread worker;
    // input is captured by reference, which holds because WaitForWorker returns only after
    // SavingThreadProc ends. sendPostedEvents then delivers what the worker posted.
    worker.Start([&input, sink] { SavingThreadProc(input, sink); });
    WaitForWorker(worker);
    QCoreApplication::sendPostedEvents();
}

namespace {
// The imaging worker on ImageTarget, as the disk image page runs it.
HeadlessImaging RunImagingWorker(HeadlessAnalysisPage &page, QString *message)
{
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = 5;
    WizardModes.CreateImageMode = 1;
    QString shown;
    // The information hook is swapped only for the run and then put back. The outcome is judged by
    // an exact match of the message the worker shows.
    const auto before = UiHooks().information;
    UiHooks().information = [&shown](const QString &text) { shown = text; };
    StartAnalysisRun(page, ChooseSelectedAnalysisWorker(), AnalysisRunThread::WaitForEnd);
    UiHooks().information = before;
    *message = shown;
    return shown == QLatin1String("Disk Image created successfully.") ? HeadlessImaging::Created
                                                                     : HeadlessImaging::Failed;
}
}  // namespace

HeadlessImaging RunHeadlessImaging(const QString &typed, bool split, HeadlessAnalysisPage &page, QString *message)
{
    const QString setPath = CompleteImageTargetPath(typed);
    if (setPath.isEmpty()) {
        *message = QStringLiteral("%1: not a folder nor a .dmg path in one").arg(typed);
        return HeadlessImaging::Refused;
    }
    // The size of the image set follows from the partition range and the sector size. A set that
    // would lie on the source is refused.
    const uint64_t sectors = SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba;
    if (ImageFilesOnSource(ImageSetFiles(setPath, sectors, SourceSelection.SectorSize, split))) {
        *message = QStringLiteral("%1 is on the source").arg(setPath);
        return HeadlessImaging::Refused;
    }
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = setPath;
    ImageTarget.IsSplitImage = split ? 1 : 0;
    return RunImagingWorker(page, message);
}

HeadlessImaging RunHeadlessDiskImaging(const QString &device, HeadlessAnalysisPage &page, QString *message)
{
    // The target is drive 1; the source is drive 0.
    static const char kTarget[] = "\\\\.\\PhysicalDrive1";
    const QString name = QString::fromLatin1(kTarget);
    // The drive-1 name is mapped to the given device, and the checks run in order: it must not
    // hold the source, must not be mounted, must be large enough and must open. Example: 2,000,000
    // sectors of 512 bytes need 1,024,000,000 bytes.
    SetDeviceOverride(name, device);
    SourceSelection.SetDeviceEntry(1, kTarget);
    if (TargetDiskHoldsSource(name)) {
        *message = QStringLiteral("%1 holds the source being imaged: writing onto it would destroy the data being copied")
                       .arg(device);
        return HeadlessImaging::Refused;
    }
    if (TargetDiskMounted(name)) {
        *message = QStringLiteral("a file system of %1 is in use (mounted); unmount it first").arg(device);
        return HeadlessImaging::Refused;
    }
    uint64_t bytes = 0;
    uint32_t sectorSize = 0;
    const uint64_t needed = (SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba) *
                            uint64_t(SourceSelection.SectorSize);
    if (!QueryDeviceSize(device, &bytes, &sectorSize) || bytes < needed) {
        *message = QStringLiteral("%1 holds fewer bytes than the %2 to copy").arg(device).arg(needed);
        return HeadlessImaging::Refused;
    }
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetKind = 1;
    ImageTarget.ImageTargetDisk = 1;
    ImageTarget.ImageTargetText = device;
    ImageTarget.ImageTargetNode = DeviceNodeOf(name);
    if (ImageTarget.ImageTargetNode == FileId()) {
        *message = QStringLiteral("%1 cannot be opened").arg(device);
        return HeadlessImaging::Refused;
    }
    return RunImagingWorker(page, message);
}

namespace {
// A pass of the partition search as the page chooses it, with the worker given: the FAT pass
// also on a found exFAT volume (it hands over to the exFAT scan).
void RunPartitionWorker(AnalysisWorkerKind kind, HeadlessAnalysisPage &page)
{
    // Keeps what ChooseSelectedAnalysisWorker picks for the page and replaces only the worker.
    AnalysisWorkerChoice choice = ChooseSelectedAnalysisWorker();
    choice.worker = kind;
    StartAnalysisRun(page, choice, AnalysisRunThread::WaitForEnd);
}
}

void RunHeadlessPartitionSearch(bool ntfs, HeadlessAnalysisPage &page, bool exFatOnly)
{
    // An NTFS search uses NTFS. Otherwise exFatOnly selects exFAT, and everything else runs the
    // FAT pass under FAT32.
    SourceSelection.FileSystem = ntfs ? FileSystemKind::Ntfs : exFatOnly ? FileSystemKind::ExFat : FileSystemKind::Fat32;
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = 3;
    WizardModes.PartitionMode = 1;
    FreeFolderRecords();
    FreeFileRecords();
    // The first pass: PartitionPass becomes 1 before it runs.
    RunPartitionWorker(ntfs ? AnalysisWorkerKind::NtfsCarving : AnalysisWorkerKind::FatPartitionScan, page);
}

bool RunHeadlessPartitionPass(int n, bool ntfs, HeadlessAnalysisPage &page)
{
    // n counts from 1. When no partition has that number, false is returned and nothing runs.
    PartitionRecord *r = n >= 1 ? FoundPartition(n) : nullptr;
    if (!r)
        return false;
    SourceSelection.SelectedPartitionText = QStringLiteral("File System %1 - %2").arg(n).arg(
        ntfs ? QStringLiteral("NTFS") : r->FileSystemName());
    SelectFoundPartition(*r);
    FreeFolderRecords();
    FreeFileRecords();
    // Each pass starts from freed records with PartitionPass at 1.
    WizardModes.PartitionPass = 1;
    RunPartitionWorker(ntfs ? AnalysisWorkerKind::NtfsPartitionPass : AnalysisWorkerKind::FatPartitionScan, page);
    return true;
}

void RunHeadlessFilesByContent(HeadlessAnalysisPage &page)
{
    // The page's entry for files found by content is shown as the selected partition.
    SourceSelection.SelectedPartitionText = QString::fromLatin1(kFilesByContentEntry);
    WizardModes.PartitionPass = 1;
    RunPartitionWorker(AnalysisWorkerKind::FilesByContent, page);
}
