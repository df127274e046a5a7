// The one path through which the source is read, and its writing counterpart for imaging.
#pragma once
#include <cstdint>

// Reads count sectors of SourceSelection.SectorSize bytes from the 64-bit sector number
// lbaHigh:lbaLow. Nonzero on success, 0 on failure.
int ReadSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer);
// Writes count sectors onto an imaging target. Nonzero when every sector was written.
int WriteSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, const void *data);

// ReadSectors on the current source (the device entry of SourceSelection.CurrentDiskIndex).
int ReadSourceSectors(uint64_t lba, uint32_t count, void *buffer);
