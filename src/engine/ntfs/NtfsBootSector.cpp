/*
 * Decodes the size fields of an NTFS boot sector. The two helpers turn the signed or encoded bytes
 * into sectors per cluster and record bytes. ParseNtfsBootSector checks the results and fills
 * NtfsBootSector only on success. NtfsClusterSector maps a cluster to a sector with overflow and
 * bound checks.
 */
#include "engine/ntfs/NtfsBootSector.h"
#include "diskio/SectorSource.h"
#include "platform/ByteReader.h"

#include <algorithm>
#include <limits>

uint64_t NtfsRecordBytes(uint8_t field, uint32_t spc, uint32_t sectorBytes)
{
    // The byte is signed, so 0xF6 gives -10, or 2^10 = 1,024 bytes; shifts of 31 or more give 0.
    const int v = int(int8_t(field));
    if (v < 0)
        return -v < 31 ? uint64_t(1) << -v : 0;
    return uint64_t(v) * spc * sectorBytes;
}

uint32_t NtfsSectorsPerCluster(uint8_t field, uint32_t sectorBytes)
{
    uint64_t spc = field;
    // For example 0xF4 gives 2^(256 - 244) = 4,096 sectors; a shift of 32 or more gives 0, which
    // the check below rejects.
    if (field > 0x80)
        spc = 256 - field < 32 ? uint64_t(1) << (256 - field) : 0;
    if (spc == 0 || (spc & (spc - 1)) != 0 || sectorBytes == 0 || spc * sectorBytes > kNtfsMaxClusterBytes)
        return 0;
    return uint32_t(spc);
}

BootSectorStatus ParseNtfsBootSector(const uint8_t *data, size_t size, NtfsBootSector &out, uint32_t sectorBytes)
{
    if (const BootSectorStatus status = CheckBootSector(data, size); status != BootSectorStatus::Ok)
        return status;
    if (!IsSupportedSectorSize(sectorBytes))
        sectorBytes = 512;
    ByteReader r(data, size);
    NtfsBootSector b;
    b.SectorsPerCluster = NtfsSectorsPerCluster(r.u8(0x0D), sectorBytes);
    const uint32_t spc = b.SectorsPerCluster;
    if (spc == 0)
        return BootSectorStatus::BadClusterSize;
    const uint64_t mft = NtfsRecordBytes(r.u8(0x40), spc, sectorBytes);
    // halves counts 512-byte units, so a 1,024-byte record gives 2 and passes.
    const uint64_t halves = mft / 512;
    if (mft % sectorBytes != 0 || mft % 512 != 0 ||
        (halves != 1 && halves != 2 && halves != 4 && halves != 6 && halves != 8))
        return BootSectorStatus::BadMftRecordSize;
    b.MftRecordBytes = uint32_t(mft);
    b.MftRecordSectors = uint32_t(mft / sectorBytes);
    uint64_t index = NtfsRecordBytes(r.u8(0x44), spc, sectorBytes);
    if (index == 0 || index % sectorBytes != 0 || index / sectorBytes > 256)
        index = std::max<uint64_t>(4096, sectorBytes);
    b.IndexRecordBytes = uint32_t(index);
    b.IndexRecordSectors = uint32_t(index / sectorBytes);
    b.MftCluster = r.u64(0x30);
    b.MftMirrorCluster = r.u64(0x38);
    out = b;
    return BootSectorStatus::Ok;
}
uint64_t NtfsClusterSector(uint64_t cluster, uint32_t sectorsPerCluster, uint64_t partitionStart,
                           uint64_t partitionEnd)
{
    // Past this bound, cluster * sectorsPerCluster + partitionStart would wrap around, so 0 stands
    // for no sector.
    if (sectorsPerCluster == 0 || cluster > (std::numeric_limits<uint64_t>::max() - partitionStart) / sectorsPerCluster)
        return 0;
    const uint64_t lba = cluster * sectorsPerCluster + partitionStart;
    return partitionEnd == 0 || lba < partitionEnd ? lba : 0;
}
