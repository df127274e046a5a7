#include "support/SourceTestSupport.h"
#include "gui/app/Application.h"
#include "gui/common/PageFlow.h"
#include "engine/AnalysisLog.h"
#include "engine/Records.h"
#include "gui/dialogs/VirtualDiskDialog.h"
#include "gui/pages/SourcePage.h"
#include "gui/pages/ResultsPage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/TestSupport.h"
#include "support/WizardDriver.h"
#include "diskio/GeometryCache.h"
#include "gui/pages/PartitionListPage.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "diskio/SectorSource.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/PartitionTable.h"
#include "saving/HeadlessRun.h"
#include "support/ModalHelper.h"
#include "support/VirtualImages.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <iterator>
#include <set>

namespace {

// The found records as comparable rows.
std::multiset<QString> RecordRows()
{
    std::multiset<QString> rows;
    for (const FolderRecord &f : FolderRecordList)
        rows.insert(QStringLiteral("d %1 %2 %3 %4 %5 %6 %7 %8 %9")
                        .arg(f.ParentId())
                        .arg(f.Id())
                        .arg(f.name.IsAnsi() ? QStringLiteral("A") : QStringLiteral("W"), f.name.Text())
                        .arg(QLatin1Char(f.deleted))
                        .arg(quint64(f.extra))
                        .arg(f.PartitionKey())
                        .arg(quint64(f.times.t1.low) | quint64(f.times.t1.high) << 32)
                        .arg(quint64(f.times.t2.low) | quint64(f.times.t2.high) << 32));
    for (const FileRecord &f : FileRecordList)
        rows.insert(QStringLiteral("f %1 %2 %3 %4 %5 %6 %7 %8 %9")
                        .arg(f.ParentId())
                        .arg(f.Id())
                        .arg(f.name.IsAnsi() ? QStringLiteral("A") : QStringLiteral("W"), f.name.Text())
                        .arg(QLatin1Char(f.deleted))
                        .arg(f.size)
                        .arg(quint64(f.recordSector))
                        .arg(quint64(f.times.t1.low) | quint64(f.times.t1.high) << 32)
                        .arg(quint64(f.times.t3.low) | quint64(f.times.t3.high) << 32));
    return rows;
}

// The rows of one side only, marked "-" (a) and "+" (b).
QStringList RowDifferences(const std::multiset<QString> &a, const std::multiset<QString> &b)
{
    std::vector<QString> left, right;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(left));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(right));
    QStringList out;
    for (const QString &r : left)
        out << '-' + r;
    for (const QString &r : right)
        out << '+' + r;
    return out;
}

// What one pass through the pages saw.
struct PassOutcome {
    std::multiset<QString> rows, againRows;
    QStringList tree, againTree;   // again: the second visit of the results page
    QStringList virtualDisks;      // the source tree's "Virtual Disk File" entries at the end
    QStringList foundItems;   // the partition list page's file systems
    QStringList messages, questions, copyErrors;
    QString title;
    bool sawResults = false, sawPartitionList = false, stepsDone = false;
};

// How a pass runs: the source item clicked, then Next (or Load Log of openLog); on the results
// page Save Log writes saveAs (when given), then the checked tree is saved into destination
// (when given), then Back. A partition search runs on a disk: the range of the file system
// combo, and on the partition list page Save Log writes saveAs, the item chosen runs Next.
struct PassPlan {
    int startButton = SourcePageControl::Next;
    QString openLog, saveAs, destination;
    int searchCombo = -1;        // 0 FAT16, 1 FAT32, 2 NTFS; -1: no partition search
    QString chooseItem;          // the partition list page's item for the second pass; none
                                 // when the page runs it itself (a results log loaded)
    bool logFromResults = false; // a partition search's log saved on the results page
    QString chooseAgain;         // chosen once more after the results page's Back
    bool logAfterPass = false;   // the partition list page's log saved after the second pass
    QString searchFor;           // the combo's entry of that text instead of searchCombo
    std::function<void(DeletedFilesRecovery &)> beforeStart;   // on the source page, first
};

class AnalysisLogPagesTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        NewRun();
    }
    void TearDown() override
    {
        WaitForLogWriter();
        DeletedFilesRecovery::DesktopSize() = savedDesktop_;
        ClearDeviceOverrides();
        StateTest::TearDown();
    }

    // The shared state as a new start of the program leaves it.
    void NewRun()
    {
        WaitForLogWriter();
        ResetSharedState();
        InitProgramIdentity();
        InstallUiHooks();
        if (!savedDesktop_)
            savedDesktop_ = DeletedFilesRecovery::DesktopSize();
        DeletedFilesRecovery::DesktopSize() = [] { return QSize(1920, 1080); };
        WizardModes.SelectedRecoveryMode = formatted_ ? 2 : 1;
        WizardModes.FormattedMode = formatted_ ? 1 : 0;
        if (!disk_.isEmpty()) {
            WizardModes.SelectedRecoveryMode = 3;
            WizardModes.RangeMode = 1;
            SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), disk_);
            WriteFileBytes(TempPath(QStringLiteral("sys/%1/device/model").arg(QFileInfo(disk_).fileName())),
                           "FIXTURE LOST DISK\n");
            SetSysBlockFolder(TempPath(QStringLiteral("sys")));
            SetLogicalDrivesOverride({});
        } else if (!image_.isEmpty()) {
            SetLogicalDrivesOverride({{'C', image_, QString(), kernelFs_}});
        }
    }

    // The source page (before runs on it first) on drive C: (or the disk, with the range of
    // searchCombo when it is not -1), then the button; the pages run modally from the click.
    // Gives the paths below the page's "Virtual Disk File" item when the pages are done.
    QStringList RunFromSourcePage(int button, int searchCombo, const QString &searchFor = QString(),
                                  const std::function<void(DeletedFilesRecovery &)> &before = {})
    {
        DeletedFilesRecovery source;
        source.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&source));
        EXPECT_TRUE(WaitUntil([&] { return source.TreeBuilt(); }));
        if (before)
            before(source);
        if (!disk_.isEmpty()) {
            ClickItemLabel(source.Tree(), ChildWithText(source.Tree()->RootItem, QStringLiteral("Disk0")));
            if (searchCombo >= 0 || !searchFor.isEmpty()) {
                source.Control<QCheckBox>(SourcePageControl::SelectRange)->setChecked(true);
                auto *combo = source.Control<QComboBox>(SourcePageControl::FileSystemCombo);
                combo->setCurrentIndex(searchFor.isEmpty() ? searchCombo : combo->findText(searchFor));
            }
        } else {
            ClickItemLabel(source.Tree(), ChildWithText(source.Tree()->LogicalDrivesItem, QStringLiteral("Local Disk (C:)")));
        }
        ClickButton(source.Control<QWidget>(button));
        return TreePaths(source.Tree()->VirtualDiskItem);
    }

    // Opens file through the page's "Virtual Disk File" item and its virtual path dialog.
    static void OpenThroughVirtualPathDialog(DeletedFilesRecovery &page, const QString &file)
    {
        const auto saved = VPath::FileChooser();
        VPath::FileChooser() = [file](QWidget *, const QString &) { return file; };
        AnswerModal<VPath>([](VPath *dialog) {
            ClickId(dialog, 1003);
            ClickId(dialog, 1);
        });
        ClickItemLabel(page.Tree(), page.Tree()->VirtualDiskItem);
        VPath::FileChooser() = saved;
    }

    // A scan without pages of the first partition of the virtual disk file, its checked files
    // saved into savedTo (when given) and its log written to log.
    void ScanVirtualDiskIntoLog(const QString &file, const QString &savedTo, const QString &log)
    {
        char kind = 0;
        QString error;
        SectorSource *disk = OpenVirtualDiskFile(file, &kind, &error);
        ASSERT_NE(disk, nullptr) << qPrintable(error);
        const int slot = RegisterVirtualDiskSlot(int64_t(disk->SectorCount() * 512), file);
        SourceSelection.IsVirtualDisk = 1;
        SourceSelection.VirtualDiskKind = kind;
        SourceSelection.SectorSize = 512;
        SourceSelection.CurrentDiskIndex = int16_t(slot);
        ASSERT_EQ(ReadPartitionTable(slot, 0, 0), 1);
        SourceSelection.PartitionStartLba = DiskPartitionTable[slot].Partitions[0].StartSector;
        SourceSelection.PartitionLastLba = DiskPartitionTable[slot].Partitions[0].EndSector;
        SourceSelection.FileSystem = FileSystemKindOf(DiskPartitionTable[slot].FileSystemNames[0]);
        HeadlessAnalysisPage page;
        ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
        if (!savedTo.isEmpty()) {
            HeadlessSavingSink sink;
            RunHeadlessSaving(WholeResultsTree(FoundRootId(WorkingFileSystem)), savedTo, &sink);
        }
        ASSERT_TRUE(SaveHeadlessLog(log, &error)) << qPrintable(error);
        FreeFolderRecords();
        FreeFileRecords();
    }

    PassOutcome RunPass(const PassPlan &plan)
    {
        PassOutcome out;
        WizardDriver driver;
        driver.openLog = plan.openLog;
        driver.saveLogAs = plan.saveAs;
        driver.destination = plan.destination;
        const bool search = plan.searchCombo >= 0 || !plan.searchFor.isEmpty() || plan.startButton == SourcePageControl::LoadLog && !disk_.isEmpty();
        if (search) {
            driver.OnPartitionList([&](ExhaustiveDisplayPartitionInformation &page) {
                QTreeWidgetItem *root = page.Tree()->RootItem;
                for (int i = 0; root && i < root->childCount(); ++i)
                    out.foundItems << root->child(i)->text(0);
                if (!plan.saveAs.isEmpty() && !plan.logFromResults && !plan.logAfterPass)
                    page.Control<QAbstractButton>(PartitionPageControl::SaveLogButton)->click();
            });
            for (const QString &text : {plan.chooseItem, plan.chooseAgain})
                if (!text.isEmpty())
                    driver.OnPartitionList([text](ExhaustiveDisplayPartitionInformation &page) {
                        QTreeWidgetItem *item = ChildWithText(page.Tree()->RootItem, text);
                        if (!item) {
                            ADD_FAILURE() << "no item " << qPrintable(text);
                            return;
                        }
                        ClickItemLabel(page.Tree(), item);
                        page.Control<QAbstractButton>(PartitionPageControl::NextButton)->click();
                    });
            if (plan.logAfterPass)
                driver.OnPartitionList(WizardDriver::ClickPartitionList(PartitionPageControl::SaveLogButton));
            driver.OnPartitionList(WizardDriver::ClickPartitionList(PartitionPageControl::BackButton));
        }
        driver.OnResults([&](ViewDataInControls &results) {
            out.rows = RecordRows();
            out.tree = TreePaths(results.Tree()->RootItem);
            out.title = results.windowTitle();
            // The log of a deleted-data analysis is saved from the results page.
            if ((!search || plan.logFromResults) && !plan.saveAs.isEmpty())
                results.Control<QAbstractButton>(ResultsControl::SaveLogButton)->click();
        });
        if (!plan.destination.isEmpty()) {
            driver.OnResults([](ViewDataInControls &results) { ClickStateIcon(results.Tree(), results.Tree()->RootItem); });
            driver.OnResults(WizardDriver::ClickResults(ResultsControl::SaveButton));
        }
        driver.OnResults(WizardDriver::ClickResults(ResultsControl::BackButton));
        if (!plan.chooseAgain.isEmpty()) {
            driver.OnResults([&](ViewDataInControls &results) {
                out.againRows = RecordRows();
                out.againTree = TreePaths(results.Tree()->RootItem);
            });
            driver.OnResults(WizardDriver::ClickResults(ResultsControl::BackButton));
        }

        out.virtualDisks = RunFromSourcePage(plan.startButton, plan.searchCombo, plan.searchFor, plan.beforeStart);
        // The pages ran modally from the click; a refused log leaves the source page at once.
        out.messages = driver.messages;
        out.questions = driver.questions;
        out.copyErrors = driver.copyErrors;
        out.sawResults = driver.sawResults;
        out.sawPartitionList = driver.sawPartitionList;
        out.stepsDone = driver.StepsDone();
        return out;
    }
    PassOutcome RunPass(int startButton, const QString &openLog, const QString &saveAs, const QString &destination = {})
    {
        return RunPass({startButton, openLog, saveAs, destination});
    }

    void RoundTrip(const char *image, const char *kernelFs, bool formatted = false)
    {
        NV_REQUIRE_FIXTURE(QString::fromLatin1(image));
        formatted_ = formatted;
        image_ = FixturePath(QString::fromLatin1(image));
        kernelFs_ = QString::fromLatin1(kernelFs);
        NewRun();
        ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
        const QString first = TempPath(QStringLiteral("logs/First"));
        const QString direct = TempPath(QStringLiteral("saved/direct")), fromLog = TempPath(QStringLiteral("saved/log"));
        const PassOutcome scanned = RunPass(SourcePageControl::Next, QString(), first, direct);
        ASSERT_TRUE(scanned.sawResults);
        EXPECT_TRUE(scanned.stepsDone);
        ASSERT_GT(scanned.rows.size(), 20u);
        const QString firstLog = TempPath(QStringLiteral("logs/FIRST.kvtl"));
        ASSERT_TRUE(QFileInfo::exists(firstLog));
        EXPECT_EQ(FileRecordCount(), 0u);

        // A new run of the program loads it: the same records and tree, from the log alone, and
        // the same files saved.
        NewRun();
        const QString second = TempPath(QStringLiteral("logs/second"));
        const PassOutcome loaded = RunPass(SourcePageControl::LoadLog, firstLog, second, fromLog);
        ASSERT_TRUE(loaded.sawResults);
        EXPECT_TRUE(loaded.stepsDone);
        EXPECT_EQ(RowDifferences(scanned.rows, loaded.rows), QStringList());
        EXPECT_EQ(loaded.tree, scanned.tree);
        EXPECT_TRUE(loaded.title.endsWith(formatted ? QStringLiteral(" - Formatted Data Recovery")
                                                    : QStringLiteral(" - Deleted Data Recovery")))
            << qPrintable(loaded.title);
        EXPECT_EQ(LogFilePath, firstLog);
        EXPECT_EQ(WizardModes.LoadLogMode, 0);
        EXPECT_EQ(WizardModes.TreeMode, 1);
        CheckSameFilesSaved(direct, fromLog, scanned, loaded);
        // Saved again and loaded once more, the log is the same byte for byte. (The first log
        // differs only in the files' sequence numbers, which follow the order of the scan.)
        const QString secondLog = TempPath(QStringLiteral("logs/SECOND.kvtl"));
        ASSERT_TRUE(QFileInfo::exists(secondLog));
        NewRun();
        const PassOutcome again = RunPass(SourcePageControl::LoadLog, secondLog, TempPath(QStringLiteral("logs/third")));
        EXPECT_EQ(RowDifferences(scanned.rows, again.rows), QStringList());
        const QByteArray b = ReadFileBytes(secondLog), c = ReadFileBytes(TempPath(QStringLiteral("logs/THIRD.kvtl")));
        EXPECT_EQ(ReadFileBytes(firstLog).size(), b.size());
        EXPECT_FALSE(b.isEmpty());
        EXPECT_TRUE(b == c);
        EXPECT_TRUE(scanned.messages.isEmpty() || !scanned.messages.contains(QStringLiteral("Unable to open file.")));
        EXPECT_FALSE(loaded.messages.contains(QStringLiteral("Please select proper device.")));
    }

    // Both saves wrote files, the same tree of them, byte for byte, and ended alike.
    static void CheckSameFilesSaved(const QString &direct, const QString &fromLog, const PassOutcome &a,
                                    const PassOutcome &b)
    {
        EXPECT_TRUE(a.copyErrors.isEmpty());
        EXPECT_TRUE(b.copyErrors.isEmpty());
        int files = 0;
        for (const QString &p : TreeBelow(direct))
            files += !p.endsWith(QLatin1Char('/'));
        EXPECT_GT(files, 10);
        EXPECT_EQ(FolderDifferences(direct, fromLog), QStringList());
        const auto ends = [](const PassOutcome &o) {
            return o.messages.filter(QStringLiteral("Saving ")).filter(QStringLiteral("completed successfully."));
        };
        EXPECT_EQ(ends(a).size(), 1) << qPrintable(a.messages.join(" | "));
        EXPECT_EQ(ends(a), ends(b));
    }

    // A partition search of the disk for the file systems of searchCombo, its first pass saved
    // on the partition list page; loaded again on a new run, the same file systems are listed
    // and the one chosen gives the same tree and the same files as without the log.
    // (diskName: the fixture searched; searchFor: the combo's entry of that text.)
    void PartitionRoundTrip(int searchCombo, const QString &chosen, bool logFromResults = false,
                            const QString &again = QString(), bool logAfterPass = false,
                            const QString &diskName = QStringLiteral("disk-lost.img"), const QString &searchFor = {})
    {
        NV_REQUIRE_FIXTURE(diskName);
        disk_ = FixturePath(diskName);
        NewRun();
        ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
        const QString direct = TempPath(QStringLiteral("saved/direct")), fromLog = TempPath(QStringLiteral("saved/log"));
        const PassOutcome searched = RunPass({SourcePageControl::Next, QString(), TempPath(QStringLiteral("logs/search")),
                                              direct, searchCombo, chosen, logFromResults, again,
                                              logAfterPass, searchFor});
        ASSERT_TRUE(searched.sawPartitionList && searched.sawResults && searched.stepsDone);
        ASSERT_TRUE(searched.foundItems.contains(chosen)) << qPrintable(searched.foundItems.join(" | "));
        EXPECT_GT(searched.tree.size(), 5);
        const QString log = TempPath(QStringLiteral("logs/SEARCH.kvtl"));
        ASSERT_TRUE(QFileInfo::exists(log));
        EXPECT_EQ(ReadFileBytes(log).mid(62, 2), logFromResults ? QByteArray("\0\0", 2) : QByteArray("\1\0", 2));
        EXPECT_EQ(PartitionRecordList.head, nullptr);
        EXPECT_EQ(FileRecordCount(), 0u);
        // The same file system chosen again shows what it showed the first time.
        if (again == chosen) {
            EXPECT_EQ(searched.againTree, searched.tree);
            EXPECT_EQ(RowDifferences(searched.rows, searched.againRows), QStringList());
        }

        NewRun();
        // A results log runs the second pass of the file system it was saved from by itself.
        const PassOutcome loaded =
            RunPass({SourcePageControl::LoadLog, log, QString(), fromLog, -1, logFromResults ? QString() : chosen,
                     false, again});
        ASSERT_TRUE(loaded.sawPartitionList && loaded.sawResults && loaded.stepsDone);
        EXPECT_EQ(loaded.foundItems, searched.foundItems);
        EXPECT_EQ(loaded.tree, searched.tree);
        EXPECT_EQ(RowDifferences(searched.rows, loaded.rows), QStringList());
        EXPECT_TRUE(loaded.title.endsWith(QStringLiteral(" - Partition Data Recovery"))) << qPrintable(loaded.title);
        EXPECT_FALSE(loaded.messages.contains(QStringLiteral("Please select proper device.")));
        EXPECT_EQ(WizardModes.LoadLogMode, 0);
        EXPECT_EQ(PartitionRecordList.head, nullptr);
        CheckSameFilesSaved(direct, fromLog, searched, loaded);
        // Back on the partition list page, a file system chosen again shows what it shows
        // without the log.
        EXPECT_EQ(loaded.againTree, searched.againTree);
        EXPECT_EQ(RowDifferences(searched.againRows, loaded.againRows), QStringList());
    }

    QString image_, kernelFs_, disk_;
    bool formatted_ = false;
    std::function<QSize()> savedDesktop_;
};

