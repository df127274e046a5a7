// The source page's "Virtual Disk File" entry: the real virtual path dialog opens a file made by
// qemu-img from a fixture disk; the disk shows its partitions, and a partition reads, scans and
// saves as the same partition of the raw disk.
#include "support/SourceTestSupport.h"
#include "diskio/DiskImage.h"
#include "diskio/GeometryCache.h"
#include "engine/Analysis.h"
#include "engine/Records.h"
#include "gui/controls/CHoverButton.h"
#include "gui/pages/AnalysisPage.h"
#include "gui/dialogs/VirtualDiskDialog.h"
#include "gui/pages/SourcePage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"
#include "support/VirtualImages.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <memory>

namespace {

class VirtualSourcePageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        for (const char *name : {"virtual/mbr-zstd.qcow2", "disk-mbr.img"})
            if (!QFile::exists(FixturePath(QString::fromLatin1(name))))
                GTEST_SKIP() << "fixture missing: " << name;
        savedRunners_ = DeletedFilesRecovery::NextPages();
        savedChooser_ = VPath::FileChooser();
        savedDesktop_ = DeletedFilesRecovery::DesktopSize();
        DeletedFilesRecovery::DesktopSize() = [] { return QSize(1920, 1080); };
        VPath::FileChooser() = [this](QWidget *, const QString &) { return chosen; };
        DeletedFilesRecovery::NextPages() = {
            [this] { return Record(); },
            [this] { return Record(); },
            [this] { return Record(); },
        };
        SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), FixturePath(QStringLiteral("disk-mbr.img")));
        SetLogicalDrivesOverride({});
        SetSysBlockFolder(TempPath(QStringLiteral("sys")));
        WizardModes.SelectedRecoveryMode = 1;
        WizardModes.RangeMode = 0;
    }
    void TearDown() override
    {
        page_.reset();
        DeletedFilesRecovery::NextPages() = savedRunners_;
        VPath::FileChooser() = savedChooser_;
        DeletedFilesRecovery::DesktopSize() = savedDesktop_;
        SetResultsBrowserForTesting({});
        StateTest::TearDown();
    }
    int Record()
    {
        runs.push_back(SourceSelection);
        return IDOK;
    }
    void OpenPage()
    {
        page_ = std::make_unique<DeletedFilesRecovery>();
        page_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
        EXPECT_TRUE(WaitUntil([this] { return page_->TreeBuilt(); }));
        page_->activateWindow();
    }
    // Clicks "Virtual Disk File" and answers the virtual path dialog with path.
    void OpenVirtual(const QString &path)
    {
        chosen = path;
        AnswerModal<VPath>([](VPath *dialog) {
            ClickId(dialog, 1003);
            ClickId(dialog, 1);
        });
        ClickItemLabel(page_->Tree(), page_->Tree()->VirtualDiskItem);
    }
    QTreeWidgetItem *Disk0() { return ChildWithText(page_->Tree()->RootItem, QStringLiteral("Disk0")); }
    void PressNext() { ClickButton(page_->Control<CHoverButton>(SourcePageControl::Next)); }
    void ExpectImageEqualsTheRawDisk(QTreeWidgetItem *item);

    std::unique_ptr<DeletedFilesRecovery> page_;
    QString chosen;
    std::vector<SourceSelectionState> runs;

private:
    DeletedFilesRecovery::NextPageRunners savedRunners_;
    std::function<QString(QWidget *, const QString &)> savedChooser_;
    std::function<QSize()> savedDesktop_;
};

