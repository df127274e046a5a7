// LZNT1, the compression of NTFS compressed files: a compression unit (16 clusters) is stored as
// a sequence of chunks, each of them standing for 4,096 bytes of the file.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes a chunk stands for.
constexpr size_t kLznt1ChunkBytes = 4096;

// Decompresses the chunks in input[0, inputLength) into output, which holds outputLength bytes
// (the unit's size). A chunk that gives fewer than 4,096 bytes is followed by zeros up to its
// 4,096, and the unit by zeros after its last chunk (a chunk header of 0, or the end of the
// input). False when the data is damaged: a header or a token past the input, an uncompressed
// chunk of another size than 4,096, a back-reference before the start of its chunk, or more
// output than outputLength; output then holds zeros.
bool DecompressLznt1(const uint8_t *input, size_t inputLength, uint8_t *output, size_t outputLength);
