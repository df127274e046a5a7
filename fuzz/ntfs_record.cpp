// An MFT record or an index buffer: the fix-up, the attribute walk, the finders (a removed name
// left behind too), the runs of every non-resident attribute and a file's data runs.
#include "FuzzSupport.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    std::vector<uint8_t> record(data, data + size);
    // The fix-up works in place on a copy because data is const. Every later call here reads the
    // fixed-up bytes.
    ApplyNtfsFixup(record.data(), record.size());
    const uint8_t *r = record.data();
    const uint32_t length = uint32_t(record.size());

    NtfsAttributeWalk walk(r, length);
    NtfsAttribute a;
    char16_t name[kNtfsNameUnits];
    while (walk.Next(a)) {
        uint32_t parent = 0;
        if (a.type == kNtfsAttrFileName)
            ReadNtfsFileNameValue(r, a, name, parent);
        if (a.IsNonResident()) {
            NtfsRunList runs;
            uint64_t clusters = 0;
            // clusters receives the run list's length in clusters, which RunListSectorAt then
            // takes as its bound.
            DecodeAttributeRuns(r, a, runs, 2048, 8, &clusters);
            uint64_t sector = 0;
            RunListSectorAt(runs, clusters, sector);
        }
    }
    uint64_t t1 = 0, t2 = 0, t3 = 0, size64 = 0;
    uint32_t parent = 0, offset = 0;
    // Tries each of the four values 0 to 3 of ns with both finders, reusing the same
    // out-parameters.
    for (uint8_t ns = 0; ns < 4; ++ns) {
        FindFileNameAttribute(r, length, name, parent, t1, t2, t3, ns);
        FindFileNameAttributeFixedSize(r, length, name, parent, t1, t2, t3, ns);
    }
    NtfsRecordSize(r, length);
    uint32_t number = 0;
    NtfsRecordNumber(r, length, number);
    FindDataAttribute(r, length, offset);
    GetDataAttributeSize(r, length, size64);
    GetDataAttributeSizeFixedSize(r, length, size64);
    FindI30IndexRoot(r, kNtfsAttrIndexRoot, length);
    FindI30IndexAllocation(r, kNtfsAttrIndexAllocation, length);
    GetI30RootParentRecord(r, length);
    GetI30AllocationLcn(r, length);
    uint64_t vcn = 0;
    GetIndxParentRecord(r, length, parent, vcn);
    uint32_t refs[kExtensionRecordCapacity];
    uint32_t count = 0;
    CollectAttributeListRefsInto(r, length, refs, count, kExtensionRecordCapacity);

    NtfsRecordSummary summary;
    // Names are read only from a record that SummarizeMftRecord accepts. Zero offsets are skipped,
    // and reads are bounded by summary.recordSize rather than by the input length.
    if (SummarizeMftRecord(r, length, summary)) {
        uint32_t units = 0;
        for (uint32_t at : summary.fileNameOffset)
            if (at)
                ReadFileNameAt(r, summary.recordSize, at, name, parent, &units);
        PreferredFileNameOffset(summary);
    }
    ReadLeftOverFileName(r, length, name, parent, t1, t2, t3);
    // GetMftFileName is given its own copy of the raw input, so it works on the bytes before the
    // fix-up and anything it writes leaves record unchanged.
    std::vector<uint8_t> copy(data, data + size);
    GetMftFileName(copy.data(), copy.size(), t1, t2, t3, parent, name);
    // A file's data runs from the record as read (no device: no extension record is found).
    if (size >= 1024) {
        NtfsRunList runs;
        NtfsDataFound found;
        // Passes the raw input, not the fixed-up record. The check size >= 1024 guarantees at
        // least 1,024 bytes are there to read.
        FileDataRunsOfRecord(2048, nullptr, 4096, data, runs, 8, &found, 2);
    }
    return 0;
}
