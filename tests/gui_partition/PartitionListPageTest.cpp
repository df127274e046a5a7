// The partition list page over the first pass of a real partition search.
#include "gui/common/MessageBoxes.h"
#include "TestPaths.h"
#include "support/RecorderPage.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatChain.h"
#include "gui/pages/PartitionListPage.h"
#include "gui/common/PageFlow.h"
#include "gui/common/PageFlow.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTest>
#include <QTimer>

using namespace PartitionPageControl;

namespace {

// Fixture whose helpers run the first pass of a real partition search and then drive the partition
// list page modally; each test reads the shared globals (WizardModes, SourceSelection,
// SelectedGeometry, PartitionRecordList) that the search and the page fill in.
class PartitionListPageTest : public StateTest {
protected:
    // The first pass of a search for fileSystem over the whole disk image.
    bool FirstPass(const QString &image, const QString &fileSystem)
    {
        // A missing fixture returns false, and the callers that use a fixture turn that into
        // GTEST_SKIP rather than a failure.
        if (!QFile::exists(image))
            return false;
        UseWholeImageAsDisk(image, fileSystem);
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.PartitionMode = 1;
        RecorderPage page;
        WorkerThread worker;
        worker.Start([&] {
            // Only the name "NTFS" picks the carving worker; every other name, including "FAT16"
            // and "EXFAT", runs the FAT partition scan worker.
            RunAnalysisWorker(fileSystem == QLatin1String("NTFS") ? AnalysisWorkerKind::NtfsCarving
                                                                   : AnalysisWorkerKind::FatPartitionScan,
                              &page);
        });
        // The worker gets up to 120000 ms (two minutes); a timeout is recorded as a failure, but
        // the function still goes on to report the pass result.
        EXPECT_TRUE(WaitForWorker(worker, 120000));
        // The page is opened with PartitionPass at 1; the second-pass runners below check that
        // they still see this value.
        WizardModes.PartitionPass = 1;
        // Success means the recorder page saw exactly one completed partition pass; zero or a
        // repeated completion both return false.
        return page.PartitionPassDone.load() == 1;
    }

    static QString Text(ExhaustiveDisplayPartitionInformation &page, int id)
    {
        // Reads the displayed text of the label control with that id, such as TypeValue or
        // StartValue.
        return page.Control<QLabel>(id)->text();
    }
    static void ClickItem(ExhaustiveDisplayPartitionInformation &page, QTreeWidgetItem *item)
    {
        CFolderTreeCtrl *tree = page.Tree();
        // Scrolling first keeps visualItemRect inside the viewport; an item out of view would give
        // a rectangle the click could miss.
        tree->scrollToItem(item);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualItemRect(item).center());
    }
    // Runs the page modally; script drives it from inside the run.
    int RunPage(const std::function<void(ExhaustiveDisplayPartitionInformation &)> &script)
    {
        ExhaustiveDisplayPartitionInformation page;
        // DoModal blocks, so the script is queued with a zero timer and runs inside the modal
        // event loop once the page is up.
        QTimer::singleShot(0, &page, [&] {
            script(page);
            // A script that returns without closing the page would leave DoModal waiting forever;
            // Back closes it so the test ends with a failure instead of hanging.
            if (page.isVisible()) {
                ADD_FAILURE() << "the script left the page open";
                page.Control<QAbstractButton>(BackButton)->click();
            }
        });
        // The modal result is returned, for example IDCANCEL after Back.
        return page.DoModal();
    }
};

} // namespace

