/*
 * Tests progress reporting, page texts, the worker choice, size texts, working geometry and the
 * analysis clock. The fixture's RecorderPage records texts, visibility, progress bars and repaints
 * once posted events are flushed. The report helper drives ReportAnalysisProgress with one call
 * counter that lives across helper calls, so the refresh schedule runs on from one helper call to
 * the next. Worker threads check stop and pause requests inside each report. Tests set shared
 * globals such as WizardModes, SourceSelection and IndexBufferRefCount directly.
 */
#include "engine/Analysis.h"
#include "support/RecorderPage.h"
#include "engine/AnalysisClock.h"
#include "engine/AnalysisProgress.h"
#include "engine/SizeText.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

using namespace AnalysisControl;

namespace {
// Page updates arrive as posted events, so a test must send and process them before it reads the
// recorder.
void flush()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The counter is a fixture field so that the number of calls since the last refresh carries over
// between report calls.
class AnalysisTest : public StateTest {
protected:
    // Makes calls to the report in record mode and flushes the page.
    void report(int calls, uint64_t position = 0, int folders = 1, int files = 2,
                const QString &name = QStringLiteral("a.txt"), char mode = 'n')
    {
        for (int i = 0; i < calls; ++i)
            ReportAnalysisProgress(&page, position, folders, files, name, &counter, mode);
        flush();
    }
    RecorderPage page;
    int32_t counter = 0;
};
}

// The first refresh comes after 1000 calls. The counter then restarts at one, so the next refresh
// needs only 999 more.
TEST_F(AnalysisTest, ReportRefreshesAtTheThousandthCallThenEvery999th)
{
    report(999);
    EXPECT_TRUE(page.Empty());
    report(1);
    // "2" is the default files argument of the report helper.
    EXPECT_EQ(page.texts[FileValue], "2");
    page.Clear();
    report(998);
    EXPECT_TRUE(page.Empty());
    report(1);
    EXPECT_FALSE(page.Empty());
}

// 600 plus 399 makes 999 calls, one short of the first refresh. The block of 5000 crosses the
// threshold but refreshes only once, showing its own position of 30.
TEST_F(AnalysisTest, ABlockOfCallsCountsAsThatManyAndRefreshesOnce)
{
    ReportAnalysisProgress(&page, 10, 1, 2, u"a.txt", &counter, 'e', 600);
    ReportAnalysisProgress(&page, 20, 1, 2, u"a.txt", &counter, 'e', 399);
    flush();
    EXPECT_TRUE(page.Empty());
    ReportAnalysisProgress(&page, 30, 1, 2, u"a.txt", &counter, 'e', 5000);
    flush();
    EXPECT_EQ(page.texts[FileValue], "2");
    EXPECT_TRUE(page.texts[SizeValue].startsWith(QLatin1String("30"))) << qPrintable(page.texts[SizeValue]);
    // The counter starts again from one, as after a single call's refresh.
    EXPECT_EQ(counter, 1);
}

TEST_F(AnalysisTest, ImagingRefreshesAtThe30thCallThenEvery29th)
{
    // Create-image mode lowers the refresh threshold to the 30th call and then every 29th.
    WizardModes.CreateImageMode = 1;
    report(29, 0, 0, 0, QString(), 'e');
    EXPECT_TRUE(page.Empty());
    report(1, 0, 0, 0, QString(), 'e');
    EXPECT_FALSE(page.Empty());
    page.Clear();
    report(28, 0, 0, 0, QString(), 'e');
    EXPECT_TRUE(page.Empty());
    report(1, 0, 0, 0, QString(), 'e');
    EXPECT_FALSE(page.Empty());
}

