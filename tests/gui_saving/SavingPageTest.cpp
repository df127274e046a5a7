/*
 * Tests the saving progress page by running it modally over three hand-made file records on the
 * FAT16 fixture image and checking its texts, the files it writes, its end messages and its clock.
 * SetUp points the selection source, destination, message and question hooks and saving clock at
 * fixture state; the hooks must be in place before a page is constructed. A test steers a run
 * either with a zero-delay timer queued before DoModal, or through the overwrite question hook,
 * which fires when the worker meets a file already at the destination. The nested zero-delay
 * timers inside those hooks let the Pause click take effect before the checks run. All time is
 * read from the fixture's `now`, so elapsed and paused seconds are exact.
 */
#include "gui/common/MessageBoxes.h"
#include "support/WindowShot.h"
#include "support/ExtractTestSupport.h"
#include "TestPaths.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "saving/Destination.h"
#include "saving/SavingQuestions.h"
#include "gui/pages/SavingProgressPage.h"
#include "gui/dialogs/ErrorCopying.h"
#include "gui/dialogs/FileReplaceOptions.h"
#include "gui/dialogs/SavingDialogHooks.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>

using namespace SavingControl;

namespace {

// Packs a DOS date: years since 1980 in bits 9 and up, month in bits 5–8, day in bits 0–4. For
// example, 2021-3-9 gives (41<<9)|(3<<5)|9 = 20992+96+9 = 21097.
uint16_t Dos(int year, int month, int day)
{
    return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

// The saving page over records made by hand on the FAT16 fixture: first.txt (README.TXT's
// data), big.bin (3 MiB of clusters from cluster 2 on), last.txt.
class SavingPageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Without the image there is nothing to save from, so the whole test is skipped rather
        // than failed.
        if (!QFile::exists(FixturePath(QStringLiteral("fat16.img"))))
            GTEST_SKIP() << "fixture missing";
        ASSERT_TRUE(UseVolumeImage(FixturePath(QStringLiteral("fat16.img")), QStringLiteral("FAT16")));
        Manifest m;
        // The manifest supplies README.TXT's size, id and SHA-256, which the tests later compare
        // against the saved copies.
        ASSERT_TRUE(ReadManifest(FixturePath(QStringLiteral("fat16.img")), m));
        for (const ManifestEntry &e : m.entries)
            if (e.path == QLatin1String("/README.TXT"))
                readme_ = e;
        RecordTimes t;
        t.t1 = RecordTime{Dos(2021, 3, 9), 0};
        // Every record is marked selected, so all three files take part in each run.
        auto add = [&](const char *name, uint64_t size, uint32_t cluster) {
            AddFileRecord({}, QString::fromLatin1(name), 'n', size, 0, cluster, 0, t)->selected = 'y';
        };
        // readme_.id is passed as the cluster, so first.txt and last.txt both read README.TXT's
        // data and must hash the same.
        add("first.txt", readme_.size, readme_.id);
        // 3u << 20 is 3,145,728 bytes, large enough to span several copy blocks.
        add("big.bin", 3u << 20, 2);
        add("last.txt", readme_.size, readme_.id);
        selection_.Add(-1, QStringLiteral("This PC"), true, false, 0);
        selection_.Finish();
        // The page pulls its selection through this source, and each call receives a fresh copy of
        // selection_.
        SetResultsSelectionSource([this](ResultsSelection &s) {
            s = selection_;
            return true;
        });
        // Fills SelectionCounters, whose ByteCount the tests compare with CopiedBytes and with the
        // size text.
        CountSelection(selection_);
        dest_ = TempPath(QStringLiteral("dest"));
        QDir().mkpath(dest_);
        SavingDestination = dest_;
        // End messages are collected instead of shown, so each test can assert on the exact text.
        UiHooks().information = [this](const QString &text) { messages << text; };
        // Every question is recorded and answered with `answer`, which tests change before running
        // the page.
        UiHooks().question = [this](const QString &text) {
            questions << text;
            return answer;
        };
        // The page's clock reads `now`, so tests move time by assigning to it; it starts at 1000.
        SetSavingClockForTesting([this] { return now.load(); });
    }
    void TearDown() override
    {
        // Frees the records that SetUp added before the base fixture tears down its state.
        FreeFileRecords();
        FreeFolderRecords();
        StateTest::TearDown();
    }

