/*
 * Drives the source page (DeletedFilesRecovery) end to end against disk image fixtures. Device
 * names are redirected to fixture files, logical drives and sysfs models are faked, and the page's
 * static hooks for the next pages, the image folder chooser and the desktop size are replaced in
 * SetUp and restored in TearDown. Each test opens the page through OpenPage, which waits for the
 * disk tree, then clicks items and buttons. It checks the shared SourceSelection, geometry and
 * wizard state, the panel lines, the pie chart and any message boxes. The next-page runners log
 * the state they find into RunRecord lists, except where a test puts a real page back.
 */
#include "support/SourceTestSupport.h"
#include "TestPaths.h"
#include "gui/app/MainPage.h"
#include "gui/common/MessageBoxes.h"
#include "diskio/DiskImage.h"
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/PartitionTable.h"
#include "engine/Records.h"
#include "gui/pages/AnalysisPage.h"
#include "gui/pages/SourcePage.h"
#include "gui/common/DiskCount.h"
#include "platform/DeviceMap.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CPieChartWnd.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

using namespace SourcePageControl;

namespace {
// What a page run by Next found when it started.
struct RunRecord {
    // A copy of SourceSelection taken when the runner is called, so later changes by the page do
    // not show in it.
    SourceSelectionState selection;
    VolumeGeometry geometry;
    WizardModeState modes;
    // False when the source page had hidden itself before the next page ran.
    bool sourcePageVisible = true;
    // The device path that the selection resolved to while the next page ran.
    QString devicePath;
};

class SourcePageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // A missing fixture skips the test instead of failing it.
        for (const char *name : {"disk-mbr.img", "disk-gpt.img", "fat32.img", "ntfs-main.img", "disk-zero.img"})
            if (!QFile::exists(FixturePath(QString::fromLatin1(name))))
                GTEST_SKIP() << "fixture missing: " << name;
        // The hooks are static and shared, so their current values are kept here and put back in
        // TearDown.
        savedRunners_ = DeletedFilesRecovery::NextPages();
        savedChooser_ = DeletedFilesRecovery::ImageFolderChooser();
        savedDesktop_ = DeletedFilesRecovery::DesktopSize();
        // A fixed 1920 × 1080 desktop gives the page the same layout on any machine. Tests that
        // need a smaller one set their own.
        DeletedFilesRecovery::DesktopSize() = [] { return QSize(1920, 1080); };
        // The chooser returns chosenFolder, so a test picks an image folder by setting that
        // member. An empty string acts as a cancel.
        DeletedFilesRecovery::ImageFolderChooser() = [this](QWidget *) { return chosenFolder; };
        // The three runners log into analysisRuns, partitionListRuns and diskImageRuns, in that
        // order. Each returns IDOK, so the page goes on as if that page had finished.
        DeletedFilesRecovery::NextPages() = {
            [this] { return Record(analysisRuns); },
            [this] { return Record(partitionListRuns); },
            [this] { return Record(diskImageRuns); },
        };
        // Physical drives 0 and 1 read the MBR and GPT fixtures.
        SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), FixturePath(QStringLiteral("disk-mbr.img")));
        SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive1"), FixturePath(QStringLiteral("disk-gpt.img")));
        QDir().mkpath(TempPath(QStringLiteral("mnt-c")));
        // C: is the FAT32 image mounted on mnt-c. D: is the NTFS image with no mount point, and a
        // later test shows that its space cannot be read.
        SetLogicalDrivesOverride({
            {'C', FixturePath(QStringLiteral("fat32.img")), TempPath(QStringLiteral("mnt-c")), QStringLiteral("vfat")},
            {'D', FixturePath(QStringLiteral("ntfs-main.img")), QString(), QStringLiteral("ntfs3")},
        });
        // Models of the fixture disks, as sysfs would give them.
        WriteFileBytes(TempPath(QStringLiteral("sys/disk-mbr.img/device/model")), "FIXTURE MBR DISK\n");
        WriteFileBytes(TempPath(QStringLiteral("sys/disk-gpt.img/device/model")), "FIXTURE GPT DISK\n");
        // Disk models are read from this folder, under each image's file name, instead of the real
        // sysfs.
        SetSysBlockFolder(TempPath(QStringLiteral("sys")));
        // Deleted-data recovery with no range is the default. The range and imaging tests override
        // both values before OpenPage.
        WizardModes.SelectedRecoveryMode = 1;
        WizardModes.RangeMode = 0;
    }
    void TearDown() override
    {
        // The page is destroyed before its hooks are put back.
        page_.reset();
        DeletedFilesRecovery::NextPages() = savedRunners_;
        DeletedFilesRecovery::ImageFolderChooser() = savedChooser_;
        DeletedFilesRecovery::DesktopSize() = savedDesktop_;
        // An empty function takes the results-browser stub back out.
        SetResultsBrowserForTesting({});
        StateTest::TearDown();
    }

    // Copies the shared selection, geometry and modes as they stand when a next page runs, and
    // appends them to runs.
    int Record(std::vector<RunRecord> &runs)
    {
        RunRecord r;
        r.selection = SourceSelection;
        r.geometry = SelectedGeometry;
        r.modes = WizardModes;
        // Visibility is read while the next page runs, which shows whether the source page hid
        // itself first. page_ may be null.
        r.sourcePageVisible = page_ && page_->isVisible();
        r.devicePath = QString::fromLatin1(SourceSelection.CurrentDevicePath());
        runs.push_back(r);
        // IDOK tells the page that the next page completed.
        return IDOK;
    }

    // Creates a fresh page, shows it and waits until it is exposed and its tree is built, then
    // activates it so keys and focus reach it.
    DeletedFilesRecovery &OpenPage()
    {
        page_ = std::make_unique<DeletedFilesRecovery>();
        page_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
        // Disks are counted off the GUI thread and the tree fills only after that, so items must
        // not be touched before TreeBuilt.
        EXPECT_TRUE(WaitUntil([this] { return page_->TreeBuilt(); }));
        page_->activateWindow();
        return *page_;
    }

    CFolderTreeCtrl *Tree() { return page_->Tree(); }
    // Finds a disk item by its text, "Disk" followed by the number, under the physical disks
    // group.
    QTreeWidgetItem *Disk(int n) { return ChildWithText(Tree()->RootItem, QStringLiteral("Disk%1").arg(n)); }
    // Gives null when the disk is missing, so a caller's null check fails instead of crashing.
    QTreeWidgetItem *Partition(int disk, int i) { return Disk(disk) ? Disk(disk)->child(i) : nullptr; }
    QTreeWidgetItem *Drive(const QString &text) { return ChildWithText(Tree()->LogicalDrivesItem, text); }
    // Panel lines are addressed by the numeric ids the page gives them.
    QString Line(int id) { return page_->PanelLine(id)->text(); }
    bool LineShown(int id) { return !page_->PanelLine(id)->isHidden(); }
    QStringList SliceLabels()
    {
        QStringList out;
        for (const auto &s : page_->Chart()->Slices())
            out << s.label;
        return out;
    }
    // When a runner shows a modal page, this call returns only after that page closes.
    void PressNext() { ClickButton(page_->Control<CHoverButton>(Next)); }
    void SetRange(const QString &start, const QString &end, int combo)
    {
        page_->Control<QLineEdit>(StartEdit)->setText(start);
        page_->Control<QLineEdit>(EndEdit)->setText(end);
        page_->Control<QComboBox>(FileSystemCombo)->setCurrentIndex(combo);
    }
    // An image folder whose first chunk is a fixture disk.
    QString ImageFolderOf(const QString &name, const QString &fixture)
    {
        const QString folder = TempPath(name);
        QDir().mkpath(folder);
        // A symbolic link stands in for the first chunk, so no fixture is copied.
        QFile::link(FixturePath(fixture), folder + QStringLiteral("/DiskImage0.dmg"));
        return folder;
    }

    std::unique_ptr<DeletedFilesRecovery> page_;
    QString chosenFolder;
    std::vector<RunRecord> analysisRuns, partitionListRuns, diskImageRuns;

private:
    DeletedFilesRecovery::NextPageRunners savedRunners_;
    std::function<QString(QWidget *)> savedChooser_;
    std::function<QSize()> savedDesktop_;
};

