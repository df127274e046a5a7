// What the scans find: folder and file records in lists ordered by parent id, the raw findings
// of the signature scans (candidates), found partitions, and the small node lists of cluster
// chains and data runs.
//
// Threads: the lists are filled by one analysis worker at a time while no other thread reads
// them; the browser, the savers and the log read them after the worker has ended or while it
// is parked at a checkpoint (never inside an Add, which has no checkpoint). The structure is
// therefore not locked. The counts and FoundFileBytes are atomic so that any thread may read
// them, and the selected marks are atomic because the tree, the select-all threads and the
// results list write them concurrently.
//
// Names are kept as they were found, in one encoding: Windows-1252 bytes ("ANSI") or UTF-16
// units (char16_t), each at most kMaxRecordNameLength long.
//
// Any failed allocation shows the out-of-memory box and ends the process with a non-zero exit
// code (ReportAllocationFailure); the Add functions therefore always succeed when they return.
//
// Each record list takes its records and their names from its own arena of large blocks; a
// record's address holds until its list is freed, and a freed list returns all its blocks.
#pragma once
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <unordered_map>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Longest name a record keeps, in bytes or UTF-16 units; longer names are cut there.
inline constexpr int kMaxRecordNameLength = 255;
// The UTF-16 units before the first NUL of units, at most size and kMaxRecordNameLength.
int WideUnitsBeforeNul(const char16_t *units, qsizetype size);
// A found name whose views end where the name ends (no NUL inside them), as a parser that
// measured it gives it: it is not scanned for a NUL again, only cut at kMaxRecordNameLength.
// The ANSI view is kept when it is not empty, else the UTF-16 one.
struct NulFreeName {
    QByteArrayView ansi;
    QStringView wide;
};
// The folder "Lost" that collects orphaned folders.
inline constexpr uint32_t kLostFolderId = 0x0FFFFFFF;

// One time as two 32-bit halves. NTFS: a FILETIME (low word first). FAT: low = DOS date,
// high = DOS time.
struct RecordTime {
    uint32_t low = 0;
    uint32_t high = 0;
};
// t1 modified, t2 created, t3 accessed (FAT: t3 is the last access date and 0).
struct RecordTimes {
    RecordTime t1, t2, t3;
};

// Bump storage in growing blocks, released all at once. The blocks come from malloc, so a
// sanitizer still sees a read of a released record.
class RecordArena {
public:
    RecordArena() = default;
    ~RecordArena() { Release(); }
    RecordArena(const RecordArena &) = delete;
    RecordArena &operator=(const RecordArena &) = delete;

    // bytes at the given alignment (a power of two, at most 16); ends the process when no
    // block can be had.
    void *Take(size_t bytes, size_t align)
    {
        const uintptr_t at = (reinterpret_cast<uintptr_t>(cursor_) + (align - 1)) & ~uintptr_t(align - 1);
        if (cursor_ && at + bytes <= reinterpret_cast<uintptr_t>(end_)) {
            cursor_ = reinterpret_cast<char *>(at + bytes);
            Unpoison(reinterpret_cast<char *>(at), bytes);
            return reinterpret_cast<char *>(at);
        }
        return TakeFromNewBlock(bytes, align);
    }
    // Frees every block; the next Take starts a small block again.
    void Release();
    // Frees the blocks taken before the one that holds at (an address this arena gave), for a
    // caller done with everything taken before at.
    void ReleaseBefore(const void *at);
    size_t BlockCount() const { return blockCount_; }

private:
    struct Block {
        Block *prev;
        size_t size;
    };
    void *TakeFromNewBlock(size_t bytes, size_t align);
    // The unused rest of a block is poisoned for the address sanitizer.
    static void Unpoison(char *at, size_t bytes)
    {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#else
        (void)at;
        (void)bytes;
#endif
    }
    Block *last_ = nullptr;
    char *cursor_ = nullptr;
    char *end_ = nullptr;
    size_t nextBlockSize_ = 0;
    size_t blockCount_ = 0;
};

// A record's name in the encoding it was found in. Empty names take no allocation. A name of
// a listed record lives in its list's arena, given to each setter (a new text takes a new piece
// of it and leaves the old one until the list is freed); any other name owns a heap buffer.
class RecordName {
public:
    RecordName() = default;
    ~RecordName();
    RecordName(const RecordName &) = delete;
    RecordName &operator=(const RecordName &) = delete;

