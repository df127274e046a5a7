// The virtual disk readers on files made by qemu-img and qemu-io (tests/fixtures/build_virtual.py):
// every sector read through the reader equals the raw image's.
#include "VirtualTestSupport.h"

#include "diskio/SectorReader.h"
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VhdxImage.h"
#include "diskio/virtual/VmdkImage.h"
#include "engine/PartitionTable.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One fixture file and the kind letter ProbeVirtualDisk must report for it; the same letter then
// picks the opened source through OpenedVirtualDisk.
struct FormatCase {
    const char *file;
    char kind;
};

// Runs EverySectorEqualsTheRawImage once for each FormatCase listed in the Formats instantiation
// below.
class VirtualFormatTest : public StateTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(VirtualFormatTest, EverySectorEqualsTheRawImage)
{
    const FormatCase c = GetParam();
    const QString path = VirtualFixture(c.file);
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/") + c.file);
    const VirtualDiskProbe probe = ProbeVirtualDisk(path);
    ASSERT_EQ(probe.kind, c.kind);
    // For kind 'N' the probe's result is not checked; the VMDK reader is opened again directly
    // instead, and it must succeed with a type other than "Damaged". Every other kind must probe
    // with result 1.
    if (c.kind == 'N') {
        ASSERT_EQ(VmdkReader().Open(path), 1);
        EXPECT_NE(VmdkReader().TypeText(), QStringLiteral("Damaged"));
    } else {
        ASSERT_EQ(probe.result, 1);
    }
    SectorSource *source = OpenedVirtualDisk(c.kind);
    ASSERT_NE(source, nullptr);
    // Compares every sector the source yields with the file of the same name plus ".raw" that sits
    // beside the fixture.
    ExpectSameSectors(*source, path + QStringLiteral(".raw"));
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualFormatTest,
                         ::testing::Values(FormatCase{"disk.qcow", 'C'}, FormatCase{"disk.qcow2", 'C'},
                                           FormatCase{"disk.qed", 'Q'}, FormatCase{"dynamic.vdi", 'D'},
                                           FormatCase{"static.vdi", 'D'}, FormatCase{"fixed.vhd", 'H'},
                                           FormatCase{"dynamic.vhd", 'H'}, FormatCase{"disk.vhdx", 'X'},
                                           FormatCase{"sparse.vmdk", 'N'}, FormatCase{"zeroed.vmdk", 'N'},
                                           FormatCase{"flat.vmdk", 'N'},
                                           FormatCase{"split-sparse.vmdk", 'N'}, FormatCase{"split-flat.vmdk", 'N'},
                                           FormatCase{"v3.qcow2", 'C'}, FormatCase{"zlib.qcow2", 'C'},
                                           FormatCase{"zstd.qcow2", 'C'}, FormatCase{"compressed.qcow2", 'C'},
                                           FormatCase{"compressed.qcow", 'C'}, FormatCase{"disk.parallels", 'E'},
                                           FormatCase{"chain-top.qcow2", 'C'}, FormatCase{"over-raw.qcow2", 'C'},
                                           FormatCase{"over-v2.qcow2", 'C'}, FormatCase{"over.qed", 'Q'},
                                           FormatCase{"delta.vmdk", 'N'}, FormatCase{"stream.vmdk", 'N'},
                                           FormatCase{"mbr-zstd.qcow2", 'C'}, FormatCase{"mbr-stream.vmdk", 'N'},
                                           FormatCase{"mbr.parallels", 'E'}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes '_': "split-sparse.vmdk" becomes
                             // "split_sparse_vmdk". Two file names that differ only in such
                             // characters would produce the same test name.
                             std::string name = info.param.file;
                             // The cast to unsigned char keeps std::isalnum defined for bytes
                             // above 0x7F.
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

class VirtualReaderTest : public StateTest {};

TEST_F(VirtualReaderTest, RequestsPastTheDiskEndAreShortAndZeroed)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    ASSERT_EQ(ProbeVirtualDisk(VirtualFixture("disk.qcow2")).result, 1);
    SectorSource *source = OpenedVirtualDisk('C');
    ASSERT_NE(source, nullptr);
    // Index of the disk's final sector; every request below is placed relative to it.
    const uint64_t last = source->SectorCount() - 1;
    // Filled with 'x' so that any byte the reader zeroes shows up as 0.
    std::vector<char> buf(4 * 512, 'x');
    // Only the first of the four sectors lies inside the disk, so the read is Short. Byte 600
    // falls in the second sector (600 / 512 = 1), which lies past the end, and it must read as
    // zero.
    EXPECT_EQ(source->Read(last, 4, buf.data()), SourceRead::Short);
    EXPECT_EQ(buf[600], 0);
    // A request that starts wholly past the end is Short too, not Failed.
    EXPECT_EQ(source->Read(last + 10, 1, buf.data()), SourceRead::Short);
    EXPECT_EQ(source->Read(last, 1, buf.data()), SourceRead::Ok);
    // The byte reader itself: a read ending at the disk's end succeeds, one byte further fails.
    VirtualDiskReader &reader = VirtualDiskReaderFor('C');
    // The byte reader's offsets are in bytes: last * 512 + 512 ends exactly at the disk's end and
    // returns 1, while starting one byte later overruns by one byte and returns 0.
    EXPECT_EQ(reader.Read(last * 512, 512, buf.data()), 1);
    EXPECT_EQ(reader.Read(last * 512 + 1, 512, buf.data()), 0);
    // Once the disks are closed, the source for the kind is gone and comes back as nullptr.
    CloseVirtualDisks();
    EXPECT_EQ(OpenedVirtualDisk('C'), nullptr);
}

TEST_F(VirtualReaderTest, ProbingStopsAtAFileThatCannotBeOpened)
{
    // A path that cannot be opened gives result 3 and leaves kind at 0, so no reader is chosen.
    const VirtualDiskProbe missing = ProbeVirtualDisk(TempPath("missing.vdi"));
    EXPECT_EQ(missing.result, 3);
    EXPECT_EQ(missing.kind, 0);
    // A file another program holds a write lock on is refused as in use.
    const QString locked = TempPath("locked.qcow2");
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    ASSERT_TRUE(QFile::copy(VirtualFixture("disk.qcow2"), locked));
    {
        const HeldWriteLock hold(locked);
        EXPECT_EQ(ProbeVirtualDisk(locked).result, 3);
    }
    EXPECT_EQ(ProbeVirtualDisk(locked).result, 1);
}

TEST(ClusterTableCacheTest, TheLeastRecentlyUsedTableIsReplacedAndLoadedAgain)
{
    ClusterTableCache cache;
    // The budget is three tables' worth of four 8-byte entries, which is why Tables() settles at 3
    // below.
    cache.Reset(4, 3 * 4 * sizeof(uint64_t));
    std::vector<uint64_t> loads;
    // Fills every entry with its key so a table's source can be checked, and reports failure only
    // for key 99.
    auto load = [&](uint64_t key, std::vector<uint64_t> &e) {
        loads.push_back(key);
        for (uint64_t &v : e)
            v = key;
        return key != 99;
    };
    // Trace: 1, 2 and 3 load; 1 is a hit and becomes the newest; 4 evicts 2, the oldest; 1 hits
    // again; 2 loads again and evicts 3.
    for (uint64_t key : {1, 2, 3, 1, 4, 1, 2})
        ASSERT_NE(cache.Get(key, load), nullptr);
    // 2 was the oldest when 4 came, so it is loaded again; 1 stayed.
    EXPECT_EQ(loads, (std::vector<uint64_t>{1, 2, 3, 4, 2}));
    EXPECT_EQ(cache.Tables(), 3u);
    // Entry 3 is the fourth and last entry of the table, which must hold the key it was loaded
    // for.
    EXPECT_EQ((*cache.Get(4, load))[3], 4u);
    EXPECT_EQ(cache.Get(99, load), nullptr);
    // Asked again, the failed key still returns nullptr.
    EXPECT_EQ(cache.Get(99, load), nullptr);
}

// A table that cannot be read is tried once for the life of the open, and trying it leaves the
// tables read before in place.
TEST(ClusterTableCacheTest, AFailedLoadIsRememberedAndEvictsNothing)
{
    ClusterTableCache cache;
    // Room for two tables only, so a failed load that took a slot would push out 1 or 2.
    cache.Reset(4, 2 * 4 * sizeof(uint64_t));
    std::vector<uint64_t> loads;
    auto load = [&](uint64_t key, std::vector<uint64_t> &e) {
        loads.push_back(key);
        e.assign(e.size(), key);
        return key < 90;
    };
    ASSERT_NE(cache.Get(1, load), nullptr);
    ASSERT_NE(cache.Get(2, load), nullptr);
    // Each failing key is asked three times, but loads shows it tried once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.Get(99, load), nullptr);
        EXPECT_EQ(cache.Get(98, load), nullptr);
    }
    // Both earlier tables are still cached: these gets add nothing to loads.
    ASSERT_NE(cache.Get(1, load), nullptr);
    ASSERT_NE(cache.Get(2, load), nullptr);
    EXPECT_EQ(loads, (std::vector<uint64_t>{1, 2, 99, 98}));
    EXPECT_EQ(cache.Tables(), 2u);
    EXPECT_EQ(cache.FailedTables(), 2u);
    // A new open forgets them.
    cache.Reset(4, 2 * 4 * sizeof(uint64_t));
    // After Reset the failure is forgotten, so 99 is loaded again, making the fifth load.
    EXPECT_EQ(cache.Get(99, load), nullptr);
    EXPECT_EQ(loads.back(), 99u);
    EXPECT_EQ(loads.size(), 5u);
}

}  // namespace

