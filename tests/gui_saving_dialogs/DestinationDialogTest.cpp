/*
 * Tests DataCopyPath, the dialog that takes the recovery destination, using a fixture that mocks
 * the source device, the selection tree and the saving launcher. SetUp points kDrive0 at a
 * 512-byte image in the temp folder and registers folder A under id 10. It also installs a
 * selection source and a progress launcher that only count calls and record state, so a test can
 * see whether pressing OK on a path got as far as taking the selection or starting a save.
 * Information boxes are answered by a 10 ms polling timer from CollectInformation. Whole modal
 * runs are driven by AnswerModal before DoModal.
 */
#include "support/ModalHelper.h"
#include "TestPaths.h"
#include "gui/app/Application.h"
#include "gui/common/MessageBoxes.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/DataSize.h"
#include "saving/Destination.h"
#include "saving/SavingQuestions.h"
#include "gui/dialogs/CalculateDataSize.h"
#include "gui/dialogs/DataCopyPath.h"
#include "gui/dialogs/DataSavingSettings.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>
#include <sys/stat.h>

namespace {

// Device name that SetUp maps to the temp image through SetDeviceOverride; RefusesTheSourceDevice
// maps it again, to the real block device under the temp folder.
const char *kDrive0 = "\\\\.\\PhysicalDrive0";

// A FAT32 selection: files in the root and in folder A (id 10), the whole tree checked.
class DestinationDialogTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Done after StateTest::SetUp; single tests then replace individual hooks, such as
        // UiHooks().question.
        InstallUiHooks();
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        WorkingFileSystem = FileSystemKind::Fat32;
        // The source is an image file; the first disk of the machine may hold the temp folder.
        ASSERT_TRUE(WriteFileBytes(TempPath(QStringLiteral("source.img")), QByteArray(512, 0)));
        SetDeviceOverride(QString::fromLatin1(kDrive0), TempPath(QStringLiteral("source.img")));
        // Registers folder A under id 10, the parent that AddFile(10, ...) uses and the id the
        // selection's second node names.
        AddFolderRecord("A", u"", 'n', 0, 10, 0, RecordTimes{}, 0);
        // Replaces the results tree. It counts how often the dialog takes the selection, runs the
        // optional per-test hook, then builds a root "This PC" node checked per rootChecked, with
        // A (id 10) checked beneath it.
        SetResultsSelectionSource([this](ResultsSelection &s) {
            ++selectionsTaken;
            if (onSelectionTaken)
                onSelectionTaken();
            // Parent -1 makes this node the root; the index it returns becomes the parent of A.
            const int32_t pc = s.Add(-1, QStringLiteral("This PC"), rootChecked, false, 0);
            s.Add(pc, QStringLiteral("A"), true, true, 10);
            return true;
        });
        // No saving actually runs. The launcher only counts starts and records, at that moment,
        // whether the dialog was hidden and which destination was published.
        SetSavingProgressLauncher([this] {
            ++launches;
            hiddenWhileSaving = LiveDataCopyPath && !LiveDataCopyPath->isVisible();
            destinationWhileSaving = SavingDestination;
        });
    }
    void TearDown() override
    {
        // Records are freed and the file system kind reset, so the next test starts with empty
        // record lists and a non-FAT32 working file system.
        FreeFileRecords();
        FreeFolderRecords();
        WorkingFileSystem = FileSystemKind::Other;
        StateTest::TearDown();
    }
    static void AddFile(uint32_t parent, const char *name, uint64_t size)
    {
        // Each file is marked selected ('y'), so its size counts toward the totals the dialog
        // computes.
        AddFileRecord(name, u"", 'n', size, parent, 0, 0, RecordTimes{})->selected = 'y';
    }
    // Types path and presses OK; the information boxes shown meanwhile are answered and kept.
    void TypeAndOk(DataCopyPath &d, const QString &path)
    {
        // Control 1080 is the path field; id 1 is the OK button, per the template test.
        d.Control<QLineEdit>(1080)->setText(path);
        ClickId(&d, 1);
    }
    // Every information box is answered with OK and its text kept, until the test ends.
    void CollectInformation()
    {
        // Parented to watcher_, so the timer lives until the fixture is destroyed and polls every
        // 10 ms until then; modal windows that are not a ViewMsgBox are left alone.
        auto *timer = new QTimer(&watcher_);
        QObject::connect(timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<ViewMsgBox *>(QApplication::activeModalWidget()); box && box->isVisible()) {
                informed << box->MessageText;
                box->EndDialog(IDOK);
            }
        });
        timer->start(10);
    }
    // Owns the polling timers made by CollectInformation and TooLittleFreeSpaceAsks.
    QObject watcher_;
    // Calls of the selection source; 0 means OK never got past the path checks.
    int selectionsTaken = 0;
    // Optional hook run inside the selection source, used to observe the disk at the moment of
    // evaluation.
    std::function<void()> onSelectionTaken;
    // Check state given to the root node; NothingSelectedEndsTheRun clears it.
    bool rootChecked = true;
    int launches = 0;
    // Only meaningful once launches is above 0.
    bool hiddenWhileSaving = false;
    QString destinationWhileSaving;
    QStringList informed;
};

}  // namespace