// Takes the file-access overrides from this thread's effective capabilities, so that a root
// test process meets the permission checks a normal user meets. Put back at the end.
class WithoutFileOverride {
public:
    // Only a root process is changed, since any other process holds no override to drop.
    WithoutFileOverride()
    {
        if (::geteuid() != 0)
            return;
        // Version-3 headers read two data structures, the first holding capabilities 0 to 31. Pid
        // 0 means the calling thread.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        // If the current set cannot be read, nothing is dropped and Works reports false for root.
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        // Both capabilities are below 32, so clearing their bits in the first structure's
        // effective set is enough. The permitted set is left alone, so the saved set can be raised
        // again later.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // dropped_ is set only when capset succeeds, and only then does the destructor restore
        // saved_.
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride()
    {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    // True when the process is not root or the drop succeeded. Otherwise a test should skip.
    bool Works() const { return ::geteuid() != 0 || dropped_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};
}

TEST_F(SourcePageTest, TreeListsDisksWithPartitionsDrivesAndTheImageEntry)
{
    DeletedFilesRecovery &page = OpenPage();
    CFolderTreeCtrl *tree = page.Tree();
    ASSERT_NE(tree->ThisPcItem, nullptr);
    EXPECT_EQ(tree->ThisPcItem->text(0), QStringLiteral("This PC"));
    // In the default mode, This PC holds exactly these four groups in this order.
    ASSERT_EQ(tree->ThisPcItem->childCount(), 4);
    EXPECT_EQ(tree->ThisPcItem->child(0)->text(0), QStringLiteral("Physical Disks"));
    EXPECT_EQ(tree->ThisPcItem->child(1)->text(0), QStringLiteral("Logical Drives"));
    EXPECT_EQ(tree->ThisPcItem->child(2)->text(0), QStringLiteral("Disk Image"));
    EXPECT_EQ(tree->ThisPcItem->child(3)->text(0), QStringLiteral("Virtual Disk File"));
    // Every group item is bold. RootItem is the Physical Disks group.
    for (QTreeWidgetItem *group : {tree->ThisPcItem, tree->RootItem, tree->LogicalDrivesItem, tree->DiskImageItem})
        EXPECT_TRUE(group->font(0).bold()) << qPrintable(group->text(0));
    EXPECT_TRUE(tree->ThisPcItem->isExpanded());
    EXPECT_TRUE(tree->RootItem->isExpanded());
    EXPECT_TRUE(tree->LogicalDrivesItem->isExpanded());

    struct DiskCase {
        int slot;
        QStringList partitions;
    };
    // Slot 0 is the MBR fixture with four partitions and slot 1 the GPT fixture with three. Each
    // label gives the file system in parentheses.
    const DiskCase disks[] = {
        {0, {"Partition - 1 ( FAT16 )", "Partition - 2 ( FAT32 )", "Partition - 3 ( NTFS )", "Partition - 4 ( FAT16 )"}},
        {1, {"Partition - 1 ( FAT32 )", "Partition - 2 ( NTFS )", "Partition - 3 ( FAT16 )"}},
    };
    ASSERT_EQ(tree->RootItem->childCount(), 2);
    for (const DiskCase &d : disks) {
        QTreeWidgetItem *disk = Disk(d.slot);
        ASSERT_NE(disk, nullptr) << d.slot;
        EXPECT_TRUE(disk->isExpanded());
        // Each item carries its source data: its kind, its slot and the fixture file the device
        // override resolves to.
        EXPECT_EQ(SourceItemOf(disk).kind, SourceItemKind::Disk);
        EXPECT_EQ(SourceItemOf(disk).slot, d.slot);
        EXPECT_EQ(SourceItemOf(disk).device, FixturePath(d.slot == 0 ? "disk-mbr.img" : "disk-gpt.img"));
        ASSERT_EQ(disk->childCount(), d.partitions.size()) << d.slot;
        for (int i = 0; i < d.partitions.size(); ++i) {
            EXPECT_EQ(disk->child(i)->text(0), d.partitions[i]);
            EXPECT_EQ(SourceItemOf(disk->child(i)).kind, SourceItemKind::Partition);
            EXPECT_EQ(SourceItemOf(disk->child(i)).partition, i);
            // The partition table keeps a pointer back to each partition's tree item.
            EXPECT_EQ(DiskPartitionTable[d.slot].Partitions[i].TreeItem, disk->child(i));
        }
    }
    ASSERT_EQ(tree->LogicalDrivesItem->childCount(), 2);
    EXPECT_EQ(tree->LogicalDrivesItem->child(0)->text(0), QStringLiteral("Local Disk (C:)"));
    EXPECT_EQ(tree->LogicalDrivesItem->child(1)->text(0), QStringLiteral("Local Disk (D:)"));
    EXPECT_EQ(SourceItemOf(tree->LogicalDrivesItem->child(1)).letter, 'D');
    EXPECT_EQ(tree->DiskImageItem->childCount(), 0);
    EXPECT_EQ(tree->currentItem(), tree->ThisPcItem);
    // The page sets TreeMode to 1 once the source tree is built.
    EXPECT_EQ(WizardModes.TreeMode, 1);
    EXPECT_EQ(SourcePageInstance, &page);
    // The title is the program's base title followed by the recovery mode's suffix.
    EXPECT_EQ(page.windowTitle(), ProgramIdentity.BaseWindowTitle + QStringLiteral(" - Deleted Data Recovery"));
}

TEST_F(SourcePageTest, ClicksFillTheSelectionThePanelAndTheChart)
{
    OpenPage();
    const SourceSelectionState &s = SourceSelection;

    // A partition of the second disk.
    ClickItemLabel(Tree(), Partition(1, 1));
    EXPECT_EQ(s.SelectedSourcePath, QStringLiteral("Disk1"));
    EXPECT_EQ(s.SelectedPartitionText, QStringLiteral("Partition - 2 ( NTFS )"));
    EXPECT_EQ(s.CurrentDiskIndex, 1);
    EXPECT_EQ(s.SelectedDiskNumber, 1);
    EXPECT_EQ(s.SelectedPartitionIndex, 1);
    EXPECT_EQ(s.FileSystem, FileSystemKind::Ntfs);
    // The second GPT partition starts at sector 83968, and its last LBA comes from the same table
    // entry.
    EXPECT_EQ(s.PartitionStartLba, 83968u);
    EXPECT_EQ(s.PartitionLastLba, DiskPartitionTable[1].Partitions[1].EndSector);
    EXPECT_GT(s.PartitionLastLba, s.PartitionStartLba);
    EXPECT_EQ(s.IsImageSource, 0);
    EXPECT_EQ(Line(1192), QStringLiteral("Partition Type   : NTFS"));
    EXPECT_EQ(Line(1195), QStringLiteral("Start Sector     : 83968"));
    EXPECT_FALSE(LineShown(1198));
    EXPECT_TRUE(LineShown(1201));
    // The chart shows every partition of the disk and labels the clicked one "Selected".
    EXPECT_EQ(SliceLabels(), QStringList({"Partition 1", "Selected Partition 2", "Partition 3"}));
    EXPECT_EQ(Tree()->currentItem(), Partition(1, 1));
    // The click leaves the focus in the tree, so the arrow keys and Enter act on it next.
    EXPECT_TRUE(Tree()->hasFocus());

    // A logical drive: slot 0 serves its bare boot sector.
    ClickItemLabel(Tree(), Drive(QStringLiteral("Local Disk (C:)")));
    // Once the C++ escapes are read, the device name is \\.\C:, so slot 0 now names the drive
    // instead of a disk.
    EXPECT_STREQ(s.DeviceNameTable[0], "\\\\.\\C:");
    EXPECT_EQ(s.CurrentDiskIndex, 0);
    EXPECT_EQ(s.SelectedDriveLetter, 'C');
    EXPECT_EQ(s.FileSystem, FileSystemKind::Fat32);
    // The drive is read from its own sector 0 up to sector 81920.
    EXPECT_EQ(s.PartitionStartLba, 0u);
    EXPECT_EQ(s.PartitionLastLba, 81920u);
    EXPECT_EQ(Line(1192), QStringLiteral("Volume Name : Local Disk "));
    EXPECT_EQ(Line(1195), QStringLiteral("File System : FAT32"));
    EXPECT_TRUE(LineShown(1199));
    EXPECT_FALSE(LineShown(1201));
    ASSERT_EQ(SliceLabels(), QStringList({"Used Space", "Free Space"}));
    ASSERT_GT(VolumeSpaceBytes.capacity, 0);
    // The used slice is the used share in whole percent plus one. For example, a drive with 1 of 3
    // units used gives trunc(100 × 1 / 3) = 33, plus 1 = 34.
    EXPECT_EQ(page_->Chart()->Slices()[0].share,
              std::trunc(VolumeSpaceBytes.used * 100 / VolumeSpaceBytes.capacity) + 1);

    // The whole first disk: its own table again in the chart, and the cache's values.
    ClickItemLabel(Tree(), Disk(0));
    EXPECT_EQ(s.SelectedSourcePath, QStringLiteral("Disk0"));
    EXPECT_STREQ(s.DeviceNameTable[0], "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(s.SelectedDriveLetter, 0);
    EXPECT_EQ(s.FileSystem, FileSystemKind::Other);
    // For the whole disk, the range runs from sector 63 to 253952, with no partition chosen (index
    // -1) and no file system.
    EXPECT_EQ(s.PartitionStartLba, 63u);
    EXPECT_EQ(s.PartitionLastLba, 253952u);
    EXPECT_EQ(s.SelectedPartitionIndex, -1);
    EXPECT_EQ(Line(1192), QStringLiteral("Physical Disk Number : 0"));
    // The model comes from the faked sysfs file, without its trailing newline.
    EXPECT_EQ(Line(1195), QStringLiteral("Model   : FIXTURE MBR DISK"));
    EXPECT_EQ(Line(1197), QStringLiteral("Media Type   : Fixed hard disk media"));
    // 253952 sectors of 512 bytes make 130023424 bytes, and 130023424 / 1048576 is shown as 124.0
    // MB.
    EXPECT_EQ(Line(1201), QStringLiteral("Disk Size  : 124.0 MB"));
    EXPECT_EQ(s.SelectedDiskModel, QStringLiteral("FIXTURE MBR DISK"));
    EXPECT_EQ(SliceLabels(), QStringList({"Partition 1", "Partition 2", "Partition 3", "Partition 4"}));
    EXPECT_EQ(DiskPartitionTable[0].PartitionCount, 4u);

    // A drive whose space cannot be read: an empty chart.
    ClickItemLabel(Tree(), Drive(QStringLiteral("Local Disk (D:)")));
    EXPECT_EQ(s.FileSystem, FileSystemKind::Ntfs);
    // D: has no mount point, so its capacity reads 0 and no slices are made. The grab shows that
    // the empty chart still paints.
    EXPECT_EQ(Line(1197), QStringLiteral("Capacity : 0"));
    EXPECT_TRUE(page_->Chart()->Slices().isEmpty());
    EXPECT_FALSE(page_->Chart()->grab().isNull());

    // The group items select nothing to read.
    ClickItemLabel(Tree(), Tree()->RootItem);
    EXPECT_EQ(s.SelectedSourcePath, QStringLiteral("Physical Disks"));
    EXPECT_EQ(s.FileSystem, FileSystemKind::Other);
    // A group click sets the file system to Other and the last sector to 0.
    EXPECT_EQ(s.PartitionLastLba, 0u);
}

TEST_F(SourcePageTest, ExpandButtonClicksKeepTheSelection)
{
    OpenPage();
    ClickItemLabel(Tree(), Partition(0, 1));
    // The whole selection is copied before the button click so it can be compared afterwards.
    const SourceSelectionState before = SourceSelection;
    ClickExpandButton(Tree(), Disk(1));
    EXPECT_EQ(SourceSelection.SelectedPartitionText, before.SelectedPartitionText);
    EXPECT_EQ(SourceSelection.PartitionStartLba, before.PartitionStartLba);
    EXPECT_EQ(SourceSelection.PartitionLastLba, before.PartitionLastLba);
    // A click in the source tree leaves the item expanded.
    EXPECT_TRUE(Disk(1)->isExpanded());
    // The page still holds the earlier partition as its selected item.
    EXPECT_EQ(page_->SelectedPartitionItem(), Partition(0, 1));
}

TEST_F(SourcePageTest, ArrowKeysSelectWhatTheyMoveOnto)
{
    OpenPage();
    ClickItemLabel(Tree(), Disk(0));
    // Down moves from the disk to its first partition and selects it as a click would: FAT16
    // starting at 2048.
    QTest::keyClick(Tree(), Qt::Key_Down);
    EXPECT_EQ(Tree()->currentItem(), Partition(0, 0));
    EXPECT_EQ(SourceSelection.SelectedPartitionText, QStringLiteral("Partition - 1 ( FAT16 )"));
    EXPECT_EQ(SourceSelection.FileSystem, FileSystemKind::Fat16);
    EXPECT_EQ(SourceSelection.PartitionStartLba, 2048u);
    EXPECT_EQ(Line(1192), QStringLiteral("Partition Type   : FAT16"));
    // Up returns to the disk and to the disk's panel.
    QTest::keyClick(Tree(), Qt::Key_Up);
    EXPECT_EQ(SourceSelection.SelectedSourcePath, QStringLiteral("Disk0"));
    EXPECT_EQ(Line(1192), QStringLiteral("Physical Disk Number : 0"));
}

TEST_F(SourcePageTest, NextRefusesWhatCannotBeAnalysed)
{
    OpenPage();
    MessageCatcher boxes;
    struct Case {
        std::function<QTreeWidgetItem *()> item;   // null: nothing chosen
        const char *message;
    };
    const Case cases[] = {
        {{}, "Please select Logical Drive."},
        {[this] { return Tree()->LogicalDrivesItem; }, "Please select Logical Drive."},
        {[this] { return Tree()->RootItem; }, "Please select Physical Disk."},
        {[this] { return Disk(0); }, "Select partition type"},
    };
    // The cases run in order on the same page, so each click changes the selection the next case
    // starts from. The first case has no click at all.
    for (const Case &c : cases) {
        if (c.item)
            ClickItemLabel(Tree(), c.item());
        PressNext();
        // MessageCatcher collects boxes instead of showing them. Take returns only the boxes
        // caught since its last call.
        EXPECT_EQ(boxes.Take(), QStringList{QString::fromLatin1(c.message)});
    }
    // No refusal reaches a next page, and the page stays shown.
    EXPECT_TRUE(analysisRuns.empty());
    EXPECT_TRUE(page_->isVisible());

    // Enter while the tree has the focus does what Next does.
    ClickItemLabel(Tree(), Disk(0));
    Tree()->setFocus();
    // Enter in the focused tree runs the same check as Next.
    QTest::keyClick(Tree(), Qt::Key_Return);
    EXPECT_EQ(boxes.Take(), QStringList{QStringLiteral("Select partition type")});
    EXPECT_TRUE(analysisRuns.empty());
}

TEST_F(SourcePageTest, NextReadsTheBootSectorAndRunsTheAnalysis)
{
    OpenPage();
    struct Case {
        int disk, partition;
        const char *fileSystem;
        uint64_t start;
        uint32_t sectorsPerCluster;
        uint64_t fat1OrMft;
    };
    // Each case gives the partition, its file system, its start sector, its sectors per cluster
    // and where FAT 1 or the $MFT lies. For example, the FAT32 case starting at 34816 expects FAT
    // 1 at 34816 + 32 = 34848.
    const Case cases[] = {
        {0, 1, "FAT32", 34816, 1, 34816 + 32},
        {1, 1, "NTFS", 83968, 8, 83968 + 4 * 8},
        {0, 0, "FAT16", 2048, 4, 2048 + 4},
    };
    for (const Case &c : cases) {
        analysisRuns.clear();
        // Set to 3 so that the check below shows Next resetting it to 0.
        BadSectorChoice = 3;
        ClickItemLabel(Tree(), Partition(c.disk, c.partition));
        PressNext();
        ASSERT_EQ(analysisRuns.size(), 1u) << c.fileSystem;
        const RunRecord &r = analysisRuns[0];
        EXPECT_EQ(FileSystemKindName(r.selection.FileSystem), QString::fromLatin1(c.fileSystem));
        EXPECT_EQ(r.selection.PartitionStartLba, c.start);
        EXPECT_EQ(r.selection.CurrentDiskIndex, c.disk);
        // Entry 0 of the device table is PhysicalDrive0 even for the case on disk 1.
        EXPECT_STREQ(r.selection.DeviceNameTable[0], "\\\\.\\PhysicalDrive0");
        EXPECT_EQ(r.selection.IsImageSource, 0);
        EXPECT_EQ(r.modes.PartitionMode, 0);
        EXPECT_EQ(r.modes.PartitionPass, 0);
        // The source page hides itself while the next page runs and shows again once it returns,
        // as checked below.
        EXPECT_FALSE(r.sourcePageVisible);
        EXPECT_EQ(r.geometry.SectorsPerCluster, c.sectorsPerCluster);
        // The NTFS case compares MftLba, and the FAT cases compare Fat1Lba.
        EXPECT_EQ(QString::fromLatin1(c.fileSystem) == "NTFS" ? r.geometry.MftLba : r.geometry.Fat1Lba, c.fat1OrMft);
        EXPECT_EQ(BadSectorChoice.load(), 0);
        EXPECT_TRUE(page_->isVisible());
        EXPECT_EQ(WizardModes.TreeMode, 1);
    }
    // Mode 1 never runs the partition list.
    EXPECT_TRUE(partitionListRuns.empty());
}

TEST_F(SourcePageTest, NextRunsTheRealAnalysisPage)
{
    // The real page with a scan that holds until the test has seen the page on screen.
    DeletedFilesRecovery::NextPages().analysis = [] {
        RecoveryAnalysis page;
        return page.DoModal();
    };
    // The worker blocks on release until the timer has seen the analysis page, so the scan cannot
    // end before the page is looked at.
    std::atomic<bool> release{false};
    AnalysisWorkerProcFor(AnalysisWorkerKind::FatDeletedScan) = [&release](AnalysisPage *page) {
        release.wait(false);
        // Marks the scan as stopped and repaints before returning 1.
        page->StopRequested = 1;
        page->Repaint();
        return 1;
    };
    bool browserRan = false;
    // A flag replaces the results browser, so no real browser opens after the analysis.
    SetResultsBrowserForTesting([&] { browserRan = true; });
    OpenPage();
    ClickItemLabel(Tree(), Partition(0, 1));
    QString title;
    bool sourceHidden = false;
    // PressNext blocks inside the modal analysis page, so the page is inspected from a 10 ms timer
    // that runs within that modal loop.
    auto *timer = new QTimer(page_.get());
    QObject::connect(timer, &QTimer::timeout, [&] {
        if (auto *analysis = qobject_cast<RecoveryAnalysis *>(QApplication::activeModalWidget());
            analysis && analysis->isVisible()) {
            timer->stop();
            title = analysis->windowTitle();
            sourceHidden = !page_->isVisible();
            // Releasing the worker lets the scan end and the modal page close, and that lets
            // PressNext return.
            release = true;
            release.notify_all();
        }
    });
    timer->start(10);
    PressNext();
    timer->stop();
    // Released again in case the timer never fired, so the worker cannot stay blocked.
    release = true;
    release.notify_all();
    EXPECT_TRUE(title.endsWith(QStringLiteral(" - Deleted Data Recovery"))) << qPrintable(title);
    EXPECT_TRUE(sourceHidden);
    EXPECT_TRUE(browserRan);
    // The analysis works from the Working globals, which hold FAT32 with FAT 1 at 34816 + 32.
    EXPECT_EQ(WorkingFileSystem, FileSystemKind::Fat32);
    EXPECT_EQ(WorkingGeometry.Fat1Lba, 34816u + 32);
    EXPECT_TRUE(page_->isVisible());
    EXPECT_EQ(WizardModes.TreeMode, 1);
    // The shared records are freed before the next test.
    FreeFileRecords();
    FreeFolderRecords();
}

// A FAT32 boot sector with its signature: one sector per cluster, 32 reserved sectors and FATs of
// 100 sectors, which the caller writes or leaves out.
static QByteArray Fat32BootSector()
{
    // Every field not set below stays zero.
    QByteArray boot(512, '\0');
    boot[0x0D] = 1;
    boot[0x0E] = 32;
    boot[0x24] = 100;
    // The type string at 0x52 and the 0x55 0xAA signature in the last two bytes mark this as a
    // FAT32 boot sector.
    std::memcpy(boot.data() + 0x52, "FAT32   ", 8);
    boot[510] = char(0x55);
    boot[511] = char(0xAA);
    return boot;
}

TEST_F(SourcePageTest, AFailedBootSectorIsShownAndNothingRuns)
{
    // A disk whose FAT32 partition has a boot sector without FATs behind it.
    const QString disk = TempPath(QStringLiteral("broken.img"));
    QByteArray mbr(512, '\0');
    // Fills the first MBR partition entry at 0x1BE: the type byte at +4, the start LBA at +8 and
    // the sector count at +12.
    mbr[0x1BE + 4] = char(0x0C);
    const uint32_t start = 2048, count = 4096;
    std::memcpy(mbr.data() + 0x1BE + 8, &start, 4);
    std::memcpy(mbr.data() + 0x1BE + 12, &count, 4);
    mbr[510] = char(0x55);
    mbr[511] = char(0xAA);
    const QByteArray boot = Fat32BootSector();
    QFile f(disk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(mbr);
    f.seek(qint64(start) * 512);
    f.write(boot);
    // The file ends at sector 2048 + 4096 = 6144, which is 3145728 bytes. Everything after the
    // boot sector is zeros.
    f.resize(qint64(start + count) * 512);
    f.close();
    // Only this image answers as PhysicalDrive0, and the disks set up in SetUp are dropped.
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), disk);

    OpenPage();
    SelectedGeometry.SectorsPerCluster = 77;   // what an earlier volume left
    ClickItemLabel(Tree(), Partition(0, 0));
    ASSERT_EQ(SourceSelection.FileSystem, FileSystemKind::Fat32);
    MessageCatcher boxes;
    PressNext();
    const QStringList shown = boxes.Take();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("boot sector"))) << qPrintable(shown[0]);
    EXPECT_TRUE(analysisRuns.empty());
    // A failed boot sector sets the geometry's sectors per cluster to 0 instead of keeping the 77
    // left by an earlier volume.
    EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 0u);
}