namespace {

// 4500 MiB disks of two-gigabyte extents (three files each) with writes around the extent ends.
TEST_F(VirtualReaderTest, TwoGigabyteExtentsAcrossTheirEnds)
{
    for (const char *name : {"big/twoGbMaxExtentSparse.vmdk", "big/twoGbMaxExtentFlat.vmdk"}) {
        NV_REQUIRE_FIXTURE(QStringLiteral("virtual/") + QString::fromLatin1(name));
        ASSERT_EQ(VmdkReader().Open(VirtualFixture(name)), 1) << name;
        SectorSource *source = OpenedVirtualDisk('N');
        ASSERT_NE(source, nullptr);
        QFile raw(VirtualFixture("big/big.raw"));
        ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
        ASSERT_EQ(source->SectorCount(), uint64_t(raw.size()) / 512);
        // Sectors in one MiB (2048 × 512 bytes); the start points below are given in MiB.
        const uint64_t mib = 2048;
        // Each read spans 4 MiB plus 13 sectors, so the starts at 2046 MiB and 4094 MiB cross the
        // 2048 MiB and 4096 MiB marks, while 2040 and 4090 MiB stop just short of them.
        for (uint64_t start : {uint64_t(0), 2040 * mib, 2046 * mib, 4090 * mib, 4094 * mib, 4496 * mib}) {
            const uint32_t count = 4 * mib + 13;
            // Clamps at the disk's end. With the 4500 MiB disk, the start at 4496 MiB leaves 8192
            // sectors, fewer than the 8205 asked for.
            const uint32_t n = uint32_t(std::min<uint64_t>(count, source->SectorCount() - start));
            std::vector<char> got(size_t(n) * 512), want(size_t(n) * 512);
            ASSERT_EQ(source->Read(start, n, got.data()), SourceRead::Ok) << name << " " << start;
            raw.seek(qint64(start * 512));
            ASSERT_EQ(raw.read(want.data(), qint64(want.size())), qint64(want.size()));
            EXPECT_TRUE(got == want) << name << " at sector " << start;
        }
    }
}

TEST_F(VirtualReaderTest, StreamOptimizedOpensWithItsTypeAndReads)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/stream.vmdk"));
    const VirtualDiskProbe probe = ProbeVirtualDisk(VirtualFixture("stream.vmdk"));
    EXPECT_EQ(probe.kind, 'N');
    // The probe alone only names the kind; the type text is read from the VMDK reader after a
    // direct open.
    ASSERT_EQ(VmdkReader().Open(VirtualFixture("stream.vmdk")), 1);
    EXPECT_EQ(VmdkReader().TypeText(), QStringLiteral("streamOptimized"));
    std::vector<char> buf(512);
    EXPECT_EQ(VmdkReader().Read(0, 512, buf.data()), 1);
}

