/*
 * Tests the results browser's folder tree. It covers how BuildResultFolderTree turns folder
 * records into items, how state-icon clicks, the space key and label clicks mark records and reach
 * the browser, and how renames and the partition list behave. RecordingHost stands in for the
 * browser and logs every call the tree makes on it. Each test adds its records first and then
 * builds a shown tree through Build, so clicks land on real item rectangles. The fixture frees all
 * records before and after each test.
 */
#include "support/SourceTestSupport.h"
#include "engine/Records.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "platform/SharedState.h"
#include "support/TestSupport.h"

#include <QTest>
#include <memory>
#include <vector>

namespace {
// The results browser's side, recorded.
class RecordingHost : public ResultsTreeHost {
public:
    // Returned by CurrentPartitionKey. It matches the default key that Folder gives the records,
    // so a folder made with key 2 belongs to another partition.
    int16_t key = 1;
    // When true, the tree must treat clicks as if the list were busy (see
    // ClicksWhileTheListIsBusyAreIgnored).
    bool busy = false;
    bool renamePending = false;
    std::vector<std::pair<QString, uint32_t>> calls;   // operation and folder id
    QStringList statusTexts;
    std::vector<uint32_t> shownFolders;

    int16_t CurrentPartitionKey() const override { return key; }
    bool ListThreadsBusy() const override { return busy; }
    // Only shown texts are kept, so hiding the status leaves no entry.
    void ShowSelectionStatus(bool shown, const QString &text) override
    {
        if (shown)
            statusTexts << text;
    }
    bool RenamePending() const override { return renamePending; }
    void ClearRenamePending() override { renamePending = false; }
    void ShowFolderContents(uint32_t id) override { shownFolders.push_back(id); }
    void SelectFolderItems(QTreeWidgetItem *, uint32_t id) override { calls.emplace_back(QStringLiteral("select"), id); }
    void DeselectFolderItems(QTreeWidgetItem *, uint32_t id) override { calls.emplace_back(QStringLiteral("deselect"), id); }
    void CheckFolderRows(QTreeWidgetItem *, uint32_t id) override { calls.emplace_back(QStringLiteral("check"), id); }
    void UncheckFolderRows(QTreeWidgetItem *, uint32_t id) override { calls.emplace_back(QStringLiteral("uncheck"), id); }
    // A rename carries no folder id, so 0 is logged and the new name goes into the operation text.
    void RenameListRow(QTreeWidgetItem *, const QString &name) override { calls.emplace_back(QStringLiteral("rename ") + name, 0); }
};

class ResultsTreeTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Records are global, so leftovers from an earlier test are cleared before any are added.
        FreeFolderRecords();
        FreeFileRecords();
        // Each test runs in TreeMode 2 on NTFS unless it sets otherwise itself.
        WizardModes.TreeMode = 2;
        SourceSelection.FileSystem = FileSystemKind::Ntfs;
    }
    void TearDown() override
    {
        // The tree is destroyed before the records are freed, the reverse of the order Build
        // relies on.
        tree_.reset();
        FreeFolderRecords();
        FreeFileRecords();
        StateTest::TearDown();
    }
    // Adds a folder record with the given parent, id and partition key (1 by default) and returns
    // it.
    static FolderRecord *Folder(const char *name, uint32_t parent, uint32_t id, int16_t key = 1)
    {
        return AddFolderRecord(QByteArrayView(name), {}, 'n', parent, id, 0, RecordTimes(), key);
    }
    // An NTFS folder list: the root's own record, two branches, another partition's folder and
    // a pair of folders that are each other's parents.
    void MakeNtfsFolders()
    {
        // Id 5 is the NTFS root here. Its own record names itself as parent, and it must get no
        // item.
        Folder(".", 5, 5);
        Folder("Alpha", 5, 30);
        Folder("Beta", 30, 31);
        Folder("Gamma", 30, 32);
        Folder("Delta", 31, 33);
        Folder("epsilon", 5, 40);
        Folder("Other", 5, 60, 2);
        // LoopX and LoopY name each other as parent and never reach 5, so neither may be built.
        Folder("LoopX", 51, 50);
        Folder("LoopY", 50, 51);
    }
    CFolderTreeCtrl &Build(uint32_t rootId)
    {
        tree_ = std::make_unique<CFolderTreeCtrl>();
        tree_->SetResultsHost(&host_);
        tree_->resize(400, 600);
        // The tree is shown and exposed so that the click helpers can find item rectangles on
        // screen.
        tree_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(tree_.get()));
        tree_->InsertSourceRoots();
        tree_->BuildResultFolderTree(tree_->RootItem, rootId);
        return *tree_;
    }
    // Resolves a path such as Alpha\Beta one child level per backslash-separated name, starting
    // below the root item.
    QTreeWidgetItem *Item(const QString &path)
    {
        QTreeWidgetItem *item = tree_->RootItem;
        for (const QString &name : path.split(QLatin1Char('\\')))
            item = ChildWithText(item, name);
        return item;
    }
    // Reads a record's atomic selection mark, which these tests expect to be 'y' or 'n'.
    static char Mark(uint32_t id, int16_t key = 1) { return FindFolder(id, key)->selected.load(); }

    RecordingHost host_;
    std::unique_ptr<CFolderTreeCtrl> tree_;
};

