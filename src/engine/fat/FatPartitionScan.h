// The FAT partition search (FatPartitionScanThreadProc, ScanWorkers.h) and the choice of one of
// the file systems it found.
//
// First pass: one read of the range collects FAT boot sectors and directory clusters; the
// directories are given to the file system whose boot sector explains their place (cluster 0 +
// own cluster x cluster size), then pairs of the rest infer a cluster size and a cluster 0. Both
// steps are indexed by the place of cluster 0, so they cost no more than a pass over the
// candidates per cluster size. Second pass: the chosen file system's candidates become folders
// and the formatted scan reads them.
#pragma once
#include <cstdint>

struct PartitionRecord;

// A FAT boot sector found by the search.
struct FatBootCandidate {
    uint64_t sector = 0;
    uint32_t fatSectors = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t rootDirSectors = 0;
    uint32_t reservedSectors = 0;
    uint64_t rootDirStart = 0;    // FAT16 first root sector, FAT32 root cluster
    uint64_t cluster0Sector = 0;
    uint64_t fat1Sector = 0;
    uint64_t fat2Sector = 0;
    uint64_t endSector = 0;
    bool fat32 = false;
    bool fat12 = false;
};

// The boot sector at sector t of the search (512 bytes), by the type text of FAT12, FAT16 or FAT32 and
// the boot signature. False for anything else, and for values no volume has (no cluster size,
// a cluster size above 128 sectors, no sectors).
bool ParseFatBootCandidate(const uint8_t *sector, uint64_t t, FatBootCandidate &out);

// Completes a file system found without a boot sector: its two FATs are searched before its
// cluster 0 (sectors beginning F8 FF FF), which gives the sectors per FAT and the root
// directory; its end becomes PartitionLastLba and its start its cluster 0 when they are 0.
// The values stay in the record, so a second choice of it reads nothing.
void CompleteFoundFatPartition(PartitionRecord &record);

// Loads a found file system into SelectedGeometry and SourceSelection.FileSystem (NTFS:
// the name stays "NTFS"). Reads the disk for an inferred FAT file system.
void SelectFoundPartition(PartitionRecord &record);

// The n-th record of PartitionRecordList (from 1), or null.
PartitionRecord *FoundPartition(int n);
