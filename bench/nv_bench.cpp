// Throughput of the sector reader and of the deleted-data scans on an image file. Each command
// prints one line of tab-separated key=value pairs; bench/run.sh puts them into its table.
//
//   nv_bench read <image> <sectors per call>...   ReadSectors over the whole image (or partition), once per size
//   nv_bench ntfs-scan <image> [listing]          the NTFS deleted-data scan of the volume
//                                                 (helpers=: the threads that read and parsed
//                                                 the MFT beside the scan's; cpu_all=: the CPU
//                                                 time of every thread, cpu= the scan's own)
//   nv_bench fat-scan <image> [listing]           the FAT deleted-data scan of the volume (FAT12,
//                                                 FAT16 or FAT32 as its boot sector says: fs=;
//                                                 either scan runs the scan of the file system
//                                                 the boot sector names, as the source page does)
//   nv_bench scan <image> [listing]               the deleted-data scan of the file system the
//                                                 boot sector names (FAT12, FAT16, FAT32, EXFAT,
//                                                 NTFS: fs=)
// (listing: a file that receives every record found, one a line, "d"/"f", "*" when deleted, path)
//   nv_bench partition-search <disk> [listing]    the partition search for FAT, then for NTFS:
//                                                 the first pass, a line per file system found,
//                                                 the second pass on each (listed under its start),
//                                                 then the list's last entry, the searched range
//                                                 itself: fs=Files by content, its files found by
//                                                 their content (listed under "content/")
//   nv_bench formatted-scan <image> [listing]     the formatted scan of the volume: FAT or NTFS
//                                                 by its boot sector, else by what the scan finds
//   nv_bench save <image> <folder> [formatted]    scans (not timed; the formatted scan with
//                                                 "formatted"), checks everything found and
//                                                 times saving it into folder: seconds=, bytes=
//                                                 (bytes written); "save - -" says status=built
// (image: an image file, a block device read in its own logical sector size such as /dev/loop0
// made by "losetup -b 4096 -f --show <file>", or disk:<file or device>:<n>, the n-th partition
// of a whole-disk image or device; a virtual disk file (QCOW, QED, VDI, VHD, VHDX, VMDK,
// Parallels) is read through its reader; a disk image folder as the source page opens it, also
// in disk:<folder>:<n>)
//   nv_bench carve <image> [listing]              the pass that finds files by their content over
//                                                 the whole image alone: files=, partial=,
//                                                 bytes= (read), peak_bytes=; the listing has
//                                                 "f", "", "Found by type/<folder>/<name>", size,
//                                                 the first run's bytes and the second run's
//                                                 sector of a file in two runs (else 0, 0)
//   nv_bench image <image> <target path> [split]  the imaging worker copies the image (as physical
//                                                 drive 0) into the set at target path (a ".dmg"
//                                                 path or a folder): seconds=, bytes=, chunks=
#include "diskio/DiskImage.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/DiskImageWorker.h"
#include "engine/Geometry.h"
#include "engine/fat/FatPartitionScan.h"
#include "engine/PartitionTable.h"
#include "engine/ntfs/NtfsDeletedScan.h"
#include "engine/ntfs/NtfsRuns.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/SourceVolume.h"
#include "engine/carve/CarvePass.h"
#include "engine/carve/CarveScan.h"
#include "platform/DeviceMap.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/DataSize.h"
#include "saving/Destination.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"
#include "saving/SavingWalk.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of the calling thread: on a loaded machine it says what the scan costs without the
// time spent waiting for a core.
double ThreadCpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process.
double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A value of /proc/self/status in bytes (VmRSS, VmHWM).
uint64_t StatusBytes(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    return 0;
}

