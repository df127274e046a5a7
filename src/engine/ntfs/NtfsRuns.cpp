/*
 * Turns NTFS mapping pairs into lists of sector runs, bounds those lists to a partition, and reads
 * sectors or whole FILE records through them, filling sparse runs and sectors past the end with
 * zeros. LoadMftRunList builds the global MftRunList from $MFT's record, following its attribute
 * list through extension records. MftRecordToSector, FindFileRecord and the file-run builders then
 * map record numbers through that list, so it must be loaded first. CarvedRecords holds the
 * records a signature scan found, and it must be sealed before FindFileRecord can fall back to it.
 * A registered state reset empties both globals.
 */
#include "engine/ntfs/NtfsRuns.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <new>

// The $MFT runs as LoadMftRunList leaves them. Record numbers are turned into sectors through this
// list.
NtfsRunList MftRunList;
// Copies found by the scan for a single device. Sectors answers only after Seal, and only for the
// device given to the last Clear.
CarvedRecordIndex CarvedRecords;

namespace {

// Runs during static initialization, so every later state reset empties both globals. Clear also
// unseals the index, so Sectors returns nothing until the next Seal.
const bool kStateRegistered = [] {
    RegisterStateReset([] {
        MftRunList = NtfsRunList();
        CarvedRecords.Clear("");
    });
    return true;
}();

// Sectors per read call: large pieces, but a bounded amount per call.
constexpr uint64_t kMaxSectorsPerRead = 65536;
// No run reaches this many sectors (2^48 sectors are 128 PiB of 512-byte sectors).
constexpr uint64_t kMaxRunSectors = uint64_t(1) << 48;

size_t SectorBytes()
{
    // A sector size that is not above zero falls back to 512 bytes.
    return SourceSelection.SectorSize > 0 ? size_t(SourceSelection.SectorSize) : 512;
}

bool ReadAt(const char *devicePath, uint64_t lba, uint32_t count, void *buffer)
{
    // Splits the 64-bit LBA into low and high 32-bit halves. Any nonzero result of ReadSectors
    // counts as success.
    return ReadSectors(devicePath, uint32_t(lba), uint32_t(lba >> 32), count, buffer) != 0;
}

// Index of the run holding position, or runs.size().
size_t RunIndexAt(const NtfsRunList &list, uint64_t position)
{
    // AppendRun sets each run's offset to the running total, so the runs lie back to back in
    // ascending offset and a binary search finds the right one.
    if (position >= list.totalSectors)
        return list.runs.size();
    // upper_bound returns the first run that starts after position, so the run before it holds
    // position. Example: with offsets 0, 8 and 24, position 10 gives index 1.
    auto it = std::upper_bound(list.runs.begin(), list.runs.end(), position,
                               [](uint64_t p, const NtfsRun &r) { return p < r.offset; });
    if (it == list.runs.begin())
        return list.runs.size();
    return size_t(it - list.runs.begin()) - 1;
}

// Reads sectors [position, position + count) of the runs into buffer; sectors beyond the runs and
// in sparse runs read as zeros. Returns the sectors the runs cover.
uint64_t ReadThroughRuns(const char *devicePath, const NtfsRunList &list, uint64_t position, uint64_t count,
                         uint8_t *buffer, bool &failed)
{
    const size_t sectorBytes = SectorBytes();
    // Example: position 90, count 20 and totalSectors 100 give covered 10. The last 10 sectors of
    // buffer are zeroed here.
    const uint64_t covered = position < list.totalSectors ? std::min(count, list.totalSectors - position) : 0;
    if (covered < count)
        std::memset(buffer + covered * sectorBytes, 0, size_t(count - covered) * sectorBytes);
    uint64_t left = covered;
    uint8_t *out = buffer;
    size_t index = RunIndexAt(list, position);
    // index already names the run holding position. The skip branch steps past a run once position
    // reaches its end.
    while (left > 0 && index < list.runs.size()) {
        const NtfsRun &run = list.runs[index];
        const uint64_t runEnd = run.offset + run.length;
        if (position >= runEnd) {
            ++index;
            continue;
        }
        // Each piece ends at the run's end, at the sectors left, or at kMaxSectorsPerRead,
        // whichever comes first. So a long run takes several calls, and each count fits uint32_t.
        const uint64_t n = std::min({left, runEnd - position, kMaxSectorsPerRead});
        if (run.sparse) {
            std::memset(out, 0, size_t(n) * sectorBytes);
        } else if (!ReadAt(devicePath, run.start + (position - run.offset), uint32_t(n), out)) {
            // A failed piece only sets failed and the loop goes on. Later sectors still land at
            // their own offsets in buffer.
            failed = true;
        }
        position += n;
        left -= n;
        out += n * sectorBytes;
    }
    // covered is returned even after a failed read; callers learn of failures only through failed.
    return covered;
}


// The unnamed non-resident $DATA extent of a record that starts at a VCN.
bool FindDataExtent(const uint8_t *record, uint32_t recordSize, uint64_t vcn, std::u16string_view stream,
                    NtfsAttribute &found)
{
    // Takes the first $DATA attribute whose name matches, that is non-resident, and that starts at
    // vcn. A resident $DATA with the same name is passed over.
    NtfsAttributeWalk walk(record, recordSize);
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type == kNtfsAttrData && NtfsAttributeNameIs(record, a, stream) && a.IsNonResident() &&
            a.lowestVcn == vcn) {
            found = a;
            return true;
        }
    }
    return false;
}

