/*
 * Reads QCOW images of versions 1 to 3. ParseQcowHeader checks the header bytes against the file
 * size and fills a QcowGeometry: cluster and L2 sizes, the L1 table's place and needed length, the
 * backing name, and the incompatible features. Open reads the header area, opens any backing disk
 * it names, and sizes two caches. l1Cache_ holds L1 entries in pieces, and cache_ holds L2 tables
 * keyed by file offset. Read gives ReadMapped a map that walks L1, then L2, for each cluster.
 * Inflated keeps only the last cluster it inflated, and Memory pieces point into it.
 */
#include "diskio/virtual/QcowImage.h"

#include "diskio/virtual/BackingDisk.h"
#include "diskio/virtual/Decompress.h"
#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QtEndian>
#include <algorithm>
#include <new>

namespace {

constexpr uint32_t kQcowMagic = 0x514649FB;
// Clusters range from 512 bytes to 2 MiB.
constexpr uint32_t kMinClusterBits = 9;
constexpr uint32_t kMaxClusterBits = 21;
constexpr uint32_t kMaxL2Bits = 18;   // 2 MiB tables: the whole cache budget
// Version 1 marks a compressed entry with bit 63, the bit versions 2 and 3 use for "copied". Read
// picks the flag by version.
constexpr uint64_t kCopiedFlag = uint64_t(1) << 63;
constexpr uint64_t kV2CompressedFlag = uint64_t(1) << 62;
// Keeps bits 9 to 55 of a version 2 or 3 entry: a 512-aligned file offset without flag bits.
constexpr uint64_t kV2OffsetMask = 0x00FFFFFFFFFFFE00ull;
// In version 3 an L2 entry with bit 0 set reads as zeros.
constexpr uint64_t kV3ZeroFlag = 1;
// L1 entries are read in pieces of this many.
constexpr uint64_t kL1PieceEntries = 4096;
// The memory bound handed to l1Cache_.Reset.
constexpr size_t kL1Budget = size_t(1) << 20;

// Header extension types. Type 0 ends the list.
constexpr uint32_t kExtensionEnd = 0;
constexpr uint32_t kExtensionBackingFormat = 0xE2792ACA;
constexpr uint32_t kExtensionFeatureNames = 0x6803F857;

// Incompatible feature bits of version 3.
constexpr uint64_t kDirtyBit = 1;
// Dirty, corrupt and compression-type are accepted. External data and extended L2 are refused by
// name, and any other set bit is refused as unknown.
constexpr uint64_t kCorruptBit = 2;
constexpr uint64_t kExternalDataBit = 4;
constexpr uint64_t kCompressionTypeBit = 8;
constexpr uint64_t kExtendedL2Bit = 16;

// For example, RoundUp(520, 512) = 1024.
uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Divides by 2^shift and rounds up without adding first, so it cannot wrap. For example,
// CeilShift(1000, 9) = 1 + 1 = 2.
uint64_t CeilShift(uint64_t value, uint32_t shift)
{
    return (value >> shift) + ((value & ((uint64_t(1) << shift) - 1)) != 0);
}

// The name the feature table gives an incompatible bit, empty when none.
QString FeatureName(ByteReader &r, size_t at, uint32_t length, uint32_t bit)
{
    // Feature table entries are 48 bytes: a type byte, where 0 means incompatible, a bit number,
    // then a 46-byte name that need not end in a NUL.
    for (uint32_t e = 0; e + 48 <= length; e += 48)
        if (r.u8(at + e) == 0 && r.u8(at + e + 1) == bit) {
            const uint8_t *name = r.at(at + e + 2, 46);
            if (!name)
                return QString();
            size_t n = 0;
            while (n < 46 && name[n] != 0)
                ++n;
            return QString::fromLatin1(reinterpret_cast<const char *>(name), qsizetype(n));
        }
    return QString();
}

}  // namespace