// Collects the texts of the direct children in their order in the tree.
QStringList childTexts(QTreeWidgetItem *item)
{
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i)
        out << item->child(i)->text(0);
    return out;
}
}

TEST_F(ResultsTreeTest, BuildsEachFolderOnceAndCutsSelfParentsAndCycles)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    EXPECT_EQ(tree.RootItem->text(0), QStringLiteral("This PC"));
    // Only folders whose parent chain reaches 5 on key 1 appear. That gives Alpha and epsilon
    // under the root, and leaves out Other, the loop pair and the root's own record.
    EXPECT_EQ(childTexts(tree.RootItem), QStringList({"Alpha", "epsilon"}));
    EXPECT_EQ(childTexts(Item("Alpha")), QStringList({"Beta", "Gamma"}));
    EXPECT_EQ(childTexts(Item("Alpha\\Beta")), QStringList({"Delta"}));
    // Five folders are built: Alpha, Beta, Gamma, Delta and epsilon.
    EXPECT_EQ(tree.BuiltFolderCount, 5);
    EXPECT_TRUE(tree.RootItem->isExpanded());
    // Each built record points back at its item, and each record left out keeps a null treeItem.
    EXPECT_EQ(FindFolder(33, 1)->treeItem, Item("Alpha\\Beta\\Delta"));
    EXPECT_EQ(FindFolder(5, 1)->treeItem, nullptr);
    EXPECT_EQ(FindFolder(50, 1)->treeItem, nullptr);
    EXPECT_EQ(FindFolder(60, 2)->treeItem, nullptr);
    // Paths leave out the root's text and join names with backslashes, so the root's own path is
    // empty.
    EXPECT_EQ(tree.GetTreeItemPath(tree.RootItem), QString());
    EXPECT_EQ(tree.GetTreeItemPath(Item("Alpha\\Beta")), QStringLiteral("Alpha\\Beta"));
    EXPECT_EQ(tree.GetTreeItemPath(Item("Alpha\\Beta\\Delta")), QStringLiteral("Alpha\\Beta\\Delta"));
    EXPECT_EQ(tree.RecordOfItem(Item("Alpha")), FindFolder(30, 1));
    // A freshly built tree has nothing checked.
    for (QTreeWidgetItem *item : {tree.RootItem, Item("Alpha"), Item("Alpha\\Beta\\Delta")})
        EXPECT_EQ(tree.GetItemCheck(item), 0);
}

TEST_F(ResultsTreeTest, FatFoldersThatLeadBackToTheRootAreCut)
{
    SourceSelection.FileSystem = FileSystemKind::Fat32;
    Folder("Docs", 0, 7);
    Folder("Back", 7, 0);     // names the root as itself
    Folder("Self", 0, 0);     // its own parent
    Folder("Pics", 7, 9);
    CFolderTreeCtrl &tree = Build(0);
    // Back and Self both claim id 0, the root, so including either would make the root its own
    // descendant. Only Docs and Pics remain, which gives a count of 2.
    EXPECT_EQ(childTexts(tree.RootItem), QStringList({"Docs"}));
    EXPECT_EQ(childTexts(Item("Docs")), QStringList({"Pics"}));
    EXPECT_EQ(tree.BuiltFolderCount, 2);
}

TEST_F(ResultsTreeTest, AnEmptyListInsertsNothing)
{
    // With no records, the root gets no children and stays collapsed, unlike a tree with folders.
    CFolderTreeCtrl &tree = Build(5);
    EXPECT_EQ(tree.RootItem->childCount(), 0);
    EXPECT_FALSE(tree.RootItem->isExpanded());
}

