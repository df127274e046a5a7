// Which of several FILE records of one number, found by the signature scan, holds.
#pragma once
#include "platform/FunctionRef.h"

#include <cstdint>
#include <deque>
#include <vector>

// A numbered FILE record found by the pass.
struct NtfsRecordCopy {
    uint64_t sector;
    void *candidate;      // its FileCandidate or FolderCandidate
    uint32_t number;
    uint32_t names : 31;  // a file's candidates: candidate and those that follow it
    uint32_t folder : 1;
    uint16_t sequence;    // 0x10
    uint16_t usn;         // the update sequence number
    uint32_t volume;      // an index into the volume starts given below
};

// The candidates of the copies that do not hold, sorted: each copy that lies elsewhere (in the
// clusters a volume keeps copies of its records in), and of the copies of one number on one
// volume (volumes of equal starts[volume] being one) all but the best: the highest sequence
// number, then update sequence number, then the lowest sector. Reorders copies.
std::vector<const void *> NtfsCopiesThatGo(std::deque<NtfsRecordCopy> &copies, const std::vector<uint64_t> &starts,
                                           FunctionRef<bool(uint64_t sector)> elsewhere);
