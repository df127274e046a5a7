// A FAT12, FAT16 or FAT32 boot sector, into its values and into a volume's geometry; the same
// bytes as the first sector of a FAT32 FAT.
#include "FuzzSupport.h"
#include "engine/fat/FatBootSector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    const std::vector<uint8_t> sector = WholeSectors(data, std::min<size_t>(size, 4096));
    for (FileSystemKind kind : {FileSystemKind::Fat12, FileSystemKind::Fat16, FileSystemKind::Fat32}) {
        FatBootSector boot;
        if (ParseFatBootSector(sector.data(), sector.size(), kind, boot) == BootSectorStatus::Ok)
            Fat32FatSizeFits(boot);
        Fat32BeginsWithReservedEntries(sector.data(), sector.size(), boot.Media);
        for (uint64_t start : {uint64_t(0), uint64_t(2048), UINT64_MAX - 100}) {
            VolumeGeometry g;
            ParseFatBootSector(sector.data(), sector.size(), kind, start, g);
        }
    }
    return 0;
}
