/*
 * Checks the NTFS engine against disk images: fixture images described by manifests, a fragmented
 * volume unpacked once per suite, a copy of that volume placed above sector 2^32, and a volume
 * with 4096-byte sectors made by mkntfs at test time. Each test first calls Open, which reads the
 * boot sector, passes the volume to UseNtfsVolume and loads MftRunList from WorkingGeometry. The
 * helpers above then read records and runs through those shared globals, so Open must come before
 * them. Results are checked against manifest values, ntfsinfo and ntfscat output, and SHA-256
 * hashes of the written data; a last test covers decoding of the sectors-per-cluster byte.
 */
#include "support/NtfsTestSupport.h"
#include "TestPaths.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ntfs/NtfsBootSector.h"
#include "engine/ntfs/NtfsFileRunsAhead.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>
#include <set>

namespace {

// The manifests give $STANDARD_INFORMATION times; where those are 0 ($MFT of these images) the
// $FILE_NAME times are taken, which mkntfs sets to the Unix epoch.
uint64_t NameTimeIfZero(uint64_t t)
{
    return t ? t : 116444736000000000ull;
}

const char *Device()
{
    return SourceSelection.CurrentDevicePath();
}

uint32_t RecordBytes()
{
    // Bytes of one MFT record, e.g. 2 sectors per record of 512 bytes gives 1024.
    return WorkingGeometry.SectorsPerMftRecord * uint32_t(SourceSelection.SectorSize);
}

// MFT record n read through MftRunList.
Bytes ReadRecord(uint64_t n)
{
    Bytes b(RecordBytes());
    // ReadMftRecords returns how many records it read; asking for one record at index n must yield
    // exactly 1, and the failure message names n.
    EXPECT_EQ(ReadMftRecords(Device(), MftRunList, WorkingGeometry.SectorsPerMftRecord, n, 1, b.data()), 1u) << n;
    return b;
}

// The bytes of a run list, cut to size.
QByteArray ReadThroughRuns(const NtfsRunList &runs, qint64 size)
{
    QByteArray out;
    const uint32_t sectorSize = uint32_t(SourceSelection.SectorSize);
    for (const NtfsRun &r : runs.runs) {
        // Stops once enough bytes are gathered. With size 5000 and runs of 8 sectors of 512 bytes,
        // the loop breaks after the second run at 8192 bytes, and the truncate below cuts the
        // result to 5000.
        if (out.size() >= size)
            break;
        if (r.sparse) {
            // A sparse run has no sectors on disk, so it is padded with zeros of its length in
            // sectors times the sector size, as a reader of the file would see it.
            out.append(QByteArray(int(r.length * sectorSize), '\0'));
            continue;
        }
        Bytes b = ReadSource(r.start, uint32_t(r.length));
        out.append(reinterpret_cast<const char *>(b.data()), int(b.size()));
    }
    // Cuts off the slack of the last cluster past the file size.
    out.truncate(int(size));
    return out;
}

// "lcn+clusters,hole+clusters" -> runs in sectors.
std::vector<NtfsRun> ParseExtent(const QString &extent, uint64_t start, uint32_t spc)
{
    std::vector<NtfsRun> runs;
    for (const QString &part : extent.split(QLatin1Char(','))) {
        NtfsRun r;
        // Example: "100+4,hole+2" with spc 8 and start 0 gives a run at sector 800 of 32 sectors,
        // then a sparse run of 16 sectors with start 0.
        r.length = part.section(QLatin1Char('+'), 1).toULongLong() * spc;
        const QString lcn = part.section(QLatin1Char('+'), 0, 0);
        r.sparse = lcn == QStringLiteral("hole");
        // Sparse runs carry start 0 so they compare equal to the engine's sparse runs, whose start
        // is also checked in ExpectSameRuns.
        r.start = r.sparse ? 0 : start + lcn.toULongLong() * spc;
        runs.push_back(r);
    }
    return runs;
}

std::vector<NtfsRun> ToolRunsInSectors(const std::vector<ToolRun> &tool, uint64_t start, uint32_t spc)
{
    std::vector<NtfsRun> runs;
    for (const ToolRun &t : tool) {
        NtfsRun r;
        // The tool output marks a hole with a negative lcn; it becomes a sparse run of start 0,
        // like ParseExtent makes.
        r.sparse = t.lcn < 0;
        r.start = r.sparse ? 0 : start + uint64_t(t.lcn) * spc;
        r.length = t.clusters * spc;
        runs.push_back(r);
    }
    return runs;
}

void ExpectSameRuns(const NtfsRunList &got, const std::vector<NtfsRun> &want, const QString &what)
{
    // ASSERT rather than EXPECT, so a count mismatch returns before got.runs is indexed past its
    // end.
    ASSERT_EQ(got.Count(), want.size()) << qPrintable(what);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.runs[i].sparse, want[i].sparse) << qPrintable(what) << " run " << i;
        EXPECT_EQ(got.runs[i].start, want[i].start) << qPrintable(what) << " run " << i;
        EXPECT_EQ(got.runs[i].length, want[i].length) << qPrintable(what) << " run " << i;
    }
}

