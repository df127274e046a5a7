// The data runs of the files the carving step after the NTFS signature scan passes over, found
// by helper threads a window of records ahead of the walk that asks for them in list order.
#pragma once
#include "engine/carve/CarveScan.h"

#include <cstdint>
#include <utility>
#include <vector>

struct FileRecord;

class NtfsFileRunsAhead {
public:
    // The runs of ReadFileDataRuns (from partitionStart, sectorsPerCluster and the working
    // geometry's record size), bounded by BoundFileRunList, of the files of FileRecordList that
    // are not carved, have a record sector and a size: the ones the step asks for, in that order.
    NtfsFileRunsAhead(uint64_t partitionStart, uint32_t sectorsPerCluster);

    // Appends the runs (neither sparse nor empty) of the record at recordSector to claimed: those
    // a helper found when it is the next one in list order and a helper read it whole, else read
    // here.
    void Add(uint64_t recordSector, CarveClaimedRuns &claimed);

private:
    struct Entry {
        uint64_t sector = 0;
        uint32_t first = 0;   // in runs_
        uint32_t count = 0;
        bool found = false;   // else read by Add
    };
    // The next window of entries from next_, their runs found by the helpers.
    void Fill();
    // The runs of the entries [from, to) of window_ into runs, each entry's first relative to it.
    void FindRuns(size_t from, size_t to, CarveClaimedRuns &runs);
    // What the step did before: the record read and its runs taken here.
    void ReadHere(uint64_t recordSector, CarveClaimedRuns &claimed) const;

    uint64_t partitionStart_ = 0;
    uint32_t sectorsPerCluster_ = 0;
    uint32_t sectorsPerRecord_ = 0;
    unsigned helpers_ = 1;
    const FileRecord *next_ = nullptr;
    std::vector<Entry> window_;
    CarveClaimedRuns runs_;
    size_t cursor_ = 0;
};
