/*
 * Tests the record store: file and folder lists kept in ascending parent order with an index to
 * the first record of each parent, folder lookup by id and partition key with its duplicate rules,
 * candidate queues consumed from the head, partition records and plain append lists. Records are
 * added through the Add* functions; the tests then walk from Head() or from a parent's first
 * record and check order, counts and fields with the helpers at the top. Cases that loop over
 * sub-cases empty the lists with the Free* functions first. Later tests mark selection from
 * several threads, measure heap use per record with mallinfo2, and run out of memory in death-test
 * children under an address-space limit.
 */
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set under AddressSpace or Thread sanitizer builds; the heap-measuring test and the out-of-memory
// test skip themselves then.
#define NV_SANITIZED 1
#else
#define NV_SANITIZED 0
#endif

namespace {

using RecordsTest = StateTest;

// A small deterministic generator for shuffled parents.
struct Lcg {
    // The seed comes from brace initialisation, so the same seed gives the same parent sequence on
    // every run.
    uint64_t state;
    uint32_t Next()
    {
        // One linear congruential step; unsigned arithmetic wraps modulo 2^64.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Only the top 31 bits are returned, since the low bits of a power-of-two-modulus
        // generator repeat with short periods; results are below 2^31.
        return uint32_t(state >> 33);
    }
};

// Adds a file with an empty ANSI name, wide name "file", not deleted and zero times; id defaults
// to 0 for tests that never look it up.
FileRecord *AddFile(uint32_t parent, uint32_t id = 0, uint64_t size = 0)
{
    return AddFileRecord("", u"file", 'n', size, parent, id, 0, RecordTimes{});
}

// Folder counterpart of AddFile, with the deleted flag, partition key and name open so the
// duplicate tests can vary them.
FolderRecord *AddFolder(uint32_t parent, uint32_t id, char deleted = 'n', int16_t key = 0,
                        QStringView name = u"dir")
{
    return AddFolderRecord("", name, deleted, parent, id, 0, RecordTimes{}, key);
}

// Parent ids in list order, so a whole ordering can be compared with one vector.
std::vector<uint32_t> FolderParents()
{
    std::vector<uint32_t> out;
    for (const FolderRecord &f : FolderRecordList)
        out.push_back(f.ParentId());
    return out;
}

// The list is in ascending parent order, its count is its length, and for every parent the
// index gives the first record of a contiguous run, so a walk from it that stops at the
// first other parent sees all of that parent's records.
template <typename List> void ExpectOrderedAndIndexed(const List &list)
{
    uint32_t nodes = 0;
    uint32_t runs = 0;
    // Starts equal to the head so the first pass has a valid prev; the head checks below keep it
    // from being compared with itself.
    const auto *prev = list.Head();
    for (auto *rec = list.Head(); rec; rec = rec->Next(), ++nodes) {
        // A run begins at the head or where the parent changes, and that record must be what the
        // index returns for the parent.
        if (rec == list.Head() || rec->ParentId() != prev->ParentId()) {
            ++runs;
            ASSERT_EQ(list.FirstOfParent(rec->ParentId()), rec) << "parent " << rec->ParentId();
        }
        if (rec != list.Head()) {
            // A fatal assertion here only leaves this helper, so callers keep running; every later
            // check still reports on its own.
            ASSERT_LE(prev->ParentId(), rec->ParentId()) << "at node " << nodes;
        }
        prev = rec;
    }
    EXPECT_EQ(nodes, list.Count());
    // With ascending order, runs equal to ParentCount means the index holds one entry per distinct
    // parent and no stale ones.
    EXPECT_EQ(runs, list.ParentCount());
    EXPECT_EQ(list.Empty(), nodes == 0);
}

// Files of one parent keep their arrival order.
void ExpectFileSequencesRiseInsideEachParent()
{
    // sequence is the arrival number, so a strict rise within each run shows that a new file goes
    // to the end of its parent's run.
    const FileRecord *prev = nullptr;
    for (const FileRecord &f : FileRecordList) {
        if (prev && prev->ParentId() == f.ParentId()) {
            ASSERT_LT(prev->sequence, f.sequence);
        }
        prev = &f;
    }
}

} // namespace

TEST_F(RecordsTest, FilesGoInParentOrderWithArrivalOrderInsideAParent)
{
    struct Case {
        std::vector<uint32_t> parents;
        std::vector<uint32_t> expectedIds;   // ids are the arrival positions
    };
    // Worked case: parents {5,7,5,9,5} get ids 0..4; parent 5 takes ids 0,2,4, then 7 takes 1 and
    // 9 takes 3. The last case needs unsigned comparison, so 0x80000000 goes between 0 and
    // 0xFFFFFFFF.
    const Case cases[] = {
        {{5, 7, 5, 9, 5}, {0, 2, 4, 1, 3}},
        // A parent smaller than the head's goes before the head.
        {{5, 2}, {1, 0}},
        {{5, 9, 2, 2, 7, 0}, {5, 2, 3, 0, 4, 1}},
        {{0xFFFFFFFFu, 0, 0x80000000u}, {1, 2, 0}},
    };
    for (const Case &c : cases) {
        // Emptying before each case restarts the numbering, which the sequence == id check below
        // depends on.
        FreeFileRecords();
        for (size_t i = 0; i < c.parents.size(); ++i)
            AddFile(c.parents[i], uint32_t(i));
        std::vector<uint32_t> ids;
        for (const FileRecord &f : FileRecordList) {
            ids.push_back(f.Id());
            // Holds only because each case starts from an empty list and passes its arrival
            // position as the id.
            EXPECT_EQ(f.sequence, f.Id());
            EXPECT_EQ(f.kind, 'F');
            EXPECT_EQ(f.selected.load(), 'n');
        }
        EXPECT_EQ(ids, c.expectedIds);
        ExpectOrderedAndIndexed(FileRecordList);
    }
}

