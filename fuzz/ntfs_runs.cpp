// Mapping pairs decoded into a run list, the bounds of $MFT's and of a file's run list, and
// record lookups.
#include "FuzzSupport.h"
#include "engine/ntfs/NtfsRuns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size < 2 || size > 64 * 1024)
        return 0;
    // The first byte picks the cluster size, the rest are the pairs.
    const uint32_t sectorsPerCluster = 1u << (data[0] & 7);
    NtfsRunList runs;
    uint64_t clusters = 0;
    DecodeDataRuns(data + 1, size - 1, runs, 2048, 0, uint32_t(size - 1), sectorsPerCluster, &clusters);
    uint64_t sector = 0;
    for (uint64_t record : {uint64_t(0), uint64_t(5), clusters, runs.totalSectors / 2})
        RecordToSectorInRuns(record, runs, 2, sector);
    NtfsRunList bounded = runs;
    BoundMftRunList(bounded, clusters * sectorsPerCluster / 2, 2048, 2048 + (uint64_t(1) << 20));
    if (bounded.totalSectors > (uint64_t(1) << 20))
        __builtin_trap();
    NtfsRunList file = runs;
    BoundFileRunList(file, 2048, 2048 + (uint64_t(1) << 20));
    uint64_t held = 0;
    for (const NtfsRun &run : file.runs) {
        if (!run.sparse && (run.start < 2048 || run.start + run.length > 2048 + (uint64_t(1) << 20)))
            __builtin_trap();
        held += run.sparse ? 0 : run.length;
    }
    if (held > (uint64_t(1) << 20))
        __builtin_trap();
    CutRunsAt(runs, clusters);
    return 0;
}
