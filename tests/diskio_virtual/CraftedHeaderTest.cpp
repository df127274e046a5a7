// Crafted headers of every format: each value that serves as a divisor, a shift, a size or an
// offset is set out of range, and Open must refuse the file (2) without reading out of bounds.
#include "support/VirtualImages.h"
#include "VirtualTestSupport.h"

#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"

#include <QtEndian>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each helper writes one value at byte offset at inside b, in place, as big- or little-endian; the
// caller must keep at plus the value's width within b.size(), since b.data() + at is written
// directly.
void Be32(Bytes &b, size_t at, uint32_t v) { qToBigEndian<quint32>(v, b.data() + at); }
void Be64(Bytes &b, size_t at, uint64_t v) { qToBigEndian<quint64>(v, b.data() + at); }
void Le32(Bytes &b, size_t at, uint32_t v) { qToLittleEndian<quint32>(v, b.data() + at); }
void Le64(Bytes &b, size_t at, uint64_t v) { qToLittleEndian<quint64>(v, b.data() + at); }

// Valid files of each format, small enough to write per case.
Bytes Qcow2File()
{
    // 256 KiB of zeros holding a version 2 header. With 64 KiB clusters an L2 table holds 8192
    // entries and maps 512 MiB, so one L1 entry covers the 40 MiB disk. That entry, at 0x30000, is
    // zero, which leaves every cluster unmapped.
    Bytes b(0x40000, 0);
    Be32(b, 0, 0x514649FB);
    Be32(b, 4, 2);
    Be32(b, 20, 16);           // 64 KiB clusters
    Be64(b, 24, 40 << 20);     // disk size
    Be32(b, 36, 1);            // L1 entries
    Be64(b, 40, 0x30000);      // L1 offset
    return b;
}

Bytes Qcow1File()
{
    // 4 KiB clusters with 9 L2 bits give 512 entries of 4 KiB, 2 MiB per L1 entry, so the 4 MiB
    // disk needs two L1 entries. They sit at 0x1000 and stay zero.
    Bytes b(0x10000, 0);
    Be32(b, 0, 0x514649FB);
    Be32(b, 4, 1);
    Be64(b, 24, 4 << 20);
    b[32] = 12;                // cluster bits
    b[33] = 9;                 // L2 bits: each L1 entry covers 2 MiB
    Be64(b, 40, 0x1000);
    return b;
}

Bytes QedFile()
{
    // Tables of 4 clusters of 64 KiB are 256 KiB, 32768 entries each. The L1 table at 0x10000
    // therefore ends at 0x50000, the file's exact end, so moving it to 0x20000 (qed_l1_past_end)
    // pushes its end 64 KiB past the file.
    Bytes b(0x50000, 0);
    Le32(b, 0, 0x00444551);
    Le32(b, 4, 0x10000);       // cluster size
    Le32(b, 8, 4);             // table size in clusters
    Le64(b, 40, 0x10000);      // L1 offset
    Le64(b, 48, 40 << 20);     // image size
    return b;
}

Bytes VdiFile()
{
    // 40 blocks of 1 MiB give the 40 MiB disk. The map of 40 four-byte entries spans bytes 512 to
    // 672, below the data offset of 1024; qed-style cases below move one bound to cross the other.
    Bytes b(0x1000, 0);
    Le32(b, 64, 0xBEDA107F);
    Le32(b, 68, 0x00010001);
    Le32(b, 72, 400);          // header size
    Le32(b, 340, 512);         // block map offset
    Le32(b, 344, 1024);        // data offset
    Le64(b, 368, 40 << 20);    // disk size
    Le32(b, 376, 1 << 20);     // block size
    Le32(b, 384, 40);          // blocks
    // Every map entry is 0xFFFFFFFF, so no block has data and each sector of the valid file is
    // expected to read as zeros.
    for (int i = 0; i < 40; ++i)
        Le32(b, 512 + 4 * i, 0xFFFFFFFF);
    return b;
}

Bytes FromQByteArray(const QByteArray &a)
{
    // The bytes are copied, so a case can change its copy without touching the QByteArray it came
    // from.
    return Bytes(a.begin(), a.end());
}

