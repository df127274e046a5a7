/*
 * Reads FAT entries through one cache for the process, of 128 KiB blocks of FAT sectors up to 64
 * MiB, keyed by the FAT's first sector, its size and the block number, and emptied when the source
 * or the cache generation changes. A FatTableReader holds one block and asks the cache for
 * another; sectors are read without the cache's mutex held. FatClusterEnd bounds cluster numbers
 * from WorkingGeometry and SourceSelection, FollowFatChain walks a chain and cuts it at its first
 * loop, and FreeClustersFrom collects free clusters. DropFatCache, run at each state reset, makes
 * every cached block stale by raising the generation.
 */
#include "engine/fat/FatChain.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "platform/ByteReader.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

struct FatCacheBlock {
    PageBuffer bytes;
    // Empty when the block was read in one piece; otherwise 1 for every sector that was read.
    std::vector<uint8_t> sectorOk;
};

namespace {
constexpr size_t BlockBytes = 128 * 1024;
constexpr size_t MaxCacheBytes = 64 * 1024 * 1024;

// Two FATs of one volume have different starts, so each has its own blocks.
struct BlockKey {
    uint64_t fatStart;
    uint32_t fatSectors;
    uint64_t block;
    bool operator==(const BlockKey &o) const
    {
        return fatStart == o.fatStart && fatSectors == o.fatSectors && block == o.block;
    }
};
struct BlockKeyHash {
    size_t operator()(const BlockKey &k) const
    {
        uint64_t h = k.fatStart * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(k.fatSectors) << 32) ^ k.block;
        h *= 0xBF58476D1CE4E5B9ull;
        return size_t(h ^ (h >> 31));
    }
};
struct Slot {
    // Shared, so a reader keeps its block after the cache evicts it.
    std::shared_ptr<const FatCacheBlock> block;
    uint64_t lastUse = 0;
};

struct Cache {
    std::mutex mutex;
    std::string source;
    // Blocks are valid only for the generation they were read in; DropFatCache raises
    // cacheGeneration and Align then clears them.
    uint64_t generation = 0;
    std::unordered_map<BlockKey, Slot, BlockKeyHash> slots;
    size_t bytes = 0;
    uint64_t tick = 0;
    FatCacheCounters counters;

    void Clear()
    {
        slots.clear();
        bytes = 0;
    }
    // Drops the blocks of another source or of an earlier generation. Holds the mutex.
    void Align(const std::string &src, uint64_t gen)
    {
        if (generation != gen || source != src) {
            Clear();
            generation = gen;
            source = src;
        }
    }
    // The oldest block is found by a full scan; 64 MiB of 128 KiB blocks is at most 512 of them.
    void EvictToFit()
    {
        while (bytes > MaxCacheBytes && !slots.empty()) {
            auto oldest = slots.begin();
            for (auto it = slots.begin(); it != slots.end(); ++it)
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            bytes -= oldest->second.block->bytes.size();
            slots.erase(oldest);
        }
    }
};

Cache &cache()
{
    static Cache c;
    return c;
}
std::atomic<uint64_t> cacheGeneration{0};

// The reset is registered once when this file's statics are set up.
const bool registered = (RegisterStateReset([] { DropFatCache(); }), true);

// What a cached block's bytes depend on besides the FAT's place.
std::string currentSourceKey()
{
    const SourceSelectionState &s = SourceSelection;
    std::string key = s.CurrentDevicePath();
    key += '|';
    key += std::to_string(s.SectorSize);
    key += '|';
    key += s.IsImageSource ? s.ImageFolder.toStdString() : std::string();
    key += '|';
    key += std::to_string(s.IsSplitImage);
    key += '|';
    key += std::to_string(s.IsVirtualDisk);
    key += s.VirtualDiskKind;
    return key;
}

}

unsigned FatEntryBytes(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::Fat16: return 2;
    case FileSystemKind::Fat32: return 4;
    default: return 0;
    }
}

unsigned FatEntryBits(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::Fat12: return 12;
    case FileSystemKind::Fat16: return 16;
    case FileSystemKind::Fat32: return 32;
    default: return 0;
    }
}

uint32_t FatBadClusterValue(unsigned bits)
{
    return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
}

namespace {
// Entries a FAT of bits-wide values addresses: 4,096 on FAT12, 65,536 on FAT16, 2^28 on FAT32.
uint64_t maxFatEntries(unsigned bits)
{
    return bits == 12 ? 0x1000 : bits == 16 ? 0x10000 : 0x10000000;
}
}

// 2 is taken as 16 bits, as FatEntryBytes gives for FAT16; any other value but 12 and 16 means 32.
FatTableReader::FatTableReader(unsigned bits, uint64_t fatStart, uint32_t fatSectors)
    : source_(currentSourceKey()), bits_(bits == 12 ? 12 : bits == 16 || bits == 2 ? 16 : 32), fatStart_(fatStart),
      fatSectors_(fatSectors)
{
    const int sectorSize = SourceSelection.SectorSize;
    // With a sector size out of range or no FAT start, the reader keeps its defaults.
    if (sectorSize < 512 || sectorSize > int(BlockBytes) || fatStart == 0)
        return;
    sectorBytes_ = uint32_t(sectorSize);
    sectorsPerBlock_ = uint32_t(BlockBytes / sectorBytes_);
    // E.g. 1,000 sectors of 512 bytes with 32-bit entries hold 128,000 entries; the count is
    // capped at what the entry width addresses.
    const uint64_t entries = uint64_t(fatSectors) * sectorBytes_ * 8 / bits_;
    entryCount_ = uint32_t(std::min<uint64_t>(entries, maxFatEntries(bits_)));
}

