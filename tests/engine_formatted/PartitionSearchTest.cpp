// The partition search over a whole disk whose partition tables are gone, and its pieces.
#include "diskio/SectorReader.h"
#include "support/RecorderPage.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatPartitionScan.h"
#include "engine/ntfs/NtfsRecord.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "saving/SavingQuestions.h"
#include "support/ExtractTestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <map>

namespace {

void PutLe16(QByteArray &b, int at, uint16_t v)
{
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
}
void PutLe32(QByteArray &b, int at, uint32_t v)
{
    PutLe16(b, at, uint16_t(v));
    PutLe16(b, at + 2, uint16_t(v >> 16));
}

class PartitionSearchTest : public StateTest {
protected:
    bool UseDisk(const QString &image, const QString &fileSystem)
    {
        if (!QFile::exists(image))
            return false;
        UseWholeImageAsDisk(image, fileSystem);
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.PartitionMode = 1;
        return true;
    }
    // Runs a pass as the analysis page does: the working geometry from the selection, then the
    // worker with the pass it was started for.
    void RunPass(AnalysisWorkerKind kind, int pass)
    {
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
        RecorderPage page;
        page.PartitionPassAtStart = pass;
        WorkerThread worker;
        worker.Start([&] { RunAnalysisWorker(kind, &page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0; }));
        EXPECT_EQ(page.repaints, 1);
        EXPECT_EQ(pass == 0 ? page.PartitionPassDone.load() : page.ScanDone.load(), 1);
        WizardModes.PartitionPass = 1;
    }
    static const FolderRecord *Named(uint32_t parent, int16_t key, const QString &name)
    {
        for (const FolderRecord &f : FolderRecordList)
            if (f.ParentId() == parent && f.PartitionKey() == key && f.name.Text() == name)
                return &f;
        return nullptr;
    }
};

} // namespace

TEST_F(PartitionSearchTest, FatFileSystemsOfADiskWithoutTablesAreFoundAndRead)
{
    if (!UseDisk(FixturePath(QStringLiteral("disk-lost.img")), QStringLiteral("FAT16")))
        GTEST_SKIP() << "fixture missing";
    RunPass(AnalysisWorkerKind::FatPartitionScan, 0);
    std::map<uint64_t, PartitionRecord *> byStart;
    for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next)
        byStart[r->firstSector ? r->firstSector : r->cluster0Sector] = r;
    // Two by their boot sectors, the third (boot sector zeroed) by its directories.
    ASSERT_TRUE(byStart.count(2048));
    EXPECT_EQ(byStart[2048]->FileSystemName(), QStringLiteral("FAT16"));
    EXPECT_EQ(byStart[2048]->endSector, 2048u + 32768u);
    ASSERT_TRUE(byStart.count(34816));
    EXPECT_EQ(byStart[34816]->FileSystemName(), QStringLiteral("FAT32"));
    EXPECT_EQ(byStart[34816]->rootDirStart, 2u);
    ASSERT_TRUE(byStart.count(153600 + 80));
    PartitionRecord *inferred = byStart[153600 + 80];
    EXPECT_EQ(inferred->sectorsPerCluster, 16u);
    EXPECT_EQ(inferred->fat1Sector, 0u);
    EXPECT_EQ(PartitionRecordCount, int32_t(byStart.size()));

    // The inferred one is chosen: its FATs are found before its cluster 0, then its folders are
    // read with their names.
    int number = 1;
    for (PartitionRecord *r = PartitionRecordList.head; r != inferred; r = r->next)
        ++number;
    SourceSelection.SelectedPartitionText = QStringLiteral("File System %1 - FAT16").arg(number);
    SelectFoundPartition(*inferred);
    EXPECT_EQ(inferred->fat1Sector, 153600u + 16);
    EXPECT_EQ(inferred->fat2Sector, 153600u + 48);
    EXPECT_EQ(inferred->fatSectors, 32u);
    EXPECT_EQ(SelectedGeometry.ClusterBaseLba, 153680u);
    EXPECT_EQ(SelectedGeometry.RootDirStart, 153680u);
    RunPass(AnalysisWorkerKind::FatPartitionScan, 1);
    EXPECT_EQ(WizardModes.CurrentPartitionKey, number);
    Manifest m;
    ASSERT_TRUE(ReadManifest(FixturePath(QStringLiteral("fat16-large.img")), m));
    int found = 0;
    for (const ManifestEntry &e : m.entries) {
        if (!e.folder || e.deleted || e.path == QLatin1String("/") || e.path.count(QLatin1Char('/')) != 1)
            continue;
        const FolderRecord *f = Named(0, int16_t(number), e.path.mid(1));
        ASSERT_NE(f, nullptr) << qPrintable(e.path);
        EXPECT_EQ(f->Id(), e.id);
        ++found;
    }
    EXPECT_GE(found, 4);
    const FolderRecord *docs = Named(0, int16_t(number), QStringLiteral("Docs"));
    ASSERT_NE(docs, nullptr);
    EXPECT_NE(Named(docs->Id(), int16_t(number), QStringLiteral("Reports")), nullptr);
    EXPECT_NE(FirstFileOfParent(0), nullptr);
}

