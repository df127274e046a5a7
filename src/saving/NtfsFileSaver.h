// Writes one file found on an NTFS volume from the source's sectors: its resident value, or its
// data runs (holes as zeros), compression unit by compression unit when it is compressed.
#pragma once
#include "saving/SavingWalk.h"

#include <optional>
#include <string_view>

// The modification time restored for an NTFS FILETIME (UTC, 100 ns since 1601): the same
// moment as a Unix time; none for a FILETIME of 0.
std::optional<timespec> NtfsModifiedTime(const RecordTime &filetime);

// Writes the file whose MFT record lies at recordSector into folder under name (a SafeFileName;
// a rename rewrites it). size is the file's recorded size; t1 its modification FILETIME.
// Reads the record (SectorsPerMftRecord sectors of WorkingGeometry; for an extension record the
// base record it belongs to, found by FindFileRecord), then the resident value within the
// attribute's bounds, or the runs through ReadFileDataRuns (SelectedGeometry's ClusterBaseLba,
// WorkingGeometry's SectorsPerCluster), bounded on the volume by BoundFileRunList (SelectedGeometry's
// ClusterBaseLba to PartitionLastLba). A file of size 0 gives an empty target unless its record
// holds no data of its own and names other records: then its size comes from them, and when they
// cannot be found it counts as unreadable and gets none. A record that is not a FILE record, or
// whose data cannot be found, gives none. Runs that end before size (an extension record not
// found, or a run outside the volume), and a compressed unit that cannot be decompressed (written as zeros), make the file
// count as unreadable.
// stream names a named $DATA stream to write instead of the unnamed one.
ExtractResult SaveNtfsFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t recordSector,
                           const RecordTime &t1, const ExtractOptions &options, std::u16string_view stream = {});
