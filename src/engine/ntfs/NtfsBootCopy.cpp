/*
 * Reads a found NTFS boot sector and the sector totalSectors after it, and counts it as a volume
 * only when both read, match byte for byte and lie outside every listed volume.
 */
#include "engine/ntfs/NtfsBootCopy.h"
#include "diskio/SectorReader.h"
#include "engine/Records.h"

#include <vector>

bool NtfsVolumeWithoutFolders(uint64_t sector, uint64_t totalSectors)
{
    if (totalSectors == 0)
        return false;
    for (const PartitionRecord *r = PartitionRecordList.head; r; r = r->next)
        if (sector >= r->firstSector && sector <= r->endSector)
            return false;
    std::vector<uint8_t> boot(SourceSectorBytes()), backup(boot.size());
    return ReadSourceSectors(sector, 1, boot.data()) && ReadSourceSectors(sector + totalSectors, 1, backup.data()) &&
           boot == backup;
}