using RecordTest = std::function<bool(uint32_t record)>;
using RecordReader = std::function<bool(uint32_t record, uint8_t *buffer)>;

// The runs of the $DATA named stream (empty: the unnamed one) of a base record: without an
// attribute list its own extent; with one, the extents it names in order, each one starting where the previous one ended; the
// first extent that is missing, damaged or not the file's own ends the list.
// first (when given) receives the header of the extent at VCN 0, whose sizes are the attribute's.
void BuildDataRuns(const uint8_t *base, uint32_t recordBytes, const char *devicePath, uint64_t partitionStart,
                   uint32_t sectorsPerCluster, bool baseNumberKnown, uint32_t baseNumber, const RecordTest &isBase,
                   const RecordReader &readRecord, NtfsRunList &out, NtfsAttribute *first = nullptr,
                   std::u16string_view stream = {})
{
    // out and first are reset first, so every early exit leaves them empty. The fallback at the
    // end relies on that when it tests out.Empty().
    out.Clear();
    if (first)
        *first = NtfsAttribute();
    std::vector<NtfsAttributeListEntry> entries, extents;
    // Only the lengths of the names are compared here. Entries of another stream whose name has
    // the same length get through and are sorted out below by FindDataExtent.
    if (ReadAttributeListEntries(base, recordBytes, devicePath, partitionStart, sectorsPerCluster, entries)) {
        for (const NtfsAttributeListEntry &e : entries) {
            if (e.type != kNtfsAttrData || e.nameLength != stream.size())
                continue;
            extents.push_back(e);
            if (extents.size() >= kAttributeListRefLimit)
                break;
        }
    }
    // Only the extent at VCN 0 sets compressionUnit.
    auto compression = [&](const NtfsAttribute &a) {
        if (a.lowestVcn == 0 && a.IsCompressed())
            out.compressionUnit = a.compressionUnit;
    };
    auto ownExtent = [&] {
        NtfsAttribute a;
        if (FindDataExtent(base, recordBytes, 0, stream, a)) {
            compression(a);
            if (first)
                *first = a;
            DecodeAttributeRuns(base, a, out, partitionStart, sectorsPerCluster);
        }
    };
    // With no attribute list, or a list that names no $DATA of this name length, the base record's
    // extent at VCN 0 is the only source.
    if (extents.empty()) {
        ownExtent();
        return;
    }
    // One buffer serves every extension record in turn.
    std::vector<uint8_t> extension(recordBytes);
    // nextVcn is where the next extent must start. Example: a first extent of 100 clusters sets it
    // to 100, so only an entry with lowestVcn 100 is taken next.
    uint64_t nextVcn = 0;
    for (const NtfsAttributeListEntry &e : extents) {
        // For the unnamed stream, a name length of 0 already singles out its entries, so a gap
        // means an extent is missing. For a named stream, an entry further on may belong to
        // another stream and is skipped instead.
        if (e.lowestVcn < nextVcn || (!stream.empty() && e.lowestVcn > nextVcn))
            continue;  // an entry for an extent already taken, or of another stream
        if (e.lowestVcn > nextVcn)
            break;     // an extent is missing: later runs would land at the wrong place
        const uint8_t *record = base;
        // Extents held in the base record are read from base itself. Every other record is fetched
        // through readRecord and must pass the FILE test before fixup.
        if (!isBase(e.record)) {
            uint8_t *buffer = extension.data();
            if (!readRecord(e.record, buffer) || !IsNtfsFileRecord(buffer, recordBytes))
                break;
            ApplyNtfsFixup(buffer, recordBytes);
            if (baseNumberKnown && !BelongsToBaseRecord(buffer, recordBytes, baseNumber, base, recordBytes))
                break;  // reused by another file
            record = buffer;
        }
        NtfsAttribute a;
        if (!FindDataExtent(record, recordBytes, e.lowestVcn, stream, a)) {
            if (!stream.empty())
                continue;  // the extent of another stream of a name as long
            break;
        }
        compression(a);
        if (first && e.lowestVcn == 0)
            *first = a;
        uint64_t clusters = 0;
        // clusters counts every cluster decoded from this extent, sparse ones included. An
        // incomplete decode or an empty extent stops the walk, because nothing after it could be
        // placed.
        const NtfsRunsEnd end = DecodeAttributeRuns(record, a, out, partitionStart, sectorsPerCluster, &clusters);
        nextVcn += clusters;
        if (end != NtfsRunsEnd::Complete || clusters == 0)
            break;
    }
    if (out.Empty())
        ownExtent();  // a list that names no usable first extent: the record's own one
}

