// Volumes and a disk of 4,096-byte sectors (mkfs.fat -S 4096, mkntfs -s 4096 -c 65536, whose
// 4 KiB MFT records are written as 0xF4): the deleted scan, the formatted scan and the partition
// search read them and save their files byte-exact.
#include "diskio/SectorReader.h"
#include "support/RecorderPage.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatPartitionScan.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "saving/SavingQuestions.h"
#include "support/ExtractTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Runs the deleted scan, the formatted scan and the partition search on images of 4,096-byte
// sectors, saves what each finds and checks the saved files against the 4k-files tree. Each test
// first points the shared state at an image (UseVolumeImage or UseWholeImageAsDisk with kSector),
// then scans through RunWorker or RunDeletedScan, then calls SaveAll and ExpectSaved in that
// order. Every case resets the shared state first, so one volume's records never reach the next.
constexpr int kSector = 4096;

class FourKSectorTest : public StateTest {
protected:
    QString Files() const { return FixturePath(QStringLiteral("4k-files")); }
    bool Have(const QString &image) const
    {
        return QFileInfo::exists(FixturePath(image)) && QFileInfo::exists(Files());
    }
    void RunWorker(AnalysisWorkerKind kind, int pass = 0)
    {
        // The working geometry is rebuilt from the selected geometry before each run, so the
        // second partition pass reads with the geometry that SelectFoundPartition set, not the one
        // from the whole-disk pass.
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
        DropSectorCache();
        RecorderPage page;
        page.PartitionPassAtStart = pass;
        WorkerThread worker;
        worker.Start([&] { RunAnalysisWorker(kind, &page); });
        // A repaint of the page is taken as the worker's end. An ASSERT here only leaves this
        // helper, which is why the tests check HasFatalFailure.
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0; }));
        // In partition mode, pass 0 reports its end through PartitionPassDone. Every other run,
        // including pass 1, reports through ScanDone.
        EXPECT_EQ(WizardModes.PartitionMode && pass == 0 ? page.PartitionPassDone.load() : page.ScanDone.load(), 1);
    }
    // Saves every file found; the saved files as paths below the destination.
    QString SaveAll(uint32_t rootId, bool recordSectors)
    {
        SelectAllFiles();
        // Saving starts at rootId: 5 for NTFS, the root directory's MFT record, and 0 for FAT.
        const ResultsSelection selection = SelectionOfRecords(rootId);
        CountSelection(selection);
        ConflictChoice = 5;
        const QString dest = TempPath(QStringLiteral("out"));
        SavingWalkInput input = SavingInputFor(dest, selection);
        input.recordSectorMode = recordSectors;
        RecorderSink sink;
        EXPECT_TRUE(RunSaving(input, &sink));
        return dest;
    }
    // Every file of 4k-files (only those whose path passes want) saved byte-exact, with its time
    // unless fileNameTimes: at its own path, or (byName) anywhere by its name. (The carving scan
    // takes an NTFS file's times from its $FILE_NAME, which ntfscp leaves at the copy's time.)
    void ExpectSaved(const QString &dest, bool byName, const std::function<bool(const QString &)> &want,
                     bool fileNameTimes = false)
    {
        const QStringList saved = TreeBelow(dest);
        int checked = 0;
        for (const QString &path : TreeBelow(Files())) {
            if (path.endsWith(QLatin1Char('/')) || !want(path))
                continue;
            SCOPED_TRACE(qPrintable(path));
            QString at = dest + QLatin1Char('/') + path;
            // By name, the last saved path with the same file name wins. If none matches, at stays
            // empty and the assertion below fails, listing every saved path.
            if (byName) {
                at.clear();
                const QString name = path.section(QLatin1Char('/'), -1);
                for (const QString &s : saved)
                    if (s.section(QLatin1Char('/'), -1) == name)
                        at = dest + QLatin1Char('/') + s;
            }
            ASSERT_TRUE(!at.isEmpty() && QFileInfo::exists(at)) << qPrintable(saved.join(QLatin1Char(' ')));
            const QString original = Files() + QLatin1Char('/') + path;
            EXPECT_EQ(ReadFileBytes(at), ReadFileBytes(original));
            const std::optional<timespec> t = FileModified(at), o = FileModified(original);
            ASSERT_TRUE(t.has_value() && o.has_value());
            // The modification time is compared to the second, and only when the scan reads real
            // file times.
            if (!fileNameTimes)
                EXPECT_EQ(t->tv_sec, o->tv_sec);
            ++checked;
        }
        // Requiring at least two checked files makes a filter that matches nothing, or an empty
        // fixture tree, fail.
        EXPECT_GE(checked, 2);
    }
    static bool InRoot(const QString &path) { return !path.contains(QLatin1Char('/')); }
    static bool InFolder(const QString &path) { return path.contains(QLatin1Char('/')); }
};

struct Volume {
    const char *image;
    const char *fileSystem;
};
const Volume kVolumes[] = {{"fat16-4k.img", "FAT16"}, {"fat32-4k.img", "FAT32"}, {"ntfs-4k.img", "NTFS"}};

} // namespace