TEST_F(ResultsTreeTest, CheckingAFolderChecksItsSubtreeAndMarksEveryRecordBelow)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    // A state-icon click on a folder runs on a worker thread. WaitForCheckboxThread waits for that
    // thread to end before any state is read.
    ClickStateIcon(&tree, Item("Alpha"));
    ASSERT_TRUE(WaitForCheckboxThread());
    for (const char *path : {"Alpha", "Alpha\\Beta", "Alpha\\Gamma", "Alpha\\Beta\\Delta"}) {
        EXPECT_EQ(tree.GetItemCheck(Item(path)), 1) << path;
        EXPECT_TRUE(tree.IsBold(Item(path))) << path;
    }
    for (uint32_t id : {30u, 31u, 32u, 33u})
        EXPECT_EQ(Mark(id), 'y') << id;
    EXPECT_EQ(Mark(40), 'n');
    EXPECT_EQ(tree.GetItemCheck(Item("epsilon")), 0);
    // Pending ids come in depth-first order: Alpha, Beta, Beta's child Delta, then Gamma.
    EXPECT_EQ(PendingFolderIdsSnapshot(), std::vector<int32_t>({30, 31, 33, 32}));
    // The root becomes checked and bold because a child is, without marking anything more.
    EXPECT_EQ(tree.GetItemCheck(tree.RootItem), 1);
    EXPECT_TRUE(tree.IsBold(tree.RootItem));
    EXPECT_EQ(tree.RootMarked.load(), 1);
    EXPECT_EQ(host_.statusTexts, QStringList{QStringLiteral("Please Wait - Selecting Data")});
    // The click reaches the host as one select call and one check call, and the check carries
    // Alpha's id, 30.
    EXPECT_EQ(host_.calls, (std::vector<std::pair<QString, uint32_t>>{{"select", 0}, {"check", 30}}));
    EXPECT_EQ(FolderArgIsTreeItem.load(), 1);
}

TEST_F(ResultsTreeTest, UncheckingAChildKeepsTheParentCheckedWhileASiblingIs)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    ClickStateIcon(&tree, Item("Alpha"));
    ASSERT_TRUE(WaitForCheckboxThread());
    // Clears the ids left by the first click, so the snapshot below holds only the ids of the
    // uncheck.
    FreePendingFolderIds();

    ClickStateIcon(&tree, Item("Alpha\\Beta"));
    ASSERT_TRUE(WaitForCheckboxThread());
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha\\Beta")), 0);
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha\\Beta\\Delta")), 0);
    EXPECT_FALSE(tree.IsBold(Item("Alpha\\Beta")));
    EXPECT_EQ(Mark(31), 'n');
    EXPECT_EQ(Mark(33), 'n');
    // Only Beta and its child Delta are queued.
    EXPECT_EQ(PendingFolderIdsSnapshot(), std::vector<int32_t>({31, 33}));
    // Alpha stays checked because Gamma still is.
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha")), 1);
    EXPECT_TRUE(tree.IsBold(Item("Alpha")));
    EXPECT_EQ(Mark(30), 'y');
    EXPECT_EQ(Mark(32), 'y');
    EXPECT_EQ(tree.GetItemCheck(tree.RootItem), 1);

    ClickStateIcon(&tree, Item("Alpha\\Gamma"));
    ASSERT_TRUE(WaitForCheckboxThread());
    // Once both of Alpha's children are unchecked, and with epsilon never checked, nothing holds
    // Alpha or the root any more, so both fall back to 0.
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha")), 0);
    EXPECT_FALSE(tree.IsBold(Item("Alpha")));
    EXPECT_EQ(tree.GetItemCheck(tree.RootItem), 0);
    EXPECT_FALSE(tree.IsBold(tree.RootItem));
    EXPECT_EQ(Mark(32), 'n');
    EXPECT_TRUE(host_.statusTexts.contains(QStringLiteral("Please Wait - De-Selecting Data")));
}

