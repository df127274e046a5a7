/*
 * Tests the analysis page (RecoveryAnalysis) by running it modally while a scripted worker stands
 * in for the scan. The fixture installs FakeScan::Run as the worker for a scan kind, supplies the
 * page's clock from the atomic now (milliseconds), and replaces the results browser with
 * OnBrowser, which snapshots worker and list state when the page hands over. RunPage queues the
 * script with a zero-delay timer so it runs inside the modal loop. The script must close the page
 * itself; otherwise the page is failed and cancelled. Each test waits with WaitUntil on state that
 * the worker thread and the page's timers change, and answers the page's questions through
 * AnswerQuestion before clicking the button that asks.
 */
#include "gui/common/MessageBoxes.h"
#include "TestPaths.h"
#include "engine/AnalysisProgress.h"
#include "engine/Records.h"
#include "gui/pages/AnalysisPage.h"
#include "gui/common/PageFlow.h"
#include "saving/SavingQuestions.h"
#include "gui/controls/CHoverButton.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"
#include "support/FatTestSupport.h"
#include "diskio/DiskImage.h"
#include "diskio/RescueMap.h"
#include "engine/ScanWorkers.h"
#include "engine/SizeText.h"
#include "platform/UiHooks.h"

#include <QAbstractButton>
#include <QFile>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace AnalysisControl;

namespace {
// A scan of the tests' own: adds one file per step between checkpoints and reports it.
struct FakeScan {
    // Count of finished steps, read by the tests from the GUI thread to see whether the worker
    // moves or is parked.
    std::atomic<int> steps{0};
    std::atomic<bool> finish{false};     // end with the finishing flag at the next step
    std::atomic<bool> hold{false};       // wait here without any checkpoint until released
    // Set while the worker spins in hold, so a test knows it is outside any checkpoint.
    std::atomic<bool> holding{false};
    std::atomic<bool> pollStop{false};   // end when the page's StopRequested is set
    std::atomic<bool> cycle{false};      // start the page's cycling bar
    std::atomic<bool> holdsBack{false};  // keeps one file aside until its end, with a held-lists step
    // The page flag the scan sets when it ends; tests point it at ScanDone, PartitionPassDone or
    // ScanImpossible to act out other endings.
    std::atomic<int32_t> AnalysisPage::*flag = &AnalysisPage::StopRequested;

