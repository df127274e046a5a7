// The check of a bzip2 stream's blocks: each block is unpacked on its own (blocks are
// independent once their bit offsets are known) and its bytes' CRC compared with the one it
// states. A block that fails here, or has a form this check leaves out, is decided by libbz2.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

// Whether the block whose 48-bit magic starts at bit `bit` of p (bytes of it readable) unpacks,
// its Huffman-coded data ending exactly at nextBit (the next magic), to at most level * 100000
// bytes whose CRC is the one it states; the bytes it unpacks to are added to unpacked. False
// also for a block it does not decide (a randomised one).
bool Bzip2BlockSound(const uint8_t *p, size_t bytes, uint64_t bit, uint64_t nextBit, int level, uint64_t &unpacked);

// Whether every block of a stream (magics at the bits in blocks, the end-of-stream magic at
// endBit) is sound by the check above, or the blocks before one that is not unpack to more than
// maxUnpacked bytes; false leaves the count to libbz2. The blocks of a longer stream are checked
// on a thread per usable core.
bool Bzip2BlocksSound(const uint8_t *p, size_t bytes, int level, std::span<const uint64_t> blocks, uint64_t endBit,
                      uint64_t maxUnpacked);