    // Keeps the ANSI name when its first byte is not 0, else the UTF-16 name. Each is taken up
    // to its first NUL and cut at kMaxRecordNameLength.
    void Set(QByteArrayView ansi, QStringView wide, RecordArena *arena = nullptr);
    void SetWide(QStringView wide, RecordArena *arena = nullptr);
    void Set(const NulFreeName &name, RecordArena *arena = nullptr);
    // Replaces the text in the name's own encoding (an ANSI name gets text converted with the
    // code page, characters outside it becoming '?').
    void Rename(QStringView text, RecordArena *arena = nullptr);
    void Clear();

    bool IsAnsi() const { return ansi_; }
    bool IsEmpty() const { return length_ == 0; }
    int Length() const { return length_; }
    // The ANSI bytes (NUL-terminated); "" when the name is UTF-16.
    const char *AnsiData() const;
    QByteArrayView Ansi() const;
    // The UTF-16 units; empty when the name is ANSI.
    QStringView Wide() const;
    // The name as text: the ANSI name converted with the code page, or the UTF-16 name.
    QString Text() const;

private:
    friend class FileRecordListType;
    friend class FolderRecordListType;
    void Store(const void *units, int length, bool ansi, RecordArena *arena);
    void *data_ = nullptr;
    uint16_t length_ = 0;
    bool ansi_ = false;
    bool inArena_ = false;   // data_ lies in an arena (no arena pointer: 16 bytes a name)
};

template <typename Rec> class ParentOrderedChain;

// The kind of a file found by its content: recordSector is its first sector, and it is saved as
// the run of sectors from there (or, when headSectors is not 0, as headSectors from there and
// the rest from gapSectors after them).
inline constexpr char kCarvedFileKind = 'C';
// The kind of a named $DATA stream of an NTFS file, listed beside it as "host:stream" (the part
// after the last ':' names the stream), with the host's record.
inline constexpr char kNtfsStreamFileKind = 'S';

// A found file. Identity: the pointer stays valid until FileRecordList is freed.
struct FileRecord {
    RecordName name;
    RecordTimes times;
    uint32_t sequence = 0;            // FileRecordCount before the record was added
    char deleted = 'n';               // 'y' or 'n'
    char kind = 'F';                  // 'F', kCarvedFileKind or kNtfsStreamFileKind
    std::atomic<char> selected{'n'};  // 'y' or 'n'
    bool contentUnverified = false;   // carved, of a format without checks: only its length held
    uint64_t size = 0;
    uint64_t recordSector = 0;        // sector of the file's MFT record when known, else 0
    uint32_t headSectors = 0;         // carved in two runs: the first run's sectors, else 0
    uint32_t gapSectors = 0;          // carved in two runs: the sectors between the runs

    uint32_t ParentId() const { return parentId_; }
    uint32_t Id() const { return id_; }   // FAT first cluster, NTFS MFT record number
    FileRecord *Next() const { return next_; }

private:
    friend class FileRecordListType;
    friend class ParentOrderedChain<FileRecord>;
    uint32_t parentId_ = 0;
    uint32_t id_ = 0;
    FileRecord *next_ = nullptr;
};

// The empty "Lost" file that the tree built from NTFS candidates lists in the root (record 0,
// sector 0): the tree's own, no file of the volume, so it is never saved (the folder "Lost"
// keeps its name beside it).
inline bool IsNtfsLostPlaceholder(const FileRecord &r)
{
    return r.Id() == 0 && r.ParentId() == 5 && r.size == 0 && r.recordSector == 0 && r.name.Wide() == u"Lost";
}

// A found folder. Identity: the pointer stays valid until FolderRecordList is freed (a record
// overwritten by a duplicate or moved to another parent keeps its pointer and tree item).
struct FolderRecord {
    RecordName name;
    RecordTimes times;
    char deleted = 'n';
    char kind = 'D';
    std::atomic<char> selected{'n'};

private:
    // Here rather than below so that the small fields share one word.
    int16_t partitionKey_ = 0;
    uint32_t parentId_ = 0;
    uint32_t id_ = 0;

public:
    uint64_t extra = 0;           // sector of the folder's MFT record when built from a candidate
    void *treeItem = nullptr;     // the results tree's item, set by the browser

