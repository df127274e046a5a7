// Selection marks of the found folders and files, as the results views change them: the whole
// partition at once, the files of queued folders on a worker, and whether a folder still holds
// a selection. No widgets.
//
// Threads: marks are atomic, so any thread may read and write them. The queue below is locked;
// a worker takes the folders it marks out of it, so two workers never share what they read.
#pragma once
#include "engine/Records.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

// Marks every folder of the partition key and every file.
void MarkAllRecords(int16_t partitionKey, char mark);

// The file records whose parent is folderId, in list order.
template <typename F> void ForEachFileOf(uint32_t folderId, F &&fn)
{
    for (FileRecord *r = FirstFileOfParent(folderId); r && r->ParentId() == folderId; r = r->Next())
        fn(*r);
}
// The folder records of the partition key whose parent is folderId (the folder itself excluded).
template <typename F> void ForEachFolderOf(uint32_t folderId, int16_t partitionKey, F &&fn)
{
    for (FolderRecord *r = FirstFolderOfParent(folderId); r && r->ParentId() == folderId; r = r->Next()) {
        if (r->PartitionKey() == partitionKey && r->Id() != folderId)
            fn(*r);
    }
}

// True when the folder directly holds a selected folder of the partition key or a selected file.
bool FolderHoldsSelection(uint32_t folderId, int16_t partitionKey);

// Folders whose files are to get a mark, queued by the results tree and the results list and
// taken by the select ('y') and deselect ('n') workers. Each entry keeps its place in the order
// of requests: a folder queued for 'y' and then for 'n' ends with 'n', whichever worker runs
// first. Every call is locked; a worker owns what it took.
class FolderMarkQueue {
public:
    struct Entry {
        uint32_t folderId = 0;
        char mark = 'n';
        uint64_t order = 0;
    };
    void Append(uint32_t folderId, char mark);
    // True when no worker of this mark runs: the caller is to start one, which counts as
    // running from now on. False while one runs (it takes the new entries before it ends).
    bool ClaimWorker(char mark);
    bool WorkerRunning(char mark) const;
    // Takes every queued entry of this mark, oldest first. When none is left the worker of the
    // mark counts as ended, under the same lock as Append and ClaimWorker.
    std::vector<Entry> Take(char mark);
    // Ends the claim of a worker that stopped early; its entries stay queued.
    void ReleaseWorker(char mark);
    // No newer entry of the same folder was queued since, and no SupersedeAll.
    bool IsLatest(const Entry &entry) const;
    // Every queued and taken entry counts as overridden (the whole partition got one mark).
    void SupersedeAll();
    size_t Pending(char mark) const;
    // Drops every entry (the lists are being freed).
    void Clear();
    // Held while the files of one folder are marked, so that an older and a newer entry of the
    // same folder never mark at the same time.
    std::mutex &MarkingLock() { return marking_; }

private:
    static int Slot(char mark) { return mark == 'y' ? 0 : 1; }
    mutable std::mutex mutex_;
    std::mutex marking_;
    std::vector<Entry> entries_;
    std::unordered_map<uint32_t, uint64_t> latest_;
    uint64_t next_ = 1;
    uint64_t floor_ = 0;   // entries up to this order are overridden
    bool running_[2] = {false, false};
};

extern FolderMarkQueue PendingFolderMarks;

// Marks every folder of the partition key and every file at once, overriding whatever the
// workers were to mark; waits for a worker only while it marks its current block of files.
void MarkAllRecordsOver(FolderMarkQueue &queue, int16_t partitionKey, char mark);

// A worker's body: marks the files of the queued folders of one mark, taking new entries until
// none is left. progress(percent) is called when the share of the files of the taken folders
// changes; checkpoint() between files may throw to stop (the claim is then released). An entry
// that a newer entry of the same folder overrides is passed over. Returns the files marked.
uint64_t MarkFilesOfQueuedFolders(FolderMarkQueue &queue, char mark,
                                  const std::function<void(int)> &progress,
                                  const std::function<void()> &checkpoint);