    int Run(AnalysisPage *page)
    {
        int32_t counter = 0;
        std::optional<HeldListsStep> held;
        // The held-lists step gets a callback that adds the held-back file;
        // StopAsksAndShowsTheListsFoundSoFar expects exactly one such record in the end.
        if (holdsBack)
            held.emplace([] { AddFileRecord({}, u"held back.txt", 'n', 1, 0, 1, 0, RecordTimes()); });
        if (cycle)
            page->RequestTimers(AnalysisTimerCommand::StartCycle);
        for (int i = 0;; ++i) {
            // A held worker never reaches WorkerCheckpoint, so a pause cannot park it until hold
            // is cleared.
            while (hold) {
                holding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            holding = false;
            // Finishing is checked before the checkpoint, so a finish request ends the loop
            // without one more step.
            if (finish || (pollStop && page->StopRequested.load()))
                break;
            // The pause tests rely on the worker parking here: after Pause, steps stops changing.
            WorkerCheckpoint();
            const QString name = QStringLiteral("file%1.txt").arg(i);
            AddFileRecord({}, name, 'n', 1000, 0, uint32_t(i + 2), 0, RecordTimes());
            FoundFileBytes += 1000;
            steps.store(i + 1);
            // counter is a local counter passed by address to ReportAnalysisProgress on every
            // step.
            ReportAnalysisProgress(page, FoundFileBytes, int32_t(FolderRecordCount()),
                                   int32_t(FileRecordCount()), name, &counter, 'n');
            // i % 101 keeps the bar within 0..100 while changing it on every step, which the first
            // test waits on.
            page->SetProgressBar(i % 101);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // On a loop end the step is released first, and the held-back file is then added directly.
        held.reset();
        if (holdsBack)
            AddFileRecord({}, u"held back.txt", 'n', 1, 0, 1, 0, RecordTimes());
        (page->*flag).store(1);
        page->Repaint();
        return 1;
    }
};

// An empty string when the control is missing or is not a QLabel, so comparisons fail instead of
// crashing.
QString textOf(const RecoveryAnalysis &page, int id)
{
    auto *label = page.Control<QLabel>(id);
    return label ? label->text() : QString();
}

class AnalysisPageTest : public StateTest {
protected:
    // A partition of sectors 0..204800 reads as 204800 × 512 = 104857600 bytes, the "100.0 MB"
    // expected on the capacity label. Recovery mode 1 shows as Deleted Data Recovery.
    void SetUp() override
    {
        StateTest::SetUp();
        FreeFileRecords();
        FreeFolderRecords();
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        SourceSelection.PartitionStartLba = 0;
        SourceSelection.PartitionLastLba = 204800;
        WizardModes.SelectedRecoveryMode = 1;
        // The page's clock reads now, so tests move time by adding milliseconds: 50000 shows as 0
        // : 0 : 50.
        SetAnalysisTimeSource([this] { return now.load(); });
        SetResultsBrowserForTesting([this] { OnBrowser(); });
        Install(AnalysisWorkerKind::FatDeletedScan);
    }
    void TearDown() override
    {
        FreeFileRecords();
        FreeFolderRecords();
        StateTest::TearDown();
    }
    // Replaces the worker procedure for that kind so the page starts FakeScan instead of a real
    // scan.
    void Install(AnalysisWorkerKind kind)
    {
        AnalysisWorkerProcFor(kind) = [this](AnalysisPage *page) { return scan.Run(page); };
    }
    // Runs the page modally; script drives it from inside the modal run and must end it.
    int RunPage(const std::function<void(RecoveryAnalysis &)> &script)
    {
        RecoveryAnalysis page;
        // The zero-delay timer fires only once DoModal's loop runs, so the script drives a page
        // that is live.
        QTimer::singleShot(0, &page, [&] {
            script(page);
            if (page.isVisible() && !testing::Test::HasFailure())
                ADD_FAILURE() << "the script left the page open";
            // A script that left the page open is ended here: the worker is released and finished
            // so it can exit, then the dialog is cancelled.
            if (page.isVisible()) {
                scan.hold = false;
                scan.finish = true;
                page.EndDialog(IDCANCEL);
            }
        });
        return page.DoModal();
    }
    // Runs in place of the results browser and records what was true at that moment.
    // walkedInBrowser counts the list by iteration so it can be compared with FileRecordCount.
    void OnBrowser()
    {
        ++browserRuns;
        WorkerThread *worker = AnalysisWorkerThread;
        workerRanInBrowser = worker && worker->IsRunning();
        workerParkedInBrowser = worker && worker->Control().IsParked();
        filesInBrowser = int(FileRecordCount());
        int walked = 0;
        for (FileRecord &rec : FileRecordList) {
            (void)rec;
            ++walked;
        }
        walkedInBrowser = walked;
        browserPageHidden = AnalysisPageInstance.load() && !static_cast<RecoveryAnalysis *>(AnalysisPageInstance.load())->isVisible();
    }
    // Parked means the worker thread exists, runs, and reports that it is stopped at a checkpoint.
    static bool WorkerParked()
    {
        WorkerThread *worker = AnalysisWorkerThread;
        return worker && worker->IsRunning() && worker->Control().IsParked();
    }
    static bool WorkerEnded()
    {
        WorkerThread *worker = AnalysisWorkerThread;
        return !worker || !worker->IsRunning();
    }

    FakeScan scan;
    // Starts from an arbitrary nonzero time; the page measures only differences from it.
    std::atomic<int64_t> now{5000000};
    int browserRuns = 0;
    bool workerRanInBrowser = false;
    bool workerParkedInBrowser = false;
    bool browserPageHidden = false;
    int filesInBrowser = -1;
    int walkedInBrowser = -1;
};
}

TEST_F(AnalysisPageTest, ProgressMovesPauseHoldsItResumeGoesOn)
{
    const int result = RunPage([&](RecoveryAnalysis &page) {
        EXPECT_EQ(page.StartedWorker(), AnalysisWorkerKind::FatDeletedScan);
        // Deleted-data recovery is expected to set the tree mode to 3.
        EXPECT_EQ(WizardModes.TreeMode, 3);
        EXPECT_EQ(textOf(page, ModeLabel), "Mode     :  Deleted Data Recovery");
        EXPECT_EQ(textOf(page, CapacityLabel), "Capacity :  100.0 MB");
        EXPECT_EQ(textOf(page, SizeLabel), "Total Size                   ");
        EXPECT_FALSE(page.Control<QWidget>(StepText)->isVisible());
        auto *bar = page.Control<QProgressBar>(ProgressBar);
        // FileValue counts files, so at least 1000 means the worker has made many steps and the
        // page has shown them.
        ASSERT_TRUE(WaitUntil([&] { return textOf(page, FileValue).toInt() >= 1000 && bar->value() > 0; }));
        const int firstBar = bar->value();
        ASSERT_TRUE(WaitUntil([&] { return bar->value() != firstBar; }));
        // The size value is expected as megabytes with exactly three decimals.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d{3} MB$")).match(textOf(page, SizeValue)).hasMatch())
            << qPrintable(textOf(page, SizeValue));

        page.grab().save(QStringLiteral(NV_BUILD_DIR "/analysis_page.png"), "PNG");

        // Pausing disables Stop and parks the worker at its next checkpoint. Steps then stays
        // constant even after events are processed.
        auto *pause = page.Control<QPushButton>(PauseButton);
        pause->click();
        EXPECT_EQ(page.Paused(), 1);
        EXPECT_EQ(pause->text(), "&Resume");
        EXPECT_FALSE(page.Control<QWidget>(StopButton)->isEnabled());
        ASSERT_TRUE(WaitUntil(WorkerParked));
        const int held = scan.steps.load();
        QCoreApplication::processEvents();
        EXPECT_TRUE(WorkerParked());
        EXPECT_EQ(scan.steps.load(), held);

        pause->click();
        EXPECT_EQ(page.Paused(), 0);
        EXPECT_EQ(pause->text(), "&Pause");
        EXPECT_TRUE(page.Control<QWidget>(StopButton)->isEnabled());
        // More than ten further steps show the worker really resumed, not just one pending step.
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > held + 10; }));