    // Runs the page; script runs from its event loop once it is shown.
    void Run(const std::function<void(DataCopyProgress &)> &script)
    {
        DataCopyProgress page;
        // A zero-delay shot runs only once DoModal's event loop is spinning, so the script sees a
        // shown, running page.
        if (script)
            QTimer::singleShot(0, &page, [&] { script(page); });
        page.DoModal();
        // SavingDone is 1 once the run has ended, whether it completed or was aborted.
        EXPECT_EQ(page.SavingDone.load(), 1);
        EXPECT_FALSE(page.SavingRunning());
    }
    // The overwrite question of the file name is answered with Yes after act ran.
    void OnOverwrite(const QString &name, std::function<void()> act)
    {
        // Writing "old" first guarantees that the worker meets an existing file and asks the
        // overwrite question for it.
        ASSERT_TRUE(WriteFileBytes(dest_ + "/" + name, "old"));
        // The hook gets the full destination path, so the file is matched by its "/name" suffix;
        // other files skip act but get the same answer.
        SavingQuestionHooks().overwrite = [name, act](const QString &path) {
            if (path.endsWith("/" + name) && act)
                act();
            return 0;
        };
    }
    static void Click(DataCopyProgress &page, int id) { page.Control<QAbstractButton>(id)->click(); }
    static bool Parked(DataCopyProgress &page)
    {
        // Polls until the worker reports that it is parked at a checkpoint; a false result fails
        // the caller's ASSERT.
        return WaitUntil([&] { return page.SavingControlOfWorker().IsParked(); });
    }

    ManifestEntry readme_;
    ResultsSelection selection_;
    QString dest_;
    QStringList messages, questions;
    // The reply handed to every question; the Stop test tries 2 and 1, and only 1 ends the run.
    int answer = 1;
    std::atomic<int64_t> now{1000};
};

TEST_F(SavingPageTest, TemplateTextsAndButtons)
{
    DataCopyProgress page;
    // Constructing the page registers it as the single SavingProgressInstance.
    EXPECT_EQ(SavingProgressInstance.load(), &page);
    EXPECT_EQ(page.windowTitle(), ProgramIdentity.WindowTitle);
    const struct {
        int id;
        const char *text;
    } texts[] = {{1112, "(Selecting Hide Details will speedup data recovery speed...)"},
                 {1046, "Time Elapsed     :- "},
                 {1047, "Recovery Time Left  :-"},
                 {1087, "Data Size           :- "},
                 {1088, "Data Copied       :- "},
                 {1089, "Last Data Name :- "},
                 {1090, "Folder Name      :- "},
                 {1113, "Current Data Copied :-"},
                 {1114, "Overall Data Copied :-"},
                 {1, "&Pause"},
                 {2, "&Stop"},
                 {1004, "S&kip"},
                 {1014, "Hide Details"}};
    for (const auto &t : texts)
        EXPECT_EQ(page.ControlText(t.id), QString::fromLatin1(t.text)) << t.id;
    for (int id : {1, 2, 1004, 1014}) {
        auto *b = page.Control<CHoverButton>(id);
        ASSERT_NE(b, nullptr) << id;
        // An empty frame size would mean the button has no picture strip to draw.
        EXPECT_FALSE(b->FrameSize().isEmpty()) << "strip of " << id << " missing";
    }
    for (int id : {1046, 1047, 1087, 1088, 1089, 1090})
        EXPECT_TRUE(page.Control<QLabel>(id)->font().bold()) << id;
    EXPECT_EQ(page.Control<QLabel>(1046)->font().pixelSize(), 12);
    EXPECT_EQ(page.BarValue(FileBar), 0);
    EXPECT_EQ(page.BarValue(OverallBar), 0);
    // No copy-error choice may be pending before a run starts.
    EXPECT_EQ(CopyErrorChoice.SkipOne.load() + CopyErrorChoice.SkipAll.load() + CopyErrorChoice.Abort.load(), 0);
}

