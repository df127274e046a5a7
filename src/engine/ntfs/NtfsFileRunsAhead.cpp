/*
 * Supplies the data runs of each file record, in file-list order, to a caller that walks that
 * list, reading them ahead in windows instead of one record at a time. Fill takes the next window
 * of records from the list and splits it among threads. Each thread reads the MFT in large blocks
 * and parses each record. Fill then joins their runs into one array. Add hands out each record's
 * slice in turn and reads a record itself when the window holds no runs for it or its sector does
 * not match the cursor.
 */
#include "engine/ntfs/NtfsFileRunsAhead.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <algorithm>
#include <thread>

namespace {

// Records per window, and sectors per read of a helper (records of one MFT lie together).
constexpr size_t kWindowRecords = 16384;
constexpr uint32_t kReadSectors = 256;

bool AskedFor(const FileRecord &f)
{
    // Only records that were not carved and have a sector and a nonzero size go into a window; Add
    // for any other record misses the cursor and is read directly.
    return f.kind != kCarvedFileKind && f.recordSector != 0 && f.size != 0;
}

void AppendRuns(const NtfsRunList &runs, CarveClaimedRuns &claimed)
{
    // Sparse and empty runs claim no sectors, so they are left out.
    for (const NtfsRun &run : runs.runs)
        if (!run.sparse && run.length)
            claimed.emplace_back(run.start, run.start + run.length);
}

} // namespace

NtfsFileRunsAhead::NtfsFileRunsAhead(uint64_t partitionStart, uint32_t sectorsPerCluster)
    : partitionStart_(partitionStart), sectorsPerCluster_(sectorsPerCluster),
      sectorsPerRecord_(WorkingGeometry.SectorsPerMftRecord), helpers_(UsableCores()),
      next_(FileRecordList.Head())
{
}

void NtfsFileRunsAhead::ReadHere(uint64_t recordSector, CarveClaimedRuns &claimed) const
{
    NtfsRunList runs;
    ReadFileDataRuns(partitionStart_, SourceSelection.CurrentDevicePath(), recordSector, runs, sectorsPerCluster_);
    BoundFileRunList(runs, partitionStart_, SourceSelection.PartitionLastLba);
    AppendRuns(runs, claimed);
}

void NtfsFileRunsAhead::FindRuns(size_t from, size_t to, CarveClaimedRuns &found)
{
    const char *device = SourceSelection.CurrentDevicePath();
    const uint32_t sectorBytes = SourceSectorBytes();
    const uint64_t last = SourceSelection.PartitionLastLba;
    std::vector<uint8_t> block;
    uint64_t blockFirst = 0, blockEnd = 0;
    NtfsRunList runs;
    for (size_t i = from; i < to; ++i) {
        Entry &e = window_[i];
        const uint64_t s = e.sector;
        // A new block is read only when the record does not lie wholly inside the current one:
        // with a block [1000, 1256) and 2 sectors per record, a record at 1255 ends at 1257 and
        // starts a block at 1255.
        if (s < blockFirst || s + sectorsPerRecord_ > blockEnd) {
            // A read that fails leaves its records to Add.
            blockFirst = s;
            // A last LBA of 0 leaves the block unbounded.
            blockEnd = last ? std::min<uint64_t>(s + kReadSectors, last) : s + kReadSectors;
            if (blockEnd < s + sectorsPerRecord_) {
                // Emptying the block makes the next record read its own block; this record stays
                // unfound, so Add reads it later.
                blockEnd = blockFirst;
                continue;
            }
            block.assign(size_t(blockEnd - blockFirst) * sectorBytes, 0);
            const uint64_t unread = UnreadSectorTally();
            if (!ReadSectors(device, uint32_t(s), uint32_t(s >> 32), uint32_t(blockEnd - blockFirst), block.data()) ||
                UnreadSectorTally() != unread) {
                blockEnd = blockFirst;
                continue;
            }
        }
        // Extension records are read through the share too: a record any of whose reads
        // failed is left to Add.
        const uint64_t unread = UnreadSectorTally();
        FileDataRunsOfRecord(partitionStart_, device, s, block.data() + size_t(s - blockFirst) * sectorBytes, runs,
                             sectorsPerCluster_, nullptr, sectorsPerRecord_);
        if (UnreadSectorTally() != unread)
            continue;
        BoundFileRunList(runs, partitionStart_, last);
        e.first = uint32_t(found.size());
        AppendRuns(runs, found);
        e.count = uint32_t(found.size()) - e.first;
        e.found = true;
    }
}

void NtfsFileRunsAhead::Fill()
{
    window_.clear();
    runs_.clear();
    cursor_ = 0;
    for (; next_ && window_.size() < kWindowRecords; next_ = next_->Next())
        if (AskedFor(*next_))
            window_.push_back(Entry{next_->recordSector});
    if (window_.empty() || sectorsPerRecord_ == 0 || !sectorsPerCluster_)
        return;
    // One part per 256 records, at most one per usable core: 1000 records and 8 cores give 4 parts
    // of 250 records each.
    const size_t parts = std::min<size_t>(helpers_, (window_.size() + 255) / 256);
    std::vector<CarveClaimedRuns> found(parts);
    const size_t per = (window_.size() + parts - 1) / parts;
    const SectorReadShare share;
    std::vector<std::thread> threads;
    auto part = [&](size_t k) {
        const SectorReadShare::Scope reads(share);
        FindRuns(k * per, std::min(window_.size(), (k + 1) * per), found[k]);
    };
    for (size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back(part, k);
        } catch (const std::system_error &) {
            // A thread that cannot start has its part run on this thread, so every part is still
            // done.
            part(k);
        }
    }
    part(0);
    for (std::thread &t : threads)
        t.join();
    for (size_t k = 0; k < parts; ++k) {
        const uint32_t base = uint32_t(runs_.size());
        // Each part numbered its entries' first from 0 in its own array; adding the count of runs
        // before it makes first index runs_. If part 0 found 10 runs, part 1's entries shift by
        // 10.
        for (size_t i = k * per; i < std::min(window_.size(), (k + 1) * per); ++i)
            window_[i].first += base;
        runs_.insert(runs_.end(), found[k].begin(), found[k].end());
    }
}

void NtfsFileRunsAhead::Add(uint64_t recordSector, CarveClaimedRuns &claimed)
{
    if (cursor_ >= window_.size())
        Fill();
    // The cursor advances only on a match, so calls must follow list order for the window to be
    // used.
    if (cursor_ < window_.size() && window_[cursor_].sector == recordSector) {
        const Entry &e = window_[cursor_++];
        if (e.found) {
            claimed.insert(claimed.end(), runs_.begin() + e.first, runs_.begin() + e.first + e.count);
            return;
        }
    }
    ReadHere(recordSector, claimed);
}
