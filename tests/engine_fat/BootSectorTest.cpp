/*
 * Checks the FAT and NTFS boot-sector parsers and the NTFS cluster-to-sector helper. Small
 * builders lay out hand-made 512-byte sectors field by field. Table-driven cases change one field
 * at a time to reach each status, and a failed parse must leave its output untouched. Sectors from
 * volumes made by mkfs.fat and mkntfs are read back and compared with the tools' own layout. A
 * seeded random-damage loop feeds truncated and corrupted sectors to both parsers and checks that
 * accepted results stay inside their checked ranges.
 */
#include "support/FatTestSupport.h"
#include "engine/fat/FatBootSector.h"
#include "engine/ntfs/NtfsBootSector.h"

#include <QFile>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Sector = std::vector<uint8_t>;

// Writes v little-endian into bytes consecutive bytes starting at offset at; there is no bounds
// check, so at + bytes must lie inside the sector.
void Put(Sector &s, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + i] = uint8_t(v >> (8 * i));
}

// A zeroed sector with the 0x55 0xAA boot signature at 0x1FE; bytes must be at least 0x200 or the
// two writes go past the vector.
Sector Signed(size_t bytes = 512)
{
    Sector s(bytes, 0);
    s[0x1FE] = 0x55;
    s[0x1FF] = 0xAA;
    return s;
}

// FAT16: 4 sectors per cluster, 4 reserved, 512 root entries, FATs of 32 sectors.
Sector Fat16Boot()
{
    // Field offsets: 0x0B bytes per sector, 0x0D sectors per cluster, 0x0E reserved sectors, 0x10
    // FAT count, 0x11 root entries, 0x15 media byte and 0x16 the 16-bit FAT size; the 32-bit FAT
    // size at 0x24 stays 0.
    Sector s = Signed();
    Put(s, 0x0B, 512, 2);
    s[0x0D] = 4;
    Put(s, 0x0E, 4, 2);
    s[0x10] = 2;
    Put(s, 0x11, 512, 2);
    s[0x15] = 0xF8;
    Put(s, 0x16, 32, 2);
    return s;
}

// FAT32: 8 sectors per cluster, 32 reserved, FATs of 1,000 sectors, root at cluster 2.
Sector Fat32Boot()
{
    // Root entries and the 16-bit FAT size stay 0, the FAT size goes in the 32-bit field at 0x24,
    // and the root directory's first cluster goes at 0x2C.
    Sector s = Signed();
    Put(s, 0x0B, 512, 2);
    s[0x0D] = 8;
    Put(s, 0x0E, 32, 2);
    s[0x10] = 2;
    s[0x15] = 0xF8;
    Put(s, 0x24, 1000, 4);
    Put(s, 0x2C, 2, 4);
    return s;
}

// NTFS: 8 sectors per cluster, MFT at cluster 4, its mirror at 100, records of 1,024 bytes,
// index records of one cluster.
Sector NtfsBoot()
{
    // The OEM name sits at 3, and the MFT and mirror clusters are 8-byte values at 0x30 and 0x38.
    // 0xF6 at 0x40 is the negative size -10, meaning 2^10 = 1,024 bytes, while 1 at 0x44 counts
    // index records in clusters.
    Sector s = Signed();
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    Put(s, 0x0B, 512, 2);
    s[0x0D] = 8;
    Put(s, 0x30, 4, 8);
    Put(s, 0x38, 100, 8);
    Put(s, 0x40, 0xF6, 4);
    Put(s, 0x44, 1, 4);
    return s;
}