TEST_F(SavingPageTest, RunsToTheEndMessageAndCloses)
{
    // The destination is empty, so no question is asked and the run goes straight to its end
    // message.
    Run(nullptr);
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    EXPECT_EQ(FileSha256(dest_ + "/first.txt"), readme_.sha256.toLatin1());
    EXPECT_EQ(QFileInfo(dest_ + "/big.bin").size(), 3 << 20);
    EXPECT_EQ(FileSha256(dest_ + "/last.txt"), readme_.sha256.toLatin1());
    // The total is README's size twice plus 3 MiB, and every byte must be counted once.
    EXPECT_EQ(CopiedBytes.load(), SelectionCounters.ByteCount.load());
}

TEST_F(SavingPageTest, PauseHoldsTheWorkerAndTheClockResumeGoesOn)
{
    bool sawResume = false, heldStill = false;
    QString shot = QStringLiteral(NV_BUILD_DIR "/saving_progress_page.png");
    QFile::remove(shot);
    DataCopyProgress *live = nullptr;
    // 40 working seconds, then a pause of 30 while the question of the last file waits.
    SetSavedFileObserverForTesting([this](const FileRecord &file, const ExtractResult &) {
        if (file.name.Text() == QLatin1String("big.bin"))
            now = 1040;
    });
    OnOverwrite(QStringLiteral("last.txt"), [&] {
        Click(*live, PauseButton);
        // Pause and Resume flip with their pictures; the worker waits at its next checkpoint.
        QTimer::singleShot(0, live, [&] {
            ASSERT_TRUE(Parked(*live));
            sawResume = live->ControlText(PauseButton) == QLatin1String("Resume");
            const uint64_t copied = CopiedBytes.load();
            // Events are pumped, and CopiedBytes must stay the same; that shows the parked worker
            // really writes nothing more.
            QCoreApplication::processEvents();
            heldStill = CopiedBytes.load() == copied && live->SavingControlOfWorker().IsParked();
            // What has been written so far shows in the page.
            EXPECT_EQ(live->ControlText(NameValue), "last.txt");
            EXPECT_EQ(live->ControlText(TargetValue), dest_ + "/last.txt");
            EXPECT_EQ(live->ControlText(SelectedSizeValue), SizeInText(SelectionCounters.ByteCount.load()));
            EXPECT_EQ(live->ControlText(CopiedSizeValue), SizeInText(CopiedBytes.load()));
            // Only last.txt (README-sized) is left after 3 MiB are done, so the overall bar is
            // past 90.
            EXPECT_GT(live->BarValue(OverallBar), 90);
            EXPECT_TRUE(live->grab().save(shot, "PNG"));
            now = 1070;
            Click(*live, PauseButton);
            EXPECT_EQ(live->ControlText(PauseButton), "&Pause");
        });
    });
    // Reset here because the page's timing starts from this value once DoModal runs.
    now = 1000;
    DataCopyProgress page;
    live = &page;
    page.DoModal();
    EXPECT_TRUE(sawResume);
    EXPECT_TRUE(heldStill);
    EXPECT_TRUE(QFileInfo(shot).size() > 0);
    // The 30 paused seconds are not counted.
    EXPECT_EQ(page.PausedSecondsTotal.load(), 30);
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    EXPECT_EQ(FileSha256(dest_ + "/last.txt"), readme_.sha256.toLatin1());
    // 1040 − 1000 = 40: neither the question wait nor the pause is added to the elapsed time.
    EXPECT_EQ(page.ControlText(ElapsedValue), MinutesSecondsText(40));
}