// Starts a new peak of the resident set (VmHWM) from the current size.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The analysis page without widgets: the bench only needs the finishing call.
class BenchPage : public AnalysisPage {
public:
    ~BenchPage() override { DetachFromGui(); }
    int repaints = 0;
    // When a step after a scan's pass over the range was first shown (texts posted together
    // show only the last: "Step 2/5" may never be seen); zero before.
    Clock::time_point passEnd{};
    double passCpu = 0;   // ProcessCpuSeconds then

protected:
    void ApplyControlText(int id, const QString &text) override
    {
        if (id == AnalysisControl::StepText && passEnd == Clock::time_point() &&
            text.startsWith(QLatin1String("Step ")) && !text.startsWith(QLatin1String("Step 1/"))) {
            passEnd = Clock::now();
            passCpu = ProcessCpuSeconds();
        }
    }
    void ApplyControlVisible(int, bool) override {}
    void ApplyProgressBar(int) override {}
    void ApplyTimers(AnalysisTimerCommand) override {}
    void OnRepaint() override { ++repaints; }
};

// Points physical drive 0 at the image (512-byte sectors) or block device (its own sector size).
bool UseImage(const QString &image, const char *fileSystem)
{
    QString error;
    if (UseSourceVolume(image, QString::fromLatin1(fileSystem), &error))
        return true;
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return false;
}

// The file system the volume's boot sector names: "NTFS", "FAT12", "FAT16", "FAT32", or empty.
QString BootFileSystem()
{
    return BootSectorFileSystem();
}

// Why the volume at the selection's start cannot be scanned, as one line: what its first sector
// is, its sector size against the source's, or what its boot sector gives.
QString BootRefusal(const QString &image)
{
    const QString volume = QStringLiteral("the volume in %1").arg(image);
    std::vector<uint8_t> boot(SourceSectorBytes());
    if (!ReadSourceSectors(SourceSelection.PartitionStartLba, 1, boot.data()))
        return QStringLiteral("the boot sector of %1 cannot be read").arg(image);
    if (boot[510] != 0x55 || boot[511] != 0xAA)
        return QStringLiteral("%1 is no volume: its first sector has no boot signature").arg(image);
    if (std::memcmp(boot.data() + 3, "EXFAT   ", 8) == 0)
        return QStringLiteral("%1 is exFAT, which this scan does not read").arg(volume);
    const QString fs = BootFileSystem();
    if (fs.isEmpty())
        return QStringLiteral("%1 is no FAT12, FAT16, FAT32 or NTFS volume").arg(image);
    const uint32_t bps = uint32_t(boot[0x0B]) | (uint32_t(boot[0x0C]) << 8);
    if (bps != 0 && bps != SourceSectorBytes())
        return QStringLiteral("%1 (%2) has %3-byte sectors and the source is read in %4-byte sectors")
            .arg(volume, fs)
            .arg(bps)
            .arg(SourceSectorBytes());
    const QString reason = FileSystemGeometryRefusal();
    if (!reason.isEmpty())
        return QStringLiteral("%1 (%2): %3").arg(volume, fs, reason);
    return QStringLiteral("the boot sector of %1 (%2) cannot be read or is damaged").arg(image, fs);
}

int ReadCommand(const QString &image, const std::vector<uint32_t> &sizes)
{
    if (!UseImage(image, ""))
        return 1;
    // The selected partition's sectors (the whole disk when none is selected).
    const uint64_t first = SourceSelection.PartitionStartLba;
    const uint64_t total = SourceSelection.PartitionLastLba;
    for (uint32_t perCall : sizes) {
        if (perCall == 0)
            continue;
        // On a page boundary, as the scans' buffers are: a copy into a buffer a few bytes off
        // one runs several times slower on some processors.
        PageBuffer buffer(size_t(perCall) * SourceSectorBytes());
        DropSectorCache();
        uint64_t failed = 0;
        double s = 0;
        // On a worker thread, as the scans read: every call passes a worker checkpoint.
        WorkerThread worker;
        worker.Start([&] {
            const Clock::time_point start = Clock::now();
            for (uint64_t lba = first; lba < total; lba += perCall) {
                const uint32_t count = uint32_t(std::min<uint64_t>(perCall, total - lba));
                if (!ReadSourceSectors(lba, count, buffer.data()))
                    ++failed;
            }
            s = Seconds(start);
        });
        WaitForWorker(worker);
        std::printf("read\tsectors=%u\tbytes=%llu\tseconds=%.6f\tfailed=%llu\n", perCall,
                    static_cast<unsigned long long>((total > first ? total - first : 0) * SourceSectorBytes()), s,
                    static_cast<unsigned long long>(failed));
        std::fflush(stdout);
    }
    return 0;
}