TEST_F(SourcePageTest, ARefusedBootSectorIsShownWithItsReason)
{
    // A disk with a FAT32 partition whose FATs are missing and an NTFS partition whose boot
    // sector places the $MFT past the volume's end.
    const uint32_t start[2] = {2048, 8192}, count = 4096;
    QByteArray mbr(512, '\0');
    for (int i = 0; i < 2; ++i) {
        // Entries lie 16 bytes apart from 0x1BE. Entry 0 is the FAT32 partition and entry 1 the
        // NTFS one, and each spans 4096 sectors.
        char *entry = mbr.data() + 0x1BE + 16 * i;
        entry[4] = char(i == 0 ? 0x0C : 0x07);
        std::memcpy(entry + 8, &start[i], 4);
        std::memcpy(entry + 12, &count, 4);
    }
    mbr[510] = char(0x55);
    mbr[511] = char(0xAA);
    const QByteArray fat = Fat32BootSector();
    // The NTFS boot sector is the fixture's first sector, checked first by its name at offset 3.
    QByteArray ntfs = ReadFileBytes(FixturePath(QStringLiteral("ntfs-main.img"))).left(512);
    ASSERT_EQ(ntfs.mid(3, 4), QByteArray("NTFS"));
    const uint64_t sectors = count, mftCluster = 0x7FFFFFFF;
    // The volume's sector count is set to the partition's 4096, while the $MFT cluster 0x7FFFFFFF,
    // shown as 2147483647 in the message, lies far beyond it.
    std::memcpy(ntfs.data() + 0x28, &sectors, 8);
    std::memcpy(ntfs.data() + 0x30, &mftCluster, 8);
    const QString disk = TempPath(QStringLiteral("refused.img"));
    QFile f(disk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(mbr);
    f.seek(qint64(start[0]) * 512);
    f.write(fat);
    f.seek(qint64(start[1]) * 512);
    f.write(ntfs);
    // The file ends at sector 8192 + 4096 = 12288, the end of the NTFS partition.
    f.resize(qint64(start[1] + count) * 512);
    f.close();
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), disk);

    struct Case {
        int partition;
        const char *fileSystem, *reason;
    } cases[] = {
        {0, "FAT32", "Neither of its FATs begins with the media byte of its boot sector."},
        {1, "NTFS", "Its boot sector places the $MFT at cluster 2147483647, outside the volume."},
    };
    OpenPage();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileSystem);
        ClickItemLabel(Tree(), Partition(0, c.partition));
        ASSERT_EQ(FileSystemKindName(SourceSelection.FileSystem), QString::fromLatin1(c.fileSystem));
        MessageCatcher boxes;
        PressNext();
        const QStringList shown = boxes.Take();
        ASSERT_EQ(shown.size(), 1);
        // The message wraps a fixed text around the file system's name and the reason.
        EXPECT_EQ(shown[0], QStringLiteral("The boot sector of the selected %1 partition cannot be read or is damaged, so "
                                           "it cannot be analysed. %2 Please select another partition, or use Partition "
                                           "Data Recovery.")
                                .arg(QString::fromLatin1(c.fileSystem), QString::fromLatin1(c.reason)));
        EXPECT_TRUE(analysisRuns.empty());
    }
}

