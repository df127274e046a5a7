// The log worker in place of each scan that reads the analysis log: the lists it reads and the
// finishing flag, the controls and the partition key the scan itself leaves.
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/carve/CarveScan.h"
#include "platform/SharedState.h"
#include "support/RecorderPage.h"
#include "support/TestSupport.h"

namespace {
using K = AnalysisWorkerKind;

class LogWorkerTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        SourceSelection.SectorSize = 512;
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        SourceSelection.PartitionStartLba = 0;
        SourceSelection.PartitionLastLba = 8192;
        AddFolderRecord("DOCS", u"", 'n', 0, 64, 0, RecordTimes{}, 0);
        AddFileRecord("A.TXT", u"", 'n', 10, 64, 70, 0, RecordTimes{});
        AddFileRecord("B.TXT", u"", 'y', 20, 64, 71, 0, RecordTimes{});
        QString error;
        ASSERT_TRUE(WriteAnalysisLog(TempPath(QStringLiteral("RUN.kvtl")), CaptureAnalysisLogHeader(0, 0), &error))
            << qPrintable(error);
        FreeFolderRecords();
        FreeFileRecords();
        LogFilePath = TempPath(QStringLiteral("RUN.kvtl"));
        WizardModes.RangeMode = 0;
        WizardModes.LoadLogMode = 1;
    }
    int Run(K kind)
    {
        int rc = -1;
        WorkerThread worker;
        worker.Start([&] { rc = RunAnalysisWorker(kind, &page); });
        EXPECT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0; })) << "the worker did not end";
        return rc;
    }
    RecorderPage page;
};
}  // namespace

TEST_F(LogWorkerTest, EachScanEndsAsItDidReadingTheLog)
{
    enum Flag { Stop, Scan, Pass };
    const struct {
        const char *what;
        K kind;
        int partitionMode;
        bool reads;
        Flag flag;
        int rc;
        bool showsSteps;
    } rows[] = {
        {"FAT deleted", K::FatDeletedScan, 0, true, Stop, 0, false},
        {"FAT formatted", K::FatFormattedScan, 0, true, Scan, 0, false},
        {"exFAT deleted", K::ExFatDeletedScan, 0, true, Stop, 1, false},
        {"exFAT deleted, a found volume", K::ExFatDeletedScan, 1, true, Scan, 1, false},
        {"exFAT formatted", K::ExFatFormattedScan, 0, true, Scan, 0, false},
        {"NTFS deleted", K::NtfsDeletedScan, 0, true, Stop, 0, false},
        {"NTFS signature scan", K::NtfsCarving, 0, true, Scan, 0, true},
        {"NTFS partition search", K::NtfsCarving, 1, true, Pass, 0, true},
        {"FAT partition search", K::FatPartitionScan, 1, true, Pass, 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        FreeFolderRecords();
        FreeFileRecords();
        page.Clear();
        page.StopRequested = 0;
        page.ScanDone = 0;
        page.PartitionPassDone = 0;
        page.PartitionPassAtStart = 0;
        WizardModes.PartitionMode = r.partitionMode;
        EXPECT_EQ(Run(r.kind), r.rc);
        EXPECT_EQ(page.LoggedScan.load(), r.kind);
        EXPECT_EQ(page.repaints, 1);
        EXPECT_EQ(FolderRecordCount(), r.reads ? 1u : 0u);
        EXPECT_EQ(FileRecordCount(), r.reads ? 2u : 0u);
        EXPECT_EQ(page.StopRequested.load(), r.flag == Stop ? 1 : 0);
        EXPECT_EQ(page.ScanDone.load(), r.flag == Scan ? 1 : 0);
        EXPECT_EQ(page.PartitionPassDone.load(), r.flag == Pass ? 1 : 0);
        EXPECT_EQ(page.visible[AnalysisControl::StepText], r.showsSteps);
        EXPECT_EQ(page.visible[AnalysisControl::StatusLine], r.showsSteps);
        // Nothing of a scan ran: no timers asked for.
        EXPECT_TRUE(page.timers.empty());
    }
}

// The partition list's "Files by content" after a loaded partition-search log: its records came
// with the first pass; nothing is read or carved.
TEST_F(LogWorkerTest, FilesByContentKeepsTheRecordsOfTheFirstPass)
{
    WizardModes.PartitionMode = 1;
    WizardModes.PartitionPass = 1;
    page.PartitionPassAtStart = 1;
    page.StopRequested = 1;
    AddFileRecord("KEPT.JPG", u"", 'n', 30, 0, 80, 0, RecordTimes{});
    EXPECT_EQ(Run(K::FilesByContent), 0);
    EXPECT_EQ(page.LoggedScan.load(), K::FilesByContent);
    EXPECT_EQ(WizardModes.CurrentPartitionKey, kFilesByContentKey);
    EXPECT_EQ(page.StopRequested.load(), 0);
    EXPECT_EQ(page.ScanDone.load(), 1);
    EXPECT_EQ(FileRecordCount(), 1u);
}

// The formatted scan after the FAT partition search's second pass reads nothing: the pass built
// its tree from the candidates the first pass's log brought.
TEST_F(LogWorkerTest, TheFormattedScanAfterASecondPassReadsNothing)
{
    WizardModes.PartitionMode = 1;
    AddFileRecord("TREE.TXT", u"", 'n', 30, 0, 80, 0, RecordTimes{});
    EXPECT_EQ(Run(K::FatFormattedScan), 0);
    EXPECT_EQ(page.ScanDone.load(), 1);
    EXPECT_EQ(FileRecordCount(), 1u);
}

// Without a log being loaded the scans run themselves; the partition scan's second pass also
// while one is loaded.
TEST_F(LogWorkerTest, TheScansRunThemselvesOtherwise)
{
    int calls = 0;
    AnalysisWorkerProcFor(K::FatPartitionScan) = [&calls](AnalysisPage *) { return ++calls; };
    AnalysisWorkerProcFor(K::LoadAnalysisLog) = [](AnalysisPage *) { return -5; };
    page.PartitionPassAtStart = 1;
    EXPECT_EQ(RunAnalysisWorker(K::FatPartitionScan, &page), 1);
    page.PartitionPassAtStart = 0;
    EXPECT_EQ(RunAnalysisWorker(K::FatPartitionScan, &page), -5);
    WizardModes.LoadLogMode = 0;
    EXPECT_EQ(RunAnalysisWorker(K::FatPartitionScan, &page), 2);
    EXPECT_EQ(RunAnalysisWorker(K::None, &page), 0);
}