// The minutes a question waits for its answer are not working time: the elapsed and remaining
// times leave them out. Every one-line text of the page fits its label.
TEST_F(SavingPageTest, TimeInAQuestionIsNotCountedAndTextsFit)
{
    SetSavedFileObserverForTesting([this](const FileRecord &file, const ExtractResult &) {
        if (file.name.Text() == QLatin1String("first.txt"))
            now += 2;
    });
    // The 400 seconds spent inside the overwrite question must not show, so the elapsed time stays
    // at the 2 seconds added after first.txt.
    OnOverwrite(QStringLiteral("last.txt"), [this] { now += 400; });
    now = 1000;
    DataCopyProgress page;
    page.DoModal();
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    EXPECT_EQ(page.ControlText(ElapsedValue), MinutesSecondsText(2));
    for (int id : {1046, 1047, 1087, 1088, 1089, 1090, 1113, 1114, int(ElapsedValue), int(TimeLeftValue),
                   int(SelectedSizeValue), int(CopiedSizeValue), int(NameValue)}) {
        auto *label = page.Control<QLabel>(id);
        ASSERT_NE(label, nullptr) << id;
        // A wrapped label's size hint does not describe a single line, and an empty one has
        // nothing to fit, so both are skipped.
        if (label->wordWrap() || label->text().isEmpty())
            continue;
        EXPECT_LE(label->sizeHint().width(), label->width()) << id << " " << qPrintable(label->text());
    }
}

TEST_F(SavingPageTest, StopAsksThenEndsTheRunKeepingWhatWasWritten)
{
    for (int reply : {2, 1}) {
        SCOPED_TRACE(reply);
        answer = reply;
        messages.clear();
        questions.clear();
        // Each reply starts from an empty destination; OnOverwrite then writes big.bin afresh.
        QDir(dest_).removeRecursively();
        QDir().mkpath(dest_);
        DataCopyProgress *live = nullptr;
        OnOverwrite(QStringLiteral("big.bin"), [&] {
            Click(*live, PauseButton);
            // The Stop click is made only after the worker has parked, so the stop question meets
            // a paused run.
            QTimer::singleShot(0, live, [&] {
                ASSERT_TRUE(Parked(*live));
                Click(*live, StopButton);
                // No: the run goes on once the user resumes it.
                if (answer != 1) {
                    EXPECT_TRUE(live->SavingControlOfWorker().IsPaused());
                    // Resuming here lets the run finish; otherwise DoModal would not return.
                    Click(*live, PauseButton);
                }
            });
        });
        DataCopyProgress page;
        live = &page;
        page.DoModal();
        EXPECT_EQ(questions, QStringList{"Do you want to stop this process. This may give you incomplete data."});
        if (reply == 1) {
            // No end message after "Saving aborted."; the files after big.bin are not written.
            EXPECT_EQ(messages, QStringList{"Saving aborted."});
            EXPECT_TRUE(QFile::exists(dest_ + "/first.txt"));
            // The part of big.bin written before the stop is kept, shorter than its full 3 MiB.
            EXPECT_LT(QFileInfo(dest_ + "/big.bin").size(), 3 << 20);
            EXPECT_FALSE(QFile::exists(dest_ + "/last.txt"));
        } else {
            EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
            EXPECT_EQ(QFileInfo(dest_ + "/big.bin").size(), 3 << 20);
            EXPECT_TRUE(QFile::exists(dest_ + "/last.txt"));
        }
    }
}

TEST_F(SavingPageTest, EscapeIsStop)
{
    answer = 1;
    DataCopyProgress *live = nullptr;
    OnOverwrite(QStringLiteral("big.bin"), [&] {
        Click(*live, PauseButton);
        QTimer::singleShot(0, live, [&] {
            ASSERT_TRUE(Parked(*live));
            // Escape must lead to the same stop question, and answer 1 aborts the run.
            QTest::keyClick(live, Qt::Key_Escape);
        });
    });
    DataCopyProgress page;
    live = &page;
    page.DoModal();
    EXPECT_EQ(questions.size(), 1);
    EXPECT_EQ(messages, QStringList{"Saving aborted."});
    EXPECT_FALSE(QFile::exists(dest_ + "/last.txt"));
}

