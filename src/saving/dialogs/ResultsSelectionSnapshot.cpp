#include "saving/dialogs/ResultsSelectionSnapshot.h"
#include "engine/Records.h"
#include "pages/FolderTreeCtrl.h"
#include "pages/ViewDataInControls.h"

#include <utility>
#include <vector>

bool SnapshotResultsTree(const CFolderTreeCtrl &tree, ResultsSelection &selection)
{
    QTreeWidgetItem *root = tree.RootItem;
    if (!root)
        return false;
    // Depth first without recursion: deep folder chains do not grow the stack.
    std::vector<std::pair<QTreeWidgetItem *, int32_t>> pending;
    pending.emplace_back(root, -1);
    while (!pending.empty()) {
        auto [item, parent] = pending.back();
        pending.pop_back();
        const FolderRecord *rec = item == root ? nullptr : tree.RecordOfItem(item);
        const int32_t index = selection.Add(parent, item->text(0), tree.GetItemCheck(item) == 1, rec != nullptr,
                                            rec ? rec->Id() : 0);
        for (int i = item->childCount() - 1; i >= 0; --i)
            pending.emplace_back(item->child(i), index);
    }
    return true;
}

bool SnapshotLiveResultsTree(ResultsSelection &selection)
{
    ViewDataInControls *page = ResultsBrowserInstance.load();
    if (!page || !page->Tree())
        return false;
    return SnapshotResultsTree(*page->Tree(), selection);
}
