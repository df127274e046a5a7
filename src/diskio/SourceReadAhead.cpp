/*
 * Reads sectors [first, end) in blocks of blockSectors while the caller walks them with Next.
 * Helper threads claim the next block under mutex_, read it into a ring slot and mark it Ready or
 * Failed. Next releases the slot of the block it handed out last, waits for the new block's slot,
 * and reads the block itself when there are no helpers or a helper failed. When the buffer cannot
 * be allocated, usable_ stays false and Next returns false.
 */
#include "diskio/SourceReadAhead.h"
#include "platform/Worker.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

SourceReadAhead::SourceReadAhead(uint64_t first, uint64_t end, uint32_t blockSectors, unsigned helpers)
    : first_(first), end_(std::max(first, end)), blockSectors_(std::max<uint32_t>(1, blockSectors))
{
    blockBytes_ = size_t(blockSectors_) * SourceSectorBytes();
    // Rounded up: first 0, end 100, 40 sectors a block gives 3 blocks, the last of 20 sectors
    // (BlockCount).
    blocks_ = (end_ - first_ + blockSectors_ - 1) / blockSectors_;
    // Each helper reads one block while the walking thread holds another; one more keeps a
    // helper busy while the walker catches up.
    const size_t slots = helpers ? size_t(helpers) + 2 : 1;
    try {
        buffer_.Resize(slots * blockBytes_);
        slots_.resize(slots);
    } catch (const std::bad_alloc &) {
        return;
    }
    usable_ = true;
    // A single block gains nothing from reading ahead, and without helpers one slot is enough.
    if (blocks_ <= 1)
        helpers = 0;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error &) {
            break;  // the helpers the system gave
        }
    }
    if (threads_.empty())
        slots_.resize(1);
}

SourceReadAhead::~SourceReadAhead()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

unsigned SourceReadAhead::DefaultHelpers()
{
    const unsigned cores = UsableCores();
    // 4 cores give 2 helpers, 2 cores give 1, 1 core gives 0.
    return cores > 1 ? std::min(2u, cores - 1) : 0;
}

uint32_t SourceReadAhead::BlockCount(uint64_t block) const
{
    return uint32_t(std::min<uint64_t>(blockSectors_, end_ - BlockLba(block)));
}

void SourceReadAhead::Work()
{
    // Helper reads skip the bad-sector question, so a failure only marks the slot.
    const SectorReadShare::Scope reads(share_);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] {
            // A block may take only a slot whose earlier block the walker released: with 4 slots
            // and released_ 3, blocks up to 6.
            return stop_ || nextToRead_ >= blocks_ || nextToRead_ < released_ + slots_.size();
        });
        if (stop_ || nextToRead_ >= blocks_)
            return;
        const uint64_t block = nextToRead_++;
        Slot &slot = slots_[size_t(block % slots_.size())];
        slot.block = block;
        slot.state = SlotState::Reading;
        lock.unlock();
        const bool ok = ReadSourceSectors(BlockLba(block), BlockCount(block), SlotData(block)) != 0;
        lock.lock();
        slot.state = ok ? SlotState::Ready : SlotState::Failed;
        changed_.notify_all();
    }
}

bool SourceReadAhead::Next(uint64_t &lba, uint32_t &count, const uint8_t *&data)
{
    if (!usable_)
        return false;
    WorkerCheckpoint();
    if (current_ > 0 && !threads_.empty()) {
        {
            std::lock_guard lock(mutex_);
            // This frees the block returned by the previous call, so its data pointer is invalid
            // from here on.
            released_ = current_;
        }
        changed_.notify_all();
    }
    if (current_ >= blocks_)
        return false;
    const uint64_t block = current_++;
    lba = BlockLba(block);
    count = BlockCount(block);
    uint8_t *bytes = SlotData(block);
    bool readHere = threads_.empty();
    if (!readHere) {
        std::unique_lock lock(mutex_);
        Slot &slot = slots_[size_t(block % slots_.size())];
        changed_.wait(lock, [&] {
            return slot.block == block && (slot.state == SlotState::Ready || slot.state == SlotState::Failed);
        });
        readHere = slot.state == SlotState::Failed;
    }
    if (readHere) {
        // Clears what an earlier block or the failed helper read left in the slot; the read's
        // result is not checked.
        std::memset(bytes, 0, size_t(count) * SourceSectorBytes());
        ReadSourceSectors(lba, count, bytes);
    }
    data = bytes;
    return true;
}