// Sectors that hold bytes of data.
uint64_t SectorsOf(uint64_t bytes)
{
    const uint64_t sectorBytes = SectorBytes();
    // Rounds up: 1000 bytes with 512-byte sectors give 1 + 1 = 2 sectors.
    return bytes / sectorBytes + (bytes % sectorBytes != 0);
}

uint32_t RecordBytes(uint32_t sectorsPerRecord)
{
    const uint64_t bytes = uint64_t(sectorsPerRecord) * SectorBytes();
    // Records over 1 MiB, and a sectorsPerRecord of 0, give 0, which each caller here treats as
    // nothing to read. The cap also keeps the size within uint32_t.
    return bytes > (uint64_t(1) << 20) ? 0 : uint32_t(bytes);
}

} // namespace

// Drops the runs that start at or past sectors and shortens the last one kept. A list already
// within sectors is left alone. Example: two runs of 8 at offsets 0 and 8, cut at 10, keep both,
// the second shortened to 2, for a total of 10.
void CutRunsAt(NtfsRunList &list, uint64_t sectors)
{
    if (list.totalSectors <= sectors)
        return;
    size_t keep = 0;
    while (keep < list.runs.size() && list.runs[keep].offset < sectors)
        ++keep;
    list.runs.resize(keep);
    if (keep > 0) {
        NtfsRun &last = list.runs.back();
        last.length = std::min(last.length, sectors - last.offset);
    }
    list.totalSectors = keep > 0 ? list.runs.back().offset + list.runs.back().length : 0;
}

// Keeps runs until the first sparse run, or the first run that starts before partitionStart or
// ends past partitionEnd; that run and all after it are dropped. A partitionEnd of 0 skips the end
// check. A run that overlaps earlier ones becomes a hole rather than ending the list. The list is
// then cut to dataSectors and to the volume's length when each is known.
void BoundMftRunList(NtfsRunList &list, uint64_t dataSectors, uint64_t partitionStart, uint64_t partitionEnd)
{
    // Sectors taken by the runs kept so far, as [start, end) keyed by start; no two overlap.
    std::map<uint64_t, uint64_t> taken;
    size_t keep = 0;
    for (; keep < list.runs.size(); ++keep) {
        NtfsRun &run = list.runs[keep];
        if (run.sparse || run.start < partitionStart || (partitionEnd && run.start + run.length > partitionEnd))
            break;
        const uint64_t end = run.start + run.length;
        // lower_bound gives the first taken range starting at or after run.start. The range before
        // it may still reach past run.start. Example: with [100,200) taken, a run [150,160) finds
        // no next range, but the previous range ends at 200, which is above 150, so it overlaps.
        auto next = taken.lower_bound(run.start);
        const bool overlaps = (next != taken.end() && next->first < end) ||
                              (next != taken.begin() && std::prev(next)->second > run.start);
        if (overlaps) {
            // The same sectors again: kept as a hole, so that the records after it keep their numbers.
            run.start = 0;
            run.sparse = true;
        } else if (run.length > 0) {
            // Zero-length runs are not recorded, so they can never overlap later runs.
            taken.emplace(run.start, end);
        }
    }
    list.runs.resize(keep);
    list.totalSectors = keep > 0 ? list.runs.back().offset + list.runs.back().length : 0;
    if (dataSectors)
        CutRunsAt(list, dataSectors);
    if (partitionEnd > partitionStart)
        CutRunsAt(list, partitionEnd - partitionStart);
}

// Keeps runs until the first non-sparse run that lies outside the partition, or whose length,
// added to the earlier non-sparse ones, would exceed the volume's sector count. Sparse runs are
// kept and not counted. A partition whose end is not past its start leaves the list untouched.
void BoundFileRunList(NtfsRunList &list, uint64_t partitionStart, uint64_t partitionEnd)
{
    if (partitionEnd <= partitionStart)
        return;
    const uint64_t volumeSectors = partitionEnd - partitionStart;
    uint64_t held = 0;
    size_t keep = 0;
    for (; keep < list.runs.size(); ++keep) {
        const NtfsRun &run = list.runs[keep];
        if (run.sparse)
            continue;
        // Each test subtracts from a value known to be larger, so no sum can overflow. run.length
        // > partitionEnd - run.start stands for start + length > partitionEnd. held never exceeds
        // volumeSectors.
        if (run.start < partitionStart || run.start >= partitionEnd || run.length > partitionEnd - run.start ||
            run.length > volumeSectors - held)
            break;
        held += run.length;
    }
    list.runs.resize(keep);
    list.totalSectors = keep > 0 ? list.runs.back().offset + list.runs.back().length : 0;
}

// limit is left as it was, so a capped list stays capped after Clear.
void NtfsRunList::Clear()
{
    runs.clear();
    totalSectors = 0;
    full = false;
    compressionUnit = 0;
}

