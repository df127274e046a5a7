// What the validators share: the verdicts of a span that ends short or holds the whole file,
// and the byte tests they make.
#pragma once
#include "engine/carve/CarveTypes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace CarveSpan {

inline constexpr size_t kBlock = 512;

// What a validator says when the span ends at offset end, short of what it needs.
inline CarveVerdict Short(const ByteReader &r, uint64_t end, bool final)
{
    if (final || end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    return CarveVerdict::More(std::min<uint64_t>(kMaxCarvedBytes, std::max<uint64_t>(end, uint64_t(r.size()) * 2)));
}

// The file ends at end: whole when the span holds it, else its bytes are asked for.
inline CarveVerdict Done(const ByteReader &r, uint64_t end, bool final)
{
    return end > r.size() ? Short(r, end, final) : CarveVerdict::File(end);
}

// The end of a format without checks: whole, marked unverified, only when no other file starts
// inside the sectors it claims.
inline CarveVerdict Unchecked(ByteReader &r, uint64_t end, bool final)
{
    CarveVerdict v = Done(r, end, final);
    if (v.kind != CarveVerdict::Whole)
        return v;
    if (CarveOtherFileInside(r, end))
        return CarveVerdict::Fail();
    v.unverified = true;
    return v;
}

// A refusal of a structure whose walk looked at reach bytes, at a file that starts at inner
// inside it (0: none): that file is tried where the walk looked at most four times as far,
// which keeps the work of a chain of such starts linear; else the structure claims reach.
inline CarveVerdict RefusedAt(uint64_t inner, uint64_t reach)
{
    return CarveVerdict::Refused(inner != 0 && reach / 4 <= inner ? inner : reach);
}

inline CarveVerdict Named(CarveVerdict v, const char *folder, const char *extension)
{
    v.folder = folder;
    v.extension = extension;
    return v;
}

inline bool Same(const uint8_t *p, std::string_view s) { return std::memcmp(p, s.data(), s.size()) == 0; }

inline bool At(ByteReader &r, size_t offset, std::string_view s)
{
    return r.has(offset, s.size()) && Same(r.data() + offset, s);
}

// The first place of needle in [from, to) of the span, or npos.
inline size_t Find(const ByteReader &r, size_t from, size_t to, std::string_view needle)
{
    to = std::min(to, r.size());
    if (from >= to || to - from < needle.size())
        return std::string_view::npos;
    const std::string_view hay(reinterpret_cast<const char *>(r.data()) + from, to - from);
    const size_t at = hay.find(needle);
    return at == std::string_view::npos ? at : from + at;
}

inline bool IsDigitAt(uint8_t c) { return c >= '0' && c <= '9'; }

inline bool ZeroBlock(const ByteReader &r, size_t at)
{
    if (!r.has(at, kBlock))
        return false;
    const uint8_t *p = r.data() + at;
    return p[0] == 0 && std::memcmp(p, p + 1, kBlock - 1) == 0;
}

// A whole sector at at with fewer than one byte in sixteen above 0x7F: text or a table, never
// compressed data (whose bytes take every value about as often).
inline bool PlainBlock(const ByteReader &r, size_t at)
{
    if (!r.has(at, kBlock))
        return false;
    const uint8_t *p = r.data() + at;
    size_t high = 0;
    for (size_t i = 0; i < kBlock; ++i)
        high += p[i] >> 7;
    return high * 16 < kBlock;
}

}  // namespace CarveSpan
