// The picture of the results tree that the size evaluation and the saving walk work from,
// taken on the GUI thread.
#pragma once
#include "saving/DataSize.h"

#include <functional>

class QTreeWidgetItem;
struct FolderRecord;

// What the snapshot reads of a checkbox tree; the results page's tree implements it.
class SelectionTreeView {
public:
    // The top item ("This PC"), or null.
    virtual QTreeWidgetItem *SelectionRoot() const = 0;
    // 1 checked, 0 unchecked, -1 no check box.
    virtual int SelectionCheck(QTreeWidgetItem *item) const = 0;
    // The folder record behind an item, or null.
    virtual const FolderRecord *SelectionRecord(QTreeWidgetItem *item) const = 0;

protected:
    ~SelectionTreeView() = default;
};

// The items of the tree from its root item ("This PC") down, in tree order: each item's text,
// its check and the folder record behind it. False when the tree has no root item.
bool SnapshotResultsTree(const SelectionTreeView &tree, ResultsSelection &selection);
// Where the live results page's tree is found (null when no results page is open); the
// results page sets it.
void SetLiveResultsTree(std::function<const SelectionTreeView *()> tree);
// The picture of the live results page's tree; false when no results page is open.
bool SnapshotLiveResultsTree(ResultsSelection &selection);
