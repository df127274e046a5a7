// The pass that finds files by their content: one sequential read of a range in large blocks,
// a signature test at the start of every sector (or cluster) and the type's validator on each
// match. A file found is passed over whole, so what lies inside it is never a candidate. A
// validator is offered the bytes from its candidate on in a window that grows as it asks for
// more (counted in CarveCounts::validatorBytes), and a row whose validator refused a structure
// reaching further is not tried again inside it: the work is linear in the range.
// Memory: the block, and for a file that runs past the block a buffer of at most
// kMaxCarvedBytes, freed after it; with helpers, each helper's block and a buffer of at most
// CarveHelpers::maxBytes (of kMaxCarvedBytes for largeAtOnce of them), and the findings of a
// few regions.
#pragma once
#include "engine/carve/CarveTypes.h"
#include "platform/FunctionRef.h"

#include <QString>
#include <cstdint>

struct CarvedFile {
    uint64_t sector = 0;             // first sector, in the numbering of the reads
    uint64_t bytes = 0;
    const char *folder = nullptr;    // under "Found by type"
    const char *extension = nullptr;
    bool partial = false;            // a valid prefix of a file whose structure broke off
    bool unverified = false;         // of a format without checks: only its length held
    CarveDateTime taken;             // the time the file states, year 0 when none
    uint64_t headBytes = 0;          // in two runs: the bytes from sector on, else 0
    uint64_t secondSector = 0;       // in two runs: where the rest (bytes - headBytes) lies
};

struct CarveRange {
    uint64_t firstSector = 0;
    uint64_t endSector = 0;          // one past the last
    uint32_t sectorBytes = 512;
    uint32_t alignSectors = 1;       // candidates at alignBase + k * alignSectors only
    uint64_t alignBase = 0;
    uint64_t rows = ~uint64_t(0);    // the rows of CarveTypes() tried: bit i, row i
};

struct CarveCounts {
    uint64_t files = 0;
    uint64_t partial = 0;
    uint64_t candidates = 0;         // signature matches validated
    uint64_t validatorBytes = 0;     // bytes offered to the validators, over all their calls
    bool stopped = false;
};

// Reads count sectors from sector on into buffer; false when any could not be read (the
// buffer then holds what the reader left there).
using CarveRead = FunctionRef<bool(uint64_t sector, uint32_t count, void *buffer)>;
// Sectors of the range passed so far; false asks the pass to stop.
using CarveProgress = FunctionRef<bool(uint64_t sectorsDone)>;

// Threads that test the candidates of the range beside the caller's: each walks regions of the
// range on its own, reading through read (which must then be safe to call from any thread),
// inside scope when one is given. The caller's thread takes their findings in order, so the
// files found, and the order found sees them in, are those of a pass without helpers; it tests
// again itself, reading as that pass reads, a candidate for which a helper would need more than
// maxBytes (unless one of largeAtOnce helpers may take it at that time: then that helper
// decides it as the caller would) and a region a helper could not read whole.
struct CarveHelpers {
    unsigned threads = 0;
    FunctionRef<void(FunctionRef<void()> body)> scope;
    uint64_t regionBytes = uint64_t(8) << 20;
    uint64_t maxBytes = uint64_t(16) << 20;
    unsigned largeAtOnce = 2;
};

CarveCounts CarveSectors(const CarveRange &range, CarveRead read, FunctionRef<void(const CarvedFile &)> found,
                         CarveProgress progress, const CarveHelpers &helpers = {});

// "f<sector>.<ext>", or "f<sector>_partial.<ext>" for a prefix; sector counts from the range's
// first sector.
QString CarvedFileName(const CarvedFile &file, uint64_t firstSector);