struct Listing {
    uint64_t folders = 0, files = 0, deletedFolders = 0, deletedFiles = 0, nameBytes = 0;
};

Listing Count()
{
    Listing l;
    for (const FolderRecord &f : FolderRecordList) {
        ++l.folders;
        l.deletedFolders += f.deleted == 'y';
        l.nameBytes += uint64_t(f.name.Length()) * (f.name.IsAnsi() ? 1 : 2);
    }
    for (const FileRecord &f : FileRecordList) {
        ++l.files;
        l.deletedFiles += f.deleted == 'y';
        l.nameBytes += uint64_t(f.name.Length()) * (f.name.IsAnsi() ? 1 : 2);
    }
    return l;
}

// The path of a folder through the parents of the lists; "?" when a parent is missing or the
// parents loop.
QString FolderPath(uint32_t id, uint32_t rootId)
{
    return FoundFolderPath(id, rootId);
}

// Every record found, one a line: "d" or "f", "*" when deleted, the path.
void WriteListing(const QString &file, uint32_t rootId, const QString &prefix = QString(), bool append = false)
{
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)))
        return;
    const int16_t key = int16_t(WizardModes.CurrentPartitionKey);
    for (const FolderRecord &f : FolderRecordList)
        if (!append || f.PartitionKey() == key)
            out.write((QStringLiteral("d\t%1\t").arg(f.deleted == 'y' ? "*" : "") + prefix +
                       FolderPath(f.ParentId(), rootId) + f.name.Text() + QLatin1Char('\n'))
                          .toUtf8());
    for (const FileRecord &f : FileRecordList)
        out.write((QStringLiteral("f\t%1\t").arg(f.deleted == 'y' ? "*" : "") + prefix +
                   FolderPath(f.ParentId(), rootId) + f.name.Text() + QLatin1Char('\n'))
                      .toUtf8());
}

// The deleted-data scan as the analysis page runs it, on a worker thread.
struct ScanFigures {
    uint64_t units = 0;  // MFT records, or directory entries found
    double seconds = 0, cpu = 0, setup = 0;
    double cpuAll = 0;   // of every thread of the process while the scan ran (its helpers too)
    double pass = 0;     // the pass over the range of a formatted scan (its step 1); else seconds
    double passCpu = 0, processCpu = 0;   // CPU of every thread: the pass, the whole scan
    uint64_t peak = 0;   // growth of the resident set during the scan
    int finished = 0;
};

// The file system of a volume image as the source page names it from its boot sector; FAT32
// when the sector says neither FAT16 nor FAT32.
QByteArray FatVolumeName(const QString &image)
{
    SourceName source;
    if (ParseSourceName(image, source) && source.partition > 0)
        return UseImage(image, "FAT32") ? FileSystemKindName(SourceSelection.FileSystem).toLatin1() : QByteArray("FAT32");
    if (!UseImage(image, "") || ReadPartitionTable(0, 0, 0) != 1 || DiskPartitionTable[0].PartitionCount == 0)
        return "FAT32";
    const FileSystemKind kind = FileSystemKindOf(DiskPartitionTable[0].FileSystemNames[0]);
    return IsFatKind(kind) ? FileSystemKindName(kind).toLatin1() : QByteArray("FAT32");
}

enum class ScanKind { Deleted, Formatted };

// The volume's file system as its boot sector names it (empty when it names none).
QString VolumeBootFileSystem(const QString &image)
{
    return UseImage(image, "") ? BootFileSystem() : QString();
}