TEST_F(AnalysisLogPagesTest, AFat32AnalysisComesBackFromItsLog)
{
    RoundTrip("fat32.img", "vfat");
}

TEST_F(AnalysisLogPagesTest, AnNtfsAnalysisComesBackFromItsLog)
{
    RoundTrip("ntfs-main.img", "ntfs3");
}

// Formatted recovery of re-made volumes: the log of what the signature scans found.
TEST_F(AnalysisLogPagesTest, AFormattedFat32AnalysisComesBackFromItsLog)
{
    RoundTrip("fat32-formatted.img", "vfat", true);
}

TEST_F(AnalysisLogPagesTest, AFormattedNtfsAnalysisComesBackFromItsLog)
{
    RoundTrip("ntfs-formatted.img", "ntfs3", true);
}

TEST_F(AnalysisLogPagesTest, AFatPartitionSearchComesBackFromItsLog)
{
    PartitionRoundTrip(0, QStringLiteral("File System 2 - FAT32"));
}

TEST_F(AnalysisLogPagesTest, AnNtfsPartitionSearchComesBackFromItsLog)
{
    PartitionRoundTrip(2, QStringLiteral("File System 1 - NTFS"));
}

// The FAT16 file system whose boot sector is gone, found through its folders.
TEST_F(AnalysisLogPagesTest, AFileSystemFoundThroughItsFoldersComesBackFromTheLog)
{
    PartitionRoundTrip(0, QStringLiteral("File System 3 - FAT16"));
}