TEST_F(RecordsTest, OrderAndIndexAtZeroOneTenThousandAndOneMore)
{
    // Empty, one record, a round size and one past it.
    for (uint32_t n : {0u, 1u, 10000u, 10001u}) {
        FreeFileRecords();
        FreeFolderRecords();
        // Seed n + 1 gives each size its own shuffle.
        Lcg rng{n + 1};
        // About seven records per parent; for example n = 10000 gives 1429 parents, and n = 0
        // gives one parent with nothing in it.
        const uint32_t parents = n / 7 + 1;
        // One slot more than parents are drawn from, so the loop below also checks a parent that
        // never received a record.
        std::vector<uint32_t> perParent(parents + 1, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t p = rng.Next() % parents;
            ++perParent[p];
            AddFile(p, i);
            // Folder ids run 1..n without repeats, so none is dropped as a duplicate and the
            // folder counts match the file counts.
            ASSERT_NE(AddFolder(p, i + 1), nullptr);   // ids 1.. are all different
        }
        EXPECT_EQ(FileRecordCount(), n);
        EXPECT_EQ(FolderRecordCount(), n);
        ExpectOrderedAndIndexed(FileRecordList);
        ExpectOrderedAndIndexed(FolderRecordList);
        ExpectFileSequencesRiseInsideEachParent();
        // Walking from the index entry of each parent finds exactly its records.
        for (uint32_t p = 0; p <= parents; ++p) {
            uint32_t files = 0, folders = 0;
            for (FileRecord *f = FirstFileOfParent(p); f && f->ParentId() == p; f = f->Next())
                ++files;
            for (FolderRecord *f = FirstFolderOfParent(p); f && f->ParentId() == p; f = f->Next())
                ++folders;
            ASSERT_EQ(files, perParent[p]) << "n " << n << " parent " << p;
            ASSERT_EQ(folders, perParent[p]);
            // The index has an entry exactly when the parent has records.
            ASSERT_EQ(FirstFileOfParent(p) == nullptr, perParent[p] == 0);
        }
        // The sequences must be a permutation of 0..n-1: none repeated, none out of range.
        std::vector<bool> seen(n, false);
        for (const FileRecord &f : FileRecordList) {
            ASSERT_LT(f.sequence, n);
            ASSERT_FALSE(seen[f.sequence]);
            seen[f.sequence] = true;
        }
        if (n) {
            // The last folder added (i = n - 1) has id n and partition key 0.
            EXPECT_EQ(FindFolder(n, 0)->Id(), n);
        }
    }
}

TEST_F(RecordsTest, ManyRecordsInShuffledParentOrderStayAscending)
{
    // 200,000 files and 50,000 folders over a wide range of parents, the extremes included.
    Lcg rng{42};
    const uint32_t files = 200000;
    // Slots 0..19999 map to parents 0, 3, ..., 59997; slot 20000 to the largest parent id and
    // 20001 to 0x7FFFFFFF.
    std::vector<uint32_t> perParent(20002, 0);
    for (uint32_t i = 0; i < files; ++i) {
        uint32_t slot = rng.Next() % 20002;
        const uint32_t parent = slot == 20000 ? 0xFFFFFFFFu : slot == 20001 ? 0x7FFFFFFFu : slot * 3;
        ++perParent[slot];
        AddFile(parent, i, i);
        // AddFile leaves the byte total alone, so the test adds each size itself; the total 199999
        // * 200000 / 2 = 19,999,900,000 needs more than 32 bits.
        FoundFileBytes += i;
    }
    for (uint32_t i = 0; i < 50000; ++i)
        AddFolder(rng.Next() % 60000, 100 + i);
    EXPECT_EQ(FileRecordCount(), files);
    EXPECT_EQ(FolderRecordCount(), 50000u);
    EXPECT_EQ(FoundFileBytes.load(), uint64_t(files) * (files - 1) / 2);
    ExpectOrderedAndIndexed(FileRecordList);
    ExpectOrderedAndIndexed(FolderRecordList);
    ExpectFileSequencesRiseInsideEachParent();
    // Samples every 97th slot, about 207 parents, each walked from its index entry.
    for (uint32_t slot = 0; slot < 20002; slot += 97) {
        const uint32_t parent = slot == 20000 ? 0xFFFFFFFFu : slot == 20001 ? 0x7FFFFFFFu : slot * 3;
        uint32_t n = 0;
        for (FileRecord *f = FirstFileOfParent(parent); f && f->ParentId() == parent; f = f->Next())
            ++n;
        ASSERT_EQ(n, perParent[slot]);
    }
    // After freeing, the head, the counts, the parent index and the id lookup are all empty.
    FreeFileRecords();
    FreeFolderRecords();
    EXPECT_EQ(FileRecordList.Head(), nullptr);
    EXPECT_EQ(FileRecordCount(), 0u);
    EXPECT_EQ(FolderRecordCount(), 0u);
    EXPECT_EQ(FirstFileOfParent(0), nullptr);
    EXPECT_EQ(FindFolder(100, 0), nullptr);
    // The next record starts the list and its numbering again.
    EXPECT_EQ(AddFile(9)->sequence, 0u);
    ExpectOrderedAndIndexed(FileRecordList);
}

