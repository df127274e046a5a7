// Where a found folder's own entries lie on the working volume, and the bytes of them the
// source's map marks not copied.
#pragma once
#include "saving/SavingWalk.h"

#include <cstdint>
#include <vector>

struct FolderRecord;

// The sectors of a folder's own data, as its file system keeps them: FAT and exFAT its directory
// clusters (a live folder's chain along FAT1, at most a directory's largest size; a deleted
// folder, one without a chain in FAT1 or an exFAT folder kept without one, its first cluster,
// the only one known to be its), NTFS its MFT record (at its stored sector in recordSectorMode,
// else by its number) and the runs of its $I30 index allocation that the record holds. None for
// a folder of the tree's own (the "Lost" and "Found by type" folders) or of another kind.
std::vector<SourceExtent> FolderDataExtents(const FolderRecord &folder, bool recordSectorMode);

// The bytes of FolderDataExtents in sectors the source's map marks not copied, whole sectors;
// 0 without a map.
uint64_t MappedUnreadableBytes(const FolderRecord &folder);