TEST_F(AnalysisLogPagesTest, AFatPartitionSearchsResultsComeBackFromTheirLog)
{
    PartitionRoundTrip(0, QStringLiteral("File System 2 - FAT32"), true);
}

TEST_F(AnalysisLogPagesTest, AnNtfsPartitionSearchsResultsComeBackFromTheirLog)
{
    PartitionRoundTrip(2, QStringLiteral("File System 1 - NTFS"), true);
}

TEST_F(AnalysisLogPagesTest, AfterAResultsLogTheFileSystemsChosenAgainAreRead)
{
    for (const char *again : {"File System 2 - FAT32", "File System 1 - FAT16"}) {
        SCOPED_TRACE(again);
        PartitionRoundTrip(0, QStringLiteral("File System 2 - FAT32"), true, QString::fromLatin1(again));
        if (HasFatalFailure())
            return;
    }
}

// Saved on the partition list page once a file system was read, the log still brings it back.
TEST_F(AnalysisLogPagesTest, APartitionSearchSavedAfterItsSecondPassComesBack)
{
    const struct {
        int combo;
        const char *chosen;
    } rows[] = {{0, "File System 2 - FAT32"}, {2, "File System 1 - NTFS"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.chosen);
        PartitionRoundTrip(r.combo, QString::fromLatin1(r.chosen), false, QString(), true);
        if (HasFatalFailure())
            return;
    }
}

