// The deleted-data scan of exFAT (ExFatDeletedScanThreadProc, declared in ScanWorkers.h): reads
// the root directory and then every folder found, live or deleted, entry set by entry set, and
// lists each file and folder under the folder it was found in (records as the FAT scans make
// them: id = first cluster, times by ExFatRecordTimes, recordSector = the bytes past the valid
// data length). Everything found inside a deleted folder is marked deleted. Each folder's
// first cluster is read once.
#pragma once
#include "engine/exfat/ExFatEntries.h"
#include "platform/FunctionRef.h"

#include <cstddef>
#include <cstdint>

// Every file entry set of a directory's bytes, in order (bitmap, up-case table, label and
// damaged sets passed over); offset: the set's byte offset. Returns the sets found.
uint32_t ForEachExFatSet(const uint8_t *data, size_t size, FunctionRef<void(const ExFatEntrySet &, size_t)> fn);

// Adds the record of one set found in folder parent (deleted also when inDeleted); the folder
// record for a folder, else null. A folder without a first cluster is not listed.
struct FolderRecord;
FolderRecord *AddExFatRecord(const ExFatEntrySet &set, uint32_t parent, bool inDeleted, int16_t partitionKey = 0);