TEST_F(SavingPageTest, SkipEndsTheCurrentFileAfterItsCurrentPiece)
{
    DataCopyProgress *live = nullptr;
    OnOverwrite(QStringLiteral("big.bin"), [&] {
        Click(*live, PauseButton);
        QTimer::singleShot(0, live, [&] {
            ASSERT_TRUE(Parked(*live));
            Click(*live, SkipButton);
            // The skip request is only recorded while the worker is parked; it takes effect when
            // the worker resumes.
            EXPECT_EQ(CopyErrorChoice.SkipOne.load(), 1);
            Click(*live, PauseButton);
        });
    });
    DataCopyProgress page;
    live = &page;
    page.DoModal();
    // The worker finishes its current block, then drops the file, so exactly one copy block is
    // left on disk.
    EXPECT_EQ(QFileInfo(dest_ + "/big.bin").size(), qint64(kCopyBlockBytes));
    // The request is used up by that one file, so last.txt is copied in full.
    EXPECT_EQ(CopyErrorChoice.SkipOne.load(), 0);
    EXPECT_EQ(FileSha256(dest_ + "/last.txt"), readme_.sha256.toLatin1());
    // One skipped file is enough to make the end message report an incomplete save.
    EXPECT_EQ(messages, QStringList{"Saving not completed successfully."});
}

TEST_F(SavingPageTest, HideDetailsHidesTheTextsAndStopsWritingThem)
{
    const int details[] = {1046, 1047, 1090, 1089, 1088, 1087, 1031, 1082, 1085, 1086, 1084, 1083};
    DataCopyProgress *live = nullptr;
    // Hiding happens at the first question, so almost the whole run goes on with the details
    // hidden.
    OnOverwrite(QStringLiteral("first.txt"), [&] {
        Click(*live, DetailsButton);
        EXPECT_EQ(live->ControlText(DetailsButton), "Show Details");
        EXPECT_EQ(live->HideDetails.load(), 1);
        for (int id : details)
            EXPECT_FALSE(live->Control<QWidget>(id)->isVisible()) << id;
        for (int id : {1058, 1059, 1113, 1114, 1112})
            EXPECT_TRUE(live->Control<QWidget>(id)->isVisible()) << id;
    });
    DataCopyProgress page;
    live = &page;
    page.DoModal();
    // While hidden the page stops writing the detail texts, yet both bars are still driven to 100.
    EXPECT_EQ(page.ControlText(CopiedSizeValue), QString());
    EXPECT_EQ(page.BarValue(OverallBar), 100);
    EXPECT_EQ(page.BarValue(FileBar), 100);
    // Shown again: the texts come back.
    page.OnHideDetails();
    EXPECT_EQ(page.ControlText(DetailsButton), "Hide Details");
    EXPECT_EQ(page.HideDetails.load(), 0);
    for (int id : details)
        EXPECT_FALSE(page.Control<QWidget>(id)->isHidden()) << id;
}