TEST_F(PartitionSearchTest, NtfsFileSystemsOfADiskWithoutTablesAreFoundAndRead)
{
    if (!UseDisk(FixturePath(QStringLiteral("disk-lost.img")), QStringLiteral("NTFS")))
        GTEST_SKIP() << "fixture missing";
    RunPass(AnalysisWorkerKind::NtfsCarving, 0);
    ASSERT_GE(PartitionRecordCount, 1);
    PartitionRecord *r = PartitionRecordList.head;
    EXPECT_EQ(r->FileSystemName(), QStringLiteral("NTFS"));
    EXPECT_EQ(r->firstSector, 118784u);
    EXPECT_EQ(r->endSector, 118784u + 32767u);
    EXPECT_EQ(r->sectorsPerCluster, 8u);
    EXPECT_EQ(r->mftRecordSectors, 2u);
    SourceSelection.SelectedPartitionText = QStringLiteral("File System 1 - NTFS");
    SelectFoundPartition(*r);
    EXPECT_EQ(SelectedGeometry.ClusterBaseLba, 118784u);
    RunPass(AnalysisWorkerKind::NtfsPartitionPass, 1);
    const FolderRecord *docs = Named(5, 1, QStringLiteral("Docs"));
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->Id(), 67u);
    EXPECT_NE(Named(67, 1, QStringLiteral("Reports")), nullptr);
    // Chosen again (the partition list page stays open), the pass adds nothing: the records
    // hold their one "Lost" file already.
    const uint32_t files = FileRecordCount(), folders = FolderRecordCount();
    RunPass(AnalysisWorkerKind::NtfsPartitionPass, 1);
    EXPECT_EQ(FileRecordCount(), files);
    EXPECT_EQ(FolderRecordCount(), folders);
}