// The first refresh clears HidePending and hides every value control without writing text. While
// HideDetails stays set, later refreshes write nothing. Once it is cleared, texts return without
// any visibility change.
TEST_F(AnalysisTest, HiddenDetailsHideTheValuesOnceThenWriteNothing)
{
    page.HideDetails = 1;
    page.HidePending = 1;
    report(1000);
    EXPECT_EQ(page.HidePending.load(), 0);
    for (int id : ValueControls)
        EXPECT_EQ(page.visible.count(id) ? page.visible[id] : true, false) << id;
    EXPECT_TRUE(page.texts.empty());
    page.Clear();
    report(999);
    EXPECT_TRUE(page.Empty());
    page.HideDetails = 0;
    report(999);
    EXPECT_EQ(page.texts[FileValue], "2");
    EXPECT_TRUE(page.visible.empty());
}

// The reports between two refreshes only count, but each is a checkpoint: a stop or a pause
// asked before a report is met in that very report, near a refresh or far from one.
TEST_F(AnalysisTest, AStopOrPauseIsMetAtTheNextReport)
{
    // The stop points include the first report, those around the first refresh (997 to 1000) and
    // ones far from it. An entered count of asked + 1 means the report right after the request
    // never returned to the loop.
    for (const int asked : {0, 1, 500, 997, 998, 999, 1000, 2500}) {
        int entered = 0;
        int32_t calls = 0;
        WorkerThread worker;
        worker.Start([&] {
            for (int i = 0; i < 4000; ++i) {
                if (i == asked)
                    CurrentWorkerControl()->RequestStop();
                ++entered;
                ReportAnalysisProgress(&page, 0, 0, 0, u"", &calls, 'n');
            }
        });
        ASSERT_TRUE(WaitForWorker(worker, 60000));
        EXPECT_EQ(entered, asked + 1) << "stop asked before report " << asked;
    }
    for (const int asked : {3, 998}) {
        // The counter is atomic because the test thread reads it while the worker is parked.
        std::atomic<int> entered{0};
        int32_t calls = 0;
        WorkerThread worker;
        worker.Start([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i == asked)
                    CurrentWorkerControl()->Pause();
                ++entered;
                ReportAnalysisProgress(&page, 0, 0, 0, u"", &calls, 'n');
            }
        });
        // The wait also ends if the worker stops running, so a worker that never parks fails the
        // expectation instead of hanging the test.
        while (!worker.Control().IsParked() && worker.IsRunning())
            std::this_thread::yield();
        EXPECT_TRUE(worker.Control().IsParked()) << "pause asked before report " << asked;
        EXPECT_EQ(entered.load(), asked + 1);
        worker.Control().Resume();
        ASSERT_TRUE(WaitForWorker(worker, 60000));
        // After Resume the parked report returns and the rest of the 2000 reports run.
        EXPECT_EQ(entered.load(), 2000);
    }
}

TEST_F(AnalysisTest, AHideOvertakenByShowDetailsIsDropped)
{
    page.HideDetails = 1;
    page.HidePending = 1;
    for (int i = 0; i < 1000; ++i)
        ReportAnalysisProgress(&page, 0, 0, 0, u"", &counter, 'n');
    page.HideDetails = 0;  // Show Details pressed before the queued hide arrived
    // The hide was queued at the 1000th report but only applied here. HideDetails is already 0 by
    // then, so the hide is dropped and no visibility changes.
    flush();
    EXPECT_TRUE(page.visible.empty());
}