TEST_F(SourcePageTest, RangeModeFillsTheFieldsAndChecksThem)
{
    WizardModes.SelectedRecoveryMode = 3;
    WizardModes.RangeMode = 1;
    DeletedFilesRecovery &page = OpenPage();
    // Mode 3 with RangeMode 1 titles the page Partition Data Recovery and shows Select Range.
    EXPECT_TRUE(page.windowTitle().endsWith(QStringLiteral(" - Partition Data Recovery")));
    auto *check = page.Control<QCheckBox>(SelectRange);
    ASSERT_TRUE(check->isVisible());
    // The range fields stay disabled until Select Range is checked.
    EXPECT_FALSE(page.Control<QLineEdit>(StartEdit)->isEnabled());
    check->setChecked(true);
    EXPECT_TRUE(page.Control<QLineEdit>(StartEdit)->isEnabled());
    EXPECT_TRUE(page.Control<QComboBox>(FileSystemCombo)->isEnabled());

    ClickItemLabel(Tree(), Disk(0));
    EXPECT_EQ(page.Control<QLineEdit>(StartEdit)->text(), QStringLiteral("63"));
    EXPECT_EQ(page.Control<QLineEdit>(EndEdit)->text(), QStringLiteral("253952"));
    EXPECT_EQ(page.Control<QComboBox>(FileSystemCombo)->currentIndex(), -1);  // "UNKNOWN" is not offered here
    ClickItemLabel(Tree(), Partition(1, 0));
    EXPECT_EQ(page.Control<QLineEdit>(StartEdit)->text(), QStringLiteral("2048"));
    // In the combo order FAT16, FAT32, NTFS, UNKNOWN, FAT12, exFAT, index 1 is FAT32, the file
    // system of the GPT disk's first partition.
    EXPECT_EQ(page.Control<QComboBox>(FileSystemCombo)->currentIndex(), 1);

    MessageCatcher boxes;
    struct Case {
        const char *start, *end;
        int combo;
        const char *message;
    };
    // The refusals, in order: an end equal to the start, an end below the start, an empty end, a
    // start that is not a plain non-negative number, and index 3 (UNKNOWN) as the file system.
    const Case refusals[] = {
        {"63", "63", 2, "End lSectorNoRead should be bigger than start lSectorNoRead."},
        {"5000", "4999", 2, "End lSectorNoRead should be bigger than start lSectorNoRead."},
        {"63", "", 2, "End lSectorNoRead is not valid."},
        {"x63", "100", 2, "Start lSectorNoRead is not valid."},
        {"-1", "100", 2, "Start lSectorNoRead is not valid."},
        {"63", "1000", 3, "Select partition type."},
    };
    for (const Case &c : refusals) {
        SetRange(QString::fromLatin1(c.start), QString::fromLatin1(c.end), c.combo);
        PressNext();
        EXPECT_EQ(boxes.Take(), QStringList{QString::fromLatin1(c.message)}) << c.start << " " << c.end;
    }
    EXPECT_TRUE(analysisRuns.empty());
    EXPECT_EQ(WizardModes.PartitionMode, 1);
    EXPECT_EQ(SourceSelection.SelectedDiskNumber, 0);

    // A range ends with its disk (153600 sectors): one that starts past it is refused, one that
    // runs past it is cut there. Sector numbers past 2^32 are taken whole.
    SetRange(QStringLiteral("5000000000"), QStringLiteral("6000000000"), 0);
    PressNext();
    EXPECT_EQ(boxes.Take(), QStringList{QStringLiteral("Start lSectorNoRead is not valid.")});
    EXPECT_TRUE(analysisRuns.empty());
    // 4294967396 is 2^32 + 100. Cut to 32 bits, it would equal the start and be refused. Taken
    // whole, it passes the disk's end and is cut to 153600.
    SetRange(QStringLiteral("100"), QStringLiteral("4294967396"), 0);
    PressNext();
    EXPECT_TRUE(boxes.Take().isEmpty());
    ASSERT_EQ(analysisRuns.size(), 1u);
    // In range mode a single Next runs both the analysis and the partition list.
    ASSERT_EQ(partitionListRuns.size(), 1u);
    EXPECT_EQ(analysisRuns[0].selection.PartitionStartLba, 100u);
    EXPECT_EQ(analysisRuns[0].selection.PartitionLastLba, 153600u);
    // Index 0, chosen in SetRange, gives FAT16 and wins over the FAT32 of the partition clicked
    // earlier.
    EXPECT_EQ(analysisRuns[0].selection.FileSystem, FileSystemKind::Fat16);
    EXPECT_EQ(analysisRuns[0].selection.CurrentDiskIndex, 1);
    EXPECT_EQ(analysisRuns[0].modes.PartitionMode, 1);
    EXPECT_TRUE(diskImageRuns.empty());
}

