/*
 * Reads directory sectors from the current source so the long-name assembler can follow a name
 * back into earlier sectors. FatSourceSectorBefore asks the layout for the previous sector's
 * number, reads that one sector into its own buffer and hands it back; the two wrappers build one
 * with SourceSelection's sector size and pass it on as the callback.
 */
#include "engine/fat/FatDirectorySource.h"
#include "diskio/SectorReader.h"
#include "platform/SharedState.h"

#include <cstring>

FatSourceSectorBefore::FatSourceSectorBefore(const FatDirectoryLayout &layout, int sectorSize)
    : layout_(layout), sectorSize_(sectorSize)
{
}

bool FatSourceSectorBefore::operator()(uint64_t sector, FatDirSector &before)
{
    // Other sizes give no sector: the long-name reader walks whole 32-byte entries.
    if (sectorSize_ < int(FatDirSectorBytes) || sectorSize_ > 65536 || sectorSize_ % FatDirEntryBytes != 0)
        return false;
    uint64_t number = 0;
    if (!layout_.SectorBefore(sector, number))
        return false;
    // Zeroed and reused on each call, so the bytes handed out stay valid only until the next call.
    buffer_.assign(size_t(sectorSize_), 0);
    if (!ReadSourceSectors(number, 1, buffer_.data()))
        return false;
    before.data = buffer_.data();
    before.bytes = buffer_.size();
    before.number = number;
    return true;
}

bool ReadFatLongName(const void *sector, char16_t *name, uint16_t entryOffset, uint64_t sectorNumber,
                     const FatDirectoryLayout &layout)
{
    FatSourceSectorBefore before(layout, SourceSelection.SectorSize);
    return ReadFatLongName(sector, name, entryOffset, sectorNumber, FatSectorBeforeFn(before));
}

bool ReadFatLongNameInRun(const uint8_t *data, size_t dataBytes, size_t entryPos, uint64_t firstSector,
                          const FatDirectoryLayout &layout, char16_t *name, unsigned *length)
{
    FatSourceSectorBefore before(layout, SourceSelection.SectorSize);
    return ReadFatLongNameInRun(data, dataBytes, entryPos, firstSector, FatSectorBeforeFn(before), name, length);
}