// Every $FILE_NAME of a record, by walking it.
QStringList AllNames(const Bytes &record)
{
    QStringList names;
    // Walks every attribute instead of taking one chosen name, so a record with hard links or a
    // DOS name yields all of its names.
    NtfsAttributeWalk walk(record.data(), uint32_t(record.size()));
    NtfsAttribute a;
    while (walk.Next(a)) {
        char16_t name[kNtfsNameUnits];
        uint32_t parent = 0;
        if (a.type == kNtfsAttrFileName && ReadNtfsFileNameValue(record.data(), a, name, parent))
            names << Utf16ToQString(name);
    }
    return names;
}

uint32_t InodeOf(const QString &image, const QString &path)
{
    const ToolOutput r = RunTool(QStringLiteral("ntfsinfo"), {QStringLiteral("-F"), path, image});
    static const QRegularExpression inode(QStringLiteral(R"(Dumping Inode (\d+))"));
    const auto m = inode.match(r.out);
    // Gives 0 when ntfsinfo prints no inode, e.g. for a missing path; callers assert a nonzero
    // result.
    return m.hasMatch() ? m.captured(1).toUInt() : 0;
}

class NtfsVolumeTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Replaces the bad-sector hook with one that returns a fixed answer, so no read in these
        // tests depends on an interactive choice.
        UiHooks().badSectorQuestion = [] { return 3; };
    }

    // Points the source at a volume image at sector start and builds the run list of $MFT.
    void Open(const QString &image, uint64_t start = 0)
    {
        NtfsVolume v;
        ASSERT_TRUE(ReadBootGeometry(image, start, v)) << qPrintable(image);
        // UseNtfsVolume comes before LoadMftRunList, which takes its cluster base, MFT start and
        // cluster size from WorkingGeometry.
        UseNtfsVolume(v);
        volume_ = v;
        LoadMftRunList(WorkingGeometry.ClusterBaseLba, Device(), WorkingGeometry.MftLba,
                       WorkingGeometry.SectorsPerCluster);
        // An empty run list would make every later record read fail, so the test stops here.
        ASSERT_FALSE(MftRunList.Empty());
    }

    uint64_t SectorOf(uint32_t record)
    {
        uint64_t sector = 0;
        // MftRecordToSector returns 1 when the record number falls inside MftRunList; the sector
        // stays 0 otherwise.
        EXPECT_EQ(MftRecordToSector(record, sector), 1) << record;
        return sector;
    }

    NtfsVolume volume_;
};

// ---- the fixture volumes -------------------------------------------------------------------

class NtfsFixtureTest : public NtfsVolumeTest {
protected:
    void Load(const QString &name)
    {
        image_ = FixturePath(name);
        ASSERT_TRUE(ReadFixtureManifest(image_ + QStringLiteral(".manifest.tsv"), manifest_));
        Open(image_);
    }
    QString image_;
    FixtureManifest manifest_;
};

TEST_F(NtfsFixtureTest, MftRunListOfTheFixtures)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    NV_REQUIRE_TOOL("ntfsinfo");
    for (const QString &name : {QStringLiteral("ntfs-main.img"), QStringLiteral("ntfs-edit.img")}) {
        // The manifest is cleared before each Load, so the second image is read into an empty one.
        manifest_ = FixtureManifest();
        Load(name);
        const uint32_t spc = volume_.sectorsPerCluster;
        // The same $MFT runs are checked twice, against the manifest's mft_runs extent and against
        // ntfsinfo's runs of inode 0.
        ExpectSameRuns(MftRunList, ParseExtent(manifest_.geo.value(QStringLiteral("mft_runs")), 0, spc), name);
        ExpectSameRuns(MftRunList, ToolRunsInSectors(NtfsInfoDataRuns(image_, {"-i", "0"}), 0, spc), name);
    }
}