FatTableReader::~FatTableReader() = default;

bool FatTableReader::load(uint64_t block)
{
    Cache &c = cache();
    // The generation is taken before the read, so a drop during the read is seen when the block is
    // stored.
    const uint64_t gen = cacheGeneration.load();
    const BlockKey key{fatStart_, fatSectors_, block};
    {
        std::lock_guard lock(c.mutex);
        c.Align(source_, gen);
        auto it = c.slots.find(key);
        if (it != c.slots.end()) {
            it->second.lastUse = ++c.tick;
            block_ = it->second.block;
            blockIndex_ = block;
            return true;
        }
    }
    // Read outside the lock: the reader may stop in the bad-sector question.
    const uint64_t first = block * sectorsPerBlock_;
    // A block past the FAT's end cannot be read.
    if (first >= fatSectors_)
        return false;
    const uint32_t count = uint32_t(std::min<uint64_t>(sectorsPerBlock_, fatSectors_ - first));
    auto fresh = std::make_shared<FatCacheBlock>();
    fresh->bytes.Resize(size_t(count) * sectorBytes_);
    std::memset(fresh->bytes.data(), 0, fresh->bytes.size());
    uint64_t sectorReads = 0;
    // The whole block is tried in one read; only on failure is each sector read alone.
    if (!ReadSourceSectors(fatStart_ + first, count, fresh->bytes.data())) {
        // Find out which sectors are bad, so that one of them ends only the chains that need it.
        fresh->sectorOk.assign(count, 0);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *at = fresh->bytes.data() + size_t(i) * sectorBytes_;
            ++sectorReads;
            if (ReadSourceSectors(fatStart_ + first + i, 1, at))
                fresh->sectorOk[i] = 1;
            else
                std::memset(at, 0, sectorBytes_);
        }
    }
    {
        std::lock_guard lock(c.mutex);
        ++c.counters.blockReads;
        c.counters.sectorReads += sectorReads;
        c.Align(source_, gen);
        if (c.generation == gen) {
            // When another reader stored the same block meanwhile, its copy is kept and this one
            // is discarded.
            auto [it, inserted] = c.slots.try_emplace(key);
            if (inserted) {
                it->second.block = fresh;
                c.bytes += fresh->bytes.size();
            }
            it->second.lastUse = ++c.tick;
            block_ = it->second.block;
            c.EvictToFit();
        } else {
            block_ = fresh;
        }
    }
    blockIndex_ = block;
    return true;
}

bool FatTableReader::Entry(uint32_t cluster, uint32_t &value)
{
    if (cluster >= entryCount_)
        return false;
    // A FAT12 entry takes a byte and a half and may span two sectors; the 6 KiB of a FAT12
    // lie in the first block.
    const uint64_t byte = bits_ == 12 ? uint64_t(cluster) * 3 / 2 : uint64_t(cluster) * (bits_ / 8);
    const uint64_t sector = byte / sectorBytes_;
    const uint64_t block = sector / sectorsPerBlock_;
    if (block != blockIndex_ && !load(block))
        return false;
    const uint64_t sectorInBlock = sector - block * sectorsPerBlock_;
    const size_t offset = size_t(byte - block * sectorsPerBlock_ * sectorBytes_);
    if (!block_->sectorOk.empty()) {
        // The last sector the entry touches: a 32-bit entry spans 4 bytes, a FAT12 or FAT16 entry
        // at most 2.
        const uint64_t lastInBlock = (offset + (bits_ == 32 ? 3 : 1)) / sectorBytes_;
        for (uint64_t k = sectorInBlock; k <= lastInBlock; ++k)
            if (k >= block_->sectorOk.size() || !block_->sectorOk[k])
                return false;
    }
    ByteReader r(block_->bytes.data(), block_->bytes.size());
    uint32_t read = 0;
    if (bits_ == 12)
        read = (cluster & 1) ? uint32_t(r.u16(offset) >> 4) : uint32_t(r.u16(offset) & 0xFFF);
    else
        read = bits_ == 16 ? r.u16(offset) : (r.u32(offset) & 0x0FFFFFFF);
    // A read beyond the block's bytes fails here rather than giving a value.
    if (!r.ok())
        return false;
    value = read;
    return true;
}

void DropFatCache()
{
    cacheGeneration.fetch_add(1);
    Cache &c = cache();
    // The mutex is only tried, so a reset never waits on a reader; if it is busy, the raised
    // generation makes the next Align clear the blocks.
    std::unique_lock lock(c.mutex, std::try_to_lock);
    if (lock.owns_lock())
        c.Clear();
}

