// Writes one file found on a FAT volume from the source's sectors: along its cluster chain in
// FAT1, else in FAT2, else through the clusters that follow its first cluster (for a deleted
// file only those that the FAT marks free).
#pragma once
#include "engine/FileSystemKind.h"
#include "saving/SavingWalk.h"

#include <optional>
#include <vector>

// The modification time restored for a DOS date and time (local time of the machine, two-second
// units). A month of 0 or above 12 is read as December. None when the day is 0 or past the
// month's end, the hour above 23, the minute above 59 or the seconds above 59: such a file keeps
// the time the system gave it.
std::optional<timespec> FatModifiedTime(uint16_t dosDate, uint16_t dosTime);

// The chain of firstCluster in the FAT at fatStart (WorkingGeometry.FatSectors sectors; entries
// of the width of fileSystem, FAT12, FAT16 or FAT32), when it holds exactly expected clusters:
// it ends at an end-of-chain value or 0 after the expected-th cluster. A value below 2 or past
// the volume's clusters, or an unreadable FAT sector, gives no chain, and so does any other
// file system.
std::optional<std::vector<uint32_t>> BuildFatClusterChain(FileSystemKind fileSystem, uint32_t firstCluster,
                                                          uint64_t fatStart, uint32_t expected);

// Writes the file of size bytes that starts at firstCluster into folder under name (a
// SafeFileName; a rename rewrites it), with the time of its directory entry.
ExtractResult SaveFatFile(const TargetFolder &folder, QString name, uint32_t size, uint32_t firstCluster,
                          uint16_t dosTime, uint16_t dosDate, const ExtractOptions &options);