// Names (long, accented, non-Latin, outside the BMP), parents, times, flags and sizes of every
// record the manifests list.
TEST_F(NtfsFixtureTest, NamesTimesFlagsAndSizes)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    for (const QString &name : {QStringLiteral("ntfs-main.img"), QStringLiteral("ntfs-edit.img")}) {
        manifest_ = FixtureManifest();
        Load(name);
        int checked = 0;
        for (const FixtureEntry &e : manifest_.entries) {
            const QString what = name + QStringLiteral(": ") + e.path;
            Bytes record = ReadRecord(e.id);
            // Each listed record must carry the file record signature before fixup is applied to
            // it.
            ASSERT_TRUE(IsNtfsFileRecord(record.data(), record.size())) << qPrintable(what);
            EXPECT_EQ(ApplyNtfsFixup(record.data(), record.size()), NtfsFixup::Applied) << qPrintable(what);
            uint32_t number = 0;
            EXPECT_TRUE(NtfsRecordNumber(record.data(), record.size(), number));
            EXPECT_EQ(number, e.id) << qPrintable(what);
            NtfsRecordSummary s;
            ASSERT_TRUE(SummarizeMftRecord(record.data(), record.size(), s));
            // The manifest keeps the record flags as hex text, hence base 16.
            EXPECT_EQ(s.flags, e.notes.value(QStringLiteral("flags")).toUInt(nullptr, 16)) << qPrintable(what);

            // Entries noted with a base are names held in extension records: only their base
            // reference and the presence of the name are checked, and the time and size checks
            // below are skipped.
            if (e.notes.contains(QStringLiteral("base"))) {
                // A name held by an extension record of its file.
                EXPECT_EQ(s.baseRecord, e.notes.value(QStringLiteral("base")).toUInt()) << qPrintable(what);
                EXPECT_TRUE(AllNames(record).contains(e.Name())) << qPrintable(what);
                ++checked;
                continue;
            }
            uint64_t modified = 0, created = 0, accessed = 0;
            uint32_t parent = 0;
            char16_t text[kNtfsNameUnits];
            // GetMftFileName gets a copy, so record stays as read for AllNames and the size lookup
            // below.
            Bytes copy = record;
            const int result = GetMftFileName(copy.data(), copy.size(), modified, created, accessed, parent, text);
            if (e.path == QStringLiteral("/")) {
                // For the root entry the call is expected to return 0; every other entry must
                // return 1 with a name.
                EXPECT_EQ(result, 0) << qPrintable(what);
            } else {
                EXPECT_EQ(result, 1) << qPrintable(what);
                // A record with hard links holds several names: the one taken is one of them.
                QStringList namesOfRecord;
                for (const FixtureEntry &other : manifest_.entries)
                    if (other.id == e.id)
                        namesOfRecord << other.Name();
                EXPECT_TRUE(namesOfRecord.contains(Utf16ToQString(text))) << qPrintable(what);
                EXPECT_TRUE(AllNames(record).contains(e.Name())) << qPrintable(what);
                const FixtureEntry *up = manifest_.Find(e.ParentPath());
                // Entries noted as orphans, or whose parent path is not in the manifest, are not
                // checked against a parent record number.
                if (up && !e.notes.contains(QStringLiteral("orphan"))) {
                    EXPECT_EQ(parent, up->id) << qPrintable(what);
                }
            }
            EXPECT_EQ(modified, NameTimeIfZero(FileTimeFromText(e.mtime))) << qPrintable(what);
            EXPECT_EQ(created, NameTimeIfZero(FileTimeFromText(e.notes.value(QStringLiteral("created"))))) << qPrintable(what);
            EXPECT_EQ(accessed, NameTimeIfZero(FileTimeFromText(e.notes.value(QStringLiteral("accessed"))))) << qPrintable(what);
            // The summary's modified time must agree with the one taken from the name lookup.
            EXPECT_EQ(s.modified, modified);
            // Files with extent "-" have no size check here.
            if (e.kind == QStringLiteral("f") && e.extent != QStringLiteral("-")) {
                uint64_t size = 0;
                EXPECT_EQ(GetDataAttributeSizeFixedSize(record.data(), record.size(), size), 1) << qPrintable(what);
                EXPECT_EQ(size, uint64_t(e.size)) << qPrintable(what);
            }
            ++checked;
        }
        // Each image must yield more than 40 checked entries, so an empty or truncated manifest
        // fails.
        EXPECT_GT(checked, 40) << qPrintable(name);
    }
}

