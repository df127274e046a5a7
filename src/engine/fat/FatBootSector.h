// The FAT16 and FAT32 boot sector, parsed from its bytes.
#pragma once
#include "engine/BootSector.h"
#include "engine/FileSystemKind.h"
#include "engine/Geometry.h"

#include <cstddef>
#include <cstdint>

// The values of a FAT boot sector the geometry is made of.
struct FatBootSector {
    uint32_t SectorsPerCluster = 0;   // 0x0D
    uint32_t ReservedSectors = 0;     // 0x0E
    uint32_t RootEntries = 0;         // 0x11 (FAT16)
    uint32_t FatSectors = 0;          // 0x16 on FAT16, 0x24 on FAT32
    uint32_t RootCluster = 0;         // 0x2C (FAT32)
    uint32_t BytesPerSector = 512;    // 0x0B when it is 512 to 4,096 and a power of two, else 512
};

// Parses the boot sector in data (size bytes, at least 512) of a FAT32 volume (kind Fat32) or a
// FAT16 one (any other kind). Checks the boot signature and that the FAT has sectors; out is set
// only when the result is Ok.
BootSectorStatus ParseFatBootSector(const uint8_t *data, size_t size, FileSystemKind kind, FatBootSector &out);

// The same into the FAT values of a geometry (SectorsPerCluster to Fat2Lba) of the volume whose
// first sector is partitionStart: FAT1 after the reserved sectors, FAT2 after it; on FAT16 the
// root directory after FAT2, RootEntries / 16 sectors of 512 bytes long (RootDirSectors), and
// cluster 2 after the root's sectors of BytesPerSector bytes; on FAT32
// cluster 2 after FAT2 and RootDirStart the root's first cluster. The NTFS values of g keep what
// they held, and g is untouched unless the result is Ok.
BootSectorStatus ParseFatBootSector(const uint8_t *data, size_t size, FileSystemKind kind, uint64_t partitionStart,
                                    VolumeGeometry &g);
