#include "saving/NtfsFileSaver.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "engine/ntfs/Lznt1.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/ByteReader.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"
#include "saving/SavingQuestions.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// The units of a compressed file in order, each made whole: a unit with a sparse tail holds LZNT1
// chunks in its clusters, a unit without one is stored as it is, a sparse unit reads as zeros.
class CompressedUnits {
public:
    CompressedUnits(const NtfsRunList &runs, uint64_t unitSectors, size_t sectorBytes)
        : runs_(runs), unitSectors_(unitSectors), sectorBytes_(sectorBytes), packed_(size_t(unitSectors) * sectorBytes)
    {
        if (packed_.size())
            std::memset(packed_.data(), 0, packed_.size());
    }
    size_t UnitBytes() const { return packed_.size(); }
    // The next unit into out (UnitBytes() bytes); 0 past the runs. Units that lie wholly in one
    // hole are given together as a hole (hole set, out not used).
    uint64_t Next(uint8_t *out, bool &unreadable, bool &hole)
    {
        const uint64_t start = unit_ * unitSectors_;
        if (start >= runs_.totalSectors)
            return 0;
        while (index_ < runs_.runs.size() && runs_.runs[index_].offset + runs_.runs[index_].length <= start)
            ++index_;
        if (index_ < runs_.runs.size() && runs_.runs[index_].sparse) {
            const NtfsRun &run = runs_.runs[index_];
            const uint64_t units = (run.offset + run.length - start) / unitSectors_;
            if (units > 0) {
                unit_ += units;
                hole = true;
                return units * packed_.size();
            }
        }
        const uint64_t end = std::min(start + unitSectors_, runs_.totalSectors);
        uint64_t allocated = 0;
        bool sparse = end - start < unitSectors_;
        for (uint64_t pos = start; pos < end;) {
            while (index_ < runs_.runs.size() && runs_.runs[index_].offset + runs_.runs[index_].length <= pos)
                ++index_;
            if (index_ >= runs_.runs.size())
                break;
            const NtfsRun &run = runs_.runs[index_];
            const uint64_t n = std::min(end, run.offset + run.length) - pos;
            if (run.sparse) {
                sparse = true;
            } else {
                if (!ReadSourceSectors(run.start + (pos - run.offset), uint32_t(n),
                                       packed_.data() + size_t(allocated) * sectorBytes_))
                    unreadable = true;
                allocated += n;
            }
            pos += n;
        }
        ++unit_;
        const size_t bytes = packed_.size();
        if (allocated == 0) {
            std::memset(out, 0, bytes);
        } else if (!sparse) {
            std::memcpy(out, packed_.data(), bytes);
        } else if (!DecompressLznt1(packed_.data(), size_t(allocated) * sectorBytes_, out, bytes)) {
            unreadable = true;  // written as zeros, never as the compressed bytes
        }
        return bytes;
    }

private:
    const NtfsRunList &runs_;
    uint64_t unitSectors_;
    size_t sectorBytes_;
    PageBuffer packed_;
    uint64_t unit_ = 0;
    size_t index_ = 0;
};

constexpr int64_t kFileTimeTicksPerSecond = 10000000;
constexpr int64_t kFileTimeToUnixSeconds = 11644473600;
// Larger records than any NTFS volume uses are not read.
constexpr uint64_t kMaxRecordBytes = 64 * 1024;
}

std::optional<timespec> NtfsModifiedTime(const RecordTime &filetime)
{
    const uint64_t ticks = (uint64_t(filetime.high) << 32) | filetime.low;
    if (ticks == 0)
        return std::nullopt;
    timespec ts{};
    ts.tv_sec = time_t(int64_t(ticks / kFileTimeTicksPerSecond) - kFileTimeToUnixSeconds);
    ts.tv_nsec = long(ticks % kFileTimeTicksPerSecond) * 100;
    return ts;
}