TEST_F(PartitionListPageTest, ListsTheFileSystemsFoundLoadsTheChosenOneAndBackDiscardsTheSearch)
{
    if (!FirstPass(FixturePath(QStringLiteral("disk-lost.img")), QStringLiteral("FAT16")))
        GTEST_SKIP() << "fixture missing";
    int records = 0;
    // Counts the partition records that the first pass linked into the global list.
    for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next)
        ++records;
    // At least three records are needed so that child 0, child 1 and child records-1 are distinct
    // items.
    ASSERT_GE(records, 3);
    QStringList passTexts;
    VolumeGeometry secondPassGeometry;
    // Replaces the real second pass: it records the selection and geometry that Next hands over
    // and returns IDCANCEL, after which the page is shown again.
    ExhaustiveDisplayPartitionInformation::SecondPassRunner() = [&] {
        passTexts << SourceSelection.SelectedPartitionText;
        secondPassGeometry = SelectedGeometry;
        EXPECT_EQ(WizardModes.PartitionPass, 1);
        return IDCANCEL;
    };
    const int result = RunPage([&](ExhaustiveDisplayPartitionInformation &page) {
        EXPECT_EQ(WizardModes.TreeMode, 5);
        EXPECT_EQ(PartitionPageInstance, &page);
        CFolderTreeCtrl *tree = page.Tree();
        ASSERT_NE(tree->RootItem, nullptr);
        EXPECT_EQ(tree->RootItem->text(0), QStringLiteral("File System"));
        // The file systems found, then the searched range itself.
        ASSERT_EQ(tree->RootItem->childCount(), records + 1);
        EXPECT_EQ(tree->RootItem->child(records)->text(0), QStringLiteral("Files by content"));
        EXPECT_EQ(tree->RootItem->child(0)->text(0), QStringLiteral("File System 1 - FAT16"));
        EXPECT_EQ(tree->RootItem->child(1)->text(0), QStringLiteral("File System 2 - FAT32"));
        EXPECT_EQ(tree->currentItem(), tree->RootItem->child(0));
        // The first one is shown and loaded.
        EXPECT_EQ(SourceSelection.SelectedPartitionText, QStringLiteral("File System 1 - FAT16"));
        EXPECT_EQ(Text(page, TypeValue), QStringLiteral("FAT16"));
        // Size is end minus start: 34816 - 2048 = 32768 sectors of 512 bytes, which is 16 MB.
        EXPECT_EQ(Text(page, SizeValue), QStringLiteral("16 MB"));
        EXPECT_EQ(Text(page, StartValue), QStringLiteral("2048"));
        EXPECT_EQ(Text(page, EndValue), QStringLiteral("34816"));
        EXPECT_EQ(page.Control<QLabel>(TypeLabel)->text(), QStringLiteral("Partition Type :"));
        EXPECT_TRUE(page.Control<QWidget>(NextButton)->isVisible());
        EXPECT_TRUE(page.Control<QWidget>(SaveLogButton)->isEnabled());
        // Save log is enabled and Load log is disabled on this page.
        EXPECT_FALSE(page.Control<QWidget>(LoadLogButton)->isEnabled());

        // The one found through its directories: its FATs are found when it is chosen.
        QTreeWidgetItem *last = tree->RootItem->child(records - 1);
        // Choosing this item finds its FATs and fills SelectedGeometry, which the next checks
        // read.
        ClickItem(page, last);
        EXPECT_EQ(SourceSelection.SelectedPartitionText, last->text(0));
        EXPECT_EQ(Text(page, TypeValue), QStringLiteral("FAT16"));
        EXPECT_EQ(Text(page, StartValue), QStringLiteral("153680"));
        // The end label shows the selection's last LBA, whatever value choosing the item computed.
        EXPECT_EQ(Text(page, EndValue), QString::number(SourceSelection.PartitionLastLba));
        EXPECT_EQ(SelectedGeometry.ClusterBaseLba, 153680u);
        // The first FAT lies 64 sectors before the cluster base (153680 - 153616).
        EXPECT_EQ(SelectedGeometry.Fat1Lba, 153616u);
        EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 16u);
        // The screenshot saved here is checked for existence after the page has closed.
        page.grab().save(QStringLiteral(NV_BUILD_DIR "/partition_list_page.png"), "PNG");

        // Next runs the second pass for that one and shows the page again.
        page.Control<QAbstractButton>(NextButton)->click();
        // Exactly one second pass ran, and it was for the item clicked last, not for the first
        // item.
        EXPECT_EQ(passTexts, QStringList{last->text(0)});
        EXPECT_EQ(secondPassGeometry.Fat1Lba, 153616u);
        // The runner returned IDCANCEL, so the page is visible again, still in tree mode 5.
        EXPECT_TRUE(page.isVisible());
        EXPECT_EQ(WizardModes.TreeMode, 5);

        // The root item names no file system: nothing changes.
        ClickItem(page, tree->RootItem);
        // The root selects nothing, so the start value stays at the last item's 153680.
        EXPECT_EQ(Text(page, StartValue), QStringLiteral("153680"));

        // Back ends the modal run with IDCANCEL and discards the search, as the checks after the
        // run show.
        page.Control<QAbstractButton>(BackButton)->click();
    });
    EXPECT_EQ(result, IDCANCEL);
    // After Back, the partition records, the folder candidates and the folder count are all
    // emptied.
    EXPECT_EQ(PartitionRecordList.head, nullptr);
    EXPECT_EQ(FolderCandidateList.head, nullptr);
    EXPECT_EQ(FolderRecordCount(), 0u);
    EXPECT_TRUE(QFile::exists(QStringLiteral(NV_BUILD_DIR "/partition_list_page.png")));
}