TEST(VmdkDescriptorTest, LinesAndTheirKeys)
{
    // The indented extent line is not counted, so four extents remain: the RW/FLAT line, RDONLY,
    // NOACCESS/ZERO, and the line ending in "\r\n". createType drops the text after its closing
    // quote, and a quoted file name keeps its space.
    const QByteArray text = "# Disk DescriptorFile\nversion=1\ncreateType=\"twoGbMaxExtentFlat\" extra\n"
                            "RW 4192256 FLAT \"a b-f001.vmdk\" 0\n"
                            "  RW 100 FLAT \"indented.vmdk\" 0\n"
                            "RDONLY 2048 SPARSE \"s.vmdk\"\n"
                            "NOACCESS 10 ZERO \"\"\n"
                            "RW 8 FLAT \"raw.img\" 2048\r\n"
                            "ddb.x = \"1\"\n";
    const VmdkDescriptor d = ParseVmdkDescriptor(text);
    EXPECT_EQ(d.createType, QStringLiteral("twoGbMaxExtentFlat"));
    ASSERT_EQ(d.extents.size(), 4u);
    EXPECT_EQ(d.extents[0].fileName, QStringLiteral("a b-f001.vmdk"));
    EXPECT_EQ(d.extents[0].sectors, 4192256u);
    EXPECT_EQ(d.extents[0].type, QStringLiteral("FLAT"));
    EXPECT_EQ(d.extents[1].access, QStringLiteral("RDONLY"));
    EXPECT_EQ(d.extents[1].type, QStringLiteral("SPARSE"));
    EXPECT_EQ(d.extents[2].type, QStringLiteral("ZERO"));
    // The offset column of the CRLF-ended line still parses, so the carriage return does not spoil
    // the last field.
    EXPECT_EQ(d.extents[3].offset, 2048u);

    // An embedded descriptor ends at its fourth zero byte.
    QByteArray embedded = "createType=\"monolithicSparse\"\n";
    // Three zero bytes come before the kept extent line and one after it; that fourth zero ends
    // the text, so the "x" line is never read.
    embedded += QByteArray("\0\0\0", 3) + "RW 5 FLAT \"kept.vmdk\" 0\n" + QByteArray(1, '\0') + "RW 9 FLAT \"x\" 0\n";
    const VmdkDescriptor e = ParseVmdkDescriptor(embedded);
    EXPECT_EQ(e.createType, QStringLiteral("monolithicSparse"));
    ASSERT_EQ(e.extents.size(), 1u);
    EXPECT_EQ(e.extents[0].fileName, QStringLiteral("kept.vmdk"));
}