FatCacheCounters FatCacheStatistics()
{
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    return c.counters;
}

// One past the highest cluster: the entries the FAT holds, cut to the selected range. E.g. FAT16,
// 250 sectors of 512 bytes give 64,000 entries; last 100,000, cluster 2 at 1,000 and 4 per cluster
// give 99,000 / 4 + 2 = 24,752.
uint32_t FatClusterEnd()
{
    const unsigned bits = FatEntryBits(WorkingFileSystemKind());
    const VolumeGeometry &g = WorkingGeometry;
    if (!bits || g.Fat1Lba == 0 || g.FatSectors == 0)
        return 0;
    const int sectorSize = SourceSelection.SectorSize;
    if (sectorSize < 512 || sectorSize > int(BlockBytes))
        return 0;
    uint64_t end = std::min<uint64_t>(uint64_t(g.FatSectors) * uint64_t(sectorSize) * 8 / bits, maxFatEntries(bits));
    const uint64_t last = SourceSelection.PartitionLastLba;
    const uint64_t spc = g.SectorsPerCluster;
    // The guard keeps ClusterBaseLba + 2 × spc from overflowing.
    if (last > 0 && spc > 0 && g.ClusterBaseLba <= UINT64_MAX - 2 * spc) {
        const uint64_t dataStart = g.ClusterBaseLba + 2 * spc;
        if (last > dataStart)
            end = std::min(end, (last - dataStart) / spc + 2);
    }
    return uint32_t(end);
}

void FollowFatChain(std::vector<uint32_t> &chain, uint32_t firstCluster, uint32_t limit)
{
    const unsigned bits = FatEntryBits(WorkingFileSystemKind());
    if (!bits)
        return;
    const size_t base = chain.size();
    chain.push_back(firstCluster);
    const uint32_t end = FatClusterEnd();
    if (end <= 2)
        return;
    uint64_t maxLength = end - 2;
    // Deleted directories are followed only FatDeletedDirectoryClusters far.
    if (limit == FatDeletedDirectoryLimit)
        maxLength = std::min<uint64_t>(maxLength, FatDeletedDirectoryClusters);
    // Values from the bad mark up, end marks included, end the chain.
    const uint32_t endOfChain = FatBadClusterValue(bits);   // bad cluster and end marks

    FatTableReader fat(bits, WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors);
    // Brent's cycle finding: the tortoise jumps to the hare at each power of two.
    uint32_t tortoise = firstCluster;
    uint64_t power = 1, lambda = 1;
    uint32_t c = firstCluster;
    while (chain.size() - base < maxLength) {
        if (c < 2 || c >= end)
            break;
        uint32_t e = 0;
        if (!fat.Entry(c, e) || e < 2 || e >= endOfChain || e >= end)
            break;
        // E.g. 5 → 6 → 7 → 6: the tortoise is 6 and lambda 2 when 7 points to 6; mu becomes 1
        // where at(1) = at(3) = 6, and the chain keeps 5, 6, 7.
        if (e == tortoise) {
            // A loop of length lambda: keep the clusters before the first repeat.
            const size_t length = chain.size() - base;
            auto at = [&](size_t i) { return i < length ? chain[base + i] : e; };
            size_t mu = 0;
            while (at(mu) != at(mu + lambda))
                ++mu;
            chain.resize(base + mu + lambda);
            break;
        }
        chain.push_back(e);
        if (power == lambda) {
            tortoise = e;
            power *= 2;
            lambda = 0;
        }
        ++lambda;
        c = e;
    }
}

// The same chain appended to an IntList, each cluster as a signed 32-bit value.
void FollowFatChain(IntList &list, uint32_t firstCluster, uint32_t limit)
{
    std::vector<uint32_t> chain;
    FollowFatChain(chain, firstCluster, limit);
    for (uint32_t cluster : chain)
        AppendToIntList(list, int32_t(cluster));
}

// Free clusters (entry 0) from firstCluster on, up to count; the walk stops after
// FatFreeWalkSkipLimit used clusters, at the FAT's end or at an unreadable entry, which sets
// readFailed.
std::vector<uint32_t> FreeClustersFrom(uint32_t firstCluster, uint32_t count, bool *readFailed)
{
    std::vector<uint32_t> clusters;
    if (readFailed)
        *readFailed = false;
    const unsigned bits = FatEntryBits(WorkingFileSystemKind());
    const uint32_t end = FatClusterEnd();
    if (!bits || firstCluster < 2 || firstCluster >= end)
        return clusters;
    // The reserve is bounded by the clusters left, not by count alone.
    clusters.reserve(std::min<uint64_t>(count, end - firstCluster));
    FatTableReader fat(bits, WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors);
    uint32_t skipped = 0;
    for (uint32_t c = firstCluster; c < end && clusters.size() < count; ++c) {
        uint32_t value = 0;
        if (!fat.Entry(c, value)) {
            if (readFailed)
                *readFailed = true;
            break;
        }
        if (value == 0)
            clusters.push_back(c);
        else if (++skipped > FatFreeWalkSkipLimit)
            break;
    }
    return clusters;
}