        // The default flag is StopRequested, so a worker's own end leads the page into the browser
        // and the dialog ends with IDOK.
        scan.finish = true;  // the worker's own finish ends the page through the browser
        EXPECT_TRUE(WaitUntil([&] { return !page.isVisible(); }));
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(browserRuns, 1);
    EXPECT_GT(filesInBrowser, 0);
    EXPECT_TRUE(WorkerEnded());
}

TEST_F(AnalysisPageTest, StopAsksAndShowsTheListsFoundSoFar)
{
    QString question;
    int files = 0;
    scan.holdsBack = true;
    const int result = RunPage([&](RecoveryAnalysis &page) {
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > 50; }));
        // No: the worker goes on.
        AnswerQuestion(IDCANCEL, &question, [&] { EXPECT_TRUE(WaitUntil(WorkerParked)); });
        static_cast<QAbstractButton *>(page.Control<QWidget>(StopButton))->click();
        EXPECT_EQ(question, "Do you want to stop Recovery analysis. This may show incomplete data && you may "
                            "need to run this step again.");
        EXPECT_EQ(page.StopRequested.load(), 0);
        const int after = scan.steps.load();
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > after + 10; }));
        // Yes: the browser runs over what was found while the worker is held.
        AnswerQuestion(IDOK, nullptr, [&] { files = int(FileRecordCount()); });
        static_cast<QAbstractButton *>(page.Control<QWidget>(StopButton))->click();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(browserRuns, 1);
    EXPECT_TRUE(workerRanInBrowser);
    EXPECT_TRUE(workerParkedInBrowser);
    EXPECT_TRUE(browserPageHidden);
    EXPECT_GE(filesInBrowser, files);
    EXPECT_EQ(walkedInBrowser, filesInBrowser);
    // Stopped cleanly afterwards; the lists stay for the owner.
    EXPECT_EQ(AnalysisWorkerThread, nullptr);
    EXPECT_EQ(int(FileRecordCount()), filesInBrowser);
    // What the worker held back was added for the browser, once.
    int heldBack = 0;
    for (const FileRecord &rec : FileRecordList)
        heldBack += rec.name.Text() == QLatin1String("held back.txt") ? 1 : 0;
    EXPECT_EQ(heldBack, 1);
}

