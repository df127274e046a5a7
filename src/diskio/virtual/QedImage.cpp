/*
 * Reads QED images. ParseQedHeader checks the 64-byte header against the format's limits and the
 * file's size. Open then loads the whole L1 table into l1_ in host byte order, sizes the L2 cache
 * to one table's entry count, and opens a backing disk when the header names one. Read maps each
 * cluster through the L1 entry and a cached L2 table into pieces that ReadMapped turns into file
 * data, zeros or backing-file bytes. Open calls Close first, so one reader can be opened again and
 * again.
 */
#include "diskio/virtual/QedImage.h"

#include "diskio/virtual/BackingDisk.h"
#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QtEndian>
#include <bit>
#include <new>

namespace {

constexpr uint32_t kQedMagic = 0x00444551;
constexpr uint64_t kMinCluster = uint64_t(1) << 12;
constexpr uint64_t kMaxCluster = uint64_t(1) << 26;
constexpr uint32_t kMaxTableClusters = 16;
constexpr uint64_t kMaxTableBytes = uint64_t(64) << 20;
// An L2 entry of 1 marks a cluster that reads as zeros even when there is a backing file; an entry
// of 0 marks one the image does not hold.
constexpr uint64_t kZeroCluster = 1;
// Only these three feature bits are known; any other bit set refuses the image.
constexpr uint64_t kBackingFeature = 1;
constexpr uint64_t kNeedCheckFeature = 2;
constexpr uint64_t kRawBackingFeature = 4;
constexpr uint32_t kMaxBackingName = 1023;

}  // namespace

int ParseQedHeader(const uint8_t *data, size_t size, uint64_t fileSize, QedGeometry *g)
{
    ByteReader r(data, size);
    const uint32_t magic = r.u32(0);
    const uint64_t diskBytes = r.u64(48);
    // A short buffer, another magic or a size that is not a multiple of 512 means another format,
    // not a damaged QED.
    if (!r.ok() || magic != kQedMagic || diskBytes % 512 != 0)
        return VirtualNotThisFormat;
    QedGeometry out;
    out.clusterSize = r.u32(4);
    const uint32_t tableClusters = r.u32(8);
    out.l1Offset = r.u64(40);
    out.diskBytes = diskBytes;
    // Powers of two are required because the cluster and table sizes become shifts and masks
    // below. Example: 65,536-byte clusters (clusterBits 16) with 4 table clusters give 262,144
    // table bytes, 32,768 entries and tableBits 15.
    if (!std::has_single_bit(out.clusterSize) || out.clusterSize < kMinCluster || out.clusterSize > kMaxCluster
        || !std::has_single_bit(tableClusters) || tableClusters > kMaxTableClusters)
        return VirtualUnusable;
    // The product is at most 2^26 × 16 = 2^30, so it cannot overflow; the 64 MiB cap bounds the L1
    // allocation in Open.
    out.tableBytes = out.clusterSize * tableClusters;
    if (out.tableBytes > kMaxTableBytes)
        return VirtualUnusable;
    out.clusterBits = uint32_t(std::countr_zero(out.clusterSize));
    out.tableEntries = out.tableBytes / 8;
    out.tableBits = uint32_t(std::countr_zero(out.tableEntries));
    // The two tables must reach the whole disk, and the L1 table lies inside the file.
    const uint32_t span = out.clusterBits + 2 * out.tableBits;
    // Each L2 entry covers a cluster and each L1 entry covers a whole L2 table, so the disk may
    // span 2^span bytes: with the example above, 16 + 2 × 15 = 46. At 63 or more the shift is
    // skipped, since no allowed disk size could exceed it.
    if (span < 63 && out.diskBytes > (uint64_t(1) << span))
        return VirtualUnusable;
    // fileSize - l1Offset is taken only after l1Offset <= fileSize is known, so the subtraction
    // cannot wrap.
    if (out.diskBytes > uint64_t(INT64_MAX) || out.l1Offset > fileSize || out.tableBytes > fileSize - out.l1Offset)
        return VirtualUnusable;
    out.features = r.u64(16);
    if (out.features & ~(kBackingFeature | kNeedCheckFeature | kRawBackingFeature))
        return VirtualUnusable;
    if (out.features & kBackingFeature) {
        out.backingOffset = r.u32(56);
        out.backingSize = r.u32(60);
        // r.ok() is checked again because these fields lie past those read so far and the buffer
        // may be shorter than the header.
        if (!r.ok() || out.backingSize == 0 || out.backingSize > kMaxBackingName || out.backingOffset > fileSize
            || out.backingSize > fileSize - out.backingOffset)
            return VirtualUnusable;
    }
    *g = out;
    return VirtualOpened;
}

