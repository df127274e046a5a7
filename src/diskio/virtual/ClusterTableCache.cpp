#include "diskio/virtual/ClusterTableCache.h"

#include <algorithm>

void ClusterTableCache::Reset(size_t entriesPerTable, size_t budgetBytes)
{
    Clear();
    entriesPerTable_ = entriesPerTable;
    const size_t tableBytes = std::max<size_t>(1, entriesPerTable * sizeof(uint64_t));
    maxTables_ = std::max<size_t>(1, budgetBytes / tableBytes);
}

void ClusterTableCache::Clear()
{
    map_.clear();
    recency_.clear();
}

const std::vector<uint64_t> *ClusterTableCache::Get(uint64_t key, const Loader &load)
{
    if (auto it = map_.find(key); it != map_.end()) {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
        return &it->second.entries;
    }
    std::vector<uint64_t> entries;
    if (map_.size() >= maxTables_) {
        // Reuse the buffer of the least recently used table.
        const uint64_t oldest = recency_.back();
        recency_.pop_back();
        auto old = map_.find(oldest);
        entries = std::move(old->second.entries);
        map_.erase(old);
    }
    entries.assign(entriesPerTable_, 0);
    if (!load(key, entries))
        return nullptr;
    recency_.push_front(key);
    Entry &e = map_[key];
    e.entries = std::move(entries);
    e.recency = recency_.begin();
    return &e.entries;
}