TEST_F(RecordsTest, FolderDuplicatesByIdAndPartitionKey)
{
    struct Case {
        const char *what;
        char firstDeleted;
        int16_t secondKey;
        char secondDeleted;
        // One folder (id 60) is listed before the pair, so 2 means the second add was merged or
        // dropped and 3 means it was kept.
        uint32_t expectedCount;     // folders after both adds (one other folder is listed)
        bool overwritten;
    };
    const Case cases[] = {
        {"live replaces deleted", 'y', 0, 'n', 2, true},
        {"deleted after live is dropped", 'n', 0, 'y', 2, false},
        {"second live is dropped", 'n', 0, 'n', 2, false},
        {"deleted after deleted is dropped", 'y', 0, 'y', 2, false},
        {"another key is added", 'y', 3, 'n', 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreeFolderRecords();
        // Folder 60 under parent 5 comes first, so the folder with id 40 lands behind it in the
        // same run.
        AddFolder(5, 60);
        // The first copy carries an ANSI name, extra 11 and distinct times, so an overwrite shows
        // in every field.
        FolderRecord *first = AddFolderRecord("OLD", u"", c.firstDeleted, 5, 40, 11, RecordTimes{{1, 2}, {3, 4}, {5, 6}}, 0);
        ASSERT_NE(first, nullptr);
        // A selection mark and a tree item pointer show which fields an overwrite resets and which
        // it keeps.
        first->selected = 'y';
        int treeItem = 0;
        first->treeItem = &treeItem;
        FolderRecord *second = AddFolderRecord("", u"new", c.secondDeleted, 5, 40, 22, RecordTimes{{7, 8}, {9, 10}, {11, 12}}, c.secondKey);
        EXPECT_EQ(FolderRecordCount(), c.expectedCount);
        ExpectOrderedAndIndexed(FolderRecordList);
        // In every case the id lookup still returns the first record, either untouched or
        // overwritten in place.
        EXPECT_EQ(FindFolder(40, 0), first);
        if (c.overwritten) {
            // A live folder replacing a deleted one reuses the same record: name, deleted flag,
            // extra and times come from the new data, selection resets to 'n' and the tree item
            // stays.
            EXPECT_EQ(second, first);
            EXPECT_FALSE(first->name.IsAnsi());
            EXPECT_EQ(first->name.Text(), "new");
            EXPECT_EQ(first->deleted, 'n');
            EXPECT_EQ(first->extra, 22u);
            EXPECT_EQ(first->times.t3.high, 12u);
            EXPECT_EQ(first->selected.load(), 'n');
            EXPECT_EQ(first->treeItem, &treeItem);
            EXPECT_EQ(first->Next(), nullptr);   // its place stays: behind the folder 60
        } else if (c.expectedCount == 3) {
            // A different partition key makes a different lookup key, so the second folder is its
            // own record.
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(FindFolder(40, 3), second);
            EXPECT_EQ(second->PartitionKey(), 3);
        } else {
            // A dropped duplicate gives nullptr and leaves every field of the first record as it
            // was.
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(first->name.Text(), "OLD");
            EXPECT_EQ(first->extra, 11u);
            EXPECT_EQ(first->selected.load(), 'y');
        }
    }
}

TEST_F(RecordsTest, EveryDuplicateIsFoundWhereverItStands)
{
    // The listed copy lies far before where the new one's parent would start a walk, at the
    // head, and at the tail.
    for (int where : {0, 1, 2}) {
        SCOPED_TRACE(where);
        FreeFolderRecords();
        // where 0 puts the listed copy under parent 1, before all the even parents; 1 under parent
        // 0 as the only folder there, so it is the head; 2 under 90000, past all others, so it is
        // the tail.
        const uint32_t parentOfListed = where == 0 ? 1 : where == 1 ? 0 : 90000;
        if (where != 1)
            AddFolder(0, 1);
        // 30000 folders under even parents 2..59998; the one with i = 19999 sits under parent
        // 40000.
        for (uint32_t i = 0; i < 30000; ++i)
            AddFolder(2 + i * 2, 1000 + i);
        FolderRecord *listed = AddFolder(parentOfListed, 77, 'y');
        if (where == 1) {
            ASSERT_EQ(FolderRecordList.Head(), listed);
        }
        if (where == 2) {
            ASSERT_EQ(listed->Next(), nullptr);
        }
        const uint32_t count = FolderRecordCount();
        // A deleted copy of a listed id is dropped wherever its parent puts it.
        EXPECT_EQ(AddFolder(parentOfListed, 77, 'y'), nullptr);
        EXPECT_EQ(FolderRecordCount(), count);
        // A live copy under another parent overwrites it and moves it behind that parent's
        // folders, so the order holds.
        EXPECT_EQ(AddFolder(40000, 77, 'n', 0, u"live"), listed);
        EXPECT_EQ(FolderRecordCount(), count);
        EXPECT_EQ(listed->ParentId(), 40000u);
        EXPECT_EQ(listed->deleted, 'n');
        ExpectOrderedAndIndexed(FolderRecordList);
        // Walks to the end of parent 40000's run; the moved record must come behind the folder
        // already there.
        FolderRecord *run = FirstFolderOfParent(40000);
        while (run->Next() && run->Next()->ParentId() == 40000)
            run = run->Next();
        EXPECT_EQ(run, listed);
        // Its old parent had no other folders, so that index entry is gone.
        EXPECT_EQ(FirstFolderOfParent(parentOfListed), nullptr);
    }
}

TEST_F(RecordsTest, FolderWithIdZeroTakesItsParentPlaceWithoutDuplicateTest)
{
    AddFolder(5, 30);
    AddFolder(9, 31);
    // Id 0 skips the duplicate check: both id-0 folders are kept, and a deleted id-0 folder is
    // kept too.
    FolderRecord *a = AddFolder(1, 0);
    FolderRecord *b = AddFolder(1, 0);
    FolderRecord *c = AddFolder(7, 0, 'y');
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FolderRecordCount(), 5u);
    EXPECT_EQ(FolderParents(), (std::vector<uint32_t>{1, 1, 5, 7, 9}));
    EXPECT_EQ(FolderRecordList.Head(), a);
    EXPECT_EQ(a->Next(), b);
    // With two id-0 folders listed, the lookup returns the first one added.
    EXPECT_EQ(FindFolder(0, 0), a);
    ExpectOrderedAndIndexed(FolderRecordList);
}