// The runs of every non-resident file against the manifest, the fragmented ones against
// ntfsinfo, and the bytes read through them against the hashes of what was written.
TEST_F(NtfsFixtureTest, FileRunsAndContents)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    NV_REQUIRE_TOOL("ntfsinfo");
    Load(QStringLiteral("ntfs-main.img"));
    const uint32_t spc = volume_.sectorsPerCluster;
    int fragmented = 0, resident = 0;
    for (const FixtureEntry &e : manifest_.entries) {
        // Only intact regular files that are not system files have their bytes and runs checked.
        if (e.kind != QStringLiteral("f") || e.notes.contains(QStringLiteral("system")) || !e.intact)
            continue;
        const QString what = e.path;
        const uint64_t sector = SectorOf(e.id);
        if (e.extent == QStringLiteral("resident")) {
            Bytes record = ReadSource(sector, WorkingGeometry.SectorsPerMftRecord);
            ApplyNtfsFixup(record.data(), record.size());
            uint32_t offset = 0;
            // FindDataAttribute (1 on success) and FindNtfsAttribute must both find $DATA and
            // agree on its offset in the record.
            ASSERT_EQ(FindDataAttribute(record.data(), record.size(), offset), 1) << qPrintable(what);
            NtfsAttribute a;
            ASSERT_TRUE(FindNtfsAttribute(record.data(), uint32_t(record.size()), kNtfsAttrData, true, a));
            EXPECT_EQ(a.offset, offset);
            // A resident value lies inside the record after fixup, at valueOffset for valueLength
            // bytes; its hash must match the manifest.
            const QByteArray value(reinterpret_cast<const char *>(record.data() + a.valueOffset), int(a.valueLength));
            EXPECT_EQ(Sha256Hex(value), e.sha256.toLatin1()) << qPrintable(what);
            NtfsRunList runs;
            ReadFileDataRuns(WorkingGeometry.ClusterBaseLba, Device(), sector, runs, spc);
            // A resident $DATA has no runs, so ReadFileDataRuns must leave the list empty.
            EXPECT_TRUE(runs.Empty()) << qPrintable(what);
            ++resident;
            continue;
        }
        NtfsRunList runs;
        ReadFileDataRuns(WorkingGeometry.ClusterBaseLba, Device(), sector, runs, spc);
        ExpectSameRuns(runs, ParseExtent(e.extent, 0, spc), what);
        // Only live files with more than one run are also compared with ntfsinfo, which is asked
        // by path.
        if (runs.Count() > 1 && !e.deleted) {
            ExpectSameRuns(runs, ToolRunsInSectors(NtfsInfoDataRuns(image_, {"-F", e.path}), 0, spc), what);
            ++fragmented;
        }
        EXPECT_EQ(Sha256Hex(ReadThroughRuns(runs, e.size)), e.sha256.toLatin1()) << qPrintable(what);
    }
    // At least 4 fragmented and 10 resident files must have been seen, or the fixture no longer
    // covers those cases.
    EXPECT_GE(fragmented, 4);
    EXPECT_GE(resident, 10);
}

// A file whose names fill its record: its $ATTRIBUTE_LIST names the extension records.
TEST_F(NtfsFixtureTest, ExtensionRecordsOfAFileWithManyNames)
{
    NV_REQUIRE_FIXTURE("ntfs-edit.img");
    Load(QStringLiteral("ntfs-edit.img"));
    const FixtureEntry *original = manifest_.Find(QStringLiteral("/Links/original.txt"));
    ASSERT_NE(original, nullptr);
    std::set<uint32_t> expected;
    // The attrlist note is a comma list of the extension record numbers named by the file's
    // $ATTRIBUTE_LIST.
    for (const QString &n : original->notes.value(QStringLiteral("attrlist")).split(QLatin1Char(',')))
        expected.insert(n.toUInt());
    ASSERT_FALSE(expected.empty());

    Bytes record = ReadRecord(original->id);
    ApplyNtfsFixup(record.data(), record.size());
    // CollectAttributeListRefs adds to the shared ExtensionRecordRefs array, so it is seeded with
    // the base record at index 0 and a count of 1; the set below takes only the entries it added.
    ExtensionRecordRefs[0] = original->id;
    ExtensionRecordCount = 1;
    CollectAttributeListRefs(record.data(), record.size());
    std::set<uint32_t> named(ExtensionRecordRefs + 1, ExtensionRecordRefs + ExtensionRecordCount);
    for (uint32_t n : expected)
        EXPECT_TRUE(named.count(n)) << n;

    std::vector<uint32_t> refs;
    ReadAttributeListRefs(SectorOf(original->id), Device(), refs, WorkingGeometry.ClusterBaseLba, kNtfsAttrFileName,
                          WorkingGeometry.SectorsPerCluster);
    // Duplicates fall away in the set; it must hold each expected extension record plus the base
    // record itself.
    EXPECT_EQ(std::set<uint32_t>(refs.begin(), refs.end()).size(), expected.size() + 1);  // and the base itself

    // Every name of the file is found in the records named, each of which points back to it.
    QStringList names;
    for (uint32_t n : std::set<uint32_t>(refs.begin(), refs.end())) {
        Bytes ext = ReadRecord(n);
        ASSERT_EQ(ApplyNtfsFixup(ext.data(), ext.size()), NtfsFixup::Applied);
        if (n != original->id) {
            // Offset 0x20 holds the base record reference of an extension record; its low 32 bits
            // must name the file's base record.
            EXPECT_EQ(Get32(ext.data() + 0x20), original->id);
        }
        names << AllNames(ext);
    }
    // Every "link number" hard link of the manifest must appear among the names gathered from all
    // referenced records.
    for (const FixtureEntry &e : manifest_.entries)
        if (e.path.startsWith(QStringLiteral("/Links/link number"))) {
            EXPECT_TRUE(names.contains(e.Name())) << qPrintable(e.path);
        }
}

// ---- a volume with a fragmented $MFT and a file whose $DATA spans extension records ---------