// A folder of which only some folders below are checked shows the third state (and stays
// checked for the saving walk); all checked again, it shows checked.
TEST_F(ResultsTreeTest, APartlyCheckedFolderShowsTheThirdState)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    // Reads the Qt check state shown on screen, which can differ from GetItemCheck. A null path
    // stands for the root.
    const auto shown = [&](const char *path) {
        return (path ? Item(QString::fromLatin1(path)) : tree.RootItem)->checkState(0);
    };
    ClickStateIcon(&tree, Item("Alpha"));
    ASSERT_TRUE(WaitForCheckboxThread());
    EXPECT_EQ(shown("Alpha"), Qt::Checked);
    // The root shows partly checked because epsilon is not checked, yet GetItemCheck still gives 1
    // for it.
    EXPECT_EQ(shown(nullptr), Qt::PartiallyChecked);
    EXPECT_EQ(tree.GetItemCheck(tree.RootItem), 1);

    ClickStateIcon(&tree, Item("Alpha\\Beta"));
    ASSERT_TRUE(WaitForCheckboxThread());
    EXPECT_EQ(shown("Alpha"), Qt::PartiallyChecked);
    // Alpha is partly checked on screen but stays 1 for the saving walk.
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha")), 1);
    EXPECT_EQ(shown(nullptr), Qt::PartiallyChecked);

    // Beta is checked again and then epsilon. Every child of the root is now fully checked, so the
    // root shows Checked.
    ClickStateIcon(&tree, Item("Alpha\\Beta"));
    ASSERT_TRUE(WaitForCheckboxThread());
    ClickStateIcon(&tree, Item("epsilon"));
    ASSERT_TRUE(WaitForCheckboxThread());
    EXPECT_EQ(shown("Alpha"), Qt::Checked);
    for (int i = 0; i < tree.RootItem->childCount(); ++i)
        ASSERT_EQ(tree.RootItem->child(i)->checkState(0), Qt::Checked) << qPrintable(tree.RootItem->child(i)->text(0));
    EXPECT_EQ(shown(nullptr), Qt::Checked);
}

TEST_F(ResultsTreeTest, TheRootMarksEverythingAtOnceWithTheSpaceKey)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    tree.setCurrentItem(tree.RootItem);
    tree.setFocus();
    QTest::keyClick(&tree, Qt::Key_Space);
    // On this thread, without a worker.
    EXPECT_EQ(CheckboxClickThread.load(), nullptr);
    for (const char *path : {"Alpha", "epsilon", "Alpha\\Beta\\Delta"})
        EXPECT_EQ(tree.GetItemCheck(Item(path)), 1) << path;
    EXPECT_TRUE(tree.IsBold(tree.RootItem));
    // The root is marked in one step, so no folder ids are queued.
    EXPECT_TRUE(PendingFolderIdsSnapshot().empty());
    // The host receives the root folder's id, 5, for both the select and the check.
    EXPECT_EQ(host_.calls, (std::vector<std::pair<QString, uint32_t>>{{"select", 5}, {"check", 5}}));
    // No wait status is shown on this synchronous path.
    EXPECT_TRUE(host_.statusTexts.isEmpty());

    // A second space unchecks everything, and the last host call is the uncheck for 5.
    QTest::keyClick(&tree, Qt::Key_Space);
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha\\Beta")), 0);
    EXPECT_EQ(tree.GetItemCheck(tree.RootItem), 0);
    EXPECT_EQ(host_.calls.back(), (std::pair<QString, uint32_t>{"uncheck", 5}));
}

TEST_F(ResultsTreeTest, ClicksWhileTheListIsBusyAreIgnored)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    // While the list threads are busy, neither a state-icon click nor a label click may change
    // anything. That means no worker, no check, no change of expansion and no listing.
    host_.busy = true;
    const bool expanded = Item("Alpha")->isExpanded();
    ClickStateIcon(&tree, Item("Alpha"));
    ClickItemLabel(&tree, Item("Alpha"));
    EXPECT_EQ(CheckboxClickThread.load(), nullptr);
    EXPECT_EQ(tree.GetItemCheck(Item("Alpha")), 0);
    EXPECT_EQ(Item("Alpha")->isExpanded(), expanded);
    EXPECT_TRUE(host_.shownFolders.empty());
}

TEST_F(ResultsTreeTest, LabelClicksListTheFolderAndButtonClicksOnlyExpand)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    QTreeWidgetItem *alpha = Item("Alpha");
    const bool expanded = alpha->isExpanded();
    // The expand button toggles the expansion only and lists nothing.
    ClickExpandButton(&tree, alpha);
    EXPECT_NE(alpha->isExpanded(), expanded);
    EXPECT_TRUE(host_.shownFolders.empty());
    // A label click lists folder 30, makes Alpha both shown and current, and toggles the expansion
    // back to where it started.
    ClickItemLabel(&tree, alpha);
    EXPECT_EQ(alpha->isExpanded(), expanded);
    EXPECT_EQ(host_.shownFolders, std::vector<uint32_t>({30}));
    EXPECT_EQ(tree.ShownItem, alpha);
    EXPECT_EQ(tree.currentItem(), alpha);
    // The same folder again lists nothing new; the root lists the root folder.
    ClickItemLabel(&tree, alpha);
    ClickItemLabel(&tree, tree.RootItem);
    EXPECT_EQ(host_.shownFolders, std::vector<uint32_t>({30, 5}));
}