bool RunScan(const QString &image, bool &ntfs, ScanFigures &out, ScanKind scan = ScanKind::Deleted,
             const QString &named = QString())
{
    bool exfat = named == QLatin1String("EXFAT");
    const QByteArray fileSystem = exfat ? QByteArray("EXFAT") : !named.isEmpty() && !ntfs ? named.toLatin1()
                                                              : ntfs ? QByteArray("NTFS") : FatVolumeName(image);
    if (!UseImage(image, fileSystem.constData()))
        return false;
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = scan == ScanKind::Formatted ? 2 : 1;
    WizardModes.FormattedMode = scan == ScanKind::Formatted ? 1 : 0;
    const QString boot = BootFileSystem();
    if (scan == ScanKind::Formatted) {
        // A boot sector that is gone: the NTFS signature scan over the whole range.
        ntfs = boot.isEmpty() || boot == QLatin1String("NTFS");
        exfat = boot == QLatin1String("EXFAT");
        SourceSelection.FileSystem = boot.isEmpty() ? FileSystemKind::Ntfs : FileSystemKindOf(boot);
    }
    const uint64_t rssBefore = StatusBytes("VmRSS");
    ResetPeak();
    const Clock::time_point start = Clock::now();
    const double processStart = ProcessCpuSeconds();
    // What the source page and the analysis page do before the worker starts.
    if (!LoadFileSystemGeometry() && !(scan == ScanKind::Formatted && boot.isEmpty())) {
        std::fprintf(stderr, "%s\n", qPrintable(BootRefusal(image)));
        return false;
    }
    if (const QString warning = FileSystemGeometryWarning(); !warning.isEmpty())
        std::fprintf(stderr, "%s: %s\n", qPrintable(image), qPrintable(warning));
    // The run's globals as the analysis page writes them (the $MFT run list with them).
    BenchPage page;
    const AnalysisWorkerProc proc = PrepareAnalysisRun(page, ChooseSelectedAnalysisWorker());
    if (!proc) {
        std::fprintf(stderr, "no scan for the file system %s\n", qPrintable(FileSystemKindName(SourceSelection.FileSystem)));
        return false;
    }
    if (ntfs && scan == ScanKind::Deleted && WorkingGeometry.SectorsPerMftRecord)
        out.units = MftRunList.totalSectors / WorkingGeometry.SectorsPerMftRecord;
    out.setup = Seconds(start);
    {
        WorkerThread worker;
        worker.Start([&page, &out, &proc] {
            const double cpuStart = ThreadCpuSeconds();
            const double allStart = ThreadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            proc(&page);
            out.cpu = ThreadCpuSeconds() - cpuStart;
            out.cpuAll = ThreadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - allStart;
        });
        WaitForWorker(worker);
    }
    out.seconds = Seconds(start);
    out.processCpu = ProcessCpuSeconds() - processStart;
    out.passCpu = page.passEnd == Clock::time_point() ? out.processCpu : page.passCpu - processStart;
    out.pass = page.passEnd == Clock::time_point() ? out.seconds
                                                   : std::chrono::duration<double>(page.passEnd - start).count();
    const uint64_t peak = StatusBytes("VmHWM");
    out.peak = peak > rssBefore ? peak - rssBefore : 0;
    QCoreApplication::sendPostedEvents();
    out.finished = scan == ScanKind::Formatted ? page.ScanDone.load() : page.StopRequested.load();
    if (!ntfs || scan == ScanKind::Formatted)
        out.units = uint64_t(FolderRecordCount()) + FileRecordCount();
    return true;
}

