// The NTFS boot sector, parsed from its bytes.
#pragma once
#include "engine/BootSector.h"

#include <cstddef>
#include <cstdint>

struct NtfsBootSector {
    uint32_t SectorsPerCluster = 0;    // 0x0D, a power of two
    uint32_t MftRecordSectors = 0;     // from 0x40: 1, 2, 4, 6 or 8
    uint32_t IndexRecordSectors = 0;   // from 0x44: 1 to 256
    uint64_t MftCluster = 0;           // 0x30
    uint64_t MftMirrorCluster = 0;     // 0x38
};

// Parses the boot sector in data (size bytes, at least 512). Checks the boot signature, the
// cluster size and the MFT record size (0xF6, 1,024 bytes, counts as 2 sectors; any other value
// as clusters). The index record size is 0xF4 (8 sectors), another value from 0x80 to 0xFF as
// 2^(256 - value) bytes, or clusters; 8 sectors when that gives no size from 1 to 256 sectors.
// out is set only when the result is Ok.
BootSectorStatus ParseNtfsBootSector(const uint8_t *data, size_t size, NtfsBootSector &out);

// The first sector of a cluster of the volume whose first sector is partitionStart; 0 when it
// does not fit in 64 bits or does not lie before partitionEnd (0: no bound).
uint64_t NtfsClusterSector(uint64_t cluster, uint32_t sectorsPerCluster, uint64_t partitionStart,
                           uint64_t partitionEnd);
