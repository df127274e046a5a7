// exFAT directory bytes: every entry and entry set, at every entry offset, and the records the
// sets make. The sets found a batch at a time are those found stepping entry by entry.
#include "FuzzSupport.h"
#include "engine/exfat/ExFatDeletedScan.h"
#include "engine/exfat/ExFatEntries.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    ExFatEntrySet set;
    for (size_t at = 0; at + kExFatEntryBytes <= size; at += kExFatEntryBytes) {
        uint32_t consumed = 0;
        if (ParseExFatEntry(data, size, at, set, consumed) == ExFatEntryKind::FileSet)
            ExFatRecordTimes(set);
    }
    std::vector<size_t> stepped;
    for (size_t at = 0; at + kExFatEntryBytes <= size;) {
        uint32_t consumed = 1;
        if (ParseExFatEntry(data, size, at, set, consumed) == ExFatEntryKind::FileSet)
            stepped.push_back(at);
        at += size_t(consumed) * kExFatEntryBytes;
    }
    std::vector<size_t> found;
    ForEachExFatSet(data, size, [&found](const ExFatEntrySet &s, size_t at) {
        found.push_back(at);
        AddExFatRecord(s, 7, false);
    });
    if (found != stepped)
        __builtin_trap();
    FreeFolderRecords();
    FreeFileRecords();
    return 0;
}
