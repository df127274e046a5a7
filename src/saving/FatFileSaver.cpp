#include "saving/FatFileSaver.h"
#include "engine/fat/FatChain.h"
#include "engine/Geometry.h"
#include "engine/TimeFields.h"
#include "platform/SharedState.h"
#include "saving/SavingQuestions.h"

#include <ctime>
#include <unordered_set>

namespace {
int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return days[month - 1];
}

// The chain of firstCluster in FAT1 when it comes back to a cluster of its own within its first
// limit clusters: the clusters before the first repeat. None for a chain without a loop there.
std::optional<std::vector<uint32_t>> LoopingFat1Chain(uint32_t firstCluster, uint32_t limit, uint32_t end)
{
    const unsigned bits = FatEntryBits(WorkingFileSystemKind());
    FatTableReader fat(bits, WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors);
    std::vector<uint32_t> chain{firstCluster};
    std::unordered_set<uint32_t> seen{firstCluster};
    for (uint32_t c = firstCluster; chain.size() < limit;) {
        uint32_t v = 0;
        if (!fat.Entry(c, v) || v < 2 || v >= end || v >= FatBadClusterValue(bits))
            return std::nullopt;
        if (!seen.insert(v).second)
            return chain;
        chain.push_back(v);
        c = v;
    }
    return std::nullopt;
}

bool AllFreeInFat1(const std::vector<uint32_t> &clusters)
{
    FatTableReader fat(FatEntryBits(WorkingFileSystemKind()), WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors);
    for (uint32_t c : clusters) {
        uint32_t value = 0;
        if (!fat.Entry(c, value) || value != 0)
            return false;
    }
    return true;
}
}

std::optional<timespec> FatModifiedTime(uint16_t dosDate, uint16_t dosTime)
{
    const DosTime d = DosTimeFields(dosDate, dosTime);
    const int year = int(d.year);
    int month = int(d.month);
    if (month == 0 || month > 12)
        month = 12;
    const int day = int(d.day);
    const int hour = int(d.hour);
    const int minute = int(d.minute);
    const int second = int(d.second);
    if (day == 0 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm tm = DosTm(d);
    tm.tm_mon = month - 1;
    const time_t t = std::mktime(&tm);
    if (t == time_t(-1))
        return std::nullopt;
    timespec ts{};
    ts.tv_sec = t;
    return ts;
}

std::optional<std::vector<uint32_t>> BuildFatClusterChain(FileSystemKind fileSystem, uint32_t firstCluster,
                                                          uint64_t fatStart, uint32_t expected)
{
    const unsigned bits = FatEntryBits(fileSystem);
    if (!bits || fatStart == 0 || expected == 0)
        return std::nullopt;
    FatTableReader fat(bits, fatStart, WorkingGeometry.FatSectors);
    uint32_t end = FatClusterEnd();
    if (end == 0 || end > fat.EntryCount())
        end = fat.EntryCount();
    if (firstCluster < 2 || firstCluster >= end)
        return std::nullopt;
    const uint32_t badCluster = FatBadClusterValue(bits);
    const uint32_t endOfChain = badCluster + 1;
    std::vector<uint32_t> chain{firstCluster};
    uint32_t c = firstCluster;
    for (;;) {
        uint32_t v = 0;
        if (!fat.Entry(c, v))
            return std::nullopt;
        if (v == 0 || v >= endOfChain)
            break;
        if (v < 2 || v >= end || v == badCluster)
            return std::nullopt;
        chain.push_back(v);
        if (chain.size() > expected)
            return std::nullopt;
        c = v;
    }
    if (chain.size() != expected)
        return std::nullopt;
    return chain;
}

ExtractResult SaveFatFile(const TargetFolder &folder, QString name, uint32_t size, uint32_t firstCluster,
                          uint16_t dosTime, uint16_t dosDate, const ExtractOptions &options)
{
    using namespace SaverSteps;
    ExtractResult result;
    ShowFileDetails(options, folder, name, &result.path);
    const std::optional<timespec> modified = FatModifiedTime(dosDate, dosTime);
    // A measure (nothing written) leaves the Skip of a saving run beside it.
    if (!options.extentSink)
        CopyErrorChoice.SkipOne.store(0);
    if (!PassesSavingFilters(options, name)) {
        result.passedOver = true;
        return result;
    }
    const auto done = [&]() -> ExtractResult {
        if (options.applyFilters)
            CountResult(result, folder, name);
        return result;
    };

    const VolumeGeometry &g = WorkingGeometry;
    const uint64_t clusterSectors = g.SectorsPerCluster;
    const uint64_t clusterBytes = clusterSectors * uint64_t(SourceSelection.SectorSize);
    const uint32_t clusters = clusterBytes ? uint32_t((uint64_t(size) + clusterBytes - 1) / clusterBytes) : 0;
    const uint32_t end = FatClusterEnd();
    std::vector<SourceExtent> extents;
    if (size > 0) {
        if (clusterBytes == 0 || firstCluster < 2 || (end != 0 && firstCluster >= end)) {
            result.failed = true;
            return done();
        }
        // A deleted file's clusters were freed: a chain in FAT1 belongs to another file now, one
        // that FAT2 still holds is its own only while FAT1 marks all of it free.
        std::optional<std::vector<uint32_t>> chain;
        if (!options.deleted)
            chain = BuildFatClusterChain(WorkingFileSystemKind(), firstCluster, g.Fat1Lba, clusters);
        if (!chain && g.Fat2Lba != 0)
            chain = BuildFatClusterChain(WorkingFileSystemKind(), firstCluster, g.Fat2Lba, clusters);
        if (chain && options.deleted && !AllFreeInFat1(*chain))
            chain.reset();
        const auto add = [&](uint64_t cluster, uint64_t count) {
            const uint64_t start = g.ClusterBaseLba + cluster * clusterSectors;
            if (!extents.empty() && !extents.back().sparse
                && extents.back().startSector + extents.back().sectorCount == start)
                extents.back().sectorCount += count * clusterSectors;
            else
                extents.push_back(SourceExtent{start, count * clusterSectors, false});
        };
        // A live file whose chain loops: what the chain holds up to its first repeat, the file
        // damaged when that is shorter than its size.
        std::optional<std::vector<uint32_t>> looping;
        if (!chain && !options.deleted)
            looping = LoopingFat1Chain(firstCluster, clusters, end != 0 ? end : UINT32_MAX);
        if (chain) {
            for (uint32_t c : *chain)
                add(c, 1);
        } else if (looping) {
            for (uint32_t c : *looping)
                add(c, 1);
            const uint64_t held = uint64_t(looping->size()) * clusterBytes;
            if (held < size) {
                result.unreadable = true;
                size = uint32_t(held);
            }
        } else if (options.deleted) {
            // The free clusters from the first one on.
            bool fatUnreadable = false;
            const std::vector<uint32_t> free = FreeClustersFrom(firstCluster, clusters, &fatUnreadable);
            for (uint32_t c : free)
                add(c, 1);
            // Fewer free clusters than the file needs: the rest of it is not there to be read.
            result.unreadable = fatUnreadable || free.size() < clusters;
        } else {
            // Clusters after the first one, as far as the volume goes.
            uint64_t count = clusters;
            if (end != 0 && uint64_t(firstCluster) + count > end)
                count = end - firstCluster;
            add(firstCluster, count);
            // A size past the volume's end: the rest of the file is not on it.
            result.unreadable = count < clusters;
        }
    }

    SaveExtentsAsFile(folder, name, size, options, extents, modified, result);
    return done();
}
