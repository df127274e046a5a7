// Writes one file found on an exFAT volume from the source's clusters: contiguous when its
// entry says NoFatChain, else along its chain in the FAT (a live file's as far as it goes, to its
// first repeat or its end, the file counted unreadable when that is shorter than its size), else
// (a deleted file whose chain is gone) contiguous from its first cluster. The bytes up to the
// valid data length come from the clusters, the rest up to the data length are zeros. A file of
// some bytes without a first cluster has no data: it is saved empty and counted unreadable.
#pragma once
#include "engine/Records.h"
#include "saving/SavingWalk.h"

#include <optional>

// The modification time restored for an exFAT timestamp as a record keeps it (ExFatRecordTimes):
// its 10 ms units added; with a valid UTC offset the time is taken at that offset, else as the
// machine's local time. None for a date or time that is not valid.
std::optional<timespec> ExFatModifiedTime(const RecordTime &time);

// Writes the file of size bytes (the last unwritten of them zeros) that starts at firstCluster
// into folder under name (a SafeFileName; a rename rewrites it), with the times of its set.
ExtractResult SaveExFatFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t unwritten,
                            uint32_t firstCluster, const RecordTimes &times, const ExtractOptions &options);
