/*
 * Reads an exFAT volume's clusters for the scans and the saver. Working builds the heap's bounds
 * from WorkingGeometry and SourceSelection, ExFatChain follows FAT1 through a FatTableReader, and
 * ExFatDataRuns turns a first cluster and a length into runs of consecutive clusters, taken from
 * that chain or as one contiguous run. ReadExFatDirectory reads such runs into a PageBuffer.
 * ExFatChain takes the FAT's place from WorkingGeometry itself, so a volume from Working matches
 * the chain only while WorkingGeometry is unchanged.
 */
#include "engine/exfat/ExFatVolume.h"
#include "diskio/SectorReader.h"
#include "engine/AnalysisProgress.h"
#include "engine/exfat/ExFatEntries.h"
#include "engine/fat/FatChain.h"
#include "engine/Geometry.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

ExFatVolume ExFatVolume::Working()
{
    ExFatVolume v;
    const VolumeGeometry &g = WorkingGeometry;
    const int sectorSize = SourceSelection.SectorSize;
    // Any missing value leaves the default volume: usable false and clusterEnd 0, so ValidCluster
    // rejects every cluster.
    if (sectorSize < 512 || sectorSize > 4096 || g.SectorsPerCluster == 0 || g.RootDirSectors == 0 || g.Fat1Lba == 0)
        return v;
    v.sectorBytes = uint32_t(sectorSize);
    v.sectorsPerCluster = g.SectorsPerCluster;
    v.clusterBytes = v.sectorsPerCluster * v.sectorBytes;
    // A cluster over 32 MiB is refused, so one directory cluster stays a bounded read.
    if (v.clusterBytes > (32u << 20))
        return v;
    v.heapStart = g.ClusterBaseLba;
    // Here RootDirSectors holds the volume's cluster count; cluster numbers start at 2, hence the
    // 2 added for one past the last.
    uint64_t end = uint64_t(g.RootDirSectors) + 2;
    // The FAT holds an entry for each cluster.
    end = std::min<uint64_t>(end, uint64_t(g.FatSectors) * v.sectorBytes / 4);
    const uint64_t last = SourceSelection.PartitionLastLba;
    const uint64_t heap = g.ClusterBaseLba;
    // The heap is cut to the selected range, e.g. last 1,000,000, heap 32,768 and 64 sectors per
    // cluster give (967,232 / 64) + 2 = 15,115; a range ending before the heap gives 2, an
    // unusable volume.
    if (last > 0)
        end = std::min<uint64_t>(end, last > heap ? (last - heap) / v.sectorsPerCluster + 2 : 2);
    // The cap keeps clusterEnd in 32 bits and below the values ExFatChain takes as end or bad
    // marks (0x0FFFFFF7 and up).
    v.clusterEnd = uint32_t(std::min<uint64_t>(end, 0x0FFFFFF0));
    v.usable = v.clusterEnd > 2;
    return v;
}

std::vector<uint32_t> ExFatChain(const ExFatVolume &v, uint32_t first, uint64_t maxClusters, bool *complete)
{
    std::vector<uint32_t> chain;
    if (complete)
        *complete = false;
    if (!v.ValidCluster(first) || maxClusters == 0)
        return chain;
    // No chain can hold more clusters than the volume has, so this also bounds a chain that never
    // repeats.
    maxClusters = std::min<uint64_t>(maxClusters, v.clusterEnd - 2);
    FatTableReader fat(4, WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors);
    std::unordered_set<uint32_t> seen;
    uint32_t c = first;
    for (;;) {
        chain.push_back(c);
        // Reaching maxClusters counts as complete: the caller asked for no more.
        if (chain.size() >= maxClusters) {
            if (complete)
                *complete = true;
            return chain;
        }
        uint32_t next = 0;
        if (!fat.Entry(c, next))
            return chain;
        // The reader keeps 28 bits: the end mark 0xFFFFFFFF and the bad mark 0xFFFFFFF7 lie past
        // every cluster.
        if (next >= 0x0FFFFFF7) {
            if (complete)
                *complete = true;
            return chain;
        }
        if (!v.ValidCluster(next))
            return chain;
        // Up to 64 clusters a repeat is found by searching the chain; past that the set is seeded
        // once with the whole chain and then grows one cluster per step.
        if (chain.size() > 64 || !seen.empty()) {
            if (seen.empty())
                seen.insert(chain.begin(), chain.end());
            if (!seen.insert(next).second)
                return chain;
        } else if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
            return chain;
        }
        c = next;
    }
}