// Two NTFS volumes one after the other on a disk without a partition table: each is chosen in
// turn, then the first again, as the partition list page lets the user do. Every choice finds
// its own folders and files, and no choice adds records twice.
TEST_F(PartitionSearchTest, NtfsFileSystemsChosenOneAfterAnotherAreEachFound)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-main.img"));
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-edit.img"));
    constexpr qint64 kFirst = 2048, kSecond = 2048 + 32768 + 2048;
    const QString disk = TempPath(QStringLiteral("two-ntfs.img"));
    {
        QFile out(disk);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        const QByteArray main = ReadFileBytes(FixturePath(QStringLiteral("ntfs-main.img")));
        const QByteArray edit = ReadFileBytes(FixturePath(QStringLiteral("ntfs-edit.img")));
        ASSERT_EQ(main.size(), 32768 * 512);
        ASSERT_TRUE(out.seek(kFirst * 512));
        ASSERT_EQ(out.write(main), main.size());
        ASSERT_TRUE(out.seek(kSecond * 512));
        ASSERT_EQ(out.write(edit), edit.size());
        ASSERT_TRUE(out.resize((kSecond + 16384 + 2048) * 512));
    }
    ASSERT_TRUE(UseDisk(disk, QStringLiteral("NTFS")));
    RunPass(AnalysisWorkerKind::NtfsCarving, 0);
    ASSERT_EQ(PartitionRecordCount, 2);
    ASSERT_EQ(PartitionRecordList.head->firstSector, uint64_t(kFirst));
    ASSERT_EQ(PartitionRecordList.head->next->firstSector, uint64_t(kSecond));

    struct Choice {
        int key;
        const char *folder;  // a folder of the root of that volume, MFT record 64 or 67
        uint32_t id;
        const char *child;
        const char *other;   // a folder of the other volume's root
        uint32_t fileParent;
        const char *file;
        uint32_t otherParent;  // a file of the other volume, which must not be listed
        const char *otherFile;
    };
    const Choice choices[] = {{1, "Docs", 67, "Reports", "Projects", 67, "old report.doc", 65, "plan.txt"},
                              {2, "Projects", 64, "Alpha", "Docs", 65, "plan.txt", 67, "old report.doc"},
                              {1, "Docs", 67, "Reports", "Projects", 67, "old report.doc", 65, "plan.txt"},
                              {2, "Projects", 64, "Alpha", "Docs", 65, "plan.txt", 67, "old report.doc"}};
    const auto hasFile = [](uint32_t parent, const QString &name) {
        for (FileRecord *r = FirstFileOfParent(parent); r && r->ParentId() == parent; r = r->Next())
            if (r->name.Text() == name)
                return true;
        return false;
    };
    std::map<int, std::pair<uint32_t, uint32_t>> counts;  // key -> files, folders
    for (const Choice &c : choices) {
        SCOPED_TRACE(c.key);
        SourceSelection.SelectedPartitionText = QStringLiteral("File System %1 - NTFS").arg(c.key);
        SelectFoundPartition(*FoundPartition(c.key));
        RunPass(AnalysisWorkerKind::NtfsPartitionPass, 1);
        EXPECT_EQ(WizardModes.CurrentPartitionKey, c.key);
        const int16_t key = int16_t(c.key);
        const FolderRecord *f = Named(5, key, QString::fromLatin1(c.folder));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Id(), c.id);
        EXPECT_NE(Named(c.id, key, QString::fromLatin1(c.child)), nullptr);
        EXPECT_EQ(Named(5, key, QString::fromLatin1(c.other)), nullptr);
        EXPECT_NE(Named(5, key, QStringLiteral("Lost")), nullptr);
        EXPECT_TRUE(hasFile(c.fileParent, QString::fromLatin1(c.file)));
        EXPECT_FALSE(hasFile(c.otherParent, QString::fromLatin1(c.otherFile)));
        for (FileRecord *r = FileRecordList.Head(); r; r = r->Next())
            if (r->Id() != 0)
                EXPECT_TRUE(InFoundFileSystem(r->recordSector, FoundPartition(c.key)->firstSector,
                                              FoundPartition(c.key)->endSector))
                    << r->name.Text().toStdString();
        // The candidates stay for the next choice; a file system chosen again gives the same records.
        EXPECT_NE(FolderCandidateList.head, nullptr);
        EXPECT_NE(FileCandidateList.head, nullptr);
        const std::pair<uint32_t, uint32_t> now{FileRecordCount(), FolderRecordCount()};
        if (auto it = counts.find(c.key); it != counts.end())
            EXPECT_EQ(now, it->second);
        counts[c.key] = now;
    }
}

