// The FAT12, FAT16 and FAT32 boot sector, parsed from its bytes.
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
    uint32_t RootEntries = 0;         // 0x11 (FAT12, FAT16)
    uint32_t FatSectors = 0;          // 0x16 on FAT12 and FAT16, 0x24 on FAT32
    uint32_t RootCluster = 0;         // 0x2C (FAT32)
    uint32_t BytesPerSector = 512;    // 0x0B (0 there reads as 512)
    uint32_t TotalSectors = 0;        // 0x13, else 0x20 when that is 0
    uint8_t Media = 0;                // 0x15
};

// The media byte of a boot sector that a FAT's first byte repeats: 0xF0 or 0xF8 to 0xFF.
inline bool IsFatMediaByte(uint8_t media)
{
    return media == 0xF0 || media >= 0xF8;
}

// A FAT32 FAT size that the second FAT cannot confirm, checked against the volume's size: the FAT
// holds an entry for each cluster the total sectors leave after the reserved sectors and two FATs
// (and the two reserved entries), and is not much larger than they need (a sixteenth and 128
// sectors to spare).
bool Fat32FatSizeFits(const FatBootSector &b);

// A FAT size checked against the volume's size as Fat32FatSizeFits does, for entries of bits bits
// (12, 16 or 32); on FAT12 and FAT16 the root's sectors lie before the clusters too.
bool FatSizeFits(const FatBootSector &b, unsigned bits);

// Entry 1 of the FAT whose first sector is in data (size bytes) of entries of bits bits is an
// end-of-chain mark, whatever the flag bits of FAT16 and FAT32 say.
bool FatEntryOneEndsChain(const uint8_t *data, size_t size, unsigned bits);

// The first sector of a FAT32 FAT in data (size bytes): entry 0 holds the media byte (any media
// byte when media is none) and entry 1 an end-of-chain mark, whatever its two flag bits say.
bool Fat32BeginsWithReservedEntries(const uint8_t *data, size_t size, uint8_t media);

// Parses the boot sector in data (size bytes, at least 512) of a FAT32 volume (kind Fat32) or a
// FAT12 or FAT16 one (any other kind). Checks the boot signature, bytes per sector (a power of
// two from 512 to 4,096), sectors per cluster (a power of two up to 128), that the FAT has
// sectors, and on FAT12 and FAT16 that the root holds entries in whole sectors and, when the
// total is given, lies before the volume's end; out is set only when the result is Ok.
BootSectorStatus ParseFatBootSector(const uint8_t *data, size_t size, FileSystemKind kind, FatBootSector &out);

// The same into the FAT values of a geometry (SectorsPerCluster to Fat2Lba) of the volume whose
// first sector is partitionStart: FAT1 after the reserved sectors, FAT2 after it; on FAT12 and
// FAT16 the root directory after FAT2, RootEntries / 16 sectors of 512 bytes long
// (RootDirSectors), and cluster 2 after the root's sectors of BytesPerSector bytes; on FAT32
// cluster 2 after FAT2 and RootDirStart the root's first cluster. The NTFS values of g keep what
// they held, and g is untouched unless the result is Ok.
BootSectorStatus ParseFatBootSector(const uint8_t *data, size_t size, FileSystemKind kind, uint64_t partitionStart,
                                    VolumeGeometry &g);
