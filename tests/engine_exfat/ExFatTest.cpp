/*
 * Tests exFAT support end to end: boot-region parsing and the fallback to the backup region,
 * entry-set parsing, the deleted-data and formatted scans, saving files by FAT chain or as
 * contiguous runs, the analysis log, partition table reading and the partition search. Small
 * volumes are built in memory by EntrySet and CraftedVolume, written to a temporary file and
 * loaded through UseVolumeImage; larger cases use fixture images that come with manifests. The
 * tests share global state (record lists, WizardModes, SelectedGeometry), so every test that scans
 * calls ResetSharedState, then loads an image, then scans, and only then reads or saves records.
 * FoundRows and ManifestRows turn records and manifests into string sets that can be compared
 * directly.
 */
#include "support/ExtractTestSupport.h"
#include "engine/AnalysisLog.h"
#include "engine/exfat/ExFatBootSector.h"
#include "engine/exfat/ExFatDeletedScan.h"
#include "engine/exfat/ExFatEntries.h"
#include "engine/exfat/ExFatVolume.h"
#include "engine/fat/FatPartitionScan.h"
#include "engine/Geometry.h"
#include "engine/PartitionTable.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "saving/ExFatFileSaver.h"
#include "saving/Filter.h"
#include "saving/SavingQuestions.h"
#include "support/RecorderPage.h"
#include "platform/Worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

// ---- a writer of small exFAT volumes, for the cases the tools do not make

void Put16(QByteArray &b, qsizetype at, uint16_t v)
{
    // Writes v little-endian, low byte first, as exFAT stores every field; at and at+1 must lie
    // inside b.
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
}
// Put32 and Put64 split v into halves and write the low half first, so Put32(b, 0, 0x11223344)
// leaves the bytes 44 33 22 11.
void Put32(QByteArray &b, qsizetype at, uint32_t v)
{
    Put16(b, at, uint16_t(v));
    Put16(b, at + 2, uint16_t(v >> 16));
}
void Put64(QByteArray &b, qsizetype at, uint64_t v)
{
    Put32(b, at, uint32_t(v));
    Put32(b, at + 4, uint32_t(v >> 32));
}

// The exFAT entry-set checksum: rotate the 16-bit sum right by one, then add the next byte, over
// every byte of the set except 2 and 3, which hold the checksum itself. Whatever is in bytes 2 and
// 3 when it is called therefore does not matter.
uint16_t SetSum(const QByteArray &set)
{
    uint16_t sum = 0;
    for (qsizetype i = 0; i < set.size(); ++i) {
        if (i == 2 || i == 3)
            continue;
        // (sum & 1) ? 0x8000 moves the low bit to the top, which makes the rotate; the uint16_t
        // cast drops any carry from the add.
        sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + uint8_t(set[i]));
    }
    return sum;
}

// Describes the one file or folder that EntrySet writes. Tests set attributes to
// kExFatDirectoryAttribute for folders, and deleted clears the in-use bits only after the checksum
// has been taken.
struct SetFields {
    QString name;
    uint16_t attributes = 0x20;
    uint32_t firstCluster = 0;
    uint64_t length = 0;
    uint64_t validLength = UINT64_MAX;   // the length when not given
    bool noFatChain = true;
    bool deleted = false;
    // Packed as a FAT timestamp: year minus 1980 from bit 25 (41 gives 2021), month from bit 21,
    // day from bit 16, hour from bit 11, minute from bit 5, and seconds halved in the low five
    // bits (3 gives 6 s).
    uint32_t modified = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 3u;  // 2021-03-04 05:06:06
    uint8_t modified10ms = 0;
    uint8_t modifiedUtc = 0;
};

// A file entry set; the checksum over the in-use types, the types cleared when deleted.
QByteArray EntrySet(const SetFields &s)
{
    // One name entry holds 15 UTF-16 units, rounded up: a 36-character name needs 3, so its set is
    // 5 entries or 160 bytes; a 255-character name needs 17, for 19 entries.
    const int nameEntries = int((s.name.size() + 14) / 15);
    QByteArray set(32 * (2 + nameEntries), '\0');
    // Entry 0 is the file entry (0x85), entry 1 the stream extension (0xC0), and the name entries
    // (0xC1) follow.
    set[0] = char(0x85);
    // The secondary count covers the stream extension and every name entry.
    set[1] = char(1 + nameEntries);
    Put16(set, 4, s.attributes);
    // Offsets 8, 12 and 16 are the create, modified and accessed timestamps, all given the same
    // value; 21 and 23 are the modified time's 10 ms increment and its UTC offset.
    Put32(set, 8, s.modified);
    Put32(set, 12, s.modified);
    Put32(set, 16, s.modified);
    set[21] = char(s.modified10ms);
    set[23] = char(s.modifiedUtc);
    set[32] = char(0xC0);
    // Stream flags: bit 0 marks the allocation as possible, and bit 1 is NoFatChain, which makes
    // readers take the clusters as one contiguous run.
    set[33] = char(0x01 | (s.noFatChain ? 0x02 : 0));
    set[35] = char(s.name.size());
    // The valid data length goes at 40, the first cluster at 52 and the data length at 56; with
    // validLength left at UINT64_MAX the two lengths are equal.
    Put64(set, 32 + 8, s.validLength == UINT64_MAX ? s.length : s.validLength);
    Put32(set, 32 + 20, s.firstCluster);
    Put64(set, 32 + 24, s.length);
    for (int e = 0; e < nameEntries; ++e) {
        set[64 + 32 * e] = char(0xC1);
        for (int i = 0; i < 15 && e * 15 + i < s.name.size(); ++i)
            Put16(set, 64 + 32 * e + 2 + 2 * i, s.name[e * 15 + i].unicode());
    }
    // The checksum is taken while every type byte still has its in-use bit (0x80) set, and is
    // stored at bytes 2 and 3.
    Put16(set, 2, SetSum(set));
    // Deleting clears bit 7 of each entry's type byte, so 0x85 becomes 0x05 and 0xC1 becomes 0x41;
    // the checksum stays as computed over the in-use types.
    if (s.deleted)
        for (qsizetype i = 0; i < set.size(); i += 32)
            set[i] = char(uint8_t(set[i]) & 0x7F);
    return set;
}

