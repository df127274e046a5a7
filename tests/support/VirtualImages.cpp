/*
 * Builds small virtual disk images for the tests: dynamic and differencing VHD files, VMDK sparse
 * extents and descriptors, and Parallels files. Each builder places the SectorMap's sectors into
 * allocated blocks, grains or clusters in ascending sector order and leaves all other space
 * unallocated. The shared big- and little-endian writers patch fields at byte offsets in buffers
 * that are already sized for them. Every map value must hold at least 512 bytes, because 512 are
 * copied from each. SectorBytes makes recognisable sector contents, and HeldWriteLock holds a file
 * lock for as long as the object lives.
 */
#include "support/VirtualImages.h"
#include "support/TestSupport.h"

#include <QFile>
#include <fcntl.h>
#include <unistd.h>

#include <QtEndian>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>

namespace {

// Each writer stores v at byte offset at of b without growing it, so at plus the width of v must
// lie inside b.
void Be16(QByteArray &b, qsizetype at, uint16_t v) { qToBigEndian<quint16>(v, b.data() + at); }
void Be32(QByteArray &b, qsizetype at, uint32_t v) { qToBigEndian<quint32>(v, b.data() + at); }
void Be64(QByteArray &b, qsizetype at, uint64_t v) { qToBigEndian<quint64>(v, b.data() + at); }
void Le32(QByteArray &b, qsizetype at, uint32_t v) { qToLittleEndian<quint32>(v, b.data() + at); }
void Le64(QByteArray &b, qsizetype at, uint64_t v) { qToLittleEndian<quint64>(v, b.data() + at); }

// Stores the one's complement of the byte sum of all of b. The field must still be zero at this
// point, because its own bytes are counted. Example: bytes summing to 0x1234 give 0xFFFFEDCB.
void Checksum(QByteArray &b, qsizetype at)
{
    uint32_t sum = 0;
    for (char c : b)
        sum += uint8_t(c);
    Be32(b, at, ~sum);
}

// The data offset goes at 16, diskBytes at both 40 and 48, and the type at 60. The checksum at 64
// is added last, over the finished 512 bytes.
QByteArray Footer(uint64_t diskBytes, uint32_t diskType, uint64_t dataOffset)
{
    QByteArray f(512, '\0');
    std::memcpy(f.data(), "conectix", 8);
    Be32(f, 8, 2);
    Be32(f, 12, 0x00010000);
    Be64(f, 16, dataOffset);
    std::memcpy(f.data() + 28, "nvts", 4);
    Be64(f, 40, diskBytes);
    Be64(f, 48, diskBytes);
    Be32(f, 60, diskType);
    // Bytes 68 to 83 depend only on diskType, so two footers of the same type carry the same 16
    // bytes there.
    for (int i = 0; i < 16; ++i)
        f[68 + i] = char(diskType * 16 + i);
    Checksum(f, 64);
    return f;
}

}  // namespace

// Each byte comes from the sector, position and salt: sector 1, salt 0, byte 20 gives
// (37+220)&0xFF = 1. The first 8 bytes are then replaced by the sector number in host byte order
// and byte 8 by the salt's low byte, so different sectors never give equal contents.
QByteArray SectorBytes(uint64_t sector, int salt)
{
    QByteArray b(512, '\0');
    for (int i = 0; i < 512; ++i)
        b[i] = char((sector * 37 + uint64_t(i) * 11 + uint64_t(salt) * 101) & 0xFF);
    std::memcpy(b.data(), &sector, 8);
    b[8] = char(salt);
    return b;
}

