#include "engine/ntfs/Lznt1.h"
#include "platform/ByteReader.h"

#include <cstring>

namespace {
constexpr uint16_t kChunkCompressed = 0x8000;
constexpr uint16_t kChunkSizeMask = 0x0FFF;

// One compressed chunk of data[0, length) into out (at most kLznt1ChunkBytes); the bytes made, or
// -1 when the chunk is damaged.
long DecompressChunk(ByteReader data, uint8_t *out, size_t room)
{
    const size_t capacity = room < kLznt1ChunkBytes ? room : kLznt1ChunkBytes;
    size_t in = 0, pos = 0;
    while (in < data.size()) {
        const uint8_t flags = data.u8(in++);
        for (int bit = 0; bit < 8 && in < data.size(); ++bit) {
            if (!(flags & (1u << bit))) {
                if (pos >= capacity)
                    return -1;
                out[pos++] = data.u8(in++);
                continue;
            }
            const uint16_t token = data.u16(in);
            in += 2;
            if (!data.ok() || pos == 0)
                return -1;
            // The offset takes as many bits as the position in the chunk needs (at least 4); the
            // length the rest of the 16.
            unsigned lengthBits = 12;
            for (size_t p = pos - 1; p >= 0x10; p >>= 1)
                --lengthBits;
            const size_t back = size_t(token >> lengthBits) + 1;
            const size_t length = size_t(token & ((1u << lengthBits) - 1)) + 3;
            if (back > pos || length > capacity - pos)
                return -1;
            for (size_t i = 0; i < length; ++i, ++pos)
                out[pos] = out[pos - back];
        }
    }
    return data.ok() ? long(pos) : -1;
}
}

bool DecompressLznt1(const uint8_t *input, size_t inputLength, uint8_t *output, size_t outputLength)
{
    if (!output)
        return false;
    std::memset(output, 0, outputLength);
    ByteReader unit(input, inputLength);
    size_t in = 0, out = 0;
    auto fail = [&] {
        std::memset(output, 0, outputLength);
        return false;
    };
    while (unit.has(in, 2)) {
        const uint16_t header = unit.u16(in);
        if (header == 0)
            break;
        const size_t length = size_t(header & kChunkSizeMask) + 1;
        if (!unit.has(in + 2, length) || out >= outputLength)
            return fail();
        ByteReader chunk = unit.sub(in + 2, length);
        if (header & kChunkCompressed) {
            if (DecompressChunk(chunk, output + out, outputLength - out) < 0)
                return fail();
        } else {
            if (length != kLznt1ChunkBytes || outputLength - out < length)
                return fail();
            std::memcpy(output + out, chunk.data(), length);
        }
        in += 2 + length;
        out += kLznt1ChunkBytes;
    }
    // A single byte left over (no room for a header) is padding.
    return true;
}
