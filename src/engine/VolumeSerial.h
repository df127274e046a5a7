// The serial number a FAT, exFAT or NTFS volume's boot sector gives it.
#pragma once
#include "engine/FileSystemKind.h"

#include <cstddef>
#include <cstdint>

// The serial number in the boot sector in data (size bytes) of a volume of the given kind: the
// volume id of a FAT12 or FAT16 (0x27) or FAT32 (0x43) extended boot record (signature 0x29 at
// 0x26 or 0x42), exFAT's VolumeSerialNumber (0x64), NTFS's 64-bit serial number (0x48). False
// when the sector has no boot signature or, on FAT, no extended boot record.
bool BootSectorVolumeSerial(const uint8_t *data, size_t size, FileSystemKind kind, uint64_t *serial);

// The serial number of the volume of the given kind whose boot sector is sector lba of the
// current source; false when it cannot be read or has none.
bool ReadVolumeSerial(uint64_t lba, FileSystemKind kind, uint64_t *serial);