// The partition search's fields: the file-system box usable without "Select Range", "UNKNOWN"
// never offered where it is refused, and the range starting where the disk's volume starts.
TEST_F(SourcePageTest, RangeModeOffersOnlyWhatItTakes)
{
    // Adds a third disk, an image that is one FAT16 volume from its sector 0.
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive2"), FixturePath(QStringLiteral("fat16.img")));
    WizardModes.SelectedRecoveryMode = 3;
    WizardModes.RangeMode = 1;
    DeletedFilesRecovery &page = OpenPage();
    auto *combo = page.Control<QComboBox>(FileSystemCombo);
    EXPECT_FALSE(page.Control<QCheckBox>(SelectRange)->isChecked());
    EXPECT_TRUE(combo->isEnabled());
    EXPECT_FALSE(page.Control<QLineEdit>(StartEdit)->isEnabled());
    // "UNKNOWN" is there (the places of the others stay) but cannot be chosen.
    const int unknown = combo->findText(QStringLiteral("UNKNOWN"));
    ASSERT_GE(unknown, 0);
    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    ASSERT_NE(model, nullptr);
    // UNKNOWN is disabled in the combo's model instead of removed, so the other items keep the
    // indexes the other range tests use.
    EXPECT_FALSE(model->item(unknown)->isEnabled());
    // A disk of no file system known: nothing chosen for the user, and Next asks for one.
    ClickItemLabel(Tree(), Disk(0));
    // No file system is known for the MBR disk, so no index is preset.
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(page.Control<QLineEdit>(StartEdit)->text(), QStringLiteral("63"));
    MessageCatcher boxes;
    PressNext();
    EXPECT_EQ(boxes.Take(), QStringList{QStringLiteral("Select partition type.")});
    EXPECT_TRUE(analysisRuns.empty());
    // A disk that is one volume from its sector 0: the range starts at 0.
    ASSERT_NE(Disk(2), nullptr);
    ClickItemLabel(Tree(), Disk(2));
    // A disk that is one volume from sector 0 starts its range at 0 instead of 63.
    EXPECT_EQ(page.Control<QLineEdit>(StartEdit)->text(), QStringLiteral("0"));
    combo->setCurrentIndex(combo->findText(QStringLiteral("FAT16")));
    PressNext();
    EXPECT_TRUE(boxes.Take().isEmpty());
    ASSERT_EQ(analysisRuns.size(), 1u);
    EXPECT_EQ(analysisRuns[0].selection.PartitionStartLba, 0u);
    EXPECT_EQ(analysisRuns[0].selection.FileSystem, FileSystemKind::Fat16);
}

// Each file system of the combo is the one the partition search of the range runs for.
TEST_F(SourcePageTest, RangeModeSearchesForTheFileSystemChosen)
{
    WizardModes.SelectedRecoveryMode = 3;
    WizardModes.RangeMode = 1;
    DeletedFilesRecovery &page = OpenPage();
    page.Control<QCheckBox>(SelectRange)->setChecked(true);
    auto *combo = page.Control<QComboBox>(FileSystemCombo);
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    // Six items in this order. The loop below addresses them by index.
    EXPECT_EQ(items, (QStringList{QStringLiteral("FAT16"), QStringLiteral("FAT32"), QStringLiteral("NTFS"),
                                  QStringLiteral("UNKNOWN"), QStringLiteral("FAT12"), QStringLiteral("exFAT")}));
    ClickItemLabel(Tree(), Disk(0));
    MessageCatcher boxes;
    // Parallel to the combo items: null skips UNKNOWN, and the exFAT item's kind name is EXFAT.
    const char *searched[] = {"FAT16", "FAT32", "NTFS", nullptr, "FAT12", "EXFAT"};
    size_t runs = 0;
    for (int i = 0; i < combo->count(); ++i) {
        if (!searched[i])
            continue;
        SCOPED_TRACE(searched[i]);
        // Uses the whole MBR disk, 63 to 253952, for each file system in turn.
        SetRange(QStringLiteral("63"), QStringLiteral("253952"), i);
        PressNext();
        EXPECT_TRUE(boxes.Take().isEmpty());
        ASSERT_EQ(analysisRuns.size(), ++runs);
        EXPECT_EQ(FileSystemKindName(analysisRuns.back().selection.FileSystem), QString::fromLatin1(searched[i]));
        EXPECT_EQ(analysisRuns.back().modes.PartitionMode, 1);
        // Each Next runs the partition list once alongside the analysis.
        EXPECT_EQ(partitionListRuns.size(), runs);
    }
}

TEST_F(SourcePageTest, ImagingModeAcceptsUnknownAndRunsTheDiskImagePage)
{
    // Mode 5 with CreateImageMode set is disk imaging: the tree has no Disk Image group and Load
    // Log is disabled.
    WizardModes.SelectedRecoveryMode = 5;
    WizardModes.RangeMode = 1;
    WizardModes.CreateImageMode = 1;
    DeletedFilesRecovery &page = OpenPage();
    EXPECT_EQ(Tree()->DiskImageItem, nullptr);
    EXPECT_EQ(Tree()->ThisPcItem->childCount(), 3);
    // The virtual disk group moves up to index 2.
    EXPECT_EQ(Tree()->ThisPcItem->child(2), Tree()->VirtualDiskItem);
    EXPECT_FALSE(page.Control<CHoverButton>(LoadLog)->isEnabled());
    ClickItemLabel(Tree(), Disk(1));
    MessageCatcher boxes;
    PressNext();
    // Imaging accepts a disk with no file system and shows no box.
    EXPECT_TRUE(boxes.Take().isEmpty());
    ASSERT_EQ(diskImageRuns.size(), 1u);
    EXPECT_TRUE(analysisRuns.empty());
    EXPECT_EQ(diskImageRuns[0].selection.FileSystem, FileSystemKind::Other);
    EXPECT_EQ(diskImageRuns[0].selection.PartitionLastLba, 153600u);
    // The disk is imaged whole, from its sector 0: the set reads back as the disk.
    EXPECT_EQ(page.Control<QLineEdit>(StartEdit)->text(), QStringLiteral("0"));
    EXPECT_EQ(diskImageRuns[0].selection.PartitionStartLba, 0u);
    // A fresh target aimed at DiskImage.dmg. The copy writes its first chunk beside it as
    // DiskImage0.dmg.
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = TempPath(QStringLiteral("DiskImage.dmg"));
    // The copy runs on the shared selection that the Next above left behind.
    const DiskImageResult copied = CopyDiskImage(DiskImageHooks());
    EXPECT_EQ(copied.end, DiskImageEnd::Completed);
    // The chunk equals the whole GPT fixture, byte for byte.
    EXPECT_TRUE(ReadFileBytes(TempPath(QStringLiteral("DiskImage0.dmg")))
                == ReadFileBytes(FixturePath(QStringLiteral("disk-gpt.img"))));

    // A range typed in the fields is kept as typed.
    SetRange(QStringLiteral("34"), QStringLiteral("2048"), 3);
    // Index 3 (UNKNOWN) is accepted in imaging mode, and the typed range from 34 to 2048 is kept
    // without cutting.
    PressNext();
    EXPECT_TRUE(boxes.Take().isEmpty());
    ASSERT_EQ(diskImageRuns.size(), 2u);
    EXPECT_EQ(diskImageRuns[1].selection.PartitionStartLba, 34u);
    EXPECT_EQ(diskImageRuns[1].selection.PartitionLastLba, 2048u);
}

