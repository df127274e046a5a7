/*
 * Reads and checks an exFAT boot sector, then the boot region around it, and turns the result into
 * a VolumeGeometry. ParseExFatBootRegion first runs ParseExFatBootSector on sector 0, then
 * compares the checksum sector against ExFatBootChecksum over the sectors before it. ExFatGeometry
 * rescales the parsed fields into the source's sector size. Each parser writes out only when it
 * returns Ok.
 */
#include "engine/exfat/ExFatBootSector.h"
#include "platform/ByteReader.h"

#include <algorithm>
#include <cstring>

ExFatBootStatus ParseExFatBootSector(const uint8_t *data, size_t size, ExFatBootSector &out)
{
    // Only the first 512 bytes are needed here, even where the volume's sectors are larger; the
    // region parser asks for the rest.
    if (!data || size < 512)
        return ExFatBootStatus::TooShort;
    ByteReader r(data, size);
    if (std::memcmp(data + 3, "EXFAT   ", 8) != 0 || r.u16(0x1FE) != 0xAA55)
        return ExFatBootStatus::NoSignature;
    ExFatBootSector b;
    b.PartitionOffset = r.u64(0x40);
    b.VolumeLength = r.u64(0x48);
    b.FatOffset = r.u32(0x50);
    b.FatLength = r.u32(0x54);
    b.ClusterHeapOffset = r.u32(0x58);
    b.ClusterCount = r.u32(0x5C);
    b.RootCluster = r.u32(0x60);
    b.VolumeSerial = r.u32(0x64);
    b.Revision = r.u16(0x68);
    b.VolumeFlags = r.u16(0x6A);
    b.BytesPerSectorShift = r.u8(0x6C);
    b.SectorsPerClusterShift = r.u8(0x6D);
    b.NumberOfFats = r.u8(0x6E);
    // Sectors of 512 to 4096 bytes are accepted, and the shift of a cluster in bytes is capped at
    // kExFatMaxClusterShift.
    if (b.BytesPerSectorShift < 9 || b.BytesPerSectorShift > 12 ||
        b.BytesPerSectorShift + b.SectorsPerClusterShift > kExFatMaxClusterShift)
        return ExFatBootStatus::BadGeometry;
    if (b.NumberOfFats < 1 || b.NumberOfFats > 2 || b.FatOffset < 24 || b.FatLength == 0 || b.ClusterCount == 0 ||
        b.ClusterCount > 0xFFFFFFF5u)
        return ExFatBootStatus::BadGeometry;
    // Both ends are counted in volume sectors and computed in 64 bits, so the shifted cluster
    // count cannot wrap; e.g. FatOffset 24, FatLength 100 and two FATs give fatEnd 224.
    const uint64_t fatEnd = uint64_t(b.FatOffset) + uint64_t(b.FatLength) * b.NumberOfFats;
    const uint64_t heapEnd = uint64_t(b.ClusterHeapOffset) + (uint64_t(b.ClusterCount) << b.SectorsPerClusterShift);
    // The FAT holds an entry for every cluster, and nothing lies past the volume.
    if (b.ClusterHeapOffset < fatEnd || heapEnd > b.VolumeLength ||
        (uint64_t(b.FatLength) << b.BytesPerSectorShift) / 4 < uint64_t(b.ClusterCount) + 2)
        return ExFatBootStatus::BadGeometry;
    // Clusters are numbered from 2, so the root must lie in 2 to ClusterCount + 1.
    if (b.RootCluster < 2 || uint64_t(b.RootCluster) >= uint64_t(b.ClusterCount) + 2)
        return ExFatBootStatus::BadGeometry;
    out = b;
    return ExFatBootStatus::Ok;
}

uint32_t ExFatBootChecksum(const uint8_t *data, size_t size, uint32_t sectorBytes)
{
    const size_t n = size_t(sectorBytes) * 11;
    if (!data || size < n)
        return 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // Bytes 106 and 107 hold VolumeFlags (read at 0x6A), and they are left out of the sum
        // along with byte 112.
        if (i == 106 || i == 107 || i == 112)
            continue;
        // Rotates the sum right by one bit, then adds the byte.
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    }
    return sum;
}

ExFatBootStatus ParseExFatBootRegion(const uint8_t *data, size_t size, ExFatBootSector &out)
{
    ExFatBootSector b;
    const ExFatBootStatus status = ParseExFatBootSector(data, size, b);
    if (status != ExFatBootStatus::Ok)
        return status;
    const uint32_t bytes = b.BytesPerSector();
    if (size < size_t(bytes) * kExFatBootRegionSectors)
        return ExFatBootStatus::TooShort;
    ByteReader r(data, size);
    const size_t checksumAt = size_t(bytes) * 11;
    // An all-zero checksum sector is taken as unwritten and is not checked.
    bool empty = true;
    for (size_t i = 0; i < bytes && empty; ++i)
        empty = data[checksumAt + i] == 0;
    if (!empty) {
        const uint32_t sum = ExFatBootChecksum(data, size, bytes);
        // The sum must be repeated in every 4-byte word of the sector.
        for (size_t i = 0; i < bytes; i += 4)
            if (r.u32(checksumAt + i) != sum)
                return ExFatBootStatus::BadChecksum;
    }
    out = b;
    return ExFatBootStatus::Ok;
}

bool ExFatGeometry(const ExFatBootSector &b, uint64_t partitionStart, uint32_t sourceSectorBytes, VolumeGeometry &g)
{
    const uint32_t bytes = b.BytesPerSector();
    if (sourceSectorBytes < 512 || sourceSectorBytes > bytes || bytes % sourceSectorBytes != 0)
        return false;
    // For example, 4096-byte volume sectors read from a 512-byte source give a scale of 8, so a
    // cluster of 8 volume sectors becomes 64 source sectors.
    const uint64_t scale = bytes / sourceSectorBytes;
    const uint64_t spc = uint64_t(b.SectorsPerCluster()) * scale;
    const uint64_t fatSectors = uint64_t(b.FatLength) * scale;
    if (spc > UINT32_MAX || fatSectors > UINT32_MAX)
        return false;
    if (partitionStart > UINT64_MAX / 2)
        return false;
    const uint64_t heap = partitionStart + uint64_t(b.ClusterHeapOffset) * scale;
    g.SectorsPerCluster = uint32_t(spc);
    g.FatSectors = uint32_t(fatSectors);
    // Clamped to 32 bits, unlike Fat1Lba, which keeps the full offset.
    g.ReservedSectors = uint32_t(std::min<uint64_t>(uint64_t(b.FatOffset) * scale, UINT32_MAX));
    g.Fat1Lba = partitionStart + uint64_t(b.FatOffset) * scale;
    g.Fat2Lba = 0;
    g.ClusterBaseLba = heap;
    g.RootDirStart = b.RootCluster;
    g.RootDirSectors = b.ClusterCount;
    return true;
}