// An exFAT image built in memory: main and backup boot regions, one FAT, a cluster heap, and a
// root directory in cluster 2 holding a label, a bitmap and an up-case entry. Tests add entry sets
// with PutEntries, file bytes with PutData and chains with SetFat, then call Write. The
// constructor writes the boot regions, so later changes to those bytes must go through Bytes().
class CraftedVolume {
public:
    CraftedVolume(uint32_t bpsShift = 9, uint32_t spcShift = 3, uint32_t clusters = 64)
        : bpsShift_(bpsShift), spcShift_(spcShift), clusters_(clusters)
    {
        const uint32_t bps = 1u << bpsShift;
        fatOffset_ = 24;
        // Layout in sectors: 24 sectors for the two 12-sector boot regions, then a FAT with 4
        // bytes for each cluster plus the two reserved entries, then the heap. With the defaults
        // (512-byte sectors, 8 sectors a cluster, 64 clusters) the FAT is (66*4+511)/512 = 1
        // sector, the heap starts at sector 25, and the volume is 25+512 = 537 sectors.
        fatLength_ = ((clusters + 2) * 4 + bps - 1) / bps;
        heapOffset_ = fatOffset_ + fatLength_;
        volumeLength_ = heapOffset_ + (uint64_t(clusters) << spcShift);
        image_ = QByteArray(qsizetype(volumeLength_ << bpsShift), '\0');
        // FAT entries 0 and 1 are the reserved ones; the root gets an end-of-chain mark, so the
        // root is a single cluster.
        SetFat(0, 0xFFFFFFF8);
        SetFat(1, 0xFFFFFFFF);
        SetFat(kRoot, 0xFFFFFFFF);
        // Bitmap and up-case table in the root: recognised, not listed.
        QByteArray bitmap(32, '\0');
        bitmap[0] = char(0x81);
        // The bitmap entry names cluster 3 and a length of one bit per cluster, (64+7)/8 = 8
        // bytes; the up-case entry below names cluster 4 and 128 bytes.
        Put32(bitmap, 20, 3);
        Put64(bitmap, 24, (clusters + 7) / 8);
        QByteArray upcase(32, '\0');
        upcase[0] = char(0x82);
        Put32(upcase, 20, 4);
        Put64(upcase, 24, 128);
        QByteArray label(32, '\0');
        label[0] = char(0x83);
        // A label of two UTF-16 characters, at bytes 2 and 4.
        label[1] = 2;
        Put16(label, 2, 'V');
        Put16(label, 4, 'L');
        // These fill root entries 0 to 2, which is why the tests place their own sets from index
        // 3.
        PutEntries(kRoot, 0, label + bitmap + upcase);
        WriteBootRegions();
    }
    static constexpr uint32_t kRoot = 2;
    uint64_t ClusterBytes() const { return uint64_t(1) << (bpsShift_ + spcShift_); }
    // Cluster numbering starts at 2 at the heap's first byte: with 512-byte clusters and the heap
    // at sector 25, cluster 10 lies at 25*512 + 8*512 = 16896.
    uint64_t ClusterOffset(uint32_t c) const
    {
        return ((uint64_t(heapOffset_) << bpsShift_) + uint64_t(c - 2) * ClusterBytes());
    }
    // Writes a cluster's 32-bit entry in the FAT; 0xFFFFFFFF ends a chain and 0 marks the cluster
    // free.
    void SetFat(uint32_t cluster, uint32_t value) { Put32(image_, qsizetype((uint64_t(fatOffset_) << bpsShift_) + 4 * cluster), value); }
    // Entries at entry index of a directory's cluster.
    void PutEntries(uint32_t cluster, int index, const QByteArray &entries)
    {
        // index counts 32-byte entries from the start of that cluster; nothing limits the write to
        // the cluster, so a long set runs on into the bytes that follow it in the image.
        image_.replace(qsizetype(ClusterOffset(cluster) + 32 * uint64_t(index)), entries.size(), entries);
    }
    void PutData(uint32_t cluster, const QByteArray &data)
    {
        // Writes from the cluster's first byte and, like PutEntries, may run on into the clusters
        // after it, as the two- and three-cluster files in the tests do.
        image_.replace(qsizetype(ClusterOffset(cluster)), data.size(), data);
    }
    void WriteBootRegions()
    {
        const uint32_t bps = 1u << bpsShift_;
        // Twelve sectors: the boot sector, eight extended boot sectors, two sectors left zero, and
        // the checksum sector.
        QByteArray region(qsizetype(bps) * 12, '\0');
        // The jump bytes, the name at offset 3 (padded to eight bytes) and 0xAA55 at 510 form the
        // boot sector's signature fields; the refusal test shows that changing the name or the
        // 0xAA55 gives NoSignature.
        region[0] = char(0xEB);
        region[1] = 0x76;
        region[2] = char(0x90);
        region.replace(3, 8, "EXFAT   ");
        // Volume length, FAT offset and length, heap offset, cluster count and root cluster, at
        // the places exFAT gives them from 0x48 on; the serial at 0x64 is checked by the geometry
        // test.
        Put64(region, 0x48, volumeLength_);
        Put32(region, 0x50, fatOffset_);
        Put32(region, 0x54, fatLength_);
        Put32(region, 0x58, heapOffset_);
        Put32(region, 0x5C, clusters_);
        Put32(region, 0x60, kRoot);
        Put32(region, 0x64, 0x1234ABCD);
        Put16(region, 0x68, 0x0100);
        // 0x6C and 0x6D hold the sector and cluster sizes as shifts, so 9 and 3 mean 512-byte
        // sectors and 8-sector clusters; 0x6E is the number of FATs.
        region[0x6C] = char(bpsShift_);
        region[0x6D] = char(spcShift_);
        region[0x6E] = 1;
        region[0x70] = 0x22;
        Put16(region, 510, 0xAA55);
        // Sectors 1 to 8 are extended boot sectors, each ending with the 0xAA550000 signature in
        // its last four bytes.
        for (int s = 1; s < 9; ++s)
            Put32(region, qsizetype(s) * bps + bps - 4, 0xAA550000);
        uint32_t sum = 0;
        // The boot checksum over sectors 0 to 10, a 32-bit rotate right followed by an add, leaves
        // out the volume flags (106, 107) and the percent in use (112), so those bytes can change
        // without breaking it.
        for (qsizetype i = 0; i < qsizetype(bps) * 11; ++i) {
            if (i == 106 || i == 107 || i == 112)
                continue;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + uint8_t(region[i]);
        }
        // Sector 11 is the checksum repeated, 128 times with 512-byte sectors.
        for (uint32_t i = 0; i < bps; i += 4)
            Put32(region, qsizetype(bps) * 11 + i, sum);
        // The main region goes at sector 0 and the backup at sector 12; the damaged-region test
        // relies on the backup being a byte-for-byte copy.
        image_.replace(0, region.size(), region);
        image_.replace(region.size(), region.size(), region);
    }
    QByteArray &Bytes() { return image_; }
    // Returns an empty path if the file cannot be opened or fully written; ScanCrafted treats an
    // empty path as failure.
    QString Write(const QTemporaryDir &dir, const QString &name = QStringLiteral("crafted.img")) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(image_) != image_.size())
            return QString();
        return path;
    }
    uint32_t BytesPerSector() const { return 1u << bpsShift_; }

private:
    uint32_t bpsShift_, spcShift_, clusters_;
    // These offsets and lengths are in the volume's own sectors, not in source sectors.
    uint32_t fatOffset_ = 0, fatLength_ = 0, heapOffset_ = 0;
    uint64_t volumeLength_ = 0;
    QByteArray image_;
};

// ---- helpers over the results

QString PathOf(uint32_t folder)
{
    QString path;
    // Walks the parent links up to id 0 and puts each name in front, so a folder B inside A gives
    // "/A/B". The depth limit of 100 ends a parent loop, and a missing folder puts "?" in front of
    // what has been built so far.
    for (int depth = 0; folder != 0 && depth < 100; ++depth) {
        // Folders are looked up under WizardModes.CurrentPartitionKey, which must be the key the
        // scan filed them under.
        const FolderRecord *f = FindFolder(folder, int16_t(WizardModes.CurrentPartitionKey));
        if (!f)
            return QStringLiteral("?") + path;
        path = QLatin1Char('/') + f->name.Text() + path;
        folder = f->ParentId();
    }
    return path;
}

// Every record as "d|f deleted path size".
std::set<QString> FoundRows()
{
    std::set<QString> rows;
    // Folders give "d <flag> <parent path>/<name>" and files add their size. Because rows go into
    // a std::set, identical rows count once, so equal sets do not prove equal record counts.
    for (const FolderRecord &f : FolderRecordList)
        rows.insert(QStringLiteral("d %1 %2/%3").arg(QString(QLatin1Char(f.deleted)), PathOf(f.ParentId()), f.name.Text()));
    for (const FileRecord &f : FileRecordList)
        rows.insert(QStringLiteral("f %1 %2/%3 %4")
                        .arg(QString(QLatin1Char(f.deleted)), PathOf(f.ParentId()), f.name.Text())
                        .arg(f.size));
    return rows;
}

// Builds the same row format from a manifest, writing deleted as 'y' or 'n', so it matches
// FoundRows when the records' deleted flags hold those letters.
std::set<QString> ManifestRows(const Manifest &m)
{
    std::set<QString> rows;
    for (const ManifestEntry &e : m.entries) {
        if (e.folder)
            rows.insert(QStringLiteral("d %1 %2").arg(QString(QLatin1Char(e.deleted ? 'y' : 'n')), e.path));
        else
            rows.insert(QStringLiteral("f %1 %2 %3").arg(QString(QLatin1Char(e.deleted ? 'y' : 'n')), e.path).arg(e.size));
    }
    return rows;
}