// A click on the label of "This PC", selected or not, never folds the whole tree away; its
// button still does.
TEST_F(ResultsTreeTest, ClickingThisPcKeepsTheTreeOpen)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    ASSERT_TRUE(tree.RootItem->isExpanded());
    // Runs three times so that clicks on a root that is already current are covered too.
    for (int i = 0; i < 3; ++i) {
        ClickItemLabel(&tree, tree.RootItem);
        EXPECT_TRUE(tree.RootItem->isExpanded()) << i;
        EXPECT_EQ(tree.currentItem(), tree.RootItem);
    }
    // Only the expand button folds the root away.
    ClickExpandButton(&tree, tree.RootItem);
    EXPECT_FALSE(tree.RootItem->isExpanded());
}

TEST_F(ResultsTreeTest, ARenameChangesTheRecordUnlessTheTextIsEmpty)
{
    MakeNtfsFolders();
    Build(5);
    QTreeWidgetItem *gamma = Item("Alpha\\Gamma");
    // With a rename pending, a text change on the item renames the record, clears the pending flag
    // and is reported to the host.
    host_.renamePending = true;
    gamma->setText(0, QStringLiteral("Renamed"));
    EXPECT_EQ(FindFolder(32, 1)->name.Text(), QStringLiteral("Renamed"));
    EXPECT_FALSE(host_.renamePending);
    EXPECT_EQ(host_.calls.back().first, QStringLiteral("rename Renamed"));

    host_.renamePending = true;
    host_.calls.clear();
    // An empty name is refused: the item takes its previous text back, the record keeps its name
    // and the host hears nothing. The pending flag is cleared all the same.
    gamma->setText(0, QString());
    EXPECT_EQ(gamma->text(0), QStringLiteral("Renamed"));
    EXPECT_EQ(FindFolder(32, 1)->name.Text(), QStringLiteral("Renamed"));
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_FALSE(host_.renamePending);
}

TEST_F(ResultsTreeTest, AnOtherFileSystemGivesTheRootNoFolder)
{
    MakeNtfsFolders();
    CFolderTreeCtrl &tree = Build(5);
    // The file system is switched after the tree is built, so the root item exists but has no
    // folder behind it.
    SourceSelection.FileSystem = FileSystemKind::Other;
    tree.setCurrentItem(tree.RootItem);
    QTest::keyClick(&tree, Qt::Key_Space);
    EXPECT_EQ(tree.GetItemCheck(tree.RootItem), 1);
    // Checking the root makes no host call, and the label click below lists nothing.
    EXPECT_TRUE(host_.calls.empty());
    ClickItemLabel(&tree, tree.RootItem);
    EXPECT_TRUE(host_.shownFolders.empty());
}

TEST_F(ResultsTreeTest, ThePartitionListHandsTheClickedFileSystemOn)
{
    // In TreeMode 5 the root is "File System" and needs no records.
    WizardModes.TreeMode = 5;
    CFolderTreeCtrl tree;
    tree.resize(300, 300);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    QStringList handed;
    tree.SetPartitionListHandler([&](const QString &text) { handed << text; });
    tree.InsertSourceRoots();
    ASSERT_NE(tree.RootItem, nullptr);
    EXPECT_EQ(tree.RootItem->text(0), QStringLiteral("File System"));
    EXPECT_TRUE(tree.RootItem->isExpanded());
    // The items are inserted out of order, but the children end up sorted by text, so the FAT32
    // entry comes first.
    QTreeWidgetItem *second = tree.InsertFolderItem(tree.RootItem, QStringLiteral("File System2 - NTFS"));
    tree.InsertFolderItem(tree.RootItem, QStringLiteral("File System1 - FAT32"));
    EXPECT_EQ(childTexts(tree.RootItem), QStringList({"File System1 - FAT32", "File System2 - NTFS"}));
    // These items give -1 from GetItemCheck, not 0 or 1.
    EXPECT_EQ(tree.GetItemCheck(second), -1);
    ClickItemLabel(&tree, second);
    // A label click hands the clicked item's text to the handler and also stores it as the
    // selected partition text.
    EXPECT_EQ(handed, QStringList{QStringLiteral("File System2 - NTFS")});
    EXPECT_EQ(SourceSelection.SelectedPartitionText, QStringLiteral("File System2 - NTFS"));
    EXPECT_EQ(tree.currentItem(), second);
    EXPECT_EQ(tree.GetTreeItemPath(second), QStringLiteral("File System2 - NTFS"));
}
