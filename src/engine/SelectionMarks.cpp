/*
 * Keeps the selection marks of found records and queues folders whose files are to be marked.
 * Append gives each request a rising order and records the newest order per folder. ClaimWorker,
 * Take and ReleaseWorker track one running worker per slot: 'y' has slot 0 and any other mark slot
 * 1. The worker body MarkFilesOfQueuedFolders uses IsLatest to skip overridden entries.
 * MarkAllRecordsOver marks everything under the marking lock and moves the floor with
 * SupersedeAll. The global PendingFolderMarks is cleared through the state-reset registry.
 */
#include "engine/SelectionMarks.h"
#include "platform/SharedState.h"

#include <algorithm>

FolderMarkQueue PendingFolderMarks;

namespace {
// The comma expression registers Clear during static initialization and yields true for the
// constant.
const bool resetRegistered = (RegisterStateReset([] { PendingFolderMarks.Clear(); }), true);
}

// Folders are filtered by partition key; files are all marked, whatever their partition.
void MarkAllRecords(int16_t partitionKey, char mark)
{
    for (FolderRecord &f : FolderRecordList) {
        if (f.PartitionKey() == partitionKey)
            f.selected.store(mark);
    }
    for (FileRecord &r : FileRecordList)
        r.selected.store(mark);
}

bool FolderHoldsSelection(uint32_t folderId, int16_t partitionKey)
{
    bool found = false;
    // Walks forward from the first child while the parent id still matches, and stops at the first
    // selected child through !found.
    for (FolderRecord *r = FirstFolderOfParent(folderId); r && r->ParentId() == folderId && !found; r = r->Next()) {
        if (r->PartitionKey() == partitionKey && r->Id() != folderId && r->selected.load() == 'y')
            found = true;
    }
    for (FileRecord *r = FirstFileOfParent(folderId); r && r->ParentId() == folderId && !found; r = r->Next()) {
        if (r->selected.load() == 'y')
            found = true;
    }
    return found;
}

// ---- the queue ----

void FolderMarkQueue::Append(uint32_t folderId, char mark)
{
    std::lock_guard lock(mutex_);
    // Orders start at 1, so a floor of 0 overrides nothing.
    const uint64_t order = next_++;
    entries_.push_back(Entry{folderId, mark, order});
    // Overwriting the folder's newest order makes its older entries fail IsLatest.
    latest_[folderId] = order;
}

bool FolderMarkQueue::ClaimWorker(char mark)
{
    std::lock_guard lock(mutex_);
    bool &running = running_[Slot(mark)];
    if (running)
        return false;
    running = true;
    return true;
}

bool FolderMarkQueue::WorkerRunning(char mark) const
{
    std::lock_guard lock(mutex_);
    return running_[Slot(mark)];
}

std::vector<FolderMarkQueue::Entry> FolderMarkQueue::Take(char mark)
{
    std::lock_guard lock(mutex_);
    std::vector<Entry> taken;
    // stable_partition keeps entries of other marks in front and in order; the taken ones stay
    // oldest first.
    auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                      [mark](const Entry &e) { return e.mark != mark; });
    taken.assign(keep, entries_.end());
    entries_.erase(keep, entries_.end());
    // Clearing the flag under the same lock as Append and ClaimWorker means an entry appended
    // after this empty take finds no worker and gets one claimed.
    if (taken.empty())
        running_[Slot(mark)] = false;
    return taken;
}

void FolderMarkQueue::ReleaseWorker(char mark)
{
    std::lock_guard lock(mutex_);
    running_[Slot(mark)] = false;
}

bool FolderMarkQueue::IsLatest(const Entry &entry) const
{
    std::lock_guard lock(mutex_);
    if (entry.order <= floor_)
        return false;
    auto it = latest_.find(entry.folderId);
    // A folder with no recorded order counts as latest.
    return it == latest_.end() || it->second == entry.order;
}

void FolderMarkQueue::SupersedeAll()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    latest_.clear();
    // The floor covers every order handed out so far, including entries a worker has already
    // taken.
    floor_ = next_ - 1;
}

void MarkAllRecordsOver(FolderMarkQueue &queue, int16_t partitionKey, char mark)
{
    // Holding the marking lock makes a worker finish its current block of files first; afterwards
    // IsLatest fails for its entries.
    std::lock_guard lock(queue.MarkingLock());
    queue.SupersedeAll();
    MarkAllRecords(partitionKey, mark);
}

size_t FolderMarkQueue::Pending(char mark) const
{
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(entries_.begin(), entries_.end(),
                                [mark](const Entry &e) { return e.mark == mark; }));
}

void FolderMarkQueue::Clear()
{
    SupersedeAll();
}

// ---- the workers' body ----

uint64_t MarkFilesOfQueuedFolders(FolderMarkQueue &queue, char mark,
                                  const std::function<void(int)> &progress,
                                  const std::function<void()> &checkpoint)
{
    // Releases the claim when the body leaves early, such as by a throwing checkpoint. done is set
    // only after an empty Take has already ended the claim.
    struct Release {
        FolderMarkQueue &queue;
        char mark;
        bool done = false;
        ~Release()
        {
            if (!done)
                queue.ReleaseWorker(mark);
        }
    } release{queue, mark};

    uint64_t marked = 0;
    int shown = -1;
    for (;;) {
        std::vector<FolderMarkQueue::Entry> entries = queue.Take(mark);
        if (entries.empty())
            break;
        uint64_t total = 0;
        // Files are counted before marking so that the percentage has a base. For example, 1024 of
        // 2500 files shows 40.
        for (const auto &e : entries)
            ForEachFileOf(e.folderId, [&total](FileRecord &) { ++total; });
        uint64_t step = 0;
        auto report = [&] {
            // No files in the taken folders counts as 100 percent.
            const int percent = total ? int(step * 100 / total) : 100;
            if (percent != shown) {
                shown = percent;
                if (progress)
                    progress(percent);
            }
        };
        report();
        for (const auto &e : entries) {
            if (checkpoint)
                checkpoint();
            std::unique_lock lock(queue.MarkingLock());
            if (!queue.IsLatest(e))
                continue;
            for (FileRecord *r = FirstFileOfParent(e.folderId); r && r->ParentId() == e.folderId; r = r->Next()) {
                r->selected.store(mark);
                ++marked;
                ++step;
                // Every 1024 files, the lock is dropped around the report and the checkpoint, so
                // MarkAllRecordsOver waits at most one block.
                if ((step & 0x3FF) == 0) {
                    report();
                    lock.unlock();
                    if (checkpoint)
                        checkpoint();
                    lock.lock();
                    // Overridden meanwhile: the newer request marks this folder.
                    if (!queue.IsLatest(e))
                        break;
                }
            }
        }
        // Entries that were skipped or broken off still end the batch at 100 percent.
        step = total;
        report();
    }
    // Take found nothing: the claim ended under its lock.
    release.done = true;
    return marked;
}
