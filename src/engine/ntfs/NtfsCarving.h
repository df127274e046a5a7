// The NTFS signature scan (NtfsCarvingThreadProc, NtfsPartitionPassThreadProc in ScanWorkers.h):
// one pass over the selected range collects every FILE record, INDX buffer and NTFS boot sector;
// the folders get their MFT numbers from the index buffers, everything else a number by its
// position, each folder the file system whose boot sector explains its first index buffer, and
// then either the tree of file system 1 is built or the partition list page chooses one.
#pragma once
#include <QString>
#include <cstdint>
#include <unordered_map>

class AnalysisPage;

// The directory numbers of the index buffers the pass over the range saw, by sector, and the
// sectors it read: [first, end).
struct IndexBufferMap {
    std::unordered_map<uint64_t, uint32_t> bySector;
    uint64_t first = 0;
    uint64_t end = 0;
};

// Gives every folder candidate with key 0 whose file record lies in (startLba, endLba] and whose
// first index buffer (at startLba + extra x sectorsPerCluster) names it the key
// PartitionRecordCount + 1. The buffer is looked up in seen when it lies in the sectors the pass
// read (a pass stopped early read fewer), else read from the source. 1 when one was given the
// key, else 0. Polls the page's StopRequested; page may be null.
int AssignFoldersToFileSystem(uint64_t startLba, uint64_t endLba, uint32_t sectorsPerCluster, AnalysisPage *page,
                              const IndexBufferMap *seen);

// Walks both candidate lists in the order of their sectors (a folder before a file of the same
// sector) and gives every candidate without a number (0; a folder also 0xFFFFFFFF) the number
// after the one before it, from 1, to the end of both lists. The file "$MFT" of the root keeps
// its 0. Polls page's StopRequested (page may be null).
void NumberCandidatesByPosition(AnalysisPage *page);

// Position (from 0) of the first folder candidate at or after position whose key is 0, or -1.
int FindNextUnassignedFolder(int position);

// The number of the file system an item text of the partition list page names ("File System 3 -
// NTFS" gives 3): the text before its first " -" without its first 12 characters, 0 when that is
// not a number.
int PartitionNumberOfItemText(const QString &itemText);