TEST_F(AnalysisPageTest, BackAsksAndFreesTheLists)
{
    // The worker starts the cycling bar, and the question is expected to stop it until No is
    // answered.
    scan.cycle = true;
    WizardModes.LoadLogMode = 0;
    QString question;
    const int result = RunPage([&](RecoveryAnalysis &page) {
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > 50 && page.CycleTimerActive(); }));
        // No: the worker and the cycling bar go on.
        AnswerQuestion(IDCANCEL, &question, [&] {
            EXPECT_TRUE(WaitUntil(WorkerParked));
            EXPECT_FALSE(page.CycleTimerActive());
        });
        static_cast<QAbstractButton *>(page.Control<QWidget>(BackButton))->click();
        EXPECT_EQ(question, "Do you want to go back to Previous Step.");
        EXPECT_TRUE(page.CycleTimerActive());
        const int after = scan.steps.load();
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > after + 10; }));
        // Yes, by Esc.
        AnswerQuestion(IDOK);
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&page, &esc);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(browserRuns, 0);
    EXPECT_TRUE(WorkerEnded());
    EXPECT_EQ(FileRecordCount(), 0u);
    EXPECT_EQ(FileRecordList.Head(), nullptr);
    EXPECT_EQ(FolderRecordCount(), 0u);
}

TEST_F(AnalysisPageTest, ClockCountsNoPausedOrHiddenTime)
{
    const int result = RunPage([&](RecoveryAnalysis &page) {
        // 50 seconds pass before the first check.
        now += 50000;
        ASSERT_TRUE(WaitUntil([&] { return textOf(page, ClockValue) == "0 : 0 : 50"; }));
        auto *pause = page.Control<QPushButton>(PauseButton);
        // The 30 seconds that pass while paused are not counted, so the clock still reads 50 after
        // Resume.
        pause->click();
        EXPECT_FALSE(page.ClockTimerActive());
        now += 30000;
        pause->click();
        EXPECT_EQ(textOf(page, ClockValue), "0 : 0 : 50");
        now += 1000;
        ASSERT_TRUE(WaitUntil([&] { return textOf(page, ClockValue) == "0 : 0 : 51"; }));
        // Hidden details stop the display only.
        auto *details = page.Control<QPushButton>(DetailsButton);
        // Hiding details hides the figures but leaves the clock running: 51 s plus the 120 s
        // passed while hidden gives 171 s, shown as 0 : 2 : 51.
        details->click();
        EXPECT_EQ(details->text(), "&Show Details");
        EXPECT_EQ(page.HideDetails.load(), 1);
        for (int id : {ClockLabel, SizeLabel, FolderLabel, FileLabel, NameLabel, ClockValue, SizeValue,
                       FolderValue, FileValue, NameValue})
            EXPECT_FALSE(page.Control<QWidget>(id)->isVisible()) << id;
        now += 120000;
        details->click();
        EXPECT_EQ(details->text(), "&Hide Details");
        for (int id : {ClockLabel, SizeLabel, FolderLabel, FileLabel, NameLabel, ClockValue, SizeValue,
                       FolderValue, FileValue, NameValue})
            EXPECT_TRUE(page.Control<QWidget>(id)->isVisible()) << id;
        EXPECT_EQ(textOf(page, ClockValue), "0 : 2 : 51");
        scan.finish = true;
        EXPECT_TRUE(WaitUntil([&] { return !page.isVisible(); }));
    });
    EXPECT_EQ(result, IDOK);
}

TEST_F(AnalysisPageTest, AWorkerFinishingDuringTheStopQuestionIsHandledAfterTheAnswer)
{
    const int result = RunPage([&](RecoveryAnalysis &page) {
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > 5; }));
        // Holding keeps the worker outside any checkpoint, so a Stop question cannot park it.
        scan.hold = true;
        ASSERT_TRUE(WaitUntil([&] { return scan.holding.load(); }));
        // While the question is open the worker ends and sets StopRequested. The page must not run
        // the browser or close until the answer is given.
        AnswerQuestion(IDCANCEL, nullptr, [&] {
            // The worker, busy without a checkpoint, finishes while the question is open.
            scan.finish = true;
            scan.hold = false;
            EXPECT_TRUE(WaitUntil(WorkerEnded));
            EXPECT_TRUE(WaitUntil([&] { return page.StopRequested.load() == 1; }));
            QCoreApplication::processEvents();
            EXPECT_EQ(browserRuns, 0);
            EXPECT_TRUE(page.isVisible());
            EXPECT_TRUE(page.QuestionOpen());
        });
        static_cast<QAbstractButton *>(page.Control<QWidget>(StopButton))->click();
    });
    // Even though No was answered, the worker had already ended, so the page goes to the browser
    // and ends with IDOK.
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(browserRuns, 1);
    EXPECT_FALSE(workerRanInBrowser);
}

