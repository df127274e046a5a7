/*
 * Tests the selected-data-size count. Tree builds a checked list of result items over fake file
 * and folder records, and ComputeSelectedDataSize walks that list and leaves its totals in
 * SelectionCounters for each test to read. SetUp fills the records. Count runs the walk with one
 * file system kind for the selection and another for the working volume. What gets counted depends
 * on the RecoveryFilter settings, the file system and any stop request. The remaining tests cover
 * the size text, the selection source and totals that saturate instead of wrapping.
 */
#include "engine/Records.h"
#include "platform/Worker.h"
#include "platform/Saturating.h"
#include "saving/DataSize.h"
#include "saving/Destination.h"
#include "saving/Filter.h"
#include "support/TestSupport.h"

#include <atomic>
#include <vector>

namespace {

// A FAT volume: root files, folder A (id 10) with folder B (id 20) inside, folder C (id 30),
// and the folder "Lost".
class DataSizeTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        AddFolderRecord("A", u"", 'n', 0, 10, 0, RecordTimes{}, 0);
        AddFolderRecord("B", u"", 'n', 10, 20, 0, RecordTimes{}, 0);
        AddFolderRecord("C", u"", 'y', 0, 30, 0, RecordTimes{}, 0);
        // Sizes are distinct powers of ten, so each expected total shows exactly which files were
        // counted; for example, 300 is ROOT1 plus ROOT2.
        File(0, "ROOT1.TXT", 100, 'n', 'y');
        File(0, "ROOT2.JPG", 200, 'y', 'y');
        File(0, "ROOT3.TXT", 400, 'n', 'n');  // not selected
        File(10, "A1.JPG", 1000, 'n', 'y');
        File(10, "A2.TXT", 2000, 'y', 'y');
        File(20, "B1.JPG", 10000, 'n', 'y');
        File(30, "C1.TXT", 100000, 'y', 'y');
        File(kLostFolderId, "LOST.TXT", 1000000, 'y', 'y');
    }
    void TearDown() override
    {
        // Records are freed before the base TearDown. Tests that refill records call
        // FreeFileRecords first, so earlier files do not join the count.
        FreeFileRecords();
        FreeFolderRecords();
        StateTest::TearDown();
    }
    static void File(uint32_t parent, const char *name, uint64_t size, char deleted, char selected)
    {
        FileRecord *r = AddFileRecord(name, u"", deleted, size, parent, 0, 0, RecordTimes{});
        // The count checks this per-file flag, so ROOT3, marked 'n', is left out of every total.
        r->selected = selected;
    }
    // The tree: This PC > A > B, This PC > C, This PC > Lost, with the checks given.
    static ResultsSelection Tree(bool root, bool a, bool b, bool c, bool lost = false)
    {
        ResultsSelection s;
        // Add returns the new item's index. Passing that index as the parent of later items puts
        // the list in depth-first order, with children right after their parent.
        const int32_t pc = s.Add(-1, QStringLiteral("This PC"), root, false, 0);
        const int32_t ia = s.Add(pc, QStringLiteral("A"), a, true, 10);
        s.Add(ia, QStringLiteral("B"), b, true, 20);
        s.Add(pc, QStringLiteral("C"), c, true, 30);
        s.Add(pc, QStringLiteral("Lost"), lost, true, kLostFolderId);
        // Finish fills each item's subtreeEnd, which is one past the index of its last descendant,
        // as SubtreeEnds checks.
        s.Finish();
        return s;
    }
    static void Count(const ResultsSelection &s, const char *fs = "FAT32", const char *working = "FAT32")
    {
        // Each call starts from zeroed counters: the empty selection in
        // ItemsWithoutARecordAddNothing drops the file count from 2 to 0.
        ComputeSelectedDataSize(s, FileSystemKindOf(QString::fromLatin1(fs)), FileSystemKindOf(QString::fromLatin1(working)));
    }
};

}  // namespace

TEST_F(DataSizeTest, SubtreeEnds)
{
    const ResultsSelection s = Tree(true, true, true, true);
    ASSERT_EQ(s.items.size(), 5u);
    // Items 1 to 4 all lie under item 0, so its end is 5.
    EXPECT_EQ(s.items[0].subtreeEnd, 5);
    EXPECT_EQ(s.items[1].subtreeEnd, 3);  // A holds B
    EXPECT_EQ(s.items[2].subtreeEnd, 3);
    EXPECT_EQ(s.items[3].subtreeEnd, 4);
    EXPECT_EQ(s.items[4].subtreeEnd, 5);
}