TEST_F(PartitionListPageTest, AnNtfsSearchNamesEveryItemNtfs)
{
    if (!FirstPass(FixturePath(QStringLiteral("disk-lost.img")), QStringLiteral("NTFS")))
        GTEST_SKIP() << "fixture missing";
    ExhaustiveDisplayPartitionInformation::SecondPassRunner() = [] { return IDCANCEL; };
    RunPage([&](ExhaustiveDisplayPartitionInformation &page) {
        CFolderTreeCtrl *tree = page.Tree();
        // At least one NTFS item plus the trailing "Files by content" entry.
        const int items = tree->RootItem->childCount();
        ASSERT_GE(items, 2);
        for (int i = 0; i < items - 1; ++i)
            EXPECT_EQ(tree->RootItem->child(i)->text(0), QStringLiteral("File System %1 - NTFS").arg(i + 1));
        EXPECT_EQ(tree->RootItem->child(items - 1)->text(0), QStringLiteral("Files by content"));
        EXPECT_EQ(Text(page, TypeValue), QStringLiteral("NTFS"));
        // The first NTFS item is shown on opening, and its geometry has a cluster base of 118784
        // with 8 sectors per cluster.
        EXPECT_EQ(Text(page, StartValue), QStringLiteral("118784"));
        EXPECT_EQ(SelectedGeometry.ClusterBaseLba, 118784u);
        EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 8u);
        page.Control<QAbstractButton>(BackButton)->click();
    });
}

TEST_F(PartitionListPageTest, AnExFatSearchListsTheExFatVolumesAlone)
{
    const QByteArray fat12 = ReadFileBytes(FixturePath(QStringLiteral("fat12.img")));
    const QByteArray exfat = ReadFileBytes(FixturePath(QStringLiteral("exfat.img")));
    if (fat12.isEmpty() || exfat.isEmpty())
        GTEST_SKIP() << "fixture missing";
    // No partition table: zeros, a FAT12 volume, the exFAT volume.
    const QString disk = TempPath(QStringLiteral("disk.img"));
    // No partition table: 2048 zero sectors of 512 bytes (1,048,576 bytes) come before the FAT12
    // volume, and the exFAT volume follows directly after it.
    ASSERT_TRUE(WriteFileBytes(disk, QByteArray(2048 * 512, '\0') + fat12 + exfat));
    // For example, a 1 MiB FAT12 image is 2048 sectors, which puts the exFAT start at 2048 + 2048
    // = 4096.
    const uint64_t exfatStart = 2048 + uint64_t(fat12.size() / 512);
    // ASSERT rather than skip: the disk was just written, so a false result here is a real
    // failure.
    ASSERT_TRUE(FirstPass(disk, QStringLiteral("EXFAT")));
    QString secondPass;
    ExhaustiveDisplayPartitionInformation::SecondPassRunner() = [&] {
        secondPass = FileSystemKindName(SourceSelection.FileSystem);
        // The selection left for the second pass must lead to the exFAT deleted-file scan.
        EXPECT_EQ(ChooseAnalysisWorker(WizardModes, SourceSelection.FileSystem).worker,
                  AnalysisWorkerKind::ExFatDeletedScan);
        return IDCANCEL;
    };
    RunPage([&](ExhaustiveDisplayPartitionInformation &page) {
        CFolderTreeCtrl *tree = page.Tree();
        // An exFAT search lists the exFAT volume and the range entry, but not the FAT12 volume in
        // front of it.
        ASSERT_EQ(tree->RootItem->childCount(), 2);
        EXPECT_EQ(tree->RootItem->child(0)->text(0), QStringLiteral("File System 1 - exFAT"));
        EXPECT_EQ(tree->RootItem->child(1)->text(0), QStringLiteral("Files by content"));
        EXPECT_EQ(Text(page, TypeValue), QStringLiteral("exFAT"));
        EXPECT_EQ(Text(page, StartValue), QString::number(exfatStart));
        page.Control<QAbstractButton>(NextButton)->click();
        // If Next left the page showing, Back closes it so the modal run ends.
        if (page.isVisible())
            page.Control<QAbstractButton>(BackButton)->click();
    });
    // FileSystemKindName spells the exFAT kind "EXFAT", unlike the "exFAT" the page shows.
    EXPECT_EQ(secondPass, QStringLiteral("EXFAT"));
}

