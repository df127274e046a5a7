// The size of the checked part of the results under the recovery filter: how many files would
// be saved and how many bytes they hold. The walk runs on a worker over a picture of the
// results tree taken on the GUI thread; it stops at its next file when asked to.
#pragma once
#include "engine/FileSystemKind.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct FileRecord;

// The counts of the checked selection, for one saving run. Any thread may read them.
struct SelectionCountersState {
    std::atomic<int32_t> FileCount{0};
    std::atomic<uint64_t> ByteCount{0};  // saturates at UINT64_MAX (SaturatingAdd)
    void Clear();
};
extern SelectionCountersState SelectionCounters;

// The results tree as it stood when a walk started: its items in tree order (depth first,
// children in order), the root item ("This PC") first.
struct ResultsSelectionItem {
    QString text;                // the item's text
    int32_t parent = -1;         // index of the parent item; -1 for the root
    int32_t subtreeEnd = 0;      // index just past the item's subtree
    bool checked = false;
    bool hasFolder = false;      // a folder record of the current partition key belongs to it
    uint32_t folderId = 0;       // that record's id
};
struct ResultsSelection {
    std::vector<ResultsSelectionItem> items;
    // Appends an item below parent (-1 for the root); items must come in tree order.
    int32_t Add(int32_t parent, const QString &text, bool checked, bool hasFolder, uint32_t folderId);
    // Sets every subtreeEnd; call once after the last Add.
    void Finish();
    bool Empty() const { return items.empty(); }
};

// The results browser hands the picture of its tree over through this source (GUI thread).
// Returns false when there is no results tree.
using ResultsSelectionSource = std::function<bool(ResultsSelection &selection)>;
void SetResultsSelectionSource(ResultsSelectionSource source);
bool TakeResultsSelection(ResultsSelection &selection);

// Zeroes the counters, then counts the files of the checked folders: the root's own files
// when the root is checked, and those of every checked folder whose ancestors are all
// checked. fileSystem is the selection's file system (root id, date test); workingFileSystem
// the analysed one (folders count only where its row keeps folders).
// Calls WorkerCheckpoint before each file it looks at.
void ComputeSelectedDataSize(const ResultsSelection &selection, FileSystemKind fileSystem,
                             FileSystemKind workingFileSystem);
// Counts the files of one folder that are selected and pass the recovery filter.
void SumFolderFiles(uint32_t folderId, FileSystemKind fileSystem);
// A file that a saving run saves: selected, and passing the date, deleted and extension tests.
bool IsSavedBySelection(const FileRecord &file, FileSystemKind fileSystem);

// The size labels: "%.3f TB size", "%.3f GB size" or "%.3f MB size".
QString DataSizeText(uint64_t bytes);

// Tests: called on the walking thread after each counted file, with the file count.
void SetDataSizeObserverForTesting(std::function<void(int32_t files)> observer);
