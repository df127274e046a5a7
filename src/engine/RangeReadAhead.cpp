#include "engine/RangeReadAhead.h"

#include "diskio/SectorReader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

RangeReadAhead::RangeReadAhead(uint64_t first, uint64_t end, uint64_t blockSectors, size_t sectorBytes)
    : first_(first), end_(end), blockSectors_(std::max<uint64_t>(1, blockSectors)), sectorBytes_(sectorBytes)
{
    try {
        for (Slot &s : slots_)
            s.buffer.Resize(size_t(blockSectors_) * sectorBytes_);
    } catch (const std::bad_alloc &) {
        return;
    }
    usable_ = true;
    // The helper reads through the device this thread has pinned.
    try {
        helper_ = std::thread([this, share = std::make_shared<SectorReadShare>()] {
            const SectorReadShare::Scope reads(*share);
            Work();
        });
    } catch (const std::system_error &) {
        // No helper: the caller reads every block itself.
    }
}

RangeReadAhead::~RangeReadAhead()
{
    {
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable())
        helper_.join();
}

void RangeReadAhead::Work()
{
    for (uint64_t i = 0;; ++i) {
        if (i > (end_ - first_ + blockSectors_ - 1) / blockSectors_ || first_ + i * blockSectors_ >= end_)
            return;
        Slot &s = slots_[i % 2];
        {
            // The slot held block i - 2, which the caller is done with once it took block i - 1.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return cancel_ || i < released_ + 2; });
            if (cancel_)
                return;
        }
        const uint64_t sector = first_ + i * blockSectors_;
        const uint32_t count = uint32_t(std::min(blockSectors_, end_ - sector));
        // A short last block has zeros after its sectors.
        std::memset(s.buffer.data(), 0, s.buffer.size());
        const bool whole = ReadSourceSectors(sector, count, s.buffer.data()) != 0;
        {
            std::lock_guard lock(mutex_);
            s.whole = whole;
            s.block = i;
        }
        changed_.notify_all();
    }
}

bool RangeReadAhead::Next(uint64_t &sector, uint32_t &count, const uint8_t *&data)
{
    const uint64_t i = taken_;
    if (!usable_ || end_ <= first_ || i >= (end_ - first_ + blockSectors_ - 1) / blockSectors_)
        return false;
    Slot &s = slots_[i % 2];
    sector = first_ + i * blockSectors_;
    count = uint32_t(std::min(blockSectors_, end_ - sector));
    bool whole = false;
    if (helper_.joinable()) {
        std::unique_lock lock(mutex_);
        released_ = i;
        changed_.notify_all();
        changed_.wait(lock, [&] { return s.block == i; });
        whole = s.whole;
    }
    if (!whole) {
        // Read again as the caller reads: its questions, its tally.
        std::memset(s.buffer.data(), 0, s.buffer.size());
        ReadSourceSectors(sector, count, s.buffer.data());
    }
    data = s.buffer.data();
    taken_ = i + 1;
    return true;
}
