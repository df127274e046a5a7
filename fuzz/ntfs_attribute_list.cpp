// An $ATTRIBUTE_LIST value: resident in a record, and non-resident with its runs on the source.
#include "FuzzSupport.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    size_t entries = 0;
    WalkAttributeListValue(data, size, [&entries](const NtfsAttributeListEntry &) {
        ++entries;
        return true;
    });
    // The same bytes as a record whose attribute list may live on the source (the input again).
    UseBytesAsSource(data, size);
    std::vector<uint8_t> record = WholeSectors(data, std::min<size_t>(size, 4096));
    ApplyNtfsFixup(record.data(), record.size());
    std::vector<NtfsAttributeListEntry> list;
    ReadAttributeListEntries(record.data(), uint32_t(record.size()), "fuzz", 0, 1, list);
    return 0;
}