std::vector<ExFatRun> ExFatDataRuns(const ExFatVolume &v, uint32_t first, uint64_t length, bool noFatChain,
                                    bool deleted, bool *chainUsed)
{
    std::vector<ExFatRun> runs;
    if (chainUsed)
        *chainUsed = false;
    if (!v.ValidCluster(first) || length == 0)
        return runs;
    // Clusters the length needs, rounded up: 5,000 bytes with 4,096-byte clusters give 2.
    const uint64_t clusters = v.ClustersFor(length);
    if (!noFatChain) {
        bool complete = false;
        const std::vector<uint32_t> chain = ExFatChain(v, first, clusters, &complete);
        // A chain whose first entry is free was freed with its file or re-made with the FAT: the
        // clusters most likely follow the first one. Any other is followed as far as it goes.
        uint32_t firstEntry = 0;
        // The FAT is read again only for a live file: a free first entry means its chain can no
        // longer be trusted.
        const bool gone = deleted || (FatTableReader(4, WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors)
                                          .Entry(first, firstEntry) &&
                                      firstEntry == 0);
        // A chain of exactly the needed clusters is taken even for a deleted file; a live file's
        // chain is taken even when short. Otherwise the file is read contiguously.
        if ((complete && chain.size() == clusters) || !gone) {
            if (chainUsed)
                *chainUsed = true;
            // Consecutive clusters join one run: chain 5, 6, 7, 10 gives runs {5, 3} and {10, 1}.
            for (uint32_t c : chain) {
                if (!runs.empty() && runs.back().first + runs.back().count == c)
                    ++runs.back().count;
                else
                    runs.push_back(ExFatRun{c, 1});
            }
            return runs;
        }
    }
    // The contiguous run stops at the volume's end: first 100, clusterEnd 103 and 10 clusters
    // needed give a run of 3.
    const uint64_t count = std::min<uint64_t>(clusters, v.clusterEnd - first);
    runs.push_back(ExFatRun{first, uint32_t(count)});
    return runs;
}

bool ReadExFatDirectory(const ExFatVolume &v, uint32_t first, uint64_t length, bool noFatChain,
                        PageBuffer &out)
{
    if (!v.usable || !v.ValidCluster(first)) {
        out.Resize(0);
        return false;
    }
    // At least one cluster, even when a cluster is larger than kExFatMaxDirectoryBytes.
    const uint64_t maxClusters = std::max<uint64_t>(1, kExFatMaxDirectoryBytes / v.clusterBytes);
    std::vector<ExFatRun> runs;
    // With no length the chain is read whether or not it ended at an end mark; what it reached is
    // kept.
    if (length == 0) {
        bool complete = false;
        for (uint32_t c : ExFatChain(v, first, maxClusters, &complete)) {
            if (!runs.empty() && runs.back().first + runs.back().count == c)
                ++runs.back().count;
            else
                runs.push_back(ExFatRun{c, 1});
        }
    } else {
        // A folder whose chain is not whole is read contiguously, as a deleted file is.
        runs = ExFatDataRuns(v, first, std::min(length, maxClusters * v.clusterBytes), noFatChain, true);
    }
    uint64_t total = 0;
    for (const ExFatRun &r : runs)
        total += r.count;
    if (total == 0) {
        out.Resize(0);
        return false;
    }
    // Every byte is read or zeroed below: only a buffer that grows is filled first.
    const size_t kept = out.size();
    // Runs never overlap in the buffer: each run takes its clusters' bytes at offset at, in the
    // order of the runs.
    out.Resize(size_t(total * v.clusterBytes));
    if (out.size() > kept)
        std::memset(out.data() + kept, 0, out.size() - kept);
    bool any = false;
    size_t at = 0;
    // Sectors are read in pieces of at most 4 MiB, so one failure retries and zeroes no more than
    // one piece.
    constexpr uint64_t kReadBytes = 4u << 20;
    for (const ExFatRun &r : runs) {
        const uint64_t sectors = uint64_t(r.count) * v.sectorsPerCluster;
        const uint64_t start = v.ClusterSector(r.first);
        const uint64_t step = std::max<uint64_t>(1, kReadBytes / v.sectorBytes);
        for (uint64_t s = 0; s < sectors; s += step) {
            const uint32_t n = uint32_t(std::min(step, sectors - s));
            uint8_t *dst = out.data() + at + size_t(s * v.sectorBytes);
            // Unread sectors this piece adds to the source's tally are also counted as folder
            // sectors.
            const uint64_t unreadBefore = UnreadSectorTally();
            UnreadSectorLog log;
            if (ReadSourceSectors(start + s, n, dst)) {
                any = true;
            } else {
                // Only the sectors that could not be read are zeroed: the others keep their entries.
                for (uint32_t k = 0; k < n; ++k) {
                    // A sector the log does not report as unread kept its bytes from the failed
                    // read and counts as read.
                    if (log.Unread(start + s + k, 1))
                        std::memset(dst + size_t(k) * v.sectorBytes, 0, v.sectorBytes);
                    else
                        any = true;
                }
            }
            if (const uint64_t unread = UnreadSectorTally() - unreadBefore)
                UnreadFolderSectors.fetch_add(unread, std::memory_order_relaxed);
        }
        at += size_t(sectors * v.sectorBytes);
    }
    // True when at least one sector was read; the buffer then holds the directory with zeros for
    // the rest.
    return any;
}