    uint32_t ParentId() const { return parentId_; }
    uint32_t Id() const { return id_; }
    int16_t PartitionKey() const { return partitionKey_; }
    FolderRecord *Next() const { return next_; }

private:
    friend class FolderRecordListType;
    friend class ParentOrderedChain<FolderRecord>;
    FolderRecord *next_ = nullptr;
    FolderRecord *prev_ = nullptr;
};

// Forward iteration along next, for range-for over a list.
template <typename Rec> class RecordIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Rec;
    using difference_type = std::ptrdiff_t;
    using pointer = Rec *;
    using reference = Rec &;
    explicit RecordIterator(Rec *rec = nullptr) : rec_(rec) {}
    Rec &operator*() const { return *rec_; }
    Rec *operator->() const { return rec_; }
    RecordIterator &operator++()
    {
        rec_ = rec_->Next();
        return *this;
    }
    RecordIterator operator++(int)
    {
        RecordIterator old = *this;
        rec_ = rec_->Next();
        return old;
    }
    bool operator==(const RecordIterator &other) const { return rec_ == other.rec_; }

private:
    Rec *rec_;
};

// A singly linked list kept in ascending parent id, records of one parent in the order they
// came, with an index from each parent id present to its first and last record.
template <typename Rec> class ParentOrderedChain {
public:
    Rec *head = nullptr;
    // Links rec in after the records of its parent (as the new head when its parent is the
    // smallest). The parent index entry is made before anything is linked.
    void Insert(Rec *rec);
    // Takes rec out of the chain (records with a back link only).
    void Unlink(Rec *rec);
    Rec *FirstOfParent(uint32_t parent) const;
    size_t ParentCount() const { return groups_.size(); }
    void Clear();

private:
    struct Group {
        Rec *first;
        Rec *last;
    };
    Group *FindGroup(uint32_t parent) const;
    // The order of the parents, and a quick way from a parent to its group.
    std::map<uint32_t, Group> groups_;
    std::unordered_map<uint32_t, Group *> byParent_;
    Group *lastGroup_ = nullptr;
    uint32_t lastParent_ = 0;
};

extern template class ParentOrderedChain<FileRecord>;
extern template class ParentOrderedChain<FolderRecord>;

class FileRecordListType {
public:
    FileRecordListType() = default;
    ~FileRecordListType() { Free(); }
    FileRecordListType(const FileRecordListType &) = delete;
    FileRecordListType &operator=(const FileRecordListType &) = delete;

    // Adds a file after the other files of its parent; sequence := the count before, kind 'F',
    // selected 'n'.
    FileRecord *Add(QByteArrayView ansiName, QStringView wideName, char deleted, uint64_t size,
                    uint32_t parent, uint32_t id, uint64_t recordSector, const RecordTimes &times);
    FileRecord *Add(const NulFreeName &name, char deleted, uint64_t size, uint32_t parent, uint32_t id,
                    uint64_t recordSector, const RecordTimes &times);
    FileRecord *Head() const { return chain_.head; }
    uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
    bool Empty() const { return chain_.head == nullptr; }
    // The first file whose parent id is parent, or null; the files of that parent follow it
    // along Next() until a record with another parent id.
    FileRecord *FirstOfParent(uint32_t parent) const { return chain_.FirstOfParent(parent); }
    size_t ParentCount() const { return chain_.ParentCount(); }
    // A listed file's new name, its text in the list's arena (as RecordName::Rename takes it).
    void Rename(FileRecord *rec, QStringView text) { rec->name.Rename(text, &arena_); }
    // Frees every record and its name; the next Add starts an empty list.
    void Free();

    RecordIterator<FileRecord> begin() const { return RecordIterator<FileRecord>(chain_.head); }
    RecordIterator<FileRecord> end() const { return RecordIterator<FileRecord>(); }

private:
    FileRecord *Make(char deleted, uint64_t size, uint32_t parent, uint32_t id, uint64_t recordSector,
                     const RecordTimes &times);
    void Link(FileRecord *rec);
    ParentOrderedChain<FileRecord> chain_;
    RecordArena arena_;
    std::atomic<uint32_t> count_{0};
};

class FolderRecordListType {
public:
    FolderRecordListType() = default;
    ~FolderRecordListType() { Free(); }
    FolderRecordListType(const FolderRecordListType &) = delete;
    FolderRecordListType &operator=(const FolderRecordListType &) = delete;