TEST_F(SourcePageTest, ImageFoldersOpenTheirOwnImageSets)
{
    OpenPage();
    const QString first = ImageFolderOf(QStringLiteral("images-a"), QStringLiteral("disk-mbr.img"));
    const QString second = ImageFolderOf(QStringLiteral("images-b"), QStringLiteral("disk-gpt.img"));

    chosenFolder = first;
    // A Disk Image click calls the chooser and adds the folder's first chunk as an item, with the
    // image's partitions below it.
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    ASSERT_EQ(Tree()->DiskImageItem->childCount(), 1);
    QTreeWidgetItem *imageA = Tree()->DiskImageItem->child(0);
    EXPECT_EQ(imageA->text(0), first + QStringLiteral("/DiskImage0.dmg"));
    EXPECT_EQ(imageA->childCount(), 4);
    // Slots 0 and 1 hold the physical disks, so the first image takes slot 2.
    EXPECT_EQ(SourceItemOf(imageA).slot, 2);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, 2), QStringLiteral("Image"));
    // 253952 sectors × 512 bytes = 130023424, the same size the MBR fixture showed as a disk.
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Size, 2), QStringLiteral("130023424"));
    EXPECT_EQ(ReadGeometryValue(GeometryValue::BytesPerSector, 2), QStringLiteral("512"));
    // The new image is the selection.
    EXPECT_EQ(SourceSelection.SelectedSourcePath, QStringLiteral("Disk2"));
    EXPECT_EQ(SourceSelection.IsImageSource, 1);
    EXPECT_EQ(SourceSelection.IsSplitImage, 0);
    // The folder is kept with a trailing slash.
    EXPECT_EQ(SourceSelection.ImageFolder, first + QLatin1Char('/'));
    EXPECT_EQ(SourceSelection.FileSystem, FileSystemKind::Other);

    chosenFolder = second;
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    ASSERT_EQ(Tree()->DiskImageItem->childCount(), 2);
    QTreeWidgetItem *imageB = Tree()->DiskImageItem->child(1);
    // The second image takes slot 3 and shows the GPT disk's three partitions.
    EXPECT_EQ(SourceItemOf(imageB).slot, 3);
    EXPECT_EQ(imageB->childCount(), 3);

    // The first image's NTFS partition reads the first image, not the one opened last.
    ClickItemLabel(Tree(), imageA->child(2));
    EXPECT_EQ(SourceSelection.SelectedSourcePath, QStringLiteral("Disk2"));
    EXPECT_EQ(SourceSelection.ImageFolder, first + QLatin1Char('/'));
    EXPECT_EQ(SourceSelection.FileSystem, FileSystemKind::Ntfs);
    EXPECT_EQ(SourceSelection.PartitionStartLba, 118784u);
    EXPECT_EQ(SourceSelection.CurrentDiskIndex, 2);
    EXPECT_EQ(SourceSelection.SelectedDiskNumber, 2);
    EXPECT_EQ(SliceLabels().size(), 4);
    PressNext();
    ASSERT_EQ(analysisRuns.size(), 1u);
    EXPECT_EQ(analysisRuns[0].selection.IsImageSource, 1);
    EXPECT_EQ(analysisRuns[0].selection.ImageFolder, first + QLatin1Char('/'));
    // The $MFT lies at the partition start plus 32 sectors.
    EXPECT_EQ(analysisRuns[0].geometry.MftLba, 118784u + 32);
    // After Next, the shared selection no longer flags an image source, yet the second Next below
    // still reads the image.
    EXPECT_EQ(SourceSelection.IsImageSource, 0);

    // A second Next without a new click reads the image again, never a physical disk.
    PressNext();
    ASSERT_EQ(analysisRuns.size(), 2u);
    EXPECT_EQ(analysisRuns[1].selection.IsImageSource, 1);
    // The second Next still uses slot 2.
    EXPECT_EQ(analysisRuns[1].selection.CurrentDiskIndex, 2);
    EXPECT_EQ(analysisRuns[1].geometry.MftLba, 118784u + 32);

    // A partition of the second image.
    ClickItemLabel(Tree(), imageB->child(0));
    EXPECT_EQ(SourceSelection.ImageFolder, second + QLatin1Char('/'));
    EXPECT_EQ(SourceSelection.FileSystem, FileSystemKind::Fat32);
    EXPECT_EQ(SourceSelection.CurrentDiskIndex, 3);
}

TEST_F(SourcePageTest, ImageFolderChoicesThatAreRefusedOrSpecial)
{
    OpenPage();
    MessageCatcher boxes;
    struct Case {
        const char *name;
        const char *target;    // DiskImage0.dmg links to this fixture, none when null
        QByteArray bps;        // bps.dmg content, none when empty
        int sectorSize;        // 0: refused
        const char *message;   // the refusal's text contains this
    };
    // The bps.dmg contents are raw bytes. sectorSize holds the value each is expected to give, and
    // 0 means the folder is refused.
    const Case cases[] = {
        {"no-image", nullptr, {}, 0, "Image path not found. Please specify image path."},
        {"bps-4096", "disk-zero.img", QByteArray("\x00\x10\x00\x00", 4), 4096, nullptr},
        {"bps-1024", "disk-zero.img", QByteArray("\x00\x04\x00\x00", 4), 1024, nullptr},
        {"bps-1000", "disk-zero.img", QByteArray("\xE8\x03\x00\x00", 4), 0, "1000"},
        {"bps-short", "disk-zero.img", QByteArray("\x00\x02", 2), 0, "bps.dmg"},
    };
    int images = 0;
    for (const Case &c : cases) {
        const QString folder = TempPath(QString::fromLatin1(c.name));
        QDir().mkpath(folder);
        if (c.target)
            QFile::link(FixturePath(QString::fromLatin1(c.target)), folder + QStringLiteral("/DiskImage0.dmg"));
        if (!c.bps.isEmpty())
            WriteFileBytes(folder + QStringLiteral("/bps.dmg"), c.bps);
        chosenFolder = folder;
        ClickItemLabel(Tree(), Tree()->DiskImageItem);
        const QStringList shown = boxes.Take();
        // A refused folder adds no item, leaves the selection empty and moves the current item
        // back to RootItem.
        if (c.sectorSize == 0) {
            ASSERT_EQ(shown.size(), 1) << c.name;
            EXPECT_TRUE(shown[0].contains(QString::fromLatin1(c.message))) << qPrintable(shown[0]);
            EXPECT_TRUE(SourceSelection.SelectedSourcePath.isEmpty());
            EXPECT_EQ(Tree()->currentItem(), Tree()->RootItem);
            EXPECT_EQ(Tree()->DiskImageItem->childCount(), images) << c.name;
            continue;
        }
        EXPECT_TRUE(shown.isEmpty()) << c.name;
        ASSERT_EQ(Tree()->DiskImageItem->childCount(), ++images);
        const int slot = SourceItemOf(Tree()->DiskImageItem->child(images - 1)).slot;
        EXPECT_EQ(SourceSelection.SectorSize, c.sectorSize);
        EXPECT_EQ(ReadGeometryValue(GeometryValue::BytesPerSector, slot), QString::number(c.sectorSize));
        // The last LBA is 1 MiB counted in sectors of the chosen size: 1048576 / 4096 = 256 and
        // 1048576 / 1024 = 1024.
        EXPECT_EQ(SourceSelection.PartitionLastLba, uint64_t((1 << 20) / c.sectorSize));
    }

    // Cancel in the folder browser.
    chosenFolder.clear();
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    EXPECT_TRUE(boxes.Take().isEmpty());
    EXPECT_TRUE(SourceSelection.SelectedSourcePath.isEmpty());
    EXPECT_EQ(Tree()->currentItem(), Tree()->RootItem);
    EXPECT_EQ(page_->SelectedSourceItem(), nullptr);

    // Back to a physical disk: its own sector size again.
    ClickItemLabel(Tree(), Partition(0, 1));
    EXPECT_EQ(SourceSelection.SectorSize, 512);
    EXPECT_EQ(SourceSelection.IsImageSource, 0);
}