TEST_F(RecordsTest, MovingFoldersUnderLostKeepsOrderAndIdentity)
{
    // The folder with the lost-folder id is itself listed under parent 5.
    AddFolderRecord("", u"Lost", 'n', 5, kLostFolderId, 0, RecordTimes{}, 0);
    std::vector<FolderRecord *> orphans;
    for (uint32_t i = 0; i < 6; ++i) {
        AddFolder(5, 100 + i);
        // Orphans alternate between parents 900 and 901, which no listed folder has as its id.
        orphans.push_back(AddFolder(900 + i % 2, 200 + i));   // parents 900, 901 do not exist
    }
    // Already under the lost folder, so it stays first in that run and the moved orphans follow
    // it.
    AddFolder(kLostFolderId, 300);   // already under "Lost"
    // The orphan pass: take the successor before moving the record in hand.
    for (FolderRecord *f = FolderRecordList.Head(); f;) {
        // Move relinks f elsewhere in the list; reading f->Next() afterwards would follow its new
        // neighbour and skip or revisit records.
        FolderRecord *next = f->Next();
        // Parent 5 is skipped by name because no listed folder has id 5; every other folder whose
        // parent id is not a folder is moved.
        if (f->ParentId() != 5 && f->ParentId() != kLostFolderId && !FindFolder(f->ParentId(), 0))
            FolderRecordList.Move(f, kLostFolderId);
        f = next;
    }
    ExpectOrderedAndIndexed(FolderRecordList);
    EXPECT_EQ(FirstFolderOfParent(900), nullptr);
    EXPECT_EQ(FirstFolderOfParent(901), nullptr);
    std::vector<uint32_t> lostChildren;
    for (FolderRecord *f = FirstFolderOfParent(kLostFolderId); f; f = f->Next())
        lostChildren.push_back(f->Id());
    // The walk meets parent 900's folders before 901's, and each move appends to the end of the
    // lost run: 300, then 200, 202, 204, then 201, 203, 205.
    EXPECT_EQ(lostChildren, (std::vector<uint32_t>{300, 200, 202, 204, 201, 203, 205}));
    for (FolderRecord *o : orphans)
        EXPECT_EQ(FindFolder(o->Id(), 0), o);
    // 1 lost folder + 6 under parent 5 + 6 orphans + folder 300 = 14; moves keep the count.
    EXPECT_EQ(FolderRecordCount(), 14u);
    // Moving to the smallest parent makes the record the head; back to where it was.
    FolderRecordList.Move(orphans[3], 0);
    EXPECT_EQ(FolderRecordList.Head(), orphans[3]);
    ExpectOrderedAndIndexed(FolderRecordList);
    FolderRecordList.Move(orphans[3], kLostFolderId);
    ExpectOrderedAndIndexed(FolderRecordList);
    EXPECT_EQ(FolderRecordCount(), 14u);
}

TEST_F(RecordsTest, PartitionKeyChangesAreIndexed)
{
    FolderRecord *lost = AddFolderRecord("Lost", u"", 'n', 0, kLostFolderId, 0, RecordTimes{}, 0);
    // Changing the key reindexes the record: the lookup under key 0 now misses and key 2 finds it.
    FolderRecordList.SetPartitionKey(lost, 2);
    EXPECT_EQ(lost->PartitionKey(), 2);
    EXPECT_EQ(FindFolder(kLostFolderId, 0), nullptr);
    EXPECT_EQ(FindFolder(kLostFolderId, 2), lost);
    // A live folder with the same id and key 2 is a live-after-live duplicate and is dropped; key
    // 0 is free again and accepted.
    EXPECT_EQ(AddFolder(0, kLostFolderId, 'n', 2), nullptr);
    EXPECT_NE(AddFolder(0, kLostFolderId, 'n', 0), nullptr);
    EXPECT_EQ(FolderRecordCount(), 2u);
}

TEST_F(RecordsTest, AWalkFromTheHeadMeetsFoldersAddedBehindIt)
{
    // A directory walk adds the sub-folders of each folder it visits; those with larger
    // parents land behind it and are visited too.
    AddFolder(0, 1);
    std::vector<uint32_t> visited;
    // Folder k adds children 2k and 2k + 1 under parent k; k is larger than every parent before
    // it, so they land behind the current node and this walk reaches them.
    for (FolderRecord *f = FolderRecordList.Head(); f; f = f->Next()) {
        visited.push_back(f->Id());
        if (f->Id() < 64) {
            AddFolder(f->Id(), f->Id() * 2);
            AddFolder(f->Id(), f->Id() * 2 + 1);
        }
    }
    // Only ids below 64 expand, giving 1 + 2 + ... + 64 = 127 folders.
    EXPECT_EQ(visited.size(), 127u);   // ids 1 to 127
    EXPECT_EQ(FolderRecordCount(), 127u);
    // A folder that names an ancestor is a duplicate and is not walked twice.
    EXPECT_EQ(AddFolder(127, 2), nullptr);
    ExpectOrderedAndIndexed(FolderRecordList);
}

