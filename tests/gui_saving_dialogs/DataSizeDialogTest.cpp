/*
 * Tests the dialog that counts the selected files and their bytes on a worker and shows the
 * totals. SetUp builds 1000 selected one-byte records under a single checked root, and HoldAfter
 * pauses the worker at a given count so a test can press Stop or Esc at a known point. AnswerModal
 * handlers queued before DoModal act inside the running modal loop, answering the nested
 * termination question with button 1 to stop or 2 to go on. Each test then checks
 * SelectionCounters and EvaluationState after the dialog closes.
 */
#include "support/ModalHelper.h"
#include "gui/app/Application.h"
#include "gui/common/MessageBoxes.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/DataSize.h"
#include "gui/dialogs/CalculateDataSize.h"
#include "support/TestSupport.h"

#include <QTest>
#include <atomic>

namespace {

// 1000 selected files of 1 byte in the root of a FAT32 selection, the root checked.
class DataSizeDialogTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        InstallUiHooks();
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        WorkingFileSystem = FileSystemKind::Fat32;
        for (int i = 0; i < 1000; ++i)
            AddFileRecord("F.TXT", u"", 'n', 1, 0, 0, 0, RecordTimes{})->selected = 'y';
        SetResultsSelectionSource([](ResultsSelection &s) {
            s.Add(-1, QStringLiteral("This PC"), true, false, 0);
            return true;
        });
    }
    void TearDown() override
    {
        // Cleared so that the observer, which captures this fixture, does not outlive it.
        SetDataSizeObserverForTesting(nullptr);
        FreeFileRecords();
        WorkingFileSystem = FileSystemKind::Other;
        StateTest::TearDown();
    }
    // The walk holds itself at its next file once it has counted files.
    void HoldAfter(int32_t files)
    {
        // Runs on the walk's own thread, so CurrentWorkerControl is that worker; held hands it to
        // the test thread.
        SetDataSizeObserverForTesting([this, files](int32_t counted) {
            if (counted == files) {
                CurrentWorkerControl()->Pause();
                held = CurrentWorkerControl();
            }
        });
    }
    // True only once the worker has actually stopped, not merely been asked to pause.
    bool Parked() const { return held.load() && held.load()->IsParked(); }
    std::atomic<WorkerControl *> held{nullptr};
};

}  // namespace

TEST_F(DataSizeDialogTest, Template)
{
    CalculateDataSize d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral(" Evaluating Volume Size"));
    EXPECT_TRUE(d.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    auto *stop = d.Control<CHoverButton>(1);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), QStringLiteral("&Stop"));
    EXPECT_EQ(stop->FrameCount(), 4);
    EXPECT_FALSE(stop->FrameSize().isEmpty());
    ASSERT_NE(d.Control<CHoverButton>(2), nullptr);
    EXPECT_TRUE(d.Control<CHoverButton>(2)->isHidden());
    EXPECT_EQ(d.Control<CLabel>(1053)->text(), QStringLiteral("Checking data volume selected..."));
    EXPECT_EQ(d.Control<CLabel>(1054)->text(), QStringLiteral("Total Files      :-"));
    EXPECT_EQ(d.Control<CLabel>(1055)->text(), QStringLiteral("Data Size       :-"));
    for (int id : {1053, 1054, 1055, 1056, 1057}) {
        EXPECT_EQ(d.Control<CLabel>(id)->font().family(), QStringLiteral("Arial")) << id;
        EXPECT_TRUE(d.Control<CLabel>(id)->font().bold()) << id;
    }
    EXPECT_EQ(d.EvaluationState(), 0);
}

TEST_F(DataSizeDialogTest, CountsAndClosesByItself)
{
    CalculateDataSize d;
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_EQ(SelectionCounters.FileCount.load(), 1000);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 1000u);
    EXPECT_EQ(d.Control<CLabel>(1056)->text(), QStringLiteral("1000"));
    // 1000 bytes is shown as 0.001 MB at three decimals.
    EXPECT_EQ(d.Control<CLabel>(1057)->text(), QStringLiteral("0.001 MB size"));
    EXPECT_EQ(d.EvaluationState(), 0);
    EXPECT_FALSE(d.Worker().IsRunning());
}

