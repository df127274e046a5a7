// The content pass after the FAT formatted scan and after the NTFS signature scan: its files
// under "Found by type", saved from their first cluster on.
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/carve/CarveScan.h"
#include "engine/fat/FatChain.h"
#include "engine/ntfs/NtfsCarving.h"
#include "saving/SavingQuestions.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "saving/Destination.h"
#include "saving/HeadlessRun.h"
#include "support/ExtractTestSupport.h"
#include "support/RecorderPage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <map>

namespace {

class CarveFormattedTest : public StateTest {
protected:
    int RunScan()
    {
        DropSectorCache();
        DropFatCache();
        int rc = -1;
        const int repaints = page.repaints;
        WorkerThread worker;
        worker.Start([&] { rc = FatFormattedScanThreadProc(&page); });
        EXPECT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; })) << "the scan did not end";
        return rc;
    }
    RecorderPage page;
};

// The records listed under "Found by type" (below root, partition key key), each a file of the
// table, and every file of the table saved byte-exact into the folder out.
// The camera picture states 2021-03-04 05:06:07 in its EXIF data: its record and its saved
// file take that time (FAT keeps two-second steps; the test runs in UTC).
void ExpectFoundByTypeSavedExact(const QString &image, const QString &out, uint32_t root = 0, int16_t key = 0)
{
    ScopedTimeZone utc("UTC0");
    const bool fat = root == 0;
    const int64_t taken = fat ? 1614834366 : 1614834367;
    QString camera;
    const FolderRecord *top = FindFolder(kFoundByTypeFolderId, key);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->name.Text(), QStringLiteral("Found by type"));
    EXPECT_EQ(top->ParentId(), root);
    std::map<QString, QString> table;   // "JPEG/f1312.jpg" -> sha256
    QFile t(image + QStringLiteral(".carve.tsv"));
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    while (!t.atEnd()) {
        const QStringList p = QString::fromUtf8(t.readLine()).trimmed().split(QLatin1Char('\t'));
        ASSERT_EQ(p.size(), 7);
        table[p[4] + QStringLiteral("/f") + p[1] + QLatin1Char('.') + p[5]] = p[3];
        if (p[6].endsWith(QLatin1String("/camera.jpg")))
            camera = p[4] + QStringLiteral("/f") + p[1] + QLatin1Char('.') + p[5];
    }
    ASSERT_FALSE(camera.isEmpty());
    int listed = 0;
    for (const FileRecord &f : FileRecordList) {
        if (f.kind != kCarvedFileKind && f.size == 0)
            continue;   // the tree's empty placeholder
        const FolderRecord *kind = FindFolder(f.ParentId(), key);
        ASSERT_NE(kind, nullptr) << qPrintable(f.name.Text());
        EXPECT_EQ(kind->ParentId(), kFoundByTypeFolderId);
        const QString path = kind->name.Text() + QLatin1Char('/') + f.name.Text();
        EXPECT_EQ(table.count(path), 1u) << qPrintable(path);
        EXPECT_EQ(f.kind, kCarvedFileKind) << qPrintable(path);
        EXPECT_EQ(QStringLiteral("f%1").arg(f.recordSector), f.name.Text().section(QLatin1Char('.'), 0, 0));
        if (path == camera) {
            if (fat) {
                EXPECT_EQ(f.times.t1.low, uint32_t((2021 - 1980) << 9 | 3 << 5 | 4));
                EXPECT_EQ(f.times.t1.high, uint32_t(5 << 11 | 6 << 5 | 3));
            } else {
                const uint64_t filetime = (uint64_t(taken) + 11644473600ull) * 10000000ull;
                EXPECT_EQ(f.times.t1.low, uint32_t(filetime));
                EXPECT_EQ(f.times.t1.high, uint32_t(filetime >> 32));
            }
        } else {
            EXPECT_EQ(f.times.t1.low | f.times.t1.high, 0u) << qPrintable(path);
        }
        ++listed;
    }
    EXPECT_EQ(listed, int(table.size()));

    SelectAllFiles();
    const ResultsSelection selection = SelectionOfRecords(root);
    CountSelection(selection);
    ASSERT_TRUE(QDir().mkpath(out));
    RecorderSink sink;
    QStringList messages;
    CopiedBytes = 0;
    ASSERT_TRUE(RunSaving(SavingInputFor(out, selection), &sink, &messages));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Saving completed successfully.")});
    const QStringList saved = TreeBelow(out);
    for (const auto &[key, sha] : table) {
        const QStringList found = saved.filter(QStringLiteral("Found by type/") + key);
        ASSERT_EQ(found.size(), 1) << qPrintable(key) << " in " << qPrintable(saved.join(QLatin1Char(' ')));
        EXPECT_EQ(FileSha256(out + QLatin1Char('/') + found[0]), sha.toLatin1()) << qPrintable(key);
        if (key == camera) {
            const std::optional<timespec> modified = FileModified(out + QLatin1Char('/') + found[0]);
            ASSERT_TRUE(modified.has_value());
            EXPECT_EQ(modified->tv_sec, taken);
        }
    }
}

