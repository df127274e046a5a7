// exFAT directory bytes: every entry and entry set, at every entry offset, and the records the
// sets make.
#include "FuzzSupport.h"
#include "engine/exfat/ExFatDeletedScan.h"
#include "engine/exfat/ExFatEntries.h"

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
    ForEachExFatSet(data, size, [](const ExFatEntrySet &s, size_t) { AddExFatRecord(s, 7, false); });
    FreeFolderRecords();
    FreeFileRecords();
    return 0;
}