// Returns 1 when the run is added. Returns 0 when the limit is reached, when the total would
// overflow, or when allocation fails, and each of these sets full. offset is the total before the
// run, and a sparse run stores start 0.
int AppendRun(NtfsRunList &list, uint64_t start, uint64_t length, bool sparse)
{
    if (list.runs.size() >= list.limit || length > UINT64_MAX - list.totalSectors) {
        list.full = true;
        return 0;
    }
    try {
        NtfsRun run;
        run.start = sparse ? 0 : start;
        run.length = length;
        run.offset = list.totalSectors;
        run.sparse = sparse;
        list.runs.push_back(run);
    } catch (const std::bad_alloc &) {
        list.full = true;
        return 0;
    }
    list.totalSectors += length;
    return 1;
}

// Decodes mapping pairs from pairsOffset up to endOffset, clipped to length. In each header byte,
// the low nibble gives the size of the cluster count and the high nibble the size of a signed LCN
// delta; a delta size of 0 marks a sparse run. Runs are stored in sectors, with partitionStart
// added. A 0 header or reaching end exactly gives Complete, a bad header or overflow gives
// Malformed, and a refused append gives Full. clusters receives the clusters decoded before the
// stop.
NtfsRunsEnd DecodeDataRuns(const uint8_t *record, size_t length, NtfsRunList &list, uint64_t partitionStart,
                           uint32_t pairsOffset, uint32_t endOffset, uint32_t sectorsPerCluster, uint64_t *clusters)
{
    uint64_t decoded = 0;
    auto finish = [&](NtfsRunsEnd end) {
        if (clusters)
            *clusters = decoded;
        return end;
    };
    if (!record || sectorsPerCluster == 0)
        return finish(NtfsRunsEnd::Malformed);
    const size_t end = std::min<size_t>(endOffset, length);
    ByteReader r(record, end);
    size_t p = pairsOffset;
    int64_t lcn = 0;
    for (;;) {
        // p passes end only when pairsOffset already lies past it. The size check below keeps
        // every later p within end.
        if (p >= end)
            return finish(p == end ? NtfsRunsEnd::Complete : NtfsRunsEnd::Malformed);
        const uint8_t header = r.u8(p);
        if (header == 0)
            return finish(NtfsRunsEnd::Complete);
        const unsigned lengthBytes = header & 0x0F, offsetBytes = header >> 4;
        // Example: header 0x21 means a 1-byte cluster count and a 2-byte delta, 4 bytes in all
        // with the header.
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || 1u + lengthBytes + offsetBytes > end - p)
            return finish(NtfsRunsEnd::Malformed);
        const uint64_t runClusters = r.uN(p + 1, lengthBytes);
        uint64_t sectors = 0;
        if (__builtin_mul_overflow(runClusters, uint64_t(sectorsPerCluster), &sectors) || sectors > kMaxRunSectors)
            return finish(NtfsRunsEnd::Malformed);
        int ok;
        if (offsetBytes == 0) {
            ok = AppendRun(list, 0, sectors, true);
        } else {
            // The delta is relative to the previous non-sparse run's LCN. Example: deltas 0x100
            // then -0x40 give LCNs 256 and 192. With 8 sectors per cluster and partitionStart
            // 2048, the second run starts at 2048 + 1536 = 3584.
            const int64_t delta = r.sN(p + 1 + lengthBytes, offsetBytes);
            int64_t next = 0;
            uint64_t start = 0;
            if (__builtin_add_overflow(lcn, delta, &next) || next < 0 ||
                __builtin_mul_overflow(uint64_t(next), uint64_t(sectorsPerCluster), &start) ||
                __builtin_add_overflow(start, partitionStart, &start) || start > UINT64_MAX - sectors)
                return finish(NtfsRunsEnd::Malformed);
            lcn = next;
            ok = AppendRun(list, start, sectors, false);
        }
        if (!ok)
            return finish(NtfsRunsEnd::Full);
        // decoded grows only after a run is appended, so on Full it leaves out the refused run.
        decoded += runClusters;
        p += 1u + lengthBytes + offsetBytes;
    }
}

// A resident attribute has no runs, so it counts as Malformed with 0 clusters. a.runsEnd serves as
// both the length and the end of the pairs.
NtfsRunsEnd DecodeAttributeRuns(const uint8_t *record, const NtfsAttribute &a, NtfsRunList &list,
                                uint64_t partitionStart, uint32_t sectorsPerCluster, uint64_t *clusters)
{
    if (!a.IsNonResident()) {
        if (clusters)
            *clusters = 0;
        return NtfsRunsEnd::Malformed;
    }
    return DecodeDataRuns(record, a.runsEnd, list, partitionStart, a.runsOffset, a.runsEnd, sectorsPerCluster,
                          clusters);
}

