// Directory sectors read from the current source for the long-name reader.
#pragma once
#include "engine/fat/FatEntries.h"

#include <cstdint>
#include <vector>

// The sectorBefore callback of ReadFatLongNameInRun over the current source: finds the sector
// before through layout and reads that source sector (sectorSize bytes, 512 to 65,536 and a
// multiple of 32; other sizes give none) through ReadSectors. A failed read gives none.
class FatSourceSectorBefore {
public:
    FatSourceSectorBefore(const FatDirectoryLayout &layout, int sectorSize);
    bool operator()(uint64_t sector, FatDirSector &before);

private:
    const FatDirectoryLayout &layout_;
    int sectorSize_;
    std::vector<uint8_t> buffer_;
};

// ReadFatLongName and ReadFatLongNameInRun reading the sectors before from the current source
// (sectors of SourceSelection.SectorSize bytes) as layout places them (disk order when not given;
// on sources with larger sectors the whole source sector before is walked from its end).
bool ReadFatLongName(const void *sector, char16_t *name, uint16_t entryOffset, uint64_t sectorNumber,
                     const FatDirectoryLayout &layout = FatDirectoryLayout());
bool ReadFatLongNameInRun(const uint8_t *data, size_t dataBytes, size_t entryPos, uint64_t firstSector,
                          const FatDirectoryLayout &layout, char16_t *name, unsigned *length = nullptr);