TEST_F(VirtualSourcePageTest, AVirtualDiskShowsItsPartitionsAndScansThemAsTheRawDisk)
{
    OpenPage();
    CFolderTreeCtrl *tree = page_->Tree();
    ASSERT_NE(tree->VirtualDiskItem, nullptr);
    EXPECT_EQ(tree->VirtualDiskItem->text(0), QStringLiteral("Virtual Disk File"));
    EXPECT_TRUE(tree->VirtualDiskItem->font(0).bold());
    const QString file = VirtualFixture("mbr-zstd.qcow2");
    OpenVirtual(file);
    ASSERT_EQ(tree->VirtualDiskItem->childCount(), 1);
    QTreeWidgetItem *disk = tree->VirtualDiskItem->child(0);
    EXPECT_EQ(disk->text(0), file);
    EXPECT_EQ(SourceItemOf(disk).kind, SourceItemKind::VirtualDisk);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::MediaType, SourceItemOf(disk).slot), QStringLiteral("Virtual File"));
    // The partitions of the raw disk the file was made from.
    QTreeWidgetItem *raw = Disk0();
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(disk->childCount(), raw->childCount());
    for (int i = 0; i < raw->childCount(); ++i)
        EXPECT_EQ(disk->child(i)->text(0), raw->child(i)->text(0));
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 1);
    EXPECT_EQ(SourceSelection.VirtualDiskKind, 'C');

    // Each FAT partition scanned for deleted data, from the file and from the raw disk: the
    // same records. The real analysis page runs the real scan.
    DeletedFilesRecovery::NextPages().analysis = [] {
        RecoveryAnalysis page;
        return page.DoModal();
    };
    SetResultsBrowserForTesting([] {});
    // What each found is saved, from the disk it was found on: the same files, byte for byte.
    for (int partition : {0, 1}) {
        uint32_t counts[2][2] = {};
        QString saved[2];
        for (int from = 0; from < 2; ++from) {
            ClickItemLabel(tree, (from == 0 ? disk : Disk0())->child(partition));
            EXPECT_EQ(SourceSelection.IsVirtualDisk, from == 0 ? 1 : 0);
            PressNext();
            counts[from][0] = FileRecordCount();
            counts[from][1] = FolderRecordCount();
            saved[from] = TempPath(QStringLiteral("saved-%1-%2").arg(partition).arg(from));
            HeadlessSavingSink sink;
            RunHeadlessSaving(WholeResultsTree(FoundRootId(WorkingFileSystem)), saved[from], &sink);
            FreeFileRecords();
            FreeFolderRecords();
        }
        EXPECT_GT(counts[1][0], 0u) << partition;
        EXPECT_EQ(counts[0][0], counts[1][0]) << partition;
        EXPECT_EQ(counts[0][1], counts[1][1]) << partition;
        EXPECT_FALSE(TreeBelow(saved[1]).isEmpty()) << partition;
        EXPECT_EQ(FolderDifferences(saved[0], saved[1]), QStringList()) << partition;
    }
}

// Imaging mode: copies the disk of item (a child of "Virtual Disk File") into a raw image, which
// must equal the disk the fixture files were made from.
void VirtualSourcePageTest::ExpectImageEqualsTheRawDisk(QTreeWidgetItem *item)
{
    ClickItemLabel(page_->Tree(), item);
    MessageCatcher boxes;
    PressNext();
    EXPECT_TRUE(boxes.Take().isEmpty());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].IsVirtualDisk, 1);
    EXPECT_EQ(runs[0].PartitionStartLba, 0u);
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = TempPath(QStringLiteral("DiskImage.dmg"));
    const DiskImageResult copied = CopyDiskImage(DiskImageHooks());
    EXPECT_EQ(copied.end, DiskImageEnd::Completed);
    EXPECT_EQ(copied.unread, 0u);
    EXPECT_TRUE(ReadFileBytes(TempPath(QStringLiteral("DiskImage0.dmg")))
                == ReadFileBytes(FixturePath(QStringLiteral("disk-mbr.img"))));
}

void SetImagingMode()
{
    WizardModes.SelectedRecoveryMode = 5;
    WizardModes.RangeMode = 1;
    WizardModes.CreateImageMode = 1;
}

TEST_F(VirtualSourcePageTest, ImagingModeCopiesTheVirtualDiskIntoARawImage)
{
    SetImagingMode();
    OpenPage();
    ASSERT_NE(page_->Tree()->VirtualDiskItem, nullptr);
    OpenVirtual(VirtualFixture("mbr-stream.vmdk"));
    ASSERT_EQ(page_->Tree()->VirtualDiskItem->childCount(), 1);
    ExpectImageEqualsTheRawDisk(page_->Tree()->VirtualDiskItem->child(0));
}

// Files of other formats opened after it leave the first disk open: it still reads whole.
TEST_F(VirtualSourcePageTest, AVirtualDiskStillReadsAfterFilesOfOtherFormatsAreOpened)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr-stream.vmdk"));
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr.parallels"));
    SetImagingMode();
    OpenPage();
    QTreeWidgetItem *files = page_->Tree()->VirtualDiskItem;
    ASSERT_NE(files, nullptr);
    const QString qcow = VirtualFixture("mbr-zstd.qcow2");
    OpenVirtual(qcow);
    OpenVirtual(VirtualFixture("mbr-stream.vmdk"));
    OpenVirtual(VirtualFixture("mbr.parallels"));
    ASSERT_EQ(files->childCount(), 3);
    QTreeWidgetItem *first = ChildWithText(files, qcow);
    ASSERT_NE(first, nullptr);
    ExpectImageEqualsTheRawDisk(first);
}

}  // namespace
