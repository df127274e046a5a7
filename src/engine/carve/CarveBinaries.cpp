// The validators of programs: ELF and PE.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <algorithm>

using namespace CarveSpan;

// ---- ELF ------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kElfNoBits = 8;
constexpr uint32_t kElfStrTab = 3;
constexpr uint32_t kMaxElfSections = 1u << 16;

// A field of width 4 or 8 in the file's byte order.
uint64_t ElfField(ByteReader &r, size_t at, size_t width, bool big)
{
    if (width == 2)
        return big ? r.u16be(at) : r.u16(at);
    if (width == 4)
        return big ? r.u32be(at) : r.u32(at);
    return big ? r.u64be(at) : r.u64(at);
}

}  // namespace

// The file ends at the end of its section header table (or of a section or segment lying past
// it); the table's entries and the section names' string table are checked.
CarveVerdict ValidateElf(ByteReader r, bool final)
{
    if (!r.has(0, 64))
        return Short(r, 64, final);
    const uint8_t cls = r.u8(4), order = r.u8(5);
    if (!At(r, 0, "\x7F" "ELF") || (cls != 1 && cls != 2) || (order != 1 && order != 2) || r.u8(6) != 1)
        return CarveVerdict::Fail();
    const bool big = order == 2, wide = cls == 2;
    const size_t word = wide ? 8 : 4;
    auto f = [&](size_t at, size_t width) { return ElfField(r, at, width, big); };
    const size_t at = wide ? 0x20 : 0x1C;   // e_phoff
    const uint64_t phoff = f(at, word), shoff = f(at + word, word);
    const size_t rest = at + 2 * word + 4;  // past e_flags
    const uint64_t ehsize = f(rest, 2), phentsize = f(rest + 2, 2), phnum = f(rest + 4, 2);
    const uint64_t shentsize = f(rest + 6, 2), shnum = f(rest + 8, 2), shstrndx = f(rest + 10, 2);
    const uint64_t wantSh = wide ? 64 : 40, wantPh = wide ? 56 : 32;
    if (f(0x14, 4) != 1 || ehsize != (wide ? 64 : 52) || shnum == 0 || shnum >= kMaxElfSections ||
        shentsize != wantSh || shstrndx >= shnum || (phnum && phentsize != wantPh) || shoff < ehsize ||
        shoff > kMaxCarvedBytes || phoff > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    uint64_t end = shoff + shnum * shentsize;
    if (phnum)
        end = std::max(end, phoff + phnum * phentsize);
    if (end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    // Past here a refusal claims the span the header gives (its string tables are no text), up
    // to a program that starts inside.
    const uint64_t span = end;
    auto refused = [&] {
        const size_t reach = size_t(std::min<uint64_t>(span, r.size()));
        size_t inner = 512;
        while (inner + 4 <= reach && !Same(r.data() + inner, "\x7F" "ELF"))
            inner += 512;
        return RefusedAt(inner + 4 <= reach ? inner : 0, reach);
    };
    if (end > r.size())
        return final ? refused() : Short(r, end, final);
    // Segments' file contents.
    for (uint64_t i = 0; i < phnum; ++i) {
        const size_t p = size_t(phoff + i * phentsize);
        const uint64_t off = f(p + (wide ? 8 : 4), word), size = f(p + (wide ? 32 : 16), word);
        if (off > kMaxCarvedBytes || size > kMaxCarvedBytes)
            return refused();
        end = std::max(end, off + size);
    }
    // Sections: the first is null, the names' table is a string table.
    const size_t s0 = size_t(shoff);
    for (size_t i = 0; i < shentsize; ++i)
        if (r.u8(s0 + i) != 0)
            return refused();
    uint64_t namesOff = 0, namesSize = 0;
    for (uint64_t i = 1; i < shnum; ++i) {
        const size_t s = size_t(shoff + i * shentsize);
        const uint64_t type = f(s + 4, 4);
        const uint64_t off = f(s + (wide ? 24 : 16), word), size = f(s + (wide ? 32 : 20), word);
        if (off > kMaxCarvedBytes || size > kMaxCarvedBytes)
            return refused();
        if (i == shstrndx) {
            if (type != kElfStrTab || size == 0)
                return refused();
            namesOff = off;
            namesSize = size;
        }
        if (type != kElfNoBits && type != 0)
            end = std::max(end, off + size);
    }
    if (end > kMaxCarvedBytes)
        return refused();
    if (end > r.size())
        return final ? refused() : Short(r, end, final);
    if (shstrndx == 0 || r.u8(size_t(namesOff)) != 0 || r.u8(size_t(namesOff + namesSize - 1)) != 0)
        return refused();
    for (uint64_t i = 1; i < shnum; ++i)
        if (f(size_t(shoff + i * shentsize), 4) >= namesSize)
            return refused();
    return Named(CarveVerdict::File(end), "ELF", f(0x10, 2) == 1 ? "o" : "elf");
}

// ---- PE -------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxPeHeaderAt = 1u << 16;
constexpr uint16_t kMaxPeSections = 96;
constexpr uint16_t kPe32 = 0x10B, kPe32Plus = 0x20B;
constexpr uint16_t kPeDll = 0x2000;
constexpr uint32_t kCertificateDirectory = 4;

// The optional header's checksum of the first bytes of r: their 16-bit words folded, the field
// at skip left out, plus their length.
uint32_t PeChecksum(ByteReader &r, size_t bytes, size_t skip)
{
    uint64_t sum = 0;
    const uint8_t *p = r.data();
    for (size_t i = 0; i < bytes; i += 2) {
        if (i == skip || i == skip + 2)
            continue;
        sum += p[i] | (i + 1 < bytes ? uint32_t(p[i + 1]) << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + bytes);
}

}  // namespace

// The file ends at the end of its last section's raw data, or of the certificate table the
// data directory places after it; bytes past that (an overlay) are not taken.
CarveVerdict ValidatePe(ByteReader r, bool final)
{
    if (!r.has(0, 64))
        return Short(r, 64, final);
    const uint32_t pe = r.u32(0x3C);
    if (!At(r, 0, "MZ") || pe < 64 || pe > kMaxPeHeaderAt || pe % 8 != 0)
        return CarveVerdict::Fail();
    if (!r.has(pe, 24 + 2))
        return Short(r, pe + 24 + 2, final);
    const uint16_t sections = r.u16(pe + 6), optional = r.u16(pe + 20), characteristics = r.u16(pe + 22);
    const size_t opt = pe + 24;
    const uint16_t magic = r.u16(opt);
    const size_t directories = magic == kPe32Plus ? 112 : 96;
    // Past here a refusal claims the bytes up to the header: the walk looked there.
    if (!At(r, pe, std::string_view("PE\0\0", 4)) || sections == 0 || sections > kMaxPeSections ||
        (magic != kPe32 && magic != kPe32Plus) || optional < directories || !(characteristics & 0x0002))
        return CarveVerdict::Refused(pe);
    const size_t table = opt + optional, tableEnd = table + size_t(sections) * 40;
    if (!r.has(0, tableEnd))
        return Short(r, tableEnd, final);
    const uint32_t fileAlignment = r.u32(opt + 36), headers = r.u32(opt + 60);
    const uint32_t rvaCount = r.u32(opt + directories - 4);
    if (fileAlignment == 0 || (fileAlignment & (fileAlignment - 1)) != 0 || fileAlignment > (1u << 16) ||
        rvaCount > 16 || directories + size_t(rvaCount) * 8 > optional || headers < tableEnd ||
        headers > kMaxCarvedBytes)
        return CarveVerdict::Refused(pe);
    uint64_t end = headers;
    for (uint16_t i = 0; i < sections; ++i) {
        const size_t s = table + size_t(i) * 40;
        const uint64_t raw = r.u32(s + 16), at = r.u32(s + 20);
        if (raw == 0)
            continue;
        if (at < headers || at % fileAlignment != 0 || at + raw > kMaxCarvedBytes)
            return CarveVerdict::Refused(pe);
        end = std::max(end, at + raw);
    }
    if (rvaCount > kCertificateDirectory) {
        // Its offset is a file offset, not an address: the table lies past the sections.
        const size_t d = opt + directories + kCertificateDirectory * 8;
        const uint64_t at = r.u32(d), bytes = r.u32(d + 4);
        if (bytes != 0) {
            if (at < end || at % 8 != 0 || at + bytes > kMaxCarvedBytes)
                return CarveVerdict::Refused(pe);
            end = at + bytes;
        }
    }
    if (end > r.size() && final) {
        // Running past the range's end: it claims what the walk saw, up to a program inside.
        size_t inner = 512;
        while (inner + 2 <= r.size() && !Same(r.data() + inner, "MZ"))
            inner += 512;
        return RefusedAt(inner + 2 <= r.size() ? inner : 0, r.size());
    }
    if (end > r.size())
        return Short(r, end, final);
    // Without a checksum that holds (one stated may cover an overlay too), no other file may
    // start inside and run past the end, and it is marked unverified.
    const uint32_t stated = r.u32(opt + 64);
    CarveVerdict v = CarveVerdict::File(end);
    if (stated == 0 || PeChecksum(r, size_t(end), opt + 64) != stated) {
        if (const uint64_t other = CarveFileInside(r, 512, end, false, true))
            return RefusedAt(other, end);
        v.unverified = true;
    }
    return Named(v, "EXE", characteristics & kPeDll ? "dll" : "exe");
}