TEST_F(RecordsTest, NamesKeepOneEncodingBoundedAndCut)
{
    struct Case {
        QByteArray ansi;
        QString wide;
        bool isAnsi;
        QString text;
        int length;
    };
    // A non-empty ANSI name wins over the wide one; an ANSI name starting with NUL counts as
    // empty; both kinds stop at the first NUL and are cut to 255 units; two empty names give an
    // empty wide name.
    const Case cases[] = {
        {"README.TXT", QStringLiteral("ignored"), true, QStringLiteral("README.TXT"), 10},
        {QByteArray("\xE9t\xE9\x80", 4), QString(), true, QString::fromUtf8("été€"), 4},
        {QByteArray("\0x", 2), QStringLiteral("Résumé.doc"), false, QString::fromUtf8("Résumé.doc"), 10},
        {QByteArray(), QString::fromUtf16(u"ab\0cd", 5), false, QStringLiteral("ab"), 2},
        {QByteArray("ab\0cd", 5), QString(), true, QStringLiteral("ab"), 2},
        {QByteArray(), QString(), false, QString(), 0},
        {QByteArray(300, 'a'), QString(), true, QString(255, u'a'), 255},
        {QByteArray(), QString(400, u'\x4E2D'), false, QString(255, u'\x4E2D'), 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.text));
        // Every case adds a file under the same parent and id; only folders are checked for
        // duplicates here.
        FileRecord *f = AddFileRecord(c.ansi, c.wide, 'n', 0, 5, 1, 0, RecordTimes{});
        EXPECT_EQ(f->name.IsAnsi(), c.isAnsi);
        EXPECT_EQ(f->name.Length(), c.length);
        EXPECT_EQ(f->name.Text(), c.text);
        if (c.isAnsi) {
            // ANSI names are stored NUL-terminated, so strlen agrees with Length and the wide view
            // is empty.
            EXPECT_EQ(int(strlen(f->name.AnsiData())), c.length);
            EXPECT_TRUE(f->name.Wide().isEmpty());
        } else {
            // Wide names report an empty ANSI string, not a null pointer.
            EXPECT_STREQ(f->name.AnsiData(), "");
            EXPECT_EQ(f->name.Wide().toString(), c.text);
        }
    }
    // A rename keeps the encoding.
    FolderRecord *ansi = AddFolderRecord("DIR1", u"", 'n', 0, 7, 0, RecordTimes{}, 0);
    FolderRecord *wide = AddFolderRecord("", u"Ordner", 'n', 0, 8, 0, RecordTimes{}, 0);
    // Rename keeps the record's encoding: the ANSI folder stores the new name in its single-byte
    // code page, where é is the byte 0xE9.
    FolderRecordList.Rename(ansi, QString::fromUtf8("Café"));
    FolderRecordList.Rename(wide, QString::fromUtf8("Ωmega"));
    EXPECT_TRUE(ansi->name.IsAnsi());
    EXPECT_EQ(ansi->name.Ansi().toByteArray(), QByteArray("Caf\xE9"));
    EXPECT_FALSE(wide->name.IsAnsi());
    EXPECT_EQ(wide->name.Text(), QString::fromUtf8("Ωmega"));
}

// Every place of the first 0, among units whose bytes are 0, 1, 0x80 or 0xFF, at every size up
// to past the limit, as a unit-by-unit count gives it.
TEST_F(RecordsTest, WideNameLengthStopsAtTheFirstNulTheSizeOrTheLimit)
{
    // Each fill has a byte of 0, 1, 0x80 or 0xFF in one half, so a count that looks at single
    // bytes instead of whole 16-bit units would stop at the wrong place.
    const char16_t fills[] = {u'a', 0x0100, 0x0001, 0x8000, 0x8080, 0xFFFF, 0x00FF, 0xFF00};
    std::vector<char16_t> units(300);
    for (const char16_t fill : fills) {
        // -1 means no NUL at all; the other places sit around 4- and 8-unit boundaries and around
        // the 255 limit.
        for (int nul : {-1, 0, 1, 2, 3, 4, 5, 7, 8, 9, 254, 255, 256, 299}) {
            std::fill(units.begin(), units.end(), fill);
            if (nul >= 0)
                units[size_t(nul)] = 0;
            for (qsizetype size : {0, 1, 3, 4, 5, 8, 9, 254, 255, 256, 300}) {
                int expected = 0;
                // Reference count: stop at the size, at the name limit or at the first NUL unit,
                // whichever comes first.
                while (expected < size && expected < kMaxRecordNameLength && units[size_t(expected)] != 0)
                    ++expected;
                EXPECT_EQ(WideUnitsBeforeNul(units.data(), size), expected)
                    << "fill " << int(fill) << " nul " << nul << " size " << size;
            }
        }
    }
}

