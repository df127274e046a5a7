// Writes a file found by its content: the run of sectors from its first sector, size bytes, or
// two runs with a gap between them.
#pragma once
#include "saving/SavingWalk.h"

#include <optional>
#include <time.h>

// Writes the size bytes from firstSector on into folder under name (a SafeFileName; a rename
// rewrites it), with the time modified (none: the time the system gives it). With headSectors
// not 0, the file is those sectors from firstSector, then the rest from gapSectors after them.
ExtractResult SaveCarvedFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t firstSector,
                             uint32_t headSectors, uint32_t gapSectors, const std::optional<timespec> &modified,
                             const ExtractOptions &options);