// Answers VirtualNotThisFormat only when the magic or a version from 1 to 3 is missing. Every
// later failure is a refusal with a reason in *why.
int ParseQcowHeader(const uint8_t *data, size_t size, uint64_t fileSize, QcowGeometry *g, QString *why)
{
    ByteReader r(data, size);
    const uint32_t magic = r.u32be(0);
    const uint32_t version = r.u32be(4);
    if (!r.ok() || magic != kQcowMagic || version < 1 || version > 3)
        return VirtualNotThisFormat;
    auto refuse = [&](const QString &reason) {
        if (why)
            *why = reason;
        return int(VirtualUnusable);
    };
    // Version 3 needs 104 bytes; the other versions need kQcowHeaderBytes.
    if (!r.has(0, version == 3 ? 104 : kQcowHeaderBytes))
        return refuse(QStringLiteral("The QCOW header is cut short."));
    QcowGeometry out;
    out.version = version;
    out.backingOffset = r.u64be(8);
    out.backingSize = r.u32be(16);
    out.diskBytes = r.u64be(24);
    out.l1Offset = r.u64be(40);
    if (version == 1) {
        if (r.u32be(36) != 0)
            return refuse(QStringLiteral("The QCOW image is encrypted."));
        out.clusterBits = r.u8(32);
        out.l2Bits = r.u8(33);
        // An L2 table must fit the cache budget, and the index shifts must stay below 63.
        if (out.clusterBits < kMinClusterBits || out.clusterBits > kMaxClusterBits || out.l2Bits < 1
            || out.l2Bits > kMaxL2Bits)
            return refuse(QStringLiteral("The QCOW cluster or table size is out of range."));
        out.clusterSize = uint64_t(1) << out.clusterBits;
        out.l2Entries = uint64_t(1) << out.l2Bits;
        // For example, clusterBits 12 with l2Bits 3 gives 64 bytes of entries, rounded up to a
        // 4096-byte table.
        out.l2TableBytes = RoundUp(out.l2Entries * 8, out.clusterSize);
        // Version 1 stores no L1 count; it comes from the disk size. With 12 + 9 bits, each entry
        // covers 2 MiB, so a 1 GiB disk needs 512 entries.
        out.l1Entries = CeilShift(out.diskBytes, out.clusterBits + out.l2Bits);
        out.headerBytes = 48;
    } else {
        out.clusterBits = r.u32be(20);
        if (r.u32be(32) != 0)
            return refuse(QStringLiteral("The QCOW2 image is encrypted."));
        if (r.u32be(60) != 0)
            return refuse(QStringLiteral("The QCOW2 image holds snapshots."));
        if (out.clusterBits < kMinClusterBits || out.clusterBits > kMaxClusterBits)
            return refuse(QStringLiteral("The QCOW2 cluster size is out of range."));
        out.clusterSize = uint64_t(1) << out.clusterBits;
        // An L2 table is one cluster of 8-byte entries. A 64 KiB cluster holds 8192 entries, which
        // is 13 bits.
        out.l2Bits = out.clusterBits - 3;
        out.l2Entries = out.clusterSize / 8;
        out.l2TableBytes = out.clusterSize;
        out.l1Entries = r.u32be(36);
        out.headerBytes = uint32_t(kQcowHeaderBytes);
        if (version == 3) {
            out.incompatible = r.u64be(72);
            out.headerBytes = r.u32be(100);
            // Extensions start at headerBytes and are read inside the first cluster, so the header
            // must end within it, on an 8-byte boundary.
            if (out.headerBytes < 104 || out.headerBytes % 8 != 0 || out.headerBytes > out.clusterSize)
                return refuse(QStringLiteral("The QCOW2 header length is out of range."));
            if (out.headerBytes > 104) {
                if (!r.has(104, 1))
                    return refuse(QStringLiteral("The QCOW2 header is cut short."));
                // Without the extra byte, the compression type keeps its default.
                out.compressionType = r.u8(104);
            }
        }
    }
    if (out.diskBytes > uint64_t(INT64_MAX))
        return refuse(QStringLiteral("The QCOW disk size is out of range."));
    // The extensions, up to their end or the end of what was given.
    size_t at = out.headerBytes;
    // Names by bit number, filled only for bits set in incompatible. In version 2, incompatible
    // stays 0, so none are looked up.
    QString unknownNames[64];
    if (version >= 2) {
        // The walk stays within the first cluster and the bytes given. A length running past that
        // stops the walk without a refusal.
        const size_t limit = size_t(std::min<uint64_t>(size, out.clusterSize));
        while (at + 8 <= limit) {
            const uint32_t type = r.u32be(at);
            const uint32_t length = r.u32be(at + 4);
            if (type == kExtensionEnd || length > limit - at - 8)
                break;
            // A backing format longer than 64 bytes is ignored.
            if (type == kExtensionBackingFormat && length <= 64) {
                const uint8_t *name = r.at(at + 8, length);
                if (name)
                    out.backingFormat = QString::fromLatin1(reinterpret_cast<const char *>(name), qsizetype(length));
            } else if (type == kExtensionFeatureNames) {
                for (uint32_t bit = 0; bit < 64; ++bit)
                    if (out.incompatible >> bit & 1)
                        unknownNames[bit] = FeatureName(r, at + 8, length, bit);
            }
            // Each extension is padded to 8 bytes. A length of 5 advances 16 bytes.
            at += 8 + size_t(RoundUp(length, 8));
        }
    }
    const uint64_t unknown = out.incompatible & ~(kDirtyBit | kCorruptBit | kExternalDataBit | kCompressionTypeBit
                                                  | kExtendedL2Bit);
    if (out.incompatible & kExternalDataBit)
        return refuse(QStringLiteral("The QCOW2 image keeps its data in an external data file, which is not read."));
    if (out.incompatible & kExtendedL2Bit)
        return refuse(QStringLiteral("The QCOW2 image has extended L2 entries (subclusters), which are not read."));
    if (unknown) {
        // Only the lowest unknown bit is named. With bits 5 and 7 set, bit 5 is reported, with the
        // table's name if it gave one.
        const uint32_t bit = uint32_t(__builtin_ctzll(unknown));
        const QString name = unknownNames[bit].isEmpty() ? QStringLiteral("bit %1").arg(bit)
                                                         : QStringLiteral("\"%1\" (bit %2)").arg(unknownNames[bit]).arg(bit);
        return refuse(QStringLiteral("The QCOW2 image needs the unknown incompatible feature %1.").arg(name));
    }
    // Type 1 is read as zstd and type 0 as raw deflate (see Inflated).
    if (out.compressionType > 1)
        return refuse(QStringLiteral("The QCOW2 compression type %1 is unknown.").arg(out.compressionType));
    // The L1 table of version 2 and 3 has a count of its own: it must cover the disk size.
    const uint64_t l1Needed = CeilShift(out.diskBytes, out.clusterBits + out.l2Bits);
    if (out.l1Entries < l1Needed)
        return refuse(QStringLiteral("The QCOW2 L1 table of %1 entries is too small for a disk of %2 bytes (%3 entries).")
                          .arg(out.l1Entries).arg(out.diskBytes).arg(l1Needed));
    // The L1 table lies inside the file; entries past what the disk size needs (a disk made
    // smaller keeps them) are never read.
    if (out.l1Entries > fileSize / 8 || out.l1Offset > fileSize || out.l1Entries * 8 > fileSize - out.l1Offset)
        return refuse(QStringLiteral("The QCOW L1 table lies past the end of the file."));
    // The bounds are checked against the stored count, l1Entries * 8 only after l1Entries ≤
    // fileSize / 8 so it cannot wrap. The clamp keeps L1Entry from reading beyond what the disk
    // size needs.
    out.l1Entries = std::min(out.l1Entries, l1Needed);
    out.l1Bytes = RoundUp(out.l1Entries * 8, out.clusterSize);
    // The name's offset is compared with fileSize before the subtraction, so it cannot wrap.
    if (out.backingSize > 0
        && (out.backingSize > kQcowMaxBackingName || out.backingOffset > fileSize
            || out.backingSize > fileSize - out.backingOffset))
        return refuse(QStringLiteral("The QCOW backing file name lies out of the file."));
    if (out.backingSize == 0)
        out.backingOffset = 0;
    // This is the one ok() check after all the reads above.
    if (!r.ok())
        return refuse(QStringLiteral("The QCOW header is cut short."));
    *g = out;
    return VirtualOpened;
}

