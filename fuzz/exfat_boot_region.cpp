// An exFAT boot region: the boot sector alone, the whole region with its checksum, and the
// geometry made of it; its first sector as a boot sector the partition search meets.
#include "FuzzSupport.h"
#include "engine/exfat/ExFatBootSector.h"
#include "engine/exfat/ExFatPartitionScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 12 * 4096)
        return 0;
    const std::vector<uint8_t> region = WholeSectors(data, size);
    ExFatBootSector b;
    if (ParseExFatBootSector(region.data(), region.size(), b) == ExFatBootStatus::Ok)
        ExFatBootChecksum(region.data(), region.size(), b.BytesPerSector());
    if (ParseExFatBootRegion(region.data(), region.size(), b) == ExFatBootStatus::Ok) {
        for (uint32_t source : {512u, 4096u, 3000u}) {
            for (uint64_t start : {uint64_t(0), uint64_t(2048), UINT64_MAX - 100}) {
                VolumeGeometry g;
                ExFatGeometry(b, start, source, g);
            }
        }
    }
    for (uint64_t t : {uint64_t(0), uint64_t(2048), UINT64_MAX - 1}) {
        ExFatBootFound found;
        ParseExFatBootCandidate(region.data(), region.size(), t, found);
    }
    return 0;
}