TEST_F(PartitionSearchTest, BootSectorsAndInferredSizes)
{
    // The FAT32 boot sector of the example: 2,048, 32 reserved, 1,000 per FAT, 8 per cluster.
    QByteArray boot(512, '\0');
    boot[0x0D] = 8;
    PutLe16(boot, 0x0E, 32);
    PutLe32(boot, 0x20, 100000);
    PutLe32(boot, 0x24, 1000);
    PutLe32(boot, 0x2C, 300);
    boot.replace(0x52, 5, "FAT32");
    boot[510] = char(0x55);
    boot[511] = char(0xAA);
    FatBootCandidate b;
    ASSERT_TRUE(ParseFatBootCandidate(reinterpret_cast<const uint8_t *>(boot.constData()), 2048, b));
    EXPECT_TRUE(b.fat32);
    EXPECT_EQ(b.fat1Sector, 2080u);
    EXPECT_EQ(b.fat2Sector, 3080u);
    EXPECT_EQ(b.cluster0Sector, 4064u);
    EXPECT_EQ(b.rootDirStart, 300u);
    EXPECT_EQ(b.endSector, 102048u);
    // A sector with the boot signature that is neither: passed over. No cluster size: dropped.
    QByteArray other = boot;
    other.replace(0x52, 5, "NTFS ");
    EXPECT_FALSE(ParseFatBootCandidate(reinterpret_cast<const uint8_t *>(other.constData()), 0, b));
    QByteArray zero = boot;
    zero[0x0D] = 0;
    EXPECT_FALSE(ParseFatBootCandidate(reinterpret_cast<const uint8_t *>(zero.constData()), 0, b));

    // Directory clusters on a small image: "." 10 and 20 at 1,000 and 1,080 infer 8 sectors
    // per cluster and cluster 0 at 920; 10 and 20 at 2,000 and 2,030 match nothing.
    const QString image = TempPath(QStringLiteral("dirs.img"));
    QByteArray disk(3000 * 512, '\0');
    auto dir = [&](uint64_t sector, uint32_t own, uint32_t parent) {
        QByteArray e(64, '\0');
        e.replace(0, 11, ".          ");
        e[11] = 0x10;
        PutLe16(e, 26, uint16_t(own));
        PutLe16(e, 20, uint16_t(own >> 16));
        e.replace(32, 11, "..         ");
        e[43] = 0x10;
        PutLe16(e, 58, uint16_t(parent));
        disk.replace(int(sector * 512), 64, e);
    };
    dir(1000, 10, 0);
    dir(1080, 20, 10);
    dir(2000, 110, 0);
    dir(2030, 120, 0);
    // The two FATs before cluster 0 that make the inferred folders a volume.
    for (int fat : {100, 500})
        disk.replace(fat * 512, 4, QByteArray("\xF8\xFF\xFF\xFF", 4));
    ASSERT_TRUE(WriteFileBytes(image, disk));
    ASSERT_TRUE(UseDisk(image, QStringLiteral("FAT16")));
    RunPass(AnalysisWorkerKind::FatPartitionScan, 0);
    ASSERT_EQ(PartitionRecordCount, 1);
    EXPECT_EQ(PartitionRecordList.head->sectorsPerCluster, 8u);
    EXPECT_EQ(PartitionRecordList.head->cluster0Sector, 920u);
    std::vector<int32_t> keys;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next)
        keys.push_back(c->partitionKey);
    EXPECT_EQ(keys, (std::vector<int32_t>{1, 1, -1, -1}));

    // A second search starts from nothing.
    RunPass(AnalysisWorkerKind::FatPartitionScan, 0);
    EXPECT_EQ(PartitionRecordCount, 1);
    int records = 0;
    for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next)
        ++records;
    EXPECT_EQ(records, 1);
}