// Writes the image into dir, clears the shared state, loads the image as an exFAT volume read in
// sourceSectorBytes-sized sectors, and runs the deleted-data scan; it returns false only if the
// write or the load fails.
bool ScanCrafted(CraftedVolume &v, const QTemporaryDir &dir, int sourceSectorBytes = 512)
{
    const QString path = v.Write(dir);
    if (path.isEmpty())
        return false;
    ResetSharedState();
    if (!UseVolumeImage(path, QStringLiteral("EXFAT"), sourceSectorBytes))
        return false;
    RunDeletedScan();
    return true;
}

// Returns the first file record with this name in any folder, so the names passed to it must be
// unique across the volume.
const FileRecord *FileNamed(const QString &name)
{
    for (const FileRecord &f : FileRecordList)
        if (f.name.Text() == name)
            return &f;
    return nullptr;
}

// ---- the boot region

TEST(ExFatBootRegion, SectorAndClusterSizesAreTakenAndTheGeometryIsInSourceSectors)
{
    // Each case gives the sector shift, the cluster shift and the source sector size the image is
    // read with.
    struct Case {
        uint32_t bpsShift, spcShift;
        int sourceSector;
    };
    // The cases span 512- to 4096-byte sectors and 512-byte to 32 MiB clusters; 9/16 and 12/13
    // both make 2^25-byte clusters.
    const Case cases[] = {{9, 0, 512}, {9, 3, 512}, {10, 2, 512}, {11, 1, 2048}, {12, 0, 4096}, {12, 3, 512},
                          {9, 16, 512}, {12, 13, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpsShift << "/" << c.spcShift << "/" << c.sourceSector);
        // One cluster when they are large, so the image stays small.
        const uint32_t clusters = c.bpsShift + c.spcShift > 16 ? 1 : 8;
        CraftedVolume v(c.bpsShift, c.spcShift, clusters);
        ExFatBootSector b;
        // The region is 12 sectors of whatever sector size the case uses.
        ASSERT_EQ(ParseExFatBootRegion(reinterpret_cast<const uint8_t *>(v.Bytes().constData()),
                                       size_t(v.BytesPerSector()) * 12, b),
                  ExFatBootStatus::Ok);
        EXPECT_EQ(b.BytesPerSector(), 1u << c.bpsShift);
        EXPECT_EQ(b.SectorsPerCluster(), 1u << c.spcShift);
        EXPECT_EQ(b.RootCluster, 2u);
        EXPECT_EQ(b.VolumeSerial, 0x1234ABCDu);
        QTemporaryDir dir;
        const QString path = v.Write(dir);
        ResetSharedState();
        ASSERT_TRUE(UseVolumeImage(path, QStringLiteral("EXFAT"), c.sourceSector));
        // Geometry is counted in source sectors: 4096-byte exFAT sectors read as 512-byte ones
        // give a scale of 8, so 8 sectors a cluster become 64 and the FAT at sector 24 becomes
        // sector 192. The source size never exceeds the exFAT sector size in these cases, so the
        // division is whole.
        const uint64_t scale = (1u << c.bpsShift) / c.sourceSector;
        EXPECT_EQ(SelectedGeometry.SectorsPerCluster, (uint64_t(1) << c.spcShift) * scale);
        EXPECT_EQ(SelectedGeometry.Fat1Lba, 24 * scale);
        EXPECT_EQ(SelectedGeometry.RootDirStart, 2u);
        // For exFAT, the geometry's RootDirSectors is expected to hold the volume's cluster count.
        EXPECT_EQ(SelectedGeometry.RootDirSectors, clusters);
        // ClusterSector maps a cluster to a source sector; turned back into bytes, it must land on
        // the offset CraftedVolume used.
        EXPECT_EQ(ExFatVolume::Working().ClusterSector(2) * uint64_t(c.sourceSector), v.ClusterOffset(2));
    }
}

// Each case overwrites one little-endian field of a default volume and expects the first sector
// alone to be refused with the given status.
TEST(ExFatBootRegion, ValuesOutsideWhatExFatAllowsAreRefused)
{
    struct Case {
        const char *what;
        qsizetype at;
        int bytes;
        uint64_t value;
        ExFatBootStatus status;
    };
    // With the default 512-byte sectors: a cluster shift of 17 makes 64 MiB clusters; a FAT at
    // sector 11 lies inside the 24 boot sectors; 0x7FFFFFFF clusters run past the volume; root
    // cluster 100 lies beyond the last cluster, 65; a volume length of 100 sectors ends before the
    // heap's end at 537.
    const Case cases[] = {
        {"name", 3, 1, 'F', ExFatBootStatus::NoSignature},
        {"signature", 0x1FE, 2, 0, ExFatBootStatus::NoSignature},
        {"sector shift 8", 0x6C, 1, 8, ExFatBootStatus::BadGeometry},
        {"sector shift 13", 0x6C, 1, 13, ExFatBootStatus::BadGeometry},
        {"cluster of 64 MiB", 0x6D, 1, 17, ExFatBootStatus::BadGeometry},
        {"no FAT", 0x54, 4, 0, ExFatBootStatus::BadGeometry},
        {"FAT in the boot region", 0x50, 4, 11, ExFatBootStatus::BadGeometry},
        {"heap past the volume", 0x5C, 4, 0x7FFFFFFF, ExFatBootStatus::BadGeometry},
        {"root past the heap", 0x60, 4, 100, ExFatBootStatus::BadGeometry},
        {"root cluster 1", 0x60, 4, 1, ExFatBootStatus::BadGeometry},
        {"three FATs", 0x6E, 1, 3, ExFatBootStatus::BadGeometry},
        {"volume shorter than the heap", 0x48, 8, 100, ExFatBootStatus::BadGeometry},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CraftedVolume v;
        QByteArray &b = v.Bytes();
        // The bytes are written low first, so the value lands where the field is read from.
        for (int i = 0; i < c.bytes; ++i)
            b[c.at + i] = char(c.value >> (8 * i));
        ExFatBootSector out;
        // Only 512 bytes are passed, so these cases check the boot sector's fields and not the
        // region checksum.
        EXPECT_EQ(ParseExFatBootSector(reinterpret_cast<const uint8_t *>(b.constData()), 512, out), c.status);
    }
    CraftedVolume v;
    ExFatBootSector out;
    // Eleven sectors leave out the checksum sector, so the region parser refuses them as too
    // short.
    EXPECT_EQ(ParseExFatBootRegion(reinterpret_cast<const uint8_t *>(v.Bytes().constData()), 512 * 11, out),
              ExFatBootStatus::TooShort);
}

TEST(ExFatBootRegion, ADamagedMainRegionIsReadFromItsBackup)
{
    QTemporaryDir dir;
    CraftedVolume v;
    // A changed boot code byte: the checksum no longer matches.
    v.Bytes()[0x100] = 0x42;
    ExFatBootSector b;
    EXPECT_EQ(ParseExFatBootRegion(reinterpret_cast<const uint8_t *>(v.Bytes().constData()), 512 * 12, b),
              ExFatBootStatus::BadChecksum);
    const QString path = v.Write(dir);
    ResetSharedState();
    // Opened as a whole disk, the volume is found by LoadFileSystemGeometry, which returns 1; the
    // values match the main region because the backup is the same bytes.
    UseWholeImageAsDisk(path, QStringLiteral("EXFAT"));
    ASSERT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(SelectedGeometry.RootDirStart, 2u);
    EXPECT_EQ(SelectedGeometry.Fat1Lba, 24u);

    // Both regions damaged: no geometry.
    v.Bytes()[512 * 12 + 0x100] = 0x42;
    const QString both = v.Write(dir, QStringLiteral("both.img"));
    ResetSharedState();
    UseWholeImageAsDisk(both, QStringLiteral("EXFAT"));
    EXPECT_EQ(LoadFileSystemGeometry(), 0);
    EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 0u);

    // A region whose checksum sector is empty is taken as it is.
    CraftedVolume plain;
    // Sector 11 of the main region, its checksum sector, is cleared to zeros.
    plain.Bytes().replace(512 * 11, 512, QByteArray(512, '\0'));
    EXPECT_EQ(ParseExFatBootRegion(reinterpret_cast<const uint8_t *>(plain.Bytes().constData()), 512 * 12, b),
              ExFatBootStatus::Ok);
}

