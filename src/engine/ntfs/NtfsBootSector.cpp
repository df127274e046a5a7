#include "engine/ntfs/NtfsBootSector.h"
#include "platform/ByteReader.h"

#include <limits>

namespace {
uint32_t indexRecordSectors(uint32_t raw, uint32_t spc)
{
    uint64_t sectors = 0;
    if (raw == 0xF4)
        sectors = 8;
    else if (raw >= 0x80 && raw <= 0xFF) {
        const int shift = 256 - int(raw);
        if (shift >= 9 && shift <= 17)
            sectors = (uint64_t(1) << shift) / 512;
    } else
        sectors = uint64_t(raw) * spc;
    return (sectors >= 1 && sectors <= 256) ? uint32_t(sectors) : 8;
}
}

BootSectorStatus ParseNtfsBootSector(const uint8_t *data, size_t size, NtfsBootSector &out)
{
    if (const BootSectorStatus status = CheckBootSector(data, size); status != BootSectorStatus::Ok)
        return status;
    ByteReader r(data, size);
    NtfsBootSector b;
    b.SectorsPerCluster = r.u8(0x0D);
    const uint32_t spc = b.SectorsPerCluster;
    if (spc == 0 || (spc & (spc - 1)) != 0)
        return BootSectorStatus::BadClusterSize;
    const uint32_t raw = r.u32(0x40);
    const uint64_t sectors = raw == 0xF6 ? 2 : uint64_t(raw) * spc;
    if (sectors != 1 && sectors != 2 && sectors != 4 && sectors != 6 && sectors != 8)
        return BootSectorStatus::BadMftRecordSize;
    b.MftRecordSectors = uint32_t(sectors);
    b.IndexRecordSectors = indexRecordSectors(r.u32(0x44), spc);
    b.MftCluster = r.u64(0x30);
    b.MftMirrorCluster = r.u64(0x38);
    out = b;
    return BootSectorStatus::Ok;
}

uint64_t NtfsClusterSector(uint64_t cluster, uint32_t sectorsPerCluster, uint64_t partitionStart,
                           uint64_t partitionEnd)
{
    if (sectorsPerCluster == 0 || cluster > (std::numeric_limits<uint64_t>::max() - partitionStart) / sectorsPerCluster)
        return 0;
    const uint64_t lba = cluster * sectorsPerCluster + partitionStart;
    return partitionEnd == 0 || lba < partitionEnd ? lba : 0;
}