TEST_F(DataSizeDialogTest, StopConfirmedKeepsTheCountsReached)
{
    HoldAfter(3);
    CalculateDataSize d;
    QString question;
    bool labelsShown = false;
    AnswerModal<CalculateDataSize>([&](CalculateDataSize *dialog) {
        // The question's answer is queued before the Stop click that opens it, and Stop is pressed
        // only after the worker is parked at 3 files.
        ASSERT_TRUE(WaitUntil([&] { return Parked(); }, 60000));
        // The labels follow the running counts.
        labelsShown = WaitUntil([&] { return dialog->Control<CLabel>(1056)->text() == QStringLiteral("3"); }, 60000);
        AnswerModal<ViewQuestionMsg>([&](ViewQuestionMsg *box) {
            question = box->MessageText;
            // While asking, Stop is disabled.
            EXPECT_FALSE(dialog->Control<CHoverButton>(1)->isEnabled());
            ClickId(box, 1);
        });
        ClickId(dialog, 1);
    });
    d.DoModal();
    EXPECT_EQ(question, QStringLiteral("Do you want to terminate this process."));
    EXPECT_TRUE(labelsShown);
    EXPECT_FALSE(d.Worker().IsRunning());
    EXPECT_EQ(d.EvaluationState(), 0);
    // Stopping while parked ends the walk with the 3 files and 3 bytes it had reached.
    EXPECT_EQ(SelectionCounters.FileCount.load(), 3);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 3u);
}

TEST_F(DataSizeDialogTest, StopAnsweredNoGoesOn)
{
    HoldAfter(3);
    CalculateDataSize d;
    bool stayed = false;
    bool enabledAgain = false;
    AnswerModal<CalculateDataSize>([&](CalculateDataSize *dialog) {
        ASSERT_TRUE(WaitUntil([&] { return Parked(); }, 60000));
        AnswerModal<ViewQuestionMsg>([&](ViewQuestionMsg *box) { ClickId(box, 2); });
        // Esc asks the same question as Stop.
        QTest::keyClick(dialog, Qt::Key_Escape);
        // Read right after the question closes: the dialog and its worker both keep going.
        stayed = dialog->isVisible() && dialog->Worker().IsRunning();
        enabledAgain = dialog->Control<CHoverButton>(1)->isEnabled();
        // Let the walk go on: the dialog closes by itself when it is done.
        held.load()->Resume();
    });
    d.DoModal();
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(enabledAgain);
    EXPECT_EQ(SelectionCounters.FileCount.load(), 1000);
}

TEST_F(DataSizeDialogTest, WalkEndingDuringTheQuestionClosesAfterTheAnswer)
{
    HoldAfter(3);
    CalculateDataSize d;
    bool openAfterFinish = false;
    AnswerModal<CalculateDataSize>([&](CalculateDataSize *dialog) {
        ASSERT_TRUE(WaitUntil([&] { return Parked(); }, 60000));
        AnswerModal<ViewQuestionMsg>([&](ViewQuestionMsg *box) {
            // The walk ends while the question is on screen.
            held.load()->Resume();
            // EvaluationState 2 marks the finished walk; the dialog stays open until the question
            // is answered.
            ASSERT_TRUE(WaitUntil([&] { return !dialog->Worker().IsRunning() && dialog->EvaluationState() == 2; }, 60000));
            openAfterFinish = dialog->isVisible();
            ClickId(box, 2);
        });
        ClickId(dialog, 1);
    });
    d.DoModal();
    EXPECT_TRUE(openAfterFinish);
    EXPECT_EQ(SelectionCounters.FileCount.load(), 1000);
    // Once closed, the state is back to 0 even though the walk ended while the question was on
    // screen.
    EXPECT_EQ(d.EvaluationState(), 0);
}