// Maps a position to an absolute sector. Returns false, with sector 0, for a position past the
// list or inside a sparse run. contiguous counts the sectors left in the run, this one included.
// Example: for a run at offset 8 with length 16 and start 5000, position 10 gives sector 5002 and
// 14 contiguous.
bool RunListSectorAt(const NtfsRunList &list, uint64_t position, uint64_t &sector, uint64_t *contiguous)
{
    sector = 0;
    const size_t index = RunIndexAt(list, position);
    if (index >= list.runs.size())
        return false;
    const NtfsRun &run = list.runs[index];
    if (run.sparse || position - run.offset >= run.length)
        return false;
    sector = run.start + (position - run.offset);
    if (contiguous)
        *contiguous = run.length - (position - run.offset);
    return true;
}

// Only the record's first sector is mapped; its later sectors may lie in the next run.
int RecordToSectorInRuns(uint64_t record, const NtfsRunList &runs, uint32_t sectorsPerRecord, uint64_t &sector)
{
    sector = 0;
    uint64_t position = 0;
    if (sectorsPerRecord == 0 || __builtin_mul_overflow(record, uint64_t(sectorsPerRecord), &position))
        return 0;
    return RunListSectorAt(runs, position, sector) ? 1 : 0;
}

// Uses the global MftRunList, so it can only succeed after LoadMftRunList has filled it.
int MftRecordToSector(uint64_t record, uint64_t &sector)
{
    return RecordToSectorInRuns(record, MftRunList, WorkingGeometry.SectorsPerMftRecord, sector);
}

// buffer must hold count records. Returns how many records lie wholly within the list's total; the
// records after them are zeroed. A record inside a sparse run reads as zeros and still counts.
uint32_t ReadMftRecords(const char *devicePath, const NtfsRunList &runs, uint32_t sectorsPerRecord, uint64_t first,
                        uint32_t count, uint8_t *buffer, bool *readFailed)
{
    if (readFailed)
        *readFailed = false;
    if (!buffer || count == 0 || sectorsPerRecord == 0)
        return 0;
    uint64_t position = 0;
    uint64_t available = 0;
    // Example: totalSectors 10, 2 sectors per record and first 3 give position 6 and available (10
    // - 6) / 2 = 2, so a count of 5 yields 2.
    if (!__builtin_mul_overflow(first, uint64_t(sectorsPerRecord), &position) && position < runs.totalSectors)
        available = (runs.totalSectors - position) / sectorsPerRecord;
    const uint32_t covered = uint32_t(std::min<uint64_t>(count, available));
    const size_t recordBytes = size_t(sectorsPerRecord) * SectorBytes();
    std::memset(buffer + size_t(covered) * recordBytes, 0, size_t(count - covered) * recordBytes);
    bool failed = false;
    if (covered)
        ReadThroughRuns(devicePath, runs, position, uint64_t(covered) * sectorsPerRecord, buffer, failed);
    if (readFailed)
        *readFailed = failed;
    return covered;
}

// Returns false when there is no attribute list, or when it is not resident and is either not
// non-resident or does not start at VCN 0. A non-resident list is decoded into at most
// kAttributeListRunLimit runs and read from the device. A failed read is not reported.
bool ReadAttributeListEntries(const uint8_t *record, uint32_t recordSize, const char *devicePath,
                              uint64_t partitionStart, uint32_t sectorsPerCluster,
                              std::vector<NtfsAttributeListEntry> &entries)
{
    entries.clear();
    NtfsAttribute a;
    if (!FindNtfsAttribute(record, recordSize, kNtfsAttrAttributeList, false, a))
        return false;
    auto keep = [&entries](const NtfsAttributeListEntry &e) {
        entries.push_back(e);
        return true;
    };
    if (a.IsResident()) {
        WalkAttributeListValue(record + a.valueOffset, a.valueLength, keep);
        return true;
    }
    if (!a.IsNonResident() || a.lowestVcn != 0)
        return false;
    NtfsRunList runs;
    runs.limit = kAttributeListRunLimit;
    DecodeAttributeRuns(record, a, runs, partitionStart, sectorsPerCluster);
    const size_t sectorBytes = SectorBytes();
    // A record not in use: its list is read to the end of its clusters, since a delete may have
    // shortened it over entries it left there; they still parse, and each extent they name is
    // checked where it is used.
    const bool inUse = ByteReader(record, recordSize).u16(0x16) & kNtfsRecordInUse;
    // For an in-use record the list ends at dataSize. Otherwise it ends at the larger of dataSize
    // and what both the allocation and the runs cover. Example: dataSize 300, allocatedSize 4096
    // and 8 runs sectors of 512 bytes give 4096 bytes.
    const uint64_t listed = inUse ? a.dataSize : std::max(a.dataSize, std::min(a.allocatedSize, runs.totalSectors *
                                                                                               SectorBytes()));
    const uint64_t bytes = std::min<uint64_t>(listed, kAttributeListByteLimit);
    // Rounds up to whole sectors. 0 bytes give 0 sectors and an empty list that still returns
    // true.
    const uint64_t sectors = (bytes + sectorBytes - 1) / sectorBytes;
    if (sectors == 0)
        return true;
    std::vector<uint8_t> value(size_t(sectors) * sectorBytes);
    bool failed = false;
    ReadThroughRuns(devicePath, runs, 0, sectors, value.data(), failed);
    WalkAttributeListValue(value.data(), size_t(bytes), keep);
    return true;
}