TEST_F(RecordsTest, CandidatesAppendCountAndAreConsumedFromTheHead)
{
    AddFile(5);
    AddFile(5);
    // A file candidate records how many file records existed when it was added, here 2; size and
    // sector need more than 32 bits.
    FileCandidate *fc = AddFileCandidate(u"a.txt", 'y', 0x123456789ULL, 40, 41, 0x200000000ULL, RecordTimes{{1, 2}, {3, 4}, {5, 6}});
    AddFileCandidate(u"b.txt", 'n', 1, 40, 0, 9, RecordTimes{});
    EXPECT_EQ(FileCandidateCount, 2u);
    EXPECT_EQ(FileCandidateList.head, fc);
    EXPECT_EQ(fc->fileRecordCount, 2u);
    EXPECT_EQ(fc->size, 0x123456789ULL);
    EXPECT_EQ(fc->sector, 0x200000000ULL);
    EXPECT_EQ(fc->name.Text(), "a.txt");
    EXPECT_EQ(fc->times.t2.high, 4u);
    EXPECT_EQ(FileCandidateList.tail->name.Text(), "b.txt");

    for (int i = 0; i < 3; ++i)
        AddFolderCandidate(u"d", 'n', 5, 100 + i, 1000 + i, RecordTimes{}, 77, 0);
    // The uncounted add appends like the others but leaves FolderCandidateCount at 3.
    FolderCandidate *u = AddFolderCandidateUncounted(u"tmp", 'n', 5, 200, 2000, RecordTimes{}, 0, -1);
    EXPECT_EQ(FolderCandidateCount, 3u);
    EXPECT_EQ(FolderCandidateList.tail, u);
    EXPECT_EQ(u->partitionKey, -1);
    std::vector<uint32_t> owns;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next)
        owns.push_back(c->own);
    EXPECT_EQ(owns, (std::vector<uint32_t>{100, 101, 102, 200}));
    // Consumed from the head; the counts stay for the next scan to reset.
    FolderCandidateList.PopFront();
    EXPECT_EQ(FolderCandidateList.head->own, 101u);
    // Freeing empties the lists but leaves their counts, which ResetSharedState clears.
    FreeFolderCandidates();
    FreeFileCandidates();
    EXPECT_EQ(FolderCandidateList.head, nullptr);
    EXPECT_EQ(FolderCandidateList.tail, nullptr);
    EXPECT_EQ(FileCandidateList.head, nullptr);
    EXPECT_EQ(FolderCandidateCount, 3u);
    EXPECT_EQ(FileCandidateCount, 2u);
    FolderCandidateList.PopFront();   // empty: nothing happens
    AddFolderCandidate(u"again", 'n', 5, 1, 1, RecordTimes{}, 0, 0);
    // After freeing, the first append makes a one-node list whose head and tail are the same.
    EXPECT_EQ(FolderCandidateList.head, FolderCandidateList.tail);
}

// Walked down from the head (as the tree is built from them), the candidates give back the
// blocks of those consumed while the others keep their fields; a node taken out of the middle
// is passed over.
TEST_F(RecordsTest, ConsumedCandidatesReturnTheirBlocks)
{
    constexpr uint32_t kCount = 200000;
    for (uint32_t i = 0; i < kCount; ++i) {
        const QString name = QStringLiteral("file %1 with a longer name.txt").arg(i);
        // Long names fill many blocks, so that consumed blocks can be seen coming back.
        AddFileCandidate(QStringView(name), 'n', i, 5, i, i, RecordTimes{});
    }
    const size_t blocks = FileCandidateList.BlockCount();
    ASSERT_GT(blocks, 3u);
    // The second candidate goes from the middle of the list.
    FileCandidateList.Remove(FileCandidateList.head, FileCandidateList.head->next);
    // 150000 pops remove own 0 and then 2..150000, so the head is then own 150001.
    for (uint32_t i = 0; i < kCount * 3 / 4; ++i)
        FileCandidateList.PopFront();
    // Blocks whose candidates have all been consumed are given back.
    EXPECT_LT(FileCandidateList.BlockCount(), blocks);
    uint32_t own = kCount * 3 / 4 + 1;
    for (const FileCandidate *c = FileCandidateList.head; c; c = c->next, ++own) {
        ASSERT_EQ(c->own, own);
        ASSERT_EQ(c->name.Text(), QStringLiteral("file %1 with a longer name.txt").arg(own));
    }
    // The walk ends after own 199999, so none of the survivors was lost.
    EXPECT_EQ(own, kCount);
    while (FileCandidateList.head)
        FileCandidateList.PopFront();
    // Emptying the queue gives back every block and clears the tail.
    EXPECT_EQ(FileCandidateList.BlockCount(), 0u);
    EXPECT_EQ(FileCandidateList.tail, nullptr);
}

TEST_F(RecordsTest, PartitionRecordsKeepTheirFieldsInOrder)
{
    PartitionRecord fat;
    fat.SetFileSystemName(u"FAT32");
    fat.sectorsPerCluster = 8;
    fat.firstSector = 2048;
    // An end sector past 32 bits must survive the copy.
    fat.endSector = 0x1'0000'0800ULL;   // past 2 TiB
    fat.fatSectors = 1000;
    fat.reservedSectors = 32;
    fat.rootDirStart = 2;
    fat.cluster0Sector = 4080;
    fat.fat1Sector = 2080;
    fat.fat2Sector = 3080;
    PartitionRecord ntfs;
    ntfs.SetFileSystemName(u"NTFS-and-more-than-nine");
    ntfs.mftRecordSectors = 2;
    ntfs.indexRecordSectors = 8;
    // AddPartitionRecord links the records itself, so the next pointer of the source is not
    // copied.
    ntfs.next = &fat;   // ignored
    AddPartitionRecord(fat);
    AddPartitionRecord(ntfs);
    PartitionRecord *first = PartitionRecordList.head;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FileSystemName(), "FAT32");
    EXPECT_EQ(first->endSector, 0x1'0000'0800ULL);
    EXPECT_EQ(first->fat2Sector, 3080u);
    EXPECT_EQ(first->rootDirStart, 2u);
    ASSERT_NE(first->next, nullptr);
    // The file system name is cut to 9 characters and NUL-terminated at index 9.
    EXPECT_EQ(first->next->FileSystemName(), "NTFS-and-");
    EXPECT_EQ(first->next->fileSystemName[9], 0);
    EXPECT_EQ(first->next->indexRecordSectors, 8u);
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_EQ(PartitionRecordCount, 0);   // the callers count
    FreePartitionRecords();
    EXPECT_EQ(PartitionRecordList.head, nullptr);
}