QcowImage::QcowImage() = default;
QcowImage::~QcowImage() = default;

QStringList QcowImage::Files() const
{
    // The image's own path comes first, then the backing disk's files.
    QStringList files = PathIfOpen(file_);
    if (backing_ && IsOpen())
        files << backing_->Files();
    return files;
}

int QcowImage::Open(const QString &path)
{
    Close();
    refusal_.clear();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    // An empty file gives an empty buffer, which the parse reports as another format.
    std::vector<uint8_t> header(size_t(std::min<uint64_t>(file_.Size(), kQcowHeaderAreaBytes)));
    const int64_t got = header.empty() ? 0 : file_.ReadAt(0, header.data(), header.size());
    QcowGeometry g;
    QString why;
    // A failed read passes 0 bytes, so the header is judged on nothing.
    const int result = ParseQcowHeader(header.data(), got > 0 ? size_t(got) : 0, file_.Size(), &g, &why);
    if (result != VirtualOpened) {
        file_.Close();
        if (result == VirtualUnusable)
            refusal_ = QStringLiteral("%1: %2").arg(path, why);
        return result;
    }
    try {
        if (g.backingSize > 0) {
            QByteArray name(qsizetype(g.backingSize), '\0');
            // A short read of the backing name refuses the image.
            if (!file_.ReadAll(g.backingOffset, name.data(), size_t(name.size()))) {
                file_.Close();
                return Refuse(VirtualUnusable, QStringLiteral("%1: the backing file name cannot be read.").arg(path));
            }
            QString message;
            backing_ = OpenBackingDisk(file_, QString::fromUtf8(name), g.backingFormat, &message);
            if (!backing_) {
                file_.Close();
                return Refuse(VirtualUnusable, QStringLiteral("%1: %2").arg(path, message));
            }
        }
        // The caches are sized only after the backing disk opens. Each L2 table holds g.l2Entries
        // entries.
        l1Cache_.Reset(size_t(kL1PieceEntries), kL1Budget);
        cache_.Reset(size_t(g.l2Entries));
    } catch (const std::bad_alloc &) {
        Close();
        return Refuse(VirtualUnusable, QStringLiteral("%1: out of memory.").arg(path));
    }
    geometry_ = g;
    return VirtualOpened;
}