// Checks the dialog built from its template: title, four hover buttons with their frame counts
// (Settings has 4, the others 3), header label style, black panel, note font and the 260-character
// path limit. It then saves a screenshot.
TEST_F(DestinationDialogTest, TemplateAndScreenshot)
{
    DataCopyPath d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral(" Data Recovery Path Selection"));
    const struct {
        int id;
        const char *text;
        int frames;
    } buttons[] = {{1, "&OK", 3}, {2, "&Cancel", 3}, {1019, "&Settings...", 4}, {1003, "&Browse...", 3}};
    for (const auto &b : buttons) {
        auto *button = d.Control<CHoverButton>(b.id);
        ASSERT_NE(button, nullptr) << b.id;
        EXPECT_EQ(button->text(), QString::fromLatin1(b.text));
        EXPECT_EQ(button->FrameCount(), b.frames) << b.id;
        EXPECT_FALSE(button->FrameSize().isEmpty()) << "strip of " << b.id << " missing";
        EXPECT_TRUE(button->isEnabled());
    }
    auto *title = d.Control<CLabel>(1091);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Select Data Recovery Path "));
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->font().pixelSize(), 12);
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(Qt::white));
    ASSERT_NE(d.Control<QWidget>(1261), nullptr);
    EXPECT_EQ(d.Control<QWidget>(1261)->palette().color(QPalette::Window), QColor(Qt::black));
    auto *note = d.Control<CLabel>(1221);
    EXPECT_EQ(note->text(), QStringLiteral("Note : Please choose different data recovery path for recovery.  "));
    EXPECT_EQ(note->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(d.Control<QLineEdit>(1080)->maxLength(), 260);
    // Constructing the dialog publishes it in LiveDataCopyPath, which the launcher reads to see
    // whether it is hidden.
    EXPECT_EQ(LiveDataCopyPath, &d);

    d.Control<QLineEdit>(1080)->setText(QStringLiteral("/media/backup/recovered"));
    d.show();
    ASSERT_TRUE(WaitUntil([&] { return d.isVisible(); }));
    QApplication::processEvents();
    // Written into the build directory, so the image outlives the temp folder.
    const QString png = QStringLiteral(NV_BUILD_DIR "/destination-dialog.png");
    ASSERT_TRUE(d.grab().save(png, "PNG"));
    EXPECT_TRUE(QFileInfo(png).size() > 0);
    d.close();
}

// The path field has the focus when the box opens: a path can be typed at once.
TEST_F(DestinationDialogTest, ThePathFieldHasTheFocus)
{
    DataCopyPath d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QApplication::processEvents();
    EXPECT_EQ(d.focusWidget(), d.Control<QLineEdit>(1080));
    d.close();
}

// Nonzero values are stored first, so the checks show that constructing the dialog resets the
// shared counters and conflict choice, and that it starts with no destination.
TEST_F(DestinationDialogTest, StartsASavingRun)
{
    SelectionCounters.FileCount.store(4);
    SelectionCounters.ByteCount.store(40);
    CopiedBytes.store(4);
    ConflictChoice.store(3);
    DataCopyPath d;
    EXPECT_EQ(SelectionCounters.FileCount.load(), 0);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 0u);
    EXPECT_EQ(CopiedBytes.load(), 0u);
    EXPECT_EQ(ConflictChoice.load(), 0);
    EXPECT_TRUE(d.Destination().isEmpty());
}

// Four refused inputs: empty, relative, a path below a regular file, and the regular file itself.
// Each must give exactly one "Please select" box and leave the dialog open.
TEST_F(DestinationDialogTest, PathsThatAreRefused)
{
    ASSERT_TRUE(WriteFileBytes(TempPath(QStringLiteral("plain")), "data"));
    AddFile(0, "ROOT.TXT", 10);
    CollectInformation();
    const QString cases[] = {QString(), QStringLiteral("relative/out"), TempPath(QStringLiteral("plain/below")),
                             TempPath(QStringLiteral("plain"))};
    DataCopyPath d;
    d.show();
    for (const QString &path : cases) {
        informed.clear();
        TypeAndOk(d, path);
        ASSERT_EQ(informed.size(), 1) << qPrintable(path);
        EXPECT_EQ(informed[0], QStringLiteral("Please select Data Recovery path."));
        EXPECT_TRUE(d.isVisible());  // the dialog stays for another try
    }
    // None of the refusals reached the selection or the launcher, the file kept its bytes, and no
    // relative folder appeared in the working directory.
    EXPECT_EQ(selectionsTaken, 0);
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(ReadFileBytes(TempPath(QStringLiteral("plain"))), QByteArray("data"));
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("relative"))));
    d.close();
}

