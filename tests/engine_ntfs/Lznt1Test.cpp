/*
 * Tests DecompressLznt1, which expands LZNT1 chunks into an output buffer one compression unit
 * long, on hand-built chunks and on random bytes. Chunk, Join, Text and Zeros assemble the inputs.
 * Each case prefills the output with 0xEE, so the comparison proves every byte was written: the
 * decoded data, zeros after it, and zeros throughout when decoding fails.
 */
#include "engine/ntfs/Lznt1.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A chunk: its header (size - 1, the signature 3 in bits 12 to 14, bit 15 when compressed), then
// its bytes.
Bytes Chunk(const Bytes &data, bool compressed)
{
    // Example: 6 compressed data bytes give 0x8000 | 0x3000 | 5 = 0xB005, written low byte first.
    const uint16_t header = uint16_t((compressed ? 0x8000 : 0) | 0x3000 | (data.size() - 1));
    Bytes out{uint8_t(header), uint8_t(header >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes Zeros(size_t n)
{
    return Bytes(n, 0);
}

TEST(Lznt1, ChunksLiteralsBackReferencesAndZeroTails)
{
    // "abc", then 9 bytes from 3 back: at position 3 the offset takes 4 bits, the length 12.
    const Bytes abc = Chunk({0x08, 'a', 'b', 'c', 0x06, 0x20}, true);
    // At position 17 the offset takes 5 bits: 2 back, length 4, after 17 literals.
    Bytes seventeen{0x00};
    // Flag byte 0x00 before this: all eight following items are literals.
    for (int i = 0; i < 8; ++i)
        seventeen.push_back(uint8_t('A' + i));
    seventeen.push_back(0x00);
    for (int i = 8; i < 16; ++i)
        seventeen.push_back(uint8_t('A' + i));
    // Flag 0x02: one literal, then a token.
    seventeen.push_back(0x02);
    seventeen.push_back('Q');
    // With 5 offset bits the token is ((2 - 1) << 11) | (4 - 3) = 0x0801, written low byte first.
    seventeen.push_back(uint8_t(((2 - 1) << 11) | (4 - 3)));
    seventeen.push_back(uint8_t((((2 - 1) << 11) | (4 - 3)) >> 8));
    // 4096 patterned bytes, a whole chunk, so it can be stored uncompressed.
    Bytes stored(4096);
    for (size_t i = 0; i < stored.size(); ++i)
        stored[i] = uint8_t(i * 31 + 7);
    Bytes cut = Chunk(stored, false);
    // Dropping the last byte leaves the header claiming one byte more than the input holds.
    cut.pop_back();

    struct Case {
        const char *what;
        Bytes input;
        size_t unit;
        bool ok;
        Bytes expected;   // the start of the output; the rest is zeros
    } cases[] = {
        {"overlapping copy", abc, 8192, true, Text("abcabcabcabc")},
        {"offset bits by position", Chunk(seventeen, true), 4096, true, Text("ABCDEFGHIJKLMNOPQPQPQ")},
        {"a stored chunk", Chunk(stored, false), 4096, true, stored},
        {"every chunk stands for 4,096 bytes", Join({abc, Chunk(stored, false)}), 8192, true,
         Join({Text("abcabcabcabc"), Zeros(4096 - 12), stored})},
        {"the end mark ends the unit", Join({abc, Zeros(2), abc}), 8192, true, Text("abcabcabcabc")},
        {"no chunk at all", Zeros(10), 4096, true, {}},
        {"a stored chunk of another size", Chunk(Text("short"), false), 4096, false, {}},
        {"a chunk past the input", cut, 4096, false, {}},
        {"a reference before the chunk's start", Chunk({0x01, 0x00, 0x10}, true), 4096, false, {}},
        {"a reference further back than written", Chunk({0x02, 'a', 0x00, 0x10}, true), 4096, false, {}},
        {"a token cut short", Chunk({0x02, 'a', 0x00}, true), 4096, false, {}},
        {"more chunks than the unit holds", Join({abc, abc}), 4096, false, {}},
        {"a copy past the chunk's 4,096 bytes", Chunk({0x02, 'a', 0xFF, 0x0F}, true), 4096, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Any byte the decoder leaves alone stays 0xEE and fails the comparison.
        Bytes out(c.unit, 0xEE);
        EXPECT_EQ(DecompressLznt1(c.input.data(), c.input.size(), out.data(), out.size()), c.ok);
        Bytes expected = c.expected;
        // The expected start is padded with zeros to the unit's size.
        expected.resize(c.unit, 0);
        EXPECT_EQ(out, expected);
    }
}

TEST(Lznt1, DamagedInputStaysWithinItsBuffers)
{
    // Xorshift with a fixed seed, so every run sees the same 2000 inputs.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 2000; ++round) {
        Bytes in(size_t(next() % 9000));
        for (uint8_t &b : in)
            b = uint8_t(next());
        if (in.size() >= 2 && (round & 1))
            in[1] = uint8_t(0xB0 | (in[1] & 0x0F));   // a compressed chunk header
        // Output of 4096, 8192 or 16384 bytes.
        Bytes out(size_t(4096) << (next() % 3));
        if (!DecompressLznt1(in.data(), in.size(), out.data(), out.size())) {
            // A failed decode must leave the whole output zero.
            ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << round;
        }
    }
    // Null buffers of size 0 give false.
    EXPECT_FALSE(DecompressLznt1(nullptr, 0, nullptr, 0));
}

} // namespace
