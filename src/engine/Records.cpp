/*
 * Holds the process-wide lists of found folders, files, candidates and partitions, and the storage
 * behind them. File and folder records and their names are placed in a RecordArena: a chain of
 * blocks handed out by bumping a cursor and freed only as a whole. Each record list also threads
 * its records into a ParentOrderedChain, which keeps records of one parent together and parents in
 * ascending order. Folders are also indexed by id and partition key, so a deleted folder found
 * again can be revived rather than listed twice. Any failed allocation frees a reserve block and
 * reports through ReportAllocationFailure, which does not return.
 */
#include "engine/Records.h"
#include "platform/CodePage.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

FolderRecordListType FolderRecordList;
FileRecordListType FileRecordList;
std::atomic<uint64_t> FoundFileBytes{0};

AppendList<FolderCandidate> FolderCandidateList;
AppendList<FileCandidate> FileCandidateList;
AppendList<PartitionRecord> PartitionRecordList;
uint32_t FolderCandidateCount = 0;
uint32_t FileCandidateCount = 0;
int32_t PartitionRecordCount = 0;

// Counts the UTF-16 units before the first 0, capped by both size and kMaxRecordNameLength. For
// example, 'a','b',0,'c' gives 2.
int WideUnitsBeforeNul(const char16_t *units, qsizetype size)
{
    const qsizetype limit = std::min<qsizetype>(size, kMaxRecordNameLength);
    qsizetype n = 0;
    // Four units a step while none of them is 0.
    constexpr uint64_t kLow = 0x0001000100010001, kHigh = 0x8000800080008000;
    // Each step tests four whole units inside the limit; a tail of one to three units is left to
    // the scalar loop below.
    for (; n + 4 <= limit; n += 4) {
        uint64_t w;
        // memcpy reads the four units without needing 8-byte alignment.
        std::memcpy(&w, units + n, sizeof w);
        // The expression is non-zero exactly when some 16-bit lane is 0. The loop only stops at
        // the group holding the first 0; the scalar loop then finds its exact position.
        if ((w - kLow) & ~w & kHigh)
            break;
    }
    while (n < limit && units[n] != 0)
        ++n;
    return int(n);
}

namespace {

// Kept aside so that the out-of-memory box has room to show.
void *&Reserve()
{
    // Allocated once, on the first call. The namespace-scope initializer below makes that call
    // during static initialization, so the reserve is already taken before any allocation can
    // fail.
    static void *block = std::malloc(256 * 1024);
    return block;
}

[[noreturn]] void OutOfMemory(const QString &text)
{
    // Freeing the reserve gives the report room to allocate. On a second failure Reserve() is
    // already null, and free(nullptr) does nothing.
    std::free(Reserve());
    Reserve() = nullptr;
    ReportAllocationFailure(text);
}

[[noreturn]] void RecordAllocationFailed()
{
    OutOfMemory(QStringLiteral("Out Of Memory"));
}

// Runs an index update; a container that cannot grow ends the process like a record.
template <typename F> void Indexing(F &&update)
{
    // Index containers report failure by throwing bad_alloc; this routes that into the same path a
    // failed arena or name allocation takes.
    try {
        update();
    } catch (const std::bad_alloc &) {
        RecordAllocationFailed();
    }
}

int UnitsBeforeNul(const char *data, qsizetype size)
{
    qsizetype n = 0;
    // Stops at a 0 byte, at size or at kMaxRecordNameLength, whichever comes first.
    while (n < size && n < kMaxRecordNameLength && data[n] != 0)
        ++n;
    return int(n);
}

int UnitsBeforeNul(const QChar *data, qsizetype size)
{
    return WideUnitsBeforeNul(reinterpret_cast<const char16_t *>(data), size);
}

// Drops every found item and zeroes the counters. Each list's Free also releases that list's
// arena.
void ResetFoundItems()
{
    FolderRecordList.Free();
    FileRecordList.Free();
    FoundFileBytes = 0;
    FolderCandidateList.Free();
    FileCandidateList.Free();
    PartitionRecordList.Free();
    FolderCandidateCount = 0;
    FileCandidateCount = 0;
    PartitionRecordCount = 0;
}

// The comma expression runs Reserve() and registers the reset when the program starts; the bool
// itself is never read.
const bool registered = (Reserve(), RegisterStateReset(ResetFoundItems), true);

} // namespace

// ---- the arena ----