// The target is two levels deep, does not exist yet, and is typed with a trailing slash.
TEST_F(DestinationDialogTest, SavesIntoANewTwoLevelFolder)
{
    AddFile(0, "ROOT.TXT", 10);
    AddFile(10, "A.TXT", 20);
    const QString target = TempPath(QStringLiteral("upper/lower"));
    bool existedAtEvaluation = false;
    // Runs while the selection is being read, so a true result proves the folders were made before
    // evaluation.
    onSelectionTaken = [&] { existedAtEvaluation = QFileInfo(target).isDir(); };
    DataCopyPath d;
    AnswerModal<DataCopyPath>([&](DataCopyPath *dialog) { TypeAndOk(*dialog, target + QLatin1Char('/')); });
    d.DoModal();
    EXPECT_TRUE(existedAtEvaluation);
    EXPECT_EQ(SelectionCounters.FileCount.load(), 2);
    // 10 + 20 bytes, from ROOT.TXT and A.TXT.
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 30u);
    EXPECT_EQ(launches, 1);
    // The dialog was hidden while saving started.
    EXPECT_TRUE(hiddenWhileSaving);
    // The trailing slash is dropped both in the published SavingDestination and in Destination().
    EXPECT_EQ(destinationWhileSaving, target);
    EXPECT_EQ(d.Destination(), target);
}

// With the root unchecked, the dialog reports nothing selected, still ends with IDOK and launches
// nothing.
TEST_F(DestinationDialogTest, NothingSelectedEndsTheRun)
{
    rootChecked = false;
    AddFile(0, "ROOT.TXT", 10);
    CollectInformation();
    DataCopyPath d;
    AnswerModal<DataCopyPath>([&](DataCopyPath *dialog) { TypeAndOk(*dialog, TempPath(QStringLiteral("out"))); });
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_EQ(informed, QStringList{QStringLiteral("You have not selected any file/folder.")});
    EXPECT_EQ(launches, 0);
}

TEST_F(DestinationDialogTest, TooLittleFreeSpaceAsks)
{
    // More than any disk holds.
    AddFile(0, "HUGE.BIN", uint64_t(1) << 60);
    // The check is on FreeSpaceQuestionText, so the box's text is compared with the same helper.
    const QString target = TempPath(QStringLiteral("out"));
    QStringList questions;
    int answers = 0;
    auto *timer = new QTimer(&watcher_);
    QObject::connect(timer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<ViewQuestionMsg *>(QApplication::activeModalWidget()); box && box->isVisible()) {
            questions << box->MessageText;
            // No the first time, Yes the second.
            ClickId(box, answers++ == 0 ? 2 : 1);
        }
    });
    timer->start(10);
    DataCopyPath d;
    bool stayed = false;
    QString kept;
    int takenAfterNo = 0;
    // Starts at -1, so a read that never happens fails the check for 0.
    int launchesAfterNo = -1;
    AnswerModal<DataCopyPath>([&](DataCopyPath *dialog) {
        TypeAndOk(*dialog, target);
        // No: back in the dialog with the path kept, nothing saved.
        stayed = dialog->isVisible();
        kept = dialog->Control<QLineEdit>(1080)->text();
        takenAfterNo = selectionsTaken;
        launchesAfterNo = launches;
        // OK again evaluates again; Yes saves anyway.
        ClickId(dialog, 1);
    });
    d.DoModal();
    ASSERT_EQ(questions.size(), 2);
    // 2^60 bytes divided by 2^40 gives 2^20 = 1048576, the figure the text must show.
    EXPECT_EQ(questions[0], FreeSpaceQuestionText(uint64_t(1) << 60));
    EXPECT_TRUE(questions[0].contains(QStringLiteral("1048576.000 TB")));
    EXPECT_TRUE(stayed);
    EXPECT_EQ(kept, target);
    // The selection is taken once per OK: once before No, twice in all.
    EXPECT_EQ(takenAfterNo, 1);
    EXPECT_EQ(launchesAfterNo, 0);
    EXPECT_EQ(selectionsTaken, 2);
    EXPECT_EQ(launches, 1);
}

