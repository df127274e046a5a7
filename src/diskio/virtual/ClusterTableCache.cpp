/*
 * Caches second-level tables by key within a table budget, evicting the least recently used. Get
 * moves a hit to the front of the recency list, returns a remembered failure without loading
 * again, and otherwise loads into a zeroed vector. PagedTable builds on it: it splits one long
 * table into pieces of 4096 entries, keyed by piece number, and loads each piece through its own
 * loader.
 */
#include "diskio/virtual/ClusterTableCache.h"

#include <algorithm>
#include <utility>

void ClusterTableCache::Reset(size_t entriesPerTable, size_t budgetBytes)
{
    Clear();
    entriesPerTable_ = entriesPerTable;
    // Example: 512 entries make 4096-byte tables, so a 2 MiB budget keeps 512 tables. A budget
    // smaller than one table still keeps one.
    const size_t tableBytes = std::max<size_t>(1, entriesPerTable * sizeof(uint64_t));
    maxTables_ = std::max<size_t>(1, budgetBytes / tableBytes);
}

void ClusterTableCache::Clear()
{
    map_.clear();
    recency_.clear();
    failed_.clear();
}

const std::vector<uint64_t> *ClusterTableCache::Get(uint64_t key, const Loader &load)
{
    if (auto it = map_.find(key); it != map_.end()) {
        // On a hit, splice moves the key to the front without invalidating the iterator stored in
        // the entry.
        recency_.splice(recency_.begin(), recency_, it->second.recency);
        return &it->second.entries;
    }
    if (failed_.count(key))
        return nullptr;
    std::vector<uint64_t> entries(entriesPerTable_, 0);
    if (!load(key, entries)) {
        // Not tried again; the failures kept are bounded like the tables.
        if (failed_.size() < kMaxFailedTables)
            failed_.insert(key);
        return nullptr;
    }
    // On a miss, one table is evicted before inserting, so the map never exceeds maxTables_.
    if (map_.size() >= maxTables_) {
        const uint64_t oldest = recency_.back();
        recency_.pop_back();
        map_.erase(oldest);
    }
    recency_.push_front(key);
    Entry &e = map_[key];
    e.entries = std::move(entries);
    // The entry keeps its list iterator, so a later hit can move it in constant time.
    e.recency = recency_.begin();
    return &e.entries;
}

void PagedTable::Reset(uint64_t entries, PieceLoader load)
{
    entries_ = entries;
    load_ = std::move(load);
    cache_.Reset(size_t(kPieceEntries), kBudget);
}

void PagedTable::Clear()
{
    entries_ = 0;
    load_ = nullptr;
    cache_.Clear();
}

bool PagedTable::Get(uint64_t index, uint64_t *value)
{
    if (index >= entries_ || !load_)
        return false;
    const std::vector<uint64_t> *piece = cache_.Get(index / kPieceEntries, [&](uint64_t key, std::vector<uint64_t> &e) {
        const uint64_t first = key * kPieceEntries;
        // The last piece may be short. With 10000 entries, piece 2 starts at 8192 and loads 1808
        // entries; the rest of its vector stays zero.
        return load_(first, size_t(std::min<uint64_t>(kPieceEntries, entries_ - first)), e);
    });
    if (!piece)
        return false;
    *value = (*piece)[size_t(index % kPieceEntries)];
    return true;
}