// ---- entry sets

TEST(ExFatEntrySets, SetsAreCheckedWhole)
{
    // A 36-character name takes three name entries, so the whole set is five entries.
    SetFields file;
    file.name = QStringLiteral("a fairly long name of thirty-two.txt");
    file.firstCluster = 9;
    file.length = 5000;
    const QByteArray good = EntrySet(file);
    struct Case {
        const char *what;
        std::function<void(QByteArray &)> change;
        ExFatEntryKind kind;
    };
    // Each change breaks one rule of a set. Byte 70 is a character of the first name entry, so
    // only the checksum catches it. A name length of 60 needs four name entries but there are
    // three. A secondary count of 1 leaves no name entry. 30 is more than the 18 that a stream
    // entry plus 17 name entries reach. A count of 6 runs past the five entries given. 0xC1 at 32
    // replaces the stream extension. 0x41 at 64 is a deleted name entry inside a live set.
    const Case cases[] = {
        {"whole", [](QByteArray &) {}, ExFatEntryKind::FileSet},
        {"wrong checksum", [](QByteArray &s) { s[2] = char(s[2] ^ 1); }, ExFatEntryKind::BadSet},
        {"a name byte changed", [](QByteArray &s) { s[70] = 'X'; }, ExFatEntryKind::BadSet},
        {"name longer than the set", [](QByteArray &s) { s[35] = char(60); }, ExFatEntryKind::BadSet},
        {"one secondary", [](QByteArray &s) { s[1] = 1; }, ExFatEntryKind::BadSet},
        {"more secondaries than 18", [](QByteArray &s) { s[1] = 30; }, ExFatEntryKind::BadSet},
        {"secondaries past the data", [](QByteArray &s) { s[1] = 6; }, ExFatEntryKind::BadSet},
        {"no stream extension", [](QByteArray &s) { s[32] = char(0xC1); }, ExFatEntryKind::BadSet},
        {"one entry deleted", [](QByteArray &s) { s[64] = 0x41; }, ExFatEntryKind::BadSet},
        {"empty name", [](QByteArray &s) { s[35] = 0; }, ExFatEntryKind::BadSet},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray s = good;
        c.change(s);
        ExFatEntrySet set;
        uint32_t consumed = 0;
        // The set starts at offset 0 of the bytes; consumed reports how many 32-byte entries were
        // taken.
        EXPECT_EQ(ParseExFatEntry(reinterpret_cast<const uint8_t *>(s.constData()), size_t(s.size()), 0, set, consumed),
                  c.kind);
        if (c.kind == ExFatEntryKind::FileSet) {
            EXPECT_EQ(consumed, 5u);
            EXPECT_EQ(QStringView(set.name, qsizetype(set.nameLength)), file.name);
            EXPECT_EQ(set.firstCluster, 9u);
            EXPECT_EQ(set.dataLength, 5000u);
            EXPECT_TRUE(set.noFatChain);
            EXPECT_FALSE(set.deleted);
        } else {
            // A refused set consumes only its first entry, so a caller stepping on looks for a set
            // at the very next entry.
            EXPECT_EQ(consumed, 1u);
        }
    }
}

TEST(ExFatEntrySets, DeletedSetsLongNamesAndOtherEntries)
{
    // A deleted directory set with a 255-character name: 17 name entries, 19 entries in all.
    SetFields fields;
    fields.name = QString(255, QChar(u'\u00E9'));
    fields.deleted = true;
    fields.attributes = kExFatDirectoryAttribute;
    fields.firstCluster = 5;
    fields.length = 4096;
    fields.noFatChain = false;
    const QByteArray deleted = EntrySet(fields);
    ASSERT_EQ(deleted.size(), 32 * 19);
    ExFatEntrySet set;
    uint32_t consumed = 0;
    // The set still parses with its type bits cleared, because its checksum was taken over the
    // in-use types; deleted is read from those cleared bits.
    ASSERT_EQ(ParseExFatEntry(reinterpret_cast<const uint8_t *>(deleted.constData()), size_t(deleted.size()), 0, set,
                              consumed),
              ExFatEntryKind::FileSet);
    EXPECT_TRUE(set.deleted);
    EXPECT_TRUE(set.IsDirectory());
    EXPECT_FALSE(set.noFatChain);
    EXPECT_EQ(set.nameLength, 255u);
    EXPECT_EQ(consumed, 19u);

    // One entry of each other type: 0x00 ends the directory; 0x81, 0x82 and 0x83 are the bitmap,
    // up-case and label entries; 0xA0 is another primary. 0x03, 0x05, and a stream extension 0xC0
    // with no file entry before it, are all taken as unused.
    QByteArray other(32, '\0');
    const std::pair<uint8_t, ExFatEntryKind> kinds[] = {
        {0x00, ExFatEntryKind::EndOfDirectory}, {0x81, ExFatEntryKind::Bitmap}, {0x82, ExFatEntryKind::UpCase},
        {0x83, ExFatEntryKind::Label},          {0xA0, ExFatEntryKind::OtherPrimary}, {0x03, ExFatEntryKind::Unused},
        {0x05, ExFatEntryKind::Unused},         {0xC0, ExFatEntryKind::Unused}};
    for (const auto &[type, kind] : kinds) {
        other[0] = char(type);
        EXPECT_EQ(ParseExFatEntry(reinterpret_cast<const uint8_t *>(other.constData()), 32, 0, set, consumed), kind)
            << int(type);
    }
}

TEST(ExFatEntrySets, ADirectoryGivesTheSetsThatParsingEntryByEntryFinds)
{
    // Sets of 3 to 7 entries, live and deleted, among damaged sets and other entries, with a set
    // cut short at the end: the sets found are those of ParseExFatEntry stepping entry by entry.
    QByteArray dir;
    QStringList expected;
    // Names are "file i " plus i%5*14 letters, so 7 to 64 characters and 1 to 5 name entries;
    // every third set from i = 1 is deleted.
    for (int i = 0; i < 45; ++i) {
        SetFields f;
        f.name = QStringLiteral("file %1 ").arg(i) + QString(i % 5 * 14, QChar(u'a' + i % 26));
        f.firstCluster = uint32_t(100 + i);
        f.length = uint64_t(i) * 1000;
        f.deleted = i % 3 == 1;
        QByteArray set = EntrySet(f);
        bool listed = true;
        // i%9 picks the damaged sets, which are left out of expected.
        switch (i % 9) {
        case 2: set[2] = char(set[2] ^ 4); listed = false; break;                 // wrong checksum
        case 5: set[64] = char(uint8_t(set[64]) ^ 0x80); listed = false; break;   // one name entry of the other kind
        case 7:
            if (!f.deleted) {
                // A vendor secondary after the names, in the checksum.
                set += QByteArray(32, '\x07');
                set[set.size() - 32] = char(0xE0);
                set[1] = char(set[1] + 1);
                Put16(set, 2, SetSum(set));
            }
            break;
        default: break;
        }
        if (listed)
            expected << f.name;
        dir += set;
        // After every fourth set an extra entry is added: another primary at i = 3, 11, 19, 27, 35
        // and 43, and an end-of-directory mark at the others. Neither one stops the stepping loop
        // below, which walks to the end of the bytes.
        if (i % 4 == 3) {
            QByteArray other(32, '\0');
            other[0] = char(i % 8 == 3 ? 0xA0 : 0x00);
            dir += other;
        }
    }
    SetFields cut;
    cut.name = QStringLiteral("cut short at the end of the bytes");
    // Only three of this name's five entries are kept: a set cut short, which neither walk may
    // list.
    dir += EntrySet(cut).left(96);
    const auto *data = reinterpret_cast<const uint8_t *>(dir.constData());
    const size_t size = size_t(dir.size());

    auto row = [](const ExFatEntrySet &set, size_t at) {
        return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(at)
            .arg(QStringView(set.name, qsizetype(set.nameLength)))
            .arg(set.firstCluster)
            .arg(set.dataLength)
            .arg(set.deleted)
            .arg(set.entryCount);
    };
    QStringList stepped;
    QStringList steppedNames;
    // Steps by the entries each call consumed. consumed starts at 1 each time, so a call that
    // leaves it unchanged still moves on by one entry.
    for (size_t at = 0; at + kExFatEntryBytes <= size;) {
        ExFatEntrySet set;
        uint32_t consumed = 1;
        if (ParseExFatEntry(data, size, at, set, consumed) == ExFatEntryKind::FileSet) {
            stepped << row(set, at);
            steppedNames << QStringView(set.name, qsizetype(set.nameLength)).toString();
        }
        at += size_t(consumed) * kExFatEntryBytes;
    }
    EXPECT_EQ(steppedNames, expected);
    QStringList found;
    // ForEachExFatSet must report the same sets at the same offsets and return how many there
    // were.
    EXPECT_EQ(ForEachExFatSet(data, size, [&](const ExFatEntrySet &set, size_t at) { found << row(set, at); }),
              uint32_t(expected.size()));
    EXPECT_EQ(found, stepped);
}

