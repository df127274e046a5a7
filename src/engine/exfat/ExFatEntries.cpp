#include "engine/exfat/ExFatEntries.h"
#include "platform/ByteReader.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The set checksum (a rotate right by one and an add per byte) carried on from sum over the
// entries from to to of a set; typeBit is ORed into each entry's type.
uint16_t AddSetEntries(uint16_t sum, const uint8_t *set, uint32_t from, uint32_t to, uint8_t typeBit)
{
    const auto add = [&sum](uint8_t byte) { sum = uint16_t(uint16_t(sum >> 1 | sum << 15) + byte); };
    for (uint32_t e = from; e < to; ++e) {
        const uint8_t *entry = set + size_t(e) * kExFatEntryBytes;
        add(uint8_t(entry[0] | typeBit));
        add(entry[1]);
        // Bytes 2 and 3 of the first entry hold the checksum itself. Fixed counts, unrolled.
        if (e == 0) {
#pragma GCC unroll 28
            for (size_t i = 4; i < kExFatEntryBytes; ++i)
                add(entry[i]);
        } else {
#pragma GCC unroll 30
            for (size_t i = 2; i < kExFatEntryBytes; ++i)
                add(entry[i]);
        }
    }
    return sum;
}

#if defined(__SSE2__)
// The checksums of 8 sets over their first entries entries, side by side in the 16-bit lanes of
// one register: each 16 bytes of the 8 sets are turned into 16 columns of 8 bytes, one per lane.
// Types are taken with bit 7 set.
void EightSetChecksums(const uint8_t *const *sets, uint32_t entries, uint16_t *sums)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i typeBit = _mm_set1_epi16(0x80);
    __m128i sum = zero;
    for (size_t o = 0; o < size_t(entries) * kExFatEntryBytes; o += 16) {
        __m128i r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sets[k] + o));
        // Bytes j of rows 0 and 1 side by side, then of rows 0 to 3, then of all 8.
        const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpackhi_epi8(r[0], r[1]);
        const __m128i a2 = _mm_unpacklo_epi8(r[2], r[3]), a3 = _mm_unpackhi_epi8(r[2], r[3]);
        const __m128i a4 = _mm_unpacklo_epi8(r[4], r[5]), a5 = _mm_unpackhi_epi8(r[4], r[5]);
        const __m128i a6 = _mm_unpacklo_epi8(r[6], r[7]), a7 = _mm_unpackhi_epi8(r[6], r[7]);
        const __m128i b0 = _mm_unpacklo_epi16(a0, a2), b1 = _mm_unpackhi_epi16(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi16(a1, a3), b3 = _mm_unpackhi_epi16(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi16(a4, a6), b5 = _mm_unpackhi_epi16(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi16(a5, a7), b7 = _mm_unpackhi_epi16(a5, a7);
        // Two columns each: bytes 0 and 1, 2 and 3, ... 14 and 15.
        const __m128i c[8] = {_mm_unpacklo_epi32(b0, b4), _mm_unpackhi_epi32(b0, b4), _mm_unpacklo_epi32(b1, b5),
                              _mm_unpackhi_epi32(b1, b5), _mm_unpacklo_epi32(b2, b6), _mm_unpackhi_epi32(b2, b6),
                              _mm_unpacklo_epi32(b3, b7), _mm_unpackhi_epi32(b3, b7)};
        const bool entryStart = o % kExFatEntryBytes == 0;
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            // Bytes 2 and 3 of the first entry hold the checksum itself.
            if (o == 0 && (j == 2 || j == 3))
                continue;
            __m128i column = (j & 1) ? _mm_unpackhi_epi8(c[j / 2], zero) : _mm_unpacklo_epi8(c[j / 2], zero);
            if (j == 0 && entryStart)
                column = _mm_or_si128(column, typeBit);
            sum = _mm_add_epi16(_mm_or_si128(_mm_srli_epi16(sum, 1), _mm_slli_epi16(sum, 15)), column);
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sums), sum);
}
#endif

ExFatTimestamp Timestamp(ByteReader &r, size_t at, size_t tenMsAt, size_t utcAt)
{
    ExFatTimestamp t;
    t.dosDateTime = r.u32(at);
    t.tenMs = tenMsAt ? r.u8(tenMsAt) : 0;
    if (t.tenMs > 199)
        t.tenMs = 0;
    t.utcOffset = r.u8(utcAt);
    return t;
}

} // namespace

uint16_t ExFatSetChecksum(const uint8_t *data, size_t count, bool inUse)
{
    return AddSetEntries(0, data, 0, uint32_t(std::min<size_t>(count, UINT32_MAX)), inUse ? 0x80 : 0);
}

void ExFatSetChecksums(const uint8_t *const *sets, const uint32_t *counts, size_t n, uint16_t *sums)
{
    size_t i = 0;
#if defined(__SSE2__)
    // Eight at a time over the entries they all have, each one's own rest after.
    for (; i + 8 <= n; i += 8) {
        const uint32_t least = *std::min_element(counts + i, counts + i + 8);
        EightSetChecksums(sets + i, least, sums + i);
        for (size_t k = i; k < i + 8; ++k)
            if (counts[k] > least)
                sums[k] = AddSetEntries(sums[k], sets[k], least, counts[k], 0x80);
    }
#endif
    for (; i < n; ++i)
        sums[i] = AddSetEntries(0, sets[i], 0, counts[i], 0x80);
}