Bytes VhdFile()
{
    // Sector 3 carries the known bytes that SectorBytes(3, 1) makes; the rest of the built VHD
    // stays as BuildVhd leaves it.
    SectorMap m;
    m[3] = SectorBytes(3, 1);
    return FromQByteArray(BuildVhd(1 << 20, 64 << 10, 3, m));
}

// The dynamic header follows the footer copy at 512; the table is at 1536.
void VhdDynamic32(Bytes &b, size_t at, uint32_t v) { Be32(b, 512 + at, v); }

void VhdType(Bytes &b, uint32_t type)
{
    // The type is written both into the copy at the start and into the footer in the last 512
    // bytes, so the case does not depend on which copy the reader checks.
    Be32(b, 60, type);
    Be32(b, b.size() - 512 + 60, type);
}

Bytes HdsFile()
{
    // Sector 40 holds the bytes of SectorBytes(40, 2), as in the chain tests, inside a file built
    // by BuildHds.
    SectorMap m;
    m[40] = SectorBytes(40, 2);
    return FromQByteArray(BuildHds(16, 8, m));
}

Bytes Fixture(const char *name)
{
    // Reads the whole fixture. The tests only call this after NV_REQUIRE_FIXTURE has passed for
    // the fixture set.
    const QByteArray bytes = ReadFileBytes(VirtualFixture(QString::fromLatin1(name)));
    return FromQByteArray(bytes);
}

Bytes SparseVmdkFile() { return Fixture("sparse.vmdk"); }
Bytes StreamVmdkFile() { return Fixture("stream.vmdk"); }
// The headers, regions, BAT and metadata of the qemu-img file lie in its first 4 MiB.
Bytes VhdxFile()
{
    Bytes b = Fixture("disk.vhdx");
    // std::min keeps a file shorter than 4 MiB whole; a longer one loses everything past 0x400000,
    // which is why a valid VHDX copy is never read for data below.
    b.resize(std::min<size_t>(b.size(), 0x400000));
    return b;
}

// The offset of a VHDX metadata value, found through the metadata table of the file.
size_t VhdxItem(const Bytes &b, uint8_t firstGuidByte)
{
    // The metadata region is taken to start at 3 MiB. Its 16-bit entry count sits at +10, and
    // 32-byte entries begin at +32.
    const size_t region = 0x300000;
    const uint16_t count = qFromLittleEndian<quint16>(b.data() + region + 10);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *entry = b.data() + region + 32 + 32 * i;
        // Only the first byte of each entry's GUID is compared, so the byte a case passes must
        // tell the wanted item apart from every other entry in this file. The offset at +16 is
        // relative to the region.
        if (entry[0] == firstGuidByte)
            return region + qFromLittleEndian<quint32>(entry + 16);
    }
    // With no match the function returns 0, and the caller then writes over the file's first
    // bytes; the recorded failure keeps the case from passing anyway.
    ADD_FAILURE() << "no metadata item";
    return 0;
}

// A descriptor file naming extents that do not need to exist for the checks made first.
Bytes Descriptor(const char *createType, const char *extents)
{
    // An empty extents string still splits into one empty line, so vmdk_no_extents hands
    // VmdkDescriptorText a list of one empty string.
    return FromQByteArray(VmdkDescriptorText(QString::fromLatin1(createType), QString::fromLatin1(extents).split('\n')));
}

// One crafted case. name names the test and its file; kind picks the reader; base builds the valid
// bytes and change alters them. expected is the Open result: 1 for the unchanged files, 2 for a
// refusal, and 0 where identifying bytes such as a version or cookie are changed.
struct Craft {
    const char *name;
    char kind;
    Bytes (*base)();
    std::function<void(Bytes &)> change;
    int expected;
};

