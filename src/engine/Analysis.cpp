/*
 * Connects analysis workers to the GUI page, keeps the single analysis worker slot, and chooses
 * and starts the worker for the current wizard modes. A worker calls an AnalysisPage setter, which
 * stores the value in a mutex-guarded Link shared with the GUI side and queues at most one flush.
 * The flush is woken by an eventfd notifier, or by a posted call when there is no eventfd. On the
 * GUI thread, Flush swaps out everything pending and applies it through the page's virtual Apply
 * methods. A first-match row table turns modes and file system into an AnalysisWorkerChoice, and
 * PrepareAnalysisRun writes the working geometry and partition pass before the chosen proc (or the
 * log worker in its place) runs.
 */
#include "engine/Analysis.h"
#include "engine/AnalysisProgress.h"
#include "engine/FileSystemTable.h"
#include "engine/AnalysisLog.h"
#include "engine/FileSystemKind.h"
#include "engine/ScanWorkers.h"
#include "engine/SizeText.h"
#include "engine/carve/CarveScan.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/GuiCall.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <iterator>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

// ---- the page as the workers see it ----

struct AnalysisPage::Link {
    // Guards every pending field and owner; lastProgress is atomic instead, and wakeFd and
    // notifier are set only in the constructor and destructor.
    std::mutex mutex;
    AnalysisPage *owner = nullptr;  // null once the page is gone
    // True from the Schedule that queues a wake until Flush takes the batch, so any number of
    // setter calls in between cost one wake.
    bool posted = false;
    // Keyed by control id: a second SetControlText for the same id overwrites the first, so only
    // the latest text reaches the GUI.
    std::map<int, QString> texts;
    std::map<int, bool> visible;
    // -1 means no bar value is pending.
    int progress = -1;
    bool hideValues = false;
    std::vector<AnalysisTimerCommand> timers;
    bool repaint = false;
    // Last percent queued, used to drop repeats; Flush does not reset it.
    std::atomic<int> lastProgress{-1};
    // Wakes the GUI thread without handing memory through the event queue: the worker writes to
    // this eventfd, a notifier of the GUI thread reads it and flushes; the updates themselves
    // cross under the mutex. -1 without an application (then the queued call is used).
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};

