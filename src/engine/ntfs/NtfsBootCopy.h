// An NTFS boot sector found by the partition search without any folder of its own.
#pragma once
#include <cstdint>

// The boot sector at sector (of totalSectors, its field at 0x28) is a volume whose $MFT is gone:
// its backup copy lies at its last sector, the same bytes, and it lies in no volume listed before
// (a backup copy read as a volume has no copy of itself there). Reads the two sectors.
bool NtfsVolumeWithoutFolders(uint64_t sector, uint64_t totalSectors);
