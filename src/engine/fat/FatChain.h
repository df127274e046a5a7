// FAT tables read in large blocks through a process-wide cache, and cluster chains.
#pragma once
#include "engine/FileSystemKind.h"
#include "engine/Records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The limit that asks FollowFatChain for the short walk of a deleted directory.
constexpr uint32_t FatDeletedDirectoryLimit = 0x0FFFFFFF;
// Clusters the short walk keeps: the first and 25 more.
constexpr uint32_t FatDeletedDirectoryClusters = 26;

struct FatCacheBlock;

// Reads the entries of one FAT (FAT1 or FAT2) of the current source. Blocks of 128 KiB are read
// once through ReadSectors and shared by every reader of the same FAT until DropFatCache.
// A reader is used by one thread at a time; several readers may run on several threads.
class FatTableReader {
public:
    // bits 12 (FAT12), 16 (FAT16; also 2, its bytes) or 32 (FAT32; any other value); fatStart
    // and fatSectors in source sectors.
    FatTableReader(unsigned bits, uint64_t fatStart, uint32_t fatSectors);
    ~FatTableReader();
    FatTableReader(const FatTableReader &) = delete;
    FatTableReader &operator=(const FatTableReader &) = delete;

    // Number of entries the FAT holds (entry 0 included).
    uint32_t EntryCount() const { return entryCount_; }
    // Entry of a cluster (FAT32: its low 28 bits). False when the cluster lies past the FAT or
    // a FAT sector holding it cannot be read.
    bool Entry(uint32_t cluster, uint32_t &value);

private:
    bool load(uint64_t block);

    std::string source_;
    unsigned bits_;
    uint64_t fatStart_;
    uint32_t fatSectors_;
    uint32_t entryCount_ = 0;
    uint32_t sectorBytes_ = 512;
    uint32_t sectorsPerBlock_ = 256;
    std::shared_ptr<const FatCacheBlock> block_;
    uint64_t blockIndex_ = ~uint64_t(0);
};

// Forgets every cached FAT block (the source or the volume changed). Never blocks.
void DropFatCache();

// Reads made by the cache so far: whole blocks, and single sectors re-read after a block failed.
struct FatCacheCounters {
    uint64_t blockReads = 0;
    uint64_t sectorReads = 0;
};
FatCacheCounters FatCacheStatistics();

// Bytes of a FAT entry: 2 on FAT16, 4 on FAT32, 0 on any other file system (FAT12 too).
unsigned FatEntryBytes(FileSystemKind kind);
// Bits of a FAT entry: 12, 16 or 32; 0 on any other file system.
unsigned FatEntryBits(FileSystemKind kind);
// The bad-cluster value of entries of bits bits (0xFF7, 0xFFF7, 0x0FFFFFF7); end-of-chain
// values lie above it.
uint32_t FatBadClusterValue(unsigned bits);

// One past the highest cluster number a FAT chain may hold on the working volume: the FAT's
// entry count, narrowed by the data area when PartitionLastLba bounds it. 0 for a volume that
// is not FAT12, FAT16 or FAT32.
uint32_t FatClusterEnd();

// Appends the clusters of the chain that starts at firstCluster, following FAT1 of
// WorkingGeometry by WorkingFileSystem (FAT12, FAT16 or FAT32; nothing for any other
// name).
// The first cluster is always appended. The chain ends at an end-of-chain or bad-cluster value,
// a value below 2 or past the volume's clusters, an unreadable FAT sector, a cluster met twice
// (a loop: the clusters before the repeat are kept), or after as many clusters as the volume
// has. With FatDeletedDirectoryLimit it keeps at most FatDeletedDirectoryClusters clusters.
void FollowFatChain(std::vector<uint32_t> &chain, uint32_t firstCluster, uint32_t limit);

// The same appended to a node list (AppendToIntList; a failed allocation ends the process).
void FollowFatChain(IntList &list, uint32_t firstCluster, uint32_t limit);

// Clusters in use that FreeClustersFrom passes over for one file at most: free clusters further
// on than that are not taken for its data.
constexpr uint32_t FatFreeWalkSkipLimit = 1u << 20;

// The clusters of a deleted file whose chain was freed: from firstCluster on, the clusters that
// FAT1 of WorkingGeometry marks free, those in use passed over (they hold other files' data),
// until count were found, the volume's clusters end or FatFreeWalkSkipLimit clusters in use were
// passed over. readFailed (when given) is set when a FAT sector could not be read; the list ends
// there.
std::vector<uint32_t> FreeClustersFrom(uint32_t firstCluster, uint32_t count, bool *readFailed = nullptr);
