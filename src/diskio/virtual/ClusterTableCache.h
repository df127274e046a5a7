// Second-level tables of a virtual disk (QCOW and QED L2 tables, VMDK grain tables), kept by
// their file offset in a hash map within a byte budget; the least recently used one goes first.
// A table that could not be read is remembered as such until the next Reset or Clear.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class ClusterTableCache {
public:
    // Fills entries (already sized) from the file; false when the table cannot be read.
    using Loader = std::function<bool(uint64_t key, std::vector<uint64_t> &entries)>;

    static constexpr size_t kDefaultBudget = size_t(2) << 20;
    static constexpr size_t kMaxFailedTables = size_t(1) << 20;

    void Reset(size_t entriesPerTable, size_t budgetBytes = kDefaultBudget);
    void Clear();
    // The table stored under key, loaded on a miss; null when it cannot be read (then, or at an
    // earlier Get). A failed load leaves the cached tables as they were. The pointer stays
    // valid until the next Get or Reset.
    const std::vector<uint64_t> *Get(uint64_t key, const Loader &load);
    size_t Tables() const { return map_.size(); }
    size_t FailedTables() const { return failed_.size(); }

private:
    struct Entry {
        std::vector<uint64_t> entries;
        std::list<uint64_t>::iterator recency;
    };
    size_t entriesPerTable_ = 0;
    size_t maxTables_ = 1;
    std::unordered_map<uint64_t, Entry> map_;
    std::list<uint64_t> recency_;  // most recently used first
    std::unordered_set<uint64_t> failed_;
};