// A 10 ms field of 150 and an offset byte of 0x80|8: the high bit marks the offset as valid, and 8
// quarter-hours make UTC+2.
TEST(ExFatEntrySets, TimesKeepTheirTenMillisecondsAndUtcOffset)
{
    SetFields fields;
    fields.name = QStringLiteral("t");
    fields.modified10ms = 150;       // 1.5 s
    fields.modifiedUtc = 0x80 | 8;   // UTC+2:00
    const QByteArray bytes = EntrySet(fields);
    ExFatEntrySet set;
    uint32_t consumed = 0;
    ASSERT_EQ(ParseExFatEntry(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()), 0, set,
                              consumed),
              ExFatEntryKind::FileSet);
    const RecordTimes times = ExFatRecordTimes(set);
    // The date and time as FAT records keep them, so the browser, filter and search read them alike.
    EXPECT_EQ(times.t1.low & 0xFFFF, fields.modified >> 16);
    EXPECT_EQ(times.t1.high & 0xFFFF, fields.modified & 0xFFFF);
    // SetFields leaves noFatChain true, and the record times carry that flag.
    EXPECT_TRUE(ExFatRecordNoFatChain(times));
    const std::optional<timespec> t = ExFatModifiedTime(times.t1);
    ASSERT_TRUE(t);
    // 2021-03-04 05:06:06 at UTC+2 is 03:06:06 UTC, plus 1.5 s.
    EXPECT_EQ(t->tv_sec, 1614827166 + 1);
    // The half second left over from 150*10 ms shows up in tv_nsec.
    EXPECT_EQ(t->tv_nsec, 500000000L);
    int year = 0, month = 0, day = 0;
    ASSERT_TRUE(RecordDate(times.t1, FileSystemKind::ExFat, &year, &month, &day));
    EXPECT_EQ(year, 2021);
    EXPECT_EQ(month, 3);
    EXPECT_EQ(day, 4);
    // Without a valid offset the time is local.
    {
        ScopedTimeZone zone("UTC0");
        // Clearing the top byte of low drops the offset, so the time is read as local; under UTC0
        // that is 05:06:06 UTC, 7200 s later than with the offset applied.
        RecordTime local = times.t1;
        local.low &= 0x00FFFFFF;
        const std::optional<timespec> l = ExFatModifiedTime(local);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->tv_sec, 1614834366 + 1);
    }
}

// ---- crafted volumes

TEST(ExFatCrafted, DamagedDirectoriesEndCleanly)
{
    // 64 clusters of 512 bytes, numbered 2 to 65, so clusters 5000 and 7000 lie outside the heap,
    // and far.bin starting at 60 has only six clusters on the volume.
    QTemporaryDir dir;
    CraftedVolume v(9, 0, 64);
    // Root entries 0 to 2 already hold the label, bitmap and up-case entries.
    int at = 3;
    auto add = [&](uint32_t cluster, int &index, const SetFields &s) {
        const QByteArray set = EntrySet(s);
        v.PutEntries(cluster, index, set);
        index += int(set.size() / 32);
    };
    // A folder whose chain loops on itself, of an unknown length.
    SetFields loop;
    loop.name = QStringLiteral("Loop");
    loop.attributes = kExFatDirectoryAttribute;
    loop.firstCluster = 10;
    loop.length = 512 * 4;
    loop.noFatChain = false;
    add(CraftedVolume::kRoot, at, loop);
    // Clusters 10 and 11 point at each other, so the folder's chain never ends; the scan must
    // still list inside.txt from cluster 10.
    v.SetFat(10, 11);
    v.SetFat(11, 10);
    int inLoop = 0;
    SetFields inner;
    inner.name = QStringLiteral("inside.txt");
    inner.firstCluster = 20;
    inner.length = 100;
    add(10, inLoop, inner);
    // A folder and a file past the volume's clusters.
    SetFields far;
    far.name = QStringLiteral("Far");
    far.attributes = kExFatDirectoryAttribute;
    far.firstCluster = 5000;
    far.length = 512;
    add(CraftedVolume::kRoot, at, far);
    SetFields farFile;
    farFile.name = QStringLiteral("far.bin");
    farFile.firstCluster = 60;
    farFile.length = 512 * 100;
    add(CraftedVolume::kRoot, at, farFile);
    // A folder without a first cluster: not listed (it would stand for the root).
    SetFields zero;
    zero.name = QStringLiteral("Zero");
    zero.attributes = kExFatDirectoryAttribute;
    zero.firstCluster = 0;
    zero.length = 512;
    add(CraftedVolume::kRoot, at, zero);
    // A set with a wrong checksum, and one whose name runs past it: not listed.
    SetFields bad;
    bad.name = QStringLiteral("bad.txt");
    QByteArray badSet = EntrySet(bad);
    badSet[2] = char(badSet[2] ^ 0x10);
    v.PutEntries(CraftedVolume::kRoot, at, badSet);
    at += int(badSet.size() / 32);
    QByteArray longName = EntrySet(bad);
    // A name length of 200 needs 14 name entries, but the set has only one.
    longName[35] = char(200);
    v.PutEntries(CraftedVolume::kRoot, at, longName);
    at += int(longName.size() / 32);
    // The bitmap entry points past the heap: it is only passed over.
    QByteArray bitmap(32, '\0');
    bitmap[0] = char(0x81);
    Put32(bitmap, 20, 0xFFFFFF00);
    Put64(bitmap, 24, UINT64_MAX);
    // at++ moves past this single entry.
    v.PutEntries(CraftedVolume::kRoot, at++, bitmap);
    // The root's own chain loops too.
    v.SetFat(CraftedVolume::kRoot, CraftedVolume::kRoot);

    ASSERT_TRUE(ScanCrafted(v, dir));
    // Zero and both bad sets are absent, and Far lists no children because its cluster does not
    // exist.
    EXPECT_EQ(FoundRows(), (std::set<QString>{QStringLiteral("d n /Loop"), QStringLiteral("d n /Far"),
                                               QStringLiteral("f n /Loop/inside.txt 100"),
                                               QStringLiteral("f n /far.bin 51200")}));

    // The file past the volume is saved up to where the volume ends, and said to be unreadable.
    QTemporaryDir out;
    const TargetFolder target = TargetFolder::OpenDestination(out.path());
    ASSERT_TRUE(target.Valid());
    ExtractOptions options;
    const FileRecord *f = FileNamed(QStringLiteral("far.bin"));
    ASSERT_TRUE(f);
    const ExtractResult r = SaveExFatFile(target, QStringLiteral("far.bin"), f->size, f->recordSector, f->Id(),
                                          f->times, options);
    // Only clusters 60 to 65 of the hundred exist, so the result is marked unreadable.
    EXPECT_TRUE(r.unreadable);
    // A first cluster outside the volume fails without reading.
    const ExtractResult outside =
        SaveExFatFile(target, QStringLiteral("x.bin"), 10, 0, 7000, RecordTimes(), options);
    EXPECT_TRUE(outside.failed);
}