TEST_F(AnalysisPageTest, StopInFormattedModeLetsTheWorkerFinish)
{
    WizardModes.FormattedMode = 1;
    WizardModes.SelectedRecoveryMode = 2;
    Install(AnalysisWorkerKind::FatFormattedScan);
    scan.pollStop = true;
    // The worker watches StopRequested and answers by setting ScanDone, so Yes lets it end on its
    // own before the page closes.
    scan.flag = &AnalysisPage::ScanDone;
    const int result = RunPage([&](RecoveryAnalysis &page) {
        EXPECT_EQ(page.StartedWorker(), AnalysisWorkerKind::FatFormattedScan);
        // In formatted mode the size caption is expected to read Current Sector.
        EXPECT_EQ(textOf(page, SizeLabel), "Current Sector               ");
        ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > 5; }));
        AnswerQuestion(IDOK);
        static_cast<QAbstractButton *>(page.Control<QWidget>(StopButton))->click();
        // The page closes once the worker has set ScanDone.
        ASSERT_TRUE(WaitUntil([&] { return !page.isVisible(); }));
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(browserRuns, 1);
    EXPECT_FALSE(workerRanInBrowser);
}

// The first pass of a partition search records whether Stop ended it before its end: the
// partition list page's notice of nothing found depends on it.
TEST_F(AnalysisPageTest, APartitionSearchRecordsWhetherItWasStopped)
{
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        WizardModes.PartitionMode = 1;
        WizardModes.PartitionPass = 0;
        WizardModes.SelectedRecoveryMode = 3;
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        Install(AnalysisWorkerKind::FatPartitionScan);
        scan.steps = 0;
        scan.finish = false;
        scan.pollStop = true;
        scan.flag = &AnalysisPage::PartitionPassDone;
        // Each round presets the flag to the opposite of the expected value, so the check below
        // proves that the page wrote it.
        PartitionSearchStoppedEarly = !stop;
        RunPage([&](RecoveryAnalysis &page) {
            ASSERT_TRUE(WaitUntil([&] { return scan.steps.load() > 5; }));
            if (stop) {
                AnswerQuestion(IDOK);
                static_cast<QAbstractButton *>(page.Control<QWidget>(StopButton))->click();
            } else {
                scan.finish = true;
            }
            ASSERT_TRUE(WaitUntil([&] { return !page.isVisible(); }));
        });
        EXPECT_EQ(PartitionSearchStoppedEarly, stop);
    }
    PartitionSearchStoppedEarly = false;
}