// Appends the record numbers named by the attribute list to the global ExtensionRecordRefs, up to
// kExtensionRecordCapacity. A non-resident list is read from the current device using the working
// geometry.
void CollectAttributeListRefs(const uint8_t *record, size_t length)
{
    if (ExtensionRecordCount >= kExtensionRecordCapacity)
        return;
    NtfsAttribute a;
    // Longer lengths are clamped to fit the 32-bit size FindNtfsAttribute takes.
    const uint32_t size = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length);
    if (!FindNtfsAttribute(record, size, kNtfsAttrAttributeList, false, a))
        return;
    if (a.IsResident()) {
        CollectAttributeListRefsInto(record, length, ExtensionRecordRefs, ExtensionRecordCount,
                                     kExtensionRecordCapacity);
        return;
    }
    std::vector<NtfsAttributeListEntry> entries;
    ReadAttributeListEntries(record, size, SourceSelection.CurrentDevicePath(), WorkingGeometry.ClusterBaseLba,
                             WorkingGeometry.SectorsPerCluster, entries);
    // Every entry is appended, whatever its type, repeats included.
    for (const NtfsAttributeListEntry &e : entries) {
        if (ExtensionRecordCount >= kExtensionRecordCapacity)
            break;
        ExtensionRecordRefs[ExtensionRecordCount++] = e.record;
    }
}

// Reads the record at recordSector and appends the record numbers of its list entries of the given
// type. refs never grows past kAttributeListRefLimit, counting what it already held.
void ReadAttributeListRefs(uint64_t recordSector, const char *devicePath, std::vector<uint32_t> &refs,
                           uint64_t partitionStart, uint32_t type, uint32_t sectorsPerCluster)
{
    const uint32_t sectorsPerRecord = WorkingGeometry.SectorsPerMftRecord;
    const uint32_t recordBytes = RecordBytes(sectorsPerRecord);
    if (!recordBytes || refs.size() >= kAttributeListRefLimit)
        return;
    std::vector<uint8_t> record(recordBytes);
    ReadAt(devicePath, recordSector, sectorsPerRecord, record.data());
    if (!IsNtfsFileRecord(record.data(), recordBytes))
        return;
    ApplyNtfsFixup(record.data(), recordBytes);
    std::vector<NtfsAttributeListEntry> entries;
    ReadAttributeListEntries(record.data(), recordBytes, devicePath, partitionStart, sectorsPerCluster, entries);
    for (const NtfsAttributeListEntry &e : entries) {
        if (refs.size() >= kAttributeListRefLimit)
            break;
        if (e.type == type)
            refs.push_back(e.record);
    }
}

// The list is emptied first, so every early return leaves it empty. BuildDataRuns treats record 0
// as the base. The result is bounded to $MFT's allocated size and to the volume before it is
// published.
void LoadMftRunList(uint64_t partitionStart, const char *devicePath, uint64_t mftLba, uint32_t sectorsPerCluster)
{
    MftRunList = NtfsRunList();
    const uint32_t sectorsPerRecord = WorkingGeometry.SectorsPerMftRecord;
    const uint32_t recordBytes = RecordBytes(sectorsPerRecord);
    if (!recordBytes || !sectorsPerCluster || mftLba == 0)
        return;
    std::vector<uint8_t> base(recordBytes);
    ReadAt(devicePath, mftLba, sectorsPerRecord, base.data());
    if (!IsNtfsFileRecord(base.data(), recordBytes))
        return;
    ApplyNtfsFixup(base.data(), recordBytes);

    NtfsRunList built;
    NtfsAttribute first;
    auto isBase = [](uint32_t record) { return record == 0; };
    // $MFT's own extension records lie in its first extent; before any run is known they are
    // found from mftLba.
    auto readRecord = [&](uint32_t record, uint8_t *buffer) {
        if (built.Empty()) {
            const uint64_t at = mftLba + uint64_t(record) * sectorsPerRecord;
            // The result of this read is not checked. BuildDataRuns tests the FILE signature on
            // whatever the buffer holds.
            ReadAt(devicePath, at, sectorsPerRecord, buffer);
            return true;
        }
        // built is the same list BuildDataRuns is filling, so each later extension record is found
        // through the extents decoded before it.
        return ReadMftRecords(devicePath, built, sectorsPerRecord, record, 1, buffer) == 1;
    };
    BuildDataRuns(base.data(), recordBytes, devicePath, partitionStart, sectorsPerCluster, true, 0, isBase,
                  readRecord, built, &first);
    // No record lies beyond $MFT's allocation; the runs never claim more than the volume.
    uint64_t last = SourceSelection.PartitionLastLba;
    // A last LBA at or before the start counts as unknown, so BoundMftRunList skips its end
    // checks.
    if (last && last <= partitionStart)
        last = 0;
    BoundMftRunList(built, SectorsOf(first.allocatedSize), partitionStart, last);
    MftRunList = std::move(built);
}