TEST_F(RecordsTest, NodeListsAppendAtTheEnd)
{
    IntList chain;
    EXPECT_EQ(chain.head, nullptr);
    AppendToIntList(chain, 2);
    EXPECT_EQ(chain.head, chain.tail);
    EXPECT_EQ(chain.head->value, 2);
    // Appends go to the tail, so the walk below sees 2..9999 in order: 9998 values.
    for (int c = 3; c < 10000; ++c)
        AppendToIntList(chain, c);
    int expect = 2;
    for (IntListNode *n = chain.head; n; n = n->next)
        ASSERT_EQ(n->value, expect++);
    EXPECT_EQ(chain.count, 9998u);
    // Moving leaves the source empty, so only the target owns the nodes.
    IntList moved = std::move(chain);
    EXPECT_EQ(chain.head, nullptr);
    EXPECT_EQ(moved.count, 9998u);
    // Free releases the nodes and clears head and tail so the list can be reused.
    moved.Free();
    EXPECT_EQ(moved.head, nullptr);
    EXPECT_EQ(moved.tail, nullptr);

    PairList runs;
    // Both pair fields are 64-bit.
    AppendToPairList(runs, 0x2'0000'0000ULL, 64);   // a start past 32 bits
    AppendToPairList(runs, 100, 0x1'0000'0000ULL);
    ASSERT_EQ(runs.count, 2u);
    EXPECT_EQ(runs.head->first, 0x2'0000'0000ULL);
    EXPECT_EQ(runs.tail->second, 0x1'0000'0000ULL);
    EXPECT_EQ(runs.head->next, runs.tail);
}

TEST_F(RecordsTest, CountsBytesAndResetStartClean)
{
    AddFile(5, 1, 100);
    FoundFileBytes += 100;
    AddFile(5, 2, 0x1'0000'0000ULL);
    FoundFileBytes += 0x1'0000'0000ULL;
    AddFolder(5, 9);
    AddFolderCandidate(u"x", 'n', 1, 2, 3, RecordTimes{}, 0, 0);
    AddFileCandidate(u"y", 'n', 1, 2, 3, 4, RecordTimes{});
    AddPartitionRecord(PartitionRecord{});
    PartitionRecordCount = 1;
    EXPECT_EQ(FileRecordCount(), 2u);
    EXPECT_EQ(FolderRecordCount(), 1u);
    EXPECT_EQ(FoundFileBytes.load(), 0x1'0000'0064ULL);
    EXPECT_EQ(FileRecordList.Head()->Next()->size, 0x1'0000'0000ULL);
    // The reset clears records, indexes, the id lookup, the byte total, the candidate and
    // partition lists and all three counters.
    ResetSharedState();
    EXPECT_EQ(FileRecordCount(), 0u);
    EXPECT_EQ(FolderRecordCount(), 0u);
    EXPECT_EQ(FileRecordList.Head(), nullptr);
    EXPECT_EQ(FolderRecordList.Head(), nullptr);
    EXPECT_EQ(FindFolder(9, 0), nullptr);
    EXPECT_EQ(FoundFileBytes.load(), 0u);
    EXPECT_EQ(FolderCandidateList.head, nullptr);
    EXPECT_EQ(FileCandidateList.head, nullptr);
    EXPECT_EQ(PartitionRecordList.head, nullptr);
    EXPECT_EQ(FolderCandidateCount, 0u);
    EXPECT_EQ(FileCandidateCount, 0u);
    EXPECT_EQ(PartitionRecordCount, 0);
}

TEST_F(RecordsTest, SelectionMarksFromSeveralThreads)
{
    // 20000 files spread over 50 parents.
    for (uint32_t i = 0; i < 20000; ++i)
        AddFile(i % 50, i);
    // The tree's check thread, the select-all thread and the list mark at the same time.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t] {
            for (int round = 0; round < 5; ++round)
                for (FileRecord &f : FileRecordList)
                    f.selected.store((f.Id() + t + round) % 2 ? 'y' : 'n', std::memory_order_relaxed);
        });
    for (auto &th : threads)
        th.join();
    for (FileRecord &f : FileRecordList) {
        const char mark = f.selected.load();
        ASSERT_TRUE(mark == 'y' || mark == 'n');
    }
}