TEST_F(SourcePageTest, SplitImageSetsAreSummed)
{
    OpenPage();
    // Chunk 0 is 2 GiB (sparse) and begins with the MBR disk's first MiB; chunk 1 is small.
    const QString folder = TempPath(QStringLiteral("split"));
    QDir().mkpath(folder);
    QFile src(FixturePath(QStringLiteral("disk-mbr.img")));
    ASSERT_TRUE(src.open(QIODevice::ReadOnly));
    QFile chunk0(folder + QStringLiteral("/DiskImage0.dmg"));
    ASSERT_TRUE(chunk0.open(QIODevice::WriteOnly));
    // Copies the first MiB of the MBR disk, so its partition table is present.
    chunk0.write(src.read(1 << 20));
    // Grows the chunk to 2^31 bytes, leaving the rest as a hole.
    ASSERT_TRUE(chunk0.resize(qint64(1) << 31));
    chunk0.close();
    ASSERT_TRUE(WriteFileBytes(folder + QStringLiteral("/DiskImage1.dmg"), QByteArray(4096, '\0')));
    chosenFolder = folder;
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    ASSERT_EQ(Tree()->DiskImageItem->childCount(), 1);
    const SourceItemData image = SourceItemOf(Tree()->DiskImageItem->child(0));
    EXPECT_EQ(image.splitImage, 1);
    EXPECT_EQ(SourceSelection.IsSplitImage, 1);
    // Sizes are summed over the chunks: 2147483648 + 4096 = 2147487744.
    EXPECT_EQ(ReadGeometrySize(GeometrySlotName(image.slot)), (int64_t(1) << 31) + 4096);
}

TEST_F(SourcePageTest, ImageSlotsNeverPassTheTable)
{
    OpenPage();
    // Every slot after the two disks taken (a used slot is one with a root value).
    for (int i = 2; i < GeometrySlotCount; ++i)
        WriteRegistryString(QStringLiteral("QeltGeometry"), GeometrySlotName(i), QStringLiteral("Image"));
    // Slots 0 and 1 hold the disks, so the highest used slot is now the last one.
    ASSERT_EQ(HighestGeometrySlot(), GeometrySlotCount - 1);
    chosenFolder = ImageFolderOf(QStringLiteral("one-too-many"), QStringLiteral("disk-mbr.img"));
    MessageCatcher boxes;
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    const QStringList shown = boxes.Take();
    ASSERT_EQ(shown.size(), 1);
    // The refusal names a number, and the tree, the slot count and the disks' HDD roots all stay
    // as they were.
    EXPECT_TRUE(shown[0].contains(QStringLiteral("26"))) << qPrintable(shown[0]);
    EXPECT_EQ(Tree()->DiskImageItem->childCount(), 0);
    EXPECT_EQ(CountGeometrySlots(), GeometrySlotCount);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, 0), QStringLiteral("HDD"));
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, 1), QStringLiteral("HDD"));
}

TEST_F(SourcePageTest, ImageSlotsOfTenAndMoreKeepToTheDeviceTable)
{
    // Ten physical drives fill slots 0 to 9; the image gets slot 10.
    ClearDeviceOverrides();
    for (int n = 0; n < 10; ++n)
        SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive%1").arg(n), FixturePath(QStringLiteral("disk-zero.img")));
    OpenPage();
    ASSERT_EQ(Tree()->RootItem->childCount(), 10);
    chosenFolder = ImageFolderOf(QStringLiteral("tenth"), QStringLiteral("disk-gpt.img"));
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    ASSERT_EQ(Tree()->DiskImageItem->childCount(), 1);
    QTreeWidgetItem *image = Tree()->DiskImageItem->child(0);
    // Slots 0 to 9 hold the ten drives, so the image takes slot 10.
    EXPECT_EQ(SourceItemOf(image).slot, 10);
    ClickItemLabel(Tree(), image->child(1));
    EXPECT_EQ(SourceSelection.CurrentDiskIndex, 10);
    PressNext();
    ASSERT_EQ(analysisRuns.size(), 1u);
    EXPECT_EQ(analysisRuns[0].selection.CurrentDiskIndex, 10);
    // While the analysis of slot 10 runs, the device path is expected to be PhysicalDrive0.
    EXPECT_EQ(analysisRuns[0].devicePath, QStringLiteral("\\\\.\\PhysicalDrive0"));
    // The $MFT of the GPT image's second partition lies at 83968 + 32.
    EXPECT_EQ(analysisRuns[0].geometry.MftLba, 83968u + 32);
}

TEST_F(SourcePageTest, ADiskTheUserMayNotOpenIsExplained)
{
    const QString locked = TempPath(QStringLiteral("locked-disk.img"));
    ASSERT_TRUE(WriteFileBytes(locked, QByteArray(1 << 16, '\0')));
    // With no permission bits at all, a normal user cannot open the file.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), locked);
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive1"), FixturePath(QStringLiteral("disk-gpt.img")));
    // The override is dropped before OpenPage, because the disks are opened while the tree is
    // built. It is put back when asUser goes out of scope.
    WithoutFileOverride asUser;
    if (!asUser.Works())
        GTEST_SKIP() << "cannot give up the file-access override";
    OpenPage();
    QTreeWidgetItem *disk0 = Disk(0);
    ASSERT_NE(disk0, nullptr);
    // The disk is listed but marked unreadable, with no partitions below it.
    EXPECT_EQ(SourceItemOf(disk0).kind, SourceItemKind::UnreadableDisk);
    EXPECT_EQ(disk0->childCount(), 0);
    ASSERT_NE(Disk(1), nullptr);
    EXPECT_EQ(Disk(1)->childCount(), 3);
    // Image folders are still offered.
    ASSERT_NE(Tree()->DiskImageItem, nullptr);

    MessageCatcher boxes;
    // The readable disk first: its details are in the panels.
    ClickItemLabel(Tree(), Disk(1));
    ASSERT_EQ(Line(1192), QStringLiteral("Physical Disk Number : 1"));
    // Discards any box from the readable disk's click.
    boxes.Take();
    ClickItemLabel(Tree(), disk0);
    const QStringList shown = boxes.Take();
    ASSERT_EQ(shown.size(), 1);
    // The box names the path and the system's text for EACCES, and it mentions root and the disk
    // group.
    EXPECT_TRUE(shown[0].contains(locked)) << qPrintable(shown[0]);
    EXPECT_TRUE(shown[0].contains(QString::fromLocal8Bit(std::strerror(EACCES)))) << qPrintable(shown[0]);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("root"))) << qPrintable(shown[0]);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("disk group"))) << qPrintable(shown[0]);
    EXPECT_TRUE(SourceSelection.SelectedSourcePath.isEmpty());
    // The panels show the chosen disk, not the one before it.
    EXPECT_EQ(Line(1192), QStringLiteral("Physical Disk Number : 0"));
    // Every other panel line is hidden, so nothing from disk 1 stays in the panel.
    for (int id : {1195, 1197, 1198, 1199, 1200, 1201})
        EXPECT_FALSE(LineShown(id)) << id;
    EXPECT_TRUE(page_->Chart()->Slices().isEmpty());
    PressNext();
    // The unreadable disk is never selected, so Next asks for a selection as if nothing had been
    // chosen.
    EXPECT_EQ(boxes.Take(), QStringList{QStringLiteral("Please select Logical Drive.")});
    EXPECT_TRUE(analysisRuns.empty());
}

// A disk the system refuses even to root (EPERM) is told with the system's own reason, not as a
// question of rights.
TEST_F(SourcePageTest, ADiskTheSystemRefusesGetsItsOwnReason)
{
    OpenPage();
    // A disk item added by hand, with source data naming a device that failed with EPERM. No
    // device is opened.
    QTreeWidgetItem *item = Tree()->InsertDiskItem(QStringLiteral("Disk7"), 1);
    SourceItemData data;
    data.kind = SourceItemKind::UnreadableDisk;
    data.slot = 7;
    data.device = QStringLiteral("/dev/sdz");
    data.openError = EPERM;
    SetSourceItem(item, data);
    MessageCatcher boxes;
    ClickItemLabel(Tree(), item);
    const QStringList shown = boxes.Take();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("The disk /dev/sdz cannot be opened: %1.")
                                        .arg(QString::fromLocal8Bit(std::strerror(EPERM)))))
        << qPrintable(shown[0]);
    // The text gives the system's reason, with no advice about groups or rights.
    EXPECT_FALSE(shown[0].contains(QStringLiteral("disk group"))) << qPrintable(shown[0]);
    EXPECT_FALSE(shown[0].contains(QStringLiteral("permission denied"))) << qPrintable(shown[0]);
    EXPECT_EQ(Line(1192), QStringLiteral("Physical Disk Number : 7"));
}

