// A FAT directory cluster: every short entry with its name and the long name before it, read
// within the cluster and sector by sector with the sectors before handed over by the callback;
// and the cluster read as a piece of a folder found without its chain.
#include "FuzzSupport.h"
#include "engine/fat/FatDirectoryPiece.h"
#include "engine/fat/FatEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    const std::vector<uint8_t> cluster = WholeSectors(data, size);
    const uint64_t first = 100;  // the cluster's first sector number
    const uint64_t sectors = cluster.size() / FatDirSectorBytes;
    // The sector before one of the cluster's own sectors.
    const auto before = [&](uint64_t sector, FatDirSector &out) {
        if (sector <= first || sector - first > sectors)
            return false;
        out.data = cluster.data() + (sector - 1 - first) * FatDirSectorBytes;
        out.bytes = FatDirSectorBytes;
        out.number = sector - 1;
        return true;
    };
    for (const bool fat32 : {true, false}) {
        FatPieceLimits limits;
        limits.fat32 = fat32;
        limits.clusterEnd = fat32 ? 0x0FFFFFF7 : 0xFFF7;
        limits.volumeBytes = uint64_t(limits.clusterEnd) * 512;
        ReadFatDirectoryPiece(cluster.data(), cluster.size(), limits);
        ReadFatDirectoryPiece(data, size, limits);
    }
    char16_t name[FatLongNameBufferUnits];
    for (size_t at = 0; at + FatDirEntryBytes <= cluster.size(); at += FatDirEntryBytes) {
        const uint8_t *entry = cluster.data() + at;
        const FatShortEntry e = DecodeFatShortEntry(entry);
        FatShortName shortName;
        BuildFatShortName(entry, shortName);
        FatShortNameChecksum(entry);
        IsValidRecoveredName(shortName.ansi);
        if (entry[0] == FatEndOfDirectory || e.IsLongName())
            continue;
        if (!ReadFatLongNameInRun(cluster.data(), cluster.size(), at, first, {}, name))
            IsValidRecoveredName(name);
        const size_t sector = at / FatDirSectorBytes;
        ReadFatLongName(cluster.data() + sector * FatDirSectorBytes, name, uint16_t(at % FatDirSectorBytes),
                        first + sector, before);
    }
    return 0;
}
