// A FAT12, FAT16 or FAT32 boot sector, into its values and into a volume's geometry; the same
// bytes as the first sector of a FAT (its reserved entries), and as a boot sector the partition
// search meets.
#include "FuzzSupport.h"
#include "engine/fat/FatBootSector.h"
#include "engine/fat/FatPartitionScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    const std::vector<uint8_t> sector = WholeSectors(data, std::min<size_t>(size, 4096));
    for (FileSystemKind kind : {FileSystemKind::Fat12, FileSystemKind::Fat16, FileSystemKind::Fat32}) {
        FatBootSector boot;
        if (ParseFatBootSector(sector.data(), sector.size(), kind, boot) == BootSectorStatus::Ok) {
            Fat32FatSizeFits(boot);
            FatSizeFits(boot, kind == FileSystemKind::Fat12 ? 12 : kind == FileSystemKind::Fat16 ? 16 : 32);
        }
        Fat32BeginsWithReservedEntries(sector.data(), sector.size(), boot.Media);
        for (unsigned bits : {12u, 16u, 32u})
            FatEntryOneEndsChain(sector.data(), sector.size(), bits);
        for (uint64_t start : {uint64_t(0), uint64_t(2048), UINT64_MAX - 100}) {
            VolumeGeometry g;
            ParseFatBootSector(sector.data(), sector.size(), kind, start, g);
        }
    }
    if (sector.size() >= 512)
        for (uint64_t t : {uint64_t(0), uint64_t(63), UINT64_MAX - 1}) {
            FatBootCandidate candidate;
            ParseFatBootCandidate(sector.data(), t, candidate);
        }
    return 0;
}