// File layout: footer copy at 0, dynamic header at 512, block table at 1536, then a bitmap and
// body for each used block, then the footer. sectorsPerBlock drops any remainder of blockSize/512.
QByteArray BuildVhd(uint64_t diskBytes, uint32_t blockSize, uint32_t diskType, const SectorMap &sectors,
                    const QString &parentName, bool footerCopyOnly)
{
    const uint64_t sectorsPerBlock = blockSize / 512;
    const uint32_t blocks = uint32_t((diskBytes + blockSize - 1) / blockSize);
    // One bit per sector, rounded up to whole sectors. Example: a 2 MiB block has 4096 sectors,
    // which needs 512 bitmap bytes.
    const uint64_t bitmapBytes = ((blockSize / 4096) + 511) / 512 * 512;
    // Four bytes per block, rounded up to 512. Example: 4 blocks need 16 bytes, which pads to 512.
    const uint64_t tableBytes = (uint64_t(blocks) * 4 + 511) / 512 * 512;
    QByteArray file = Footer(diskBytes, diskType, 512);

    QByteArray dyn(1024, '\0');
    std::memcpy(dyn.data(), "cxsparse", 8);
    Be64(dyn, 8, ~uint64_t(0));
    Be64(dyn, 16, 1536);
    Be32(dyn, 24, 0x00010000);
    Be32(dyn, 28, blocks);
    Be32(dyn, 32, blockSize);
    // The parent name is stored as UTF-16 big-endian from offset 64, cut at 255 characters. The
    // header checksum at 36 covers all 1024 bytes.
    for (qsizetype i = 0; i < parentName.size() && i < 255; ++i)
        Be16(dyn, 64 + 2 * i, parentName[i].unicode());
    Checksum(dyn, 36);
    file += dyn;

    std::set<uint64_t> used;
    for (const auto &[sector, bytes] : sectors)
        used.insert(sector / sectorsPerBlock);
    // Entries start as 0xFFFFFFFF, so a block with no mapped sector stays unallocated.
    QByteArray table(qsizetype(tableBytes), char(0xFF));
    QByteArray data;
    // The first block starts right after the table. Example: with a 512-byte table, (1536+512)/512
    // = sector 4.
    uint64_t next = (1536 + tableBytes) / 512;
    for (uint64_t block : used) {
        Be32(table, qsizetype(block * 4), uint32_t(next));
        // A dynamic file marks every sector of an allocated block as present. A differencing file
        // starts with a clear bitmap and marks only the mapped sectors, so its other sectors are
        // read from the parent.
        QByteArray bitmap(qsizetype(bitmapBytes), diskType == 4 ? '\0' : char(0xFF));
        QByteArray body(qsizetype(blockSize), '\0');
        for (auto it = sectors.lower_bound(block * sectorsPerBlock);
             it != sectors.end() && it->first < (block + 1) * sectorsPerBlock; ++it) {
            const uint64_t s = it->first - block * sectorsPerBlock;
            // Bits run from the most significant end. Example: in-block sector 9 sets 0x40 in
            // bitmap byte 1.
            bitmap[qsizetype(s / 8)] = char(uint8_t(bitmap[qsizetype(s / 8)]) | (0x80 >> (s % 8)));
            std::memcpy(body.data() + s * 512, it->second.constData(), 512);
        }
        data += bitmap + body;
        // Example: a 512-byte bitmap plus a 2 MiB body advances next by 4097 sectors.
        next += (bitmapBytes + blockSize) / 512;
    }
    file += table + data;
    QByteArray footer = Footer(diskBytes, diskType, 512);
    // Changing the first byte breaks the trailing footer's cookie, so only the copy at offset 0
    // stays intact.
    if (footerCopyOnly)
        footer[0] = 'X';
    return file + footer;
}

// Writes by seeking, so ranges that are never written stay holes. Returns false when the open, a
// seek, a write or the final resize fails; in that case a partial file is left behind.
bool WriteVmdkSparseExtent(const QString &path, uint64_t capacity, uint32_t grainSectors, const SectorMap &sectors)
{
    constexpr uint64_t kTableEntries = 512;
    // Sectors that one grain table covers. Example: 512 entries of 8-sector grains cover 4096
    // sectors.
    const uint64_t perTable = kTableEntries * grainSectors;
    const uint64_t tables = (capacity + perTable - 1) / perTable;
    // The directory holds four bytes per table, in whole sectors, starting at sector 1. The header
    // records 1 at offset 56 and 1 + directorySectors at offset 64.
    const uint64_t directorySectors = (tables * 4 + 511) / 512;
    QByteArray header(512, '\0');
    std::memcpy(header.data(), "KDMV", 4);
    Le32(header, 4, 1);
    Le32(header, 8, 3);
    Le64(header, 12, capacity);
    Le64(header, 20, grainSectors);
    Le32(header, 44, uint32_t(kTableEntries));
    Le64(header, 56, 1);
    Le64(header, 64, 1 + directorySectors);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    auto put = [&](uint64_t sector, const QByteArray &bytes) {
        return f.seek(qint64(sector * 512)) && f.write(bytes) == bytes.size();
    };
    auto putEntry = [&](uint64_t byteOffset, uint64_t value) {
        QByteArray entry(4, '\0');
        Le32(entry, 0, uint32_t(value));
        return f.seek(qint64(byteOffset)) && f.write(entry) == 4;
    };
    uint64_t next = 1 + directorySectors;
    // The first directory entry is always set: a directory of zeros is not usable.
    std::map<uint64_t, uint64_t> tableAt, grainAt;
    // Returns the sector of grain table t. On first use it places a new 4-sector table (512
    // four-byte entries) at next; later calls return that same sector.
    auto table = [&](uint64_t t) {
        auto [it, added] = tableAt.emplace(t, next);
        if (added)
            next += kTableEntries * 4 / 512;
        return it->second;
    };
    table(0);
    // Example with 8-sector grains: sector 4100 is grain 512, which is entry 0 of table index 1,
    // and it lands 4 sectors into its grain.
    for (const auto &[sector, bytes] : sectors) {
        const uint64_t g = sector / grainSectors;
        const uint64_t t = table(g / kTableEntries);
        auto [it, added] = grainAt.emplace(g, next);
        if (added)
            next += grainSectors;
        // Entries hold absolute sector numbers cut to 32 bits. Every sector of the same grain
        // rewrites the same entry with the same value.
        if (!putEntry(t * 512 + (g % kTableEntries) * 4, it->second) || !put(it->second + sector % grainSectors, bytes))
            return false;
    }
    // Directory entry t sits at byte 512 + 4t and points at that table's sector.
    for (const auto &[t, at] : tableAt)
        if (!putEntry(512 + t * 4, at))
            return false;
    // Extends the file over every allocated table and grain, even when their last sectors were
    // never written. The file is never shrunk.
    const qint64 size = qint64(std::max(next, 1 + directorySectors) * 512);
    return put(0, header) && f.resize(std::max(f.size(), size));
}

