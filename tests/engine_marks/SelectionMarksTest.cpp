/*
 * Tests the selection marks kept on folder and file records. It covers marking everything under a
 * key, asking whether a folder holds a marked child one level down, and the queue through which
 * workers mark every file of queued folders. Each test builds records through the fixture's
 * helpers, and the fixture empties both record stores before and after each test. Queue tests keep
 * one order: Append an entry, ClaimWorker for its mark, then run MarkFilesOfQueuedFolders with
 * that mark. After that run, or after a stopped one, WorkerRunning reports false and a new claim
 * succeeds.
 */
#include "engine/Records.h"
#include "engine/SelectionMarks.h"
#include "platform/Worker.h"
#include "support/TestSupport.h"

#include <atomic>
#include <thread>

namespace {
class MarksTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Emptied after the base setup so records added by an earlier test cannot change the
        // counts below.
        FreeFolderRecords();
        FreeFileRecords();
    }
    void TearDown() override
    {
        FreeFolderRecords();
        FreeFileRecords();
        // The base teardown runs last, the reverse of SetUp's order.
        StateTest::TearDown();
    }
    // Adds folder f<id> under parent, starting unmarked ('n') as the check of the untouched folder
    // in the first test shows; key defaults to 0, the key the tests pass to MarkAllRecords and
    // FolderHoldsSelection.
    static FolderRecord *Folder(uint32_t parent, uint32_t id, int16_t key = 0)
    {
        return AddFolderRecord({}, QStringLiteral("f%1").arg(id), 'n', parent, id, 0, RecordTimes(), key);
    }
    // Adds file file<id> under parent, also starting at 'n'.
    static FileRecord *File(uint32_t parent, uint32_t id)
    {
        return AddFileRecord({}, QStringLiteral("file%1").arg(id), 'n', 10, parent, id, 0, RecordTimes());
    }
    // Counts only the files directly under parent whose atomic selected field equals mark; each
    // comparison adds 0 or 1.
    static int CountMarked(uint32_t parent, char mark)
    {
        int n = 0;
        ForEachFileOf(parent, [&](FileRecord &r) { n += r.selected.load() == mark; });
        return n;
    }
};
}

// Folder 10 has key 0 and folder 11 key 3; marking key 0 sets folder 10 only, yet both files end
// 'y'.
TEST_F(MarksTest, MarkAllRecordsTakesTheKeysFoldersAndEveryFile)
{
    FolderRecord *a = Folder(0, 10, 0);
    FolderRecord *other = Folder(0, 11, 3);
    File(10, 100);
    File(11, 101);
    MarkAllRecords(0, 'y');
    EXPECT_EQ(a->selected.load(), 'y');
    EXPECT_EQ(other->selected.load(), 'n');
    EXPECT_EQ(CountMarked(10, 'y'), 1);
    EXPECT_EQ(CountMarked(11, 'y'), 1);
}

// True only when a file directly under folder 10, or a subfolder of 10 with key 0, is marked; a
// subfolder of another key or a file two levels down does not count.
TEST_F(MarksTest, FolderHoldsSelectionLooksOneLevelDownInItsKey)
{
    struct Case {
        const char *what;
        std::function<void()> mark;
        bool holds;
    };
    FolderRecord *sub = Folder(10, 20, 0);
    FolderRecord *foreign = Folder(10, 21, 4);
    File(10, 100);
    FileRecord *deep = File(20, 200);
    // The only file directly under 10 is the one just added, so this returns it.
    FileRecord *direct = FirstFileOfParent(10);
    const Case cases[] = {
        {"nothing marked", [] {}, false},
        {"a direct file", [&] { direct->selected = 'y'; }, true},
        {"a direct folder of the key", [&] { sub->selected = 'y'; }, true},
        {"a folder of another key", [&] { foreign->selected = 'y'; }, false},
        {"a file two levels down", [&] { deep->selected = 'y'; }, false},
    };
    for (const Case &c : cases) {
        // Both keys in use are cleared before each case, so a mark left by the previous case
        // cannot make the next one hold.
        MarkAllRecords(0, 'n');
        MarkAllRecords(4, 'n');
        c.mark();
        EXPECT_EQ(FolderHoldsSelection(10, 0), c.holds) << c.what;
    }
    // A folder that names itself as its parent does not count for itself.
    FolderRecord *root = Folder(5, 5, 0);
    root->selected = 'y';
    // Folder 5 is its own parent and is marked, yet the result is false.
    EXPECT_FALSE(FolderHoldsSelection(5, 0));
}

TEST_F(MarksTest, AWorkerMarksTheQueuedFoldersAndTakesLaterEntries)
{
    for (uint32_t i = 0; i < 3000; ++i)
        File(10, 1000 + i);
    for (uint32_t i = 0; i < 20; ++i)
        File(11, 9000 + i);
    FolderMarkQueue queue;
    queue.Append(10, 'y');
    // The first claim of 'y' succeeds; a second fails while the first is held.
    ASSERT_TRUE(queue.ClaimWorker('y'));
    EXPECT_FALSE(queue.ClaimWorker('y'));
    std::vector<int> percents;
    bool appended = false;
    // The third argument receives progress percentages; the fourth is called during the run and
    // here appends folder 11 once, while the worker is still marking 10.
    const uint64_t marked = MarkFilesOfQueuedFolders(
        queue, 'y', [&](int p) { percents.push_back(p); },
        [&] {
            // An entry queued while the worker runs is taken before it ends.
            if (!appended) {
                appended = true;
                queue.Append(11, 'y');
            }
        });
    // 3020 = 3000 + 20: the returned count includes the entry appended mid-run.
    EXPECT_EQ(marked, 3020u);
    EXPECT_EQ(CountMarked(10, 'y'), 3000);
    EXPECT_EQ(CountMarked(11, 'y'), 20);
    EXPECT_FALSE(queue.WorkerRunning('y'));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Progress ends at 100, and its first two reports do not go down.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.begin() + 2));
}