// The one NTFS file system chosen twice, the log saved after that (with the candidates kept for
// another choice) and loaded again.
TEST_F(AnalysisLogPagesTest, AnNtfsFileSystemChosenTwiceIsReadBothTimesAndFromTheLog)
{
    PartitionRoundTrip(2, QStringLiteral("File System 1 - NTFS"), false, QStringLiteral("File System 1 - NTFS"), true);
}

// Save Log pressed twice starts one writer; Back pressed while it runs (its file dialog still
// open) frees the lists only once the log is written whole.
// A range without any file system: the partition search finds none, its list offers the range
// itself; its files found by their content are saved byte for byte from the results page, and
// the log saved there brings the same records, tree and files back through the pages.
TEST_F(AnalysisLogPagesTest, FilesByContentOfARangeAreSavedExactAndComeBackFromTheirLog)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("carve-raw.img"));
    disk_ = FixturePath(QStringLiteral("carve-raw.img"));
    NewRun();
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
    const QString content = QStringLiteral("Files by content");
    const QString direct = TempPath(QStringLiteral("saved/direct")), fromLog = TempPath(QStringLiteral("saved/log"));
    PassPlan plan{SourcePageControl::Next, QString(), TempPath(QStringLiteral("logs/content")), direct, 0, content, true};
    plan.searchFor = QStringLiteral("FAT32");
    const PassOutcome searched = RunPass(plan);
    ASSERT_TRUE(searched.sawPartitionList && searched.sawResults && searched.stepsDone);
    EXPECT_EQ(searched.foundItems, QStringList{content});
    // The search ran to its end: the notice says the whole range was searched, not "till now".
    EXPECT_EQ(searched.messages.filter(QRegularExpression(QStringLiteral(
                  "^Tandrel has searched the whole range \\(sectors \\d+ to \\d+\\) and has not recognised any "
                  "partition in it\\.$"))).size(),
              1)
        << qPrintable(searched.messages.join(" | "));
    EXPECT_FALSE(searched.messages.contains(QStringLiteral(
        "Tandrel has not recognised any partition till now. It is recommended to complete this process.")));
    EXPECT_TRUE(searched.tree.filter(QStringLiteral("/Found by type/JPEG")).size() == 1)
        << qPrintable(searched.tree.join(" | "));

    // Every file of the range (the source page's range starts past sector 0), byte for byte,
    // in the folder of its kind, named by its sector from the range's start.
    const uint64_t start = SourceSelection.PartitionStartLba;
    QFile table(disk_ + QStringLiteral(".carve.tsv"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const QStringList saved = TreeBelow(direct);
    int files = 0;
    while (!table.atEnd()) {
        const QStringList p = QString::fromUtf8(table.readLine()).trimmed().split(QLatin1Char('\t'));
        ASSERT_EQ(p.size(), 7);
        if (p[1].toULongLong() < start)
            continue;
        const QString name = QStringLiteral("Found by type/%1/f%2.%3").arg(p[4]).arg(p[1].toULongLong() - start).arg(p[5]);
        const QStringList found = saved.filter(name);
        ASSERT_EQ(found.size(), 1) << qPrintable(name) << " in " << qPrintable(saved.join(QLatin1Char(' ')));
        QFile f(direct + QLatin1Char('/') + found[0]);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex(), p[3].toLatin1())
            << qPrintable(name);
        ++files;
    }
    EXPECT_GT(files, 20);
    int savedFiles = 0;
    for (const QString &p : saved)
        savedFiles += !p.endsWith(QLatin1Char('/'));
    EXPECT_EQ(savedFiles, files);

    const QString log = TempPath(QStringLiteral("logs/CONTENT.kvtl"));
    ASSERT_TRUE(QFileInfo::exists(log));
    NewRun();
    const PassOutcome loaded = RunPass({SourcePageControl::LoadLog, log, QString(), fromLog, -1, QString()});
    ASSERT_TRUE(loaded.sawPartitionList && loaded.sawResults && loaded.stepsDone);
    EXPECT_EQ(loaded.foundItems, searched.foundItems);
    EXPECT_EQ(loaded.tree, searched.tree);
    EXPECT_EQ(RowDifferences(searched.rows, loaded.rows), QStringList());
    EXPECT_TRUE(loaded.title.endsWith(QStringLiteral(" - Partition Data Recovery"))) << qPrintable(loaded.title);
    EXPECT_EQ(WizardModes.LoadLogMode, 0);
    CheckSameFilesSaved(direct, fromLog, searched, loaded);
}