const std::vector<Craft> &Crafts()
{
    // Built once, on the first call, and shared by the instantiation range, the name generator and
    // every test body, so an index names the same case everywhere. Sample numbers:
    // qcow2_l1_past_end puts one 8-byte L1 entry at 0x3FFFC, ending 4 bytes past the 0x40000 file;
    // qcow1_size_beyond_l1 asks for 2^62 bytes, which at 2 MiB per L1 entry would be 2^41 entries.
    static const std::vector<Craft> crafts = {
        {"qcow2_valid", 'C', Qcow2File, [](Bytes &) {}, 1},
        {"qcow2_version4", 'C', Qcow2File, [](Bytes &b) { Be32(b, 4, 4); }, 0},
        {"qcow2_version3_header_length_0", 'C', Qcow2File, [](Bytes &b) { Be32(b, 4, 3); Be32(b, 100, 0); }, 2},
        {"qcow2_version3_header_length_odd", 'C', Qcow2File, [](Bytes &b) { Be32(b, 4, 3); Be32(b, 100, 109); }, 2},
        {"qcow2_short_header", 'C', Qcow2File, [](Bytes &b) { b.resize(40); }, 2},
        {"qcow2_cluster_bits_8", 'C', Qcow2File, [](Bytes &b) { Be32(b, 20, 8); }, 2},
        {"qcow2_cluster_bits_22", 'C', Qcow2File, [](Bytes &b) { Be32(b, 20, 22); }, 2},
        {"qcow2_cluster_bits_huge", 'C', Qcow2File, [](Bytes &b) { Be32(b, 20, 0xFFFFFFFF); }, 2},
        {"qcow2_encrypted", 'C', Qcow2File, [](Bytes &b) { Be32(b, 32, 1); }, 2},
        {"qcow2_snapshot", 'C', Qcow2File, [](Bytes &b) { Be32(b, 60, 1); }, 2},
        {"qcow2_l1_entries_huge", 'C', Qcow2File, [](Bytes &b) { Be32(b, 36, 0xFFFFFFFF); }, 2},
        {"qcow2_l1_past_end", 'C', Qcow2File, [](Bytes &b) { Be64(b, 40, 0x3FFFC); }, 2},
        {"qcow2_l1_offset_huge", 'C', Qcow2File, [](Bytes &b) { Be64(b, 40, ~uint64_t(0) - 4); }, 2},
        {"qcow2_size_huge", 'C', Qcow2File, [](Bytes &b) { Be64(b, 24, ~uint64_t(0)); }, 2},
        {"qcow1_valid", 'C', Qcow1File, [](Bytes &) {}, 1},
        {"qcow1_cluster_bits_0", 'C', Qcow1File, [](Bytes &b) { b[32] = 0; }, 2},
        {"qcow1_cluster_bits_255", 'C', Qcow1File, [](Bytes &b) { b[32] = 255; }, 2},
        {"qcow1_l2_bits_0", 'C', Qcow1File, [](Bytes &b) { b[33] = 0; }, 2},
        {"qcow1_l2_bits_19", 'C', Qcow1File, [](Bytes &b) { b[33] = 19; }, 2},
        {"qcow1_l2_bits_255", 'C', Qcow1File, [](Bytes &b) { b[33] = 255; }, 2},
        {"qcow1_encrypted", 'C', Qcow1File, [](Bytes &b) { Be32(b, 36, 1); }, 2},
        {"qcow1_size_beyond_l1", 'C', Qcow1File, [](Bytes &b) { Be64(b, 24, uint64_t(1) << 62); }, 2},
        {"qed_valid", 'Q', QedFile, [](Bytes &) {}, 1},
        {"qed_size_not_sectors", 'Q', QedFile, [](Bytes &b) { Le64(b, 48, (40 << 20) + 1); }, 0},
        {"qed_cluster_0", 'Q', QedFile, [](Bytes &b) { Le32(b, 4, 0); }, 2},
        {"qed_cluster_not_power", 'Q', QedFile, [](Bytes &b) { Le32(b, 4, 3 << 12); }, 2},
        {"qed_cluster_small", 'Q', QedFile, [](Bytes &b) { Le32(b, 4, 2048); }, 2},
        {"qed_cluster_big", 'Q', QedFile, [](Bytes &b) { Le32(b, 4, 1u << 27); }, 2},
        {"qed_table_0", 'Q', QedFile, [](Bytes &b) { Le32(b, 8, 0); }, 2},
        {"qed_table_3", 'Q', QedFile, [](Bytes &b) { Le32(b, 8, 3); }, 2},
        {"qed_table_32", 'Q', QedFile, [](Bytes &b) { Le32(b, 8, 32); }, 2},
        {"qed_size_past_tables", 'Q', QedFile, [](Bytes &b) { Le64(b, 48, uint64_t(1) << 60); }, 2},
        {"qed_l1_past_end", 'Q', QedFile, [](Bytes &b) { Le64(b, 40, 0x20000); }, 2},
        {"qed_l1_offset_huge", 'Q', QedFile, [](Bytes &b) { Le64(b, 40, ~uint64_t(0) - 8); }, 2},
        {"vdi_valid", 'D', VdiFile, [](Bytes &) {}, 1},
        {"vdi_old_version", 'D', VdiFile, [](Bytes &b) { Le32(b, 68, 2); }, 2},
        {"vdi_version_2_0", 'D', VdiFile, [](Bytes &b) { Le32(b, 68, 0x00020000); }, 0},
        {"vdi_header_383", 'D', VdiFile, [](Bytes &b) { Le32(b, 72, 383); }, 2},
        {"vdi_short_long_header", 'D', VdiFile, [](Bytes &b) { b.resize(460); }, 2},
        {"vdi_block_size_0", 'D', VdiFile, [](Bytes &b) { Le32(b, 376, 0); }, 2},
        {"vdi_block_size_3000", 'D', VdiFile, [](Bytes &b) { Le32(b, 376, 3000); }, 2},
        {"vdi_block_size_256", 'D', VdiFile, [](Bytes &b) { Le32(b, 376, 256); }, 2},
        {"vdi_block_size_2g", 'D', VdiFile, [](Bytes &b) { Le32(b, 376, 1u << 31); }, 2},
        {"vdi_map_offset_455", 'D', VdiFile, [](Bytes &b) { Le32(b, 340, 455); }, 2},
        {"vdi_data_over_map", 'D', VdiFile, [](Bytes &b) { Le32(b, 344, 600); }, 2},
        {"vdi_blocks_huge", 'D', VdiFile, [](Bytes &b) { Le32(b, 384, 0xFFFFFFFF); Le32(b, 344, 0xFFFFFFFF); }, 2},
        {"vdi_map_past_end", 'D', VdiFile, [](Bytes &b) { Le32(b, 340, 0xFC0); Le32(b, 344, 0xFC0 + 160); }, 2},
        {"vhd_valid", 'H', VhdFile, [](Bytes &) {}, 1},
        {"vhd_no_cookie", 'H', VhdFile, [](Bytes &b) { b[0] = 'x'; b[b.size() - 512] = 'x'; }, 0},
        {"vhd_type_5", 'H', VhdFile, [](Bytes &b) { VhdType(b, 5); }, 2},
        {"vhd_type_0", 'H', VhdFile, [](Bytes &b) { VhdType(b, 0); }, 2},
        {"vhd_no_dynamic_cookie", 'H', VhdFile, [](Bytes &b) { b[512] = 'x'; }, 2},
        {"vhd_block_size_0", 'H', VhdFile, [](Bytes &b) { VhdDynamic32(b, 32, 0); }, 2},
        {"vhd_block_size_1000", 'H', VhdFile, [](Bytes &b) { VhdDynamic32(b, 32, 1000); }, 2},
        {"vhd_block_size_2g", 'H', VhdFile, [](Bytes &b) { VhdDynamic32(b, 32, 1u << 31); }, 2},
        {"vhd_table_entries_huge", 'H', VhdFile, [](Bytes &b) { VhdDynamic32(b, 28, 0xFFFFFFFF); }, 2},
        {"vhd_table_past_end", 'H', VhdFile, [](Bytes &b) { Be64(b, 512 + 16, b.size() - 4); }, 2},
        {"vhd_data_offset_past_end", 'H', VhdFile,
         [](Bytes &b) { for (size_t at : {size_t(0), b.size() - 512}) Be64(b, at + 16, ~uint64_t(0) - 100); }, 2},
        {"vhd_short_file", 'H', VhdFile, [](Bytes &b) { b.resize(700); }, 2},
        {"hds_valid", 'E', HdsFile, [](Bytes &) {}, 1},
        {"hds_magic_one_byte_off", 'E', HdsFile, [](Bytes &b) { b[15] = 'E'; }, 0},
        {"hds_version_3", 'E', HdsFile, [](Bytes &b) { Le32(b, 16, 3); }, 2},
        {"hds_sectors_per_cluster_0", 'E', HdsFile, [](Bytes &b) { Le32(b, 28, 0); }, 2},
        {"hds_sectors_per_cluster_huge", 'E', HdsFile, [](Bytes &b) { Le32(b, 28, 0xFFFFFFFF); }, 2},
        {"hds_entries_2_30", 'E', HdsFile, [](Bytes &b) { Le32(b, 32, 0x40000000); }, 2},
        {"hds_entries_past_end", 'E', HdsFile, [](Bytes &b) { Le32(b, 32, 0x100000); }, 2},
        {"hds_short_header", 'E', HdsFile, [](Bytes &b) { b.resize(40); }, 2},
        {"vhdx_valid", 'X', VhdxFile, [](Bytes &) {}, 1},
        {"vhdx_logical_4096", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x1D), 4096); }, 2},
        {"vhdx_logical_1024", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x1D), 1024); }, 2},
        {"vhdx_block_512k", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x37), 512 << 10); }, 2},
        {"vhdx_block_3m", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x37), 3 << 20); }, 2},
        {"vhdx_block_512m", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x37), 512 << 20); }, 2},
        {"vhdx_block_0", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x37), 0); }, 2},
        {"vhdx_has_parent", 'X', VhdxFile, [](Bytes &b) { Le32(b, VhdxItem(b, 0x37) + 4, 2); }, 2},
        {"vhdx_size_0", 'X', VhdxFile, [](Bytes &b) { Le64(b, VhdxItem(b, 0x24), 0); }, 2},
        {"vhdx_size_past_bat", 'X', VhdxFile, [](Bytes &b) { Le64(b, VhdxItem(b, 0x24), uint64_t(1) << 50); }, 2},
        {"vhdx_size_huge", 'X', VhdxFile, [](Bytes &b) { Le64(b, VhdxItem(b, 0x24), ~uint64_t(0)); }, 2},
        {"vhdx_no_ident", 'X', VhdxFile, [](Bytes &b) { b[0] = 'x'; }, 0},
        {"vhdx_no_headers", 'X', VhdxFile, [](Bytes &b) { b[0x10000] = 'x'; b[0x20000] = 'x'; }, 2},
        {"vhdx_region_count_huge", 'X', VhdxFile, [](Bytes &b) { Le32(b, 0x30008, 2048); }, 2},
        {"vhdx_region_past_end", 'X', VhdxFile, [](Bytes &b) { Le64(b, 0x30010 + 16, b.size()); }, 2},
        {"vhdx_metadata_count_huge", 'X', VhdxFile, [](Bytes &b) { Le32(b, 0x300008, 0xFFFF0000); }, 2},
        {"vhdx_metadata_item_past_region", 'X', VhdxFile,
         [](Bytes &b) { Le32(b, 0x300000 + 32 + 16, 0xFFFFFFF0); }, 2},
        {"vhdx_bat_offset_huge", 'X', VhdxFile, [](Bytes &b) { Le64(b, 0x30010 + 16, ~uint64_t(0) - 10); }, 2},
        {"vmdk_sparse_valid", 'N', SparseVmdkFile, [](Bytes &) {}, 1},
        {"vmdk_grain_0", 'N', SparseVmdkFile, [](Bytes &b) { Le64(b, 20, 0); }, 2},
        {"vmdk_grain_huge", 'N', SparseVmdkFile, [](Bytes &b) { Le64(b, 20, ~uint64_t(0)); }, 2},
        {"vmdk_gt_entries_0", 'N', SparseVmdkFile, [](Bytes &b) { Le32(b, 44, 0); }, 2},
        {"vmdk_gt_entries_huge", 'N', SparseVmdkFile, [](Bytes &b) { Le32(b, 44, 0xFFFFFFFF); }, 2},
        {"vmdk_capacity_huge", 'N', SparseVmdkFile, [](Bytes &b) { Le64(b, 12, ~uint64_t(0)); }, 2},
        {"vmdk_directory_past_end", 'N', SparseVmdkFile,
         [](Bytes &b) { Le64(b, 12, uint64_t(1) << 40); Le64(b, 20, 1); Le32(b, 44, 1); }, 2},
        {"vmdk_descriptor_offset_0", 'N', SparseVmdkFile, [](Bytes &b) { Le64(b, 28, 0); }, 2},
        {"vmdk_descriptor_past_end", 'N', SparseVmdkFile, [](Bytes &b) { Le64(b, 28, ~uint64_t(0) / 2); }, 2},
        {"vmdk_descriptor_huge", 'N', SparseVmdkFile, [](Bytes &b) { Le64(b, 36, ~uint64_t(0)); }, 2},
        {"vmdk_extent_size_0", 'N', [] { return Descriptor("twoGbMaxExtentFlat", "RW 0 FLAT \"x-f001.vmdk\" 0"); },
         [](Bytes &) {}, 2},
        {"vmdk_no_extents", 'N', [] { return Descriptor("twoGbMaxExtentSparse", ""); }, [](Bytes &) {}, 2},
        {"vmdk_other_extension", 'N', [] { return Bytes(4096, 0); }, [](Bytes &) {}, 2},
        // Offsets and sizes whose byte offsets would wrap: 2^55 sectors are 2^64 bytes.
        {"vmdk_flat_offset_wraps", 'N',
         [] { return Descriptor("monolithicFlat", "RW 8 FLAT \"x-flat.vmdk\" 36028797018963968"); }, [](Bytes &) {}, 2},
        {"vmdk_flat_offset_end_wraps", 'N',
         [] { return Descriptor("monolithicFlat", "RW 16 FLAT \"x-flat.vmdk\" 18014398509481976"); }, [](Bytes &) {}, 2},
        {"vmdk_extent_sizes_wrap", 'N',
         [] {
             // Each extent is 9007199254740992, that is 2^53 sectors or 2^62 bytes; the two
             // together come to 2^54 sectors.
             return Descriptor("twoGbMaxExtentFlat",
                               "RW 9007199254740992 FLAT \"a.vmdk\" 0\nRW 9007199254740992 FLAT \"b.vmdk\" 0");
         },
         [](Bytes &) {}, 2},
        {"vmdk_stream_capacity_huge", 'N', StreamVmdkFile, [](Bytes &b) { Le64(b, 12, ~uint64_t(0)); }, 2},
    };
    return crafts;
}

