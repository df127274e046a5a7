// A FAT directory cluster: every short entry with its name and the long name before it.
#include "FuzzSupport.h"
#include "engine/fat/FatEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    UseBytesAsSource(data, size);
    const std::vector<uint8_t> cluster = WholeSectors(data, size);
    const uint64_t first = 0;
    const FatDirectoryLayout layout = FatDirectoryLayout::Consecutive(first);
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
        if (!ReadFatLongNameInRun(cluster.data(), cluster.size(), at, first, layout, name))
            IsValidRecoveredName(name);
        // Within its own sector, with the sectors before it read from the source.
        const size_t sector = at / FatDirSectorBytes * FatDirSectorBytes;
        ReadFatLongName(cluster.data() + sector, name, uint16_t(at - sector), sector / FatDirSectorBytes);
    }
    return 0;
}
