// The picture of the results tree that the size evaluation and the saving walk work from,
// taken on the GUI thread.
#pragma once
#include "saving/DataSize.h"

class CFolderTreeCtrl;

// The items of the tree from its root item ("This PC") down, in tree order: each item's text,
// its check and the folder record of the tree's partition key behind it. False when the tree
// has no root item.
bool SnapshotResultsTree(const CFolderTreeCtrl &tree, ResultsSelection &selection);
// The picture of the live results page's tree; false when no results page is open.
bool SnapshotLiveResultsTree(ResultsSelection &selection);
