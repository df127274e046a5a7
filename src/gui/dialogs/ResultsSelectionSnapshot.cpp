/*
 * Copies the results page's checkbox tree into a ResultsSelection, item by item with parent links.
 * The live tree is reached through a stored getter that the results page sets.
 * SnapshotLiveResultsTree fails when that getter is empty or returns null.
 */
#include "gui/dialogs/ResultsSelectionSnapshot.h"
#include "engine/Records.h"

#include <QTreeWidgetItem>
#include <utility>
#include <vector>

namespace {
std::function<const SelectionTreeView *()> &liveTree()
{
    static std::function<const SelectionTreeView *()> tree;
    return tree;
}
}

bool SnapshotResultsTree(const SelectionTreeView &tree, ResultsSelection &selection)
{
    QTreeWidgetItem *root = tree.SelectionRoot();
    if (!root)
        return false;
    // Depth first without recursion: deep folder chains do not grow the stack.
    std::vector<std::pair<QTreeWidgetItem *, int32_t>> pending;
    pending.emplace_back(root, -1);
    while (!pending.empty()) {
        auto [item, parent] = pending.back();
        pending.pop_back();
        const FolderRecord *rec = item == root ? nullptr : tree.SelectionRecord(item);
        const int32_t index = selection.Add(parent, item->text(0), tree.SelectionCheck(item) == 1, rec != nullptr,
                                            rec ? rec->Id() : 0);
        // Children are pushed last to first so the first child is popped next, which gives the
        // same order as a recursive pre-order walk. Each child carries its parent's index from
        // Add.
        for (int i = item->childCount() - 1; i >= 0; --i)
            pending.emplace_back(item->child(i), index);
    }
    return true;
}

void SetLiveResultsTree(std::function<const SelectionTreeView *()> tree)
{
    liveTree() = std::move(tree);
}

bool SnapshotLiveResultsTree(ResultsSelection &selection)
{
    // An empty getter, or one returning null, makes the snapshot fail without touching selection.
    const SelectionTreeView *tree = liveTree() ? liveTree()() : nullptr;
    if (!tree)
        return false;
    return SnapshotResultsTree(*tree, selection);
}
