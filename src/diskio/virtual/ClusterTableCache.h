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

// A whole-file table (a QCOW L1 table, a VHD, VHDX or Parallels block table) read in pieces as
// its entries are asked for, through a cache of its own: memory follows what is read, not the
// table's length.
class PagedTable {
public:
    static constexpr uint64_t kPieceEntries = 4096;
    static constexpr size_t kBudget = size_t(1) << 20;
    // Reads count entries from the first one into entries (as 64-bit values); false on failure.
    using PieceLoader = std::function<bool(uint64_t first, size_t count, std::vector<uint64_t> &entries)>;

    void Reset(uint64_t entries, PieceLoader load);
    void Clear();
    uint64_t Entries() const { return entries_; }
    // The entry at index; false when the index is past the table or its piece cannot be read.
    bool Get(uint64_t index, uint64_t *value);
    size_t Pieces() const { return cache_.Tables(); }

private:
    uint64_t entries_ = 0;
    PieceLoader load_;
    ClusterTableCache cache_;
};