TEST(VhdxHeaderTest, TheCurrentHeader)
{
    // Writes sequence and logOffset both into the fields and into the raw bytes of kept at 8 and
    // 72, so a check on either one sees the same values.
    auto header = [](uint64_t sequence, uint64_t logOffset, bool valid) {
        VhdxHeader h;
        h.valid = valid;
        h.sequence = sequence;
        h.logOffset = logOffset;
        std::memcpy(h.kept + 8, &sequence, 8);
        std::memcpy(h.kept + 72, &logOffset, 8);
        return h;
    };
    VhdxHeader current;
    // With both headers valid, the higher sequence wins whichever side it is on.
    ASSERT_EQ(PickVhdxHeader(header(5, 1 << 20, true), header(7, 2 << 20, true), &current), 1);
    EXPECT_EQ(current.sequence, 7u);
    ASSERT_EQ(PickVhdxHeader(header(9, 1 << 20, true), header(7, 2 << 20, true), &current), 1);
    EXPECT_EQ(current.sequence, 9u);
    // Equal sequences whose log offsets differ cannot be told apart, so the pick returns 2.
    EXPECT_EQ(PickVhdxHeader(header(5, 1 << 20, true), header(5, 2 << 20, true), &current), 2);
    // Equal sequences with identical content are accepted as one header.
    ASSERT_EQ(PickVhdxHeader(header(5, 1 << 20, true), header(5, 1 << 20, true), &current), 1);
    // An invalid header is passed over even though its sequence is higher.
    ASSERT_EQ(PickVhdxHeader(header(5, 1 << 20, false), header(3, 2 << 20, true), &current), 1);
    EXPECT_EQ(current.sequence, 3u);
    // With neither header valid there is nothing to pick, and the result is 2.
    EXPECT_EQ(PickVhdxHeader(header(5, 1 << 20, false), header(3, 2 << 20, false), &current), 2);
}

}  // namespace

