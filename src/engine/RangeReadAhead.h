// A pass over a range of the current source in blocks, the next block read on a helper thread
// while the caller examines the one it has. The bytes, and the bad-sector questions, are those
// of the caller reading each block itself: a block the helper could not read whole is read
// again on the caller's thread.
#pragma once
#include "platform/PageBuffer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class RangeReadAhead {
public:
    // [first, end) in blocks of blockSectors sectors of sectorBytes; the reads start at once.
    RangeReadAhead(uint64_t first, uint64_t end, uint64_t blockSectors, size_t sectorBytes);
    ~RangeReadAhead();
    RangeReadAhead(const RangeReadAhead &) = delete;
    RangeReadAhead &operator=(const RangeReadAhead &) = delete;

    // False when the buffers could not be had.
    bool Usable() const { return usable_; }
    // The next block (sectors not read are zeros, or as the failed read left them), valid until
    // the next call; false past the end.
    bool Next(uint64_t &sector, uint32_t &count, const uint8_t *&data);

private:
    struct Slot {
        PageBuffer buffer;
        uint64_t block = UINT64_MAX;   // the block the helper read into it
        bool whole = false;
    };
    void Work();

    const uint64_t first_;
    const uint64_t end_;
    const uint64_t blockSectors_;
    const size_t sectorBytes_;
    Slot slots_[2];
    bool usable_ = false;
    uint64_t taken_ = 0;       // blocks the caller took (the caller's)
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t released_ = 0;    // blocks the caller is done with
    bool cancel_ = false;
    std::thread helper_;
};