void CarvedRecordIndex::Clear(const char *devicePath)
{
    // A null path is stored as an empty one. Swapping with a temporary frees the vector's memory
    // as well as its elements.
    device_ = devicePath ? devicePath : "";
    std::vector<NtfsRecordCopy>().swap(records_);
    sealed_ = false;
}

// Sorted runs of the added records merged, more sorted whole.
constexpr size_t kMergedRuns = 64;

// Sorts records_ by number, then sector, and marks the index usable. With at most kMergedRuns
// sorted runs, neighbours are merged pairwise in rounds; otherwise the whole vector is sorted.
// Example: bounds 0, 5, 9, 12 and 20 first merge [0,9) and [9,20), then merge those two.
void CarvedRecordIndex::Seal()
{
    const auto byNumber = [](const NtfsRecordCopy &x, const NtfsRecordCopy &y) {
        return x.number != y.number ? x.number < y.number : x.sector < y.sector;
    };
    // The scan adds each MFT's records in order: a few sorted runs, merged; many are sorted.
    std::vector<size_t> bounds{0};
    // The search stops as soon as there are more runs than kMergedRuns, which is enough to choose
    // the full sort.
    for (size_t i = 1; i < records_.size() && bounds.size() <= kMergedRuns; ++i)
        if (byNumber(records_[i], records_[i - 1]))
            bounds.push_back(i);
    if (bounds.size() > kMergedRuns) {
        std::sort(records_.begin(), records_.end(), byNumber);
    } else {
        bounds.push_back(records_.size());
        while (bounds.size() > 2) {
            std::vector<size_t> merged{0};
            for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
                // When the count of runs is odd, the last run has no partner. Its merge is empty
                // and it carries into the next round unchanged.
                const size_t end = k + 2 < bounds.size() ? bounds[k + 2] : bounds[k + 1];
                std::inplace_merge(records_.begin() + ptrdiff_t(bounds[k]), records_.begin() + ptrdiff_t(bounds[k + 1]),
                                   records_.begin() + ptrdiff_t(end), byNumber);
                merged.push_back(end);
            }
            bounds.swap(merged);
        }
    }
    sealed_ = true;
}

// Returns at most kAttributeListRefLimit sectors, nearest to near first. Copies at equal distances
// come in no set order.
std::vector<uint64_t> CarvedRecordIndex::Sectors(const char *devicePath, uint32_t number, uint64_t near) const
{
    std::vector<uint64_t> out;
    if (!sealed_ || !devicePath || device_ != devicePath)
        return out;
    // Every copy of the number, then the nearest ones kept.
    auto it = std::lower_bound(records_.begin(), records_.end(), number,
                               [](const NtfsRecordCopy &r, uint32_t n) { return r.number < n; });
    for (; it != records_.end() && it->number == number; ++it)
        out.push_back(it->sector);
    const size_t keep = std::min<size_t>(out.size(), kAttributeListRefLimit);
    std::partial_sort(out.begin(), out.begin() + ptrdiff_t(keep), out.end(), [near](uint64_t a, uint64_t b) {
        return (a > near ? a - near : near - a) < (b > near ? b - near : near - b);
    });
    out.resize(keep);
    return out;
}

// Accepts a candidate that has the FILE signature, carries number as its own number (when it holds
// one), and passes accept. Tries the $MFT runs first, then the carved copies nearest nearSector,
// then the sector found by counting records from nearNumber. buffer holds the last candidate
// tried.
bool FindFileRecord(const char *devicePath, uint32_t number, uint32_t nearNumber, uint64_t nearSector,
                    uint32_t sectorsPerRecord, uint8_t *buffer, const std::function<bool(const uint8_t *)> &accept,
                    uint64_t *sector)
{
    const uint32_t recordBytes = RecordBytes(sectorsPerRecord);
    if (!recordBytes || !buffer)
        return false;
    auto check = [&](uint64_t at) {
        if (!IsNtfsFileRecord(buffer, recordBytes))
            return false;
        ApplyNtfsFixup(buffer, recordBytes);
        uint32_t own = 0;
        if (NtfsRecordNumber(buffer, recordBytes, own) && own != number)
            return false;
        if (accept && !accept(buffer))
            return false;
        if (sector)
            *sector = at;
        return true;
    };
    auto take = [&](uint64_t at) {
        std::memset(buffer, 0, recordBytes);
        ReadAt(devicePath, at, sectorsPerRecord, buffer);
        return check(at);
    };
    uint64_t at = 0;
    // The record is read through the runs, so a record split across two runs is still read whole.
    if (RecordToSectorInRuns(number, MftRunList, sectorsPerRecord, at) &&
        ReadMftRecords(devicePath, MftRunList, sectorsPerRecord, number, 1, buffer) == 1 && check(at))
        return true;
    for (const uint64_t carved : CarvedRecords.Sectors(devicePath, number, nearSector))
        if (take(carved))
            return true;
    // Counted from the record whose place is known.
    const int64_t step = (int64_t(number) - int64_t(nearNumber)) * int64_t(sectorsPerRecord);
    if (step == 0 || (step < 0 && uint64_t(-step) > nearSector))
        return false;
    at = nearSector + uint64_t(step);
    const uint64_t first = SourceSelection.PartitionStartLba, last = SourceSelection.PartitionLastLba;
    // The guess must fall within the source partition. A last LBA of 0 means no end check.
    if (at < first || (last && at + sectorsPerRecord > last))
        return false;
    return take(at);
}

