// An NTFS boot sector, and the sectors of its $MFT and mirror clusters.
#include "FuzzSupport.h"
#include "engine/ntfs/NtfsBootSector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    const std::vector<uint8_t> sector = WholeSectors(data, std::min<size_t>(size, 4096));
    NtfsBootSector boot;
    // Parsing with 4096 as the last argument must give one-sector records of 4,096 bytes. Any
    // other result traps, so the fuzzer reports it as a crash.
    if (ParseNtfsBootSector(sector.data(), sector.size(), boot, 4096) == BootSectorStatus::Ok &&
        (boot.MftRecordSectors != 1 || boot.MftRecordBytes != 4096))
        __builtin_trap();
    if (ParseNtfsBootSector(sector.data(), sector.size(), boot) == BootSectorStatus::Ok) {
        // UINT64_MAX - 100 as the start makes the start plus a cluster's sector offset wrap, which
        // tests how NtfsClusterSector handles overflow.
        for (uint64_t start : {uint64_t(0), uint64_t(2048), UINT64_MAX - 100}) {
            NtfsClusterSector(boot.MftCluster, boot.SectorsPerCluster, start, 0);
            NtfsClusterSector(boot.MftMirrorCluster, boot.SectorsPerCluster, start, start + 1000000);
        }
    }
    return 0;
}
