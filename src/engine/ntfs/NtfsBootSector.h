// The NTFS boot sector, parsed from its bytes.
#pragma once
#include "engine/BootSector.h"

#include <cstddef>
#include <cstdint>

struct NtfsBootSector {
    uint32_t SectorsPerCluster = 0;    // from 0x0D, a power of two
    uint32_t MftRecordBytes = 0;       // from 0x40: 512 to 4,096 bytes, whole sectors
    uint32_t MftRecordSectors = 0;     // the same in sectors
    uint32_t IndexRecordBytes = 0;     // from 0x44
    uint32_t IndexRecordSectors = 0;   // the same in sectors: 1 to 256
    uint64_t MftCluster = 0;           // 0x30
    uint64_t MftMirrorCluster = 0;     // 0x38
};

// The largest NTFS cluster: 2 MiB.
constexpr uint64_t kNtfsMaxClusterBytes = uint64_t(2) << 20;

// Sectors per cluster from the byte at 0x0D: a value above 0x80 means 2^(256 - v) sectors (2 MiB
// clusters of 512-byte sectors are 0xF4), any other value v sectors. 0 when that is no power of
// two or the cluster is larger than kNtfsMaxClusterBytes.
uint32_t NtfsSectorsPerCluster(uint8_t field, uint32_t sectorBytes);

// The bytes a record size field at 0x40 or 0x44 gives for clusters of spc sectors of sectorBytes
// bytes: 2^-v for a negative v, else v clusters; 0 when that is no size.
uint64_t NtfsRecordBytes(uint8_t field, uint32_t spc, uint32_t sectorBytes);

// Parses the boot sector in data (size bytes, at least 512) of a volume of sectorBytes-byte
// sectors. Checks the boot signature, the cluster size and the MFT record size. The size bytes at
// 0x40 and 0x44 are signed: a value v below 0 means 2^-v bytes (0xF6: 1,024, 0xF4: 4,096), any
// other value v clusters. An MFT record must be whole sectors of 1, 2, 4, 6 or 8 times 512 bytes;
// an index record of another size than whole sectors, 1 to 256 of them, becomes 4,096 bytes (one
// sector when sectors are larger). out is set only when the result is Ok.
BootSectorStatus ParseNtfsBootSector(const uint8_t *data, size_t size, NtfsBootSector &out,
                                     uint32_t sectorBytes = 512);

// The first sector of a cluster of the volume whose first sector is partitionStart; 0 when it
// does not fit in 64 bits or does not lie before partitionEnd (0: no bound).
uint64_t NtfsClusterSector(uint64_t cluster, uint32_t sectorsPerCluster, uint64_t partitionStart,
                           uint64_t partitionEnd);