// While imaging, the bar shows its percentage and a line the time left, from the time taken
// so far for the share done.
TEST_F(AnalysisPageTest, ImagingShowsThePercentageAndTheTimeLeft)
{
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = 5;
    WizardModes.CreateImageMode = 1;
    WizardModes.PartitionMode = 1;
    SourceSelection.FileSystem = FileSystemKind::Other;
    std::atomic<int> percent{-1};
    std::atomic<bool> done{false};
    // This worker only mirrors percent onto the bar, and it ends by setting ImageDone.
    AnalysisWorkerProcFor(AnalysisWorkerKind::DiskImage) = [&](AnalysisPage *page) {
        int shown = -1;
        while (!done.load()) {
            if (const int p = percent.load(); p != shown) {
                page->SetProgressBar(p);
                shown = p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        page->ImageDone = 1;
        page->Repaint();
        return 0;
    };
    const int result = RunPage([&](RecoveryAnalysis &page) {
        EXPECT_EQ(page.StartedWorker(), AnalysisWorkerKind::DiskImage);
        auto *bar = page.Control<QProgressBar>(ProgressBar);
        ASSERT_NE(bar, nullptr);
        const struct {
            int64_t elapsedMs;
            int percent;
            const char *left;
        } steps[] = {
            {10000, 25, "Time Left : 0 : 0 : 30"},
            {3600000, 50, "Time Left : 1 : 0 : 0"},
            {3600000, 100, "Time Left : 0 : 0 : 0"},
        };
        const int64_t start = now.load();
        for (const auto &st : steps) {
            now = start + st.elapsedMs;
            percent = st.percent;
            ASSERT_TRUE(WaitUntil([&] { return bar->value() == st.percent; }));
            EXPECT_TRUE(bar->isTextVisible());
            EXPECT_EQ(bar->text(), QStringLiteral("%1%").arg(st.percent));
            EXPECT_TRUE(page.Control<QWidget>(StatusLine)->isVisible());
            EXPECT_EQ(textOf(page, StatusLine), QString::fromLatin1(st.left));
        }
        done = true;
        ASSERT_TRUE(WaitUntil([&] { return !page.isVisible(); }));
    });
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(AnalysisPageTest, WorkersOnAnEmptySourceEndThePage)
{
    // Shared state is reset, so these rows run without FakeScan, and the browser hook must be
    // installed again.
    ResetSharedState();
    SetResultsBrowserForTesting([this] { OnBrowser(); });
    const struct {
        const char *fs;
        int formatted, partition, image;
        int result, browser, passAfter;
    } rows[] = {
        // Nothing found: the formatted scan follows, and finds no cluster size on FAT.
        {"FAT32", 0, 0, 0, IDCANCEL, 0, 0},
        // Nothing found: the signature scan follows in formatted mode.
        {"NTFS", 0, 0, 0, IDCANCEL, 1, 0},
        {"NTFS", 1, 0, 0, IDCANCEL, 1, 0},
        {"NTFS", 0, 1, 0, IDCANCEL, 0, 1},
        {"FAT16", 0, 1, 0, IDCANCEL, 0, 1},
        {"UNKNOWN", 0, 1, 1, IDCANCEL, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.fs);
        browserRuns = 0;
        SourceSelection.FileSystem = FileSystemKindOf(QString::fromLatin1(r.fs));
        WizardModes = WizardModeState();
        WizardModes.FormattedMode = r.formatted;
        WizardModes.PartitionMode = r.partition;
        WizardModes.CreateImageMode = r.image;
        RecoveryAnalysis page;
        EXPECT_EQ(page.DoModal(), r.result);
        EXPECT_EQ(browserRuns, r.browser);
        EXPECT_EQ(WizardModes.PartitionPass, r.passAfter);
        EXPECT_TRUE(WorkerEnded());
    }
}

// Values left over from an earlier run are set on purpose; constructing the page must clear them
// and every flag it has.
TEST_F(AnalysisPageTest, ANewPageStartsFromAClearRunState)
{
    FoundFileBytes = 5000;
    IndexBufferRefCount = 3;
    CopyErrorChoice.SkipAll = 1;
    CopyErrorChoice.Abort = 1;
    RecoveryAnalysis page;
    EXPECT_EQ(FoundFileBytes.load(), 0u);
    EXPECT_EQ(IndexBufferRefCount.load(), 0);
    EXPECT_EQ(CopyErrorChoice.SkipAll.load(), 0);
    EXPECT_EQ(CopyErrorChoice.Abort.load(), 0);
    EXPECT_EQ(page.StopRequested.load() + page.ScanDone.load() + page.PartitionPassDone.load()
                  + page.ImageDone.load() + page.ScanImpossible.load() + page.HideDetails.load(),
              0);
    EXPECT_EQ(page.Paused(), 0);
}

// When the worker ends with ScanImpossible, the page is expected to free the folder list but keep
// the single file record, and to close with IDCANCEL without a browser.
TEST_F(AnalysisPageTest, AScanFoundImpossibleFreesTheFolderListAndCloses)
{
    WizardModes.FormattedMode = 1;
    Install(AnalysisWorkerKind::FatFormattedScan);
    AddFolderRecord({}, u"Dir", 'n', 0, 50, 0, RecordTimes(), 0);
    AddFileRecord({}, u"a.txt", 'n', 10, 50, 60, 0, RecordTimes());
    scan.finish = true;
    scan.flag = &AnalysisPage::ScanImpossible;
    RecoveryAnalysis page;
    EXPECT_EQ(page.DoModal(), IDCANCEL);
    EXPECT_EQ(browserRuns, 0);
    EXPECT_EQ(FolderRecordCount(), 0u);
    EXPECT_EQ(FileRecordCount(), 1u);
    EXPECT_TRUE(WorkerEnded());
}

// A mapped imaging run, resumed from a map with two bad areas: a line of its own beside the
// page's figures shows the pass, the bytes rescued, the bad areas and their bytes and the time
// since the last good read; the labels of the page keep their texts.
TEST_F(AnalysisPageTest, AMappedImagingRunShowsItsPassRescuedBytesAndBadAreas)
{
    // 1 MiB source whose byte values vary with both position and sector index, so a misplaced
    // sector would compare unequal.
    const qsizetype size = 1 << 20;
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 512) & 0xFF);
    const QString source = WriteTemp(QStringLiteral("source.img"), bytes);
    // The imaging range ends before PartitionLastLba.
    UseImageSource(source, 0, uint64_t(size) / 512, QStringLiteral("Other"));
    WizardModes = WizardModeState();
    WizardModes.SelectedRecoveryMode = 5;
    WizardModes.CreateImageMode = 1;
    WizardModes.PartitionMode = 1;
    SourceSelection.FileSystem = FileSystemKind::Other;
    // The map starts as all untried ('?'), and two areas are marked bad ('-'): 4096 bytes at 65536
    // and 512 at 524288. That is 4608 bad bytes, so 1048576 − 4608 = 1043968 bytes are to be
    // rescued.
    RescueMap map = RescueMap::Fresh(uint64_t(size), '?');
    map.Mark(65536, 4096, '-');
    map.Mark(524288, 512, '-');
    const QString mapPath = TempPath(QStringLiteral("o.map"));
    ASSERT_TRUE(SaveRescueMapFile(mapPath, map));
    // The target image starts as zeros, so the bad areas that are left untouched stay zero.
    const QString image = WriteTemp(QStringLiteral("o.img"), QByteArray(size, '\0'));
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = image;
    ImageTarget.SingleFile = 1;
    ImageTarget.MapPath = mapPath;
    AnalysisWorkerProcFor(AnalysisWorkerKind::DiskImage) = DiskImageThreadProc;

    QString message, line, sizeCaption, folderCaption;
    bool lineShown = false;
    const int result = RunPage([&](RecoveryAnalysis &page) {
        EXPECT_EQ(page.StartedWorker(), AnalysisWorkerKind::DiskImage);
        EXPECT_TRUE(textOf(page, RescueLine).isEmpty());
        // The end message: the line as the run ended.
        UiHooks().information = [&](const QString &text) {
            message = text;
            // The texts the worker queued before its end message.
            WaitUntil([&] { return textOf(page, RescueLine).startsWith(QStringLiteral("Pass : finished")); });
            line = textOf(page, RescueLine);
            lineShown = page.Control<QWidget>(RescueLine)->isVisible();
            sizeCaption = textOf(page, SizeLabel);
            folderCaption = textOf(page, FolderLabel);
        };
        ASSERT_TRUE(WaitUntil([&] { return !page.isVisible(); }));
    });
    UiHooks().information = nullptr;
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Disk Image created successfully."))) << qPrintable(message);
    EXPECT_TRUE(lineShown);
    // The seconds since the last good read depend on the machine's speed: any count is taken.
    const QString head = QStringLiteral("Pass : finished   Rescued : %1 of %2   Bad Areas : 2 (%3)   Last Good Read : ")
                             .arg(CapacityText(uint64_t(size) - 4608), CapacityText(uint64_t(size)), CapacityText(4608));
    EXPECT_TRUE(line.startsWith(head) && line.endsWith(QStringLiteral(" s ago"))) << qPrintable(line);
    bool seconds = false;
    // chopped(6) removes " s ago", and the rest after the fixed head must be a whole number of
    // seconds.
    line.mid(head.size()).chopped(6).toUInt(&seconds);
    EXPECT_TRUE(seconds) << qPrintable(line);
    EXPECT_EQ(sizeCaption.trimmed(), QStringLiteral("Current Sector"));
    EXPECT_EQ(folderCaption.trimmed(), QStringLiteral("Size Copied"));
    // The run copied what was not tried and left the bad areas as they were.
    QFile copy(image);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    const QByteArray copied = copy.readAll();
    EXPECT_EQ(copied.mid(0, 65536), bytes.mid(0, 65536));
    EXPECT_EQ(copied.mid(65536, 4096), QByteArray(4096, '\0'));
    // 69632 = 65536 + 4096 and 524800 = 524288 + 512: the ranges between and after the bad areas
    // must match the source byte for byte.
    EXPECT_TRUE(copied.mid(69632, 524288 - 69632) == bytes.mid(69632, 524288 - 69632));
    EXPECT_EQ(copied.mid(524288, 512), QByteArray(512, '\0'));
    EXPECT_TRUE(copied.mid(524800) == bytes.mid(524800));
    EXPECT_EQ(copied.size(), size);
}
