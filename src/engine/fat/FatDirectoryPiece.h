// One cluster of a FAT directory found on its own, without the chain that placed it in its
// folder: whether its bytes are directory entries, and what ties it to the clusters around it.
#pragma once
#include <cstddef>
#include <cstdint>

// What the entries of a volume may hold.
struct FatPieceLimits {
    bool fat32 = true;          // FAT16 entries keep the low word of the first cluster only
    uint32_t clusterEnd = 0;    // one past the highest cluster
    uint64_t volumeBytes = 0;   // the most a file may hold
};

// A long-name set cut by the cluster's end (tail) or begun before its start (head). A tail with
// key k continues in the cluster whose head has key k: the checksum in the high byte; the tail's
// lowest ordinal, or the head's highest ordinal + 1 (1 when the cluster begins with the short
// entry of a set), in the low byte.
struct FatPieceInfo {
    bool directory = false;    // every entry up to the end mark is a sound directory entry and
                               // at least one names a file or folder with a cluster
    bool dotPair = false;      // begins with "." and ".." (a folder's first cluster)
    bool listsFiles = false;   // a file entry with a cluster among them
    bool hasHead = false;
    bool hasTail = false;
    uint16_t head = 0;
    uint16_t tail = 0;
    uint32_t subfolder = 0;    // first cluster of the first subfolder entry (a live one first)
};

// Reads the entries of one directory cluster (bytes: a whole number of 32-byte entries). Sound
// entries: long-name entries of type 0 and cluster 0 whose live sets count their ordinals down
// from the one marked last to 1 and carry the checksum of the short entry after them; short
// entries whose name bytes may stand in a short name, with no attribute bit above 0x20, a valid
// write date and time, a creation date of 0 or valid, a first cluster below clusterEnd and a
// size within the volume (0 for a folder). "." and ".." only as the first two entries.
FatPieceInfo ReadFatDirectoryPiece(const uint8_t *data, size_t bytes, const FatPieceLimits &limits);
