// The analysis page as its workers see it: finishing flags, progress texts and bar, the page's
// timers, the choice of the worker and the worker slot. No widgets.
//
// Rules for the workers:
// - A worker proc takes the page (AnalysisPage *) and runs on the analysis worker thread.
// - The calls of AnalysisPage may be made from the worker thread; the page carries them out on
//   the GUI thread. Texts, visibility and the bar are coalesced: only the latest value of each
//   control is shown, and at most one update is queued at a time.
// - Pause and stop act at checkpoints: every ReadSectors call, every ReportAnalysisProgress call
//   and every WorkerCheckpoint() a worker places itself. A paused worker waits at its checkpoint
//   while the results browser reads the found-item lists, so a checkpoint may only be placed
//   where the lists are consistent: between two insertions, never inside one.
// - A checkpoint throws WorkerStopped when the page stops the worker (Back, the close of the
//   page, the end of the browser after a deleted-data Stop). Keep buffers in RAII objects and
//   never catch WorkerStopped (nor catch (...)) inside a worker.
// - To finish, a worker sets exactly one finishing flag and then calls Repaint(), as its last
//   act on the page.
// - A hand-over to another worker calls RunAnalysisWorker on the same thread: the pause gate,
//   the stop request and AnalysisWorkerThread stay the same.
// - Workers never write the wizard modes or the page's controls themselves: they use
//   EnterFormattedMode() and the calls below. The cycling bar: RequestTimers(StartCycle). A
//   hand-over to a formatted scan: RequestTimers(HandOver), the new caption of SizeLabel with
//   SetControlText, EnterFormattedMode() where the scan sets that mode, then RunAnalysisWorker.
// - An information box from a worker: ShowInformation (platform/UiHooks.h); the box runs on the
//   GUI thread while the worker waits for it.
#pragma once
#include "engine/Geometry.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// Ids of the analysis page's controls.
namespace AnalysisControl {
constexpr int HelpText = 1159;
constexpr int StepPicture = 1158;
constexpr int Banner = 1111;
constexpr int HideHint = 1051;
constexpr int StepText = 1052;
constexpr int ProgressBar = 1011;
constexpr int ClockLabel = 1046;
constexpr int ClockValue = 1031;
constexpr int SizeLabel = 1047;
constexpr int SizeValue = 1032;
constexpr int FolderLabel = 1040;
constexpr int FolderValue = 1043;
constexpr int FileLabel = 1041;
constexpr int FileValue = 1044;
constexpr int NameLabel = 1042;
constexpr int NameValue = 1045;
constexpr int ModeLabel = 1049;
constexpr int DeviceLabel = 1050;
constexpr int CapacityLabel = 1054;
constexpr int StatusLine = 1266;
constexpr int RescueLine = 1290;  // mapped imaging runs
constexpr int PauseButton = 1012;
constexpr int StopButton = 1048;
constexpr int BackButton = 1093;
constexpr int DetailsButton = 1014;
constexpr int HelpButton = 1013;
constexpr int NextButton = 1164;
constexpr int LoadLogButton = 1010;
constexpr int SaveLogButton = 1015;
constexpr int SettingsButton = 1016;
constexpr int SearchButton = 1017;
// The value controls the progress report writes and Hide Details hides.
constexpr int ValueControls[5] = {ClockValue, SizeValue, FolderValue, FileValue, NameValue};
}

// Page timers a worker may ask for.
enum class AnalysisTimerCommand {
    StartCycle,  // timer 1, the cycling bar, every 2,000 ms
    HandOver,    // timers 1 and 2 stopped, timer 2 again every 1,000 ms; the clock goes on
};

// The workers the page can start.
enum class AnalysisWorkerKind {
    None,
    DiskImage,
    NtfsPartitionPass,
    NtfsDeletedScan,
    NtfsCarving,
    FatPartitionScan,
    FatFormattedScan,
    FatDeletedScan,
    ExFatDeletedScan,
    ExFatFormattedScan,
    FilesByContent,
    LoadAnalysisLog,  // reads the analysis log in place of a scan while a log is loaded
};
class AnalysisPage {
public:
    AnalysisPage();
    virtual ~AnalysisPage();
    AnalysisPage(const AnalysisPage &) = delete;
    AnalysisPage &operator=(const AnalysisPage &) = delete;

