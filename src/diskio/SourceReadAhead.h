// A range of the current source walked block by block in order, the blocks read by helper
// threads ahead of the walking thread, so that its work on one block overlaps the reads of the
// next ones.
#pragma once
#include "diskio/SectorReader.h"
#include "platform/PageBuffer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class SourceReadAhead {
public:
    // The sectors [first, end) in blocks of blockSectors (the last one shorter). helpers: the
    // threads reading ahead (0: each block is read by Next itself).
    SourceReadAhead(uint64_t first, uint64_t end, uint32_t blockSectors, unsigned helpers);
    // Stops the helpers; a read under way ends first.
    ~SourceReadAhead();
    SourceReadAhead(const SourceReadAhead &) = delete;
    SourceReadAhead &operator=(const SourceReadAhead &) = delete;

    // The buffers could be had.
    bool Usable() const { return usable_; }
    // The next block: its first sector, its sector count and its bytes (valid until the next
    // call); false after the last block. The bytes are what a read of the walking thread gives
    // into a zeroed buffer: a block a helper could not read whole is read again here, zeroed
    // first, questions and all (helpers read through SectorReadShare: the walking thread's pinned
    // device, never asking). A worker's pause and stop are heeded here.
    bool Next(uint64_t &lba, uint32_t &count, const uint8_t *&data);

    // Helper threads for a pass on this machine: none on one core.
    static unsigned DefaultHelpers();

private:
    enum class SlotState { Free, Reading, Ready, Failed };
    struct Slot {
        uint64_t block = UINT64_MAX;
        SlotState state = SlotState::Free;
    };
    void Work();
    uint8_t *SlotData(uint64_t block) { return buffer_.data() + size_t(block % slots_.size()) * blockBytes_; }
    uint64_t BlockLba(uint64_t block) const { return first_ + block * blockSectors_; }
    uint32_t BlockCount(uint64_t block) const;

    uint64_t first_ = 0;
    uint64_t end_ = 0;
    uint32_t blockSectors_ = 1;
    size_t blockBytes_ = 0;
    uint64_t blocks_ = 0;
    bool usable_ = false;
    PageBuffer buffer_;
    SectorReadShare share_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    uint64_t nextToRead_ = 0;   // the next block a helper takes
    uint64_t released_ = 0;     // blocks below it are done with
    uint64_t current_ = 0;      // the next block Next gives
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