TEST_F(DataSizeTest, CheckedFoldersUnderTheFilter)
{
    // A checked folder under an unchecked one adds nothing, so B under an unchecked A gives only
    // the root's 300 bytes, and an unchecked root gives 0. DeletedFilter 1 keeps live files
    // (100+1000+10000) and 2 keeps deleted ones (200+2000+100000+1000000). The extension match
    // ignores case, since u"JPG" still finds ROOT2.JPG.
    const struct {
        const char *what;
        bool root, a, b, c, lost;
        int deleted;
        const char16_t *extension;
        int files;
        uint64_t bytes;
    } cases[] = {
        {"only the root", true, false, false, false, false, 0, nullptr, 2, 300},
        {"root and A", true, true, false, false, false, 0, nullptr, 4, 3300},
        {"root, A and B", true, true, true, false, false, 0, nullptr, 5, 13300},
        {"B under an unchecked A", true, false, true, false, false, 0, nullptr, 2, 300},
        {"root unchecked", false, true, true, true, false, 0, nullptr, 0, 0},
        {"everything", true, true, true, true, true, 0, nullptr, 7, 1113300},
        {"without deleted files", true, true, true, true, true, 1, nullptr, 3, 11100},
        {"deleted files only", true, true, true, true, true, 2, nullptr, 4, 1102200},
        {"jpg only", true, true, true, true, true, 0, u"jpg", 3, 11200},
        {"deleted jpg only", true, true, true, true, true, 2, u"JPG", 1, 200},
    };
    for (const auto &c : cases) {
        // The filter is reset for each case so that one row's extension or deleted setting does
        // not carry into the next.
        RecoveryFilter = RecoveryFilterState();
        RecoveryFilter.DeletedFilter = c.deleted;
        if (c.extension) {
            SetExtensionSlot(RecoveryFilter.ExtensionList[0], QStringView(c.extension));
            RecoveryFilter.ExtensionCount = 1;
        }
        Count(Tree(c.root, c.a, c.b, c.c, c.lost));
        EXPECT_EQ(SelectionCounters.FileCount.load(), c.files) << c.what;
        EXPECT_EQ(SelectionCounters.ByteCount.load(), c.bytes) << c.what;
    }
}

TEST_F(DataSizeTest, DateFilterUsesTheSelectionsFileSystem)
{
    // Files dated 2021 and 2023 in the root; a range of 2022 and later.
    FreeFileRecords();
    // Packs the year offset from 1980, the month and the day into a FAT date word; only the year
    // differs between the two files.
    const RecordTime d2021{uint32_t(((2021 - 1980) << 9) | (5 << 5) | 5), 0};
    const RecordTime d2023{uint32_t(((2023 - 1980) << 9) | (5 << 5) | 5), 0};
    RecordTimes t;
    t.t1 = d2021;
    AddFileRecord("OLD.TXT", u"", 'n', 1, 0, 0, 0, t)->selected = 'y';
    t.t1 = d2023;
    AddFileRecord("NEW.TXT", u"", 'n', 2, 0, 0, 0, t)->selected = 'y';
    // Both files sit in folder 0, the FAT root, and only NEW.TXT falls in the 2022 to 2030 range,
    // giving one file of 2 bytes.
    int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[DateModified];
    r[FromDay] = 1, r[FromMonth] = 1, r[FromYear] = 2022, r[ToDay] = 31, r[ToMonth] = 12, r[ToYear] = 2030;
    Count(Tree(true, false, false, false));
    EXPECT_EQ(SelectionCounters.FileCount.load(), 1);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 2u);
    // A selection of another file system is not date tested (and its root id is 0).
    Count(Tree(true, false, false, false), "exFAT", "exFAT");
    // Both files count once the date filter is not applied.
    EXPECT_EQ(SelectionCounters.FileCount.load(), 2);
}

TEST_F(DataSizeTest, FoldersCountOnlyOnFatAndNtfs)
{
    // With an empty working file system kind, folders A, B and C add nothing, which leaves only
    // the two selected root files.
    Count(Tree(true, true, true, true), "FAT32", "");
    EXPECT_EQ(SelectionCounters.FileCount.load(), 2);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 300u);
    // On NTFS the root is folder 5.
    FreeFileRecords();
    AddFileRecord("", u"root.txt", 'n', 7, 5, 0, 0, RecordTimes{})->selected = 'y';
    AddFileRecord("", u"zero.txt", 'n', 9, 0, 0, 0, RecordTimes{})->selected = 'y';
    // Only the file in folder 5 counts; the file in folder 0 is not under the NTFS root.
    Count(Tree(true, false, false, false), "NTFS", "NTFS");
    EXPECT_EQ(SelectionCounters.FileCount.load(), 1);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 7u);
}

TEST_F(DataSizeTest, ItemsWithoutARecordAddNothing)
{
    ResultsSelection s;
    const int32_t pc = s.Add(-1, QStringLiteral("This PC"), true, false, 0);
    // The false fourth argument leaves A without a folder record, so A1 and A2 stay out and only
    // the two selected root files are counted.
    s.Add(pc, QStringLiteral("A"), true, false, 10);
    s.Finish();
    Count(s);
    EXPECT_EQ(SelectionCounters.FileCount.load(), 2);
    // An empty picture counts nothing.
    Count(ResultsSelection());
    EXPECT_EQ(SelectionCounters.FileCount.load(), 0);
}