// Beside the file systems found, the range's own entry lists only what the content pass finds,
// and a file system chosen before or after it shows the same tree as without it.
TEST_F(AnalysisLogPagesTest, TheRangesEntryBesideTheFileSystemsFound)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("disk-lost.img"));
    disk_ = FixturePath(QStringLiteral("disk-lost.img"));
    const QString content = QStringLiteral("Files by content"), fat32 = QStringLiteral("File System 2 - FAT32");
    NewRun();
    const PassOutcome fatFirst = RunPass({SourcePageControl::Next, QString(), QString(), QString(), 0, fat32, false, content});
    ASSERT_TRUE(fatFirst.sawResults && fatFirst.stepsDone);
    ASSERT_FALSE(fatFirst.foundItems.isEmpty());
    EXPECT_EQ(fatFirst.foundItems.last(), content);
    NewRun();
    const PassOutcome contentFirst =
        RunPass({SourcePageControl::Next, QString(), QString(), QString(), 0, content, false, fat32});
    ASSERT_TRUE(contentFirst.sawResults && contentFirst.stepsDone);
    EXPECT_GT(fatFirst.tree.size(), 5);
    EXPECT_EQ(contentFirst.againTree, fatFirst.tree);
    EXPECT_EQ(contentFirst.tree, fatFirst.againTree);
    for (const QString &path : contentFirst.tree)
        EXPECT_TRUE(path.startsWith(QStringLiteral("/Found by type"))) << qPrintable(path);
}

// The partition list's log saved after the range's own entry ran: loaded, the list offers it
// again and the same files come from it.
TEST_F(AnalysisLogPagesTest, ASearchSavedAfterItsFilesByContentComesBack)
{
    for (const char *fs : {"FAT32", "NTFS"}) {
        SCOPED_TRACE(fs);
        PartitionRoundTrip(-1, QStringLiteral("Files by content"), false, QString(), true,
                           QStringLiteral("carve-raw.img"), QString::fromLatin1(fs));
        if (HasFatalFailure())
            return;
    }
}

