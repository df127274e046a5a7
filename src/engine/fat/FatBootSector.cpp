/*
 * Parses FAT12, FAT16 and FAT32 boot sectors and checks FAT contents. The first ParseFatBootSector
 * reads the values and rejects impossible sizes; the second builds on it and turns those values
 * into the absolute sectors of a VolumeGeometry. FatSizeFits checks a FAT size against the
 * volume's size, and the last two functions check that a FAT's first entries are the reserved
 * ones.
 */
#include "engine/fat/FatBootSector.h"
#include "platform/ByteReader.h"

BootSectorStatus ParseFatBootSector(const uint8_t *data, size_t size, FileSystemKind kind, FatBootSector &out)
{
    if (const BootSectorStatus status = CheckBootSector(data, size); status != BootSectorStatus::Ok)
        return status;
    ByteReader r(data, size);
    FatBootSector b;
    b.SectorsPerCluster = r.u8(0x0D);
    b.ReservedSectors = r.u16(0x0E);
    b.RootEntries = r.u16(0x11);
    // FAT32 keeps a 32-bit FAT size at 0x24; FAT12 and FAT16 use the 16-bit field at 0x16.
    b.FatSectors = kind == FileSystemKind::Fat32 ? r.u32(0x24) : r.u16(0x16);
    b.RootCluster = r.u32(0x2C);
    // 0 is read as 512, as it always was; any other value must be one a FAT volume may have.
    b.BytesPerSector = r.u16(0x0B) ? r.u16(0x0B) : 512;
    // A zero 16-bit total means the volume is too large for it and the 32-bit total at 0x20 holds
    // the count.
    b.TotalSectors = r.u16(0x13);
    if (b.TotalSectors == 0)
        b.TotalSectors = r.u32(0x20);
    b.Media = r.u8(0x15);
    const uint32_t bps = b.BytesPerSector;
    // bps & (bps - 1) is zero only for a power of two: 512 gives 0, 768 gives 512.
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0)
        return BootSectorStatus::BadSectorSize;
    const uint32_t spc = b.SectorsPerCluster;
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0)
        return BootSectorStatus::BadClusterSize;
    if (b.FatSectors == 0)
        return BootSectorStatus::NoFat;
    if (kind != FileSystemKind::Fat32) {
        const uint64_t rootBytes = uint64_t(b.RootEntries) * 32;
        // E.g. 1 reserved sector, 9 FAT sectors and 224 root entries of 512-byte sectors: 7,168
        // root bytes, 14 sectors, data from sector 1 + 18 + 14 = 33.
        const uint64_t dataStart = uint64_t(b.ReservedSectors) + 2 * uint64_t(b.FatSectors) + rootBytes / bps;
        if (b.RootEntries == 0 || rootBytes % bps != 0 || (b.TotalSectors != 0 && dataStart >= b.TotalSectors))
            return BootSectorStatus::BadRootSize;
    }
    // Only a boot sector that passes every check reaches out.
    out = b;
    return BootSectorStatus::Ok;
}

BootSectorStatus ParseFatBootSector(const uint8_t *data, size_t size, FileSystemKind kind, uint64_t partitionStart,
                                    VolumeGeometry &g)
{
    FatBootSector b;
    const BootSectorStatus status = ParseFatBootSector(data, size, kind, b);
    if (status != BootSectorStatus::Ok)
        return status;
    const uint64_t fats = 2 * uint64_t(b.FatSectors);
    g.SectorsPerCluster = b.SectorsPerCluster;
    g.ReservedSectors = b.ReservedSectors;
    g.FatSectors = b.FatSectors;
    if (kind == FileSystemKind::Fat32) {
        g.RootDirStart = b.RootCluster;
        g.RootDirSectors = 0;
        // ClusterBaseLba is where cluster 0 would lie, so cluster n starts n times
        // SectorsPerCluster after it: start 2,048, 32 reserved, 1,000 FAT sectors and 8 per
        // cluster give 4,064, and cluster 2 at 4,080.
        g.ClusterBaseLba = partitionStart + b.ReservedSectors + fats - 2 * uint64_t(b.SectorsPerCluster);
    } else {
        g.RootDirStart = partitionStart + b.ReservedSectors + fats;
        g.RootDirSectors = b.RootEntries / 16;
        // The root's own sectors, whatever their size, lie before cluster 2.
        const uint64_t rootSectors = (uint64_t(b.RootEntries) * 32 + b.BytesPerSector - 1) / b.BytesPerSector;
        g.ClusterBaseLba = g.RootDirStart + rootSectors - 2 * uint64_t(b.SectorsPerCluster);
    }
    g.Fat1Lba = partitionStart + b.ReservedSectors;
    g.Fat2Lba = g.Fat1Lba + b.FatSectors;
    return BootSectorStatus::Ok;
}