namespace {
constexpr size_t kFirstBlockBytes = 64 * 1024;
constexpr size_t kSecondBlockBytes = 256 * 1024;
constexpr size_t kLargestBlockBytes = 8 * 1024 * 1024;
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
constexpr size_t kHugeBlockBytes = kLargestBlockBytes;   // blocks this large are huge pages
constexpr size_t kBlockHeaderBytes = 16;   // keeps the payload 16-aligned
static_assert(kBlockHeaderBytes >= 2 * sizeof(void *));
} // namespace

// Opens a block big enough for this request, makes it current and takes the request from it. Any
// space left in the previous block is abandoned.
void *RecordArena::TakeFromNewBlock(size_t bytes, size_t align)
{
    // The first blocks are small, 64 KiB, then 256 KiB doubling to 8 MiB, so that a small list
    // stays small: a huge page is resident whole once touched, so only the blocks of 8 MiB, from
    // about 8 MiB listed on, are whole huge pages, which fill with one page fault per huge page
    // rather than one per 4 KiB page.
    size_t size = nextBlockSize_ ? nextBlockSize_ : kFirstBlockBytes;
    // A request larger than the scheduled size gets a block of exactly header plus bytes plus
    // alignment slack, so the retry at the end always fits.
    if (size < kBlockHeaderBytes + bytes + align)
        size = kBlockHeaderBytes + bytes + align;
    const bool huge = size >= kHugeBlockBytes;
    // Huge blocks are rounded up to whole 2 MiB pages. A 9 MiB request becomes a 10 MiB block.
    if (huge)
        size = (size + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    void *raw = nullptr;
    if (huge) {
        // Aligning to the huge-page size lets madvise cover the block with whole huge pages only.
        if (posix_memalign(&raw, kHugePageBytes, size) != 0)
            raw = nullptr;
    } else {
        raw = std::malloc(size);
    }
    if (!raw)
        RecordAllocationFailed();
    if (huge)
        madvise(raw, size, MADV_HUGEPAGE);
    // The block's first 16 bytes hold its header: the link to the older block and the block's
    // size, which the release functions use.
    Block *block = static_cast<Block *>(raw);
    block->prev = last_;
    block->size = size;
    last_ = block;
    ++blockCount_;
    // The schedule runs 64 KiB, 256 KiB, 512 KiB, 1, 2, 4, then 8 MiB for every later block. An
    // oversized block still advances the schedule.
    nextBlockSize_ = nextBlockSize_ ? std::min(kLargestBlockBytes, nextBlockSize_ * 2) : kSecondBlockBytes;
    // Payloads start after the header, which keeps them 16-aligned.
    cursor_ = static_cast<char *>(raw) + kBlockHeaderBytes;
    end_ = static_cast<char *>(raw) + size;
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(cursor_, size_t(end_ - cursor_));
#endif
    return Take(bytes, align);
}

// Frees every block older than the one that contains `at`; that block and all newer ones stay. A
// pointer that lies in no block frees nothing.
void RecordArena::ReleaseBefore(const void *at)
{
    const char *p = static_cast<const char *>(at);
    for (Block *b = last_; b; b = b->prev) {
        const char *start = reinterpret_cast<const char *>(b);
        if (p < start || p >= start + b->size)
            continue;
        for (Block *old = b->prev; old;) {
            Block *prev = old->prev;
#if defined(__SANITIZE_ADDRESS__)
            ASAN_UNPOISON_MEMORY_REGION(old, old->size);
#endif
            std::free(old);
            --blockCount_;
            old = prev;
        }
        // The kept block becomes the oldest one, so a later Release stops there.
        b->prev = nullptr;
        return;
    }
}

// Frees all blocks, newest first. Resetting nextBlockSize_ makes the next block 64 KiB again.
void RecordArena::Release()
{
    while (last_) {
        Block *prev = last_->prev;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(last_, last_->size);
#endif
        std::free(last_);
        last_ = prev;
    }
    cursor_ = end_ = nullptr;
    nextBlockSize_ = 0;
    blockCount_ = 0;
}

// ---- names ----

RecordName::~RecordName()
{
    // Only malloc'd text is freed here. Arena text is freed when its arena is released.
    if (!inArena_)
        std::free(data_);
}

void RecordName::Clear()
{
    // Arena text is not freed; under AddressSanitizer it is poisoned instead, text and terminator,
    // so stale use is caught.
    if (!inArena_)
        std::free(data_);
#if defined(__SANITIZE_ADDRESS__)
    else if (data_)
        ASAN_POISON_MEMORY_REGION(data_, size_t(length_ + 1) * (ansi_ ? 1 : sizeof(char16_t)));
#endif
    data_ = nullptr;
    length_ = 0;
    ansi_ = false;
    inArena_ = false;
}

// Copies length units plus a terminator, into the arena when one is given or the heap otherwise. A
// length of 0 leaves data_ null.
inline void RecordName::Store(const void *units, int length, bool ansi, RecordArena *arena)
{
    void *fresh = nullptr;
    if (length > 0) {
        const size_t unit = ansi ? 1 : sizeof(char16_t);
        const size_t bytes = size_t(length) * unit;
        // The extra unit holds the terminator. char16_t alignment is asked for both encodings.
        fresh = arena ? arena->Take(bytes + unit, alignof(char16_t)) : std::malloc(bytes + unit);
        if (!fresh)
            RecordAllocationFailed();
        std::memcpy(fresh, units, bytes);
        if (ansi)
            static_cast<char *>(fresh)[length] = 0;
        else
            static_cast<char16_t *>(fresh)[length] = 0;
    }
    // An arena name's old text stays in the arena until the list is freed.
    if (data_)
        Clear();
    data_ = fresh;
    length_ = uint16_t(length);
    ansi_ = ansi;
    // A name counts as in the arena only if it has text and that text came from an arena, so the
    // destructor never frees arena memory.
    inArena_ = fresh && arena;
}

void RecordName::Set(QByteArrayView ansi, QStringView wide, RecordArena *arena)
{
    // The ANSI form wins when it is non-empty and does not start with 0. A name whose ANSI bytes
    // begin with 0 takes the wide form instead.
    if (!ansi.isEmpty() && ansi.front() != 0)
        Store(ansi.data(), UnitsBeforeNul(ansi.data(), ansi.size()), true, arena);
    else
        SetWide(wide, arena);
}

void RecordName::SetWide(QStringView wide, RecordArena *arena)
{
    Store(wide.data(), UnitsBeforeNul(wide.data(), wide.size()), false, arena);
}

void RecordName::Set(const NulFreeName &name, RecordArena *arena)
{
    // A NulFreeName is not scanned for 0; only the length cap applies.
    if (!name.ansi.isEmpty())
        Store(name.ansi.data(), int(std::min<qsizetype>(name.ansi.size(), kMaxRecordNameLength)), true, arena);
    else
        Store(name.wide.data(), int(std::min<qsizetype>(name.wide.size(), kMaxRecordNameLength)), false, arena);
}

void RecordName::Rename(QStringView text, RecordArena *arena)
{
    // Renaming keeps the name's encoding. ANSI names are converted through QStringToAnsi, then cut
    // at the first 0 byte.
    if (ansi_) {
        const QByteArray bytes = QStringToAnsi(text.toString());
        Store(bytes.constData(), UnitsBeforeNul(bytes.constData(), bytes.size()), true, arena);
    } else {
        SetWide(text, arena);
    }
}

const char *RecordName::AnsiData() const
{
    // Wide or empty names give "", so callers always get a C string.
    return (ansi_ && data_) ? static_cast<const char *>(data_) : "";
}

QByteArrayView RecordName::Ansi() const
{
    return ansi_ ? QByteArrayView(static_cast<const char *>(data_), length_) : QByteArrayView();
}

QStringView RecordName::Wide() const
{
    return (!ansi_ && data_) ? QStringView(static_cast<const char16_t *>(data_), length_) : QStringView();
}

QString RecordName::Text() const
{
    // ANSI text is decoded through the code page in CodePage.h.
    if (ansi_)
        return AnsiToQString(static_cast<const char *>(data_), length_);
    return Wide().toString();
}

// ---- the parent order ----

template <typename Rec>
inline typename ParentOrderedChain<Rec>::Group *ParentOrderedChain<Rec>::FindGroup(uint32_t parent) const
{
    // Caches the last group used, so a run of inserts under one parent skips the hash lookup.
    if (lastGroup_ && lastParent_ == parent)
        return lastGroup_;
    // byParent_ maps a parent to its group in groups_. Those pointers stay valid as other groups
    // are added or removed, because each group lives in its own map node.
    auto it = byParent_.find(parent);
    return it == byParent_.end() ? nullptr : it->second;
}

template <typename Rec> inline void ParentOrderedChain<Rec>::Insert(Rec *rec)
{
    // Back links are kept only for record types that have a prev_ member.
    constexpr bool backLinked = requires(Rec *r) { r->prev_; };
    const uint32_t parent = rec->parentId_;
    Group *group = FindGroup(parent);
    Rec *before = nullptr;
    if (group) {
        before = group->last;
        group->last = rec;
    } else {
        // A new parent: it goes behind the last record of the next smaller parent, or first.
        auto it = groups_.lower_bound(parent);
        if (it != groups_.begin())
            before = std::prev(it)->second.last;
        // If the index cannot grow, the process ends rather than leave the record unindexed.
        Indexing([&] {
            it = groups_.emplace_hint(it, parent, Group{rec, rec});
            byParent_.emplace(parent, &it->second);
        });
        group = &it->second;
    }
    // The chain invariant: parents appear in ascending order, and each parent's records sit
    // together from group->first to group->last in insertion order.
    rec->next_ = before ? before->next_ : head;
    if (before)
        before->next_ = rec;
    else
        head = rec;
    if constexpr (backLinked) {
        rec->prev_ = before;
        if (rec->next_)
            rec->next_->prev_ = rec;
    }
    // The cache is also set after a new group is created, so the next record of this parent finds
    // it at once.
    lastGroup_ = group;
    lastParent_ = parent;
}

// Takes rec out of the chain and out of its group. For types without prev_ this does nothing.
template <typename Rec> void ParentOrderedChain<Rec>::Unlink(Rec *rec)
{
    if constexpr (requires(Rec *r) { r->prev_; }) {
        const uint32_t parent = rec->parentId_;
        Group *group = FindGroup(parent);
        if (!group)
            return;
        Rec *before = rec->prev_;
        Rec *after = rec->next_;
        if (before)
            before->next_ = after;
        else
            head = after;
        if (after)
            after->prev_ = before;
        // A group whose only record leaves is erased from both maps. The cache is cleared first,
        // so it cannot point at the erased node.
        if (group->first == rec && group->last == rec) {
            if (lastGroup_ == group)
                lastGroup_ = nullptr;
            byParent_.erase(parent);
            groups_.erase(parent);
        } else if (group->first == rec) {
            group->first = after;
        } else if (group->last == rec) {
            group->last = before;
        }
        rec->next_ = nullptr;
        rec->prev_ = nullptr;
    }
}

template <typename Rec> Rec *ParentOrderedChain<Rec>::FirstOfParent(uint32_t parent) const
{
    Group *group = FindGroup(parent);
    return group ? group->first : nullptr;
}

template <typename Rec> void ParentOrderedChain<Rec>::Clear()
{
    groups_.clear();
    byParent_.clear();
    lastGroup_ = nullptr;
    head = nullptr;
}

// Explicit instantiation, since the template bodies are only in this file.
template class ParentOrderedChain<FileRecord>;
template class ParentOrderedChain<FolderRecord>;

// ---- files ----

inline FileRecord *FileRecordListType::Make(char deleted, uint64_t size, uint32_t parent, uint32_t id,
                                     uint64_t recordSector, const RecordTimes &times)
{
    // Records are placement-constructed in the arena and never destroyed one by one.
    FileRecord *rec = new (arena_.Take(sizeof(FileRecord), alignof(FileRecord))) FileRecord();
    rec->deleted = deleted;
    rec->times = times;
    rec->size = size;
    rec->parentId_ = parent;
    rec->id_ = id;
    rec->recordSector = recordSector;
    // sequence takes Count() before Link increments it, so records are numbered in creation order.
    rec->sequence = Count();
    return rec;
}

inline void FileRecordListType::Link(FileRecord *rec)
{
    chain_.Insert(rec);
    count_.fetch_add(1, std::memory_order_relaxed);
}

FileRecord *FileRecordListType::Add(QByteArrayView ansiName, QStringView wideName, char deleted,
                                    uint64_t size, uint32_t parent, uint32_t id,
                                    uint64_t recordSector, const RecordTimes &times)
{
    FileRecord *rec = Make(deleted, size, parent, id, recordSector, times);
    rec->name.Set(ansiName, wideName, &arena_);
    Link(rec);
    return rec;
}

FileRecord *FileRecordListType::Add(const NulFreeName &name, char deleted, uint64_t size, uint32_t parent,
                                    uint32_t id, uint64_t recordSector, const RecordTimes &times)
{
    FileRecord *rec = Make(deleted, size, parent, id, recordSector, times);
    rec->name.Set(name, &arena_);
    Link(rec);
    return rec;
}

// The records and their names live in the arena, which is simply released.
void FileRecordListType::Free()
{
    // The chain's maps hold pointers into the arena, so they are cleared before the arena is
    // released.
    chain_.Clear();
    arena_.Release();
    count_.store(0, std::memory_order_relaxed);
}

// ---- folders ----

void FolderRecordListType::IndexIdKey(FolderRecord *rec)
{
    // emplace leaves an existing entry in place, so a second folder with the same id and key is
    // not indexed; Find keeps returning the first.
    Indexing([&] { byIdKey_.emplace(Key(rec->id_, rec->partitionKey_), rec); });
}

void FolderRecordListType::UnindexIdKey(FolderRecord *rec)
{
    auto it = byIdKey_.find(Key(rec->id_, rec->partitionKey_));
    // Erases only this record's own entry, never another folder's entry under the same key.
    if (it != byIdKey_.end() && it->second == rec)
        byIdKey_.erase(it);
}

FolderRecord *FolderRecordListType::Find(uint32_t id, int16_t partitionKey) const
{
    auto it = byIdKey_.find(Key(id, partitionKey));
    return it == byIdKey_.end() ? nullptr : it->second;
}

template <typename SetName>
FolderRecord *FolderRecordListType::AddNamed(const SetName &setName, char deleted, uint32_t parent, uint32_t id,
                                             uint64_t extra, const RecordTimes &times, int16_t partitionKey)
{
    // Id 0 is never looked up, so each such folder becomes a new record.
    if (id != 0) {
        if (FolderRecord *listed = Find(id, partitionKey)) {
            // Only a live listing of a folder that was recorded as deleted replaces it. For
            // example, an existing 'y' followed by a new 'n' revives the folder; every other
            // repeat is dropped and nullptr is returned.
            if (listed->deleted != 'y' || deleted == 'y')
                return nullptr;
            // The revived record gets the new name. Its old arena text stays until the list is
            // freed.
            setName(listed->name);
            listed->extra = extra;
            listed->times = times;
            listed->deleted = deleted;
            listed->kind = 'D';
            listed->selected = 'n';
            // Re-chains the record under the new parent, keeping the chain's parent order.
            Move(listed, parent);
            return listed;
        }
    }
    FolderRecord *rec = new (arena_.Take(sizeof(FolderRecord), alignof(FolderRecord))) FolderRecord();
    setName(rec->name);
    rec->deleted = deleted;
    rec->times = times;
    rec->parentId_ = parent;
    rec->id_ = id;
    rec->extra = extra;
    rec->partitionKey_ = partitionKey;
    IndexIdKey(rec);
    chain_.Insert(rec);
    count_.fetch_add(1, std::memory_order_relaxed);
    return rec;
}

FolderRecord *FolderRecordListType::Add(QByteArrayView ansiName, QStringView wideName, char deleted,
                                        uint32_t parent, uint32_t id, uint64_t extra,
                                        const RecordTimes &times, int16_t partitionKey)
{
    return AddNamed([&](RecordName &n) { n.Set(ansiName, wideName, &arena_); }, deleted, parent, id, extra, times,
                    partitionKey);
}

FolderRecord *FolderRecordListType::Add(const NulFreeName &name, char deleted, uint32_t parent, uint32_t id,
                                        uint64_t extra, const RecordTimes &times, int16_t partitionKey)
{
    return AddNamed([&](RecordName &n) { n.Set(name, &arena_); }, deleted, parent, id, extra, times, partitionKey);
}

void FolderRecordListType::Move(FolderRecord *rec, uint32_t newParent)
{
    if (!rec || rec->parentId_ == newParent)
        return;
    chain_.Unlink(rec);
    rec->parentId_ = newParent;
    chain_.Insert(rec);
}

void FolderRecordListType::SetPartitionKey(FolderRecord *rec, int16_t partitionKey)
{
    if (!rec || rec->partitionKey_ == partitionKey)
        return;
    UnindexIdKey(rec);
    rec->partitionKey_ = partitionKey;
    IndexIdKey(rec);
}

void FolderRecordListType::Free()
{
    chain_.Clear();
    // Swapping with an empty map gives back the bucket array as well, which clear() would keep.
    std::unordered_map<uint64_t, FolderRecord *>().swap(byIdKey_);
    arena_.Release();
    count_.store(0, std::memory_order_relaxed);
}

// ---- candidates and partitions ----

namespace {

FileCandidate *MakeFileCandidate(QStringView name, char deleted, uint64_t size, uint32_t parent,
                                 uint32_t own, uint64_t sector, const RecordTimes &times)
{
    FileCandidate *c = FileCandidateList.Make();
    c->name.SetWide(name, &FileCandidateList.Arena());
    c->deleted = deleted;
    c->times = times;
    // Records how many file records existed when this candidate was made.
    c->fileRecordCount = FileRecordList.Count();
    c->size = size;
    c->parent = parent;
    c->own = own;
    c->sector = sector;
    return c;
}

FolderCandidate *AppendFolderCandidate(QStringView name, char deleted, uint32_t parent, uint32_t own,
                                       uint64_t sector, const RecordTimes &times, uint64_t extra,
                                       int32_t partitionKey)
{
    FolderCandidate *c = FolderCandidateList.Make();
    c->name.SetWide(name, &FolderCandidateList.Arena());
    c->deleted = deleted;
    c->times = times;
    c->parent = parent;
    c->own = own;
    c->sector = sector;
    c->extra = extra;
    c->partitionKey = partitionKey;
    FolderCandidateList.Append(c);
    return c;
}

} // namespace

FileCandidate *AddFileCandidate(QStringView name, char deleted, uint64_t size, uint32_t parent,
                                uint32_t own, uint64_t sector, const RecordTimes &times)
{
    FileCandidate *c = MakeFileCandidate(name, deleted, size, parent, own, sector, times);
    FileCandidateList.Append(c);
    ++FileCandidateCount;
    return c;
}

FolderCandidate *AddFolderCandidate(QStringView name, char deleted, uint32_t parent, uint32_t own,
                                    uint64_t sector, const RecordTimes &times, uint64_t extra,
                                    int32_t partitionKey)
{
    FolderCandidate *c = AppendFolderCandidate(name, deleted, parent, own, sector, times, extra, partitionKey);
    ++FolderCandidateCount;
    return c;
}

// Same as AddFolderCandidate, but FolderCandidateCount is left unchanged.
FolderCandidate *AddFolderCandidateUncounted(QStringView name, char deleted, uint32_t parent,
                                             uint32_t own, uint64_t sector, const RecordTimes &times,
                                             uint64_t extra, int32_t partitionKey)
{
    return AppendFolderCandidate(name, deleted, parent, own, sector, times, extra, partitionKey);
}

QString PartitionRecord::FileSystemName() const
{
    int n = 0;
    // Reads at most 9 units; slot 9 is the terminator.
    while (n < 9 && fileSystemName[n] != 0)
        ++n;
    return QString(reinterpret_cast<const QChar *>(fileSystemName), n);
}

void PartitionRecord::SetFileSystemName(QStringView name)
{
    int n = 0;
    // Copies up to 9 units, stopping at a 0 or at the end of name. The loop below zero-fills the
    // rest, so slot 9 is always 0.
    for (; n < 9 && n < name.size() && name[n].unicode() != 0; ++n)
        fileSystemName[n] = name[n].unicode();
    for (; n < 10; ++n)
        fileSystemName[n] = 0;
}

PartitionRecord *AddPartitionRecord(const PartitionRecord &values)
{
    PartitionRecord *rec = PartitionRecordList.Make();
    *rec = values;
    // Copies the name through SetFileSystemName, so any units after the first 0 are zeroed and
    // slot 9 ends up 0.
    rec->SetFileSystemName(QStringView(values.fileSystemName, 10));
    PartitionRecordList.Append(rec);
    return rec;
}

// ---- node lists ----

void AppendToIntList(IntList &list, int32_t value)
{
    // Node lists use nothrow new; a failure goes to OutOfMemory with this list's own message.
    IntListNode *node = new (std::nothrow) IntListNode;
    if (!node)
        OutOfMemory(QStringLiteral("Not Enough Memory"));
    node->value = value;
    list.Link(node);
}

void AppendToPairList(PairList &list, uint64_t first, uint64_t second)
{
    PairListNode *node = new (std::nothrow) PairListNode;
    if (!node)
        OutOfMemory(QStringLiteral("Memory Allocation Error"));
    node->first = first;
    node->second = second;
    list.Link(node);
}