TEST_F(FourKSectorTest, TheDeletedScanReadsEveryVolume)
{
    for (const Volume &v : kVolumes) {
        SCOPED_TRACE(v.image);
        // GTEST_SKIP ends the whole test, so the volumes after a missing one are not run either.
        if (!Have(QString::fromLatin1(v.image)))
            GTEST_SKIP() << "fixture missing";
        ResetSharedState();
        const QString fs = QString::fromLatin1(v.fileSystem);
        ASSERT_TRUE(UseVolumeImage(FixturePath(QString::fromLatin1(v.image)), fs, kSector));
        if (fs == QLatin1String("NTFS")) {
            // With 4 KiB sectors the 4 KiB MFT record fills one sector, and the 65,536-byte
            // cluster is 65536 / 4096 = 16 sectors.
            EXPECT_EQ(SelectedGeometry.SectorsPerMftRecord, 1u);
            EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 16u);
        }
        ASSERT_TRUE(RunDeletedScan());
        const bool ntfs = fs == QLatin1String("NTFS");
        const QString dest = SaveAll(ntfs ? 5 : 0, false);
        // The NTFS deleted scan is checked only for the files in the root of 4k-files.
        ExpectSaved(dest, false, [&](const QString &p) { return !ntfs || InRoot(p); });
        // Stops the loop once a helper has hit a fatal failure, since that failure did not end the
        // test body.
        if (HasFatalFailure())
            return;
    }
}

TEST_F(FourKSectorTest, TheFormattedScanReadsEveryRemadeVolume)
{
    for (const Volume &v : kVolumes) {
        SCOPED_TRACE(v.image);
        // For example, "fat16-4k.img" becomes "fat16-4k-formatted.img".
        const QString image = QString::fromLatin1(v.image).replace(QLatin1String(".img"), QLatin1String("-formatted.img"));
        if (!Have(image))
            GTEST_SKIP() << "fixture missing";
        ResetSharedState();
        const QString fs = QString::fromLatin1(v.fileSystem);
        ASSERT_TRUE(UseVolumeImage(FixturePath(image), fs, kSector));
        WizardModes.SelectedRecoveryMode = 2;
        WizardModes.FormattedMode = 1;
        const bool ntfs = fs == QLatin1String("NTFS");
        RunWorker(ntfs ? AnalysisWorkerKind::NtfsCarving : AnalysisWorkerKind::FatFormattedScan);
        // Only the NTFS carving results are saved in record-sector mode.
        const QString dest = SaveAll(ntfs ? 5 : 0, ntfs);
        // A re-made FAT volume has lost its root directory: its folders come back by their name
        // or as found folders, with their files.
        if (ntfs)
            ExpectSaved(dest, false, InRoot, true);
        else
            ExpectSaved(dest, true, InFolder);
        if (HasFatalFailure())
            return;
    }
}

TEST_F(FourKSectorTest, ThePartitionSearchFindsAndReadsEveryFileSystemOfTheDisk)
{
    const QString disk = FixturePath(QStringLiteral("disk-4k.img"));
    const struct {
        const char *fileSystem;
        uint64_t start;
    } rows[] = {{"FAT16", 256}, {"FAT32", 16640}, {"NTFS", 93440}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fileSystem);
        if (!Have(QStringLiteral("disk-4k.img")))
            GTEST_SKIP() << "fixture missing";
        ResetSharedState();
        const QString fs = QString::fromLatin1(row.fileSystem);
        UseWholeImageAsDisk(disk, fs, kSector);
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.PartitionMode = 1;
        const bool ntfs = fs == QLatin1String("NTFS");
        const AnalysisWorkerKind first = ntfs ? AnalysisWorkerKind::NtfsCarving : AnalysisWorkerKind::FatPartitionScan;
        // Pass 0 searches the whole disk for partitions. Its end is checked through
        // PartitionPassDone.
        RunWorker(first, 0);
        // Set after the first pass so that the second RunWorker call runs as the partition's own
        // pass.
        WizardModes.PartitionPass = 1;
        int number = 0, n = 1;
        PartitionRecord *found = nullptr;
        // n counts the found partitions from 1. It becomes the number in the "File System n - fs"
        // text of the selected partition.
        for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next, ++n)
            if (r->firstSector == row.start && r->FileSystemName() == fs) {
                found = r;
                number = n;
            }
        ASSERT_NE(found, nullptr);
        SourceSelection.SelectedPartitionText = QStringLiteral("File System %1 - %2").arg(number).arg(fs);
        SelectFoundPartition(*found);
        // The FAT partition search runs again as pass 1, while NTFS switches to its own
        // partition-pass worker.
        RunWorker(ntfs ? AnalysisWorkerKind::NtfsPartitionPass : AnalysisWorkerKind::FatPartitionScan, 1);
        const QString dest = SaveAll(ntfs ? 5 : 0, ntfs);
        if (ntfs)
            ExpectSaved(dest, false, InRoot, true);
        else
            ExpectSaved(dest, true, [](const QString &) { return true; });
        if (HasFatalFailure())
            return;
    }
}