// Arrowing onto a disk that cannot be opened shows why in the panel, whole within it, with no
// box to swallow the next keys; Next (or Enter in the tree) then tells it in a box.
TEST_F(SourcePageTest, ArrowingOntoADiskThatCannotBeOpenedExplainsItInThePanel)
{
    // A smaller desktop, so the fit checks below run at 1024 × 768.
    DeletedFilesRecovery::DesktopSize() = [] { return QSize(1024, 768); };
    OpenPage();
    QTreeWidgetItem *item = Tree()->InsertDiskItem(QStringLiteral("Disk7"), 1);
    SourceItemData data;
    data.kind = SourceItemKind::UnreadableDisk;
    data.slot = 7;
    data.device = QStringLiteral("/dev/sdz");
    data.openError = EPERM;
    SetSourceItem(item, data);
    // Starting from the item above, a single Down key lands on the unreadable disk.
    QTreeWidgetItem *above = Tree()->itemAbove(item);
    ASSERT_NE(above, nullptr);
    ClickItemLabel(Tree(), above);
    MessageCatcher boxes;
    Tree()->setFocus();
    QTest::keyClick(Tree(), Qt::Key_Down);
    EXPECT_EQ(Tree()->currentItem(), item);
    // Arrowing onto the disk shows no box.
    EXPECT_TRUE(boxes.Take().isEmpty());
    EXPECT_EQ(Line(1192), QStringLiteral("Physical Disk Number : 7"));
    const QString reason = QStringLiteral("The disk /dev/sdz cannot be opened: %1.")
                               .arg(QString::fromLocal8Bit(std::strerror(EPERM)));
    ASSERT_TRUE(LineShown(1195));
    EXPECT_TRUE(Line(1195).startsWith(reason)) << qPrintable(Line(1195));
    // The whole text within the panel's frame.
    QLabel *line = page_->PanelLine(1195);
    const QRect frame = page_->Control<QWidget>(PanelFrame)->geometry();
    EXPECT_TRUE(frame.contains(line->geometry())) << line->geometry().y() << " " << frame.bottom();
    // The label's height holds its wrapped text at its current width.
    EXPECT_LE(line->heightForWidth(line->width()), line->height());
    EXPECT_LE(page_->width(), 1024);
    // Enter in the tree is Next: the reason, now in a box.
    QTest::keyClick(Tree(), Qt::Key_Return);
    const QStringList shown = boxes.Take();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(reason)) << qPrintable(shown[0]);
    EXPECT_TRUE(analysisRuns.empty());
    // Back up: the panel shows the readable item again.
    QTest::keyClick(Tree(), Qt::Key_Up);
    EXPECT_TRUE(boxes.Take().isEmpty());
    EXPECT_FALSE(Line(1195).startsWith(reason));
}

// The disks are counted off the GUI thread: meanwhile the page shows a wait cursor and a line
// saying so, and takes input (Back ends it at once); the tree fills once they are known.
TEST_F(SourcePageTest, DisksAreCountedWhileThePageTakesInput)
{
    std::atomic<bool> release{false}, counting{false};
    const std::function<void()> real = DiskCounter();
    // The counter hook spins until release is set, so the page stays in its counting state for as
    // long as the test needs.
    DiskCounter() = [&] {
        counting = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        real();
    };
    page_ = std::make_unique<DeletedFilesRecovery>();
    page_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    ASSERT_TRUE(WaitUntil([&] { return counting.load(); }));
    // Lets the queued updates from the start of counting reach the page before it is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(page_->TreeBuilt());
    EXPECT_EQ(page_->cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(Line(1192), CountingDisksText());
    EXPECT_TRUE(LineShown(1192));
    // Next does nothing yet; Back is taken at once.
    MessageCatcher boxes;
    PressNext();
    EXPECT_TRUE(boxes.Take().isEmpty());
    // Back hides the page even while the counting is still blocked.
    ClickButton(page_->Control<CHoverButton>(Back));
    EXPECT_FALSE(page_->isVisible());
    // Releasing lets the real counter run, and showing the page again then waits for the tree.
    release = true;
    // Shown again, the page has its disks.
    page_->show();
    ASSERT_TRUE(WaitUntil([&] { return page_->TreeBuilt(); }));
    EXPECT_NE(page_->cursor().shape(), Qt::WaitCursor);
    EXPECT_NE(Disk(0), nullptr);
    EXPECT_FALSE(LineShown(1192));
    // The real counter is put back for later tests.
    DiskCounter() = real;
}

// At 1024 x 768 the chart's legend holds its texts whole: "Selected Partition 1 (…%)" is not cut.
TEST_F(SourcePageTest, TheChartLegendFitsItsTextsAt1024x768)
{
    DeletedFilesRecovery::DesktopSize() = [] { return QSize(1024, 768); };
    OpenPage();
    // A whole disk and two partitions, each of which gives a chart with slices.
    for (QTreeWidgetItem *item : {Disk(0), Partition(0, 0), Partition(1, 1)}) {
        ASSERT_NE(item, nullptr);
        ClickItemLabel(Tree(), item);
        CPieChartWnd *chart = page_->Chart();
        ASSERT_NE(chart, nullptr);
        ASSERT_FALSE(chart->Slices().isEmpty());
        EXPECT_LE(chart->geometry().right(), page_->ClientArea()->width());
        const QFontMetrics fm(chart->font());
        for (const auto &slice : chart->Slices()) {
            const QString text = CPieChartWnd::LegendText(slice);
            // Every legend text fits the chart's legend width when measured in the chart's own
            // font.
            EXPECT_LE(fm.horizontalAdvance(text), chart->LegendTextWidth()) << qPrintable(text);
        }
        // The legend lies to the right of the pie, and the pie stays wider than 40 pixels.
        EXPECT_GE(chart->LegendRect().left(), chart->PieRect().right());
        EXPECT_GT(chart->PieRect().width(), 40);
    }
}

TEST_F(SourcePageTest, BackEmptiesTheSelectionAndEndsThePage)
{
    OpenPage();
    const QString folder = ImageFolderOf(QStringLiteral("back"), QStringLiteral("disk-mbr.img"));
    chosenFolder = folder;
    ClickItemLabel(Tree(), Tree()->DiskImageItem);
    ASSERT_EQ(SourceSelection.IsImageSource, 1);
    int result = 0;
    // DoModal returns only when the page ends, so Back is clicked from the event loop after
    // DoModal has started it.
    QTimer::singleShot(0, [&] { ClickButton(page_->Control<CHoverButton>(Back)); });
    result = page_->DoModal();
    // Back ends the modal page with IDCANCEL and empties the selection, including the image flag.
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(SourceSelection.SelectedSourcePath.isEmpty());
    EXPECT_EQ(SourceSelection.IsImageSource, 0);
}

TEST_F(SourcePageTest, MainPageModeButtonsRunTheSourcePage)
{
    // The main page has its own desktop hook, which is saved here and restored at the end.
    const auto savedMainDesktop = CRecoveryMode::DesktopSize();
    CRecoveryMode::DesktopSize() = [] { return QSize(1920, 1080); };
    CRecoveryMode main;
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    struct Case {
        int button;
        const char *suffix;
        bool range;
    };
    // Main page button ids, each with the title suffix of the page it opens and whether Select
    // Range is shown.
    const Case cases[] = {
        {1016, " - Deleted Data Recovery", false},
        {1024, " - Formatted Data Recovery", false},
        {1017, " - Partition Data Recovery", true},
        {1018, " - Create Disk Image", true},
    };
    for (const Case &c : cases) {
        QString title;
        bool rangeShown = false;
        bool mainHidden = false;
        auto *timer = new QTimer(&main);
        // The button click blocks inside the modal source page, so a 10 ms timer finds the page,
        // waits for its tree, records what is shown and presses Back to end it.
        QObject::connect(timer, &QTimer::timeout, [&] {
            auto *page = qobject_cast<DeletedFilesRecovery *>(QApplication::activeModalWidget());
            if (!page || !page->isVisible() || !page->TreeBuilt())
                return;
            timer->stop();
            // Uses deleteLater because the timer is still inside its own timeout signal.
            timer->deleteLater();
            title = page->windowTitle();
            rangeShown = page->Control<QCheckBox>(SelectRange)->isVisible();
            mainHidden = !main.isVisible();
            ClickButton(page->Control<CHoverButton>(Back));
        });
        timer->start(10);
        ClickButton(main.Control<CHoverButton>(c.button));
        EXPECT_TRUE(title.endsWith(QString::fromLatin1(c.suffix))) << qPrintable(title);
        EXPECT_EQ(rangeShown, c.range) << c.button;
        // The main page is hidden while the source page runs and shown again afterwards.
        EXPECT_TRUE(mainHidden);
        EXPECT_TRUE(main.isVisible());
    }
    CRecoveryMode::DesktopSize() = savedMainDesktop;
}

TEST_F(SourcePageTest, ScreenshotsOfThePage)
{
    struct Case {
        const char *file;
        int mode, range;
        bool drive;   // the logical drive C:, else a partition
    };
    // A partition in mode 1, and the drive C: in range mode.
    const Case cases[] = {{"source-page.png", 1, 0, false}, {"source-page-range.png", 3, 1, true}};
    for (const Case &c : cases) {
        WizardModes.SelectedRecoveryMode = c.mode;
        WizardModes.RangeMode = c.range;
        OpenPage();
        ClickItemLabel(Tree(), c.drive ? Drive(QStringLiteral("Local Disk (C:)")) : Partition(0, 2));
        // Saved into the build folder. Any old picture is removed first, so none is left from an
        // earlier run if saving fails.
        const QString shot = QStringLiteral(NV_BUILD_DIR "/") + QString::fromLatin1(c.file);
        QFile::remove(shot);
        const QPixmap picture = page_->grab();
        EXPECT_FALSE(picture.isNull());
        EXPECT_TRUE(picture.save(shot, "PNG"));
        // The page is destroyed so that the next case's OpenPage builds one in the new mode.
        page_.reset();
    }
}
