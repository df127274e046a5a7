// A quick test of whether data at a later cluster can go on from the first piece of a JPEG,
// before the join is decoded by the library: the first piece's codes are read once, and each
// continuation is read on from the block the join falls in, with the picture's own tables.
#pragma once
#include "platform/ByteReader.h"

#include <cstdint>
#include <vector>

class JpegJoinScreen {
public:
    // The scan of head (a baseline picture of one scan without restart intervals; others are not
    // screened) read up to its first marker, its state kept at every multiple of grain.
    JpegJoinScreen(ByteReader head, uint64_t grain);

    // False where the n bytes at next, joined to the first piece ending at h, cannot be the
    // picture's data: their codes do not decode with its tables, or the levels of the blocks
    // after the join step from those above far beyond the picture's usual. True where it cannot
    // be told.
    bool MayJoin(uint64_t h, const uint8_t *next, size_t n) const;

private:
    struct Table {
        int32_t maxcode[18];
        int32_t valptr[17];
        int32_t mincode[17];
        uint8_t vals[256];
        uint16_t fast[512];  // the codes of up to 9 bits: length << 8 | value, 0 for longer ones
        bool defined = false;
    };
    struct State {
        uint64_t bit = 0;    // where the block starts in the unstuffed data
        uint32_t mcu = 0;
        uint8_t block = 0;   // within the MCU
        int32_t pred[4] = {0, 0, 0, 0};
        bool set = false;
    };
    struct Part {
        uint8_t h = 1, v = 1, dc = 0, ac = 0;
    };
    // One read of blocks: the luma levels into grid (its first row at row0, rows of it), and
    // those of the blocks starting at fromBit or later against the blocks above.
    struct Walk {
        int32_t *grid = nullptr;
        uint32_t row0 = 0, rows = 0;
        uint64_t fromBit = UINT64_MAX;
        uint64_t stepSum = 0;
        uint32_t stepCount = 0;
        std::vector<State> *marks = nullptr;  // the head's read: the block at each multiple of grain
        State last;                           // the last block started
        uint64_t stopBit = 0;                 // where the read stopped
    };

    bool Headers(ByteReader head, uint64_t *dataStart);
    // The blocks from s on over bits of data, up to stopMcu or the end of the data. False where
    // a code does not decode.
    bool Blocks(const uint8_t *data, uint64_t bits, State s, uint32_t stopMcu, Walk &w) const;

    bool ok_ = false;
    uint64_t grain_ = 0;
    Table tables_[2][4];
    Part parts_[4];
    uint8_t count_ = 0;          // components in the scan
    uint8_t blocksPerMcu_ = 0;
    uint8_t blockPart_[10], blockX_[10], blockY_[10];  // each block of an MCU: its component, place
    uint8_t lumaV_ = 1;
    uint32_t mcusX_ = 0, mcus_ = 0, gridW_ = 0, gridH_ = 0;
    uint32_t quant_ = 1;         // the luma table's first value
    uint64_t rowBytes_ = 0;      // unstuffed bytes of a row of MCUs at most, as the first piece reads
    uint64_t brokenFrom_ = UINT64_MAX;  // past it the first piece's codes do not decode
    uint64_t markerAt_ = UINT64_MAX - 1;  // the first marker in the first piece's data
    std::vector<uint8_t> data_;  // the scan's data unstuffed
    std::vector<uint64_t> lengthAt_;  // data_ bytes before each multiple of grain (UINT64_MAX: none)
    std::vector<State> marks_;        // the block the data at each multiple of grain falls in
    std::vector<int32_t> grid_;       // luma levels of the blocks read
    std::vector<uint64_t> rowSteps_;  // sum of the steps to the row above, rows up to each
};