// The Link is shared so that a queued flush holding it stays valid after the page is destroyed; it
// then finds owner null.
AnalysisPage::AnalysisPage() : link_(std::make_shared<Link>())
{
    link_->owner = this;
    // Without an application, or off the GUI thread, wakeFd stays -1 and Schedule falls back to
    // PostToGui.
    if (!QCoreApplication::instance() || !IsGuiThread())
        return;
    // Non-blocking, so the handler's read returns EAGAIN instead of blocking when the counter is
    // already zero.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return;
    link_->wakeFd = fd;
    link_->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // Weak, because the Link owns the notifier: a strong capture would keep the Link alive through
    // its own member.
    std::weak_ptr<Link> weak = link_;
    QObject::connect(link_->notifier.get(), &QSocketNotifier::activated, link_->notifier.get(), [weak, fd] {
        uint64_t count = 0;
        // One read returns the counter and resets it to zero, so several writes before the GUI
        // wakes produce one flush; an error other than EAGAIN skips the flush.
        if (::read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
            return;
        if (std::shared_ptr<Link> link = weak.lock())
            Flush(link);
    });
}

AnalysisPage::~AnalysisPage()
{
    // Clears owner under the mutex first, so a flush already queued applies nothing to a
    // half-destroyed page.
    DetachFromGui();
    // The notifier goes before the fd is closed, so it never watches a closed descriptor.
    link_->notifier.reset();
    if (link_->wakeFd >= 0)
        ::close(link_->wakeFd);
    link_->wakeFd = -1;
}

void AnalysisPage::DetachFromGui()
{
    std::lock_guard lock(link_->mutex);
    link_->owner = nullptr;
}

void AnalysisPage::Schedule()
{
    // Called with the link's mutex not held.
    bool post = false;
    {
        std::lock_guard lock(link_->mutex);
        // Only the first caller since the last flush queues a wake; later callers rely on that
        // flush picking up their values.
        if (!link_->posted) {
            link_->posted = true;
            post = true;
        }
    }
    if (!post)
        return;
    if (link_->wakeFd >= 0) {
        const uint64_t one = 1;
        // An 8-byte write adds one to the eventfd counter and wakes the notifier; if the write
        // fails, the posted call below is used.
        if (::write(link_->wakeFd, &one, sizeof one) == sizeof one)
            return;
    }
    // The lambda holds the Link by shared_ptr, so it outlives the page until it runs.
    PostToGui([link = link_] { Flush(link); });
}

// Takes the whole batch under the lock, then applies it outside the lock, so an Apply override
// that calls a setter only queues a new flush instead of locking the non-recursive mutex twice.
void AnalysisPage::Flush(const std::shared_ptr<Link> &link)
{
    std::map<int, QString> texts;
    std::map<int, bool> visible;
    std::vector<AnalysisTimerCommand> timers;
    int progress;
    bool hideValues, repaint;
    AnalysisPage *page;
    {
        std::lock_guard lock(link->mutex);
        // Cleared in the same locked section as the swap, so any value stored after it schedules a
        // fresh flush rather than being lost.
        link->posted = false;
        page = link->owner;
        texts.swap(link->texts);
        visible.swap(link->visible);
        timers.swap(link->timers);
        progress = link->progress;
        link->progress = -1;
        hideValues = link->hideValues;
        link->hideValues = false;
        repaint = link->repaint;
        link->repaint = false;
    }
    if (!page)
        return;
    // Visibility goes first, so a pending hide of the value controls overrides a ShowControl(id,
    // true) for one of them in the same batch.
    for (const auto &[id, shown] : visible)
        page->ApplyControlVisible(id, shown);
    // Rechecked at flush time: if HideDetails was cleared after HideValueControls, the hide is
    // dropped.
    if (hideValues && page->HideDetails.load())
        for (int id : AnalysisControl::ValueControls)
            page->ApplyControlVisible(id, false);
    for (const auto &[id, text] : texts)
        page->ApplyControlText(id, text);
    if (progress >= 0)
        page->ApplyProgressBar(progress);
    // Timer commands are kept in order and each one is applied, unlike texts and visibility, where
    // only the latest value counts.
    for (AnalysisTimerCommand command : timers)
        page->ApplyTimers(command);
    if (repaint)
        page->OnRepaint();
}

void AnalysisPage::SetControlText(int id, const QString &text)
{
    {
        std::lock_guard lock(link_->mutex);
        link_->texts[id] = text;
    }
    Schedule();
}

void AnalysisPage::ShowControl(int id, bool visible)
{
    {
        std::lock_guard lock(link_->mutex);
        link_->visible[id] = visible;
    }
    Schedule();
}

void AnalysisPage::SetProgressBar(int percent)
{
    // Clamps the value, for example -5 to 0 and 130 to 100.
    percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    // exchange stores the new value and returns the old one: for 40, 40, 41 the second 40 queues
    // nothing.
    if (link_->lastProgress.exchange(percent) == percent)
        return;
    {
        std::lock_guard lock(link_->mutex);
        link_->progress = percent;
    }
    Schedule();
}

void AnalysisPage::HideValueControls()
{
    {
        std::lock_guard lock(link_->mutex);
        link_->hideValues = true;
    }
    Schedule();
}

void AnalysisPage::RequestTimers(AnalysisTimerCommand command)
{
    {
        std::lock_guard lock(link_->mutex);
        link_->timers.push_back(command);
    }
    Schedule();
}

void AnalysisPage::Repaint()
{
    {
        std::lock_guard lock(link_->mutex);
        link_->repaint = true;
    }
    Schedule();
}

void AnalysisPage::EnterFormattedMode()
{
    CallOnGui([] { WizardModes.FormattedMode = 1; });
}

bool AnalysisPage::ImageWriteFailed(const QString &)
{
    // The base class ends the copy on any write failure; a page that asks the question overrides
    // this.
    return true;
}

std::atomic<AnalysisPage *> AnalysisPageInstance{nullptr};

namespace {
// One slot: a second HeldListsStep replaces the first one's step, and the destructor of either
// clears it.
std::mutex heldStepMutex;
std::function<void()> heldStep;
}

HeldListsStep::HeldListsStep(std::function<void()> step)
{
    std::lock_guard lock(heldStepMutex);
    heldStep = std::move(step);
}

HeldListsStep::~HeldListsStep()
{
    std::lock_guard lock(heldStepMutex);
    // Clears under the lock, so once a HeldListsStep is destroyed its step can no longer be run.
    heldStep = nullptr;
}

void RunHeldListsStep()
{
    // Run under the lock: the worker cannot leave its step behind while it runs.
    std::lock_guard lock(heldStepMutex);
    if (!heldStep)
        return;
    // Moved out and the slot cleared before the call, so the step runs at most once.
    const std::function<void()> step = std::move(heldStep);
    heldStep = nullptr;
    step();
}

// ---- the worker slot ----

WorkerThread *AnalysisWorkerThread = nullptr;

namespace {
// A function-local static, created on first use.
std::unique_ptr<WorkerThread> &workerStorage()
{
    static std::unique_ptr<WorkerThread> storage;
    return storage;
}
}

WorkerThread *StartAnalysisWorker(std::function<void()> body)
{
    std::unique_ptr<WorkerThread> &storage = workerStorage();
    // A worker still running is asked to stop and waited for, so the slot never holds two live
    // workers.
    if (storage && storage->IsRunning()) {
        storage->Control().RequestStop();
        WaitForWorker(*storage);
    }
    // The assignment destroys the previous WorkerThread, which has already ended by this point.
    storage = std::make_unique<WorkerThread>();
    storage->Start(std::move(body));
    AnalysisWorkerThread = storage.get();
    return AnalysisWorkerThread;
}

// ---- the worker procs ----

namespace {
// Counts on LoadAnalysisLog being the last enumerator: None (0) through LoadAnalysisLog gives 12
// slots.
constexpr int kindCount = int(AnalysisWorkerKind::LoadAnalysisLog) + 1;

AnalysisWorkerProc realProc(AnalysisWorkerKind kind)
{
    switch (kind) {
    case AnalysisWorkerKind::DiskImage: return DiskImageThreadProc;
    case AnalysisWorkerKind::NtfsPartitionPass: return NtfsPartitionPassThreadProc;
    case AnalysisWorkerKind::NtfsDeletedScan: return NtfsDeletedScanThreadProc;
    case AnalysisWorkerKind::NtfsCarving: return NtfsCarvingThreadProc;
    case AnalysisWorkerKind::FatPartitionScan: return FatPartitionScanThreadProc;
    case AnalysisWorkerKind::FatFormattedScan: return FatFormattedScanThreadProc;
    case AnalysisWorkerKind::FatDeletedScan: return FatDeletedScanThreadProc;
    case AnalysisWorkerKind::ExFatDeletedScan: return ExFatDeletedScanThreadProc;
    case AnalysisWorkerKind::ExFatFormattedScan: return ExFatFormattedScanThreadProc;
    case AnalysisWorkerKind::FilesByContent: return FilesByContentThreadProc;
    case AnalysisWorkerKind::LoadAnalysisLog: return LoadAnalysisLogThreadProc;
    case AnalysisWorkerKind::None: break;
    }
    // None, or any value outside the cases, gets a proc that does nothing and returns 0.
    return [](AnalysisPage *) { return 0; };
}

std::array<AnalysisWorkerProc, kindCount> &procTable()
{
    // Built once, on the first call.
    static std::array<AnalysisWorkerProc, kindCount> table = [] {
        std::array<AnalysisWorkerProc, kindCount> t;
        for (int i = 0; i < kindCount; ++i)
            t[i] = realProc(AnalysisWorkerKind(i));
        return t;
    }();
    return table;
}

// Registered during static initialisation; each state reset puts the real procs back over any a
// test installed.
const bool procResetRegistered = [] {
    RegisterStateReset([] {
        for (int i = 0; i < kindCount; ++i)
            procTable()[i] = realProc(AnalysisWorkerKind(i));
    });
    return true;
}();
}

AnalysisWorkerProc &AnalysisWorkerProcFor(AnalysisWorkerKind kind)
{
    // Returns the slot by reference so a caller can replace it; kind must be below kindCount.
    return procTable()[int(kind)];
}

bool LogStandsInFor(AnalysisWorkerKind kind, const WizardModeState &modes, int passAtStart)
{
    // Without a log being loaded, every kind runs its own proc.
    if (modes.LoadLogMode == 0)
        return false;
    using K = AnalysisWorkerKind;
    switch (kind) {
    case K::FatDeletedScan:
    case K::FatFormattedScan:
    case K::ExFatDeletedScan:
    case K::ExFatFormattedScan:
    case K::NtfsDeletedScan:
    case K::NtfsCarving:
    case K::FilesByContent:
        return true;
    case K::FatPartitionScan:
        // The second pass builds its tree from the candidates the first pass's log brought.
        return passAtStart != 1;
    default:
        return false;
    }
}

namespace {
// The proc that runs for kind now; the log worker's in its place, told which scan it stands in for.
AnalysisWorkerProc procToRun(AnalysisWorkerKind kind, AnalysisPage *page)
{
    if (kind == AnalysisWorkerKind::None)
        return nullptr;
    // Without a page, the pass is taken as 0, the first pass, so a FAT partition scan then runs
    // itself.
    if (LogStandsInFor(kind, WizardModes, page ? page->PartitionPassAtStart.load() : 0)) {
        // Recorded before kind is replaced, so the log worker knows which scan it reads for.
        if (page)
            page->LoggedScan = kind;
        kind = AnalysisWorkerKind::LoadAnalysisLog;
    }
    return AnalysisWorkerProcFor(kind);
}
}

int RunAnalysisWorker(AnalysisWorkerKind kind, AnalysisPage *page)
{
    const AnalysisWorkerProc proc = procToRun(kind, page);
    // Only None yields a null proc here, giving 0.
    return proc ? proc(page) : 0;
}

// ---- the choice of the worker ----

bool IsDeletedDataMode(const WizardModeState &modes)
{
    return modes.FormattedMode == 0 && modes.PartitionMode == 0 && modes.CreateImageMode == 0;
}

QString PaddedCaption(const QString &caption, int width)
{
    // Pads on the right and never truncates: "Total Size" (10 characters) to width 29 gets 19
    // blanks.
    return caption.leftJustified(width, QLatin1Char(' '));
}

namespace {
// Want::Yes fits a nonzero mode, No fits zero, and Any fits both.
enum class Want : uint8_t { Any, No, Yes };            // a mode 0, or not 0
enum class Pass : uint8_t { Any, First, Second };      // PartitionPass 0, or 1
enum class Family : uint8_t { Any, Ntfs, Fat, ExFat };
enum class Caption : uint8_t { Keep, TotalSize, CurrentSector, IndexesFound };

// One row of the table: the first six fields select the row, and the remaining fields become the
// AnalysisWorkerChoice.
struct WorkerRow {
    // What the row fits: CreateImageMode, PartitionMode, PartitionPass, FormattedMode, the file
    // system, and the partition list's "Files by content" entry.
    Want image, partition;
    Pass pass;
    Want formatted;
    Family family;
    bool contentEntry;
    // What the page does.
    AnalysisWorkerKind worker;
    bool clockRuns;
    Caption size, sizeWithLog;           // caption of 1047, and while a log is loaded
    bool hideStep, hideStepWithLog;      // 1052 hidden, and while a log is loaded
    // Copied unchanged into the choice.
    bool loadMftRunList, advancePartitionPass;
};

using K = AnalysisWorkerKind;
// Short names keep the table rows on one line each.
constexpr Want A = Want::Any, N = Want::No, Y = Want::Yes;
constexpr Caption keep = Caption::Keep, total = Caption::TotalSize, sector = Caption::CurrentSector,
                  indexes = Caption::IndexesFound;

// The first row that fits is the choice.
constexpr WorkerRow workerRows[] = {
    // image partition pass formatted family content | worker clock size withLog hide withLog mft advance
    {Y, A, Pass::Any, A, Family::Any, false, K::DiskImage, true, sector, sector, true, true, false, false},
    {N, Y, Pass::Second, A, Family::Any, true, K::FilesByContent, true, sector, total, true, true, false, false},
    {N, Y, Pass::Second, A, Family::Ntfs, false, K::NtfsPartitionPass, true, keep, keep, false, false, false, false},
    {N, N, Pass::Any, N, Family::Ntfs, false, K::NtfsDeletedScan, true, total, total, true, true, true, false},
    {N, Y, Pass::Any, A, Family::Ntfs, false, K::NtfsCarving, true, indexes, total, false, true, false, true},
    {N, N, Pass::Any, Y, Family::Ntfs, false, K::NtfsCarving, true, indexes, total, false, true, false, false},
    {N, Y, Pass::First, A, Family::Fat, false, K::FatPartitionScan, true, sector, total, false, false, false, true},
    {N, Y, Pass::Second, A, Family::Fat, false, K::FatPartitionScan, true, sector, total, false, false, false, false},
    {N, Y, Pass::Any, A, Family::Fat, false, K::None, true, keep, keep, false, false, false, false},
    {N, N, Pass::Any, Y, Family::Fat, false, K::FatFormattedScan, true, sector, total, false, false, false, false},
    {N, N, Pass::Any, N, Family::Fat, false, K::FatDeletedScan, true, total, total, true, true, false, false},
    {N, N, Pass::Any, N, Family::ExFat, false, K::ExFatDeletedScan, true, total, total, true, true, false, false},
    {N, N, Pass::Any, Y, Family::ExFat, false, K::ExFatFormattedScan, true, sector, total, false, false, false, false},
    // The search for exFAT volumes alone: the FAT search's pass over the range.
    {N, Y, Pass::First, A, Family::ExFat, false, K::FatPartitionScan, true, sector, total, false, false, false, true},
    // A volume the partition search found.
    {N, Y, Pass::Second, A, Family::ExFat, false, K::ExFatDeletedScan, true, total, total, true, true, false, false},
    {N, Y, Pass::Any, A, Family::ExFat, false, K::None, true, keep, keep, false, false, false, false},
    // Any other file system.
    {N, A, Pass::Any, A, Family::Any, false, K::None, false, keep, keep, false, false, false, false},
};

// For example, Yes with mode 0 compares true with false and does not fit.
bool fits(Want want, int32_t mode)
{
    return want == Want::Any || (want == Want::Yes) == (mode != 0);
}

bool fits(Pass pass, int32_t partitionPass)
{
    // First fits pass 0 and Second fits pass 1; any other pass value, such as 2, fits only Any.
    return pass == Pass::Any || (pass == Pass::First ? partitionPass == 0 : partitionPass == 1);
}

bool fits(Family family, FileSystemKind kind)
{
    switch (family) {
    case Family::Any: return true;
    case Family::Ntfs: return kind == FileSystemKind::Ntfs;
    // Every kind that IsFatKind accepts, so the FAT rows cover all of them.
    case Family::Fat: return IsFatKind(kind);
    case Family::ExFat: return kind == FileSystemKind::ExFat;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

QString captionText(Caption caption)
{
    switch (caption) {
    case Caption::Keep: break;
    case Caption::TotalSize: return PaddedCaption(QStringLiteral("Total Size"), 29);
    case Caption::CurrentSector: return PaddedCaption(QStringLiteral("Current Sector"), 29);
    // Padded to 28, one less than the other captions.
    case Caption::IndexesFound: return PaddedCaption(QStringLiteral("Indexes Found"), 28);
    }
    // Keep yields a null QString, which the choice reads as keep the old caption.
    return QString();
}
}  // namespace

AnalysisWorkerChoice ChooseAnalysisWorker(const WizardModeState &modes, FileSystemKind kind,
                                          const QString &partitionText)
{
    const bool contentEntry = IsFilesByContentEntry(partitionText);
    // The last row, with no worker and no clock, is the fallback if no row fits.
    const WorkerRow *row = std::end(workerRows) - 1;
    // Order decides. With partition 1, pass 1, NTFS and no "Files by content" entry, the content
    // row is skipped and NtfsPartitionPass is chosen. With pass 0 it is NtfsCarving, which
    // advances the pass. A FAT partition search on pass 2 reaches the FAT None row.
    for (const WorkerRow &r : workerRows)
        if (fits(r.image, modes.CreateImageMode) && fits(r.partition, modes.PartitionMode) &&
            fits(r.pass, modes.PartitionPass) && fits(r.formatted, modes.FormattedMode) && fits(r.family, kind) &&
            (!r.contentEntry || contentEntry)) {
            row = &r;
            break;
        }
    const bool loadingLog = modes.LoadLogMode != 0;
    AnalysisWorkerChoice c;
    c.worker = row->worker;
    c.imaging = row->worker == K::DiskImage;
    c.clockRuns = row->clockRuns;
    // While a log is loaded the row's withLog caption is used.
    c.sizeLabel = captionText(loadingLog ? row->sizeWithLog : row->size);
    c.hideStepText = loadingLog ? row->hideStepWithLog : row->hideStep;
    c.loadMftRunList = row->loadMftRunList;
    c.advancePartitionPass = row->advancePartitionPass;
    // Imaging returns early with its own picture, help text and "Size Copied" caption, and hides
    // the file count.
    if (c.imaging) {
        c.picture = QStringLiteral("Step-3.bmp");
        c.helpText = QStringLiteral("Tandrel is creating disk image.\nPlease select respective recovery mode "
                                    "for data recovery once imaging is completed.");
        c.folderLabel = PaddedCaption(QStringLiteral("Size Copied"), 29);
        c.hideFileCount = true;
        return c;
    }
    c.picture = QStringLiteral("Step-2.bmp");
    // Help text by priority: first partition pass, then formatted, then deleted data.
    if (modes.PartitionMode && modes.PartitionPass == 0)
        c.helpText = QStringLiteral("Tandrel is doing deep analysis for deleted/lost/re-partitioned partitions.");
    else if (modes.FormattedMode)
        c.helpText = QStringLiteral("Tandrel is doing deep analysis for formatted data.");
    else
        c.helpText = QStringLiteral("Tandrel is quickly analysing for deleted files and folders.");
    return c;
}

AnalysisWorkerChoice ChooseSelectedAnalysisWorker()
{
    return ChooseAnalysisWorker(WizardModes, SourceSelection.FileSystem, SourceSelection.SelectedPartitionText);
}

AnalysisWorkerProc PrepareAnalysisRun(AnalysisPage &page, const AnalysisWorkerChoice &choice)
{
    // Imaging and log loading keep the current WorkingGeometry and WorkingFileSystem.
    if (!choice.imaging && WizardModes.LoadLogMode == 0) {
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
    }
    // Without a worker only the geometry was written; the counter, the run list and the pass stay
    // as they were.
    if (choice.worker == K::None)
        return nullptr;
    UnreadFolderSectors = 0;
    if (choice.loadMftRunList)
        LoadMftRunList(WorkingGeometry.ClusterBaseLba, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba,
                       WorkingGeometry.SectorsPerCluster);
    // PartitionPass moves on before the worker runs, so that no worker ever sees it change.
    page.PartitionPassAtStart = WizardModes.PartitionPass;
    if (choice.advancePartitionPass)
        WizardModes.PartitionPass += 1;
    // Reads the PartitionPassAtStart just stored, so a FAT partition scan on its first pass may be
    // replaced by the log worker.
    AnalysisWorkerProc proc = procToRun(choice.worker, &page);
    if (!proc)
        proc = [](AnalysisPage *) { return 0; };
    return proc;
}

bool StartAnalysisRun(AnalysisPage &page, const AnalysisWorkerChoice &choice, AnalysisRunThread thread)
{
    const AnalysisWorkerProc proc = PrepareAnalysisRun(page, choice);
    if (!proc)
        return false;
    AnalysisPage *target = &page;
    // Captures the page by pointer, so the page must outlive the worker.
    auto body = [proc, target] { proc(target); };
    if (thread == AnalysisRunThread::AnalysisWorker) {
        StartAnalysisWorker(body);
        return true;
    }
    // WaitForEnd: a thread of its own, joined here, then the calling thread's posted events are
    // dispatched before returning.
    WorkerThread worker;
    worker.Start(body);
    WaitForWorker(worker);
    QCoreApplication::sendPostedEvents();
    return true;
}

VolumeGeometry WorkingGeometryFor(const VolumeGeometry &selected, const VolumeGeometry &working,
                                  FileSystemKind fileSystem)
{
    // Rows with mftGeometry take every value from selected.
    if (FileSystemRowOf(fileSystem).mftGeometry)
        return selected;
    VolumeGeometry g = selected;
    // Otherwise the four NTFS values come from working, and all other values come from selected.
    g.SectorsPerMftRecord = working.SectorsPerMftRecord;
    g.SectorsPerIndexRecord = working.SectorsPerIndexRecord;
    g.MftLba = working.MftLba;
    g.MftMirrorLba = working.MftMirrorLba;
    return g;
}

// ---- texts of the page ----

QString AnalysisModeText(int selectedRecoveryMode)
{
    QString name;
    // Only modes 1, 2, 3 and 5 have names; any other mode leaves the name empty after the prefix.
    switch (selectedRecoveryMode) {
    case 1: name = QStringLiteral("Deleted Data Recovery"); break;
    case 2: name = QStringLiteral("Formatted Data Recovery"); break;
    case 3: name = QStringLiteral("Partition Data Recovery"); break;
    case 5: name = QStringLiteral("Create Disk Image"); break;
    default: break;
    }
    return QStringLiteral("Mode     :  ") + name;
}

QString AnalysisDeviceText(const SourceSelectionState &selection)
{
    QString device;
    if (selection.IsVirtualDisk)
        device = QStringLiteral("Virtual Disk");
    else
        device = QString::fromLatin1(selection.CurrentDevicePath()).mid(4);
    return QStringLiteral("Device   :  ") + device;
}

QString AnalysisCapacityText(const SourceSelectionState &selection)
{
    uint64_t bytes = 0;
    // An empty or inverted range, or a sector size of 0, shows 0 bytes; sectors is last minus
    // start, with no +1.
    if (selection.PartitionLastLba > selection.PartitionStartLba && selection.SectorSize > 0) {
        const uint64_t sectors = selection.PartitionLastLba - selection.PartitionStartLba;
        const uint64_t size = uint64_t(selection.SectorSize);
        // Saturates instead of wrapping: for example, 1000 sectors of 512 give 512000 bytes, and a
        // product above UINT64_MAX gives UINT64_MAX.
        bytes = sectors > UINT64_MAX / size ? UINT64_MAX : sectors * size;
    }
    return QStringLiteral("Capacity :  ") + CapacityText(bytes);
}
