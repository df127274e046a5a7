// The validators of packed files: TAR.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

using namespace CarveSpan;

// ---- TAR ------------------------------------------------------------------------------------

namespace {

constexpr size_t kTarRecord = 10240;   // the blocking tar writes: its files end on a record

// An octal field (NUL or space ended), or base-256 when its first byte has the high bit; false
// when it is neither.
bool TarNumber(const uint8_t *p, size_t width, uint64_t &v)
{
    v = 0;
    if (p[0] & 0x80) {
        for (size_t i = 1; i < width; ++i) {
            if (v >> 56)
                return false;
            v = v << 8 | p[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < width && p[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i) {
        v = v << 3 | uint64_t(p[i] - '0');
        digits = true;
    }
    for (; i < width; ++i)
        if (p[i] != 0 && p[i] != ' ')
            return false;
    return digits;
}

// Whether the block at p is a header: its checksum (the bytes summed, the field taken as
// spaces) is the one it states.
bool TarHeader(const uint8_t *p)
{
    uint64_t stated = 0;
    if (!TarNumber(p + 148, 8, stated))
        return false;
    uint64_t sum = 8 * uint64_t(' ');
    for (size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? 0 : p[i];
    return sum == stated;
}

}  // namespace

CarveVerdict ValidateTar(ByteReader r, bool final)
{
    if (!r.has(0, kBlock))
        return Short(r, kBlock, final);
    if (!At(r, 257, "ustar") || !TarHeader(r.data()))
        return CarveVerdict::Fail();
    uint64_t pos = 0;
    // The header of the last member: its data is sound only when a sound block follows it.
    uint64_t last = 0;
    auto cut = [&] { return last ? CarveVerdict{CarveVerdict::Partial, last, nullptr, nullptr, {}} : CarveVerdict::Fail(); };
    for (uint32_t members = 0;; ++members) {
        if (!r.has(size_t(pos), kBlock))
            return final ? cut() : Short(r, pos + kBlock, final);
        if (ZeroBlock(r, size_t(pos))) {
            // Two zero blocks end the archive, then zeros up to the end of its record.
            if (!r.has(size_t(pos) + kBlock, kBlock))
                return final ? CarveVerdict{CarveVerdict::Partial, pos, nullptr, nullptr, {}} : Short(r, pos + 2 * kBlock, final);
            if (!ZeroBlock(r, size_t(pos) + kBlock))
                return CarveVerdict{CarveVerdict::Partial, pos, nullptr, nullptr, {}};
            uint64_t end = pos + 2 * kBlock;
            const uint64_t record = (end + kTarRecord - 1) / kTarRecord * kTarRecord;
            if (record <= kMaxCarvedBytes && !r.has(0, size_t(record)) && !final)
                return Short(r, record, final);
            while (end < record && ZeroBlock(r, size_t(end)))
                end += kBlock;
            if (end != record)
                end = pos + 2 * kBlock;
            return CarveVerdict::File(end);
        }
        const uint8_t *h = r.data() + pos;
        uint64_t size = 0;
        // A header that breaks the chain: the members before the last are sound.
        if (!TarHeader(h) || !TarNumber(h + 124, 12, size) || size > kMaxCarvedBytes || members >= (1u << 20))
            return cut();
        last = pos;
        pos += kBlock + (size + kBlock - 1) / kBlock * kBlock;
        if (pos > kMaxCarvedBytes)
            return cut();
    }
}
