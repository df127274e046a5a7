#include "engine/ntfs/MftBlocks.h"

#include "platform/Worker.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// Blocks a helper may be ahead of the taking thread, per helper.
constexpr unsigned kBlocksAheadPerHelper = 2;
constexpr unsigned kMaxHelpers = 8;

void ParseMftBlock(const MftWalkShape &shape, MftBlock &block)
{
    block.records.resize(block.count);
    block.names.clear();
    char16_t name[kNtfsNameUnits];
    for (uint32_t i = 0; i < block.count; ++i) {
        ParsedMftRecord &p = block.records[i];
        p.summarized = p.named = false;
        uint8_t *record = block.Record(i, shape.recordBytes);
        if (!IsNtfsFileRecord(record, shape.recordBytes))
            continue;
        ApplyNtfsFixup(record, shape.recordBytes);
        if (!SummarizeMftRecord(record, shape.recordBytes, p.summary))
            continue;
        p.summarized = true;
        const NtfsRecordSummary &s = p.summary;
        if (s.baseRecord != 0 || (s.flags & kNtfsRecordViewIndex))
            continue;
        uint32_t length = 0;
        if (const uint32_t at = PreferredFileNameOffset(s);
            at && ReadFileNameAt(record, s.recordSize, at, name, p.parent, &length)) {
            p.named = true;
            p.nameLength = uint16_t(length);
            p.nameAt = uint32_t(block.names.size());
            block.names.insert(block.names.end(), name, name + length);
        }
    }
}

} // namespace

void ReadMftBlock(const MftWalkShape &shape, uint32_t first, uint32_t count, MftBlock &block)
{
    block.first = first;
    block.count = count;
    block.bytes.Resize(size_t(shape.blockRecords) * shape.recordBytes);
    bool failed = false;
    ReadMftRecords(shape.device.c_str(), *shape.runs, shape.sectorsPerRecord, first, count, block.bytes.data(),
                   &failed);
    block.readFailed = failed;
    ParseMftBlock(shape, block);
}

unsigned MftWalkHelpers()
{
    // A process bound to two cores gets one helper.
    const unsigned cores = UsableCores();
    return cores > 1 ? std::min(3u, cores - 1) : 0;
}

MftBlockReader::MftBlockReader(const MftWalkShape &shape, unsigned helpers)
    : shape_(shape),
      blocks_(shape.blockRecords ? (shape.records + shape.blockRecords - 1) / shape.blockRecords : 0)
{
    helpers = std::min({helpers, kMaxHelpers, blocks_ > 1 ? blocks_ - 1 : 0u});
    slots_.resize(std::max(1u, helpers * kBlocksAheadPerHelper));
    for (auto &slot : slots_) {
        slot = std::make_unique<MftBlock>();
        slot->bytes.Resize(size_t(shape.blockRecords) * shape.recordBytes);
        std::memset(slot->bytes.data(), 0, slot->bytes.size());
        slot->records.resize(shape.blockRecords);
    }
    try {
        for (unsigned i = 0; i < helpers; ++i)
            threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error &) {
        // The helpers the system gave, or none: then the taking thread reads every block.
    }
}

MftBlockReader::~MftBlockReader()
{
    {
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    more_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

MftBlock &MftBlockReader::Take(uint32_t i)
{
    MftBlock &block = *slots_[i % slots_.size()];
    const uint32_t first = i * shape_.blockRecords;
    const uint32_t count = std::min(shape_.blockRecords, shape_.records - first);
    if (threads_.empty()) {
        // Read once, asking: a quiet read first would read a failing area twice.
        ReadAgain(first, count, block);
        return block;
    }
    {
        std::unique_lock lock(mutex_);
        // The slot's block before this one is the caller's no longer.
        taken_ = i;
        more_.notify_all();
        done_.wait(lock, [&] { return block.done; });
        block.done = false;
    }
    // A helper's read does not ask about bad sectors: this thread reads as a walk without helpers.
    if (block.readFailed)
        ReadAgain(first, count, block);
    return block;
}

void MftBlockReader::ReadAgain(uint32_t first, uint32_t count, MftBlock &block)
{
    const uint32_t frameRecords = std::max(shape_.frameRecords, shape_.blockRecords);
    const uint32_t frameFirst = first / frameRecords * frameRecords;
    const size_t recordBytes = shape_.recordBytes;
    if (!frameHeld_ || frameFirst_ != frameFirst) {
        const uint32_t frameCount = std::min(frameRecords, shape_.records - frameFirst);
        frame_.Resize(size_t(frameRecords) * recordBytes);
        // Sectors a skipped read leaves as they were read as zeros, not as another frame's records.
        std::memset(frame_.data(), 0, frame_.size());
        frameHeld_ = false;
        ReadMftRecords(shape_.device.c_str(), *shape_.runs, shape_.sectorsPerRecord, frameFirst, frameCount,
                       frame_.data());
        frameFirst_ = frameFirst;
        frameHeld_ = true;
    }
    block.first = first;
    block.count = count;
    std::memcpy(block.bytes.data(), frame_.data() + size_t(first - frameFirst) * recordBytes, size_t(count) * recordBytes);
    block.readFailed = false;
    ParseMftBlock(shape_, block);
}

void MftBlockReader::Work()
{
    const SectorReadShare::Scope quiet(share_);
    for (;;) {
        uint32_t i = 0;
        {
            std::unique_lock lock(mutex_);
            // Block i's slot is free once the caller has taken block i - slots + 1.
            more_.wait(lock, [&] { return cancel_ || next_ >= blocks_ || next_ < taken_ + slots_.size(); });
            if (cancel_ || next_ >= blocks_)
                return;
            i = next_++;
        }
        MftBlock &block = *slots_[i % slots_.size()];
        const uint32_t first = i * shape_.blockRecords;
        try {
            ReadMftBlock(shape_, first, std::min(shape_.blockRecords, shape_.records - first), block);
        } catch (const std::bad_alloc &) {
            block.readFailed = true;  // the taking thread reads it, and meets the shortage itself
        }
        {
            std::lock_guard lock(mutex_);
            block.done = true;
        }
        done_.notify_all();
    }
}