// A FAT12 volume whose boot sector is gone is found by its folders; with FAT12 chosen it is read
// as FAT12 (its FAT found whatever its media byte), so a file in two pieces comes back whole.
TEST_F(PartitionSearchTest, AFat12VolumeWithoutItsBootSectorIsReadAsFat12WhenChosen)
{
    NV_REQUIRE_FIXTURE("fat12.img");
    QByteArray volume = ReadFileBytes(FixturePath(QStringLiteral("fat12.img")));
    volume.replace(0, 512, QByteArray(512, '\0'));
    const QString disk = TempPath(QStringLiteral("noboot12.img"));
    ASSERT_TRUE(WriteFileBytes(disk, QByteArray(63 * 512, '\0') + volume + QByteArray(64 * 512, '\0')));
    for (const char *chosen : {"FAT16", "FAT12"}) {
        SCOPED_TRACE(chosen);
        ResetSharedState();
        ASSERT_TRUE(UseDisk(disk, QString::fromLatin1(chosen)));
        RunPass(AnalysisWorkerKind::FatPartitionScan, 0);
        ASSERT_EQ(PartitionRecordCount, 1);
        PartitionRecord *r = PartitionRecordList.head;
        EXPECT_EQ(r->FileSystemName(), QString::fromLatin1(chosen));
        if (QLatin1String(chosen) != QLatin1String("FAT12"))
            continue;
        SourceSelection.SelectedPartitionText = QStringLiteral("File System 1 - FAT12");
        SelectFoundPartition(*r);
        RunPass(AnalysisWorkerKind::FatPartitionScan, 1);
        const FileRecord *frag = nullptr;
        for (const FileRecord &f : FileRecordList)
            if (f.name.Text() == QLatin1String("frag.bin"))
                frag = &f;
        ASSERT_NE(frag, nullptr);
        EXPECT_EQ(frag->size, 6000u);
        // Every live file saved with its bytes, the one in two pieces too.
        SelectAllFiles();
        const ResultsSelection selection = SelectionOfRecords(0);
        CountSelection(selection);
        ConflictChoice = 5;
        const QString dest = TempPath(QStringLiteral("out12"));
        RecorderSink sink;
        ASSERT_TRUE(RunSaving(SavingInputFor(dest, selection), &sink));
        // <image>.files.tsv: kind, deleted, size, sha256, time, path.
        int compared = 0;
        for (const QString &line :
             QString::fromUtf8(ReadFileBytes(FixturePath(QStringLiteral("fat12.img.files.tsv")))).split(QLatin1Char('\n'))) {
            const QStringList p = line.split(QLatin1Char('\t'));
            if (p.size() != 6 || p[0] != QLatin1String("f") || p[1] != QLatin1String("n"))
                continue;
            EXPECT_EQ(FileSha256(dest + p[5]), p[3].toLatin1()) << qPrintable(p[5]);
            ++compared;
        }
        EXPECT_EQ(compared, 7);
    }
}

