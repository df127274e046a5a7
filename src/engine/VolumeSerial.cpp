/*
 * Reads a volume's boot sector and takes its serial from a fixed offset that depends on the
 * file-system kind. Before that it checks the boot signature and, for FAT kinds, the extended boot
 * record's 0x29 mark.
 */
#include "engine/VolumeSerial.h"
#include "diskio/SectorReader.h"
#include "engine/BootSector.h"
#include "platform/ByteReader.h"

#include <vector>

bool BootSectorVolumeSerial(const uint8_t *data, size_t size, FileSystemKind kind, uint64_t *serial)
{
    if (!HasBootSignature(data, size))
        return false;
    ByteReader r(data, size);
    uint64_t value = 0;
    switch (kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: {
        // FAT32's longer BPB moves the extended boot record from 0x26 to 0x42; the serial follows
        // its mark byte.
        const size_t record = kind == FileSystemKind::Fat32 ? 0x42 : 0x26;
        if (r.u8(record) != 0x29)
            return false;
        value = r.u32(record + 1);
        break;
    }
    case FileSystemKind::ExFat:
        value = r.u32(0x64);
        break;
    case FileSystemKind::Ntfs:
        value = r.u64(0x48);
        break;
    default:
        return false;
    }
    if (!r.ok())
        return false;
    *serial = value;
    return true;
}

bool ReadVolumeSerial(uint64_t lba, FileSystemKind kind, uint64_t *serial)
{
    if (kind == FileSystemKind::Other)
        return false;
    std::vector<uint8_t> sector(SourceSectorBytes());
    // A source sector smaller than BootSectorBytes is refused before any read.
    if (sector.size() < BootSectorBytes || ReadSourceSectors(lba, 1, sector.data()) == 0)
        return false;
    return BootSectorVolumeSerial(sector.data(), sector.size(), kind, serial);
}