// The parameter is an index into Crafts().
class CraftedHeaderTest : public StateTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CraftedHeaderTest, OpenAnswersAsExpected)
{
    const Craft &c = Crafts()[GetParam()];
    // Only the cases built from fixture files need them. Every fixture-based base is guarded by
    // the one disk.vhdx check; the other bases are built in memory.
    if (c.base == SparseVmdkFile || c.base == StreamVmdkFile || c.base == VhdxFile)
        NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.vhdx"));
    Bytes bytes = c.base();
    c.change(bytes);
    // VMDK cases get a .vmdk name; vmdk_other_extension keeps .img, so its 4096 zero bytes are
    // offered to the VMDK reader under another extension.
    const QString path = TempPath(QString::fromLatin1(c.name) + (c.kind == 'N' && std::string(c.name) != "vmdk_other_extension" ? ".vmdk" : ".img"));
    ASSERT_TRUE(WriteFileBytes(path, QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))));
    // The reader is chosen by the case's kind letter, so the same code opens every format.
    VirtualDiskReader &reader = VirtualDiskReaderFor(c.kind);
    EXPECT_EQ(reader.Open(path), c.expected);
    // Only opened files go on to a read; refused and unrecognised ones are just closed.
    if (c.expected == 1) {
        // The valid files hold nothing in their last sectors but those made by qemu-img.
        std::vector<char> buf(4096, 'x');
        SectorSource *source = OpenedVirtualDisk(c.kind);
        ASSERT_NE(source, nullptr);
        // The truncated VHDX copy is not read for data.
        if (c.base == VhdxFile)
            return;  // its data lies past the part the copy keeps
        // Eight sectors are 4096 bytes, the whole buffer. For the 40 MiB QCOW2 disk of 81920
        // sectors this reads sectors 81912 to 81919. The 'x' fill shows any byte the read did not
        // write.
        EXPECT_EQ(source->Read(source->SectorCount() - 8, 8, buf.data()), SourceRead::Ok);
        // For the sparse VMDK fixture only the read's status is checked; its last sectors are not
        // compared with zeros.
        if (c.base != SparseVmdkFile) {
            EXPECT_EQ(buf, std::vector<char>(4096, 0));
        }
    }
    reader.Close();
}

