// The named $DATA streams of an NTFS file, listed beside it as files named "host:stream".
#pragma once
#include "engine/Records.h"

#include <cstdint>

struct NtfsRecordSummary;

// Adds a file candidate of kind kNtfsStreamFileKind after host for every named stream whose size
// the base record rec (fixed up, summarized in s) holds, with host's folder, record, sector, times
// and deleted mark; none for the volume's own files. How many were added.
uint32_t AddNtfsStreamCandidatesOf(const uint8_t *rec, const NtfsRecordSummary &s, const FileCandidate &host);