TEST(ExFatCrafted, ChainsNoFatChainAndTheValidLengthAreSaved)
{
    QTemporaryDir dir;
    CraftedVolume v(9, 0, 64);
    int at = 3;
    auto add = [&](const SetFields &s) {
        const QByteArray set = EntrySet(s);
        v.PutEntries(CraftedVolume::kRoot, at, set);
        at += int(set.size() / 32);
    };
    // a has 'A' in its second cluster and c has 'C' in its first, so reading clusters in the wrong
    // order, or from the wrong start, shows up in the bytes.
    QByteArray a(512 * 3, 'a'), b(512 * 2, 'b'), c(512 * 2, 'c');
    for (int i = 0; i < 512; ++i) {
        a[512 + i] = 'A';
        c[i] = 'C';
    }
    // chained.bin: clusters 20, 30, 25 by the FAT.
    v.PutData(20, a.left(512));
    v.PutData(30, a.mid(512, 512));
    v.PutData(25, a.mid(1024));
    // The chain goes 20 -> 30 -> 25 -> end, out of cluster order, so a contiguous read would give
    // the wrong second and third clusters.
    v.SetFat(20, 30);
    v.SetFat(30, 25);
    v.SetFat(25, 0xFFFFFFFF);
    SetFields chained;
    chained.name = QStringLiteral("chained.bin");
    chained.firstCluster = 20;
    // Ten bytes short of three clusters: the last cluster is read only in part, giving
    // a.left(1526).
    chained.length = 512 * 3 - 10;
    chained.noFatChain = false;
    add(chained);
    // contiguous.bin: clusters 40 and 41, no FAT chain.
    v.PutData(40, b);
    SetFields contiguous;
    contiguous.name = QStringLiteral("contiguous.bin");
    contiguous.firstCluster = 40;
    contiguous.length = 1024;
    add(contiguous);
    // partial.bin: 1,024 bytes, of which the first 600 are written.
    v.PutData(50, c);
    SetFields partial;
    partial.name = QStringLiteral("partial.bin");
    partial.firstCluster = 50;
    partial.length = 1024;
    // A valid length of 512 out of 1024: the saved file keeps the first 512 bytes, all 'C', and
    // the rest is zeros rather than the 'c's on disk.
    partial.validLength = 512;
    add(partial);
    // gone.bin: deleted, its chain freed: read contiguously.
    v.PutData(55, c);
    SetFields gone;
    gone.name = QStringLiteral("gone.bin");
    gone.firstCluster = 55;
    gone.length = 1024;
    // The FAT entries for 55 and 56 were never set, so with the chain gone the saver reads 55 and
    // 56 in a row.
    gone.noFatChain = false;
    gone.deleted = true;
    add(gone);

    ASSERT_TRUE(ScanCrafted(v, dir));
    QTemporaryDir out;
    const TargetFolder target = TargetFolder::OpenDestination(out.path());
    ASSERT_TRUE(target.Valid());
    const std::map<QString, QByteArray> want = {{QStringLiteral("chained.bin"), a.left(512 * 3 - 10)},
                                                {QStringLiteral("contiguous.bin"), b},
                                                {QStringLiteral("partial.bin"), c.left(512) + QByteArray(512, '\0')},
                                                {QStringLiteral("gone.bin"), c}};
    for (const auto &[name, bytes] : want) {
        SCOPED_TRACE(name.toStdString());
        const FileRecord *f = FileNamed(name);
        ASSERT_TRUE(f);
        ExtractOptions options;
        // A deleted record is saved with options.deleted set, taken from the 'y' flag the scan
        // gave it.
        options.deleted = f->deleted == 'y';
        const ExtractResult r = SaveExFatFile(target, name, f->size, f->recordSector, f->Id(), f->times, options);
        EXPECT_TRUE(r.created);
        EXPECT_FALSE(r.unreadable);
        EXPECT_EQ(ReadFileBytes(out.filePath(name)), bytes);
    }
}

// The folder's entry has a 1.5 s increment and a UTC+2 offset, and the file inside has another
// date, so the folder's saved time can be told apart from the file's.
TEST(ExFatCrafted, SavedFoldersGetTheirOwnTimeWithTheOffsetApplied)
{
    QTemporaryDir dir;
    CraftedVolume v(9, 0, 64);
    SetFields folder;
    folder.name = QStringLiteral("Dir");
    folder.attributes = kExFatDirectoryAttribute;
    folder.firstCluster = 10;
    folder.length = 512;
    folder.noFatChain = false;
    folder.modified10ms = 150;       // 1.5 s
    folder.modifiedUtc = 0x80 | 8;   // UTC+2:00
    v.PutEntries(CraftedVolume::kRoot, 3, EntrySet(folder));
    v.SetFat(10, 0xFFFFFFFF);
    SetFields file;
    file.name = QStringLiteral("in.txt");
    file.firstCluster = 20;
    file.length = 5;
    // Year 42 is 2022, month 1, day 2, time 00:00:00.
    file.modified = (42u << 25) | (1u << 21) | (2u << 16);  // 2022-01-02 00:00:00
    v.PutEntries(10, 0, EntrySet(file));
    v.PutData(20, "hello");
    ASSERT_TRUE(ScanCrafted(v, dir));

    // Selects every record, builds the selection from record 0, counts it and saves all of it into
    // out.
    SelectAllFiles();
    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    QTemporaryDir out;
    RecorderSink sink;
    ConflictChoice = 5;
    ASSERT_TRUE(RunSaving(SavingInputFor(out.path(), selection), &sink));
    ASSERT_EQ(ReadFileBytes(out.filePath(QStringLiteral("Dir/in.txt"))), QByteArray("hello"));
    // The saved folder Dir is checked itself, so its time must come from its own entry.
    const std::optional<timespec> t = FileModified(out.filePath(QStringLiteral("Dir")));
    ASSERT_TRUE(t);
    // 2021-03-04 05:06:06 at UTC+2 is 03:06:06 UTC, plus 1.5 s.
    EXPECT_EQ(t->tv_sec, 1614827166 + 1);
}

TEST(ExFatCrafted, AFileWithSizeButNoClusterIsListedAndSavedUnreadable)
{
    QTemporaryDir dir;
    CraftedVolume v(9, 0, 64);
    int at = 3;
    // Two sets of 4096 bytes with first cluster 0, one deleted and one live.
    for (bool deleted : {true, false}) {
        SetFields s;
        s.name = deleted ? QStringLiteral("EFS0.TMP") : QStringLiteral("live.tmp");
        s.firstCluster = 0;
        s.length = 4096;
        s.noFatChain = false;
        s.deleted = deleted;
        const QByteArray set = EntrySet(s);
        v.PutEntries(CraftedVolume::kRoot, at, set);
        at += int(set.size() / 32);
    }
    ASSERT_TRUE(ScanCrafted(v, dir));
    EXPECT_EQ(FoundRows(), (std::set<QString>{QStringLiteral("f y /EFS0.TMP 4096"), QStringLiteral("f n /live.tmp 4096")}));
    QTemporaryDir out;
    const TargetFolder target = TargetFolder::OpenDestination(out.path());
    ASSERT_TRUE(target.Valid());
    for (const QString name : {QStringLiteral("EFS0.TMP"), QStringLiteral("live.tmp")}) {
        SCOPED_TRACE(name.toStdString());
        const FileRecord *f = FileNamed(name);
        ASSERT_TRUE(f);
        ExtractOptions options;
        options.deleted = f->deleted == 'y';
        // With no cluster to read, the file is still created, left empty and marked unreadable,
        // with nothing written.
        const ExtractResult r = SaveExFatFile(target, name, f->size, f->recordSector, f->Id(), f->times, options);
        EXPECT_TRUE(r.created);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.unreadable);
        EXPECT_EQ(r.written, 0u);
        ASSERT_TRUE(QFile::exists(out.filePath(name)));
        EXPECT_EQ(QFileInfo(out.filePath(name)).size(), 0);
    }
}