// The found size stays in MB up to exactly 1024 MB and switches to GB one byte later; TB follows
// the same rule. The capacity text uses one decimal and moves up a unit at exactly 1024. Zero
// prints as "0", and 100 bytes as "0.1 KB".
TEST_F(AnalysisTest, SizeTexts)
{
    const struct {
        uint64_t bytes;
        const char *found;
        const char *capacity;
    } rows[] = {
        {0, "0.000 MB", "0"},
        {100, "0.000 MB", "0.1 KB"},
        {1024ull * 1024, "1.000 MB", "1.0 MB"},
        {1073741824ull, "1024.000 MB", "1.0 GB"},
        {1073741825ull, "1.000 GB", "1.0 GB"},
        {1ull << 40, "1024.000 GB", "1.0 TB"},
        {(1ull << 40) + 1, "1.000 TB", "1.0 TB"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(FoundSizeText(r.bytes), r.found) << r.bytes;
        EXPECT_EQ(CapacityText(r.bytes), r.capacity) << r.bytes;
    }
}

TEST_F(AnalysisTest, RecordModeShowsTheFoundSize)
{
    const struct {
        uint64_t bytes;
        const char *text;
    } rows[] = {{1073741825ull, "1.000 GB"}, {1073741824ull, "1024.000 MB"}, {0, "0.000 MB"}};
    for (const auto &r : rows) {
        page.Clear();
        // The counter is 0 only before the first row, which needs 1000 calls to refresh. Later
        // rows need 999.
        report(counter == 0 ? 1000 : 999, r.bytes, 7, 9, QStringLiteral("x.doc"));
        EXPECT_EQ(page.texts[SizeValue], r.text);
        EXPECT_EQ(page.texts[FolderValue], "7");
        EXPECT_EQ(page.texts[FileValue], "9");
        EXPECT_EQ(page.texts[NameValue], "x.doc");
    }
}

TEST_F(AnalysisTest, ImagingShowsTheSizeCopied)
{
    WizardModes.CreateImageMode = 1;
    SourceSelection.SectorSize = 512;
    SourceSelection.PartitionLastLba = 4096;
    // The position of 2048 sectors times 512 bytes is 1 MiB, shown as "1.0 MB" in the folder
    // value. The folders argument, 77, is shown over PartitionLastLba as "77/4096".
    report(30, 2048, 77, 0, QStringLiteral("disk.dmg"), 'e');
    EXPECT_EQ(page.texts[FolderValue], "1.0 MB");
    EXPECT_EQ(page.texts[SizeValue], "77/4096");
    EXPECT_EQ(page.texts[NameValue], "disk.dmg");
}

TEST_F(AnalysisTest, SectorModeOnNtfsShowsIndexBuffersAndKeepsUnchangedValues)
{
    SourceSelection.FileSystem = FileSystemKind::Ntfs;
    SourceSelection.PartitionLastLba = 9000;
    IndexBufferRefCount = 12;
    report(1000, 640, 3, 4, QStringLiteral("Report.TXT"), 'e');
    EXPECT_EQ(page.texts[SizeValue], "12");
    // In NTFS sector mode the size value shows IndexBufferRefCount, and the status line shows
    // position/last LBA.
    EXPECT_EQ(page.texts[StatusLine], " Analysing  Sectors :     640/9000");
    EXPECT_EQ(page.texts[FolderValue], "3");
    EXPECT_EQ(page.texts[FileValue], "4");
    EXPECT_EQ(page.texts[NameValue], "Report.TXT");
    // Same counts and the name in other letter case: only the status line is written again.
    page.Clear();
    report(999, 641, 3, 4, QStringLiteral("REPORT.txt"), 'e');
    EXPECT_EQ(page.texts.size(), 1u);
    EXPECT_EQ(page.texts[StatusLine], " Analysing  Sectors :     641/9000");
    page.Clear();
    IndexBufferRefCount = 13;
    report(999, 642, 5, 4, QStringLiteral("other"), 'e');
    EXPECT_EQ(page.texts[SizeValue], "13");
    EXPECT_EQ(page.texts[FolderValue], "5");
    // The file count stays 4 and is not rewritten, while the changed index count, folder count and
    // name are.
    EXPECT_EQ(page.texts.count(FileValue), 0u);
    EXPECT_EQ(page.texts[NameValue], "other");
}

TEST_F(AnalysisTest, SectorModeOnFatShowsSectorSlashEnd)
{
    SourceSelection.FileSystem = FileSystemKind::Fat32;
    SourceSelection.PartitionLastLba = (1ull << 32) + 500;  // low 32 bits shown
    report(1000, (1ull << 32) + 7, 0, 0, QString(), 'e');
    // Only the low 32 bits are shown: 2^32 + 7 gives 7 and 2^32 + 500 gives 500. FAT writes no
    // status line.
    EXPECT_EQ(page.texts[SizeValue], "7/500");
    EXPECT_EQ(page.texts.count(StatusLine), 0u);
}

TEST_F(AnalysisTest, UpdatesFromAWorkerAreCoalesced)
{
    std::thread worker([this] {
        for (int i = 0; i < 100000; ++i) {
            page.SetControlText(StepText, QString::number(i));
            page.SetProgressBar(i / 1000);
        }
        page.SetProgressBar(42);
        page.SetProgressBar(42);
        page.Repaint();
    });
    worker.join();
    // The updates reach the page through its wake-up descriptor; the repaint comes last.
    ASSERT_TRUE(WaitUntil([this] { return page.repaints > 0; }));
    EXPECT_EQ(page.texts[StepText], "99999");
    // Coalescing is checked as a bound: 100000 text writes reach the page in at most two applies,
    // and the last value is kept.
    EXPECT_LE(page.textApplies, 2);
    EXPECT_EQ(page.bars.back(), 42);
    // The two final equal bar values and the earlier ones collapse into at most two recorded bars,
    // the last being 42.
    EXPECT_LE(page.bars.size(), 2u);
    EXPECT_EQ(page.repaints, 1);
}

TEST_F(AnalysisTest, NothingReachesAPageThatIsGone)
{
    auto gone = std::make_unique<RecorderPage>();
    gone->SetControlText(StepText, QStringLiteral("late"));
    gone->Repaint();
    gone.reset();
    // The page was destroyed with an update and a repaint still queued. Passing means flushing
    // them touched nothing.
    flush();  // the queued update finds no page and does nothing
    SUCCEED();
}

TEST_F(AnalysisTest, WorkerChoiceTable)
{
    using K = AnalysisWorkerKind;
    // PaddedCaption pads with spaces to the width: "Current Sector" has 14 characters plus 15
    // spaces for 29, and "Indexes Found" has 13 plus 15 for 28.
    const QString total = PaddedCaption(QStringLiteral("Total Size"), 29);
    const QString sector = PaddedCaption(QStringLiteral("Current Sector"), 29);
    const QString indexes = PaddedCaption(QStringLiteral("Indexes Found"), 28);
    EXPECT_EQ(sector, "Current Sector               ");
    EXPECT_EQ(indexes, "Indexes Found               ");
    const struct {
        const char *fs;
        int formatted, partition, pass, image, log;
        K worker;
        QString label;
        bool clock, hideStep, mft, advance;
    } rows[] = {
        // NTFS second pass wins even with FormattedMode set.
        {"NTFS", 1, 1, 1, 0, 0, K::NtfsPartitionPass, QString(), true, false, false, false},
        {"NTFS", 0, 0, 0, 0, 0, K::NtfsDeletedScan, total, true, true, true, false},
        {"NTFS", 1, 0, 0, 0, 0, K::NtfsCarving, indexes, true, false, false, false},
        {"NTFS", 1, 0, 0, 0, 1, K::NtfsCarving, total, true, true, false, false},
        {"NTFS", 0, 1, 0, 0, 0, K::NtfsCarving, indexes, true, false, false, true},
        {"FAT32", 0, 1, 0, 0, 0, K::FatPartitionScan, sector, true, false, false, true},
        {"FAT16", 0, 1, 1, 0, 1, K::FatPartitionScan, total, true, false, false, false},
        {"FAT16", 0, 1, 2, 0, 0, K::None, QString(), true, false, false, false},
        {"FAT32", 1, 0, 0, 0, 0, K::FatFormattedScan, sector, true, false, false, false},
        {"FAT12", 0, 0, 0, 0, 0, K::FatDeletedScan, total, true, true, false, false},
        {"FAT32", 0, 0, 0, 0, 0, K::FatDeletedScan, total, true, true, false, false},
        {"EXFAT", 0, 0, 0, 0, 0, K::ExFatDeletedScan, total, true, true, false, false},
        {"EXFAT", 1, 0, 0, 0, 0, K::ExFatFormattedScan, sector, true, false, false, false},
        // The search for exFAT volumes alone is the FAT search's pass; a volume it found is
        // read by the deleted-data scan.
        {"EXFAT", 0, 1, 0, 0, 0, K::FatPartitionScan, sector, true, false, false, true},
        {"EXFAT", 0, 1, 0, 0, 1, K::FatPartitionScan, total, true, false, false, true},
        {"EXFAT", 0, 1, 1, 0, 0, K::ExFatDeletedScan, total, true, true, false, false},
        {"EXFAT", 0, 1, 2, 0, 0, K::None, QString(), true, false, false, false},
        {"fat32", 0, 0, 0, 0, 0, K::None, QString(), false, false, false, false},
        {"UNKNOWN", 0, 0, 0, 0, 0, K::None, QString(), false, false, false, false},
        {"UNKNOWN", 0, 1, 0, 1, 0, K::DiskImage, sector, true, true, false, false},
    };
    // Each row sets only the five mode flags on a fresh WizardModeState. The file system comes
    // from the exact parse, so "fat32" gives no worker and no clock.
    for (const auto &r : rows) {
        WizardModeState m;
        m.FormattedMode = r.formatted;
        m.PartitionMode = r.partition;
        m.PartitionPass = r.pass;
        m.CreateImageMode = r.image;
        m.LoadLogMode = r.log;
        const AnalysisWorkerChoice c = ChooseAnalysisWorker(m, FileSystemKindOf(QString::fromLatin1(r.fs)));
        SCOPED_TRACE(testing::Message() << r.fs << " f" << r.formatted << " p" << r.partition << " pass"
                                        << r.pass << " i" << r.image << " log" << r.log);
        EXPECT_EQ(c.worker, r.worker);
        EXPECT_EQ(c.sizeLabel, r.label);
        // A null QString and an empty one compare equal, so nullness is checked separately.
        EXPECT_EQ(c.sizeLabel.isNull(), r.label.isNull());
        EXPECT_EQ(c.clockRuns, r.clock);
        EXPECT_EQ(c.hideStepText, r.hideStep);
        EXPECT_EQ(c.loadMftRunList, r.mft);
        EXPECT_EQ(c.advancePartitionPass, r.advance);
    }
}

// The partition list's entry of the searched range runs the content pass as its second pass,
// whatever file system was searched for; the same text left from an earlier search does not
// change a first pass.
TEST_F(AnalysisTest, TheRangeEntryRunsTheContentPass)
{
    using K = AnalysisWorkerKind;
    // Only this exact text selects the content pass. The "File System 1 - FAT32" row shows that
    // another entry's text keeps the normal choice.
    const QString content = QStringLiteral("Files by content");
    const struct {
        const char *fs;
        int partition, pass, log;
        QString text;
        K worker;
    } rows[] = {
        {"FAT32", 1, 1, 0, content, K::FilesByContent},
        {"FAT16", 1, 1, 1, content, K::FilesByContent},
        {"NTFS", 1, 1, 0, content, K::FilesByContent},
        {"EXFAT", 1, 1, 0, content, K::FilesByContent},
        {"FAT32", 1, 0, 0, content, K::FatPartitionScan},
        {"NTFS", 1, 0, 0, content, K::NtfsCarving},
        {"NTFS", 0, 1, 0, content, K::NtfsDeletedScan},
        {"FAT32", 1, 1, 0, QStringLiteral("File System 1 - FAT32"), K::FatPartitionScan},
    };
    for (const auto &r : rows) {
        WizardModeState m;
        m.PartitionMode = r.partition;
        m.PartitionPass = r.pass;
        m.LoadLogMode = r.log;
        const AnalysisWorkerChoice c = ChooseAnalysisWorker(m, FileSystemKindOf(QString::fromLatin1(r.fs)), r.text);
        SCOPED_TRACE(testing::Message() << r.fs << " p" << r.partition << " pass" << r.pass << " " << qPrintable(r.text));
        EXPECT_EQ(c.worker, r.worker);
        // Extra fields are checked only for the content pass. Its size label follows log mode:
        // total size with a log, current sector without one.
        if (r.worker == K::FilesByContent) {
            EXPECT_TRUE(c.clockRuns);
            EXPECT_FALSE(c.advancePartitionPass);
            EXPECT_EQ(c.sizeLabel, PaddedCaption(r.log ? QStringLiteral("Total Size") : QStringLiteral("Current Sector"), 29));
        }
    }
}

TEST_F(AnalysisTest, PageTextsByMode)
{
    WizardModeState m;
    m.PartitionMode = 1;
    // Partition pass 0 gives the partitions text. Pass 1 with formatted mode gives the formatted
    // text.
    EXPECT_EQ(ChooseAnalysisWorker(m, FileSystemKind::Fat32).helpText,
              "Tandrel is doing deep analysis for deleted/lost/re-partitioned partitions.");
    m.PartitionPass = 1;
    m.FormattedMode = 1;
    EXPECT_EQ(ChooseAnalysisWorker(m, FileSystemKind::Fat32).helpText, "Tandrel is doing deep analysis for formatted data.");
    m = WizardModeState();
    const AnalysisWorkerChoice deleted = ChooseAnalysisWorker(m, FileSystemKind::Ntfs);
    EXPECT_EQ(deleted.helpText, "Tandrel is quickly analysing for deleted files and folders.");
    EXPECT_EQ(deleted.picture, "Step-2.bmp");
    m.CreateImageMode = 1;
    const AnalysisWorkerChoice image = ChooseAnalysisWorker(m, FileSystemKind::Ntfs);
    EXPECT_EQ(image.picture, "Step-3.bmp");
    EXPECT_EQ(image.helpText, "Tandrel is creating disk image.\nPlease select respective recovery mode for data "
                              "recovery once imaging is completed.");
    EXPECT_EQ(image.folderLabel, "Size Copied                  ");
    EXPECT_TRUE(image.hideFileCount);

    EXPECT_EQ(AnalysisModeText(1), "Mode     :  Deleted Data Recovery");
    EXPECT_EQ(AnalysisModeText(5), "Mode     :  Create Disk Image");
    // The C++ literal is \\.\E:, which is shown as "E:".
    SourceSelection.SetDeviceEntry(0, "\\\\.\\E:");
    EXPECT_EQ(AnalysisDeviceText(SourceSelection), "Device   :  E:");
    // A disk index set on top of the device entry takes its place in the text. Being a virtual
    // disk then takes the place of both.
    SourceSelection.CurrentDiskIndex = 3;
    EXPECT_EQ(AnalysisDeviceText(SourceSelection), "Device   :  PhysicalDrive3");
    SourceSelection.IsVirtualDisk = 1;
    EXPECT_EQ(AnalysisDeviceText(SourceSelection), "Device   :  Virtual Disk");
    SourceSelection.PartitionStartLba = 2048;
    SourceSelection.PartitionLastLba = 2048 + 2097152;
    // 2097152 sectors between start and last times 512 bytes is 1 GiB, shown as "1.0 GB". A last
    // LBA below the start gives "0".
    EXPECT_EQ(AnalysisCapacityText(SourceSelection), "Capacity :  1.0 GB");
    SourceSelection.PartitionLastLba = 100;
    EXPECT_EQ(AnalysisCapacityText(SourceSelection), "Capacity :  0");
}

TEST_F(AnalysisTest, FatKeepsTheNtfsValuesOfTheWorkingGeometry)
{
    VolumeGeometry selected;
    selected.SectorsPerMftRecord = 2;
    selected.MftLba = 100;
    selected.SectorsPerCluster = 8;
    selected.Fat2Lba = 999;
    VolumeGeometry working;
    working.SectorsPerMftRecord = 4;
    working.SectorsPerIndexRecord = 8;
    working.MftLba = 5000;
    working.MftMirrorLba = 6000;
    working.SectorsPerCluster = 64;
    // For FAT the MFT and index-record fields come from the working geometry and the rest from the
    // selected one. For NTFS the selected geometry's values are used.
    const VolumeGeometry fat = WorkingGeometryFor(selected, working, FileSystemKind::Fat32);
    EXPECT_EQ(fat.SectorsPerMftRecord, 4u);
    EXPECT_EQ(fat.SectorsPerIndexRecord, 8u);
    EXPECT_EQ(fat.MftLba, 5000u);
    EXPECT_EQ(fat.MftMirrorLba, 6000u);
    EXPECT_EQ(fat.SectorsPerCluster, 8u);
    EXPECT_EQ(fat.Fat2Lba, 999u);
    const VolumeGeometry ntfs = WorkingGeometryFor(selected, working, FileSystemKind::Ntfs);
    EXPECT_EQ(ntfs.SectorsPerMftRecord, 2u);
    EXPECT_EQ(ntfs.MftLba, 100u);
    EXPECT_EQ(ntfs.SectorsPerCluster, 8u);
}

TEST_F(AnalysisTest, ClockCountsOnlyTimeNotPaused)
{
    int64_t now = 1000000;
    // The injected source returns milliseconds, so the clock's time is fully controlled by the
    // test.
    SetAnalysisTimeSource([&now] { return now; });
    AnalysisClock clock;
    EXPECT_EQ(clock.Text(), "0 : 0 : 0");
    clock.Start();
    now += 50000;
    EXPECT_EQ(clock.Text(), "0 : 0 : 50");
    clock.Pause();
    now += 30000;
    EXPECT_EQ(clock.Text(), "0 : 0 : 50");
    clock.Pause();  // a second pause changes nothing
    now += 5000;
    clock.Resume();
    EXPECT_EQ(clock.Text(), "0 : 0 : 50");
    now += 1999;
    EXPECT_EQ(clock.Text(), "0 : 0 : 51");
    // 50000 ms before the pause plus 1999 ms after the resume. The 30000 and 5000 ms spent paused
    // do not count, and 51999 ms shows as 51 seconds.
    EXPECT_EQ(clock.ElapsedMs(), 51999);
    clock.Resume();  // not paused: nothing
    // Across minutes and hours no second is lost at a roll-over.
    now += 3600000 + 120000 + 8001;
    // 51999 + 3728001 = 3780000 ms, which is exactly 1 h 3 min 0 s.
    EXPECT_EQ(clock.Text(), "1 : 3 : 0");
    clock.Pause();
    now += 7200000;
    clock.Resume();
    now += 59000;
    // The two hours spent paused are excluded, and the 59 s added afterwards show as 1 : 3 : 59.
    EXPECT_EQ(clock.Text(), "1 : 3 : 59");
    const AnalysisClock::Reading r = clock.Read();
    EXPECT_EQ(r.hours, 1);
    EXPECT_EQ(r.minutes, 3);
    EXPECT_EQ(r.seconds, 59);
}

TEST_F(AnalysisTest, StateResetPutsTheRealWorkersBack)
{
    int calls = 0;
    // AnalysisWorkerProcFor gives an assignable slot, so the stub replaces the real scan until
    // ResetSharedState.
    AnalysisWorkerProcFor(AnalysisWorkerKind::FatDeletedScan) = [&calls](AnalysisPage *) { return ++calls; };
    EXPECT_EQ(RunAnalysisWorker(AnalysisWorkerKind::FatDeletedScan, &page), 1);
    ResetSharedState();
    // The real deleted-data scan finds no volume and hands over to the formatted scan, which
    // finds no cluster size.
    RunAnalysisWorker(AnalysisWorkerKind::FatDeletedScan, &page);
    flush();
    EXPECT_EQ(calls, 1);
    // The stub was not called again. The real path marked the scan impossible and repainted once.
    EXPECT_EQ(page.ScanImpossible.load(), 1);
    EXPECT_EQ(page.repaints, 1);
    EXPECT_EQ(RunAnalysisWorker(AnalysisWorkerKind::None, &page), 0);
}
