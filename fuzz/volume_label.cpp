// Volume labels: the input as a FAT and an exFAT root directory and as an NTFS $Volume record.
#include "FuzzSupport.h"
#include "engine/VolumeLabel.h"
#include "engine/ntfs/NtfsRecord.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    FatDirectoryLabel(data, size);
    ExFatDirectoryLabel(data, size);
    std::vector<uint8_t> record(data, data + size);
    ApplyNtfsFixup(record.data(), record.size());
    NtfsRecordVolumeName(record.data(), record.size());
    return 0;
}
