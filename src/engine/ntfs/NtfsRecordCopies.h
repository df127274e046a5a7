// Which of several FILE records of one number, found by the signature scan, holds.
#pragma once
#include "platform/FunctionRef.h"

#include <cstdint>
#include <vector>

// A numbered FILE record found by the pass, as the index of carved records keeps it (16 bytes).
struct NtfsRecordCopy {
    uint32_t number;
    uint16_t sequence;      // 0x10
    uint16_t usn;           // the update sequence number
    uint64_t sector : 63;
    uint64_t ranked : 1;    // the record of a file or folder candidate: one of the copies ranked
};

// The sectors, sorted, of the ranked copies that do not hold: each copy that lies elsewhere (in
// the clusters a volume keeps copies of its records in), and of the copies of one number on one
// volume (copies of equal volumeStart being on one) all but the best: the highest sequence
// number, then update sequence number, then the lowest sector. copies are sorted by number, then
// sector.
std::vector<uint64_t> NtfsCopiesThatGo(const std::vector<NtfsRecordCopy> &copies,
                                       FunctionRef<uint64_t(uint64_t sector)> volumeStart,
                                       FunctionRef<bool(uint64_t sector)> elsewhere);