TEST_F(AnalysisLogPagesTest, BackWaitsForTheOneLogWriterOfThePartitionList)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("disk-lost.img"));
    disk_ = FixturePath(QStringLiteral("disk-lost.img"));
    NewRun();
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
    WizardDriver driver;
    driver.saveLogAs = TempPath(QStringLiteral("logs/busy"));
    uint32_t folders = 0, files = 0;
    bool running = false, freedAfter = false;
    driver.OnPartitionList([&](ExhaustiveDisplayPartitionInformation &page) {
        folders = FolderCandidateCount;
        files = FileCandidateCount;
        page.Control<QAbstractButton>(PartitionPageControl::SaveLogButton)->click();
        page.Control<QAbstractButton>(PartitionPageControl::SaveLogButton)->click();
        running = SaveLogRunning();
        page.Control<QAbstractButton>(PartitionPageControl::BackButton)->click();
        freedAfter = !SaveLogRunning() && PartitionRecordList.head == nullptr;
    });
    RunFromSourcePage(SourcePageControl::Next, 0);
    EXPECT_TRUE(driver.StepsDone());
    EXPECT_TRUE(running);
    EXPECT_TRUE(freedAfter);
    EXPECT_EQ(driver.fileDialogs, 1);
    ASSERT_GT(folders, 0u);
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    QString error;
    ASSERT_TRUE(ReadAnalysisLogHeader(TempPath(QStringLiteral("logs/BUSY.kvtl")), &header, &layout, &error))
        << qPrintable(error);
    EXPECT_EQ(header.kind, 1);
    EXPECT_EQ(layout.folderCandidates, folders);
    EXPECT_EQ(layout.fileCandidates, files);
    EXPECT_GE(header.partitions.size(), 3u);
}

TEST_F(AnalysisLogPagesTest, LogsThatDoNotFitAreRefusedWithTheirMessage)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    image_ = FixturePath(QStringLiteral("fat32.img"));
    kernelFs_ = QStringLiteral("vfat");
    NewRun();
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
    ASSERT_TRUE(RunPass(SourcePageControl::Next, QString(), TempPath(QStringLiteral("logs/good"))).sawResults);
    const QByteArray good = ReadFileBytes(TempPath(QStringLiteral("logs/GOOD.kvtl")));
    ASSERT_GT(good.size(), 200);
    // Saved again under the same name, the existing log is asked about first.
    NewRun();
    const PassOutcome twice = RunPass(SourcePageControl::Next, QString(), TempPath(QStringLiteral("logs/Good")));
    ASSERT_EQ(twice.questions.filter(QStringLiteral("already exists")).size(), 1) << qPrintable(twice.questions.join(" | "));
    EXPECT_TRUE(ReadFileBytes(TempPath(QStringLiteral("logs/GOOD.kvtl"))) == good);

    QByteArray otherLetter = good;
    otherLetter[69] = 'Q';  // the drive letter of a log with an empty model
    QByteArray foreign = good;
    foreign[0] = 'X';
    // The sector size of a log with an empty model, at 70.
    auto withSectorSize = [&](uint32_t size) {
        QByteArray b = good;
        for (int i = 0; i < 4; ++i)
            b[70 + i] = char(size >> (8 * i));
        return b;
    };
    ASSERT_TRUE(withSectorSize(512) == good);
    const struct {
        const char *what;
        QByteArray bytes;
        QString selectedModel;
        QString message;
    } rows[] = {
        {"another disk's model", good, QStringLiteral("Other Disk 1TB"), QStringLiteral("Please select proper device.")},
        {"a drive that is not here", otherLetter, QString(), QStringLiteral("Please select proper device.")},
        {"not a log", foreign, QString(), QStringLiteral("This file is not a log file of this program.")},
        {"cut short", good.left(good.size() - 3), QString(), QStringLiteral("Log file is not valid. Invalid seeking. .")},
        {"sectors of 3 bytes", withSectorSize(3), QString(), QStringLiteral("Log file is not valid. Invalid seeking. .")},
        {"sectors of 65536 bytes", withSectorSize(65536), QString(),
         QStringLiteral("Log file is not valid. Invalid seeking. .")},
        {"sectors of 2^31 - 1 bytes", withSectorSize(0x7FFFFFFF), QString(),
         QStringLiteral("Log file is not valid. Invalid seeking. .")},
        {"sectors of 4096 bytes on a disk of 512", withSectorSize(4096), QString(),
         QStringLiteral("Log file is not valid. Invalid seeking. .")},
        {"cancelled", good, QString(), QString()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        NewRun();
        const QString path = TempPath(QStringLiteral("logs/case.kvtl"));
        ASSERT_TRUE(WriteFileBytes(path, r.bytes));
        SourceSelection.SelectedDiskModel = r.selectedModel;
        const PassOutcome out = RunPass(SourcePageControl::LoadLog, r.message.isNull() ? QString() : path, QString());
        EXPECT_FALSE(out.sawResults);
        EXPECT_EQ(out.messages, r.message.isNull() ? QStringList() : QStringList{r.message});
        EXPECT_EQ(WizardModes.LoadLogMode, 0);
        EXPECT_EQ(FolderRecordCount(), 0u);
        EXPECT_EQ(FileRecordCount(), 0u);
    }
}