// 1 byte fits, so the hook must never be called and saving starts at once.
TEST_F(DestinationDialogTest, EnoughFreeSpaceDoesNotAsk)
{
    AddFile(0, "SMALL.TXT", 1);
    bool asked = false;
    UiHooks().question = [&](const QString &) {
        asked = true;
        return 2;
    };
    DataCopyPath d;
    AnswerModal<DataCopyPath>([&](DataCopyPath *dialog) { TypeAndOk(*dialog, TempPath(QStringLiteral("out"))); });
    d.DoModal();
    EXPECT_FALSE(asked);
    EXPECT_EQ(launches, 1);
}

// Sizes whose sum would wrap to a few bytes: the total saturates, so the question is asked.
TEST_F(DestinationDialogTest, ATotalThatWouldWrapStillAsks)
{
    // UINT64_MAX + 2 would wrap to 1 byte, which would fit. The test expects the total to stay at
    // UINT64_MAX instead, so the question is still asked.
    AddFile(0, "HUGE.BIN", UINT64_MAX);
    AddFile(10, "TWO.BIN", 2);
    QStringList asked;
    UiHooks().question = [&](const QString &text) {
        asked << text;
        // Answering 1 goes on with saving, so one launch follows.
        return 1;
    };
    DataCopyPath d;
    AnswerModal<DataCopyPath>([&](DataCopyPath *dialog) { TypeAndOk(*dialog, TempPath(QStringLiteral("out"))); });
    d.DoModal();
    EXPECT_EQ(SelectionCounters.ByteCount.load(), UINT64_MAX);
    EXPECT_EQ(asked, QStringList{FreeSpaceQuestionText(UINT64_MAX)});
    EXPECT_EQ(launches, 1);
}

// Finds the /dev node of the block device that holds the temp folder and points kDrive0 at it. A
// new folder below the temp folder must then be refused as being on the source.
TEST_F(DestinationDialogTest, RefusesTheSourceDevice)
{
    // The block device under the temporary folder becomes the source.
    const QString base = TempPath(QStringLiteral("onsource"));
    QDir().mkpath(base);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(base).constData(), &st), 0);
    // Maps the file system's st_dev to its block device; 0 means there is none, and the loop below
    // then matches nothing.
    const dev_t device = BlockDeviceOfFileSystem(st.st_dev);
    QString node;
    for (const QString &n : QDir(QStringLiteral("/dev")).entryList(QDir::System)) {
        struct stat ds {};
        const QString p = QStringLiteral("/dev/") + n;
        // Only block nodes (S_ISBLK) whose st_rdev equals that device match; the first match is
        // used.
        if (device && ::stat(QFile::encodeName(p).constData(), &ds) == 0 && S_ISBLK(ds.st_mode) && ds.st_rdev == device) {
            node = p;
            break;
        }
    }
    // With no matching node the check cannot be made on this machine, so the test is skipped
    // instead of failed.
    if (node.isEmpty())
        GTEST_SKIP() << "the temporary folder is not on a block device";
    SetDeviceOverride(QString::fromLatin1(kDrive0), node);
    AddFile(0, "ROOT.TXT", 10);
    CollectInformation();
    DataCopyPath d;
    d.show();
    TypeAndOk(d, base + QStringLiteral("/new"));
    ASSERT_EQ(informed.size(), 1);
    EXPECT_EQ(informed[0], DestinationProblemText(DestinationProblem::OnSource));
    // The refusal comes before the folder is made and before the selection is read.
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/new")));
    EXPECT_EQ(selectionsTaken, 0);
    EXPECT_EQ(launches, 0);
    d.close();
}

// Button 1019 opens DataSavingSettings modally; cancelling it with id 2 returns to the path
// dialog, still shown.
TEST_F(DestinationDialogTest, SettingsOpensTheFilter)
{
    DataCopyPath d;
    d.show();
    bool opened = false;
    AnswerModal<DataSavingSettings>([&](DataSavingSettings *s) {
        opened = true;
        ClickId(s, 2);
    });
    ClickId(&d, 1019);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(d.isVisible());
    d.close();
}

TEST_F(DestinationDialogTest, BrowseFillsThePath)
{
    const QString folder = TempPath(QStringLiteral("picked"));
    QDir().mkpath(folder);
    DataCopyPath d;
    d.show();
    // Makes the next file dialog pick the given folder. Paths are compared canonically, so another
    // spelling of the same folder still matches.
    AnswerFileDialog(folder);
    ClickId(&d, 1003);
    EXPECT_EQ(QFileInfo(d.Control<QLineEdit>(1080)->text()).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
    // Cancelling the browser changes nothing.
    AnswerModal<QFileDialog>([&](QFileDialog *dialog) { dialog->reject(); });
    ClickId(&d, 1003);
    EXPECT_EQ(QFileInfo(d.Control<QLineEdit>(1080)->text()).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
    d.close();
}