    // Adds a folder after the other folders of its parent, kind 'D', selected 'n', unless a
    // folder with the same id and partition key is already listed (id 0 is never tested):
    // - the listed one is deleted and the new one is not: the listed record takes the new
    //   name, parent, extra, times and deleted mark, selected 'n'; it keeps its pointer and
    //   tree item, and moves behind the folders of the new parent when the parent changed;
    //   the count stays. Returns the listed record.
    // - otherwise the new folder is dropped; returns null.
    FolderRecord *Add(QByteArrayView ansiName, QStringView wideName, char deleted, uint32_t parent,
                      uint32_t id, uint64_t extra, const RecordTimes &times, int16_t partitionKey);
    FolderRecord *Add(const NulFreeName &name, char deleted, uint32_t parent, uint32_t id, uint64_t extra,
                      const RecordTimes &times, int16_t partitionKey);
    FolderRecord *Head() const { return chain_.head; }
    uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
    bool Empty() const { return chain_.head == nullptr; }
    FolderRecord *FirstOfParent(uint32_t parent) const { return chain_.FirstOfParent(parent); }
    size_t ParentCount() const { return chain_.ParentCount(); }
    // The folder with this id and key; of several (id 0, or keys changed onto a listed pair)
    // the one indexed first.
    FolderRecord *Find(uint32_t id, int16_t partitionKey) const;
    // Gives rec another parent and moves it behind the folders of that parent, so the order
    // holds. rec keeps its pointer and tree item. A walk along Next() that moves the record
    // it stands on takes the successor first; a record moved to a larger parent is met again
    // further on.
    void Move(FolderRecord *rec, uint32_t newParent);
    void SetPartitionKey(FolderRecord *rec, int16_t partitionKey);
    // A listed folder's new name, its text in the list's arena: as RecordName::Set (ansi, wide)
    // and RecordName::Rename (text) take it.
    void Rename(FolderRecord *rec, QByteArrayView ansi, QStringView wide) { rec->name.Set(ansi, wide, &arena_); }
    void Rename(FolderRecord *rec, QStringView text) { rec->name.Rename(text, &arena_); }
    void Free();

    RecordIterator<FolderRecord> begin() const { return RecordIterator<FolderRecord>(chain_.head); }
    RecordIterator<FolderRecord> end() const { return RecordIterator<FolderRecord>(); }

private:
    static uint64_t Key(uint32_t id, int16_t partitionKey)
    {
        return (uint64_t(id) << 16) | uint16_t(partitionKey);
    }
    template <typename SetName>
    FolderRecord *AddNamed(const SetName &setName, char deleted, uint32_t parent, uint32_t id, uint64_t extra,
                           const RecordTimes &times, int16_t partitionKey);
    void IndexIdKey(FolderRecord *rec);
    void UnindexIdKey(FolderRecord *rec);
    ParentOrderedChain<FolderRecord> chain_;
    RecordArena arena_;
    std::unordered_map<uint64_t, FolderRecord *> byIdKey_;
    std::atomic<uint32_t> count_{0};
};

// The system's result lists.
extern FolderRecordListType FolderRecordList;
extern FileRecordListType FileRecordList;
// Total size of the files added by the current scan; the scans add to it, the analysis page
// sets it to 0.
extern std::atomic<uint64_t> FoundFileBytes;
// Adds a found file's size to FoundFileBytes, stopping at its largest value.
inline void AddFoundFileBytes(uint64_t size)
{
    const uint64_t now = FoundFileBytes.load(std::memory_order_relaxed);
    FoundFileBytes.store(size > UINT64_MAX - now ? UINT64_MAX : now + size, std::memory_order_relaxed);
}