uint32_t ExFatSetLayout(const uint8_t *data, size_t size, size_t offset)
{
    ByteReader dir(data, size);
    if (!dir.has(offset, kExFatEntryBytes))
        return 0;
    const uint8_t type = dir.u8(offset);
    if (type != 0x85 && type != 0x05)
        return 0;
    const uint32_t secondary = dir.u8(offset + 1);
    if (secondary < 2 || secondary + 1 > kExFatMaxSetEntries || !dir.has(offset, (secondary + 1) * kExFatEntryBytes))
        return 0;
    const uint8_t *at = data + offset;
    // Every entry of the set in use, or every one deleted.
    const uint8_t inUseBit = type & 0x80;
    auto entryType = [&](uint32_t i) { return at[i * kExFatEntryBytes]; };
    if (entryType(1) != (0x40 | inUseBit))
        return 0;
    const uint32_t nameLength = at[kExFatEntryBytes + 3];
    const uint32_t nameEntries = (nameLength + 14) / 15;
    if (nameLength == 0 || nameEntries > secondary - 1)
        return 0;
    for (uint32_t i = 0; i < nameEntries; ++i)
        if (entryType(2 + i) != (0x41 | inUseBit))
            return 0;
    // The secondaries after the names: in use, or deleted, like the rest.
    for (uint32_t i = 2 + nameEntries; i <= secondary; ++i)
        if ((entryType(i) & 0xC0) != (0x40 | inUseBit))
            return 0;
    return secondary + 1;
}

bool ReadExFatSet(const uint8_t *at, uint32_t entries, ExFatEntrySet &set)
{
    ByteReader r(at, size_t(entries) * kExFatEntryBytes);
    // The fields, not the name buffer: its first nameLength units are written below.
    set.deleted = (r.u8(0) & 0x80) == 0;
    set.attributes = r.u16(4);
    set.created = Timestamp(r, 8, 20, 22);
    set.modified = Timestamp(r, 12, 21, 23);
    set.accessed = Timestamp(r, 16, 0, 24);
    const size_t s = kExFatEntryBytes;
    set.noFatChain = (r.u8(s + 1) & 0x02) != 0;
    set.nameHash = r.u16(s + 4);
    set.validDataLength = r.u64(s + 8);
    set.firstCluster = r.u32(s + 20);
    set.dataLength = r.u64(s + 24);
    if (set.validDataLength > set.dataLength)
        set.validDataLength = set.dataLength;
    const uint32_t nameLength = std::min<uint32_t>(r.u8(s + 3), (entries > 2 ? entries - 2 : 0) * 15);
    set.nameLength = nameLength;
    // 15 units a name entry, from byte 2. A name ends at its first NUL.
    for (uint32_t i = 0; i < nameLength; i += 15) {
        const uint8_t *unit = at + 2 * s + (i / 15) * s + 2;
        const uint32_t n = std::min<uint32_t>(15, nameLength - i);
        for (uint32_t k = 0; k < n; ++k, unit += 2)
            set.name[i + k] = char16_t(unit[0] | unit[1] << 8);
    }
    for (uint32_t i = 0; i < nameLength; ++i)
        if (set.name[i] == 0) {
            set.nameLength = i;
            break;
        }
    set.entryCount = entries;
    return r.ok() && set.nameLength != 0;
}

ExFatEntryKind ParseExFatEntry(const uint8_t *data, size_t size, size_t offset, ExFatEntrySet &set,
                               uint32_t &consumed)
{
    consumed = 1;
    ByteReader dir(data, size);
    if (!dir.has(offset, kExFatEntryBytes))
        return ExFatEntryKind::EndOfDirectory;
    const uint8_t type = dir.u8(offset);
    switch (type) {
    case 0x00: return ExFatEntryKind::EndOfDirectory;
    case 0x81:
        set.firstCluster = dir.u32(offset + 20);
        set.dataLength = dir.u64(offset + 24);
        return ExFatEntryKind::Bitmap;
    case 0x82: return ExFatEntryKind::UpCase;
    case 0x83: return ExFatEntryKind::Label;
    case 0x85:
    case 0x05: break;
    default: return (type & 0xE0) == 0x80 || (type & 0xE0) == 0xA0 ? ExFatEntryKind::OtherPrimary : ExFatEntryKind::Unused;
    }
    const bool deleted = type == 0x05;
    const uint32_t entries = ExFatSetLayout(data, size, offset);
    const uint8_t *at = data + offset;
    if (entries == 0 || ExFatSetChecksum(at, entries, deleted) != uint16_t(at[2] | at[3] << 8))
        return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;
    consumed = entries;
    return ReadExFatSet(at, entries, set) ? ExFatEntryKind::FileSet : ExFatEntryKind::BadSet;
}

RecordTimes ExFatRecordTimes(const ExFatEntrySet &set)
{
    auto pack = [](const ExFatTimestamp &t) {
        RecordTime rt;
        rt.low = (t.dosDateTime >> 16) | uint32_t(t.tenMs) << 16 | uint32_t(t.utcOffset) << 24;
        rt.high = t.dosDateTime & 0xFFFF;
        return rt;
    };
    RecordTimes times;
    times.t1 = pack(set.modified);
    times.t2 = pack(set.created);
    times.t3 = pack(set.accessed);
    if (set.noFatChain)
        times.t1.high |= kExFatNoFatChainFlag;
    return times;
}
