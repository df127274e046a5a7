/*
 * Checks a bounds-checked little-endian reader over a fixed 10-byte span: fixed and variable-width
 * unsigned reads, sign-extended reads, copies, raw pointers and sub-readers. A failed read returns
 * 0 and clears the reader's ok flag, which no later read sets again. Table cases each use a fresh
 * reader, so one case's failure cannot leak into the next.
 */
#include "platform/ByteReader.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <limits>

namespace {

const uint8_t kBytes[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xFF, 0x80};

TEST(ByteReaderTest, UnsignedReadsAtPastAndWrappingTheEnd)
{
    // Near the top of size_t, offset plus length wraps past zero; the reader must reject it rather
    // than land on a small in-range offset.
    constexpr size_t kHuge = std::numeric_limits<size_t>::max();
    struct Case {
        const char *label;
        size_t offset;
        size_t length;
        bool ok;
        uint64_t value;
    };
    // Little-endian: u32 at offset 1 takes bytes 02 03 04 05 and gives 0x05040302. A read fits
    // only when offset plus length is at most 10, so u64 at 2 fits and u64 at 3 does not.
    const Case cases[] = {
        {"first byte", 0, 1, true, 0x01},
        {"u16 at 0", 0, 2, true, 0x0201},
        {"u32 at 1", 1, 4, true, 0x05040302},
        {"u64 at 0", 0, 8, true, 0x8807060504030201ull},
        {"u64 ending at the end", 2, 8, true, 0x80FF880706050403ull},
        {"u16 ending at the end", 8, 2, true, 0x80FF},
        {"last byte", 9, 1, true, 0x80},
        {"u16 one past the end", 9, 2, false, 0},
        {"u8 at the end", 10, 1, false, 0},
        {"u64 one past the end", 3, 8, false, 0},
        {"far past the end", 1000, 4, false, 0},
        {"offset wrapping", kHuge, 2, false, 0},
        {"offset wrapping by one", kHuge - 1, 4, false, 0},
        {"three bytes", 7, 3, true, 0x80FF88},
        {"length 0", 0, 0, false, 0},
        {"length 9", 0, 9, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ByteReader r(kBytes, sizeof kBytes);
        uint64_t v = 0;
        switch (c.length) {
        case 1: v = r.u8(c.offset); break;
        case 2: v = r.u16(c.offset); break;
        case 4: v = r.u32(c.offset); break;
        case 8: v = r.u64(c.offset); break;
        // Lengths without a fixed-width reader go to uN, which takes 3 bytes but fails for 0 and
        // for 9.
        default: v = r.uN(c.offset, c.length); break;
        }
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(v, c.value);
        // uN gives what the fixed widths give.
        ByteReader n(kBytes, sizeof kBytes);
        EXPECT_EQ(n.uN(c.offset, c.length), c.value);
        EXPECT_EQ(n.ok(), c.ok);
    }
}

TEST(ByteReaderTest, SignedValuesAreSignExtendedFromTheirLastByte)
{
    struct Case {
        size_t offset;
        size_t length;
        bool ok;
        int64_t value;
    };
    // sN extends the top bit of the last byte read: 0x80FF88 over three bytes is 0x80FF88 -
    // 0x1000000 = -0x7F0078, and 0x88 alone is -120.
    const Case cases[] = {
        {0, 1, true, 1},
        {7, 1, true, -120},                  // 0x88
        {8, 1, true, -1},                    // 0xFF
        {9, 1, true, -128},                  // 0x80
        {6, 2, true, int16_t(0x8807)},       // negative 16-bit
        {5, 2, true, 0x0706},
        {7, 3, true, -0x7F0078},             // 0x80FF88
        {0, 8, true, int64_t(0x8807060504030201ull)},
        {9, 2, false, 0},
        {0, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        ByteReader r(kBytes, sizeof kBytes);
        EXPECT_EQ(r.sN(c.offset, c.length), c.value);
        EXPECT_EQ(r.ok(), c.ok);
    }
}

TEST(ByteReaderTest, AFailureStaysAndNothingIsReadOrCopied)
{
    ByteReader r(kBytes, sizeof kBytes);
    EXPECT_EQ(r.u32(8), 0u);
    EXPECT_FALSE(r.ok());
    // Later reads that fit still return values, but ok() stays false.
    EXPECT_EQ(r.u8(0), 0x01);   // later reads that fit still read
    EXPECT_FALSE(r.ok());       // but the failure stays

    ByteReader c(kBytes, sizeof kBytes);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // A copy that does not fit leaves the destination as it was, as the 0xAA fill shows.
    EXPECT_FALSE(c.bytes(8, 4, out));
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_FALSE(c.ok());
    ByteReader d(kBytes, sizeof kBytes);
    EXPECT_TRUE(d.bytes(6, 4, out));
    EXPECT_EQ(out[0], 0x07);
    EXPECT_EQ(out[3], 0x80);
    // A zero-length copy at the very end succeeds, unlike a zero-length uN read.
    EXPECT_TRUE(d.bytes(10, 0, out));
    EXPECT_TRUE(d.ok());

    ByteReader a(kBytes, sizeof kBytes);
    // at returns a pointer into the span when the range fits, and nullptr otherwise, also when
    // offset plus length wraps.
    EXPECT_EQ(a.at(2, 8), kBytes + 2);
    EXPECT_EQ(a.at(3, 8), nullptr);
    EXPECT_EQ(a.at(std::numeric_limits<size_t>::max(), 2), nullptr);
    EXPECT_FALSE(a.ok());
}

TEST(ByteReaderTest, SubReadersAndEmptySpans)
{
    ByteReader r(kBytes, sizeof kBytes);
    // The sub-reader covers bytes 6 to 9 with its own offsets and status; reading past its end
    // fails it alone.
    ByteReader s = r.sub(6, 4);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.u16(2), 0x80FF);
    EXPECT_EQ(s.u16(3), 0);   // past the sub-span, inside the outer one
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(r.ok());

    // A sub-span that does not fit fails the outer reader and yields an empty, failed reader.
    ByteReader bad = r.sub(8, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.size(), 0u);
    EXPECT_EQ(bad.u8(0), 0);

    // A null pointer gives an empty reader whatever size is passed.
    ByteReader null(nullptr, 100);
    EXPECT_EQ(null.size(), 0u);
    EXPECT_EQ(null.u8(0), 0);
    EXPECT_FALSE(null.ok());
    ByteReader empty;
    EXPECT_TRUE(empty.has(0, 0));
    EXPECT_FALSE(empty.has(0, 1));
}

} // namespace