// Short forms on the two lists. The counts are the numbers of records listed; a scan that
// must start from 0 frees the list.
inline FileRecord *AddFileRecord(QByteArrayView ansiName, QStringView wideName, char deleted,
                                 uint64_t size, uint32_t parent, uint32_t id, uint64_t recordSector,
                                 const RecordTimes &times)
{
    return FileRecordList.Add(ansiName, wideName, deleted, size, parent, id, recordSector, times);
}
inline FolderRecord *AddFolderRecord(QByteArrayView ansiName, QStringView wideName, char deleted,
                                     uint32_t parent, uint32_t id, uint64_t extra,
                                     const RecordTimes &times, int16_t partitionKey)
{
    return FolderRecordList.Add(ansiName, wideName, deleted, parent, id, extra, times, partitionKey);
}
inline FileRecord *AddFileRecord(const NulFreeName &name, char deleted, uint64_t size, uint32_t parent,
                                 uint32_t id, uint64_t recordSector, const RecordTimes &times)
{
    return FileRecordList.Add(name, deleted, size, parent, id, recordSector, times);
}
inline FolderRecord *AddFolderRecord(const NulFreeName &name, char deleted, uint32_t parent, uint32_t id,
                                     uint64_t extra, const RecordTimes &times, int16_t partitionKey)
{
    return FolderRecordList.Add(name, deleted, parent, id, extra, times, partitionKey);
}
inline uint32_t FileRecordCount() { return FileRecordList.Count(); }
inline uint32_t FolderRecordCount() { return FolderRecordList.Count(); }
inline FileRecord *FirstFileOfParent(uint32_t parent) { return FileRecordList.FirstOfParent(parent); }
inline FolderRecord *FirstFolderOfParent(uint32_t parent) { return FolderRecordList.FirstOfParent(parent); }
inline FolderRecord *FindFolder(uint32_t id, int16_t partitionKey) { return FolderRecordList.Find(id, partitionKey); }
inline void FreeFileRecords() { FileRecordList.Free(); }
inline void FreeFolderRecords() { FolderRecordList.Free(); }

// A carved NTFS FILE record of a file. (Members ordered so that no padding lies between them.)
struct FileCandidate {
    RecordName name;               // UTF-16
    RecordTimes times;
    uint64_t size = 0;
    uint64_t sector = 0;           // sector of the FILE record
    FileCandidate *next = nullptr;
    uint32_t fileRecordCount = 0;  // FileRecordCount when it was found
    uint32_t parent = 0;           // parent MFT record number
    uint32_t own = 0;              // own MFT record number, 0 when none was found
    char deleted = 'n';
    char kind = 'F';               // 'F', or kNtfsStreamFileKind
};

// A carved directory. (Members ordered so that no padding lies between them.)
struct FolderCandidate {
    RecordName name;               // UTF-16
    RecordTimes times;
    uint64_t sector = 0;           // where it was found
    uint64_t extra = 0;            // NTFS first cluster of the $I30 allocation; FAT 0
    FolderCandidate *next = nullptr;
    uint32_t parent = 0;           // NTFS parent MFT record number; FAT cluster of ".."
    uint32_t own = 0;              // NTFS MFT record number (0 when none); FAT cluster of "."
    int32_t partitionKey = 0;      // 0 none yet, -1 examined and not matched, else the key
    char deleted = 'n';
};

// A found partition; FAT rows fill the FAT fields, NTFS rows the name, sectors per cluster,
// first and end sector and the two NTFS fields.
struct PartitionRecord {
    char16_t fileSystemName[10] = {};   // "FAT16", "FAT32" or "NTFS", at most 9 units
    uint32_t sectorsPerCluster = 0;
    uint64_t firstSector = 0;
    uint64_t endSector = 0;
    uint32_t fatSectors = 0;
    uint32_t rootDirSectors = 0;
    uint32_t reservedSectors = 0;
    uint64_t rootDirStart = 0;           // FAT16 sector, FAT32 cluster
    uint64_t cluster0Sector = 0;
    uint64_t fat1Sector = 0;
    uint64_t fat2Sector = 0;
    uint32_t mftRecordSectors = 0;
    uint32_t indexRecordSectors = 0;
    PartitionRecord *next = nullptr;

    QString FileSystemName() const;
    void SetFileSystemName(QStringView name);
};

