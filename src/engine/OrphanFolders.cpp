/*
 * Hangs under "Lost" each folder whose parent chain breaks or loops, by walking each folder's
 * chain upward with two per-folder marks. Because of the marks, no folder is walked twice in one
 * pass. Moves are only collected during the walk and are carried out after it.
 */
#include "engine/OrphanFolders.h"
#include "engine/Records.h"
#include "platform/Worker.h"

#include <unordered_map>
#include <vector>

namespace {
constexpr uint8_t kOnPath = 1;
constexpr uint8_t kResolved = 2;
}

void HangOrphanFolders(uint32_t rootId, int16_t key, const std::function<bool(uint32_t examined)> &examined)
{
    std::unordered_map<FolderRecord *, uint8_t> marks;
    std::vector<FolderRecord *> path;
    std::vector<FolderRecord *> toLost;
    auto outside = [&](const FolderRecord *f) {
        return f->PartitionKey() != key || f->Id() == kLostFolderId || f->ParentId() == rootId ||
               f->ParentId() == kLostFolderId;
    };
    uint32_t count = 0;
    for (FolderRecord *q = FolderRecordList.Head(); q; q = q->Next()) {
        if (outside(q))
            continue;
        path.clear();
        for (FolderRecord *cur = q;;) {
            // An on-path mark met again means the chain loops back, for example A's parent is B
            // and B's parent is A. The folder where the walk re-enters the loop goes to "Lost".
            uint8_t &m = marks[cur];
            if (m & kResolved)
                break;
            if (m & kOnPath) {
                toLost.push_back(cur);  // the loop closes here
                break;
            }
            m |= kOnPath;
            path.push_back(cur);
            if (outside(cur))
                break;
            FolderRecord *up = FindFolder(cur->ParentId(), key);
            if (!up) {
                toLost.push_back(cur);
                break;
            }
            cur = up;
        }
        // Resolved folders end later walks early.
        for (FolderRecord *f : path)
            marks[f] = kResolved;
        if (examined && examined(++count))
            break;
    }
    // The moves wait until here so that the list is not changed while Head and Next walk it.
    for (FolderRecord *f : toLost) {
        WorkerCheckpoint();
        FolderRecordList.Move(f, kLostFolderId);
    }
}