int ScanCommand(const QString &image, bool ntfs, const QString &listing, ScanKind scan = ScanKind::Deleted,
                const QString &named = QString(), const QByteArray &command = QByteArray())
{
    // A deleted-data scan scans the file system the boot sector names, as the source page does.
    if (scan == ScanKind::Deleted && UseImage(image, "")) {
        const QString boot = BootFileSystem();
        if (!boot.isEmpty())
            ntfs = boot == QLatin1String("NTFS");
    }
    ScanFigures f;
    if (!RunScan(image, ntfs, f, scan, named))
        return 1;
    const Listing l = Count();
    if (!listing.isEmpty())
        WriteListing(listing, ntfs ? 5 : 0);
    std::printf("%s\tunits=%llu\tseconds=%.6f\tcpu=%.6f\tsetup=%.6f\tfolders=%llu\tfiles=%llu\tdeleted_folders=%llu\t"
                "deleted_files=%llu\tname_bytes=%llu\tpeak_bytes=%llu\tfound=%llu\tfinished=%d\tfs=%s\tpass=%.6f\t"
                "helpers=%u\tcpu_all=%.6f\tpass_cpu=%.6f\tprocess_cpu=%.6f\n",
                scan == ScanKind::Formatted ? "formatted-scan"
                : !command.isEmpty()        ? command.constData()
                                            : (ntfs ? "ntfs-scan" : "fat-scan"),
                static_cast<unsigned long long>(f.units), f.seconds, f.cpu, f.setup,
                static_cast<unsigned long long>(l.folders), static_cast<unsigned long long>(l.files),
                static_cast<unsigned long long>(l.deletedFolders), static_cast<unsigned long long>(l.deletedFiles),
                static_cast<unsigned long long>(l.nameBytes), static_cast<unsigned long long>(f.peak),
                static_cast<unsigned long long>(l.folders + l.files), f.finished,
                qPrintable(FileSystemKindName(SourceSelection.FileSystem)), f.pass,
                ntfs && scan == ScanKind::Deleted ? NtfsDeletedScanHelpersRan.load() : 0u, f.cpuAll, f.passCpu,
                f.processCpu);
    return 0;
}

// The carving pass over the source's range on a worker thread, as a scan reads.
int CarveCommand(const QString &image, const QString &listing)
{
    if (!UseImage(image, ""))
        return 1;
    CarveRange range;
    range.firstSector = SourceSelection.PartitionStartLba;
    range.endSector = SourceSelection.PartitionLastLba;
    range.sectorBytes = uint32_t(SourceSectorBytes());
    range.alignBase = range.firstSector;
    std::vector<CarvedFile> found;
    CarveCounts counts;
    const uint64_t rssBefore = StatusBytes("VmRSS");
    ResetPeak();
    const Clock::time_point start = Clock::now();
    double cpu = 0;
    {
        WorkerThread worker;
        worker.Start([&] {
            const double cpuStart = ProcessCpuSeconds();
            counts = CarveSourceSectors(range, [&](const CarvedFile &f) { found.push_back(f); },
                                        [](uint64_t) { WorkerCheckpoint(); return true; });
            cpu = ProcessCpuSeconds() - cpuStart;
        });
        WaitForWorker(worker);
    }
    const double s = Seconds(start);
    const uint64_t peak = StatusBytes("VmHWM");
    if (!listing.isEmpty()) {
        QFile out(listing);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            for (const CarvedFile &f : found)
                out.write(QStringLiteral("f\t\tFound by type/%1/%2\t%3\t%4\t%5\n")
                              .arg(QLatin1String(f.folder), CarvedFileName(f, range.firstSector))
                              .arg(f.bytes)
                              .arg(f.headBytes)
                              .arg(f.headBytes ? f.secondSector - range.firstSector : 0)
                              .toUtf8());
    }
    std::printf("carve\tseconds=%.6f\tcpu=%.6f\tbytes=%llu\tfiles=%llu\tpartial=%llu\tcandidates=%llu\t"
                "peak_bytes=%llu\n",
                s, cpu, static_cast<unsigned long long>((range.endSector - range.firstSector) * range.sectorBytes),
                static_cast<unsigned long long>(counts.files), static_cast<unsigned long long>(counts.partial),
                static_cast<unsigned long long>(counts.candidates),
                static_cast<unsigned long long>(peak > rssBefore ? peak - rssBefore : 0));
    return 0;
}

// The saving page without widgets.
class BenchSink : public SavingProgressSink {
public:
    bool DetailsHidden() const override { return false; }
    int64_t PausedSeconds() const override { return 0; }
    void SetText(int, const QString &) override {}
    void SetBar(int, int) override {}
};

// The results tree with every folder checked, as the browser hands it to the saving walk.
void AddFolders(ResultsSelection &s, int32_t parentIndex, uint32_t parentId, std::vector<uint32_t> &path)
{
    AddCheckedFolders(s, parentIndex, parentId, path);
}

