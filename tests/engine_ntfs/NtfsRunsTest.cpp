/*
 * Tests for decoding NTFS data-run pairs into run lists of sectors, for mapping records to sectors
 * through those lists, for bulk record reads from a disk image, and for the bounds applied to the
 * run lists of $MFT and of ordinary files. Pure decoding and bounding tests build lists directly.
 * The image tests write a pattern or record image to a temp file, select it with UseNtfsVolume,
 * and then read back through the shared MftRunList, WorkingGeometry and SourceSelection globals.
 * Tests that set MftRunList rely on each later caller to reset or reload it.
 */
#include "support/NtfsTestSupport.h"
#include "engine/Geometry.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QFile>

namespace {

// One run as the decoder should produce it: start and length in sectors and whether it is a hole.
struct Expected {
    uint64_t start;
    uint64_t length;
    bool sparse;
};

// Decodes the whole buffer: start offset 0 and end offset equal to its size, so the terminator or
// the buffer's end stops it.
NtfsRunsEnd Decode(const Bytes &pairs, NtfsRunList &list, uint64_t partitionStart, uint32_t spc,
                   uint64_t *clusters = nullptr)
{
    // The optional clusters pointer receives the total cluster count, checked in
    // CountsAreNotSixteenBit.
    return DecodeDataRuns(pairs.data(), pairs.size(), list, partitionStart, 0, uint32_t(pairs.size()), spc,
                          clusters);
}

TEST(NtfsRuns, DecodeCases)
{
    struct Case {
        const char *what;
        Bytes pairs;
        uint64_t partitionStart;
        uint32_t spc;
        NtfsRunsEnd end;
        std::vector<Expected> runs;
    };
    // The header's low nibble gives the length field's byte count and the high nibble gives the
    // signed offset field's byte count. Offsets are relative to the last real run's cluster. For
    // "one run", 0x21 gives a 1-byte length of 0x10 = 16 clusters = 128 sectors and a 2-byte
    // offset of 0x0100 = 256, so the start is 2048 + 256*8. In the multi-byte case, 0xF00000 is
    // -0x100000, so the second run starts back at 0. Malformed cases keep the runs decoded before
    // the fault.
    const std::vector<Case> cases = {
        {"one run", {0x21, 0x10, 0x00, 0x01, 0x00}, 2048, 8, NtfsRunsEnd::Complete, {{2048 + 256 * 8, 128, false}}},
        {"sparse first, then a run from the partition start",
         {0x01, 0x05, 0x11, 0x03, 0x10, 0x00}, 100, 2, NtfsRunsEnd::Complete,
         {{0, 10, true}, {100 + 0x10 * 2, 6, false}}},
        {"negative offset", {0x11, 0x04, 0x20, 0x11, 0x02, 0xF0, 0x00}, 0, 1, NtfsRunsEnd::Complete,
         {{0x20, 4, false}, {0x10, 2, false}}},
        {"sparse between runs keeps the last real run",
         {0x11, 0x01, 0x64, 0x01, 0x07, 0x11, 0x01, 0x32, 0x00}, 0, 8, NtfsRunsEnd::Complete,
         {{100 * 8, 8, false}, {0, 56, true}, {150 * 8, 8, false}}},
        {"multi-byte signed offsets",
         {0x31, 0x02, 0x00, 0x00, 0x10, 0x31, 0x01, 0x00, 0x00, 0xF0, 0x00}, 0, 1, NtfsRunsEnd::Complete,
         {{0x100000, 2, false}, {0x000000, 1, false}}},
        {"eight-byte fields",
         {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x00}, 0, 1, NtfsRunsEnd::Complete,
         {{uint64_t(1) << 40, 1, false}}},
        {"cluster numbers above 32 bits at 8 sectors per cluster",
         {0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 63, 8, NtfsRunsEnd::Complete,
         {{63 + (uint64_t(1) << 32) * 8, 8, false}}},
        {"no terminator: ends at the end offset", {0x11, 0x02, 0x05}, 0, 1, NtfsRunsEnd::Complete, {{5, 2, false}}},
        {"empty list", {0x00}, 0, 8, NtfsRunsEnd::Complete, {}},
        {"length field of 9 bytes", {0x11, 0x01, 0x05, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1,
         NtfsRunsEnd::Malformed, {{5, 1, false}}},
        {"offset field of 9 bytes", {0x91, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 1, NtfsRunsEnd::Malformed, {}},
        {"no length field", {0x10, 0x05, 0x00}, 0, 1, NtfsRunsEnd::Malformed, {}},
        {"fields past the end", {0x11, 0x01, 0x05, 0x33, 0x01, 0x02}, 0, 1, NtfsRunsEnd::Malformed, {{5, 1, false}}},
        {"cluster number below 0", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0x00}, 0, 1, NtfsRunsEnd::Malformed,
         {{5, 1, false}}},
        {"length that overflows in sectors",
         {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 8, NtfsRunsEnd::Malformed, {}},
        {"start that overflows",
         {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 1000, 8, NtfsRunsEnd::Malformed, {}},
        {"no sectors per cluster", {0x11, 0x01, 0x05, 0x00}, 0, 0, NtfsRunsEnd::Malformed, {}},
    };
    for (const Case &c : cases) {
        NtfsRunList list;
        // The decoder fills the list even when it returns Malformed, so the run checks below still
        // apply.
        EXPECT_EQ(Decode(c.pairs, list, c.partitionStart, c.spc), c.end) << c.what;
        ASSERT_EQ(list.Count(), c.runs.size()) << c.what;
        uint64_t offset = 0;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(list.runs[i].start, c.runs[i].start) << c.what << " run " << i;
            EXPECT_EQ(list.runs[i].length, c.runs[i].length) << c.what << " run " << i;
            EXPECT_EQ(list.runs[i].sparse, c.runs[i].sparse) << c.what << " run " << i;
            // Each run's offset is the running sum of the lengths before it, in sectors, and
            // totalSectors is the final sum.
            EXPECT_EQ(list.runs[i].offset, offset) << c.what << " run " << i;
            offset += c.runs[i].length;
        }
        EXPECT_EQ(list.totalSectors, offset) << c.what;
    }
}

TEST(NtfsRuns, EndOffsetAndRecordBoundsTheDecoding)
{
    // The pairs continue past the given end offset; the decoding does not follow them.
    const Bytes pairs = {0x11, 0x01, 0x05, 0x11, 0x01, 0x05, 0x00};
    NtfsRunList list;
    // An end offset of 3 covers only the first pair, so decoding completes before the second.
    EXPECT_EQ(DecodeDataRuns(pairs.data(), pairs.size(), list, 0, 0, 3, 1), NtfsRunsEnd::Complete);
    EXPECT_EQ(list.Count(), 1u);
    list.Clear();
    // An end offset beyond the buffer is cut to the buffer.
    EXPECT_EQ(DecodeDataRuns(pairs.data(), 5, list, 0, 0, 4096, 1), NtfsRunsEnd::Malformed);
    EXPECT_EQ(list.Count(), 1u);
    list.Clear();
    // A start offset of 9 lies past the 7-byte buffer, so the call is Malformed and yields no
    // runs.
    EXPECT_EQ(DecodeDataRuns(pairs.data(), pairs.size(), list, 0, 9, 4096, 1), NtfsRunsEnd::Malformed);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(NtfsRuns, CountsAreNotSixteenBit)
{
    // 70,000 sparse runs of one cluster (two bytes each), then one real run.
    Bytes pairs;
    // Header 0x01 has a 1-byte length and no offset field, so each pair is a sparse run of one
    // cluster.
    for (int i = 0; i < 70000; ++i) {
        pairs.push_back(0x01);
        pairs.push_back(0x01);
    }
    // The real run has a length of 2 clusters at an offset of 0x10 relative to cluster 0, because
    // no real run comes before it.
    pairs.insert(pairs.end(), {0x11, 0x02, 0x10, 0x00});
    NtfsRunList list;
    uint64_t clusters = 0;
    EXPECT_EQ(Decode(pairs, list, 0, 8, &clusters), NtfsRunsEnd::Complete);
    ASSERT_EQ(list.Count(), 70001u);
    // 70000 one-cluster holes plus the 2-cluster run give 70002 clusters, beyond the range of a
    // 16-bit counter.
    EXPECT_EQ(clusters, 70002u);
    EXPECT_EQ(list.totalSectors, 70002u * 8);
    EXPECT_EQ(list.runs.back().start, 0x10u * 8);
    EXPECT_EQ(list.runs.back().offset, 70000u * 8);
    uint64_t sector = 0;
    // Sector 70000*8 + 3 lies 3 sectors into the last run, so it maps to 0x10*8 + 3.
    EXPECT_TRUE(RunListSectorAt(list, 70000u * 8 + 3, sector));
    EXPECT_EQ(sector, 0x10u * 8 + 3);

    // A list with a limit stops at it, with a clear mark.
    NtfsRunList limited;
    // With a limit of 2000, decoding stops at 2000 runs, returns Full and sets full.
    limited.limit = 2000;
    EXPECT_EQ(Decode(pairs, limited, 0, 8), NtfsRunsEnd::Full);
    EXPECT_EQ(limited.Count(), 2000u);
    EXPECT_TRUE(limited.full);
    // After the list is full, AppendRun adds nothing and returns 0.
    EXPECT_EQ(AppendRun(limited, 1, 1, false), 0);
    EXPECT_EQ(limited.Count(), 2000u);
}

TEST(NtfsRuns, RecordToSector)
{
    // With 2 sectors per record, the list's sector offsets are 0..7, 8..11, a hole at 12..15 and
    // 16..18. The zero-length run takes no offsets.
    NtfsRunList runs;
    AppendRun(runs, 1000, 8, false);   // records 0..3
    AppendRun(runs, 0, 0, false);      // a run of no length
    AppendRun(runs, 5000, 4, false);   // records 4..5
    AppendRun(runs, 0, 4, true);       // sparse: records 6..7
    AppendRun(runs, 9000, 3, false);   // record 8 and half of 9
    struct Case {
        uint64_t record;
        int found;
        uint64_t sector;
    } cases[] = {
        {0, 1, 1000}, {3, 1, 1006}, {4, 1, 5000}, {5, 1, 5002}, {6, 0, 0}, {7, 0, 0},
        {8, 1, 9000}, {9, 1, 9002}, {10, 0, 0}, {uint64_t(1) << 63, 0, 0},
    };
    for (const Case &c : cases) {
        // The 77 is a sentinel: each miss must overwrite it with 0.
        uint64_t sector = 77;
        EXPECT_EQ(RecordToSectorInRuns(c.record, runs, 2, sector), c.found) << c.record;
        EXPECT_EQ(sector, c.sector) << c.record;
    }
    uint64_t sector = 0;
    // Zero sectors per record always gives no match.
    EXPECT_EQ(RecordToSectorInRuns(1, runs, 0, sector), 0);

    // MftRecordToSector goes through MftRunList and the working geometry.
    MftRunList = runs;
    WorkingGeometry.SectorsPerMftRecord = 2;
    EXPECT_EQ(MftRecordToSector(5, sector), 1);
    EXPECT_EQ(sector, 5002u);
    EXPECT_EQ(MftRecordToSector(10, sector), 0);
    EXPECT_EQ(sector, 0u);
    MftRunList = NtfsRunList();
}

class NtfsRunsImage : public StateTest {
protected:
    // Replaces the bad-sector question with a fixed answer of 3, so reads in these tests do not
    // stop at a prompt.
    void SetUp() override
    {
        StateTest::SetUp();
        UiHooks().badSectorQuestion = [] { return 3; };
    }
};

// Records read in bulk through runs whose lengths split records: every sector comes from where
// the runs say, sparse pieces and records beyond the runs read as zeros.
TEST_F(NtfsRunsImage, BulkReadAcrossRunBoundaries)
{
    const uint64_t sectors = 4096;
    QByteArray image(int(sectors * 512), '\0');
    // Each sector's first 8 bytes hold its sector number plus one, little-endian, so a read of 0
    // means zeros and any other value names the sector that was read.
    for (uint64_t s = 0; s < sectors; ++s) {
        char *p = image.data() + s * 512;
        for (int i = 0; i < 8; ++i)
            p[i] = char((s + 1) >> (8 * i));
    }
    const QString path = TempPath(QStringLiteral("pattern.img"));
    ASSERT_TRUE(WriteFileBytes(path, image));
    NtfsVolume v;
    v.image = path;
    v.last = sectors;
    UseNtfsVolume(v);

    // The runs total 3+5+2+7+1 = 18 sectors, which is 9 records of 2 sectors. Records 1 and 8 are
    // split across two runs.
    NtfsRunList runs;
    AppendRun(runs, 100, 3, false);    // record 0, half of record 1
    AppendRun(runs, 2000, 5, false);   // the rest of 1, records 2 and 3
    AppendRun(runs, 0, 2, true);       // record 4
    AppendRun(runs, 40, 7, false);     // records 5..7, half of 8
    AppendRun(runs, 3000, 1, false);   // the rest of 8
    std::vector<uint64_t> expected;    // sector + 1 at each position, 0 for zeros
    for (const NtfsRun &r : runs.runs)
        for (uint64_t i = 0; i < r.length; ++i)
            expected.push_back(r.sparse ? 0 : r.start + i + 1);

    const uint32_t spr = 2;
    // For first = 3, records 3..8 lie within the runs, so covered is 6. The remaining 6 records of
    // the 12 requested must read as zeros.
    for (uint64_t first : {0u, 1u, 3u, 7u}) {
        const uint32_t count = 12;
        // The buffer is filled with 0xEE, and failed starts true, so untouched bytes and a flag
        // left unset would both fail the checks.
        Bytes buffer(count * spr * 512, 0xEE);
        bool failed = true;
        const uint32_t covered = ReadMftRecords(SourceSelection.CurrentDevicePath(), runs, spr, first, count,
                                                buffer.data(), &failed);
        EXPECT_FALSE(failed);
        EXPECT_EQ(covered, uint32_t(9 - first));
        for (uint32_t s = 0; s < count * spr; ++s) {
            const uint64_t position = first * spr + s;
            const uint64_t want = position < expected.size() && s < covered * spr ? expected[position] : 0;
            EXPECT_EQ(Get64(buffer.data() + s * 512), want) << "first " << first << " sector " << s;
        }
    }
    Bytes one(spr * 512);
    // Record 9 is past the runs, a first record of 2^62 is far past them, and zero sectors per
    // record is invalid. Each of these reads covers no records.
    EXPECT_EQ(ReadMftRecords(SourceSelection.CurrentDevicePath(), runs, spr, 9, 1, one.data()), 0u);
    EXPECT_EQ(ReadMftRecords(SourceSelection.CurrentDevicePath(), runs, spr, uint64_t(1) << 62, 1, one.data()), 0u);
    EXPECT_EQ(ReadMftRecords(SourceSelection.CurrentDevicePath(), runs, 0, 0, 1, one.data()), 0u);
}

// Runs that claim sectors past the partition are cut off from the run list of $MFT.
TEST_F(NtfsRunsImage, MftRunsEndAtThePartition)
{
    // The record goes at cluster 4 (byte 4*4096, sector 32), which the volume's mftLcn points to.
    RecordBuilder r(1024, 1, 0);
    r.StandardInfo(1, 2, 3);
    r.FileName(u"$MFT", 5, kNtfsNamespaceWin32AndDos);
    // Two runs of 4 clusters: at cluster 4, and at cluster 4 + 0x7F00 (past a 64 MiB image).
    r.NonResident(kNtfsAttrData, {0x11, 0x04, 0x04, 0x21, 0x04, 0x00, 0x7F, 0x00}, 0, 7, 8 * 4096);
    const Bytes record = r.FinishProtected();
    QByteArray image(1 << 20, '\0');
    std::copy(record.begin(), record.end(), image.begin() + 4 * 4096);
    const QString path = TempPath(QStringLiteral("mft.img"));
    ASSERT_TRUE(WriteFileBytes(path, image));
    NtfsVolume v;
    v.image = path;
    v.last = 2048;
    v.mftLcn = 4;
    UseNtfsVolume(v);
    LoadMftRunList(0, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba, 8);
    // Only the first run survives: 4 clusters at 8 sectors each is 32 sectors at sector 32.
    ASSERT_EQ(MftRunList.Count(), 1u);
    EXPECT_EQ(MftRunList.runs[0].start, 32u);
    EXPECT_EQ(MftRunList.totalSectors, 32u);

    // Not a "FILE" record at MftLba: an empty list.
    LoadMftRunList(0, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba + 8, 8);
    EXPECT_TRUE(MftRunList.Empty());
    LoadMftRunList(0, SourceSelection.CurrentDevicePath(), 0, 8);
    EXPECT_TRUE(MftRunList.Empty());
}

// $MFT's $DATA in two extents: the first in record 0, the second in a record that the first
// extent holds, both named by record 0's $ATTRIBUTE_LIST.
TEST_F(NtfsRunsImage, MftDataInTwoExtents)
{
    // Each variant breaks one link between record 0's attribute list and the holder of the second
    // extent, and runs is how many runs should remain.
    struct Variant {
        const char *what;
        uint32_t holder = 3;             // record holding the second extent
        uint64_t entryVcn = 4;           // its first VCN as the list says
        uint64_t extentVcn = 4;          // its first VCN as the extent says
        uint32_t base = 0;               // the base reference of the holder
        bool holderIsFile = true;
        size_t runs = 2;
    };
    const Variant variants[] = {
        {"both extents"},
        {"holder names another base record", 3, 4, 4, 9, true, 1},
        {"holder is not a FILE record", 3, 4, 4, 0, false, 1},
        {"extent starts elsewhere than listed", 3, 4, 5, 0, true, 1},
        {"a gap before the second extent", 3, 5, 5, 0, true, 1},
        {"holder beyond the first extent", 20, 4, 4, 0, true, 1},
    };
    for (const Variant &v : variants) {
        Bytes list;
        // The list has entries for $STANDARD_INFORMATION and $DATA in record 0 at VCN 0, and a
        // second $DATA entry in the holder at entryVcn.
        for (const Bytes &e : {AttributeListEntry(0x10, 0), AttributeListEntry(0x80, 0, 0),
                               AttributeListEntry(0x80, v.holder, v.entryVcn)})
            list.insert(list.end(), e.begin(), e.end());
        RecordBuilder r0(1024, 1, 0);
        r0.StandardInfo(1, 2, 3);
        r0.Resident(kNtfsAttrAttributeList, list);
        // The first extent is 4 clusters at cluster 4, VCNs 0..3. That is sectors 32..63, holding
        // records 0..15 at 2 sectors each.
        r0.NonResident(kNtfsAttrData, {0x11, 0x04, 0x04, 0x00}, 0, 3, 8 * 4096);
        const Bytes record0 = r0.FinishProtected();
        RecordBuilder r3(1024, 1, v.holder);
        // The second extent is 4 clusters at cluster 100, sector 800. It follows the first without
        // a gap only when its VCN is 4.
        r3.NonResident(kNtfsAttrData, {0x11, 0x04, 0x64, 0x00}, v.extentVcn, v.extentVcn + 3, 0);
        Bytes holder = r3.Finish();
        // Offset 0x20 holds the holder's base record reference. Variant base 9 points it away from
        // record 0.
        Put64(holder, 0x20, v.base);
        Protect(holder, 0x30, 2, 7);
        // Changing the first byte breaks the "FILE" signature.
        if (!v.holderIsFile)
            holder[0] = 'X';

        QByteArray image(1 << 20, '\0');
        std::copy(record0.begin(), record0.end(), image.begin() + 32 * 512);
        // Holders numbered below 16 sit in the first extent at sector 32 + 2*holder. Holder 20
        // sits in the second extent at 800 + 2*4 = 808, which can only be reached after that
        // extent is known.
        const uint64_t holderSector = v.holder < 16 ? 32 + 2 * v.holder : 800 + 2 * (v.holder - 16);
        std::copy(holder.begin(), holder.end(), image.begin() + holderSector * 512);
        // The variant's index gives each pass its own image file.
        const QString path = TempPath(QStringLiteral("mft-%1.img").arg(&v - variants));
        ASSERT_TRUE(WriteFileBytes(path, image));
        NtfsVolume vol;
        vol.image = path;
        vol.last = 2048;
        vol.mftLcn = 4;
        UseNtfsVolume(vol);
        LoadMftRunList(0, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba, 8);
        ASSERT_EQ(MftRunList.Count(), v.runs) << v.what;
        EXPECT_EQ(MftRunList.runs[0].start, 32u) << v.what;
        EXPECT_EQ(MftRunList.runs[0].length, 32u) << v.what;
        if (v.runs == 2) {
            EXPECT_EQ(MftRunList.runs[1].start, 800u) << v.what;
            EXPECT_EQ(MftRunList.runs[1].length, 32u) << v.what;
            uint64_t sector = 0;
            // Record 17 lies one record past the 16 records of the first extent, so it maps to 800
            // + 2*1 = 802.
            EXPECT_EQ(MftRecordToSector(17, sector), 1);
            EXPECT_EQ(sector, 802u);
        }
    }
}

struct BoundRun {
    uint64_t start, length;
    bool sparse;
};

// Builds a list through AppendRun so that offsets and totalSectors follow the same rules as
// decoded lists.
NtfsRunList RunListOf(const std::vector<BoundRun> &runs)
{
    NtfsRunList list;
    for (const BoundRun &r : runs)
        AppendRun(list, r.start, r.length, r.sparse);
    return list;
}

// Checks each run's fields, its running offset and the total, so that cut runs must also leave
// offsets and totals consistent.
void ExpectRuns(const NtfsRunList &list, const std::vector<BoundRun> &want)
{
    ASSERT_EQ(list.Count(), want.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(list.runs[i].start, want[i].start) << i;
        EXPECT_EQ(list.runs[i].length, want[i].length) << i;
        EXPECT_EQ(list.runs[i].sparse, want[i].sparse) << i;
        EXPECT_EQ(list.runs[i].offset, offset) << i;
        offset += want[i].length;
    }
    EXPECT_EQ(list.totalSectors, offset);
}

// The bounds of $MFT's runs: repeats become holes, the list ends at a sparse run or one past
// the partition, and it is cut at the allocated size and at the partition's sectors.
TEST(NtfsRuns, MftRunListBounds)
{
    using Run = BoundRun;
    // The arguments are dataSectors, the allocated size in sectors, and start and end, the
    // partition's sector range. A zero allocated size or zero end applies no such bound. For "cut
    // at the allocated size", 40 - 32 leaves 8 sectors of the second run. For "cut at the
    // partition's sectors", 32 + 968 = 1000. For "repeats become holes", runs overlapping sectors
    // 100..131 become sparse, and 132..139 stays.
    const struct {
        const char *what;
        std::vector<Run> runs;
        uint64_t dataSectors, start, end;
        std::vector<Run> want;
    } rows[] = {
        {"within every bound", {{100, 32, false}, {300, 32, false}}, 64, 0, 1000,
         {{100, 32, false}, {300, 32, false}}},
        {"cut at the allocated size", {{100, 32, false}, {300, 32, false}}, 40, 0, 1000,
         {{100, 32, false}, {300, 8, false}}},
        {"no allocated size known", {{100, 32, false}, {300, 32, false}}, 0, 0, 0,
         {{100, 32, false}, {300, 32, false}}},
        {"repeats become holes", {{100, 32, false}, {0, 1000, false}, {110, 4, false}, {132, 8, false}}, 0, 0, 0,
         {{100, 32, false}, {0, 1000, true}, {0, 4, true}, {132, 8, false}}},
        {"cut at the partition's sectors", {{100, 32, false}, {0, 1000, false}, {0, 1000, false}}, 0, 0, 1000,
         {{100, 32, false}, {0, 968, true}}},
        {"ends before a sparse run", {{100, 32, false}, {0, 8, true}, {300, 8, false}}, 0, 0, 1000,
         {{100, 32, false}}},
        {"ends before a run past the partition", {{1100, 32, false}, {1990, 20, false}}, 0, 1000, 2000,
         {{1100, 32, false}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        NtfsRunList list = RunListOf(row.runs);
        // Bounds the list in place. The expected rows also show that dropped runs take all later
        // runs with them.
        BoundMftRunList(list, row.dataSectors, row.start, row.end);
        ExpectRuns(list, row.want);
    }
}

// The bounds of a file's runs: it ends before a run outside the volume or one after which the
// runs would hold more than the volume; holes of any length stay.
TEST(NtfsRuns, FileRunListBounds)
{
    using Run = BoundRun;
    // Here end is exclusive: a run at 2000 is outside, and a run ending at 2000 is inside. Leading
    // holes stay even before start. In "more than the volume", 600 + 400 equals the volume's 1000
    // sectors, so the next run is dropped although it overlaps the first. A zero end applies no
    // bound.
    const struct {
        const char *what;
        std::vector<Run> runs;
        uint64_t start, end;
        std::vector<Run> want;
    } rows[] = {
        {"within the volume", {{1100, 32, false}, {0, 1u << 30, true}, {1968, 32, false}}, 1000, 2000,
         {{1100, 32, false}, {0, 1u << 30, true}, {1968, 32, false}}},
        {"a run past the end", {{1100, 32, false}, {1990, 20, false}, {1200, 8, false}}, 1000, 2000,
         {{1100, 32, false}}},
        {"a run at the end", {{1100, 32, false}, {2000, 1, false}}, 1000, 2000, {{1100, 32, false}}},
        {"a run before the start", {{0, 8, true}, {900, 8, false}}, 1000, 2000, {{0, 8, true}}},
        {"the whole volume", {{1000, 1000, false}}, 1000, 2000, {{1000, 1000, false}}},
        {"more than the volume", {{1000, 600, false}, {1000, 400, false}, {1000, 1, false}}, 1000, 2000,
         {{1000, 600, false}, {1000, 400, false}}},
        {"no bound", {{5000, 32, false}}, 1000, 0, {{5000, 32, false}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        NtfsRunList list = RunListOf(row.runs);
        BoundFileRunList(list, row.start, row.end);
        ExpectRuns(list, row.want);
    }
}

// A file's runs that claim more than its allocated size are cut at it.
TEST_F(NtfsRunsImage, FileRunsEndAtTheAllocatedSize)
{
    const struct {
        const char *what;
        // With 8-sector clusters, 4097 bytes rounds to 8192 = 2 clusters = 16 sectors, and 10
        // bytes rounds to 1 cluster = 8 sectors.
        uint64_t dataSize;  // the allocated size is the next 4096 up
        uint64_t sectors;
    } rows[] = {
        {"runs match the allocation", 5 * 4096, 40},
        {"runs claim more", 4096 + 1, 16},
        {"one cluster", 10, 8},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        RecordBuilder r(1024, 1, 40);
        r.StandardInfo(1, 2, 3);
        r.FileName(u"big.bin", 5, kNtfsNamespaceWin32);
        // 2 clusters at 100, 3 clusters at 300.
        r.NonResident(kNtfsAttrData, {0x11, 0x02, 0x64, 0x21, 0x03, 0xC8, 0x00, 0x00}, 0, 4, row.dataSize);
        const Bytes record = r.FinishProtected();
        QByteArray image(1 << 20, '\0');
        std::copy(record.begin(), record.end(), image.begin() + 64 * 512);
        const QString path = TempPath(QStringLiteral("file-runs.img"));
        ASSERT_TRUE(WriteFileBytes(path, image));
        NtfsVolume v;
        v.image = path;
        v.last = 2048;
        UseNtfsVolume(v);
        NtfsRunList runs;
        // The record is read from sector 64, where it was copied, and the first run starts at
        // 100*8 = 800 sectors.
        ReadFileDataRuns(0, SourceSelection.CurrentDevicePath(), 64, runs, 8);
        EXPECT_EQ(runs.totalSectors, row.sectors);
        ASSERT_FALSE(runs.Empty());
        EXPECT_EQ(runs.runs[0].start, 800u);
    }
}

} // namespace