class NtfsFragmentedTest : public NtfsVolumeTest {
protected:
    static void SetUpTestSuite()
    {
        // The image is unpacked once for the suite into a temporary folder that TearDownTestSuite
        // removes; an empty image_ marks a failed unpack, and SetUp then skips each test.
        dir_ = std::make_unique<QTemporaryDir>();
        image_ = dir_->filePath(QStringLiteral("fragmented.img"));
        if (!UnpackXz(QStringLiteral(NV_SOURCE_DIR "/tests/engine_ntfs/fragmented.img.xz"), image_))
            image_.clear();
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override
    {
        NtfsVolumeTest::SetUp();
        if (image_.isEmpty())
            GTEST_SKIP() << "fragmented.img.xz could not be unpacked";
        if (!HaveTool(QStringLiteral("ntfsinfo")) || !HaveTool(QStringLiteral("ntfscat")))
            GTEST_SKIP() << "ntfsinfo or ntfscat missing";
    }

    static std::unique_ptr<QTemporaryDir> dir_;
    static QString image_;
};
// Definitions of the suite's static members, shared by every test of NtfsFragmentedTest.
std::unique_ptr<QTemporaryDir> NtfsFragmentedTest::dir_;
QString NtfsFragmentedTest::image_;

TEST_F(NtfsFragmentedTest, MftRunListMatchesNtfsinfo)
{
    Open(image_);
    const auto tool = NtfsInfoDataRuns(image_, {"-i", "0"});
    // More than 4 runs shows the $MFT really is fragmented in this image.
    ASSERT_GT(tool.size(), 4u);
    ExpectSameRuns(MftRunList, ToolRunsInSectors(tool, 0, volume_.sectorsPerCluster), QStringLiteral("$MFT"));
}

// Every record of the MFT, read in bulk through the runs and one by one through
// MftRecordToSector, is the record of its number (NTFS writes the number into each record).
TEST_F(NtfsFragmentedTest, RecordsAcrossMftFragments)
{
    Open(image_);
    const uint32_t spr = WorkingGeometry.SectorsPerMftRecord;
    // Number of records the run list covers, e.g. 2048 sectors with 2 per record gives 1024.
    const uint64_t records = MftRunList.totalSectors / spr;
    const uint32_t bytes = RecordBytes();
    const uint32_t chunk = 100;
    Bytes buffer(size_t(chunk) * bytes);
    uint64_t fileRecords = 0;
    std::vector<uint64_t> inUse;
    for (uint64_t first = 0; first < records; first += chunk) {
        // Starts true, so EXPECT_FALSE below shows that ReadMftRecords cleared it.
        bool failed = true;
        const uint32_t got = ReadMftRecords(Device(), MftRunList, spr, first, chunk, buffer.data(), &failed);
        // The last chunk is shorter: with 1050 records the read at first = 1000 returns 50.
        ASSERT_EQ(got, uint32_t(std::min<uint64_t>(chunk, records - first)));
        EXPECT_FALSE(failed);
        for (uint32_t i = 0; i < got; ++i) {
            uint8_t *rec = buffer.data() + size_t(i) * bytes;
            if (!IsNtfsFileRecord(rec, bytes))
                continue;
            ++fileRecords;
            // Either result other than NotApplied is accepted for every file record of the bulk
            // read.
            EXPECT_NE(ApplyNtfsFixup(rec, bytes), NtfsFixup::NotApplied);
            uint32_t number = 0;
            ASSERT_TRUE(NtfsRecordNumber(rec, bytes, number));
            if (number != 0 || first + i == 0) {  // records mkntfs reserves carry no number
                EXPECT_EQ(number, first + i);
            }
            // Bit 0 of the flags at offset 0x16 marks a record in use; those records are kept for
            // the name check below.
            if (Get16(rec + 0x16) & 1)
                inUse.push_back(first + i);
        }
    }
    EXPECT_GT(fileRecords, 1000u);

    // The first and last record of every run, one at a time.
    for (const NtfsRun &run : MftRunList.runs) {
        // The first and last record of each run: a run at offset 64 of 32 sectors with 2 per
        // record gives records 32 and 47.
        for (uint64_t n : {run.offset / spr, (run.offset + run.length) / spr - 1}) {
            uint64_t sector = 0;
            ASSERT_EQ(MftRecordToSector(n, sector), 1);
            // The sector must lie inside the run: the run's start plus the record's distance in
            // sectors from the run's offset.
            EXPECT_EQ(sector, run.start + (n * spr - run.offset));
            Bytes rec = ReadSource(sector, spr);
            uint32_t number = 0;
            if (NtfsRecordNumber(rec.data(), rec.size(), number)) {
                EXPECT_EQ(number, n);
            }
        }
    }

    // Names of base records in the later fragments, against ntfsinfo.
    std::vector<uint64_t> later;
    for (uint64_t n : inUse)
        if (n * spr >= MftRunList.runs[0].length)
            later.push_back(n);
    ASSERT_GE(later.size(), 8u);
    int compared = 0;
    for (size_t k = 0; k < 4; ++k) {
        // Spreads four picks over the list from its end: with 20 records, indices 19, 14, 9 and 4.
        const uint64_t n = later[later.size() - 1 - k * (later.size() / 4)];
        Bytes rec = ReadRecord(n);
        if (Get32(rec.data() + 0x20) != 0)
            continue;  // an extension record: no name of its own
        uint64_t m = 0, c = 0, a = 0;
        uint32_t parent = 0;
        char16_t name[kNtfsNameUnits];
        // The record is passed as read, with no ApplyNtfsFixup before it.
        GetMftFileName(rec.data(), rec.size(), m, c, a, parent, name);
        EXPECT_TRUE(NtfsInfoFileNames(image_, {"-i", QString::number(n)}).contains(Utf16ToQString(name))) << n;
        ++compared;
    }
    // At least two of the four picks must have been base records compared with ntfsinfo.
    EXPECT_GE(compared, 2);
}

// A $DATA in two extents, in two records, named by a non-resident $ATTRIBUTE_LIST; its name
// lives in a third record.
TEST_F(NtfsFragmentedTest, DataAcrossExtensionRecords)
{
    Open(image_);
    const uint32_t inode = InodeOf(image_, QStringLiteral("/extents.bin"));
    ASSERT_NE(inode, 0u);
    const uint64_t sector = SectorOf(inode);
    const uint32_t spc = volume_.sectorsPerCluster;

    NtfsRunList runs;
    ReadFileDataRuns(WorkingGeometry.ClusterBaseLba, Device(), sector, runs, spc);
    const auto tool = NtfsInfoDataRuns(image_, {"-F", "/extents.bin"});
    // More than 200 runs shows the file's $DATA spans several extents.
    ASSERT_GT(tool.size(), 200u);
    ExpectSameRuns(runs, ToolRunsInSectors(tool, 0, spc), QStringLiteral("extents.bin"));
    const ToolOutput cat = RunTool(QStringLiteral("ntfscat"), {image_, QStringLiteral("/extents.bin")});
    ASSERT_TRUE(cat.Ok());
    // The bytes read through the engine's runs must equal what ntfscat prints for the file.
    EXPECT_EQ(ReadThroughRuns(runs, cat.raw.size()), cat.raw);

    std::vector<uint32_t> dataRefs, nameRefs;
    ReadAttributeListRefs(sector, Device(), dataRefs, WorkingGeometry.ClusterBaseLba, kNtfsAttrData, spc);
    ReadAttributeListRefs(sector, Device(), nameRefs, WorkingGeometry.ClusterBaseLba, kNtfsAttrFileName, spc);
    // The $DATA is split between the base record, listed first, and one extension record; the name
    // lies in a single record.
    ASSERT_EQ(dataRefs.size(), 2u);
    EXPECT_EQ(dataRefs[0], inode);
    EXPECT_NE(dataRefs[1], inode);
    ASSERT_EQ(nameRefs.size(), 1u);
    Bytes holder = ReadRecord(nameRefs[0]);
    char16_t name[kNtfsNameUnits];
    uint32_t parent = 0;
    uint64_t m = 0, c = 0, a = 0;
    ApplyNtfsFixup(holder.data(), holder.size());
    // Either namespace may hold the name; with results of 0 or 1, the bitwise or of the two
    // lookups is 1 when either finds it.
    EXPECT_EQ(FindFileNameAttributeFixedSize(holder.data(), holder.size(), name, parent, m, c, a, kNtfsNamespacePosix) |
                  FindFileNameAttributeFixedSize(holder.data(), holder.size(), name, parent, m, c, a,
                                                 kNtfsNamespaceWin32AndDos),
              1);
    EXPECT_EQ(Utf16ToQString(name), QStringLiteral("extents.bin"));
    // Record 5 is the root directory of an NTFS volume.
    EXPECT_EQ(parent, 5u);

    // An extension record that no longer belongs to the file ends the runs at its extent.
    QFile f(image_);
    Bytes ext = ReadRecord(dataRefs[1]);
    uint64_t extSector = 0;
    ASSERT_EQ(MftRecordToSector(dataRefs[1], extSector), 1);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Overwrites the base reference at 0x20 of the extension record, in its first block, with
    // another record number, so the record no longer points back to the file.
    ASSERT_TRUE(f.seek(qint64(extSector * 512 + 0x20)));
    const QByteArray old = f.read(4);
    f.seek(qint64(extSector * 512 + 0x20));
    f.write("\x07\x00\x00\x00", 4);
    f.close();
    // Drops cached sectors so the next read sees the changed image file.
    DropSectorCache();
    // Runs are read while the record is changed, then the old bytes are restored before any
    // assertion, so a failing check never leaves the shared image altered for later tests.
    ReadFileDataRuns(WorkingGeometry.ClusterBaseLba, Device(), sector, runs, spc);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(qint64(extSector * 512 + 0x20));
    f.write(old);
    f.close();
    DropSectorCache();
    Bytes base = ReadRecord(inode);
    ApplyNtfsFixup(base.data(), base.size());
    NtfsAttribute first;
    ASSERT_TRUE(FindNtfsAttribute(base.data(), uint32_t(base.size()), kNtfsAttrData, true, first));
    size_t firstExtentRuns = 0;
    // Counts the tool's runs that start at or below the highest VCN of the base record's $DATA,
    // i.e. the runs of the first extent.
    while (firstExtentRuns < tool.size() && tool[firstExtentRuns].vcn <= first.highestVcn)
        ++firstExtentRuns;
    // The count must stop short of all runs, so the check below really shows the list ending
    // early.
    ASSERT_LT(firstExtentRuns, tool.size());
    ExpectSameRuns(runs, ToolRunsInSectors({tool.begin(), tool.begin() + firstExtentRuns}, 0, spc),
                   QStringLiteral("first extent"));
}

// The runs found ahead by helpers, in list order, are the runs read one record at a time, also
// for a file whose data spans extension records; a carved file and an empty one are not asked
// for, and a record asked for out of order is read where it is asked.
TEST_F(NtfsFragmentedTest, DataRunsFoundAheadAreThoseReadOneByOne)
{
    Open(image_);
    const uint32_t spc = volume_.sectorsPerCluster;
    const uint64_t base = WorkingGeometry.ClusterBaseLba;
    FreeFileRecords();
    std::vector<uint64_t> asked;
    const uint64_t records = MftRunList.totalSectors / WorkingGeometry.SectorsPerMftRecord;
    for (uint64_t n = 0; n < records; ++n) {
        const Bytes record = ReadRecord(n);
        if (!IsNtfsFileRecord(record.data(), record.size()))
            continue;
        const uint64_t sector = SectorOf(uint32_t(n));
        // One entry per file record goes into asked; every seventh record also gets a carved entry
        // and an entry passing 0 where the others pass 1, neither of which is added to asked.
        AddFileRecord(QByteArrayView(), u"f", 'n', 1, 5, uint32_t(n), sector, RecordTimes{});
        asked.push_back(sector);
        if (n % 7 == 0) {
            AddFileRecord(QByteArrayView(), u"carved", 'n', 1, 5, uint32_t(n), sector, RecordTimes{})->kind =
                kCarvedFileKind;
            AddFileRecord(QByteArrayView(), u"empty", 'n', 0, 5, uint32_t(n), sector, RecordTimes{});
        }
    }
    ASSERT_GT(asked.size(), 20u);
    const uint64_t extents = SectorOf(InodeOf(image_, QStringLiteral("/extents.bin")));
    ASSERT_NE(std::find(asked.begin(), asked.end(), extents), asked.end());
    // The first sector is asked again at the end, after all others, to cover a record asked out of
    // list order.
    asked.push_back(asked.front());
    NtfsFileRunsAhead ahead(base, spc);
    for (const uint64_t sector : asked) {
        CarveClaimedRuns found, one;
        ahead.Add(sector, found);
        NtfsRunList runs;
        ReadFileDataRuns(base, Device(), sector, runs, spc);
        // Runs are clamped to the partition before comparison, and sparse or empty runs are left
        // out, as half-open sector ranges of start to start plus length.
        BoundFileRunList(runs, base, SourceSelection.PartitionLastLba);
        for (const NtfsRun &run : runs.runs)
            if (!run.sparse && run.length)
                one.emplace_back(run.start, run.start + run.length);
        EXPECT_EQ(found, one) << sector;
        if (sector == extents) {
            EXPECT_GT(found.size(), 200u);
        }
    }
}

// The same volume at a sector above 2^32: every sector number stays 64-bit.
TEST_F(NtfsFragmentedTest, VolumeAboveTwoTerabytes)
{
    // 2^32 + 2048 = 4294969344 sectors; at 512 bytes each the volume starts above 2 TiB, so any
    // 32-bit sector number would overflow.
    const uint64_t start = (uint64_t(1) << 32) + 2048;
    const QString big = TempPath(QStringLiteral("big.img"));
    if (!EmbedImage(image_, big, start))
        GTEST_SKIP() << "the temporary folder takes no sparse file of 2 TiB";
    Open(big, start);
    // The $MFT start must be the volume start plus mftLcn clusters of sectorsPerCluster sectors.
    EXPECT_EQ(WorkingGeometry.MftLba, start + volume_.mftLcn * volume_.sectorsPerCluster);
    const uint32_t spc = volume_.sectorsPerCluster;
    // ntfsinfo reads the unshifted image, so its runs are moved by start before they are compared.
    ExpectSameRuns(MftRunList, ToolRunsInSectors(NtfsInfoDataRuns(image_, {"-i", "0"}), start, spc),
                   QStringLiteral("$MFT"));

    const uint32_t inode = InodeOf(image_, QStringLiteral("/extents.bin"));
    NtfsRunList runs;
    ReadFileDataRuns(WorkingGeometry.ClusterBaseLba, Device(), SectorOf(inode), runs, spc);
    ExpectSameRuns(runs, ToolRunsInSectors(NtfsInfoDataRuns(image_, {"-F", "/extents.bin"}), start, spc),
                   QStringLiteral("extents.bin"));
    const ToolOutput cat = RunTool(QStringLiteral("ntfscat"), {image_, QStringLiteral("/extents.bin")});
    EXPECT_EQ(ReadThroughRuns(runs, cat.raw.size()), cat.raw);
}

// ---- 4,096-byte sectors: one record, eight protected blocks --------------------------------

TEST_F(NtfsVolumeTest, RecordOfEightProtectedBlocks)
{
    NV_REQUIRE_TOOL("mkntfs");
    NV_REQUIRE_TOOL("ntfscp");
    const QString image = TempPath(QStringLiteral("4k.img"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // An 8 MiB file, 8 << 20 = 8388608 bytes, for mkntfs to format.
        ASSERT_TRUE(f.resize(8 << 20));
    }
    // Sector and cluster size of 4096, so one MFT record fills one sector.
    ASSERT_TRUE(RunTool(QStringLiteral("mkntfs"), {"-F", "-Q", "-q", "-s", "4096", "-c", "4096", image}).Ok());
    // 3400 bytes of a repeating pattern: small enough to stay resident, large enough to reach the
    // record's last 512-byte block.
    QByteArray content(3400, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char('A' + i % 23);
    const QString source = TempPath(QStringLiteral("content.bin"));
    ASSERT_TRUE(WriteFileBytes(source, content));
    ASSERT_TRUE(RunTool(QStringLiteral("ntfscp"), {"-q", image, source, "resident.bin"}).Ok());
    const uint32_t inode = InodeOf(image, QStringLiteral("/resident.bin"));
    ASSERT_NE(inode, 0u);

    Open(image);
    ASSERT_EQ(SourceSelection.SectorSize, 4096);
    ASSERT_EQ(WorkingGeometry.SectorsPerMftRecord, 1u);
    Bytes record = ReadRecord(inode);
    const uint16_t arrayAt = Get16(record.data() + 4);
    // 9 update sequence entries: the sequence number and one saved word for each of the eight
    // 512-byte blocks of the 4096-byte record.
    ASSERT_EQ(Get16(record.data() + 6), 9);
    const uint16_t usn = Get16(record.data() + arrayAt);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(Get16(record.data() + k * 512 + 510), usn) << k;
    EXPECT_EQ(ApplyNtfsFixup(record.data(), record.size()), NtfsFixup::Applied);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(Get16(record.data() + k * 512 + 510), Get16(record.data() + arrayAt + 2 + 2 * k)) << k;
    NtfsAttribute a;
    ASSERT_TRUE(FindNtfsAttribute(record.data(), uint32_t(record.size()), kNtfsAttrData, true, a));
    ASSERT_TRUE(a.IsResident());
    // The value must end past 7 × 512 = 3584 bytes, inside the eighth block, so fixup of that
    // block is exercised.
    ASSERT_GT(a.valueOffset + a.valueLength, 7u * 512);  // the value reaches into the last block
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(record.data() + a.valueOffset), int(a.valueLength)), content);

    uint64_t m = 0, c = 0, ac = 0;
    uint32_t parent = 0;
    char16_t name[kNtfsNameUnits];
    // The record is read again and passed without ApplyNtfsFixup.
    Bytes raw = ReadRecord(inode);
    EXPECT_EQ(GetMftFileName(raw.data(), raw.size(), m, c, ac, parent, name), 1);
    EXPECT_EQ(Utf16ToQString(name), QStringLiteral("resident.bin"));
    EXPECT_EQ(parent, 5u);
}

} // namespace

