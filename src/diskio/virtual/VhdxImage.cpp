#include "diskio/virtual/VhdxImage.h"

#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QtEndian>
#include <bit>
#include <cstring>
#include <new>

namespace {

using Guid = uint8_t[16];

// GUIDs as stored: the first three fields little-endian.
constexpr Guid kBatRegion = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                             0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr Guid kMetadataRegion = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                  0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr Guid kFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                  0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr Guid kVirtualDiskSize = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                   0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
constexpr Guid kVirtualDiskId = {0xAB, 0x12, 0xCA, 0xBE, 0xE6, 0xB2, 0x23, 0x45,
                                 0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46};
constexpr Guid kLogicalSectorSize = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                     0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};
constexpr Guid kPhysicalSectorSize = {0xC7, 0x48, 0xA3, 0xCD, 0x5D, 0x44, 0x71, 0x44,
                                      0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56};
constexpr Guid kParentLocator = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                 0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

constexpr uint32_t kMaxRegions = 2047;
constexpr uint32_t kMaxMetadataItems = 2047;
constexpr uint32_t kMinBlock = uint32_t(1) << 20;
constexpr uint32_t kMaxBlock = uint32_t(1) << 28;

bool Is(const uint8_t *guid, const Guid &want)
{
    return guid && std::memcmp(guid, want, 16) == 0;
}

bool Signature(ByteReader &r, const char *text, size_t length)
{
    const uint8_t *at = r.at(0, length);
    return at && std::memcmp(at, text, length) == 0;
}

}  // namespace

VhdxHeader ParseVhdxHeader(const uint8_t *data, size_t size)
{
    ByteReader r(data, size);
    VhdxHeader h;
    if (!Signature(r, "head", 4) || !r.has(0, sizeof h.kept))
        return h;
    h.sequence = r.u64(8);
    const uint16_t version = r.u16(66);
    h.logLength = r.u32(68);
    h.logOffset = r.u64(72);
    r.bytes(0, sizeof h.kept, h.kept);
    h.valid = r.ok() && version == 1;
    return h;
}

int PickVhdxHeader(const VhdxHeader &first, const VhdxHeader &second, VhdxHeader *current)
{
    if (first.valid && second.valid) {
        if (first.sequence == second.sequence) {
            if (std::memcmp(first.kept, second.kept, sizeof first.kept) != 0)
                return VirtualUnusable;
            *current = first;
        } else {
            *current = first.sequence > second.sequence ? first : second;
        }
        return VirtualOpened;
    }
    if (!first.valid && !second.valid)
        return VirtualUnusable;
    *current = first.valid ? first : second;
    return VirtualOpened;
}

int ParseVhdxRegionTable(const uint8_t *data, size_t size, uint64_t fileSize, VhdxRegions *regions)
{
    ByteReader r(data, size);
    if (!Signature(r, "regi", 4))
        return VirtualUnusable;
    const uint32_t count = r.u32(8);
    if (!r.ok() || count > kMaxRegions)
        return VirtualUnusable;
    VhdxRegions out;
    bool bat = false, metadata = false;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 16 + 32 * size_t(i);
        const uint8_t *guid = r.at(at, 16);
        const uint64_t offset = r.u64(at + 16);
        const uint32_t length = r.u32(at + 24);
        const uint32_t flags = r.u32(at + 28);
        if (!r.ok())
            return VirtualUnusable;
        const bool inside = offset <= fileSize && length <= fileSize - offset;
        if (Is(guid, kBatRegion)) {
            if (bat || !inside)
                return VirtualUnusable;
            bat = true;
            out.batOffset = offset;
            out.batLength = length;
        } else if (Is(guid, kMetadataRegion)) {
            if (metadata || !inside)
                return VirtualUnusable;
            metadata = true;
            out.metadataOffset = offset;
            out.metadataLength = length;
        } else if (flags & 1) {
            return VirtualUnusable;
        }
    }
    if (!bat || !metadata)
        return VirtualUnusable;
    *regions = out;
    return VirtualOpened;
}

int ParseVhdxMetadataTable(const uint8_t *data, size_t size, uint32_t regionLength, VhdxMetadataItems *items)
{
    ByteReader r(data, size);
    if (!Signature(r, "metadata", 8))
        return VirtualUnusable;
    const uint16_t count = r.u16(10);
    if (!r.ok() || count > kMaxMetadataItems)
        return VirtualUnusable;
    VhdxMetadataItems out;
    struct Known {
        const Guid *guid;
        uint32_t *offset;
        uint32_t minLength;
        bool seen = false;
    } known[] = {
        {&kFileParameters, &out.fileParameters, 8},
        {&kVirtualDiskSize, &out.virtualDiskSize, 8},
        {&kVirtualDiskId, nullptr, 16},
        {&kLogicalSectorSize, &out.logicalSectorSize, 4},
        {&kPhysicalSectorSize, &out.physicalSectorSize, 4},
    };
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 32 + 32 * size_t(i);
        const uint8_t *guid = r.at(at, 16);
        const uint32_t offset = r.u32(at + 16);
        const uint32_t length = r.u32(at + 20);
        const uint32_t flags = r.u32(at + 24);
        if (!r.ok() || Is(guid, kParentLocator))
            return VirtualUnusable;
        Known *item = nullptr;
        for (Known &k : known)
            if (Is(guid, *k.guid))
                item = &k;
        if (!item) {
            if (flags & 4)
                return VirtualUnusable;
            continue;
        }
        // Each known item once, its value inside the region.
        if (item->seen || length < item->minLength || offset > regionLength || length > regionLength - offset)
            return VirtualUnusable;
        item->seen = true;
        if (item->offset)
            *item->offset = offset;
    }
    for (const Known &k : known)
        if (!k.seen)
            return VirtualUnusable;
    *items = out;
    return VirtualOpened;
}