// Scans the volume (not timed), checks everything found and times the saving run into folder.
int SaveCommand(const QString &image, const QString &folder, ScanKind kind)
{
    bool ntfs = false;
    if (!UseImage(image, ""))
        return 1;
    const QString named = BootFileSystem();
    ntfs = named == QLatin1String("NTFS");
    ScanFigures scan;
    if (!RunScan(image, ntfs, scan, kind, named == QLatin1String("EXFAT") ? named : QString()))
        return 1;
    for (FileRecord &r : FileRecordList)
        r.selected.store('y');
    const uint32_t root = ntfs ? 5 : 0;
    ResultsSelection selection;
    selection.Add(-1, QStringLiteral("This PC"), true, false, 0);
    std::vector<uint32_t> path{root};
    AddFolders(selection, 0, root, path);
    selection.Finish();
    ResetSavingRun();
    ComputeSelectedDataSize(selection, SourceSelection.FileSystem, WorkingFileSystem);
    ConflictChoice = 5;  // names found twice in a folder go under free names
    UiHooks().information = [](const QString &) {};
    SavingQuestionHooks().copyError = [](const QString &) { return int(CopyErrorSkipAll); };
    SavingWalkInput input;
    input.selection = selection;
    input.destination = QFileInfo(folder).absoluteFilePath();
    input.fileSystem = SourceSelection.FileSystem;
    input.workingFileSystem = WorkingFileSystem;
    input.recordSectorMode = WizardModes.FormattedMode || WizardModes.PartitionMode;
    BenchSink sink;
    const Clock::time_point start = Clock::now();
    {
        WorkerThread worker;
        worker.Start([&input, &sink] { SavingThreadProc(input, &sink); });
        WaitForWorker(worker);
    }
    const double s = Seconds(start);
    std::printf("save\tseconds=%.6f\tbytes=%llu\tselected_bytes=%llu\tfiles=%d\tunreadable=%u\tfailed=%u\n", s,
                static_cast<unsigned long long>(CopiedBytes.load()),
                static_cast<unsigned long long>(SelectionCounters.ByteCount.load()), SelectionCounters.FileCount.load(),
                SavingRun.unreadableFiles.load(), SavingRun.failedFiles.load());
    return 0;
}

// Copies the image into a set the way the imaging worker does, under a page without widgets.
int ImageCommand(const QString &image, const QString &typed, bool split)
{
    if (!UseImage(image, ""))
        return 1;
    const QString setPath = CompleteImageTargetPath(QFileInfo(typed).absoluteFilePath());
    if (setPath.isEmpty()) {
        std::fprintf(stderr, "target path %s: not a folder nor a .dmg path in one\n", qPrintable(typed));
        return 1;
    }
    const uint64_t sectors = SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba;
    if (ImageFilesOnSource(ImageSetFiles(setPath, sectors, SourceSelection.SectorSize, split))) {
        std::fprintf(stderr, "target path %s is on the source\n", qPrintable(setPath));
        return 1;
    }
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = 5;
    WizardModes.CreateImageMode = 1;
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = setPath;
    ImageTarget.IsSplitImage = split ? 1 : 0;
    QString message;
    UiHooks().information = [&message](const QString &text) { message = text; };
    BenchPage page;
    const Clock::time_point start = Clock::now();
    StartAnalysisRun(page, ChooseSelectedAnalysisWorker(), AnalysisRunThread::WaitForEnd);
    const double s = Seconds(start);
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    // The chunks the set holds: regular files only, never what a link points at.
    for (QFileInfo chunk(ImageChunkFile(setPath, chunks)); chunk.isFile() && !chunk.isSymLink();
         chunk = QFileInfo(ImageChunkFile(setPath, ++chunks)))
        bytes += uint64_t(chunk.size());
    const bool ok = message == QLatin1String("Disk Image created successfully.");
    std::printf("image\tseconds=%.6f\tbytes=%llu\tchunks=%llu\tdone=%d\tok=%d\n", s,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(chunks), page.ImageDone.load(),
                ok ? 1 : 0);
    if (!ok)
        std::fprintf(stderr, "%s\n", qPrintable(message));
    return ok ? 0 : 1;
}