// Memory per found record, measured with the allocator's own figures (a build without
// sanitizers). With 7-unit names (16 bytes in the list's arena) it came to about 136 bytes per
// file (an 88-byte record, its name, the parent index spread over its files and the unused
// end of the last arena block) and about 182 per folder (a 96-byte record with its back link,
// its name, the id index node and bucket).
TEST_F(RecordsTest, MemoryPerRecordStaysSmall)
{
    // The size bounds hold under every build; only the heap figures need an unsanitized allocator.
    EXPECT_LE(sizeof(FileRecord), 96u);
    EXPECT_LE(sizeof(FolderRecord), 96u);
    if (NV_SANITIZED)
        GTEST_SKIP() << "the sanitizer's allocator keeps its own figures";
    const uint32_t n = 200000;
    // Bytes in use on the heap plus bytes in mmapped blocks, as reported by glibc.
    auto inUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = inUse();
    Lcg rng{7};
    for (uint32_t i = 0; i < n; ++i)
        AddFileRecord("", u"f123456", 'n', i, rng.Next() % 20000, i, 0, RecordTimes{});
    const size_t afterFiles = inUse();
    for (uint32_t i = 0; i < n; ++i)
        AddFolderRecord("", u"d123456", 'n', rng.Next() % 20000, i + 1, 0, RecordTimes{}, 0);
    const size_t afterFolders = inUse();
    const double perFile = double(afterFiles - before) / n;
    const double perFolder = double(afterFolders - afterFiles) / n;
    RecordProperty("bytes_per_file", int(perFile));
    RecordProperty("bytes_per_folder", int(perFolder));
    std::printf("bytes per file record %.1f, per folder record %.1f (names of 7 units included)\n",
                perFile, perFolder);
    // Bounds of 232 bytes leave room above the measured figures.
    EXPECT_LE(perFile, 200.0 + 32);
    EXPECT_LE(perFolder, 200.0 + 32);
}

// A build of a million files in shuffled parent order (run by hand with
// --gtest_also_run_disabled_tests; prints the time).
TEST_F(RecordsTest, DISABLED_MillionFileRecords)
{
    QElapsedTimer clock;
    clock.start();
    Lcg rng{1};
    for (uint32_t i = 0; i < 1000000; ++i)
        AddFileRecord("", u"file01.txt", 'n', i, rng.Next() % 10000, i, 0, RecordTimes{});
    const qint64 built = clock.elapsed();
    uint64_t walked = 0;
    for (uint32_t p = 0; p < 10000; ++p)
        for (FileRecord *f = FirstFileOfParent(p); f && f->ParentId() == p; f = f->Next())
            ++walked;
    std::printf("1,000,000 file records (10-unit names, 10,000 parents): built in %lld ms "
                "(%.0f records/s), every parent walked in %lld ms\n",
                (long long)built, built > 0 ? 1e9 / double(built) : 0.0,
                (long long)(clock.elapsed() - built));
    EXPECT_EQ(walked, 1000000u);
    clock.restart();
    FreeFileRecords();
    std::printf("freed in %lld ms\n", (long long)clock.elapsed());
}

namespace {

// The box of the test: the text on stderr, written without allocating.
void WriteBoxText(const QString &text)
{
    char buf[128];
    int n = 0;
    for (const char *p = "box: "; *p; ++p)
        buf[n++] = *p;
    for (QChar c : text)
        if (n < 120)
            buf[n++] = c.unicode() < 128 ? char(c.unicode()) : '?';
    buf[n++] = '\n';
    (void)!write(2, buf, size_t(n));
}

// Leaves the process a few megabytes of address space beyond what it uses.
void LimitAddressSpace()
{
    char text[64] = {};
    // The first field of statm is the process's total virtual size in pages.
    const int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0)
        std::_Exit(3);
    (void)!read(fd, text, sizeof text - 1);
    close(fd);
    const unsigned long long pages = strtoull(text, nullptr, 10);
    // Current size in bytes plus 16 MiB, set as both soft and hard limit.
    const rlim_t limit = rlim_t(pages * uint64_t(sysconf(_SC_PAGESIZE)) + 16 * 1024 * 1024);
    const struct rlimit lim = {limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0)
        std::_Exit(4);
}

void ExhaustMemory(int what)
{
    // Allocation failure messages go to WriteBoxText, and so to stderr where the death test
    // matches them.
    UiHooks().allocationFailure = WriteBoxText;
    LimitAddressSpace();
    IntList chain;
    PairList runs;
    // Bounded, so a limit that did not take cannot eat the machine; ending here is exit 5.
    for (uint32_t i = 0; i < 4000000; ++i) {
        // what picks the allocation path: 0 file records, 1 folder records, 2 the int list, 3 the
        // pair list; each has its own message in the test below.
        if (what == 0)
            AddFileRecord("", u"a-name-of-some-length.bin", 'n', i, i % 1000, i, 0, RecordTimes{});
        else if (what == 1)
            AddFolderRecord("", u"a-folder-name", 'y', i % 1000, i + 1, 0, RecordTimes{}, 0);
        else if (what == 2)
            AppendToIntList(chain, int32_t(i));
        else
            AppendToPairList(runs, i, 1);
    }
    std::_Exit(5);
}

} // namespace

TEST(RecordsDeathTest, AllocationFailureShowsItsBoxAndEndsWithExitCodeZero)
{
    if (NV_SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve the address space that the limit needs";
    // The threadsafe style runs each death statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex is matched against the child's stderr, where WriteBoxText puts the message.
    EXPECT_EXIT(ExhaustMemory(0), ::testing::ExitedWithCode(0), "box: Out Of Memory");
    EXPECT_EXIT(ExhaustMemory(1), ::testing::ExitedWithCode(0), "box: Out Of Memory");
    EXPECT_EXIT(ExhaustMemory(2), ::testing::ExitedWithCode(0), "box: Not Enough Memory");
    EXPECT_EXIT(ExhaustMemory(3), ::testing::ExitedWithCode(0), "box: Memory Allocation Error");
}
