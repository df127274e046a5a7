// The working exFAT volume as the scans and the saver read it: cluster sizes and bounds from
// WorkingGeometry, chains along FAT1, and the clusters of a file or folder.
#pragma once
#include <cstdint>
#include <vector>

class PageBuffer;

struct ExFatVolume {
    bool usable = false;
    uint32_t sectorBytes = 0;
    uint64_t sectorsPerCluster = 0;
    uint64_t clusterBytes = 0;
    uint32_t clusterEnd = 0;   // one past the highest cluster number
    uint64_t heapStart = 0;    // sector of cluster 2

    // From WorkingGeometry (RootDirSectors: the cluster count) and SourceSelection, the heap
    // narrowed to the selected range.
    static ExFatVolume Working();
    bool ValidCluster(uint32_t c) const { return c >= 2 && c < clusterEnd; }
    uint64_t ClusterSector(uint32_t c) const { return heapStart + uint64_t(c - 2) * sectorsPerCluster; }
    // Clusters that length bytes take.
    uint64_t ClustersFor(uint64_t length) const { return clusterBytes ? (length + clusterBytes - 1) / clusterBytes : 0; }
};

// A run of clusters.
struct ExFatRun {
    uint32_t first = 0;
    uint32_t count = 0;
};

// The chain from first along FAT1, at most maxClusters long; it ends at an end-of-chain or bad
// value, a cluster outside the volume, a cluster met before, or an unreadable FAT sector.
// complete: it ended at an end-of-chain value (or reached maxClusters).
std::vector<uint32_t> ExFatChain(const ExFatVolume &v, uint32_t first, uint64_t maxClusters, bool *complete);

// The runs of the clusters of length bytes from first: contiguous when noFatChain, else the
// chain when it has exactly the clusters needed; otherwise a live file's chain as far as it goes
// (to its first repeat, a free or bad entry, or its end mark: fewer clusters than length needs),
// unless the first cluster's entry is free; a deleted file's, or one whose chain is gone that
// way (the FAT re-made), contiguous, cut at the volume's end. Empty for a first
// cluster outside the volume. chainUsed (when given) tells whether the chain was followed.
std::vector<ExFatRun> ExFatDataRuns(const ExFatVolume &v, uint32_t first, uint64_t length, bool noFatChain,
                                    bool deleted, bool *chainUsed = nullptr);

// A directory's bytes: from its runs (length 0: along its chain to the end, as the root),
// at most kExFatMaxDirectoryBytes; unreadable sectors read as zeros. False when nothing could
// be read.
bool ReadExFatDirectory(const ExFatVolume &v, uint32_t first, uint64_t length, bool noFatChain,
                        PageBuffer &out);