uint64_t QcowImage::L1Entry(uint64_t index, bool *ok)
{
    const QcowGeometry &g = geometry_;
    *ok = index < g.l1Entries;
    if (!*ok)
        return 0;
    // Entries are cached in pieces of 4096. The last piece may be shorter: with 5000 entries,
    // piece 1 reads 904.
    const uint64_t piece = index / kL1PieceEntries;
    const std::vector<uint64_t> *entries = l1Cache_.Get(piece, [&](uint64_t key, std::vector<uint64_t> &e) {
        const uint64_t first = key * kL1PieceEntries;
        const uint64_t n = std::min<uint64_t>(kL1PieceEntries, g.l1Entries - first);
        std::vector<uint8_t> raw(size_t(n) * 8);
        if (!file_.ReadAll(g.l1Offset + first * 8, raw.data(), raw.size()))
            return false;
        for (size_t i = 0; i < size_t(n); ++i)
            e[i] = qFromBigEndian<quint64>(raw.data() + i * 8);
        return true;
    });
    if (!entries) {
        *ok = false;
        return 0;
    }
    return (*entries)[size_t(index % kL1PieceEntries)];
}

// The cluster a compressed L2 entry names, inflated; null when it cannot be read.
const uint8_t *QcowImage::Inflated(uint64_t entry)
{
    const QcowGeometry &g = geometry_;
    // A one-cluster cache keyed by entry. inflatedEntry_ is set to 0 before each attempt, so a
    // failure leaves nothing to match.
    if (inflatedEntry_ == entry && !inflated_.empty())
        return inflated_.data();
    inflatedEntry_ = 0;
    uint64_t offset = 0, bytes = 0;
    if (g.version == 1) {
        // A version 1 entry keeps the offset in the low 63 − clusterBits bits and the compressed
        // byte count above. With clusterBits 16, the offset is the low 47 bits.
        const uint32_t shift = 63 - g.clusterBits;
        offset = entry & ((uint64_t(1) << shift) - 1);
        bytes = (entry >> shift) & (g.clusterSize - 1);
    } else {
        // Versions 2 and 3 keep, above the offset, a count of 512-byte sectors minus one, in
        // clusterBits − 8 bits. With clusterBits 16, the shift is 54; a field of 3 gives 4
        // sectors, 2048 bytes, less the offset's position in its sector.
        const uint32_t shift = 62 - (g.clusterBits - 8);
        offset = entry & ((uint64_t(1) << shift) - 1);
        const uint64_t sectors = ((entry >> shift) & ((uint64_t(1) << (g.clusterBits - 8)) - 1)) + 1;
        bytes = sectors * 512 - (offset & 511);
    }
    if (bytes == 0 || offset >= file_.Size())
        return nullptr;
    // The compressed bytes are clipped at the end of the file.
    bytes = std::min(bytes, file_.Size() - offset);
    compressed_.resize(size_t(bytes));
    inflated_.resize(size_t(g.clusterSize));
    // A short read is still inflated, using only the bytes got.
    const int64_t got = file_.ReadAt(offset, compressed_.data(), compressed_.size());
    if (got <= 0)
        return nullptr;
    const std::span<const uint8_t> in(compressed_.data(), size_t(got));
    const bool ok = g.compressionType == 1 ? ZstdInto(in, inflated_) : InflateInto(in, inflated_, DeflateWrapping::Raw);
    if (!ok)
        return nullptr;
    inflatedEntry_ = entry;
    return inflated_.data();
}

