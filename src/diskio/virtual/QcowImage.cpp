#include "diskio/virtual/QcowImage.h"

#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QtEndian>
#include <new>

namespace {

constexpr uint32_t kQcowMagic = 0x514649FB;
constexpr uint32_t kMinClusterBits = 9;
constexpr uint32_t kMaxClusterBits = 21;
constexpr uint32_t kMaxL2Bits = 18;   // 2 MiB tables: the whole cache budget
constexpr uint64_t kCopiedFlag = uint64_t(1) << 63;
constexpr uint64_t kV2CompressedFlag = uint64_t(1) << 62;

uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

}  // namespace

int ParseQcowHeader(const uint8_t *data, size_t size, uint64_t fileSize, QcowGeometry *g)
{
    ByteReader r(data, size);
    const uint32_t magic = r.u32be(0);
    const uint32_t version = r.u32be(4);
    if (!r.ok() || magic != kQcowMagic || (version != 1 && version != 2))
        return VirtualNotThisFormat;
    if (!r.has(0, kQcowHeaderBytes))
        return VirtualUnusable;
    QcowGeometry out;
    out.version = version;
    out.diskBytes = r.u64be(24);
    out.l1Offset = r.u64be(40);
    if (version == 1) {
        if (r.u32be(36) != 0)
            return VirtualUnusable;  // encrypted
        out.clusterBits = r.u8(32);
        out.l2Bits = r.u8(33);
        // An L2 table must fit the cache budget, and the index shifts must stay below 63.
        if (out.clusterBits < kMinClusterBits || out.clusterBits > kMaxClusterBits || out.l2Bits < 1
            || out.l2Bits > kMaxL2Bits)
            return VirtualUnusable;
        out.clusterSize = uint64_t(1) << out.clusterBits;
        out.l2Entries = uint64_t(1) << out.l2Bits;
        out.l2TableBytes = RoundUp(out.l2Entries * 8, out.clusterSize);
        const uint32_t shift = out.clusterBits + out.l2Bits;
        out.l1Entries = (out.diskBytes >> shift) + ((out.diskBytes & ((uint64_t(1) << shift) - 1)) != 0);
    } else {
        out.clusterBits = r.u32be(20);
        if (r.u32be(32) != 0 || r.u32be(60) != 0)
            return VirtualUnusable;  // encrypted, or with snapshots
        if (out.clusterBits < kMinClusterBits || out.clusterBits > kMaxClusterBits)
            return VirtualUnusable;
        out.clusterSize = uint64_t(1) << out.clusterBits;
        out.l2Bits = out.clusterBits - 3;
        out.l2Entries = out.clusterSize / 8;
        out.l2TableBytes = out.clusterSize;
        out.l1Entries = r.u32be(36);
    }
    if (out.diskBytes > uint64_t(INT64_MAX))
        return VirtualUnusable;
    // The L1 table lies inside the file.
    if (out.l1Entries > fileSize / 8)
        return VirtualUnusable;
    out.l1Bytes = RoundUp(out.l1Entries * 8, out.clusterSize);
    if (out.l1Offset > fileSize || out.l1Entries * 8 > fileSize - out.l1Offset)
        return VirtualUnusable;
    if (!r.ok())
        return VirtualUnusable;
    *g = out;
    return VirtualOpened;
}

int QcowImage::Open(const QString &path)
{
    Close();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    uint8_t header[kQcowHeaderBytes] = {};
    const int64_t got = file_.ReadAt(0, header, sizeof header);
    QcowGeometry g;
    const int result = ParseQcowHeader(header, got > 0 ? size_t(got) : 0, file_.Size(), &g);
    if (result != VirtualOpened)
        return result;
    try {
        std::vector<uint8_t> raw(size_t(g.l1Entries) * 8);
        // The table is read as its entries; the rounding to whole clusters may pass the file's end.
        if (!raw.empty() && !file_.ReadAll(g.l1Offset, raw.data(), raw.size()))
            return VirtualUnusable;
        l1_.resize(size_t(g.l1Entries));
        for (size_t i = 0; i < l1_.size(); ++i)
            l1_[i] = qFromBigEndian<quint64>(raw.data() + i * 8);
        cache_.Reset(size_t(g.l2Entries));
    } catch (const std::bad_alloc &) {
        l1_.clear();
        return VirtualUnusable;
    }
    geometry_ = g;
    return VirtualOpened;
}

int QcowImage::Read(uint64_t offset, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    if (!IsOpen() || bytes == 0 || offset > geometry_.diskBytes || bytes > geometry_.diskBytes - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    const QcowGeometry &g = geometry_;
    const uint32_t l1Shift = g.clusterBits + g.l2Bits;
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = BytesToUnitEnd(off, g.clusterSize);
        const uint64_t l1Index = off >> l1Shift;
        if (l1Index >= l1_.size())
            return p;
        const uint64_t tableOffset = l1_[l1Index] & ~kCopiedFlag;
        if (tableOffset == 0) {
            p.kind = MappedPiece::Zero;
            return p;
        }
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
        const uint64_t entry = (*table)[size_t((off >> g.clusterBits) & (g.l2Entries - 1))];
        if (entry == 0) {
            p.kind = MappedPiece::Zero;
            return p;
        }
        const uint64_t compressed = g.version == 2 ? kV2CompressedFlag : kCopiedFlag;
        if (entry & compressed)
            return p;
        const uint64_t cluster = entry & ~(kCopiedFlag | (g.version == 2 ? kV2CompressedFlag : 0));
        p.kind = MappedPiece::Data;
        p.file = &file_;
        p.fileOffset = cluster + (off & (g.clusterSize - 1));
        return p;
    };
    return ReadMapped(offset, bytes, dst, map) ? 1 : 0;
}

void QcowImage::Close()
{
    file_.Close();
    l1_.clear();
    l1_.shrink_to_fit();
    cache_.Clear();
    geometry_ = QcowGeometry();
}