TEST_F(SavingPageTest, TheRealCopyErrorQuestionOnADestinationThatCannotBeWritten)
{
    // Without dropping the override, a process that ignores file modes could still write into the
    // read-only folder, and no error would appear.
    WithoutFileOverride asUser;
    if (!asUser.Works())
        GTEST_SKIP() << "cannot give up the file-access override";
    // Replaces the test's question hooks with the real dialogs; the selection source is set again
    // right after.
    InstallSavingDialogHooks();
    SetResultsSelectionSource([this](ResultsSelection &s) {
        s = selection_;
        return true;
    });
    ::chmod(QFile::encodeName(dest_).constData(), 0555);
    struct Case {
        int button;      // 1305 Skip, 1156 Skip All, 1306 Abort
        int questions;
        const char *notSaved;  // the end message's count of files not saved
    } cases[] = {{1305, 3, "3 files"}, {1156, 1, "3 files"},
                 // Abort: the file asked about and the two the walk never came to.
                 {1306, 1, "3 files"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        messages.clear();
        int asked = 0;
        // The holder owns the poll timer and deletes it at the end of each case.
        QObject holder;
        auto *poll = new QTimer(&holder);
        QObject::connect(poll, &QTimer::timeout, &holder, [&] {
            if (auto *box = qobject_cast<ErrorCopying *>(QApplication::activeModalWidget()); box && box->isVisible()) {
                ++asked;
                // Answered once per opening.
                box->setVisible(false);
                QTimer::singleShot(0, box, [box, &c] { box->Control<QAbstractButton>(c.button)->click(); });
            }
        });
        poll->start(10);
        Run(nullptr);
        poll->stop();
        EXPECT_EQ(asked, c.questions);
        // Skip asks once per file, while Skip All and Abort ask once, yet in all three cases none
        // of the 3 files is saved.
        EXPECT_EQ(messages, QStringList{QStringLiteral("Saving not completed successfully.\n%1 could not be saved.")
                                            .arg(QLatin1String(c.notSaved))});
        EXPECT_TRUE(QDir(dest_).isEmpty());
    }
    ::chmod(QFile::encodeName(dest_).constData(), 0755);
}

// Skip at the real overwrite question: the end message counts what was saved and skipped, and
// says so when nothing was written; the files already there stay as they were.
TEST_F(SavingPageTest, SkippedFilesAreCountedApartFromSavedOnes)
{
    InstallSavingDialogHooks();
    SetResultsSelectionSource([this](ResultsSelection &s) {
        s = selection_;
        return true;
    });
    const struct {
        QStringList there;  // files already at the destination
        bool forAll;        // "Do this for all related items" ticked before Skip
        int questions;
        QString message;
    } cases[] = {
        {{"first.txt", "big.bin", "last.txt"}, true, 1,
         QStringLiteral("Saving not completed successfully.\nNothing was written.\n"
                        "3 files were skipped: the destination already had them.")},
        {{"big.bin"}, false, 1,
         QStringLiteral("Saving not completed successfully.\n2 files were saved.\n"
                        "1 file was skipped: the destination already had it.")},
        {{}, false, 0, QStringLiteral("Saving completed successfully.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        QDir(dest_).removeRecursively();
        QDir().mkpath(dest_);
        for (const QString &name : c.there)
            ASSERT_TRUE(WriteFileBytes(dest_ + "/" + name, "old"));
        // The previous case changed these counters and the remembered conflict choice, so each
        // case starts from zero.
        CountSelection(selection_);
        CopiedBytes = 0;
        ConflictChoice = 0;
        messages.clear();
        int asked = 0;
        QObject holder;
        auto *poll = new QTimer(&holder);
        QObject::connect(poll, &QTimer::timeout, &holder, [&] {
            auto *box = qobject_cast<FileReplaceOptions *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            ++asked;
            // The shot name carries the number of files already present, one image per case.
            SaveWindowShot(box, QStringLiteral("overwrite-question-%1").arg(c.there.size()));
            box->setVisible(false);
            QTimer::singleShot(0, box, [box, &c] {
                if (c.forAll)
                    box->Control<QCheckBox>(1010)->setChecked(true);
                // 1307 is the Skip button; with the box ticked, one answer covers all three
                // conflicts.
                box->Control<QAbstractButton>(1307)->click();
            });
        });
        poll->start(10);
        Run(nullptr);
        poll->stop();
        EXPECT_EQ(asked, c.questions);
        EXPECT_EQ(messages, QStringList{c.message});
        // The end message box is only drawn and saved when a shot directory is given.
        if (qEnvironmentVariableIsSet("NV_SHOT_DIR")) {
            ViewMsgBox end;
            end.MessageText = messages.value(0);
            end.show();
            QApplication::processEvents();
            SaveWindowShot(&end, QStringLiteral("end-message-%1").arg(c.there.size()));
        }
        for (const QString &name : c.there)
            EXPECT_EQ(ReadFileBytes(dest_ + "/" + name), QByteArray("old")) << qPrintable(name);
        // Skipped files keep "old" and the others are written, so the destination always ends with
        // three files.
        EXPECT_EQ(QDir(dest_).entryList(QDir::Files).size(), 3);
    }
}

}  // namespace