TEST(BootSectorTest, FatSectorsIntoTheGeometry)
{
    // Worked layout for partition start 100: FAT1 = 100 + 4 = 104, FAT2 = 104 + 32 = 136, and the
    // root follows at 168, spanning 512 × 32 / 512 = 32 sectors. Data starts at 200, and
    // ClusterBaseLba lies two clusters earlier, 200 − 2 × 4 = 192, so cluster 2 lands at 200.
    VolumeGeometry g;
    // Preset NTFS fields, checked after the parse to show that it writes only the FAT fields.
    g.SectorsPerMftRecord = 7;
    g.MftLba = 11;
    const Sector fat16 = Fat16Boot();
    ASSERT_EQ(ParseFatBootSector(fat16.data(), fat16.size(), FileSystemKind::Fat16, 100, g), BootSectorStatus::Ok);
    EXPECT_EQ(g.SectorsPerCluster, 4u);
    EXPECT_EQ(g.ReservedSectors, 4u);
    EXPECT_EQ(g.FatSectors, 32u);
    EXPECT_EQ(g.Fat1Lba, 104u);
    EXPECT_EQ(g.Fat2Lba, 136u);
    EXPECT_EQ(g.RootDirStart, 168u);
    EXPECT_EQ(g.RootDirSectors, 32u);
    EXPECT_EQ(g.ClusterBaseLba, 192u);
    EXPECT_EQ(g.SectorsPerMftRecord, 7u);   // the NTFS values stay
    EXPECT_EQ(g.MftLba, 11u);

    const Sector fat32 = Fat32Boot();
    // At start 2048: FAT1 = 2080, FAT2 = 3080 and data at 4080. There is no fixed root area, so
    // RootDirStart holds the root cluster and ClusterBaseLba = 4080 − 2 × 8 = 4064.
    ASSERT_EQ(ParseFatBootSector(fat32.data(), fat32.size(), FileSystemKind::Fat32, 2048, g), BootSectorStatus::Ok);
    EXPECT_EQ(g.SectorsPerCluster, 8u);
    EXPECT_EQ(g.ReservedSectors, 32u);
    EXPECT_EQ(g.FatSectors, 1000u);
    EXPECT_EQ(g.Fat1Lba, 2080u);
    EXPECT_EQ(g.Fat2Lba, 3080u);
    EXPECT_EQ(g.RootDirStart, 2u);
    EXPECT_EQ(g.RootDirSectors, 0u);
    EXPECT_EQ(g.ClusterBaseLba, 4064u);

    // A larger sector holds the same boot sector in its first 512 bytes.
    Sector big = Fat32Boot();
    // Bytes past 512 hold 0xEE, so reading them as fields would change the result; this overload
    // fills a FatBootSector and takes no partition start.
    big.resize(4096, 0xEE);
    FatBootSector b;
    ASSERT_EQ(ParseFatBootSector(big.data(), big.size(), FileSystemKind::Fat32, b), BootSectorStatus::Ok);
    EXPECT_EQ(b.RootCluster, 2u);
    EXPECT_EQ(b.FatSectors, 1000u);
}