TEST_F(CarveFormattedTest, ZeroedVolumeGivesItsFilesByTypeSavedExactAlsoFromItsLog)
{
    NV_REQUIRE_FIXTURE("carve-fat32.img");
    const QString image = FixturePath(QStringLiteral("carve-fat32.img"));
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("FAT32")));
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    EXPECT_EQ(RunScan(), 0);
    EXPECT_EQ(page.ScanDone.load(), 1);
    ExpectFoundByTypeSavedExact(image, TempPath(QStringLiteral("saved")));

    // Save Log keeps them as the records they are; Load Log brings them back.
    const QString log = TempPath(QStringLiteral("CARVED.kvtl"));
    QString error;
    ASSERT_TRUE(WriteAnalysisLog(log, CaptureAnalysisLogHeader(0, 0), &error)) << qPrintable(error);
    FreeFileRecords();
    FreeFolderRecords();
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    ASSERT_TRUE(ReadAnalysisLogHeader(log, &header, &layout, &error)) << qPrintable(error);
    RestoreAnalysisLogHeader(header);
    ASSERT_TRUE(ReadAnalysisLogLists(log, &error)) << qPrintable(error);
    ExpectFoundByTypeSavedExact(image, TempPath(QStringLiteral("saved-from-log")));
}

// A range without any file system: the signature scan finds nothing, the content pass finds
// every file.
TEST_F(CarveFormattedTest, RangeWithoutFileSystemGivesItsFilesByType)
{
    NV_REQUIRE_FIXTURE("carve-raw.img");
    const QString image = FixturePath(QStringLiteral("carve-raw.img"));
    UseWholeImageAsDisk(image, QStringLiteral("NTFS"));
    WorkingFileSystem = SourceSelection.FileSystem;
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    DropSectorCache();
    const int repaints = page.repaints;
    WorkerThread worker;
    worker.Start([&] { NtfsCarvingThreadProc(&page); });
    ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; }));
    EXPECT_EQ(page.ScanDone.load(), 1);
    ExpectFoundByTypeSavedExact(image, TempPath(QStringLiteral("saved")), 5, 1);
}

// A re-made FAT32 volume whose old folders are left: the files the formatted scan finds keep
// their names, and none of the clusters they take from their first one on is carved again.
TEST_F(CarveFormattedTest, FatFilesFoundByNameAreNotCarvedAgain)
{
    NV_REQUIRE_FIXTURE("fat32-formatted.img");
    ASSERT_TRUE(UseVolumeImage(FixturePath(QStringLiteral("fat32-formatted.img")), QStringLiteral("FAT32")));
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    EXPECT_EQ(RunScan(), 0);
    const VolumeGeometry &g = WorkingGeometry;
    const uint64_t clusterBytes = uint64_t(g.SectorsPerCluster) * SourceSectorBytes();
    ASSERT_GT(clusterBytes, 0u);
    std::vector<std::pair<uint64_t, uint64_t>> taken;
    for (const FileRecord &f : FileRecordList)
        if (f.kind != kCarvedFileKind && f.size > 0 && f.Id() >= 2) {
            const uint64_t first = g.ClusterBaseLba + uint64_t(f.Id()) * g.SectorsPerCluster;
            taken.emplace_back(first, first + (f.size + clusterBytes - 1) / clusterBytes * g.SectorsPerCluster);
        }
    EXPECT_GE(taken.size(), 10u);
    for (const FileRecord &f : FileRecordList) {
        if (f.kind != kCarvedFileKind)
            continue;
        for (const auto &[first, end] : taken)
            EXPECT_FALSE(f.recordSector >= first && f.recordSector < end) << qPrintable(f.name.Text());
    }
}

// Rows of a table written beside a fixture: sector -> (path, size, sha256, folder).
struct Row {
    QString path;
    uint64_t size = 0;
    QByteArray sha;
    QString folder;
};
std::map<uint64_t, Row> ReadRows(const QString &tsv)
{
    std::map<uint64_t, Row> rows;
    QFile t(tsv);
    if (!t.open(QIODevice::ReadOnly))
        return rows;
    while (!t.atEnd()) {
        const QStringList p = QString::fromUtf8(t.readLine()).trimmed().split(QLatin1Char('\t'));
        if (p.size() == 7)
            rows[p[1].toULongLong()] = {p[6], p[2].toULongLong(), p[3].toLatin1(), p[4]};
    }
    return rows;
}

