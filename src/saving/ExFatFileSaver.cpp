/*
 * Saves one exFAT file. ExFatModifiedTime builds the restored time from the FAT date and time
 * conversion, then applies the exFAT UTC offset and 10 ms units. SaveExFatFile maps the clusters
 * up to the valid data length into source extents and trims them to whole sectors. It pads the
 * rest of the size with a sparse zero extent and hands the extents to SaveExtentsAsFile. The done
 * lambda counts the result only when filters apply.
 */
#include "saving/ExFatFileSaver.h"
#include "engine/exfat/ExFatEntries.h"
#include "engine/exfat/ExFatVolume.h"
#include "engine/TimeFields.h"
#include "platform/SharedState.h"
#include "saving/FatFileSaver.h"
#include "saving/SavingQuestions.h"

#include <ctime>

std::optional<timespec> ExFatModifiedTime(const RecordTime &time)
{
    const DosTime d = ExFatTimeFields(time.low, time.high);
    std::optional<timespec> local = FatModifiedTime(uint16_t(time.low), uint16_t(time.high));
    if (!local)
        return std::nullopt;
    timespec ts = *local;
    if (d.hasUtcOffset) {
        std::tm tm = DosTm(d);
        // With an offset, the local-time value is replaced: timegm reads the fields as UTC, then
        // the offset is subtracted, so 12:00 at +60 minutes becomes 11:00 UTC.
        ts.tv_sec = timegm(&tm) - time_t(d.utcOffsetMinutes) * 60;
    }
    // Values up to 199 span 1.99 s, so 150 adds one second and 500000000 ns; larger values are
    // ignored.
    if (const unsigned tenMs = d.tenMs; tenMs <= 199) {
        ts.tv_sec += tenMs / 100;
        ts.tv_nsec = long(tenMs % 100) * 10000000L;
    }
    return ts;
}

ExtractResult SaveExFatFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t unwritten,
                            uint32_t firstCluster, const RecordTimes &times, const ExtractOptions &options)
{
    using namespace SaverSteps;
    ExtractResult result;
    ShowFileDetails(options, folder, name, &result.path);
    const std::optional<timespec> modified = ExFatModifiedTime(times.t1);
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

    if (size > 0 && firstCluster == 0) {
        // An entry of some bytes that names no cluster: none of its data exists. Saved empty.
        SaveExtentsAsFile(folder, name, 0, options, {}, modified, result);
        if (result.created)
            result.unreadable = true;
        return done();
    }
    const ExFatVolume v = ExFatVolume::Working();
    // Clamped so that an unwritten count above size gives 0 valid bytes instead of wrapping.
    const uint64_t valid = size - std::min(unwritten, size);
    std::vector<SourceExtent> extents;
    if (size > 0) {
        // An unusable volume or an out-of-range first cluster fails the file, still counted
        // through done.
        if (!v.usable || !v.ValidCluster(firstCluster)) {
            result.failed = true;
            return done();
        }
        // The runs of the whole file, of which the clusters up to the valid length are read.
        std::vector<ExFatRun> runs = ExFatDataRuns(v, firstCluster, size, ExFatRecordNoFatChain(times), options.deleted);
        uint64_t needed = v.ClustersFor(valid);
        uint64_t dataSectors = 0;
        for (const ExFatRun &r : runs) {
            if (needed == 0)
                break;
            const uint64_t take = std::min<uint64_t>(r.count, needed);
            extents.push_back(SourceExtent{v.ClusterSector(r.first), take * v.sectorsPerCluster, false});
            dataSectors += take * v.sectorsPerCluster;
            needed -= take;
        }
        // The volume ended before the valid bytes did.
        result.unreadable = needed > 0;
        // When the runs ran out, only the sectors actually mapped count as data; otherwise the
        // valid length does.
        const uint64_t dataBytes = needed > 0 ? dataSectors * v.sectorBytes : valid;
        if (dataBytes < size) {
            // Whole sectors up to the valid length, then zeros.
            const uint64_t keep = (dataBytes + v.sectorBytes - 1) / v.sectorBytes;
            uint64_t left = keep;
            std::vector<SourceExtent> cut;
            for (const SourceExtent &e : extents) {
                if (left == 0)
                    break;
                const uint64_t n = std::min(e.sectorCount, left);
                cut.push_back(SourceExtent{e.startSector, n, false});
                left -= n;
            }
            extents.swap(cut);
            const uint64_t zeroSectors = (size - keep * v.sectorBytes + v.sectorBytes - 1) / v.sectorBytes;
            if (keep * v.sectorBytes < size)
                extents.push_back(SourceExtent{0, zeroSectors, true});
        }
    }

    SaveExtentsAsFile(folder, name, size, options, extents, modified, result);
    return done();
}