// A volume whose root holds files and no folder is found by its boot sector, at its start;
// sector 0 is a start like any other; FAT12 is found and read as FAT12.
TEST_F(PartitionSearchTest, RootOnlyVolumesAndVolumesAtSectorZeroAreFoundAtTheirStart)
{
    struct Case {
        const char *label, *image, *fileSystem;
        uint64_t start;
        const char *file;   // a root file the second pass lists
    } cases[] = {
        {"root-only FAT16 at 2048", "fat16-rootonly.img", "FAT16", 2048, "two.bin"},
        {"root-only FAT16 at 0", "fat16-rootonly.img", "FAT16", 0, "one.txt"},
        {"FAT12 at 0", "fat12.img", "FAT12", 0, "readme.txt"},
        {"FAT12 at 63", "fat12.img", "FAT12", 63, "frag.bin"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (!QFile::exists(FixturePath(QString::fromLatin1(c.image))))
            GTEST_SKIP() << "fixture missing";
        ResetSharedState();
        const QByteArray volume = ReadFileBytes(FixturePath(QString::fromLatin1(c.image)));
        const QString disk = TempPath(QStringLiteral("disk%1.img").arg(++n));
        ASSERT_TRUE(WriteFileBytes(disk, QByteArray(int(c.start) * 512, '\0') + volume + QByteArray(64 * 512, '\0')));
        ASSERT_TRUE(UseDisk(disk, QStringLiteral("FAT16")));
        RunPass(AnalysisWorkerKind::FatPartitionScan, 0);
        ASSERT_EQ(PartitionRecordCount, 1);
        PartitionRecord *r = PartitionRecordList.head;
        EXPECT_EQ(r->FileSystemName(), QString::fromLatin1(c.fileSystem));
        EXPECT_EQ(r->firstSector, c.start);
        EXPECT_EQ(r->endSector, c.start + uint64_t(volume.size() / 512));
        SourceSelection.SelectedPartitionText =
            QStringLiteral("File System 1 - %1").arg(QString::fromLatin1(c.fileSystem));
        SelectFoundPartition(*r);
        EXPECT_EQ(r->firstSector, c.start);
        EXPECT_EQ(FileSystemKindName(SourceSelection.FileSystem), QString::fromLatin1(c.fileSystem));
        RunPass(AnalysisWorkerKind::FatPartitionScan, 1);
        bool listed = false;
        for (const FileRecord &f : FileRecordList)
            listed = listed || (f.ParentId() == 0 && f.name.Text() == QLatin1String(c.file));
        EXPECT_TRUE(listed) << c.file;
    }
}

// Each file the NTFS pass found takes the name, folder, times and size its record gives when
// every attribute is looked up on its own (the pass takes them from one walk of the record).
TEST_F(PartitionSearchTest, NtfsFileCandidatesHoldWhatTheirRecordsSay)
{
    for (const char *name : {"ntfs-main.img", "ntfs-formatted.img", "ntfs-edit.img"}) {
        SCOPED_TRACE(name);
        ResetSharedState();
        if (!UseDisk(FixturePath(QString::fromLatin1(name)), QStringLiteral("NTFS")))
            GTEST_SKIP() << "fixture missing";
        RunPass(AnalysisWorkerKind::NtfsCarving, 0);
        int checked = 0, sized = 0;
        uint64_t lastSector = UINT64_MAX;
        for (FileCandidate *c = FileCandidateList.head; c; c = c->next) {
            // The first name of each record, none of its streams.
            const bool first = c->sector != lastSector;
            lastSector = c->sector;
            if (!first || c->kind != 'F')
                continue;
            std::vector<uint8_t> rec(4096, 0);
            ASSERT_NE(ReadSourceSectors(c->sector, 8, rec.data()), 0);
            const uint32_t size = NtfsRecordSize(rec.data(), rec.size());
            char16_t own[kNtfsNameUnits] = {};
            uint64_t modified = 0, created = 0, accessed = 0;
            uint32_t parent = 0;
            GetMftFileName(rec.data(), size, modified, created, accessed, parent, own);
            if (!own[0])
                continue;
            const QStringView wide = c->name.Wide();
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(wide.utf16()), size_t(wide.size())),
                      std::u16string(own));
            EXPECT_EQ(c->parent, parent);
            EXPECT_EQ(c->times.t1.low | uint64_t(c->times.t1.high) << 32, modified);
            EXPECT_EQ(c->times.t2.low | uint64_t(c->times.t2.high) << 32, created);
            EXPECT_EQ(c->times.t3.low | uint64_t(c->times.t3.high) << 32, accessed);
            uint64_t dataSize = 0;
            NtfsAttribute list;
            const bool base = ByteReader(rec.data(), size).u64(0x20) == 0;
            if (base && GetDataAttributeSize(rec.data(), size, dataSize) &&
                !FindNtfsAttribute(rec.data(), size, kNtfsAttrAttributeList, false, list)) {
                EXPECT_EQ(c->size, dataSize);
                ++sized;
            }
            ++checked;
        }
        EXPECT_GE(checked, 10);
        EXPECT_GE(sized, 10);
    }
}