bool FatSizeFits(const FatBootSector &b, unsigned bits)
{
    const uint64_t fats = 2 * uint64_t(b.FatSectors);
    const uint64_t root = bits == 32 || b.BytesPerSector == 0
                              ? 0
                              : (uint64_t(b.RootEntries) * 32 + b.BytesPerSector - 1) / b.BytesPerSector;
    // A volume no larger than its reserved sectors, FATs and root leaves no clusters, and the size
    // cannot fit.
    if (b.SectorsPerCluster == 0 || b.BytesPerSector < 4 || uint64_t(b.TotalSectors) <= b.ReservedSectors + fats + root)
        return false;
    const uint64_t clusters = (b.TotalSectors - b.ReservedSectors - fats - root) / b.SectorsPerCluster;
    // E.g. 65,000 clusters of 16-bit entries take (65,002 × 16 + 7) / 8 = 130,004 bytes, 254
    // sectors of 512; sizes from 254 to 254 + 15 + 128 = 397 fit.
    const uint64_t bytes = ((clusters + 2) * bits + 7) / 8;
    const uint64_t needed = (bytes + b.BytesPerSector - 1) / b.BytesPerSector;
    return b.FatSectors >= needed && b.FatSectors <= needed + needed / 16 + 128;
}

bool Fat32FatSizeFits(const FatBootSector &b)
{
    return FatSizeFits(b, 32);
}

bool FatEntryOneEndsChain(const uint8_t *data, size_t size, unsigned bits)
{
    ByteReader r(data, size);
    uint32_t entry1 = 0, end = 0;
    if (bits == 12) {
        // Entry 1 of FAT12 is the high four bits of byte 1 and all of byte 2.
        entry1 = uint32_t(r.u8(1) >> 4) | uint32_t(r.u8(2)) << 4;
        end = 0xFF8;
    } else if (bits == 16) {
        // Bits 15 and 14 are the clean-shutdown and no-error flags.
        entry1 = r.u16(2) | 0xC000u;
        end = 0xFFF8;
    } else {
        // The two flag bits are forced on, so a clear flag does not hide an end mark.
        entry1 = (r.u32(4) & 0x0FFFFFFF) | 0x0C000000;
        end = 0x0FFFFFF8;
    }
    return r.ok() && entry1 >= end;
}

bool Fat32BeginsWithReservedEntries(const uint8_t *data, size_t size, uint8_t media)
{
    ByteReader r(data, size);
    const uint32_t entry0 = r.u32(0) & 0x0FFFFFFF, entry1 = r.u32(4) & 0x0FFFFFFF;
    // Entry 0 must be all ones above its low byte, and that byte a media byte.
    if (!r.ok() || (entry0 & 0x0FFFFF00) != 0x0FFFFF00 || !IsFatMediaByte(uint8_t(entry0)))
        return false;
    // When the boot sector's media byte is valid, the FAT must repeat it.
    if (IsFatMediaByte(media) && uint8_t(entry0) != media)
        return false;
    // Bits 27 and 26 of entry 1 are the clean-shutdown and no-error flags.
    return (entry1 | 0x0C000000) >= 0x0FFFFFF8;
}