// Folder 10 is queued for 'y' and then 'n'; in either run order all 500 files end 'n', so the
// later entry decides.
TEST_F(MarksTest, ANewerEntryOfTheSameFolderWinsWhicheverWorkerRunsFirst)
{
    for (uint32_t i = 0; i < 500; ++i)
        File(10, 1000 + i);
    struct Case {
        const char *what;
        bool deselectFirst;
    };
    for (const Case c : {Case{"select worker first", false}, Case{"deselect worker first", true}}) {
        FolderMarkQueue queue;
        queue.Append(10, 'y');
        queue.Append(10, 'n');
        ASSERT_TRUE(queue.ClaimWorker('y'));
        // Claims are per mark: 'y' and 'n' are held at the same time.
        ASSERT_TRUE(queue.ClaimWorker('n'));
        if (c.deselectFirst) {
            MarkFilesOfQueuedFolders(queue, 'n', {}, {});
            MarkFilesOfQueuedFolders(queue, 'y', {}, {});
        } else {
            MarkFilesOfQueuedFolders(queue, 'y', {}, {});
            MarkFilesOfQueuedFolders(queue, 'n', {}, {});
        }
        EXPECT_EQ(CountMarked(10, 'n'), 500) << c.what;
    }
}

TEST_F(MarksTest, OverlappingSelectAndDeselectWorkersEachOwnWhatTheyTook)
{
    // Two workers on their own threads, with entries arriving meanwhile: every folder ends with
    // the mark of its latest entry, and no worker reads an entry the other freed (sanitizers).
    constexpr uint32_t folders = 40;
    // 40 folders of 400 files; ids f*1000+i stay distinct because i never reaches 1000.
    for (uint32_t f = 0; f < folders; ++f)
        for (uint32_t i = 0; i < 400; ++i)
            File(100 + f, f * 1000 + i);
    FolderMarkQueue queue;
    for (uint32_t f = 0; f < folders; ++f)
        queue.Append(100 + f, 'y');
    ASSERT_TRUE(queue.ClaimWorker('y'));
    std::atomic<bool> release{false};
    WorkerThread select;
    select.Start([&] {
        // The callback spins until release is set, holding the select worker inside its run while
        // the even folders are queued for 'n' and the deselect worker starts.
        MarkFilesOfQueuedFolders(queue, 'y', {}, [&] {
            while (!release.load())
                std::this_thread::yield();
        });
    });
    // Even folders get a newer 'n' entry; odd folders keep only their 'y' entry.
    for (uint32_t f = 0; f < folders; f += 2)
        queue.Append(100 + f, 'n');
    ASSERT_TRUE(queue.ClaimWorker('n'));
    WorkerThread deselect;
    deselect.Start([&] { MarkFilesOfQueuedFolders(queue, 'n', {}, {}); });
    release = true;
    // Each wait must succeed within its limit, or the test stops here.
    ASSERT_TRUE(WaitForWorker(select, 60000));
    ASSERT_TRUE(WaitForWorker(deselect, 60000));
    for (uint32_t f = 0; f < folders; ++f)
        EXPECT_EQ(CountMarked(100 + f, f % 2 == 0 ? 'n' : 'y'), 400) << "folder " << f;
    EXPECT_FALSE(queue.WorkerRunning('y'));
    EXPECT_FALSE(queue.WorkerRunning('n'));
}

TEST_F(MarksTest, MarkingTheWholePartitionOverridesWhatWasQueued)
{
    for (uint32_t i = 0; i < 50; ++i)
        File(10, 1000 + i);
    FolderMarkQueue queue;
    queue.Append(10, 'n');
    // Marking all of key 0 drops the queued 'n' entry for folder 10.
    MarkAllRecordsOver(queue, 0, 'y');
    EXPECT_EQ(queue.Pending('n'), 0u);
    ASSERT_TRUE(queue.ClaimWorker('n'));
    // The 'n' worker finds nothing to mark and returns 0, so all 50 files keep 'y'.
    EXPECT_EQ(MarkFilesOfQueuedFolders(queue, 'n', {}, {}), 0u);
    EXPECT_EQ(CountMarked(10, 'y'), 50);
}

TEST_F(MarksTest, AStoppedWorkerReleasesItsClaim)
{
    for (uint32_t i = 0; i < 5000; ++i)
        File(10, 1000 + i);
    FolderMarkQueue queue;
    queue.Append(10, 'y');
    ASSERT_TRUE(queue.ClaimWorker('y'));
    WorkerThread worker;
    std::atomic<bool> started{false};
    worker.Start([&] {
        MarkFilesOfQueuedFolders(queue, 'y', {}, [&] {
            // started is set before WorkerCheckpoint, so the wait below knows the run has reached
            // the callback.
            started = true;
            WorkerCheckpoint();
        });
    });
    worker.Control().Pause();
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    worker.Control().RequestStop();
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    EXPECT_FALSE(queue.WorkerRunning('y'));
    // The stopped worker gave its claim back, so 'y' can be claimed again.
    EXPECT_TRUE(queue.ClaimWorker('y'));
}