int QcowImage::Read(uint64_t offset, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    // Zero-length requests and those outside the disk zero the buffer and return 0.
    if (!IsOpen() || bytes == 0 || offset > geometry_.diskBytes || bytes > geometry_.diskBytes - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    const QcowGeometry &g = geometry_;
    const uint32_t l1Shift = g.clusterBits + g.l2Bits;
    const bool v1 = g.version == 1;
    const uint64_t compressedFlag = v1 ? kCopiedFlag : kV2CompressedFlag;
    // Unallocated clusters come from the backing disk when there is one, else they read as zeros.
    auto unallocated = [&](MappedPiece &p) {
        p.kind = backing_ ? MappedPiece::Parent : MappedPiece::Zero;
        return p;
    };
    auto map = [&](uint64_t off) {
        MappedPiece p;
        // Each piece runs to its cluster's end. With 65536-byte clusters, offset 70000 gives 61072
        // bytes.
        p.length = BytesToUnitEnd(off, g.clusterSize);
        bool ok = false;
        const uint64_t l1 = L1Entry(off >> l1Shift, &ok);
        // An L1 index outside the table, or an unreadable piece, leaves p a failure, which reads
        // as zeros and makes Read return 0.
        if (!ok)
            return p;
        const uint64_t tableOffset = v1 ? l1 : (l1 & kV2OffsetMask);
        if (tableOffset == 0)
            return unallocated(p);
        // L2 tables are cached by file offset, so L1 entries naming the same table share it. Only
        // l2Entries * 8 bytes are read, even where l2TableBytes is rounded larger.
        const std::vector<uint64_t> *table = cache_.Get(tableOffset, [&](uint64_t key, std::vector<uint64_t> &e) {
            std::vector<uint8_t> raw(size_t(g.l2Entries) * 8);
            if (!file_.ReadAll(key, raw.data(), raw.size()))
                return false;
            for (size_t i = 0; i < e.size(); ++i)
                e[i] = qFromBigEndian<quint64>(raw.data() + i * 8);
            return true;
        });
        if (!table)
            return p;
        // With 8192 entries and 16-bit clusters, the index is (off >> 16) & 8191.
        const uint64_t entry = (*table)[size_t((off >> g.clusterBits) & (g.l2Entries - 1))];
        // The compressed flag is tested before the zero flag and the offset.
        if (entry & compressedFlag) {
            // The flags are stripped before Inflated decodes offset and size: bit 63 in version 1,
            // bits 62 and 63 otherwise.
            const uint8_t *cluster = Inflated(entry & ~(v1 ? kCopiedFlag : (kCopiedFlag | kV2CompressedFlag)));
            if (cluster) {
                p.kind = MappedPiece::Memory;
                // The pointer stays valid until the next map call, which may inflate again. The
                // piece length ends at the cluster, so the copy stays inside inflated_.
                p.memory = cluster + (off & (g.clusterSize - 1));
            }
            return p;
        }
        if (!v1 && g.version >= 3 && (entry & kV3ZeroFlag)) {
            p.kind = MappedPiece::Zero;
            return p;
        }
        const uint64_t cluster = v1 ? (entry & ~kCopiedFlag) : (entry & kV2OffsetMask);
        if (cluster == 0)
            return unallocated(p);
        // An offset that wraps leaves p a failure.
        MapData(p, &file_, cluster, off & (g.clusterSize - 1));
        return p;
    };
    // Reached only when backing_ exists, since only then does unallocated yield Parent pieces.
    auto parent = [&](uint64_t off, uint64_t n, char *to) { return ReadBacking(*backing_, off, n, to); };
    return ReadMapped(offset, bytes, dst, map, parent) ? 1 : 0;
}

void QcowImage::Close()
{
    file_.Close();
    l1Cache_.Clear();
    cache_.Clear();
    backing_.reset();
    inflated_.clear();
    // shrink_to_fit releases the inflate buffers, which can be as large as a cluster.
    inflated_.shrink_to_fit();
    compressed_.clear();
    compressed_.shrink_to_fit();
    inflatedEntry_ = 0;
    geometry_ = QcowGeometry();
}