    // Finishing flags; StopRequested is also what Stop (Yes) sets for the workers to poll, and
    // the finishing flag of the deleted-data scans.
    std::atomic<int32_t> StopRequested{0};
    std::atomic<int32_t> ScanDone{0};           // formatted scans, second partition pass, log loading
    std::atomic<int32_t> PartitionPassDone{0};  // first pass of the partition search
    std::atomic<int32_t> ImageDone{0};          // imaging
    std::atomic<int32_t> ScanImpossible{0};     // FAT formatted scan on 0 sectors per cluster
    // Details hidden; a hide that the progress report has not carried out yet.
    std::atomic<int32_t> HideDetails{0};
    std::atomic<int32_t> HidePending{0};
    // PartitionPass as it was when the page chose its worker (before advancing it): 0 for the
    // first pass of a partition search, 1 for the second.
    std::atomic<int32_t> PartitionPassAtStart{0};
    // The scan the log worker stands in for (set before it runs).
    std::atomic<AnalysisWorkerKind> LoggedScan{AnalysisWorkerKind::None};

    // From any thread; carried out on the GUI thread.
    void SetControlText(int id, const QString &text);
    void ShowControl(int id, bool visible);
    // Bar 1011, 0 to 100 (clamped); queued only when the value changes.
    void SetProgressBar(int percent);
    // Hides the five value controls, unless the details were shown again meanwhile.
    void HideValueControls();
    void RequestTimers(AnalysisTimerCommand command);
    // After a finishing flag: the page acts on it on the GUI thread.
    void Repaint();
    // FormattedMode := 1, set on the GUI thread; returns once it is set.
    void EnterFormattedMode();
    // Imaging, worker thread: a block could not be written to target. True ends the copy. The
    // analysis page asks the copy-error question (unless Skip All stands); without a page that
    // asks, the copy ends.
    virtual bool ImageWriteFailed(const QString &target);

protected:
    // GUI thread.
    virtual void ApplyControlText(int id, const QString &text) = 0;
    virtual void ApplyControlVisible(int id, bool visible) = 0;
    virtual void ApplyProgressBar(int percent) = 0;
    virtual void ApplyTimers(AnalysisTimerCommand command) = 0;
    virtual void OnRepaint() = 0;
    // Drops what is still queued; the page calls it first in its destructor.
    void DetachFromGui();

private:
    struct Link;
    static void Flush(const std::shared_ptr<Link> &link);
    void Schedule();
    std::shared_ptr<Link> link_;
};

// The page while it is open (null otherwise).
extern std::atomic<AnalysisPage *> AnalysisPageInstance;

// The running analysis worker, or null. GUI thread only.
extern WorkerThread *AnalysisWorkerThread;
// Starts body on the analysis worker thread and stores it in AnalysisWorkerThread. A previous
// worker that still runs is stopped and waited for first. GUI thread only.
WorkerThread *StartAnalysisWorker(std::function<void()> body);

// What a worker keeps aside of the lists until its end (the NTFS deleted scan's files whose
// folder had not come yet) would be missing from a deleted-data Stop, which shows the browser
// while the worker is held at a checkpoint. The worker leaves a step that adds it while it
// holds such records (a HeldListsStep for that time); the page runs it through
// RunHeldListsStep before the browser reads the lists, on the GUI thread, with the worker
// held or ended.
class HeldListsStep {
public:
    explicit HeldListsStep(std::function<void()> step);
    ~HeldListsStep();
    HeldListsStep(const HeldListsStep &) = delete;
    HeldListsStep &operator=(const HeldListsStep &) = delete;
};
// Runs the step left (once), if any.
void RunHeldListsStep();