TEST_F(DataSizeTest, ExactlyAGibibyteIsShownInMegabytes)
{
    // 2^30 itself stays in megabytes, and the next unit is used only above that exact power of
    // 1024; 2^41 reads as 2 TB.
    EXPECT_EQ(DataSizeText(uint64_t(1) << 30), QStringLiteral("1024.000 MB size"));
    EXPECT_EQ(DataSizeText((uint64_t(1) << 30) + 1), QStringLiteral("1.000 GB size"));
    EXPECT_EQ(DataSizeText(uint64_t(1) << 41), QStringLiteral("2.000 TB size"));
}

TEST_F(DataSizeTest, SelectionSourceIsTakenOnRequest)
{
    ResultsSelection s;
    // With no source set, taking a selection fails.
    EXPECT_FALSE(TakeResultsSelection(s));
    SetResultsSelectionSource([](ResultsSelection &out) {
        const int32_t pc = out.Add(-1, QStringLiteral("This PC"), true, false, 0);
        out.Add(pc, QStringLiteral("A"), true, true, 10);
        return true;
    });
    // The source never calls Finish, yet subtreeEnd is filled, so taking the selection finishes
    // it.
    ASSERT_TRUE(TakeResultsSelection(s));
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[0].subtreeEnd, 2);
}

TEST_F(DataSizeTest, StopsThroughItsStopRequest)
{
    for (int i = 0; i < 1000; ++i)
        File(0, "MANY.TXT", 1, 'n', 'y');
    std::atomic<WorkerControl *> control{nullptr};
    // The observer receives the running file count. At 3 (ROOT1, ROOT2 and one MANY.TXT) it pauses
    // the worker, so the stop request arrives mid-walk.
    SetDataSizeObserverForTesting([&](int32_t files) {
        if (files == 3) {
            // Held at the next file, as a Stop question would find it.
            CurrentWorkerControl()->Pause();
            control = CurrentWorkerControl();
        }
    });
    const ResultsSelection s = Tree(true, true, true, true, true);
    std::atomic<bool> returned{false};
    WorkerThread worker;
    worker.Start([&] {
        Count(s);
        returned = true;
    });
    // Waits until the worker is parked at its pause before asking it to stop.
    ASSERT_TRUE(WaitUntil([&] { return control.load() && control.load()->IsParked(); }, 60000));
    EXPECT_TRUE(worker.IsRunning());
    worker.Control().RequestStop();
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    EXPECT_FALSE(returned);  // unwound at its checkpoint, not run to the end
    // Totals counted before the stop are kept: 100 + 200 + 1 bytes.
    EXPECT_EQ(SelectionCounters.FileCount.load(), 3);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 100u + 200u + 1u);
}

// Sizes whose sum would wrap: the total stops at the largest value, so the free-space question
// is asked whatever the destination holds.
TEST_F(DataSizeTest, TotalsThatWouldWrapSaturate)
{
    const struct {
        const char *what;
        std::vector<uint64_t> sizes;
    } rows[] = {
        {"one size of 2^64 - 1", {UINT64_MAX}},
        {"two halves and a bit", {uint64_t(1) << 63, uint64_t(1) << 63, 1}},
    };
    // With ROOT1's 100 bytes added, each row's sizes sum past 2^64 - 1. The byte total must clamp
    // at UINT64_MAX while the file count still includes every file.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        FreeFileRecords();
        File(0, "ROOT1.TXT", 100, 'n', 'y');
        for (uint64_t size : row.sizes)
            File(30, "HUGE.BIN", size, 'n', 'y');
        Count(Tree(true, false, false, true));
        EXPECT_EQ(SelectionCounters.ByteCount.load(), UINT64_MAX);
        EXPECT_EQ(SelectionCounters.FileCount.load(), int32_t(1 + row.sizes.size()));
        // A saturated total is larger than any free space, even 2^64 - 2, so the question is
        // always asked.
        EXPECT_TRUE(NeedsFreeSpaceQuestion(UINT64_MAX - 1, SelectionCounters.ByteCount.load()));
        EXPECT_TRUE(NeedsFreeSpaceQuestion(uint64_t(1) << 40, SelectionCounters.ByteCount.load()));
    }
    std::atomic<uint64_t> copied{UINT64_MAX - 5};
    // UINT64_MAX - 5 plus 10 would wrap to 4; the saturating add clamps the result to UINT64_MAX
    // instead.
    SaturatingAdd(copied, 10);
    EXPECT_EQ(copied.load(), UINT64_MAX);
}