namespace {

class VirtualSourceTest : public StateTest {
protected:
    // The virtual disk as the current source, the way the source tree marks one.
    void UseVirtual(char kind)
    {
        SourceSelection.IsVirtualDisk = 1;
        SourceSelection.VirtualDiskKind = kind;
        SourceSelection.IsImageSource = 0;
        SourceSelection.SectorSize = 512;
        SourceSelection.PartitionLastLba = 0;
    }
};

TEST_F(VirtualSourceTest, ReadSectorsServesTheOpenedDisk)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/dynamic.vhd"));
    ASSERT_EQ(ProbeVirtualDisk(VirtualFixture("dynamic.vhd")).kind, 'H');
    UseVirtual('H');
    const QByteArray raw = ReadFileBytes(VirtualFixture("dynamic.vhd.raw"));
    QByteArray got(raw.size(), 'x');
    // Reads the whole disk in 2048-sector (1 MiB) requests; a nonzero result means success.
    for (qsizetype at = 0; at < raw.size(); at += 2048 * 512)
        ASSERT_NE(ReadSourceSectors(uint64_t(at / 512), 2048, got.data() + at), 0) << at;
    EXPECT_TRUE(got == raw);
    // Past the disk's end the request fails; nothing open for the kind fails too.
    std::vector<char> buf(512);
    // Unlike SectorSource::Read, which reports Short, this one-sector request just past the end
    // returns 0.
    EXPECT_EQ(ReadSourceSectors(uint64_t(raw.size() / 512), 1, buf.data()), 0);
    CloseVirtualDisks();
    EXPECT_EQ(ReadSourceSectors(0, 1, buf.data()), 0);
}

TEST_F(VirtualSourceTest, PartitionsOfAVirtualDiskAreTheRawDisks)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr.qcow2"));
    // Collects the text of every item the partition reader reports; returning nullptr creates no
    // tree item.
    auto list = [] {
        QStringList items;
        ReadPartitionTable(0, 0, 1, [&](const QString &text) -> PartitionTreeItem {
            items << text;
            return nullptr;
        });
        return items;
    };
    // The reference listing comes from disk-mbr.img mapped in as physical drive 0; each virtual
    // disk selected after this must list the same partitions.
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), FixturePath("disk-mbr.img"));
    SourceSelection.CurrentDiskIndex = 0;
    const QStringList raw = list();
    ASSERT_FALSE(raw.isEmpty());
    for (const char *name : {"mbr.qcow2", "mbr.vhd"}) {
        const VirtualDiskProbe probe = ProbeVirtualDisk(VirtualFixture(name));
        ASSERT_EQ(probe.result, 1) << name;
        UseVirtual(probe.kind);
        EXPECT_EQ(list(), raw) << name;
    }
}