// One pass of the partition search as the analysis page chooses it, with the worker given (the
// FAT pass also on a found exFAT volume), as the runs without pages start it.
void RunPartitionPass(AnalysisWorkerKind kind)
{
    BenchPage page;
    AnalysisWorkerChoice choice = ChooseSelectedAnalysisWorker();
    choice.worker = kind;
    StartAnalysisRun(page, choice, AnalysisRunThread::WaitForEnd);
}

// The partition search over a whole disk image, for FAT and then for NTFS: the first pass (timed)
// and one line per file system found, then the second pass on each, listed under its start.
int PartitionSearchCommand(const QString &image, const QString &listing)
{
    if (!listing.isEmpty())
        QFile::remove(listing);
    for (const char *fs : {"FAT32", "NTFS"}) {
        const bool ntfs = std::strcmp(fs, "NTFS") == 0;
        const AnalysisWorkerKind first = ntfs ? AnalysisWorkerKind::NtfsCarving : AnalysisWorkerKind::FatPartitionScan;
        const AnalysisWorkerKind second = ntfs ? AnalysisWorkerKind::NtfsPartitionPass : AnalysisWorkerKind::FatPartitionScan;
        auto firstPass = [&] {
            if (!UseImage(image, fs))
                return false;
            WizardModes = WizardModeState();
            WizardModes.SelectedRecoveryMode = 3;
            WizardModes.PartitionMode = 1;
            FreeFolderRecords();
            FreeFileRecords();
            RunPartitionPass(first);  // PartitionPass becomes 1 before it runs
            return true;
        };
        const uint64_t rssBefore = StatusBytes("VmRSS");
        ResetPeak();
        const Clock::time_point start = Clock::now();
        if (!firstPass())
            return 1;
        const double seconds = Seconds(start);
        const uint64_t peak = StatusBytes("VmHWM");
        const int count = PartitionRecordCount;
        const uint64_t candidates = uint64_t(FolderCandidateCount) + FileCandidateCount;
        // peak_bytes: the peak over the resident set before the pass, which may hold memory an
        // earlier pass freed that this one takes again; peak_rss: the peak of the whole process.
        std::printf("partition-search\tsearch=%s\tsectors=%llu\tseconds=%.6f\tfound=%d\tcandidates=%llu\t"
                    "peak_bytes=%llu\tpeak_rss=%llu\n",
                    ntfs ? "NTFS" : "FAT", static_cast<unsigned long long>(SourceSelection.PartitionLastLba), seconds, count,
                    static_cast<unsigned long long>(candidates),
                    static_cast<unsigned long long>(peak > rssBefore ? peak - rssBefore : 0),
                    static_cast<unsigned long long>(peak));
        for (int k = 1; k <= count; ++k) {
            if (k > 1 && !firstPass())
                return 1;
            PartitionRecord *r = FoundPartition(k);
            if (!r)
                break;
            SourceSelection.SelectedPartitionText = QStringLiteral("File System %1 - %2").arg(k).arg(
                ntfs ? QStringLiteral("NTFS") : r->FileSystemName());
            SelectFoundPartition(*r);
            const uint64_t firstSector = r->firstSector, end = r->endSector;
            const QString kind = ntfs ? QStringLiteral("NTFS") : r->FileSystemName();
            FreeFolderRecords();
            FreeFileRecords();
            RunPartitionPass(second);
            // The folders of every file system found are built; those of this one count.
            uint32_t folders = 0;
            for (const FolderRecord &f : FolderRecordList)
                folders += f.PartitionKey() == int16_t(WizardModes.CurrentPartitionKey);
            std::printf("file-system\tstart=%llu\tsectors=%llu\tfs=%s\tfolders=%u\tfiles=%u\n",
                        static_cast<unsigned long long>(firstSector),
                        static_cast<unsigned long long>(end > firstSector ? end - firstSector : 0), qPrintable(kind),
                        folders, FileRecordCount());
            if (!listing.isEmpty())
                WriteListing(listing, ntfs ? 5 : 0, QString::number(firstSector) + QLatin1Char('/'), true);
        }
        // The searched range itself, always the last entry.
        if (count > 0 && !firstPass())
            return 1;
        SourceSelection.SelectedPartitionText = QString::fromLatin1(kFilesByContentEntry);
        WizardModes.PartitionPass = 1;
        const Clock::time_point carveStart = Clock::now();
        RunPartitionPass(AnalysisWorkerKind::FilesByContent);
        const double carveSeconds = Seconds(carveStart);
        uint32_t folders = 0;
        for (const FolderRecord &f : FolderRecordList)
            folders += f.PartitionKey() == kFilesByContentKey;
        const uint64_t rangeFirst = SourceSelection.PartitionStartLba, rangeEnd = SourceSelection.PartitionLastLba;
        std::printf("file-system\tstart=%llu\tsectors=%llu\tfs=%s\tfolders=%u\tfiles=%u\tseconds=%.6f\n",
                    static_cast<unsigned long long>(rangeFirst),
                    static_cast<unsigned long long>(rangeEnd > rangeFirst ? rangeEnd - rangeFirst : 0),
                    kFilesByContentEntry, folders, FileRecordCount(), carveSeconds);
        if (!listing.isEmpty())
            WriteListing(listing, ntfs ? 5 : 0, QStringLiteral("content/"), true);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString command = args.value(1);
    if (command == QLatin1String("read") && args.size() >= 4) {
        std::vector<uint32_t> sizes;
        for (int i = 3; i < args.size(); ++i)
            sizes.push_back(args[i].toUInt());
        return ReadCommand(args[2], sizes);
    }
    if ((command == QLatin1String("ntfs-scan") || command == QLatin1String("fat-scan")) &&
        (args.size() == 3 || args.size() == 4))
        return ScanCommand(args[2], command == QLatin1String("ntfs-scan"), args.value(3), ScanKind::Deleted,
                           QString(), command.toLatin1());
    if (command == QLatin1String("scan") && (args.size() == 3 || args.size() == 4)) {
        const QString named = VolumeBootFileSystem(args[2]);
        if (named.isEmpty()) {
            std::fprintf(stderr, "the boot sector of %s names no file system\n", qPrintable(args[2]));
            return 1;
        }
        return ScanCommand(args[2], named == QLatin1String("NTFS"), args.value(3), ScanKind::Deleted, named,
                           QByteArray("scan"));
    }
    if (command == QLatin1String("image") && (args.size() == 4 || args.size() == 5))
        return ImageCommand(args[2], args[3], args.value(4) == QLatin1String("split"));
    if (command == QLatin1String("partition-search") && (args.size() == 3 || args.size() == 4))
        return PartitionSearchCommand(args[2], args.value(3));
    if (command == QLatin1String("carve") && (args.size() == 3 || args.size() == 4))
        return CarveCommand(args[2], args.size() == 4 ? args[3] : QString());
    if (command == QLatin1String("formatted-scan") && (args.size() == 3 || args.size() == 4))
        return ScanCommand(args[2], false, args.value(3), ScanKind::Formatted);
    if (command == QLatin1String("save") && (args.size() == 4 || (args.size() == 5 && args[4] == QLatin1String("formatted")))) {
        if (args[2] == QLatin1String("-")) {
            std::printf("save\tstatus=built\n");  // asked whether saving can be timed
            return 0;
        }
        return SaveCommand(args[2], args[3], args.size() == 5 ? ScanKind::Formatted : ScanKind::Deleted);
    }
    std::fprintf(stderr,
                 "usage: nv_bench read <image> <sectors per call>...\n"
                 "       nv_bench ntfs-scan <image> [listing]\n"
                 "       nv_bench fat-scan <image> [listing]\n"
                 "       nv_bench scan <image> [listing]\n"
                 "       nv_bench formatted-scan <image> [listing]\n"
                 "       nv_bench partition-search <disk image> [listing]\n"
                 "       nv_bench save <image> <folder> [formatted]\n"
                 "       nv_bench carve <image> [listing]\n"
                 "(image: a file or disk image folder, or disk:<file or folder>:<n>)\n");
    return 2;
}