// One test per craft. Google Test takes each case's name as the test name, so the names must be
// unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, CraftedHeaderTest, ::testing::Range<size_t>(0, Crafts().size()),
                         [](const auto &info) { return std::string(Crafts()[info.param].name); });

// Files that open, with one table entry whose file offset wraps past 2^64 onto the file's first
// bytes: the sectors it maps must fail, not read the header as data.
struct WrapCraft {
    const char *name;
    char kind;
    Bytes (*base)();
    std::function<void(Bytes &)> change;
    // The sector read must lie in the cluster or block whose entry wraps, so that its byte offset
    // is the wrapped one.
    uint64_t sector;  // a sector the entry maps, inside its cluster or block
};

const std::vector<WrapCraft> &WrapCrafts()
{
    static const std::vector<WrapCraft> crafts = {
        // L1 entry 0 names an L2 table after the file's end; its entry 0 is 2^64 - 512.
        {"qed_cluster_offset_wraps", 'Q', QedFile,
         [](Bytes &b) {
             // Growing the file to 0x90000 gives room for an L2 table of 4 clusters, 256 KiB, at
             // 0x50000, right after the L1 table.
             b.resize(0x90000);
             // L1 entry 0 points at that L2 table, so the whole file stays valid and Open
             // succeeds.
             Le64(b, 0x10000, 0x50000);
             // L2 entry 0 maps cluster 0 to 2^64 - 512. Sector 1, at byte 512 of that cluster,
             // would then sit at 2^64 - 512 + 512, which wraps to byte 0.
             Le64(b, 0x50000, ~uint64_t(0) - 511);
         },
         1},
        // Block 0 at 2^64 - 1 MiB in 8 MiB blocks: its second MiB would start at byte 0.
        {"vhdx_block_offset_wraps", 'X', VhdxFile, [](Bytes &b) { Le64(b, 0x200000, 0xFFFFFFFFFFF00006); }, 2048},
        // Data offset + 0xFFFFFFFD blocks of 1 MiB and 0xFFF00002 extra bytes + the extra bytes is 2^64.
        {"vdi_block_offset_wraps", 'D', VdiFile,
         [](Bytes &b) {
             Le32(b, 344, 0x100004);
             Le32(b, 380, 0xFFF00002);
             // Only block 0's map entry changes, and sector 0 lies in it. By the sum above each
             // block spans 0x100000 + 0xFFF00002 = 0x100000002 bytes, which is what carries block
             // 0xFFFFFFFD to 2^64.
             Le32(b, 512, 0xFFFFFFFD);
         },
         0},
    };
    return crafts;
}