namespace {

// The runs of ReadFileDataRuns from the record's bytes in base (recordBytes, as read).
void RunsOfReadRecord(uint64_t partitionStart, const char *devicePath, uint64_t recordSector,
                      std::vector<uint8_t> &base, NtfsRunList &runs, uint32_t sectorsPerCluster, NtfsDataFound *found,
                      uint32_t sectorsPerRecord, std::u16string_view stream)
{
    const uint32_t recordBytes = uint32_t(base.size());
    if (!IsNtfsFileRecord(base.data(), recordBytes))
        return;
    ApplyNtfsFixup(base.data(), recordBytes);

    uint32_t number = 0;
    // Without its own number, the base is recognized by mapping record numbers through MftRunList
    // to recordSector. Extensions are then read only through MftRunList, and BuildDataRuns skips
    // the ownership check.
    const bool numberKnown = NtfsRecordNumber(base.data(), recordBytes, number);
    auto isBase = [&](uint32_t record) {
        if (numberKnown)
            return record == number;
        uint64_t sector = 0;
        return MftRecordToSector(record, sector) && sector == recordSector;
    };
    auto readRecord = [&](uint32_t record, uint8_t *buffer) {
        if (!numberKnown)
            return ReadMftRecords(devicePath, MftRunList, sectorsPerRecord, record, 1, buffer) == 1;
        // With the number known, FindFileRecord searches for each extension, counting from this
        // record. An extension is accepted only when it belongs to this record.
        return FindFileRecord(devicePath, record, number, recordSector, sectorsPerRecord, buffer,
                              [&](const uint8_t *extension) {
                                  return BelongsToBaseRecord(extension, recordBytes, number, base.data(), recordBytes);
                              });
    };
    NtfsAttribute first;
    BuildDataRuns(base.data(), recordBytes, devicePath, partitionStart, sectorsPerCluster, numberKnown, number,
                  isBase, readRecord, runs, &first, stream);
    // Runs beyond the allocated size belong to no data of the file.
    if (first.IsNonResident()) {
        CutRunsAt(runs, SectorsOf(first.allocatedSize));
        if (found) {
            found->sized = true;
            found->dataSize = first.dataSize;
        }
    }
}

// Clears what the runs give; the record's size in bytes, 0 when there is nothing to read.
uint32_t StartRuns(NtfsRunList &runs, NtfsDataFound *found, uint32_t &sectorsPerRecord, uint32_t sectorsPerCluster)
{
    // A sectorsPerRecord of 0 is replaced by the working geometry's value, and the caller sees the
    // new value. A sectorsPerCluster of 0 also gives 0.
    runs.Clear();
    if (found)
        *found = NtfsDataFound();
    if (sectorsPerRecord == 0)
        sectorsPerRecord = WorkingGeometry.SectorsPerMftRecord;
    return sectorsPerCluster ? RecordBytes(sectorsPerRecord) : 0;
}

} // namespace

// runs and found are cleared even when nothing can be read. The record is read from the device
// into its own buffer.
void ReadFileDataRuns(uint64_t partitionStart, const char *devicePath, uint64_t recordSector, NtfsRunList &runs,
                      uint32_t sectorsPerCluster, NtfsDataFound *found, uint32_t sectorsPerRecord,
                      std::u16string_view stream)
{
    const uint32_t recordBytes = StartRuns(runs, found, sectorsPerRecord, sectorsPerCluster);
    if (!recordBytes)
        return;
    std::vector<uint8_t> base(recordBytes);
    ReadAt(devicePath, recordSector, sectorsPerRecord, base.data());
    RunsOfReadRecord(partitionStart, devicePath, recordSector, base, runs, sectorsPerCluster, found, sectorsPerRecord,
                     stream);
}

void FileDataRunsOfRecord(uint64_t partitionStart, const char *devicePath, uint64_t recordSector,
                          const uint8_t *record, NtfsRunList &runs, uint32_t sectorsPerCluster, NtfsDataFound *found,
                          uint32_t sectorsPerRecord, std::u16string_view stream)
{
    const uint32_t recordBytes = StartRuns(runs, found, sectorsPerRecord, sectorsPerCluster);
    if (!recordBytes)
        return;
    // The caller's record is copied because fixup changes the bytes. record must hold at least the
    // record size.
    std::vector<uint8_t> base(record, record + recordBytes);
    RunsOfReadRecord(partitionStart, devicePath, recordSector, base, runs, sectorsPerCluster, found, sectorsPerRecord,
                     stream);
}