// An NTFS volume where every second file's MFT record is zeroed: the files whose records are left
// come back under their names and are not carved again; the others are carved from the clusters
// no record claims, each once, and every one is saved byte-exact.
TEST_F(CarveFormattedTest, NtfsCarvesOnlyWhatNoRecordClaims)
{
    NV_REQUIRE_FIXTURE("carve-ntfs.img");
    const QString image = FixturePath(QStringLiteral("carve-ntfs.img"));
    const std::map<uint64_t, Row> carved = ReadRows(image + QStringLiteral(".carve.tsv"));
    const std::map<uint64_t, Row> kept = ReadRows(image + QStringLiteral(".kept.tsv"));
    ASSERT_GE(carved.size(), 10u);
    ASSERT_GE(kept.size(), 10u);
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    DropSectorCache();
    const int repaints = page.repaints;
    WorkerThread worker;
    worker.Start([&] { NtfsCarvingThreadProc(&page); });
    ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; }));
    EXPECT_EQ(page.ScanDone.load(), 1);

    std::map<uint64_t, int> carvedAt;
    std::map<QString, int> named;
    for (const FileRecord &f : FileRecordList) {
        if (f.kind == kCarvedFileKind) {
            const auto it = carved.find(f.recordSector);
            ASSERT_NE(it, carved.end()) << "carved at sector " << f.recordSector << ": " << qPrintable(f.name.Text());
            EXPECT_EQ(f.size, it->second.size) << qPrintable(it->second.path);
            ++carvedAt[f.recordSector];
        } else {
            ++named[QLatin1Char('/') + f.name.Text()];
        }
    }
    for (const auto &[sector, row] : carved)
        EXPECT_EQ(carvedAt[sector], 1) << qPrintable(row.path);
    for (const auto &[sector, row] : kept)
        EXPECT_EQ(named[row.path], 1) << qPrintable(row.path);

    const QString dest = TempPath(QStringLiteral("out"));
    ASSERT_TRUE(SaveAllFromRecordSectors(5, dest));
    QStringList saved;
    for (const QString &entry : TreeBelow(dest))
        saved << QLatin1Char('/') + entry;
    auto savedAs = [&](const QString &tail) {
        const QStringList hits = saved.filter(QRegularExpression(QRegularExpression::escape(tail) + QLatin1Char('$')));
        return hits.size() == 1 ? FileSha256(dest + hits[0]) : QByteArray("not saved once: ") + saved.join(' ').toUtf8();
    };
    for (const auto &[sector, row] : carved) {
        const QString name = QStringLiteral("/Found by type/%1/f%2.").arg(row.folder).arg(sector);
        EXPECT_EQ(savedAs(name + row.path.section(QLatin1Char('.'), -1)), row.sha) << qPrintable(row.path);
    }
    for (const auto &[sector, row] : kept)
        EXPECT_EQ(savedAs(row.path), row.sha) << qPrintable(row.path);
}

// The partition search over a range without any file system finds none; the range's own
// entry lists every file by type. Chosen again, it lists them once more, in the same folders.
TEST_F(CarveFormattedTest, TheSearchedRangesEntryGivesItsFilesByType)
{
    NV_REQUIRE_FIXTURE("carve-raw.img");
    const QString image = FixturePath(QStringLiteral("carve-raw.img"));
    for (const bool ntfs : {false, true}) {
        SCOPED_TRACE(ntfs ? "NTFS search" : "FAT search");
        UseWholeImageAsDisk(image, ntfs ? QStringLiteral("NTFS") : QStringLiteral("FAT32"));
        DropSectorCache();
        HeadlessAnalysisPage search;
        RunHeadlessPartitionSearch(ntfs, search);
        EXPECT_EQ(PartitionRecordList.head, nullptr);
        uint32_t folders = 0;
        for (int run = 0; run < 2; ++run) {
            HeadlessAnalysisPage content;
            RunHeadlessFilesByContent(content);
            EXPECT_EQ(content.ScanDone.load(), 1);
            EXPECT_EQ(WizardModes.CurrentPartitionKey, kFilesByContentKey);
            if (run == 0)
                folders = FolderRecordCount();
            EXPECT_EQ(FolderRecordCount(), folders);
            ExpectFoundByTypeSavedExact(image, TempPath(QStringLiteral("saved-%1-%2").arg(ntfs).arg(run)),
                                        ntfs ? 5 : 0, kFilesByContentKey);
        }
        FreeFolderRecords();
        FreeFileRecords();
        FreePartitionRecords();
    }
}

}  // namespace
