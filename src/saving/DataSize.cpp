/*
 * Counts the files and bytes a saving run would write from the checked part of the results tree.
 * The GUI registers a ResultsSelectionSource; TakeResultsSelection calls it for a fresh snapshot
 * and runs Finish so that each item knows where its subtree ends. ComputeSelectedDataSize walks
 * that snapshot, skipping unchecked subtrees, and SumFolderFiles adds each passing file of a
 * checked folder to the shared atomic SelectionCounters. A registered state reset clears the
 * counters and both hooks.
 */
#include "saving/DataSize.h"
#include "engine/Analysis.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "engine/SizeText.h"
#include "platform/Saturating.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "saving/Filter.h"

#include <mutex>

SelectionCountersState SelectionCounters;

void SelectionCountersState::Clear()
{
    FileCount.store(0);
    ByteCount.store(0);
}

namespace {
// Guards the source and observer hooks; callers copy a hook under the lock and call it after
// releasing it.
std::mutex hookMutex;
ResultsSelectionSource &selectionSource()
{
    static ResultsSelectionSource source;
    return source;
}
std::function<void(int32_t)> &observer()
{
    static std::function<void(int32_t)> fn;
    return fn;
}

// The comma expression makes the registration run during static initialisation.
const bool registered = (RegisterStateReset([] {
                             SelectionCounters.Clear();
                             std::lock_guard lock(hookMutex);
                             selectionSource() = nullptr;
                             observer() = nullptr;
                         }),
                         true);

}

int32_t ResultsSelection::Add(int32_t parent, const QString &text, bool checked, bool hasFolder, uint32_t folderId)
{
    ResultsSelectionItem item;
    item.text = text;
    item.parent = parent;
    item.checked = checked;
    item.hasFolder = hasFolder;
    item.folderId = folderId;
    items.push_back(std::move(item));
    // The new item's index, which callers pass as the parent of the items added under it.
    return int32_t(items.size() - 1);
}

void ResultsSelection::Finish()
{
    const int32_t n = int32_t(items.size());
    // At first each subtree is the item alone. Walking backwards raises each parent after all of
    // its children are final. For example, root 0, A 1 under 0, B 2 under 1 and C 3 under 0 end as
    // root 4, A 3, B 3, C 4; p < i ignores parents that do not come earlier.
    for (int32_t i = 0; i < n; ++i)
        items[size_t(i)].subtreeEnd = i + 1;
    // In tree order every item's subtree ends where its last descendant's does.
    for (int32_t i = n - 1; i > 0; --i) {
        const int32_t p = items[size_t(i)].parent;
        if (p >= 0 && p < i && items[size_t(p)].subtreeEnd < items[size_t(i)].subtreeEnd)
            items[size_t(p)].subtreeEnd = items[size_t(i)].subtreeEnd;
    }
}

void SetResultsSelectionSource(ResultsSelectionSource source)
{
    std::lock_guard lock(hookMutex);
    selectionSource() = std::move(source);
}

bool TakeResultsSelection(ResultsSelection &selection)
{
    ResultsSelectionSource source;
    {
        std::lock_guard lock(hookMutex);
        // The source is copied under the lock and called outside it.
        source = selectionSource();
    }
    // Starts from an empty selection; when the source returns false, Finish is not run.
    selection = ResultsSelection();
    if (!source || !source(selection))
        return false;
    selection.Finish();
    return true;
}

void SetDataSizeObserverForTesting(std::function<void(int32_t)> fn)
{
    std::lock_guard lock(hookMutex);
    observer() = std::move(fn);
}

bool IsSavedBySelection(const FileRecord &file, FileSystemKind fileSystem)
{
    // The lost-placeholder exclusion applies only to file systems whose row sets lostPlaceholder.
    return file.selected.load(std::memory_order_relaxed) == 'y' && PassesDateFilter(file, fileSystem)
        && PassesDeletedFilter(file.deleted == 'y') && PassesExtensionFilter(file.name)
        && !(FileSystemRowOf(fileSystem).lostPlaceholder && IsNtfsLostPlaceholder(file));
}

void SumFolderFiles(uint32_t folderId, FileSystemKind fileSystem)
{
    std::function<void(int32_t)> watch;
    {
        std::lock_guard lock(hookMutex);
        watch = observer();
    }
    // A folder's files lie one after another from FirstFileOfParent, so the walk stops at the
    // first file with another parent.
    for (FileRecord *r = FirstFileOfParent(folderId); r && r->ParentId() == folderId; r = r->Next()) {
        WorkerCheckpoint();
        if (!IsSavedBySelection(*r, fileSystem))
            continue;
        // fetch_add returns the old count, so +1 is this file's number.
        const int32_t files = SelectionCounters.FileCount.fetch_add(1) + 1;
        SaturatingAdd(SelectionCounters.ByteCount, r->size);
        if (watch)
            watch(files);
    }
}

void ComputeSelectedDataSize(const ResultsSelection &selection, FileSystemKind fileSystem,
                             FileSystemKind workingFileSystem)
{
    SelectionCounters.Clear();
    const auto &items = selection.items;
    // When the root is unchecked, nothing is counted and the counters stay at zero; with no root
    // id, folder 0 is summed.
    if (items.empty() || !items[0].checked)
        return;
    SumFolderFiles(RootFolderIdOf(fileSystem).value_or(0), fileSystem);
    const bool countFolders = FileSystemRowOf(workingFileSystem).keepsFolders;
    // Tree order with the subtree of every unchecked item passed over.
    size_t i = 1;
    while (i < items.size()) {
        const ResultsSelectionItem &item = items[i];
        if (!item.checked) {
            // Jumps past the whole unchecked subtree, so item 1 with subtreeEnd 3 skips items 1
            // and 2. qMax still advances when subtreeEnd is not past i, for example 0 before
            // Finish has run.
            i = size_t(qMax<int32_t>(item.subtreeEnd, int32_t(i) + 1));
            continue;
        }
        // A checked item without a folder is still passed through, so its checked descendants are
        // counted.
        if (item.hasFolder && countFolders)
            SumFolderFiles(item.folderId, fileSystem);
        ++i;
    }
}

QString DataSizeText(uint64_t bytes)
{
    return FoundSizeText(bytes) + QStringLiteral(" size");
}
