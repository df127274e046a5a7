// Writes a file found by its content: the run of sectors from its first sector, size bytes.
#pragma once
#include "saving/SavingWalk.h"

// Writes the size bytes from firstSector on into folder under name (a SafeFileName; a rename
// rewrites it). The file keeps the time the system gives it.
ExtractResult SaveCarvedFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t firstSector,
                             const ExtractOptions &options);