// The parameter is an index into WrapCrafts().
class WrappedOffsetTest : public StateTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(WrappedOffsetTest, ReadFails)
{
    const WrapCraft &c = WrapCrafts()[GetParam()];
    if (c.base == VhdxFile)
        NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.vhdx"));
    Bytes bytes = c.base();
    c.change(bytes);
    const QString path = TempPath(QString::fromLatin1(c.name) + QStringLiteral(".img"));
    ASSERT_TRUE(WriteFileBytes(path, QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))));
    VirtualDiskReader &reader = VirtualDiskReaderFor(c.kind);
    // The wrapping entry is only looked up when a sector is read, so Open must still accept the
    // file with 1.
    ASSERT_EQ(reader.Open(path), 1);
    SectorSource *source = OpenedVirtualDisk(c.kind);
    ASSERT_NE(source, nullptr);
    std::vector<char> buf(4096, 'x');
    // Failed alone is not enough: the buffer, filled with 'x', must come back all zeros. This
    // shows that no header bytes reached it through the wrapped offset.
    EXPECT_EQ(source->Read(c.sector, 8, buf.data()), SourceRead::Failed);
    EXPECT_EQ(buf, std::vector<char>(4096, 0));
    reader.Close();
}

// Named by each case's name, one test per entry of WrapCrafts(), as for the header cases.
INSTANTIATE_TEST_SUITE_P(Entries, WrappedOffsetTest, ::testing::Range<size_t>(0, WrapCrafts().size()),
                         [](const auto &info) { return std::string(WrapCrafts()[info.param].name); });

}  // namespace