QedImage::QedImage() = default;
QedImage::~QedImage() = default;

QStringList QedImage::Files() const
{
    QStringList files = PathIfOpen(file_);
    if (backing_ && IsOpen())
        files << backing_->Files();
    return files;
}

int QedImage::Open(const QString &path)
{
    Close();
    refusal_.clear();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    uint8_t header[kQedHeaderBytes] = {};
    // A failed read passes size 0 and a short one passes the count read, so ParseQedHeader sees
    // the truncation through its ByteReader.
    const int64_t got = file_.ReadAt(0, header, sizeof header);
    QedGeometry g;
    const int result = ParseQedHeader(header, got > 0 ? size_t(got) : 0, file_.Size(), &g);
    if (result != VirtualOpened)
        return result;
    try {
        // The L1 table is read in file byte order and converted to host order in place.
        l1_.resize(size_t(g.tableEntries));
        if (!file_.ReadAll(g.l1Offset, l1_.data(), size_t(g.tableBytes))) {
            l1_.clear();
            return VirtualUnusable;
        }
        for (uint64_t &e : l1_)
            e = qFromLittleEndian(e);
        // Every L2 table has as many entries as the L1 table, so one count sizes the cache.
        cache_.Reset(size_t(g.tableEntries));
        if (g.backingSize > 0) {
            // The raw feature bit makes the backing disk open as "raw"; without it no format is
            // passed.
            QByteArray name(qsizetype(g.backingSize), '\0');
            QString message;
            if (file_.ReadAll(g.backingOffset, name.data(), size_t(name.size())))
                backing_ = OpenBackingDisk(file_, QString::fromUtf8(name),
                                           (g.features & kRawBackingFeature) ? QStringLiteral("raw") : QString(),
                                           &message);
            else
                message = QStringLiteral("the backing file name cannot be read.");
            // A backing file that is named but cannot be opened refuses the whole image, with the
            // path and the reason.
            if (!backing_) {
                Close();
                return Refuse(VirtualUnusable, QStringLiteral("%1: %2").arg(path, message));
            }
        }
    } catch (const std::bad_alloc &) {
        l1_.clear();
        return VirtualUnusable;
    }
    geometry_ = g;
    return VirtualOpened;
}

int QedImage::Read(uint64_t offset, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    // The subtraction form avoids overflow; a zero-byte or out-of-range request zero-fills the
    // buffer and returns 0.
    if (!IsOpen() || bytes == 0 || offset > geometry_.diskBytes || bytes > geometry_.diskBytes - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    const QedGeometry &g = geometry_;
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = BytesToUnitEnd(off, g.clusterSize);
        const uint64_t l1Index = (off >> (g.clusterBits + g.tableBits)) & (g.tableEntries - 1);
        const uint64_t tableOffset = l1_[size_t(l1Index)];
        // No L2 table at all: the whole piece comes from the backing disk, or reads as zeros when
        // there is none.
        if (tableOffset == 0) {
            p.kind = backing_ ? MappedPiece::Parent : MappedPiece::Zero;
            return p;
        }
        // Tables are cached by their file offset; the loader converts each one to host order once,
        // when it is loaded.
        const std::vector<uint64_t> *table = cache_.Get(tableOffset, [&](uint64_t key, std::vector<uint64_t> &e) {
            if (!file_.ReadAll(key, e.data(), e.size() * 8))
                return false;
            for (uint64_t &v : e)
                v = qFromLittleEndian(v);
            return true;
        });
        // A table that cannot be loaded leaves the piece with only its length set.
        if (!table)
            return p;
        const uint64_t entry = (*table)[size_t((off >> g.clusterBits) & (g.tableEntries - 1))];
        if (entry == 0 || entry == kZeroCluster) {
            p.kind = entry == 0 && backing_ ? MappedPiece::Parent : MappedPiece::Zero;
            return p;
        }
        MapData(p, &file_, entry, off & (g.clusterSize - 1));
        return p;
    };
    // ReadMapped asks for the parent only for Parent pieces, and map makes those only when
    // backing_ is set.
    auto parent = [&](uint64_t off, uint64_t n, char *to) { return ReadBacking(*backing_, off, n, to); };
    return ReadMapped(offset, bytes, dst, map, parent) ? 1 : 0;
}

void QedImage::Close()
{
    file_.Close();
    l1_.clear();
    // shrink_to_fit returns the L1 table's memory, not just its size; the reset geometry makes
    // DiskBytes report 0.
    l1_.shrink_to_fit();
    cache_.Clear();
    backing_.reset();
    geometry_ = QedGeometry();
}