// A list appended at its tail and consumed from its head. Its nodes and their names come from
// its own arena, in the order they are appended: the blocks of the nodes consumed from the head
// are returned while the list is walked down, so that what its nodes become can grow meanwhile.
template <typename Node> struct AppendList {
    Node *head = nullptr;
    Node *tail = nullptr;
    AppendList() = default;
    ~AppendList() { Free(); }
    AppendList(const AppendList &) = delete;
    AppendList &operator=(const AppendList &) = delete;

    // A default node of the list's arena, to be appended before the next one is made; a
    // RecordName member takes its text from Arena().
    Node *Make() { return new (arena_.Take(sizeof(Node), alignof(Node))) Node(); }
    RecordArena &Arena() { return arena_; }
    void Append(Node *node)
    {
        node->next = nullptr;
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
    }
    // Frees the head node and makes the next one the head.
    void PopFront()
    {
        Node *node = head;
        if (!node)
            return;
        head = node->next;
        if (!head)
            tail = nullptr;
        node->~Node();
        // Everything made before the head is consumed.
        if (!head)
            arena_.Release();
        else if (++popped_ % kReleaseEvery == 0)
            arena_.ReleaseBefore(head);
    }
    // Takes node, which follows previous (null: node is the head), out of the list and frees it.
    void Remove(Node *previous, Node *node)
    {
        (previous ? previous->next : head) = node->next;
        if (tail == node)
            tail = previous;
        node->~Node();
    }
    // Blocks the list's arena holds.
    size_t BlockCount() const { return arena_.BlockCount(); }
    void Free()
    {
        for (Node *node = head; node;) {
            Node *next = node->next;
            node->~Node();
            node = next;
        }
        head = tail = nullptr;
        arena_.Release();
        popped_ = 0;
    }

private:
    static constexpr uint32_t kReleaseEvery = 1024;
    RecordArena arena_;
    uint32_t popped_ = 0;
};

extern AppendList<FolderCandidate> FolderCandidateList;
extern AppendList<FileCandidate> FileCandidateList;
extern AppendList<PartitionRecord> PartitionRecordList;
// Counted by the Add functions; the scans reset them at their start, freeing leaves them.
extern uint32_t FolderCandidateCount;
extern uint32_t FileCandidateCount;
// Kept by the callers entirely.
extern int32_t PartitionRecordCount;

FileCandidate *AddFileCandidate(QStringView name, char deleted, uint64_t size, uint32_t parent,
                                uint32_t own, uint64_t sector, const RecordTimes &times);
FolderCandidate *AddFolderCandidate(QStringView name, char deleted, uint32_t parent, uint32_t own,
                                    uint64_t sector, const RecordTimes &times, uint64_t extra,
                                    int32_t partitionKey);
// The same without counting.
FolderCandidate *AddFolderCandidateUncounted(QStringView name, char deleted, uint32_t parent,
                                             uint32_t own, uint64_t sector, const RecordTimes &times,
                                             uint64_t extra, int32_t partitionKey);
// Appends a copy of values (its next is ignored; the name is cut at 9 units).
PartitionRecord *AddPartitionRecord(const PartitionRecord &values);
// Whether a carved record at sector belongs to the found file system (first, end]: its boot
// sector is at first, so no record of it lies there.
inline bool InFoundFileSystem(uint64_t sector, uint64_t first, uint64_t end)
{
    return sector > first && sector <= end;
}
inline void FreeFolderCandidates() { FolderCandidateList.Free(); }
inline void FreeFileCandidates() { FileCandidateList.Free(); }
inline void FreePartitionRecords() { PartitionRecordList.Free(); }

// Cluster chains: one cluster per node.
struct IntListNode {
    int32_t value = 0;
    IntListNode *next = nullptr;
};
// Data runs: start sector and length in sectors.
struct PairListNode {
    uint64_t first = 0;
    uint64_t second = 0;
    PairListNode *next = nullptr;
};

// An owned node list with its tail; freed when it goes out of scope.
template <typename Node> class NodeList {
public:
    NodeList() = default;
    ~NodeList() { Free(); }
    NodeList(const NodeList &) = delete;
    NodeList &operator=(const NodeList &) = delete;
    NodeList(NodeList &&other) noexcept : head(other.head), tail(other.tail), count(other.count)
    {
        other.head = other.tail = nullptr;
        other.count = 0;
    }
    NodeList &operator=(NodeList &&other) noexcept
    {
        if (this != &other) {
            Free();
            head = other.head;
            tail = other.tail;
            count = other.count;
            other.head = other.tail = nullptr;
            other.count = 0;
        }
        return *this;
    }
    void Free()
    {
        while (head) {
            Node *next = head->next;
            delete head;
            head = next;
        }
        tail = nullptr;
        count = 0;
    }
    void Link(Node *node)
    {
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
        ++count;
    }

    Node *head = nullptr;
    Node *tail = nullptr;
    uint32_t count = 0;
};
using IntList = NodeList<IntListNode>;
using PairList = NodeList<PairListNode>;

// Append one node at the end; a failed allocation ends the process ("Not Enough Memory",
// "Memory Allocation Error").
void AppendToIntList(IntList &list, int32_t value);
void AppendToPairList(PairList &list, uint64_t first, uint64_t second);