// The sectors-per-cluster byte: above 0x80 a power of two, 2^(256 - v); clusters up to 2 MiB.
TEST(NtfsBootSectorValues, SectorsPerClusterUpToTwoMebibytes)
{
    // Values up to 0x80 are taken as they are; above it 2^(256 - v). 0xF4 at 512 gives 4096
    // sectors (2 MiB), 0xF7 at 4096 gives 512 (2 MiB); 0xF3 at 512 (4 MiB) and 0xF4 at 4096 (16
    // MiB) exceed the limit and give 0, as do 0x81, 0x00 and values that are not powers of two
    // such as 0x03 and 0x7F.
    const struct {
        uint8_t field;
        uint32_t sectorBytes;
        uint32_t sectors;
    } cases[] = {
        {0x01, 512, 1},     {0x08, 512, 8},     {0x80, 512, 128},   {0xFF, 512, 2},      {0xF8, 512, 256},
        {0xF4, 512, 4096},  {0xF7, 4096, 512},  {0xF3, 512, 0},     {0xF4, 4096, 0},     {0x81, 512, 0},
        {0x00, 512, 0},     {0x03, 512, 0},     {0x7F, 512, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.field));
        EXPECT_EQ(NtfsSectorsPerCluster(c.field, c.sectorBytes), c.sectors);
    }
}
