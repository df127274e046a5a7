// Decompression of the compressed clusters and grains of virtual disks: pure functions from a
// bounded input span into an output span of the unit's size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

enum class DeflateWrapping { Raw, Zlib };

// Inflates a deflate stream (raw, or with its zlib header) into out; true when out was filled
// whole. Bytes after the stream's end are ignored.
bool InflateInto(std::span<const uint8_t> in, std::span<uint8_t> out, DeflateWrapping wrapping);
// Decompresses zstd frames into out; true when out was filled whole. Bytes after are ignored.
bool ZstdInto(std::span<const uint8_t> in, std::span<uint8_t> out);