QByteArray VmdkDescriptorText(const QString &createType, const QStringList &extentLines)
{
    QByteArray text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\""
                      + createType.toUtf8() + "\"\n\n# Extent description\n";
    for (const QString &line : extentLines)
        text += line.toUtf8() + "\n";
    return text + "\nddb.virtualHWVersion = \"4\"\n";
}

// Layout: a 64-byte header, a 4-byte table entry per cluster (0 for unallocated), padding to a
// whole sector, then one body per used cluster in ascending order. The header stores clusters at
// offsets 24 and 32, sectorsPerCluster at 28, and their product at 36.
QByteArray BuildHds(uint32_t sectorsPerCluster, uint32_t clusters, const SectorMap &sectors)
{
    QByteArray head(64, '\0');
    std::memcpy(head.data(), "WithoutFreeSpace", 16);
    Le32(head, 16, 2);
    Le32(head, 20, 16);
    Le32(head, 24, clusters);
    Le32(head, 28, sectorsPerCluster);
    Le32(head, 32, clusters);
    Le64(head, 36, uint64_t(clusters) * sectorsPerCluster);
    std::set<uint64_t> used;
    for (const auto &[sector, bytes] : sectors)
        used.insert(sector / sectorsPerCluster);
    QByteArray table(qsizetype(clusters) * 4, '\0');
    // Example: 100 clusters give 64 + 400 = 464 bytes, which rounds up to 512, so the data starts
    // at sector 1.
    const uint64_t headerBytes = (64 + uint64_t(clusters) * 4 + 511) / 512 * 512;
    QByteArray data;
    uint64_t next = headerBytes / 512;
    for (uint64_t cluster : used) {
        // Table entries are absolute sector numbers.
        Le32(table, qsizetype(cluster * 4), uint32_t(next));
        QByteArray body(qsizetype(sectorsPerCluster) * 512, '\0');
        for (auto it = sectors.lower_bound(cluster * sectorsPerCluster);
             it != sectors.end() && it->first < (cluster + 1) * sectorsPerCluster; ++it)
            std::memcpy(body.data() + (it->first - cluster * sectorsPerCluster) * 512, it->second.constData(), 512);
        data += body;
        next += sectorsPerCluster;
    }
    QByteArray file = head + table;
    // Pads the header and table to headerBytes so that the first body lands on the sector recorded
    // for it.
    file.resize(qsizetype(headerBytes), '\0');
    return file + data;
}

QString VirtualFixture(const QString &name)
{
    return FixturePath(QStringLiteral("virtual/") + name);
}

// Takes a non-blocking write lock on the whole file; a zeroed flock means start 0 and length to
// the end. An open-file-description lock also conflicts with other descriptors in this same
// process, so the code under test sees the file as locked. Failures show up as test expectations;
// nothing is thrown.
HeldWriteLock::HeldWriteLock(const QString &path)
{
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &lock), 0);
}

// Closing the descriptor releases the lock.
HeldWriteLock::~HeldWriteLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}