// Four files with damaged or missing chains; each saved file keeps its full length, with zeros
// where clusters could not be read.
TEST(ExFatCrafted, ABrokenChainIsFollowedToItsEndAndTheFileCountedDamaged)
{
    QTemporaryDir dir;
    CraftedVolume v(9, 0, 64);
    int at = 3;
    auto add = [&](const QString &name, uint32_t first, uint64_t length) {
        SetFields s;
        s.name = name;
        s.firstCluster = first;
        s.length = length;
        s.noFatChain = false;
        const QByteArray set = EntrySet(s);
        v.PutEntries(CraftedVolume::kRoot, at, set);
        at += int(set.size() / 32);
    };
    // Cluster c holds 512 copies of the byte 'a'+(c-20), so each saved cluster can be recognised.
    for (uint32_t c = 20; c < 50; ++c)
        v.PutData(c, QByteArray(512, char('a' + (c - 20))));
    // A loop 20 -> 21 -> 20 under a file of four clusters.
    v.SetFat(20, 21);
    v.SetFat(21, 20);
    // The chain goes 20, 21, then back to 20: the saver stops at the repeat, keeps 1024 bytes, and
    // writes zeros for the other two clusters.
    add(QStringLiteral("loop.bin"), 20, 512 * 4);
    // An end mark after one cluster of three.
    v.SetFat(30, 0xFFFFFFFF);
    add(QStringLiteral("short.bin"), 30, 512 * 3);
    // A free entry after the first cluster of two.
    v.SetFat(40, 41);
    // 41 is marked free; the expected bytes show that 41 is still read and the chain ends after
    // it, leaving one cluster of zeros.
    v.SetFat(41, 0);
    add(QStringLiteral("freed.bin"), 40, 512 * 3);
    // A chain gone whole (the FAT re-made): its clusters follow the first one.
    add(QStringLiteral("remade.bin"), 45, 512 * 2);
    ASSERT_TRUE(ScanCrafted(v, dir));
    QTemporaryDir out;
    const TargetFolder target = TargetFolder::OpenDestination(out.path());
    ASSERT_TRUE(target.Valid());
    const auto cluster = [](uint32_t c) { return QByteArray(512, char('a' + (c - 20))); };
    const std::map<QString, QByteArray> want = {
        {QStringLiteral("loop.bin"), cluster(20) + cluster(21) + QByteArray(1024, '\0')},
        {QStringLiteral("short.bin"), cluster(30) + QByteArray(1024, '\0')},
        {QStringLiteral("freed.bin"), cluster(40) + cluster(41) + QByteArray(512, '\0')},
    };
    for (const auto &[name, bytes] : want) {
        SCOPED_TRACE(name.toStdString());
        const FileRecord *f = FileNamed(name);
        ASSERT_TRUE(f);
        ExtractOptions options;
        const ExtractResult r = SaveExFatFile(target, name, f->size, f->recordSector, f->Id(), f->times, options);
        EXPECT_TRUE(r.created);
        EXPECT_TRUE(r.unreadable);
        EXPECT_EQ(ReadFileBytes(out.filePath(name)), bytes);
    }
    const FileRecord *f = FileNamed(QStringLiteral("remade.bin"));
    ASSERT_TRUE(f);
    const ExtractResult r =
        SaveExFatFile(target, QStringLiteral("remade.bin"), f->size, f->recordSector, f->Id(), f->times, ExtractOptions());
    EXPECT_FALSE(r.unreadable);
    EXPECT_EQ(ReadFileBytes(out.filePath(QStringLiteral("remade.bin"))), cluster(45) + cluster(46));
}

// ---- the fixture volume

class ExFatFixture : public testing::Test {
protected:
    // Each test starts from cleared state with the fixture exfat.img loaded and scanned; the
    // manifest lists what the image holds, and a missing image fails with a hint to build the
    // fixtures first.
    void SetUp() override
    {
        ResetSharedState();
        image_ = FixturePath(QStringLiteral("exfat.img"));
        ASSERT_TRUE(QFile::exists(image_)) << "make the fixtures first";
        ASSERT_TRUE(ReadManifest(image_, manifest_));
        ASSERT_TRUE(UseVolumeImage(image_, QStringLiteral("EXFAT")));
        ASSERT_TRUE(RunDeletedScan());
    }
    QString image_;
    Manifest manifest_;
};

TEST_F(ExFatFixture, TheDeletedDataScanListsEveryLiveAndDeletedFileAndFolder)
{
    // Every live and deleted entry of the manifest must appear, and nothing more; /Many is also
    // counted, because the row sets collapse duplicates.
    EXPECT_EQ(FoundRows(), ManifestRows(manifest_));
    int many = 0;
    for (const FileRecord &f : FileRecordList)
        many += PathOf(f.ParentId()) == QLatin1String("/Many");
    EXPECT_EQ(many, 150);
}

TEST_F(ExFatFixture, EveryFileIsSavedByteExactAtItsPathWithItsTime)
{
    // Saves every record, then checks each manifest file's SHA-256 and its modified time to the
    // second.
    SelectAllFiles();
    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    QTemporaryDir out;
    RecorderSink sink;
    ConflictChoice = 5;
    ASSERT_TRUE(RunSaving(SavingInputFor(out.path(), selection), &sink));
    for (const ManifestEntry &e : manifest_.entries) {
        if (e.folder)
            continue;
        SCOPED_TRACE(e.path.toStdString());
        // Manifest paths start with '/', so they are appended straight to the output folder.
        const QString path = out.path() + e.path;
        ASSERT_TRUE(QFile::exists(path));
        EXPECT_EQ(QString::fromLatin1(FileSha256(path)), e.sha256);
        const std::optional<timespec> t = FileModified(path);
        ASSERT_TRUE(t);
        const timespec want = ManifestTime(e.mtime);
        EXPECT_EQ(t->tv_sec, want.tv_sec);
    }
}

TEST_F(ExFatFixture, TheLogKeepsTheResultsAndSavingWorksFromIt)
{
    // The rows from the scan are kept to compare with what the log restores.
    const std::set<QString> rows = FoundRows();
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("EXFAT.kvtl"));
    QString error;
    ASSERT_TRUE(WriteAnalysisLog(log, CaptureAnalysisLogHeader(0, 0), &error)) << error.toStdString();
    // Freeing the records and clearing the state means the rows compared below can come only from
    // the log.
    FreeFolderRecords();
    FreeFileRecords();
    ResetSharedState();
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    ASSERT_TRUE(ReadAnalysisLogHeader(log, &header, &layout, &error)) << error.toStdString();
    EXPECT_EQ(header.fileSystemName, QStringLiteral("EXFAT"));
    // The header is restored, then the image reopened, then the lists read, in the order this test
    // uses.
    RestoreAnalysisLogHeader(header);
    UseWholeImageAsDisk(image_, QStringLiteral("EXFAT"));
    ASSERT_TRUE(ReadAnalysisLogLists(log, &error)) << error.toStdString();
    EXPECT_EQ(FoundRows(), rows);
    const FileRecord *big = FileNamed(QStringLiteral("big.bin"));
    ASSERT_TRUE(big);
    // big.bin under /Frag is saved from the restored record, and its hash must match the
    // manifest's.
    const ExtractResult r = ExtractFoundFile(dir.path(), *big);
    EXPECT_TRUE(r.created);
    for (const ManifestEntry &e : manifest_.entries) {
        if (e.path == QLatin1String("/Frag/big.bin")) {
            EXPECT_EQ(QString::fromLatin1(FileSha256(r.path)), e.sha256);
        }
    }
}

TEST_F(ExFatFixture, ThePartitionTableNamesTheVolume)
{
    UseWholeImageAsDisk(image_, QString());
    // The image is opened as a whole disk with no file system chosen; the table read returns 1
    // with one partition.
    ASSERT_EQ(ReadPartitionTable(0, 0, 0), 1);
    ASSERT_EQ(DiskPartitionTable[0].PartitionCount, 1u);
    EXPECT_EQ(DiskPartitionTable[0].FileSystemNames[0], QStringLiteral("EXFAT"));
    // The end sector is the image's size in 512-byte sectors, so the partition runs to the image's
    // end.
    EXPECT_EQ(DiskPartitionTable[0].Partitions[0].EndSector, uint64_t(QFileInfo(image_).size() / 512));
    EXPECT_EQ(PartitionItemText(0, QStringLiteral("EXFAT")), QStringLiteral("Partition - 1 ( exFAT )"));
}

} // namespace

