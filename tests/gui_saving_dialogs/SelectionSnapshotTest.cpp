/*
 * Checks that a results folder tree, built from folder and file records and then checked and
 * unchecked by hand, is flattened by SnapshotResultsTree into an ordered item list, and that
 * ComputeSelectedDataSize over that list counts only files under checked items. The snapshot is
 * taken first and Finish is called before its fields are read. The size walk then fills the shared
 * SelectionCounters, which the test reads back.
 */
#include "engine/Records.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "platform/SharedState.h"
#include "saving/DataSize.h"
#include "gui/dialogs/ResultsSelectionSnapshot.h"
#include "support/TestSupport.h"

namespace {

using SelectionSnapshotTest = StateTest;

// Searches one level only and returns the first direct child whose column-0 text matches, or null
// when none does.
QTreeWidgetItem *ChildNamed(QTreeWidgetItem *parent, const QString &text)
{
    for (int i = 0; i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == text)
            return parent->child(i);
    return nullptr;
}

}  // namespace

TEST_F(SelectionSnapshotTest, TheResultsTreeAsTheSizeWalkSeesIt)
{
    // This PC > A > B and This PC > C on FAT32.
    SourceSelection.FileSystem = FileSystemKind::Fat32;
    AddFolderRecord("A", u"", 'n', 0, 10, 0, RecordTimes{}, 0);
    AddFolderRecord("B", u"", 'n', 10, 20, 0, RecordTimes{}, 0);
    AddFolderRecord("C", u"", 'n', 0, 30, 0, RecordTimes{}, 0);
    // Puts one selected file in the root and one in each folder, each one byte larger than its
    // parent id: 1, 11, 21 and 31 bytes.
    for (uint32_t parent : {0u, 10u, 20u, 30u})
        AddFileRecord("F.TXT", u"", 'n', 1 + parent, parent, 0, 0, RecordTimes{})->selected = 'y';
    WizardModes.TreeMode = 2;
    CFolderTreeCtrl tree;
    tree.InsertSourceRoots();
    tree.BuildResultFolderTree(tree.RootItem, 0);
    QTreeWidgetItem *a = ChildNamed(tree.RootItem, QStringLiteral("A"));
    ASSERT_NE(a, nullptr);
    QTreeWidgetItem *b = ChildNamed(a, QStringLiteral("B"));
    QTreeWidgetItem *c = ChildNamed(tree.RootItem, QStringLiteral("C"));
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    tree.RootMarked = 1;  // the checks alone, the records keep their marks
    tree.CheckItem(tree.RootItem);
    tree.CheckItem(a);
    // B is unchecked while its file record keeps its 'y' mark, so the total below depends on the
    // tree's checks and not on the record marks.
    tree.UncheckItem(b);
    tree.CheckItem(c);

    ResultsSelection s;
    ASSERT_TRUE(SnapshotResultsTree(tree, s));
    s.Finish();
    // Items come in tree order (root, A, B, C), and parent holds the index of the parent item. A's
    // subtreeEnd of 3 is the first index past A's subtree, which holds only B at index 2.
    ASSERT_EQ(s.items.size(), 4u);
    EXPECT_EQ(s.items[0].text, QStringLiteral("This PC"));
    EXPECT_TRUE(s.items[0].checked);
    EXPECT_FALSE(s.items[0].hasFolder);
    EXPECT_EQ(s.items[1].text, QStringLiteral("A"));
    EXPECT_EQ(s.items[1].folderId, 10u);
    EXPECT_EQ(s.items[2].text, QStringLiteral("B"));
    EXPECT_EQ(s.items[2].parent, 1);
    EXPECT_FALSE(s.items[2].checked);
    EXPECT_EQ(s.items[3].text, QStringLiteral("C"));
    EXPECT_EQ(s.items[3].parent, 0);
    EXPECT_EQ(s.items[1].subtreeEnd, 3);

    // Root, A and C count; B is unchecked.
    ComputeSelectedDataSize(s, FileSystemKind::Fat32, FileSystemKind::Fat32);
    EXPECT_EQ(SelectionCounters.FileCount.load(), 3);
    // B's 21-byte file is left out, so 3 files make up 1 + 11 + 31 = 43 bytes.
    EXPECT_EQ(SelectionCounters.ByteCount.load(), uint64_t(1 + 11 + 31));
    // The records are shared state, so they are freed before the next test runs.
    FreeFileRecords();
    FreeFolderRecords();
}
