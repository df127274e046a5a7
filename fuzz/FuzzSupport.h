// What the fuzz targets share: the process set up once, and a source whose sectors are the
// fuzz input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// 512-byte sectors, no partition bound, nothing shown to a user, the source served by
// UseBytesAsSource. Call at the start of every input.
void FuzzSetUp();

// Makes the current source read the bytes given (zeros past their end, 512-byte sectors)
// until the next call.
void UseBytesAsSource(const uint8_t *data, size_t size);

// The input padded with zeros to a whole number of 512-byte sectors (at least one).
std::vector<uint8_t> WholeSectors(const uint8_t *data, size_t size);