namespace {

// Runs the formatted-volume scan on a reformatted exFAT image, saves everything, and checks the
// files found below subfolders against the manifest.
TEST(ExFatFormatted, TheFilesOfTheOldSubfoldersAreSavedByteExactBelowTheirFolders)
{
    ResetSharedState();
    const QString image = FixturePath(QStringLiteral("exfat-formatted.img"));
    Manifest manifest;
    ASSERT_TRUE(ReadManifest(image, manifest));
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("EXFAT")));
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    RecorderPage page;
    {
        WorkerThread worker;
        worker.Start([&] { RunAnalysisWorker(AnalysisWorkerKind::ExFatFormattedScan, &page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0 && page.ScanDone.load() != 0; }));
    }
    SelectAllFiles();
    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    QTemporaryDir out;
    RecorderSink sink;
    ConflictChoice = 5;
    ASSERT_TRUE(RunSaving(SavingInputFor(out.path(), selection), &sink));
    std::multimap<QString, QString> saved;   // path below the destination -> its hash
    // Gathers each saved file's path, with a leading '/', together with its hash.
    for (const QString &path : TreeBelow(out.path()))
        if (QFileInfo(out.path() + QLatin1Char('/') + path).isFile())
            saved.emplace(QLatin1Char('/') + path, QString::fromLatin1(FileSha256(out.path() + QLatin1Char('/') + path)));
    int checked = 0;
    for (const ManifestEntry &e : manifest.entries) {
        // The old root's own entries were overwritten; a fragmented file has no chain left.
        const QStringList parts = e.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const bool fragmented = e.path.startsWith(QLatin1String("/Frag/")) && e.path != QLatin1String("/Frag/big.bin");
        if (e.folder || parts.size() < 2 || fragmented)
            continue;
        SCOPED_TRACE(e.path.toStdString());
        // The manifest path loses its first folder, so "/Docs/a/b.txt" is matched by any saved
        // path that ends in "/a/b.txt" and has the same hash, wherever the recovered folder was
        // put.
        const QString below = QLatin1Char('/') + parts.mid(1).join(QLatin1Char('/'));
        bool found = false;
        for (const auto &[path, hash] : saved)
            found = found || (path.endsWith(below) && hash == e.sha256);
        EXPECT_TRUE(found);
        ++checked;
    }
    // More than 150 files must have been checked, so a run that skips most of the manifest cannot
    // pass.
    EXPECT_GT(checked, 150);
}

} // namespace

namespace {

// The first pass of the partition search over the disk image, for the file system chosen.
void SearchDisk(const QString &path, const QString &chosen)
{
    // Clears the state, opens the image as a whole disk with the chosen file system, runs the
    // first partition pass and waits until PartitionPassDone is set.
    ResetSharedState();
    UseWholeImageAsDisk(path, chosen);
    WizardModes.SelectedRecoveryMode = 3;
    WizardModes.PartitionMode = 1;
    RecorderPage page;
    page.PartitionPassAtStart = 0;
    WorkerThread worker;
    worker.Start([&] { RunAnalysisWorker(AnalysisWorkerKind::FatPartitionScan, &page); });
    ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.PartitionPassDone.load() != 0; }));
}

// A FAT search lists the FAT volumes and the exFAT ones; an exFAT search the exFAT ones alone.
TEST(ExFatPartitionSearch, TheChosenFileSystemSaysWhatIsListed)
{
    const QByteArray fat12 = ReadFileBytes(FixturePath(QStringLiteral("fat12.img")));
    const QByteArray exfat = ReadFileBytes(FixturePath(QStringLiteral("exfat.img")));
    ASSERT_FALSE(fat12.isEmpty());
    ASSERT_FALSE(exfat.isEmpty());
    // No partition table: zeros, the FAT12 volume, the exFAT volume, zeros.
    const uint64_t fat12Start = 2048;
    // The exFAT volume starts after 2048 sectors of zeros, the FAT12 image and 2048 more sectors;
    // a 2880-sector FAT12 image would put it at 6976.
    const uint64_t exfatStart = fat12Start + uint64_t(fat12.size() / 512) + 2048;
    QByteArray disk = QByteArray(qsizetype(fat12Start * 512), '\0') + fat12 + QByteArray(2048 * 512, '\0') + exfat +
                      QByteArray(1024 * 512, '\0');
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("disk.img"));
    ASSERT_TRUE(WriteFileBytes(path, disk));
    // The disk bytes are released once written; the searches read the file.
    disk.clear();
    struct Case {
        const char *chosen;
        std::vector<std::pair<QString, uint64_t>> listed;   // name and first sector, in order
    };
    const Case cases[] = {
        {"FAT12", {{QStringLiteral("FAT12"), fat12Start}, {QStringLiteral("EXFAT"), exfatStart}}},
        {"FAT32", {{QStringLiteral("FAT12"), fat12Start}, {QStringLiteral("EXFAT"), exfatStart}}},
        {"EXFAT", {{QStringLiteral("EXFAT"), exfatStart}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chosen);
        SearchDisk(path, QString::fromLatin1(c.chosen));
        std::vector<std::pair<QString, uint64_t>> listed;
        // Partition records are walked in list order, which the expected vectors give in disk
        // order.
        for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next)
            listed.emplace_back(r->FileSystemName(), r->firstSector);
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(PartitionRecordCount, int(c.listed.size()));
        // Nothing was gathered for FAT volumes when only exFAT was asked for.
        if (QLatin1String(c.chosen) == QLatin1String("EXFAT")) {
            EXPECT_EQ(FolderCandidateCount, 0u);
        }
    }
}

// The fixture volume sits at sector 2048 of a disk, once whole and once with its first sector
// zeroed. A search with FAT32 chosen must find it at 2048 either way and then list its whole tree.
TEST(ExFatPartitionSearch, FindsTheVolumeAtItsStartAlsoWithoutItsMainBootSector)
{
    const QString image = FixturePath(QStringLiteral("exfat.img"));
    const QByteArray volume = ReadFileBytes(image);
    ASSERT_FALSE(volume.isEmpty());
    Manifest manifest;
    ASSERT_TRUE(ReadManifest(image, manifest));
    for (bool mainGone : {false, true}) {
        SCOPED_TRACE(mainGone ? "main boot sector zeroed" : "whole");
        QTemporaryDir dir;
        QByteArray disk = QByteArray(2048 * 512, '\0') + volume + QByteArray(1024 * 512, '\0');
        if (mainGone)
            disk.replace(2048 * 512, 512, QByteArray(512, '\0'));
        const QString path = dir.filePath(QStringLiteral("disk.img"));
        ASSERT_TRUE(WriteFileBytes(path, disk));
        ResetSharedState();
        UseWholeImageAsDisk(path, QStringLiteral("FAT32"));
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.PartitionMode = 1;
        {
            RecorderPage page;
            page.PartitionPassAtStart = 0;
            WorkerThread worker;
            worker.Start([&] { RunAnalysisWorker(AnalysisWorkerKind::FatPartitionScan, &page); });
            ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.PartitionPassDone.load() != 0; }));
        }
        ASSERT_EQ(PartitionRecordCount, 1);
        PartitionRecord *r = FoundPartition(1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->FileSystemName(), QStringLiteral("EXFAT"));
        EXPECT_EQ(r->firstSector, 2048u);
        // The end is the sector just after the volume's last sector.
        EXPECT_EQ(r->endSector, 2048u + uint64_t(volume.size() / 512));
        // The second pass lists the volume's tree.
        WizardModes.PartitionPass = 1;
        SourceSelection.SelectedPartitionText = QStringLiteral("File System 1 - EXFAT");
        SelectFoundPartition(*r);
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
        {
            RecorderPage page;
            page.PartitionPassAtStart = 1;
            WorkerThread worker;
            worker.Start([&] { RunAnalysisWorker(AnalysisWorkerKind::FatPartitionScan, &page); });
            ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.ScanDone.load() != 0; }));
        }
        // The records are filed under partition key 1, the key PathOf uses to find folders.
        EXPECT_EQ(WizardModes.CurrentPartitionKey, 1);
        EXPECT_EQ(FoundRows(), ManifestRows(manifest));
    }
}

} // namespace
