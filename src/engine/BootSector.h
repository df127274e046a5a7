// What the boot-sector parsers of the file systems share.
#pragma once
#include <cstddef>
#include <cstdint>

// Why a boot sector was refused (Ok when it was not).
enum class BootSectorStatus {
    Ok,
    TooShort,           // fewer than 512 bytes
    NoSignature,        // no 0x55 0xAA at 0x1FE
    NoFat,              // FAT: a FAT of 0 sectors
    BadClusterSize,     // sectors per cluster 0 or not a power of two (FAT: or above 128)
    BadMftRecordSize,   // NTFS: an MFT record of other than 1, 2, 4, 6 or 8 sectors
    BadSectorSize,      // FAT: bytes per sector not a power of two from 512 to 4,096
    BadRootSize,        // FAT12, FAT16: a root of no entries, of part of a sector, or past the volume
};

constexpr size_t BootSectorBytes = 512;

// The boot signature 0x55 0xAA at 0x1FE of a buffer of at least 512 bytes.
inline bool HasBootSignature(const uint8_t *data, size_t size)
{
    return data && size >= BootSectorBytes && data[0x1FE] == 0x55 && data[0x1FF] == 0xAA;
}

// What every boot sector needs: 512 bytes and the signature (TooShort, NoSignature or Ok).
inline BootSectorStatus CheckBootSector(const uint8_t *data, size_t size)
{
    if (!data || size < BootSectorBytes)
        return BootSectorStatus::TooShort;
    return HasBootSignature(data, size) ? BootSectorStatus::Ok : BootSectorStatus::NoSignature;
}