ExtractResult SaveNtfsFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t recordSector,
                           const RecordTime &t1, const ExtractOptions &options, std::u16string_view stream)
{
    using namespace SaverSteps;
    ExtractResult result;
    ShowFileDetails(options, folder, name, &result.path);
    const std::optional<timespec> modified = NtfsModifiedTime(t1);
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
    OpenTarget target;
    const auto open = [&] {
        const OpenOutcome opened = OpenTargetFile(folder, name, size, options, target, &result.path);
        result.name = name;
        switch (opened) {
        case OpenOutcome::Opened:
            result.created = true;
            return true;
        case OpenOutcome::PassedOver:
            result.passedOver = true;
            return false;
        case OpenOutcome::Failed:
            result.failed = true;
            return false;
        }
        return false;
    };
    const auto take = [&](const CopyOutcome &copy) { FinishTarget(target, copy, modified, result); };

    const auto empty = [&] {
        if (open())
            take(CopyOutcome{});
        return done();
    };
    const uint32_t sectorsPerRecord = WorkingGeometry.SectorsPerMftRecord;
    const uint64_t recordBytes = uint64_t(sectorsPerRecord) * uint64_t(SourceSelection.SectorSize);
    if (recordSector == 0 || sectorsPerRecord == 0 || recordBytes == 0 || recordBytes > kMaxRecordBytes) {
        if (size == 0)
            return empty();
        result.failed = true;
        return done();
    }
    std::vector<uint8_t> record(size_t(recordBytes), 0);
    if (!ReadSourceSectors(recordSector, sectorsPerRecord, record.data()))
        result.unreadable = true;
    if (!IsNtfsFileRecord(record.data(), record.size())) {
        if (size == 0)
            return empty();
        result.failed = true;
        return done();
    }
    ApplyNtfsFixup(record.data(), record.size());
    // A name held by an extension record (a hard link that did not fit the base record, or a
    // name moved out of it): the data is the base record's.
    const auto baseOf = [](const std::vector<uint8_t> &r) {
        return ByteReader(r.data(), r.size()).u64(0x20) & 0xFFFFFFFFFFFFull;
    };
    if (const uint64_t base = baseOf(record); base != 0 && base <= UINT32_MAX) {
        uint32_t own = uint32_t(base);
        NtfsRecordNumber(record.data(), record.size(), own);
        uint64_t baseSector = 0;
        std::vector<uint8_t> baseRecord(record.size(), 0);
        const auto isItsBase = [&](const uint8_t *b) {
            return ByteReader(b, record.size()).u64(0x20) == 0 &&
                   BelongsToBaseRecord(record.data(), record.size(), base, b, record.size());
        };
        if (FindFileRecord(SourceSelection.CurrentDevicePath(), uint32_t(base), own, recordSector, sectorsPerRecord,
                           baseRecord.data(), isItsBase, &baseSector)) {
            record = std::move(baseRecord);
            recordSector = baseSector;
        }
    }
    // The first unnamed $DATA (or the stream's); one whose value or runs do not fit its attribute
    // is damaged.
    NtfsAttribute data;
    bool found = false, damaged = false;
    {
        NtfsAttributeWalk walk(record.data(), uint32_t(record.size()));
        NtfsAttribute a;
        while (walk.Next(a))
            if (a.type == kNtfsAttrData &&
                (stream.empty() ? a.IsUnnamed() : NtfsAttributeNameIs(record.data(), a, stream))) {
                found = a.valid;
                damaged = !a.valid;
                data = a;
                break;
            }
    }
    if (damaged) {
        result.unreadable = true;
        return done();
    }
    NtfsAttribute list;
    const bool listed = FindNtfsAttribute(record.data(), uint32_t(record.size()), kNtfsAttrAttributeList, false, list);
    // A size of 0 from a record that holds no data of its own may be a file whose data lies in
    // records the list did not know: it is looked up below.
    if (size == 0 && (found || (!listed && baseOf(record) == 0)))
        return empty();
    if (found && data.nonResident == 0) {
        // The value as far as the attribute holds it.
        const uint64_t length = std::min<uint64_t>(size, data.valueLength);
        if (open())
            take(CopyBytes(target.fd, record.data() + data.valueOffset, length, size, options, target.path));
        return done();
    }

    NtfsRunList runs;
    NtfsDataFound extent;
    ReadFileDataRuns(SelectedGeometry.ClusterBaseLba, SourceSelection.CurrentDevicePath(), recordSector, runs,
                     WorkingGeometry.SectorsPerCluster, &extent, 0, stream);
    // Nothing is read from past the volume, nor more than it holds.
    BoundFileRunList(runs, SelectedGeometry.ClusterBaseLba, SourceSelection.PartitionLastLba);
    if (size == 0) {
        // Data that lies in a record that cannot be found: nothing is saved as if it were whole.
        if (!extent.sized) {
            result.unreadable = true;
            return done();
        }
        size = extent.dataSize;
        if (size == 0)
            return empty();
    }
    if (runs.Empty()) {
        result.failed = true;
        return done();
    }
    // Runs that end before the data does: an extension record was not found.
    if (runs.totalSectors * uint64_t(SourceSelection.SectorSize) < size)
        result.unreadable = true;
    if (runs.compressionUnit) {
        const uint64_t unitSectors = uint64_t(WorkingGeometry.SectorsPerCluster) << std::min<uint8_t>(runs.compressionUnit, 16);
        const uint64_t unitBytes = unitSectors * uint64_t(SourceSelection.SectorSize);
        if (unitBytes == 0 || unitBytes > kCopyBlockBytes || unitBytes % kLznt1ChunkBytes != 0) {
            result.failed = true;  // not a unit size that NTFS compresses with
            return done();
        }
        CompressedUnits units(runs, unitSectors, size_t(SourceSelection.SectorSize));
        if (open())
            take(CopyFilledPieces(target.fd, size, options, target.path,
                                  [&](uint8_t *buffer, size_t, bool &unreadable, bool &hole) {
                                      return units.Next(buffer, unreadable, hole);
                                  }));
        return done();
    }
    std::vector<SourceExtent> extents;
    extents.reserve(runs.Count());
    for (const NtfsRun &run : runs.runs)
        extents.push_back(SourceExtent{run.start, run.length, run.sparse});
    if (open())
        take(CopyExtents(target.fd, extents, size, options, target.path));
    return done();
}