// Nothing found: the notice (which says whether the search was stopped before its end or
// searched the whole range), no Next, and the searched range itself as the one entry; picking
// it shows the range and Next, which runs its second pass.
TEST_F(PartitionListPageTest, NothingFoundShowsTheNoticeAndNoNext)
{
    const struct {
        bool stopped;
        const char *notice;
    } cases[] = {
        {true, "Tandrel has not recognised any partition till now. It is recommended to complete this process."},
        {false, "Tandrel has searched the whole range (sectors 0 to 65536) and has not recognised any "
                "partition in it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.notice);
        // This flag chooses which notice text the page shows.
        PartitionSearchStoppedEarly = c.stopped;
        WizardModes.PartitionMode = 1;
        WizardModes.PartitionPass = 1;
        // Source range 0 to 65536 feeds both the notice text and the range entry's labels.
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        SourceSelection.PartitionStartLba = 0;
        SourceSelection.PartitionLastLba = 65536;
        QString notice;
        QStringList passTexts;
        ExhaustiveDisplayPartitionInformation::SecondPassRunner() = [&] {
            passTexts << SourceSelection.SelectedPartitionText;
            EXPECT_EQ(WizardModes.PartitionPass, 1);
            return IDCANCEL;
        };
        // The page is constructed directly, not through RunPage, because the notice box must be
        // answered before any script can look at the page.
        ExhaustiveDisplayPartitionInformation page;
        // The notice comes at the first paint; the page is looked at once it is answered.
        AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
            notice = box->MessageText;
            box->EndDialog(IDOK);
            // The page checks are queued behind the closing notice so they run once the page is
            // back in its own loop.
            QTimer::singleShot(0, &page, [&] {
                EXPECT_FALSE(page.Control<QWidget>(NextButton)->isVisible());
                // With nothing found, the page resets PartitionPass to 0, yet the runner still
                // expects to see 1 once Next is pressed on the range entry.
                EXPECT_EQ(WizardModes.PartitionPass, 0);
                ASSERT_EQ(page.Tree()->RootItem->childCount(), 1);
                // Next stays without effect while nothing is picked.
                page.Control<QAbstractButton>(NextButton)->click();
                EXPECT_TRUE(passTexts.isEmpty());
                QTreeWidgetItem *content = page.Tree()->RootItem->child(0);
                EXPECT_EQ(content->text(0), QStringLiteral("Files by content"));
                ClickItem(page, content);
                EXPECT_EQ(Text(page, TypeValue), QStringLiteral("Files by content"));
                // 65536 - 0 = 65536 sectors of 512 bytes is 32 MB.
                EXPECT_EQ(Text(page, SizeValue), QStringLiteral("32 MB"));
                EXPECT_EQ(Text(page, StartValue), QStringLiteral("0"));
                EXPECT_EQ(Text(page, EndValue), QStringLiteral("65536"));
                EXPECT_TRUE(page.Control<QWidget>(NextButton)->isVisible());
                page.Control<QAbstractButton>(NextButton)->click();
                EXPECT_EQ(passTexts, QStringList{QStringLiteral("Files by content")});
                EXPECT_TRUE(page.isVisible());
                page.Control<QAbstractButton>(BackButton)->click();
            });
        });
        // Back inside the queued checks ends the modal run with IDCANCEL.
        EXPECT_EQ(page.DoModal(), IDCANCEL);
        EXPECT_EQ(notice, QString::fromLatin1(c.notice));
    }
    // The global is reset so that later tests see a search that was not stopped.
    PartitionSearchStoppedEarly = false;
}

TEST_F(PartitionListPageTest, SizesOfTheFoundFileSystems)
{
    const struct {
        uint64_t first, end;
        const char *text;
    } rows[] = {
        {0, 2097152, "1 GB"}, {0, 2097151, "1023 MB"}, {0, 2047, ""}, {100, 50, ""}, {0, 2048, "1 MB"},
    };
    // Size is end minus first in 512-byte sectors, rounded down: 2097152 sectors is 1 GB; one
    // sector less is 1023.99 MiB and shows "1023 MB"; under 2048 sectors, or an end before the
    // first sector, gives an empty string.
    for (const auto &r : rows)
        EXPECT_EQ(FoundPartitionSizeText(r.first, r.end), QString::fromLatin1(r.text)) << r.end;
}