TEST(BootSectorTest, FatFieldsOutOfRange)
{
    // Each case starts from Fat16Boot and optionally changes one byte. size is passed as the
    // length and may be less than the buffer.
    struct Case {
        const char *label;
        FileSystemKind kind;
        size_t size;
        size_t at;       // byte changed, or SIZE_MAX for none
        uint8_t value;
        BootSectorStatus status;
    };
    // Clearing byte 0x16 zeroes the low byte of the FAT size 32, making it 0. A FAT16 sector read
    // as FAT32 fails because its 32-bit size at 0x24 is 0.
    const Case cases[] = {
        {"FAT16 whole", FileSystemKind::Fat16, 512, SIZE_MAX, 0, BootSectorStatus::Ok},
        {"511 bytes", FileSystemKind::Fat16, 511, SIZE_MAX, 0, BootSectorStatus::TooShort},
        {"no bytes", FileSystemKind::Fat16, 0, SIZE_MAX, 0, BootSectorStatus::TooShort},
        {"signature 0x55 missing", FileSystemKind::Fat16, 512, 0x1FE, 0x00, BootSectorStatus::NoSignature},
        {"signature 0xAA missing", FileSystemKind::Fat16, 512, 0x1FF, 0x55, BootSectorStatus::NoSignature},
        {"FAT16 FAT of 0 sectors", FileSystemKind::Fat16, 512, 0x16, 0x00, BootSectorStatus::NoFat},
        {"FAT16 ignores the FAT32 size", FileSystemKind::Fat16, 512, 0x24, 0x00, BootSectorStatus::Ok},
        {"FAT32 of a FAT16 sector: no FAT32 size", FileSystemKind::Fat32, 512, SIZE_MAX, 0, BootSectorStatus::NoFat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Sector s = Fat16Boot();
        if (c.at != SIZE_MAX)
            s[c.at] = c.value;
        VolumeGeometry g;
        // A marker value: after a failed parse the geometry must still hold it.
        g.Fat1Lba = 99;
        EXPECT_EQ(ParseFatBootSector(s.data(), c.size, c.kind, 0, g), c.status);
        if (c.status != BootSectorStatus::Ok) {
            EXPECT_EQ(g.Fat1Lba, 99u);   // untouched
        }
    }
    Sector fat32 = Fat32Boot();
    Put(fat32, 0x24, 0, 4);
    FatBootSector b;
    EXPECT_EQ(ParseFatBootSector(fat32.data(), fat32.size(), FileSystemKind::Fat32, b), BootSectorStatus::NoFat);
    // A null pointer with a nonzero length counts as too short.
    EXPECT_EQ(ParseFatBootSector(nullptr, 512, FileSystemKind::Fat32, b), BootSectorStatus::TooShort);
}

TEST(BootSectorTest, NtfsSector)
{
    const Sector s = NtfsBoot();
    NtfsBootSector b;
    // 1,024-byte records / 512 = 2 sectors; one index cluster = 8 sectors.
    ASSERT_EQ(ParseNtfsBootSector(s.data(), s.size(), b), BootSectorStatus::Ok);
    EXPECT_EQ(b.SectorsPerCluster, 8u);
    EXPECT_EQ(b.MftRecordSectors, 2u);
    EXPECT_EQ(b.IndexRecordSectors, 8u);
    EXPECT_EQ(b.MftCluster, 4u);
    EXPECT_EQ(b.MftMirrorCluster, 100u);

    // sectorBytes is passed as the sector size, and the byte sizes are expected as sectors ×
    // sectorBytes.
    struct Case {
        const char *label;
        uint8_t spc;
        uint32_t mftRaw;
        uint32_t indexRaw;
        BootSectorStatus status;
        uint32_t mftSectors;
        uint32_t indexSectors;
        uint32_t sectorBytes = 512;
    };
    // Cluster sizes must be nonzero powers of two. Records must come out as 1 to 8 sectors and at
    // least one sector: 0xF8 (256 bytes), 0xF3 (8,192 bytes = 16 sectors) and 3 clusters of 8 (24
    // sectors) are refused. An index size outside 1 to 256 sectors, such as 33 clusters of 8 = 264
    // sectors, falls back to 4,096 bytes in these rows instead of failing.
    const Case cases[] = {
        {"0 sectors per cluster", 0, 0xF6, 1, BootSectorStatus::BadClusterSize, 0, 0},
        {"3 sectors per cluster", 3, 0xF6, 1, BootSectorStatus::BadClusterSize, 0, 0},
        {"128 sectors per cluster", 128, 0xF6, 0xF4, BootSectorStatus::Ok, 2, 8},
        {"record of one cluster of 1 sector", 1, 1, 1, BootSectorStatus::Ok, 1, 1},
        {"record of 6 clusters", 1, 6, 1, BootSectorStatus::Ok, 6, 1},
        {"record of 0 clusters", 8, 0, 1, BootSectorStatus::BadMftRecordSize, 0, 0},
        {"record of 3 clusters of 8", 8, 3, 1, BootSectorStatus::BadMftRecordSize, 0, 0},
        {"record of 2^9 bytes (0xF7)", 8, 0xF7, 0xF4, BootSectorStatus::Ok, 1, 8},
        {"record of 2^8 bytes (0xF8)", 8, 0xF8, 1, BootSectorStatus::BadMftRecordSize, 0, 0},
        {"record of 2^12 bytes (0xF4) in 64 KiB clusters", 128, 0xF4, 0xF4, BootSectorStatus::Ok, 8, 8},
        {"record of 2^12 bytes on 4096-byte sectors", 16, 0xF4, 0xF4, BootSectorStatus::Ok, 1, 1, 4096},
        {"record of 2^10 bytes on 4096-byte sectors", 16, 0xF6, 0xF4, BootSectorStatus::BadMftRecordSize, 0, 0, 4096},
        {"record of one cluster of 4096 bytes", 1, 1, 1, BootSectorStatus::Ok, 1, 1, 4096},
        {"record of 2^13 bytes (0xF3)", 8, 0xF3, 0xF4, BootSectorStatus::BadMftRecordSize, 0, 0},
        {"index of 2^12 bytes on 4096-byte sectors", 16, 0xF4, 0xF4, BootSectorStatus::Ok, 1, 1, 4096},
        {"index of 0 clusters on 4096-byte sectors: default", 16, 0xF4, 0, BootSectorStatus::Ok, 1, 1, 4096},
        {"record size far out", 8, 0xFFFFFFFF, 1, BootSectorStatus::BadMftRecordSize, 0, 0},
        {"index 0xF4", 8, 0xF6, 0xF4, BootSectorStatus::Ok, 2, 8},
        {"index 2^9 bytes", 8, 0xF6, 0xF7, BootSectorStatus::Ok, 2, 1},
        {"index 2^17 bytes", 8, 0xF6, 0xEF, BootSectorStatus::Ok, 2, 256},
        {"index 2^18 bytes: default", 8, 0xF6, 0xEE, BootSectorStatus::Ok, 2, 8},
        {"index 2^8 bytes: default", 8, 0xF6, 0xF8, BootSectorStatus::Ok, 2, 8},
        {"index of 0 clusters: default", 8, 0xF6, 0, BootSectorStatus::Ok, 2, 8},
        {"index of 32 clusters", 8, 0xF6, 32, BootSectorStatus::Ok, 2, 256},
        {"index of 33 clusters: default", 8, 0xF6, 33, BootSectorStatus::Ok, 2, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Sector t = NtfsBoot();
        t[0x0D] = c.spc;
        Put(t, 0x40, c.mftRaw, 4);
        Put(t, 0x44, c.indexRaw, 4);
        NtfsBootSector out;
        // Marker: a refused sector must leave the output as it was.
        out.MftCluster = 77;
        EXPECT_EQ(ParseNtfsBootSector(t.data(), t.size(), out, c.sectorBytes), c.status);
        if (c.status == BootSectorStatus::Ok) {
            EXPECT_EQ(out.MftRecordSectors, c.mftSectors);
            EXPECT_EQ(out.IndexRecordSectors, c.indexSectors);
            EXPECT_EQ(out.MftRecordBytes, c.mftSectors * c.sectorBytes);
            EXPECT_EQ(out.IndexRecordBytes, c.indexSectors * c.sectorBytes);
        } else {
            EXPECT_EQ(out.MftCluster, 77u);   // untouched
        }
    }
    // Clearing half of the signature fails before any field is read; 100 bytes is under a sector.
    Sector unsigned_ = NtfsBoot();
    unsigned_[0x1FF] = 0;
    EXPECT_EQ(ParseNtfsBootSector(unsigned_.data(), unsigned_.size(), b), BootSectorStatus::NoSignature);
    EXPECT_EQ(ParseNtfsBootSector(s.data(), 100, b), BootSectorStatus::TooShort);
    EXPECT_EQ(ParseNtfsBootSector(nullptr, 512, b), BootSectorStatus::TooShort);
}

// The result is start + cluster × sectors per cluster, e.g. 2048 + 4 × 8 = 2080. An end of 0 sets
// no bound; otherwise the sector must lie below end. A product or sum past 64 bits, or 0 sectors
// per cluster, gives 0.
TEST(BootSectorTest, NtfsClusterSectors)
{
    struct Case {
        uint64_t cluster;
        uint32_t spc;
        uint64_t start;
        uint64_t end;
        uint64_t sector;
    };
    const Case cases[] = {
        {4, 8, 2048, 0, 2080},
        {4, 8, 2048, 2081, 2080},
        {4, 8, 2048, 2080, 0},                         // at the end: outside
        {0, 8, 63, 100, 63},
        {UINT64_MAX / 8, 8, 0, 0, UINT64_MAX / 8 * 8},
        {UINT64_MAX / 8 + 1, 8, 0, 0, 0},               // does not fit
        {UINT64_MAX / 8, 8, 8, 0, 0},                   // the start pushes it over
        {5, 0, 0, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NtfsClusterSector(c.cluster, c.spc, c.start, c.end), c.sector) << c.cluster << " " << c.start;
}

// Sectors of real volumes made by the tools.
TEST(BootSectorTest, SectorsOfMadeVolumes)
{
    // The whole test is skipped when either tool is absent.
    for (const char *tool : {"mkfs.fat", "mkntfs"})
        if (!ToolExists(QString::fromLatin1(tool)))
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Makes an image of mib MiB by resizing an empty file, then runs the tool with the path as the
    // last argument. It uses EXPECT rather than ASSERT because gtest's ASSERT needs a function
    // returning void.
    auto make = [&](const QString &name, qint64 mib, const QString &tool, const QStringList &args) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(mib << 20));
        f.close();
        const ToolResult r = RunTool(tool, args + QStringList{path});
        EXPECT_TRUE(r.Ok()) << r.err.constData();
        return path;
    };
    // Reads one 512-byte sector; the images are all made with 512-byte sectors.
    auto sectorAt = [](const QString &path, uint64_t lba) {
        const QByteArray b = ReadFileAt(path, qint64(lba * 512), 512);
        return Sector(b.begin(), b.end());
    };
    struct FatCase {
        FileSystemKind kind;
        qint64 mib;
        QStringList args;
        uint32_t spc;
        uint32_t reserved;
    };
    // mkfs.fat options: -F is the FAT width, -s sectors per cluster and -R reserved sectors; spc
    // and reserved repeat these values.
    const FatCase fats[] = {
        {FileSystemKind::Fat16, 32, {"-F", "16", "-s", "4", "-R", "4"}, 4, 4},
        {FileSystemKind::Fat32, 64, {"-F", "32", "-s", "1", "-R", "32"}, 1, 32},
    };
    for (const FatCase &c : fats) {
        SCOPED_TRACE(FileSystemKindName(c.kind).toStdString());
        const QString image = make(FileSystemKindName(c.kind) + QStringLiteral(".img"), c.mib, QStringLiteral("mkfs.fat"), c.args);
        const Sector boot = sectorAt(image, 0);
        VolumeGeometry g;
        // Partition start 0, so FAT1 begins right after the reserved sectors.
        ASSERT_EQ(ParseFatBootSector(boot.data(), boot.size(), c.kind, 0, g), BootSectorStatus::Ok);
        EXPECT_EQ(g.SectorsPerCluster, c.spc);
        EXPECT_EQ(g.ReservedSectors, c.reserved);
        EXPECT_EQ(g.Fat1Lba, c.reserved);
        // Both FATs begin with the media byte.
        EXPECT_EQ(sectorAt(image, g.Fat1Lba)[0], 0xF8);
        EXPECT_EQ(sectorAt(image, g.Fat2Lba)[0], 0xF8);
        if (c.kind == FileSystemKind::Fat32) {
            EXPECT_EQ(g.RootDirStart, 2u);
            // FAT32 has no fixed root area: cluster 2 begins right after the second FAT.
            EXPECT_EQ(g.ClusterBaseLba + 2 * g.SectorsPerCluster, g.Fat2Lba + g.FatSectors);
        } else {
            EXPECT_EQ(g.RootDirStart, g.Fat2Lba + g.FatSectors);
            // With no fixed root area to skip, FAT16's root begins after the second FAT and spans
            // 512 × 32 / 512 sectors.
            EXPECT_EQ(g.RootDirSectors, 32u);   // 512 entries
        }
    }

    // -s 512 and -c 4096 give 8 sectors per cluster; -F forces use of a plain file, while -Q and
    // -q make a quick, quiet format.
    const QString ntfs = make(QStringLiteral("ntfs.img"), 16, QStringLiteral("mkntfs"),
                              {"-F", "-Q", "-q", "-s", "512", "-c", "4096"});
    const Sector boot = sectorAt(ntfs, 0);
    NtfsBootSector b;
    ASSERT_EQ(ParseNtfsBootSector(boot.data(), boot.size(), b), BootSectorStatus::Ok);
    // The tool-side reading of the same volume, looked up by field name.
    const QHash<QString, qint64> info = NtfsInfoValues(ntfs);
    EXPECT_EQ(b.SectorsPerCluster, 8u);
    EXPECT_EQ(b.MftCluster, uint64_t(info.value("mft_lcn")));
    EXPECT_EQ(b.MftMirrorCluster, uint64_t(info.value("mirror_lcn")));
    EXPECT_EQ(b.MftRecordSectors, uint32_t(info.value("mft_record_size") / 512));
    EXPECT_EQ(b.IndexRecordSectors, uint32_t(info.value("index_block_size") / 512));
    // 16 << 11 = 32,768 sectors, the image size, bounds the lookup. The MFT's first sector must
    // begin with the FILE record signature.
    const uint64_t mft = NtfsClusterSector(b.MftCluster, b.SectorsPerCluster, 0, 16 << 11);
    EXPECT_EQ(std::memcmp(sectorAt(ntfs, mft).data(), "FILE", 4), 0);
}

// Damaged sectors give a clean answer: a failure, or values inside their checked ranges.
TEST(BootSectorTest, RandomDamageNeverReadsOutside)
{
    // A fixed seed makes any failure repeat.
    std::mt19937 rng(20261216);
    const Sector originals[] = {Fat16Boot(), Fat32Boot(), NtfsBoot()};
    int accepted = 0, refused = 0;
    for (int round = 0; round < 30000; ++round) {
        Sector s = originals[round % 3];
        const int changes = 1 + int(rng() % 12);
        for (int k = 0; k < changes; ++k)
            s[rng() % s.size()] = uint8_t(rng());
        // One round in four restores the signature, so the damaged fields are reached and not just
        // the signature check.
        if (rng() % 4 == 0)
            s[0x1FE] = 0x55, s[0x1FF] = 0xAA;   // keep the signature, damage the fields
        // A copy of exactly the cut size, so that the sanitizer sees any read past it.
        const size_t size = rng() % 8 == 0 ? size_t(rng() % 600) : s.size();
        Sector cut(s.begin(), s.begin() + std::min(size, s.size()));
        // An empty copy is passed as null with length 0.
        const uint8_t *data = cut.empty() ? nullptr : cut.data();

        for (FileSystemKind kind : {FileSystemKind::Fat16, FileSystemKind::Fat32}) {
            VolumeGeometry g;
            // A random partition start of up to 2^32 − 1 exercises the LBA sums.
            const BootSectorStatus st = ParseFatBootSector(data, cut.size(), kind, uint64_t(rng()), g);
            if (st == BootSectorStatus::Ok) {
                ++accepted;
                // An accepted FAT sector implies a full 512 bytes, a nonzero FAT, and FAT2 lying
                // exactly one FAT after FAT1.
                EXPECT_GE(cut.size(), 512u);
                EXPECT_NE(g.FatSectors, 0u);
                EXPECT_EQ(g.Fat2Lba - g.Fat1Lba, g.FatSectors);
            } else {
                ++refused;
            }
        }
        NtfsBootSector b;
        const BootSectorStatus st = ParseNtfsBootSector(data, cut.size(), b);
        if (st == BootSectorStatus::Ok) {
            ++accepted;
            // Accepted NTFS values must lie inside the ranges the table above checks: a
            // power-of-two cluster size, records of 1, 2, 4, 6 or 8 sectors, and index records of
            // 1 to 256 sectors.
            EXPECT_TRUE(b.SectorsPerCluster && !(b.SectorsPerCluster & (b.SectorsPerCluster - 1)));
            EXPECT_TRUE(b.MftRecordSectors >= 1 && b.MftRecordSectors <= 8 && b.MftRecordSectors != 3
                        && b.MftRecordSectors != 5 && b.MftRecordSectors != 7);
            EXPECT_TRUE(b.IndexRecordSectors >= 1 && b.IndexRecordSectors <= 256);
            // Called only for its range handling; a start in the upper 32 bits lets large clusters
            // push the sum past 64 bits, and the result is not checked.
            NtfsClusterSector(b.MftCluster, b.SectorsPerCluster, uint64_t(rng()) << 32, 0);
        } else {
            ++refused;
        }
    }
    // Both outcomes were met.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