using AnalysisWorkerProc = std::function<int(AnalysisPage *page)>;
// The proc run for a kind: the workers of ScanWorkers.h. Tests may put their own into a slot;
// ResetSharedState puts the real ones back.
AnalysisWorkerProc &AnalysisWorkerProcFor(AnalysisWorkerKind kind);
// Whether the log worker runs in place of kind: a log is being loaded and kind is a scan that
// reads it (the partition scan only on its first pass; passAtStart as in PartitionPassAtStart).
bool LogStandsInFor(AnalysisWorkerKind kind, const WizardModeState &modes, int passAtStart);
// Runs the proc of kind on the calling thread, or the log worker's in its place
// (LogStandsInFor, with page->LoggedScan := kind); 0 for None.
int RunAnalysisWorker(AnalysisWorkerKind kind, AnalysisPage *page);

// What the page does for one analysis.
struct AnalysisWorkerChoice {
    AnalysisWorkerKind worker = AnalysisWorkerKind::None;  // the scan (or imaging) of the mode
    bool imaging = false;
    bool clockRuns = false;             // timer 2 and the clock run
    QString picture;                    // 1158
    QString helpText;                   // 1159
    QString sizeLabel;                  // new caption of 1047; null keeps the old one
    QString folderLabel;                // new caption of 1040; null keeps the old one
    bool hideStepText = false;          // 1052 hidden
    bool hideFileCount = false;         // 1041 and 1044 hidden
    bool loadMftRunList = false;        // the $MFT run list is loaded before the start
    bool advancePartitionPass = false;  // PartitionPass += 1 before the start (first partition pass)
};
// partitionText: the partition list's entry chosen (SelectedPartitionText); its "Files by
// content" runs the content pass over the range for the second pass, whatever the file system.
// One row of a table, the first that fits the modes and the file system.
AnalysisWorkerChoice ChooseAnalysisWorker(const WizardModeState &modes, FileSystemKind fileSystem,
                                          const QString &partitionText = QString());
// The choice for the current wizard modes and source selection.
AnalysisWorkerChoice ChooseSelectedAnalysisWorker();

// Where a run's worker runs: on the analysis worker thread (StartAnalysisWorker), returning at
// once; or on a thread of its own, returning when it has ended and its posted updates are done.
enum class AnalysisRunThread { AnalysisWorker, WaitForEnd };
// The one start of an analysis run (the analysis page, the runs without pages). Writes, in this
// order: WorkingGeometry and WorkingFileSystem from the selection (unless imaging or a log
// is loaded); then, when choice has a worker: the $MFT run list (loadMftRunList),
// page.PartitionPassAtStart := PartitionPass, PartitionPass += 1 (advancePartitionPass), and
// starts choice.worker (or the log worker in its place, page.LoggedScan := choice.worker) on
// page. False when there is no worker.
bool StartAnalysisRun(AnalysisPage &page, const AnalysisWorkerChoice &choice, AnalysisRunThread thread);
// The same writes without the start: the proc to run on page (on a thread of the caller's, as
// nv_bench times it), or empty when there is no worker.
AnalysisWorkerProc PrepareAnalysisRun(AnalysisPage &page, const AnalysisWorkerChoice &choice);

// FormattedMode, PartitionMode and CreateImageMode all 0.
bool IsDeletedDataMode(const WizardModeState &modes);
// The working geometry for an analysis: every value of selected for NTFS; otherwise the values
// from SectorsPerCluster to Fat2Lba, the four NTFS values keeping those of working.
VolumeGeometry WorkingGeometryFor(const VolumeGeometry &selected, const VolumeGeometry &working,
                                  FileSystemKind fileSystem);

// Caption padded with blanks to width characters.
QString PaddedCaption(const QString &caption, int width);
// Texts of labels 1049, 1050 and 1054 for the current selection and modes.
QString AnalysisModeText(int selectedRecoveryMode);
QString AnalysisDeviceText(const SourceSelectionState &selection);
QString AnalysisCapacityText(const SourceSelectionState &selection);