// The log of a partition of a virtual disk file, loaded from the source page of a new run while
// another drive is selected: the file is the source again, and the files saved from the scan
// are saved from the log with the same bytes.
TEST_F(AnalysisLogPagesTest, AVirtualDiskLogOpensItsFileAgainAndSavesTheSameFiles)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr.qcow2"));
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    image_ = FixturePath(QStringLiteral("fat32.img"));
    kernelFs_ = QStringLiteral("vfat");
    NewRun();
    // The first scan and save run without pages: their messages are not shown.
    UiHooks().information = [](const QString &) {};
    const QString file = VirtualFixture("mbr.qcow2");
    const QString direct = TempPath(QStringLiteral("saved/direct")), fromLog = TempPath(QStringLiteral("saved/log"));
    const QString log = TempPath(QStringLiteral("VM.kvtl"));
    ScanVirtualDiskIntoLog(file, direct, log);
    if (HasFatalFailure())
        return;

    NewRun();
    ASSERT_EQ(SourceSelection.IsVirtualDisk, 0);
    const PassOutcome loaded = RunPass(SourcePageControl::LoadLog, log, QString(), fromLog);
    ASSERT_TRUE(loaded.sawResults) << qPrintable(loaded.messages.join(" | "));
    EXPECT_TRUE(loaded.stepsDone);
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 1);
    EXPECT_EQ(SourceSelection.VirtualDiskKind, 'C');
    EXPECT_EQ(VirtualFilePath, file);
    EXPECT_FALSE(loaded.messages.contains(QStringLiteral("Please select proper device.")));
    EXPECT_TRUE(loaded.copyErrors.isEmpty());
    // The page saves every file checked, the scan without pages what its selection saves: each
    // of those comes back with the same bytes.
    EXPECT_GT(TreeBelow(direct).size(), 10);
    EXPECT_EQ(FolderDifferences(direct, fromLog).filter(QRegularExpression(QStringLiteral("^(only in %1|other bytes)")
                                                                               .arg(QRegularExpression::escape(direct)))),
              QStringList());
}

// After Load Log of such a log the source tree shows its disk as the virtual path dialog's open
// of that file shows it, once: beside nothing, after that file was opened through the dialog,
// and in place of another file of its format.
TEST_F(AnalysisLogPagesTest, AVirtualDiskLogShowsItsDiskInTheSourceTreeOnce)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr.qcow2"));
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr-zstd.qcow2"));
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    image_ = FixturePath(QStringLiteral("fat32.img"));
    kernelFs_ = QStringLiteral("vfat");
    NewRun();
    UiHooks().information = [](const QString &) {};
    const QString file = VirtualFixture("mbr.qcow2");
    const QString log = TempPath(QStringLiteral("VM.kvtl"));
    ScanVirtualDiskIntoLog(file, QString(), log);
    if (HasFatalFailure())
        return;

    NewRun();
    QStringList opened;
    {
        DeletedFilesRecovery page;
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        ASSERT_TRUE(WaitUntil([&] { return page.TreeBuilt(); }));
        OpenThroughVirtualPathDialog(page, file);
        opened = TreePaths(page.Tree()->VirtualDiskItem);
    }
    ASSERT_GE(opened.size(), 3) << qPrintable(opened.join(" | "));
    EXPECT_EQ(opened.first(), '/' + file);

    for (const QString &before : {QString(), file, VirtualFixture("mbr-zstd.qcow2")}) {
        NewRun();
        PassPlan plan;
        plan.startButton = SourcePageControl::LoadLog;
        plan.openLog = log;
        if (!before.isEmpty())
            plan.beforeStart = [before](DeletedFilesRecovery &page) { OpenThroughVirtualPathDialog(page, before); };
        const PassOutcome loaded = RunPass(plan);
        EXPECT_TRUE(loaded.sawResults) << qPrintable(before);
        EXPECT_TRUE(loaded.stepsDone) << qPrintable(before);
        EXPECT_EQ(loaded.virtualDisks, opened) << qPrintable(before);
        EXPECT_EQ(SourceSelection.IsVirtualDisk, 1) << qPrintable(before);
        EXPECT_EQ(VirtualFilePath, file) << qPrintable(before);
        EXPECT_EQ(ReadGeometryValue(GeometryValue::Model, SourceSelection.CurrentDiskIndex), file) << qPrintable(before);
    }
}

} // namespace