// A request whose first part lies in a compressed cluster that cannot be inflated fails as a
// whole, though its later parts (a gap and a written cluster) are read; the failed part reads as
// zeros.
TEST_F(VirtualSourceTest, AnEarlierFailedPartIsNotHiddenByLaterOnes)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/compressed.qcow2"));
    QByteArray bytes = ReadFileBytes(VirtualFixture("compressed.qcow2"));
    // The stream of the cluster before 4 MiB (L2 entry 63 of the first table) damaged.
    const uint64_t l2 = qFromBigEndian<quint64>(bytes.constData() + qFromBigEndian<quint64>(bytes.constData() + 40))
                        & 0x00FFFFFFFFFFFE00ull;
    const uint64_t entry = qFromBigEndian<quint64>(bytes.constData() + l2 + 63 * 8);
    // Bit 62 marks the entry as compressed.
    ASSERT_TRUE(entry & (uint64_t(1) << 62));
    // The low 54 bits of the entry are taken as the file offset of the compressed stream.
    const uint64_t at = entry & ((uint64_t(1) << 54) - 1);
    // Overwrites 64 bytes starting 4 bytes into the stream, so inflating that cluster fails.
    for (int i = 0; i < 64; ++i)
        bytes[qsizetype(at) + 4 + i] = char(0xEE);
    ASSERT_EQ(ProbeVirtualDisk(WriteTemp(QStringLiteral("compressed.qcow2"), bytes)).result, 1);
    SectorSource *source = OpenedVirtualDisk('C');
    const uint64_t mib = 2048;
    std::vector<char> buf(size_t(mib + 256) * 512, 'x');
    // Starts 128 sectors before 4 MiB and runs 1 MiB + 256 sectors, so its first part lies in the
    // damaged cluster.
    EXPECT_EQ(source->Read(4 * mib - 128, uint32_t(mib + 256), buf.data()), SourceRead::Failed);
    EXPECT_EQ(buf[0], 0);
    // Index (mib + 128) × 512 of the buffer is the sector at exactly 5 MiB, a written cluster that
    // still arrives in the buffer.
    EXPECT_EQ(uint8_t(buf[(mib + 128) * 512]), 0x66);
    // Requests that avoid the damaged cluster still read Ok.
    EXPECT_EQ(source->Read(5 * mib, 128, buf.data()), SourceRead::Ok);
    EXPECT_EQ(source->Read(4 * mib + 1, 1000, buf.data()), SourceRead::Ok);
}

TEST_F(VirtualSourceTest, AShortFlatExtentFails)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/flat.vmdk"));
    ASSERT_TRUE(QFile::copy(VirtualFixture("flat.vmdk"), TempPath("flat.vmdk")));
    QByteArray extent = ReadFileBytes(VirtualFixture("flat-flat.vmdk"));
    // Cuts 4196 bytes off the extent copy, while the descriptor copied beside it still declares
    // the full size, so SectorCount is unchanged.
    extent.truncate(extent.size() - 4096 - 100);
    ASSERT_TRUE(WriteFileBytes(TempPath("flat-flat.vmdk"), extent));
    ASSERT_EQ(VmdkReader().Open(TempPath("flat.vmdk")), 1);
    SectorSource *source = OpenedVirtualDisk('N');
    const uint64_t last = source->SectorCount();
    std::vector<char> buf(16 * 512, 'x');
    // The last 16 sectors (8192 bytes) cover the missing tail, so the read fails and the missing
    // bytes come back as zeros.
    EXPECT_EQ(source->Read(last - 16, 16, buf.data()), SourceRead::Failed);
    EXPECT_EQ(buf.back(), 0);
    // This read ends 48 sectors (24576 bytes) before the end, well clear of the 4196 missing
    // bytes.
    EXPECT_EQ(source->Read(last - 64, 16, buf.data()), SourceRead::Ok);
}

}  // namespace

namespace {

// A raw extent opened directly: by a ".vmdk" name in any case, or a name without a dot.
TEST_F(VirtualReaderTest, RawFlatExtentsOpenByTheirName)
{
    QByteArray raw(64 * 512, '\0');
    // Byte 7 of each sector holds its index plus one, so the data read shows which sector it came
    // from.
    for (int s = 0; s < 64; ++s)
        raw[s * 512 + 7] = char(s + 1);
    const struct {
        const char *name;
        int result;
    } cases[] = {{"RAW.VMDK", 1}, {"plain", 1}, {"disk.vmdk", 1}, {"disk.img", 2}, {"dots.in.name", 2}};
    for (const auto &c : cases) {
        const QString path = TempPath(QString::fromLatin1(c.name));
        ASSERT_TRUE(WriteFileBytes(path, raw));
        EXPECT_EQ(VmdkReader().Open(path), c.result) << c.name;
        if (c.result != 1)
            continue;
        // The same reader object serves Open, TypeText and Read, so these calls see the file that
        // was just opened.
        EXPECT_EQ(VmdkReader().TypeText(), QStringLiteral("flat"));
        std::vector<char> buf(512);
        ASSERT_EQ(VmdkReader().Read(40, 512, buf.data()), 1);
        EXPECT_EQ(buf[7], char(41));
    }
}

}  // namespace