int ComputeVhdxGeometry(const uint8_t fileParameters[8], uint64_t diskBytes, uint32_t logicalSectorSize,
                        uint32_t batLength, VhdxGeometry *geometry)
{
    ByteReader r(fileParameters, 8);
    const uint32_t blockSize = r.u32(0);
    const uint32_t flags = r.u32(4);
    if (flags & 2)
        return VirtualUnusable;  // a differencing image
    if (!std::has_single_bit(blockSize) || blockSize < kMinBlock || blockSize > kMaxBlock)
        return VirtualUnusable;
    // 4,096-byte logical sectors would need the 512-byte sector numbers mapped onto them.
    if (logicalSectorSize != 512)
        return VirtualUnusable;
    if (diskBytes == 0 || diskBytes > uint64_t(INT64_MAX))
        return VirtualUnusable;
    VhdxGeometry g;
    g.diskBytes = diskBytes;
    g.blockSize = blockSize;
    g.logicalSectorSize = logicalSectorSize;
    g.chunkRatio = (uint64_t(1) << 23) * logicalSectorSize / blockSize;
    g.dataBlocks = diskBytes / blockSize + (diskBytes % blockSize != 0);
    g.batEntries = g.dataBlocks + (g.dataBlocks - 1) / g.chunkRatio;
    if (batLength / 8 < g.batEntries)
        return VirtualUnusable;
    *geometry = g;
    return VirtualOpened;
}

int VhdxImage::Open(const QString &path)
{
    Close();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    char ident[10] = {};
    if (!file_.ReadAll(0, ident, sizeof ident) || std::memcmp(ident, "vhdxfile", 8) != 0) {
        Close();
        return VirtualNotThisFormat;
    }
    auto refuse = [&] {
        Close();
        return int(VirtualUnusable);
    };
    try {
        std::vector<uint8_t> buf(kVhdxTableBytes);
        VhdxHeader headers[2];
        for (int i = 0; i < 2; ++i) {
            const int64_t got = file_.ReadAt(kVhdxHeaderOffsets[i], buf.data(), kVhdxHeaderBytes);
            headers[i] = ParseVhdxHeader(buf.data(), got > 0 ? size_t(got) : 0);
        }
        VhdxHeader current;
        if (PickVhdxHeader(headers[0], headers[1], &current) != VirtualOpened)
            return refuse();
        int64_t got = file_.ReadAt(kVhdxRegionTableOffset, buf.data(), buf.size());
        VhdxRegions regions;
        if (ParseVhdxRegionTable(buf.data(), got > 0 ? size_t(got) : 0, file_.Size(), &regions) != VirtualOpened)
            return refuse();
        got = file_.ReadAt(regions.metadataOffset, buf.data(), std::min<size_t>(buf.size(), regions.metadataLength));
        VhdxMetadataItems items;
        if (ParseVhdxMetadataTable(buf.data(), got > 0 ? size_t(got) : 0, regions.metadataLength, &items)
            != VirtualOpened)
            return refuse();
        uint8_t parameters[8], size[8], logical[4], physical[4];
        const uint64_t base = regions.metadataOffset;
        if (!file_.ReadAll(base + items.fileParameters, parameters, 8) || !file_.ReadAll(base + items.virtualDiskSize, size, 8)
            || !file_.ReadAll(base + items.logicalSectorSize, logical, 4)
            || !file_.ReadAll(base + items.physicalSectorSize, physical, 4))
            return refuse();
        VhdxGeometry g;
        if (ComputeVhdxGeometry(parameters, qFromLittleEndian<quint64>(size), qFromLittleEndian<quint32>(logical),
                                regions.batLength, &g)
            != VirtualOpened)
            return refuse();
        // Only the entries the disk's size needs, read in pieces when asked for.
        const uint64_t batOffset = regions.batOffset;
        bat_.Reset(g.batEntries, [this, batOffset](uint64_t first, size_t count, std::vector<uint64_t> &e) {
            if (!file_.ReadAll(batOffset + first * 8, e.data(), count * 8))
                return false;
            for (size_t i = 0; i < count; ++i)
                e[i] = qFromLittleEndian(e[i]);
            return true;
        });
        geometry_ = g;
    } catch (const std::bad_alloc &) {
        return refuse();
    }
    return VirtualOpened;
}

int VhdxImage::Read(uint64_t sector, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    const VhdxGeometry &g = geometry_;
    if (!IsOpen() || sector > g.diskBytes / 512 || bytes > g.diskBytes - sector * 512) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = BytesToUnitEnd(off, g.blockSize);
        const uint64_t block = off / g.blockSize;
        const uint64_t index = block + block / g.chunkRatio;
        uint64_t entry = 0;
        if (index >= g.batEntries || !bat_.Get(index, &entry))
            return p;
        switch (entry & 7) {
        case 6:
            MapData(p, &file_, entry & ~uint64_t(0xFFFFF), off % g.blockSize);
            break;
        case 4:
        case 7:
            break;  // undefined, or present only in part (differencing images)
        default:
            p.kind = MappedPiece::Zero;
        }
        return p;
    };
    return ReadMapped(sector * 512, bytes, dst, map) ? 1 : 0;
}

void VhdxImage::Close()
{
    file_.Close();
    bat_.Clear();
    geometry_ = VhdxGeometry();
}
