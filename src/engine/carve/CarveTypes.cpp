#include "engine/carve/CarveTypes.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kBlock = 512;

// What a validator says when the span ends at offset end, short of what it needs.
CarveVerdict Short(const ByteReader &r, uint64_t end, bool final)
{
    if (final || end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    return CarveVerdict::More(std::min<uint64_t>(kMaxCarvedBytes, std::max<uint64_t>(end, uint64_t(r.size()) * 2)));
}

// The file ends at end: whole when the span holds it, else its bytes are asked for.
CarveVerdict Done(const ByteReader &r, uint64_t end, bool final)
{
    return end > r.size() ? Short(r, end, final) : CarveVerdict::File(end);
}

CarveVerdict Named(CarveVerdict v, const char *folder, const char *extension)
{
    v.folder = folder;
    v.extension = extension;
    return v;
}

bool Same(const uint8_t *p, std::string_view s) { return std::memcmp(p, s.data(), s.size()) == 0; }

bool At(ByteReader &r, size_t offset, std::string_view s)
{
    return r.has(offset, s.size()) && Same(r.data() + offset, s);
}

// The first place of needle in [from, to) of the span, or npos.
size_t Find(const ByteReader &r, size_t from, size_t to, std::string_view needle)
{
    to = std::min(to, r.size());
    if (from >= to || to - from < needle.size())
        return std::string_view::npos;
    const std::string_view hay(reinterpret_cast<const char *>(r.data()) + from, to - from);
    const size_t at = hay.find(needle);
    return at == std::string_view::npos ? at : from + at;
}

bool IsDigitAt(uint8_t c) { return c >= '0' && c <= '9'; }

bool ZeroBlock(const ByteReader &r, size_t at)
{
    if (!r.has(at, kBlock))
        return false;
    const uint8_t *p = r.data() + at;
    return p[0] == 0 && std::memcmp(p, p + 1, kBlock - 1) == 0;
}

// ---- JPEG -----------------------------------------------------------------------------------

bool IsStartOfFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

bool IsSegmentMarker(uint8_t m)
{
    return (m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xDF) || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

}  // namespace

CarveDateTime ExifDateTimeOriginal(ByteReader t)
{
    CarveDateTime none;
    if (!t.has(0, 8))
        return none;
    const bool big = At(t, 0, "MM\0*");
    if (!big && !At(t, 0, "II*\0"))
        return none;
    auto u16 = [&](size_t o) { return big ? t.u16be(o) : t.u16(o); };
    auto u32 = [&](size_t o) { return big ? t.u32be(o) : t.u32(o); };
    // The value of tag in the IFD at ifd, or 0 (the value field's offset in *at).
    auto find = [&](uint32_t ifd, uint16_t tag, size_t *at) -> bool {
        if (!t.has(ifd, 2))
            return false;
        const uint32_t n = std::min<uint32_t>(u16(ifd), 512);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t e = ifd + 2 + 12 * size_t(i);
            if (!t.has(e, 12))
                return false;
            if (u16(e) == tag) {
                *at = e;
                return true;
            }
        }
        return false;
    };
    size_t entry = 0;
    if (!find(u32(4), 0x8769, &entry))
        return none;
    const uint32_t exif = u32(entry + 8);
    if (!find(exif, 0x9003, &entry) || u16(entry + 2) != 2 || u32(entry + 4) < 19)
        return none;
    const size_t text = u32(entry + 8);
    if (!t.has(text, 19))
        return none;
    const uint8_t *p = t.data() + text;
    auto number = [&](int at, int digits) {
        int v = 0;
        for (int i = 0; i < digits; ++i) {
            if (!IsDigitAt(p[at + i]))
                return -1;
            v = v * 10 + (p[at + i] - '0');
        }
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
              minute = number(14, 2), second = number(17, 2);
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return none;
    return CarveDateTime{uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute),
                         uint8_t(second)};
}

CarveVerdict ValidateJpeg(ByteReader r, bool final)
{
    if (!r.has(0, 4))
        return Short(r, 4, final);
    if (r.u8(0) != 0xFF || r.u8(1) != 0xD8 || r.u8(2) != 0xFF)
        return CarveVerdict::Fail();
    bool frame = false, scan = false;
    CarveDateTime taken;
    size_t pos = 2;
    const size_t size = r.size();
    // A prefix that shows: the headers and part of a scan, up to the point where the walk broke
    // (at most the bytes there are: a segment may claim to run past them).
    auto broken = [&](size_t at) {
        at = std::min(at, size);
        if (frame && scan && at > 2)
            return CarveVerdict{CarveVerdict::Partial, at, nullptr, nullptr, taken};
        return CarveVerdict::Fail();
    };
    for (;;) {
        if (!r.has(pos, 2))
            return final ? broken(pos) : Short(r, pos + 2, final);
        if (r.u8(pos) != 0xFF)
            return broken(pos);
        const uint8_t m = r.u8(pos + 1);
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        if (m == 0xD9) {
            if (!frame || !scan)
                return CarveVerdict::Fail();
            CarveVerdict v = CarveVerdict::File(pos + 2);
            v.taken = taken;
            return v;
        }
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            pos += 2;
            continue;
        }
        if (!IsSegmentMarker(m))
            return broken(pos);
        if (!r.has(pos + 2, 2))
            return final ? broken(pos) : Short(r, pos + 4, final);
        const uint16_t length = r.u16be(pos + 2);
        if (length < 2 || (IsStartOfFrame(m) && length < 8))
            return broken(pos);
        const size_t segmentEnd = pos + 2 + length;
        if (IsStartOfFrame(m))
            frame = true;
        if (m == 0xE1 && taken.year == 0 && length > 8 && r.has(pos + 4, length - 2) && At(r, pos + 4, std::string_view("Exif\0\0", 6)))
            taken = ExifDateTimeOriginal(r.sub(pos + 10, length - 8));
        if (m != 0xDA) {
            pos = segmentEnd;
            continue;
        }
        if (!frame)
            return CarveVerdict::Fail();
        if (!r.has(segmentEnd, 0))
            return final ? broken(pos) : Short(r, segmentEnd + 2, final);
        scan = true;
        // The entropy-coded data: up to the first 0xFF that is not a stuffed byte or a restart.
        size_t p = segmentEnd;
        bool next = false;
        while (!next) {
            if (p >= size)
                return final ? broken(size) : Short(r, size + 2, final);
            const size_t blockEnd = std::min(size, (p / kBlock + 1) * kBlock);
            const void *ff = std::memchr(r.data() + p, 0xFF, blockEnd - p);
            if (!ff) {
                // A whole sector of zeros ends what a picture's data can be.
                if (p % kBlock == 0 && ZeroBlock(r, p))
                    return broken(p);
                p = blockEnd;
                continue;
            }
            p = size_t(static_cast<const uint8_t *>(ff) - r.data());
            if (p + 1 >= size)
                return final ? broken(p) : Short(r, p + 2, final);
            const uint8_t b = r.u8(p + 1);
            if (b == 0x00 || (b >= 0xD0 && b <= 0xD7))
                p += 2;
            else if (b == 0xFF)
                ++p;
            else
                next = true;
        }
        pos = p;
    }
}

// ---- PNG, GIF, BMP --------------------------------------------------------------------------

CarveVerdict ValidatePng(ByteReader r, bool final)
{
    if (!At(r, 0, "\x89PNG\r\n\x1A\n"))
        return r.has(0, 8) ? CarveVerdict::Fail() : Short(r, 8, final);
    size_t pos = 8;
    for (int n = 0;; ++n) {
        if (!r.has(pos, 8))
            return Short(r, pos + 8, final);
        const uint32_t length = r.u32be(pos);
        const uint8_t *type = r.data() + pos + 4;
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                return CarveVerdict::Fail();
        if (length > 0x7FFFFFFFu || (n == 0 && (!Same(type, "IHDR") || length != 13)))
            return CarveVerdict::Fail();
        const uint64_t end = uint64_t(pos) + 12 + length;
        if (!r.has(pos, size_t(std::min<uint64_t>(end - pos, kMaxCarvedBytes + 1))))
            return Short(r, end, final);
        const uint32_t crc = libdeflate_crc32(0, type, size_t(length) + 4);
        if (crc != r.u32be(pos + 8 + length))
            return CarveVerdict::Fail();
        if (Same(type, "IEND"))
            return CarveVerdict::File(end);
        pos = size_t(end);
    }
}

CarveVerdict ValidateGif(ByteReader r, bool final)
{
    if (!r.has(0, 13))
        return Short(r, 13, final);
    if (!At(r, 0, "GIF87a") && !At(r, 0, "GIF89a"))
        return CarveVerdict::Fail();
    size_t pos = 13;
    const uint8_t flags = r.u8(10);
    if (flags & 0x80)
        pos += 3 * (size_t(2) << (flags & 7));
    int images = 0;
    // Data sub-blocks up to their zero-length end.
    auto subBlocks = [&]() -> bool {
        for (;;) {
            if (!r.has(pos, 1))
                return false;
            const uint8_t n = r.u8(pos++);
            if (n == 0)
                return true;
            pos += n;
        }
    };
    for (;;) {
        if (!r.has(pos, 1))
            return Short(r, pos + 1, final);
        const uint8_t b = r.u8(pos);
        if (b == 0x3B)
            return images ? CarveVerdict::File(pos + 1) : CarveVerdict::Fail();
        if (b == 0x21) {
            pos += 2;
            if (!subBlocks())
                return Short(r, pos + 256, final);
        } else if (b == 0x2C) {
            if (!r.has(pos, 11))
                return Short(r, pos + 11, final);
            const uint8_t local = r.u8(pos + 9);
            pos += 10;
            if (local & 0x80)
                pos += 3 * (size_t(2) << (local & 7));
            if (!r.has(pos, 1))
                return Short(r, pos + 1, final);
            const uint8_t codeSize = r.u8(pos++);
            if (codeSize < 1 || codeSize > 11)
                return CarveVerdict::Fail();
            if (!subBlocks())
                return Short(r, pos + 256, final);
            ++images;
        } else {
            return CarveVerdict::Fail();
        }
    }
}

CarveVerdict ValidateBmp(ByteReader r, bool final)
{
    if (!r.has(0, 30))
        return Short(r, 30, final);
    if (!At(r, 0, "BM"))
        return CarveVerdict::Fail();
    const uint32_t fileSize = r.u32(2);
    const uint32_t dataOffset = r.u32(10);
    const uint32_t header = r.u32(14);
    if (r.u32(6) != 0 || !(header == 12 || header == 40 || header == 52 || header == 56 || header == 64 ||
                           header == 108 || header == 124))
        return CarveVerdict::Fail();
    uint64_t width, height;
    uint32_t planes, bits, compression = 0;
    if (header == 12) {
        width = r.u16(18);
        height = r.u16(20);
        planes = r.u16(22);
        bits = r.u16(24);
    } else {
        if (!r.has(0, 14 + 20))
            return Short(r, 34, final);
        const int32_t w = int32_t(r.u32(18)), h = int32_t(r.u32(22));
        if (w <= 0 || h == 0 || h == INT32_MIN)
            return CarveVerdict::Fail();
        width = uint64_t(w);
        height = uint64_t(h < 0 ? -int64_t(h) : h);
        planes = r.u16(26);
        bits = r.u16(28);
        compression = r.u32(30);
    }
    if (planes != 1 || !(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) ||
        width == 0 || height == 0 || !(compression <= 3 || compression == 6))
        return CarveVerdict::Fail();
    if (dataOffset < 14 + header || dataOffset > fileSize || fileSize > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    const uint64_t pixels = (width * bits + 31) / 32 * 4 * height;
    if (compression == 0 || compression == 3 || compression == 6) {
        if (pixels > kMaxCarvedBytes || uint64_t(dataOffset) + pixels > fileSize)
            return CarveVerdict::Fail();
    } else if (dataOffset == fileSize) {
        return CarveVerdict::Fail();
    }
    return Done(r, fileSize, final);
}

// ---- TIFF -----------------------------------------------------------------------------------

CarveVerdict ValidateTiff(ByteReader r, bool final)
{
    if (!r.has(0, 8))
        return Short(r, 8, final);
    const bool big = At(r, 0, "MM\0*");
    if (!big && !At(r, 0, "II*\0"))
        return CarveVerdict::Fail();
    auto u16 = [&](size_t o) { return big ? r.u16be(o) : r.u16(o); };
    auto u32 = [&](size_t o) { return big ? r.u32be(o) : r.u32(o); };
    static constexpr uint8_t kTypeBytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    uint64_t end = 8;
    std::array<uint32_t, 64> queue{};
    size_t queued = 0, taken = 0;
    queue[queued++] = u32(4);
    uint64_t entriesSeen = 0;
    while (taken < queued) {
        const uint32_t ifd = queue[taken++];
        if (ifd < 8 || ifd > kMaxCarvedBytes)
            return CarveVerdict::Fail();
        if (!r.has(ifd, 2))
            return Short(r, uint64_t(ifd) + 2, final);
        const uint32_t n = u16(ifd);
        if (n == 0 || n > 4096 || (entriesSeen += n) > 65536)
            return CarveVerdict::Fail();
        const uint64_t ifdEnd = uint64_t(ifd) + 2 + 12 * uint64_t(n) + 4;
        if (!r.has(ifd, size_t(ifdEnd - ifd)))
            return Short(r, ifdEnd, final);
        end = std::max(end, ifdEnd);
        // Strip or tile offsets and byte counts: (entry, value count, type) of each.
        size_t offsetsAt = 0, countsAt = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t e = ifd + 2 + 12 * size_t(i);
            const uint16_t tag = u16(e), type = u16(e + 2);
            const uint32_t count = u32(e + 4);
            if (type == 0 || type >= sizeof kTypeBytes || kTypeBytes[type] == 0)
                return CarveVerdict::Fail();
            const uint64_t bytes = uint64_t(count) * kTypeBytes[type];
            if (bytes > 4) {
                const uint64_t valueEnd = uint64_t(u32(e + 8)) + bytes;
                if (valueEnd > kMaxCarvedBytes)
                    return CarveVerdict::Fail();
                end = std::max(end, valueEnd);
            }
            if (tag == 273 || tag == 324)
                offsetsAt = e;
            else if (tag == 279 || tag == 325)
                countsAt = e;
            else if ((tag == 330 || tag == 34665 || tag == 34853) && (type == 4 || type == 13) && count == 1) {
                if (queued == queue.size())
                    return CarveVerdict::Fail();
                queue[queued++] = u32(e + 8);
            }
        }
        if (offsetsAt && countsAt) {
            const uint32_t count = u32(offsetsAt + 4);
            if (count != u32(countsAt + 4) || count == 0 || count > (1u << 20))
                return CarveVerdict::Fail();
            // One value of an entry: inline when it fits in four bytes, else in its array.
            auto value = [&](size_t entry, uint32_t k, uint64_t &out) -> bool {
                const uint16_t type = u16(entry + 2);
                const size_t width = type == 3 ? 2 : 4;
                if (type != 3 && type != 4)
                    return false;
                size_t at = entry + 8;
                if (uint64_t(count) * width > 4)
                    at = u32(entry + 8);
                at += size_t(k) * width;
                if (!r.has(at, width))
                    return false;
                out = width == 2 ? u16(at) : u32(at);
                return true;
            };
            for (uint32_t k = 0; k < count; ++k) {
                uint64_t offset = 0, bytes = 0;
                if (!value(offsetsAt, k, offset) || !value(countsAt, k, bytes)) {
                    const uint16_t type = u16(offsetsAt + 2);
                    if (type != 3 && type != 4)
                        return CarveVerdict::Fail();
                    return Short(r, end, final);
                }
                end = std::max(end, offset + bytes);
            }
            if (end > kMaxCarvedBytes)
                return CarveVerdict::Fail();
        }
        const uint32_t next = u32(size_t(ifdEnd - 4));
        if (next) {
            if (queued == queue.size())
                return CarveVerdict::Fail();
            queue[queued++] = next;
        }
    }
    return Done(r, end, final);
}

// ---- PDF ------------------------------------------------------------------------------------

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The xref table or stream that "startxref" before the %%EOF at eof points at lies inside.
bool StartXrefHolds(ByteReader &r, size_t eof)
{
    const size_t from = eof > 48 ? eof - 48 : 0;
    const size_t key = Find(r, from, eof, "startxref");
    if (key == std::string_view::npos)
        return false;
    size_t p = key + 9;
    while (p < eof && IsSpace(r.data()[p]))
        ++p;
    uint64_t x = 0;
    int digits = 0;
    while (p < eof && IsDigit(r.data()[p]) && digits < 12) {
        x = x * 10 + (r.data()[p++] - '0');
        ++digits;
    }
    if (!digits || x >= key)
        return false;
    if (At(r, size_t(x), "xref"))
        return true;
    // "n g obj" of a cross-reference stream.
    size_t q = size_t(x);
    for (int field = 0; field < 2; ++field) {
        const size_t start = q;
        while (q < key && IsDigit(r.data()[q]))
            ++q;
        if (q == start || q >= key || r.data()[q] != ' ')
            return false;
        ++q;
    }
    return At(r, q, "obj") && Find(r, q, std::min(key, q + 512), "/XRef") != std::string_view::npos;
}

}  // namespace

CarveVerdict ValidatePdf(ByteReader r, bool final)
{
    if (!r.has(0, 8))
        return Short(r, 8, final);
    if (!At(r, 0, "%PDF-"))
        return CarveVerdict::Fail();
    constexpr uint64_t kPastEnd = uint64_t(4) << 20;
    uint64_t end = 0;
    const size_t size = r.size();
    for (size_t block = 0; block < size; block += kBlock) {
        if (block > 0) {
            // Another file starts here, or the sectors after a found end are empty.
            if (At(r, block, "%PDF-"))
                break;
            if (end && (ZeroBlock(r, block) || MatchCarveSignature(r.data() + block, size - block) ||
                        block > end + kPastEnd))
                break;
        }
        for (size_t from = std::max<size_t>(block, 5);;) {
            const size_t hit = Find(r, from > 4 ? from - 4 : 0, block + kBlock + 4, "%%EOF");
            if (hit == std::string_view::npos || hit >= block + kBlock)
                break;
            from = hit + 5;
            if (hit + 5 >= size && !final)
                return Short(r, hit + 8, final);
            if (hit < block || !StartXrefHolds(r, hit))
                continue;
            size_t e = hit + 5;
            if (e < size && r.data()[e] == '\r')
                ++e;
            if (e < size && r.data()[e] == '\n')
                ++e;
            end = e;
        }
        if (block + kBlock >= size && !final)
            return Short(r, size + kBlock, final);
    }
    return end ? CarveVerdict::File(end) : CarveVerdict::Fail();
}

// ---- ZIP ------------------------------------------------------------------------------------

namespace {

bool NameIs(ByteReader &r, size_t at, size_t length, std::string_view name)
{
    return length == name.size() && At(r, at, name);
}

bool NameStarts(ByteReader &r, size_t at, size_t length, std::string_view prefix)
{
    return length > prefix.size() && At(r, at, prefix);
}

// The 64-bit values of a ZIP64 extra field (id 1) in [at, at + length), in the order given,
// up to the first null target (at most three).
bool Zip64Values(ByteReader &r, size_t at, size_t length, uint64_t *const *targets)
{
    const size_t end = at + length;
    while (at + 4 <= end) {
        const uint16_t id = r.u16(at), size = r.u16(at + 2);
        if (at + 4 + size > end)
            return false;
        if (id == 1) {
            size_t p = at + 4;
            for (int i = 0; i < 3 && targets[i]; ++i, p += 8) {
                if (p + 8 > at + 4 + size)
                    return false;
                *targets[i] = r.u64(p);
            }
            return r.ok();
        }
        at += 4 + size;
    }
    return false;
}

}  // namespace

CarveVerdict ValidateZip(ByteReader r, bool final)
{
    size_t pos = 0;
    uint32_t members = 0;
    bool contentTypes = false, word = false, excel = false, powerpoint = false, manifest = false, android = false;
    const char *mimeFolder = nullptr, *mimeExtension = nullptr;
    for (;;) {
        if (!r.has(pos, 4))
            return Short(r, pos + 30, final);
        if (!At(r, pos, "PK\x03\x04"))
            break;
        if (!r.has(pos, 30))
            return Short(r, pos + 30, final);
        const uint16_t flags = r.u16(pos + 6), method = r.u16(pos + 8);
        uint64_t packed = r.u32(pos + 18);
        const uint16_t nameLength = r.u16(pos + 26), extraLength = r.u16(pos + 28);
        if (!r.has(pos + 30, size_t(nameLength) + extraLength))
            return Short(r, pos + 30 + nameLength + extraLength, final);
        if (packed == 0xFFFFFFFFu) {
            uint64_t *sizes[3] = {};
            uint64_t unpacked = r.u32(pos + 22);
            if (unpacked == 0xFFFFFFFFu)
                sizes[0] = &unpacked;
            sizes[sizes[0] ? 1 : 0] = &packed;
            if (!Zip64Values(r, pos + 30 + nameLength, extraLength, sizes))
                return CarveVerdict::Fail();
        }
        if (nameLength == 0 || r.u16(pos + 4) > 63 ||
            !(method == 0 || method == 8 || method == 9 || method == 12 || method == 14 || method == 93 ||
              method == 95 || method == 99) || ++members > (1u << 20))
            return CarveVerdict::Fail();
        const size_t name = pos + 30;
        const size_t data = name + nameLength + extraLength;
        if (!r.has(name, nameLength + extraLength))
            return Short(r, data, final);
        contentTypes |= NameIs(r, name, nameLength, "[Content_Types].xml");
        word |= NameStarts(r, name, nameLength, "word/");
        excel |= NameStarts(r, name, nameLength, "xl/");
        powerpoint |= NameStarts(r, name, nameLength, "ppt/");
        manifest |= NameIs(r, name, nameLength, "META-INF/MANIFEST.MF");
        android |= NameIs(r, name, nameLength, "AndroidManifest.xml");
        if (members == 1 && method == 0 && NameIs(r, name, nameLength, "mimetype")) {
            static constexpr struct {
                std::string_view type;
                const char *folder, *extension;
            } kMime[] = {{"application/vnd.oasis.opendocument.text", "ODT", "odt"},
                         {"application/vnd.oasis.opendocument.spreadsheet", "ODS", "ods"},
                         {"application/vnd.oasis.opendocument.presentation", "ODP", "odp"},
                         {"application/epub+zip", "EPUB", "epub"}};
            for (const auto &m : kMime)
                if (packed == m.type.size() && At(r, data, m.type)) {
                    mimeFolder = m.folder;
                    mimeExtension = m.extension;
                }
        }
        if (!(flags & 8)) {
            if (packed > kMaxCarvedBytes)
                return CarveVerdict::Fail();
            pos = size_t(data + packed);
            continue;
        }
        // Sizes in a data descriptor: the next header tells where the data ends.
        size_t p = data;
        for (;;) {
            const size_t hit = Find(r, p, r.size(), "PK");
            if (hit == std::string_view::npos)
                return Short(r, r.size() + 4096, final);
            if (!r.has(hit, 4))
                return Short(r, hit + 30, final);
            const uint8_t a = r.u8(hit + 2), b = r.u8(hit + 3);
            if (a == 7 && b == 8) {
                if (!r.has(hit, 16))
                    return Short(r, hit + 16, final);
                // 32-bit or ZIP64 sizes: the one a header follows.
                if (!r.has(hit, 28))
                    return Short(r, hit + 28, final);
                if (r.u32(hit + 8) == hit - data && At(r, hit + 16, "PK")) {
                    pos = hit + 16;
                    break;
                }
                if (r.u64(hit + 8) == hit - data && At(r, hit + 24, "PK")) {
                    pos = hit + 24;
                    break;
                }
            } else if ((a == 3 && b == 4) || (a == 1 && b == 2)) {
                if (hit >= data + 12 && r.u32(hit - 8) == hit - 12 - data) {
                    pos = hit;
                    break;
                }
                return CarveVerdict::Fail();
            }
            p = hit + 1;
        }
    }
    if (members == 0 || !r.has(pos, 4) || !At(r, pos, "PK\x01\x02"))
        return CarveVerdict::Fail();
    const size_t directory = pos;
    uint32_t entries = 0;
    while (At(r, pos, "PK\x01\x02")) {
        if (!r.has(pos, 46))
            return Short(r, pos + 46, final);
        const size_t length = size_t(46) + r.u16(pos + 28) + r.u16(pos + 30) + r.u16(pos + 32);
        if (!r.has(pos, length))
            return Short(r, pos + length, final);
        uint64_t local = r.u32(pos + 42);
        if (local == 0xFFFFFFFFu) {
            uint64_t unpacked = r.u32(pos + 24), packed = r.u32(pos + 20);
            uint64_t *sizes[3] = {};
            int n = 0;
            if (unpacked == 0xFFFFFFFFu)
                sizes[n++] = &unpacked;
            if (packed == 0xFFFFFFFFu)
                sizes[n++] = &packed;
            sizes[n] = &local;
            if (!Zip64Values(r, pos + 46 + r.u16(pos + 28), r.u16(pos + 30), sizes))
                return CarveVerdict::Fail();
        }
        if (local >= directory || !At(r, local, "PK\x03\x04") || ++entries > members)
            return CarveVerdict::Fail();
        pos += length;
        if (!r.has(pos, 4))
            return Short(r, pos + 22, final);
    }
    const size_t directoryEnd = pos;
    bool zip64 = false;
    if (At(r, pos, "PK\x06\x06")) {
        // The ZIP64 end record and its locator before the end record.
        if (!r.has(pos, 56))
            return Short(r, pos + 56, final);
        const uint64_t recordEnd = pos + 12 + r.u64(pos + 4);
        if (r.u64(pos + 4) < 44 || recordEnd > kMaxCarvedBytes)
            return CarveVerdict::Fail();
        if (r.u64(pos + 32) != entries || r.u64(pos + 40) != directoryEnd - directory || r.u64(pos + 48) != directory)
            return CarveVerdict::Fail();
        const size_t locator = size_t(recordEnd);
        if (!r.has(locator, 24))
            return Short(r, locator + 24, final);
        if (!At(r, locator, "PK\x06\x07") || r.u64(locator + 8) != directoryEnd)
            return CarveVerdict::Fail();
        pos = locator + 20;
        zip64 = true;
    }
    if (!r.has(pos, 4))
        return Short(r, pos + 22, final);
    if (!At(r, pos, "PK\x05\x06"))
        return CarveVerdict::Fail();
    if (!r.has(pos, 22))
        return Short(r, pos + 22, final);
    auto agrees = [&](uint64_t field, uint64_t all, uint64_t value) { return field == value || (zip64 && field == all); };
    if (!agrees(r.u16(pos + 10), 0xFFFF, entries) || !agrees(r.u32(pos + 12), 0xFFFFFFFFu, directoryEnd - directory) ||
        !agrees(r.u32(pos + 16), 0xFFFFFFFFu, directory))
        return CarveVerdict::Fail();
    const uint64_t end = uint64_t(pos) + 22 + r.u16(pos + 20);
    if (!r.has(0, size_t(end)))
        return Short(r, end, final);
    const CarveVerdict v = CarveVerdict::File(end);
    if (mimeFolder)
        return Named(v, mimeFolder, mimeExtension);
    if (contentTypes && word)
        return Named(v, "DOCX", "docx");
    if (contentTypes && excel)
        return Named(v, "XLSX", "xlsx");
    if (contentTypes && powerpoint)
        return Named(v, "PPTX", "pptx");
    if (android)
        return Named(v, "APK", "apk");
    if (manifest)
        return Named(v, "JAR", "jar");
    return v;
}

// ---- GZIP -----------------------------------------------------------------------------------

CarveVerdict ValidateGzip(ByteReader r, bool final)
{
    if (!r.has(0, 18))
        return Short(r, 18, final);
    const uint8_t flags = r.u8(3);
    if (r.u8(0) != 0x1F || r.u8(1) != 0x8B || r.u8(2) != 8 || (flags & 0xE0))
        return CarveVerdict::Fail();
    size_t pos = 10;
    if (flags & 4) {
        if (!r.has(pos, 2))
            return Short(r, pos + 2, final);
        pos += 2 + r.u16(pos);
    }
    for (const int bit : {8, 16}) {
        if (!(flags & bit))
            continue;
        const size_t end = pos + 1024;
        while (r.has(pos, 1) && pos < end && r.u8(pos) != 0)
            ++pos;
        if (!r.has(pos, 1))
            return pos < end ? Short(r, pos + 1, final) : CarveVerdict::Fail();
        if (pos >= end)
            return CarveVerdict::Fail();
        ++pos;
    }
    if (flags & 2)
        pos += 2;
    if (!r.has(pos, 1))
        return Short(r, pos + 1, final);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return CarveVerdict::Fail();
    z.next_in = const_cast<Bytef *>(r.data() + pos);
    z.avail_in = uInt(r.size() - pos);
    std::array<uint8_t, 32768> out;
    uint32_t crc = 0;
    uint64_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        const size_t made = out.size() - z.avail_out;
        crc = libdeflate_crc32(crc, out.data(), made);
        produced += made;
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    const uint64_t consumed = pos + z.total_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END)
        return status == Z_BUF_ERROR || status == Z_OK ? Short(r, r.size() + 8, final) : CarveVerdict::Fail();
    if (!r.has(size_t(consumed), 8))
        return Short(r, consumed + 8, final);
    if (r.u32(size_t(consumed)) != uint32_t(crc) || r.u32(size_t(consumed) + 4) != uint32_t(produced))
        return CarveVerdict::Fail();
    return CarveVerdict::File(consumed + 8);
}

// ---- RIFF, ISO base media ---------------------------------------------------------------------

CarveVerdict ValidateRiff(ByteReader r, bool final)
{
    if (!r.has(0, 12))
        return Short(r, 12, final);
    if (!At(r, 0, "RIFF"))
        return CarveVerdict::Fail();
    const char *folder = nullptr, *extension = nullptr;
    if (At(r, 8, "WAVE"))
        folder = "WAV", extension = "wav";
    else if (At(r, 8, "AVI "))
        folder = "AVI", extension = "avi";
    else if (At(r, 8, "WEBP"))
        folder = "WEBP", extension = "webp";
    else
        return CarveVerdict::Fail();
    const uint64_t end = uint64_t(r.u32(4)) + 8;
    if (end < 20 || end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    uint64_t pos = 12;
    for (int chunks = 0; pos < end; ++chunks) {
        if (!r.has(size_t(pos), 8))
            return Short(r, pos + 8, final);
        for (int i = 0; i < 4; ++i) {
            const uint8_t c = r.u8(size_t(pos) + i);
            if (c < 0x20 || c > 0x7E)
                return CarveVerdict::Fail();
        }
        const uint32_t length = r.u32(size_t(pos) + 4);
        pos += 8 + uint64_t(length) + (length & 1);
    }
    if (pos != end)
        return CarveVerdict::Fail();
    return Named(Done(r, end, final), folder, extension);
}

CarveVerdict ValidateIsoMedia(ByteReader r, bool final)
{
    if (!r.has(0, 16))
        return Short(r, 16, final);
    if (!At(r, 4, "ftyp") || r.u32be(0) < 16 || r.u32be(0) > 4096)
        return CarveVerdict::Fail();
    static constexpr std::string_view kTopLevel[] = {"moov", "mdat", "free", "skip", "wide", "uuid", "meta", "moof",
                                                      "mfra", "pdin", "styp", "sidx", "ssix", "prft", "emsg", "udta"};
    const char *folder = "MP4", *extension = "mp4";
    static constexpr struct {
        std::string_view brand;
        const char *folder, *extension;
    } kBrands[] = {{"qt  ", "MOV", "mov"},  {"M4A ", "M4A", "m4a"},   {"M4B ", "M4A", "m4a"},
                   {"heic", "HEIC", "heic"}, {"heix", "HEIC", "heic"}, {"mif1", "HEIC", "heic"},
                   {"msf1", "HEIC", "heic"}, {"3gp4", "3GP", "3gp"},   {"3gp5", "3GP", "3gp"},
                   {"3gp6", "3GP", "3gp"},   {"3g2a", "3GP", "3gp"}};
    for (const auto &b : kBrands)
        if (At(r, 8, b.brand))
            folder = b.folder, extension = b.extension;
    uint64_t pos = r.u32be(0);
    bool movie = false;
    for (int boxes = 0;; ++boxes) {
        if (!r.has(size_t(pos), 8)) {
            if (pos < r.size() || !final)
                return Short(r, pos + 16, final);
            break;
        }
        bool known = false;
        for (const std::string_view t : kTopLevel)
            known |= At(r, size_t(pos) + 4, t);
        if (!known || boxes > 100000)
            break;
        uint64_t size = r.u32be(size_t(pos));
        if (size == 1) {
            if (!r.has(size_t(pos), 16))
                return Short(r, pos + 16, final);
            size = r.u64be(size_t(pos) + 8);
            if (size < 16)
                return CarveVerdict::Fail();
        } else if (size < 8) {
            return CarveVerdict::Fail();
        }
        movie |= At(r, size_t(pos) + 4, "moov") || At(r, size_t(pos) + 4, "meta") || At(r, size_t(pos) + 4, "moof");
        if (size > kMaxCarvedBytes - pos)
            return CarveVerdict::Fail();
        pos += size;
    }
    if (!movie)
        return CarveVerdict::Fail();
    return Named(Done(r, pos, final), folder, extension);
}

// ---- SQLite ---------------------------------------------------------------------------------

CarveVerdict ValidateSqlite(ByteReader r, bool final)
{
    if (!r.has(0, 101))
        return Short(r, 101, final);
    if (!At(r, 0, std::string_view("SQLite format 3\0", 16)))
        return CarveVerdict::Fail();
    uint32_t pageSize = r.u16be(16);
    if (pageSize == 1)
        pageSize = 65536;
    const uint32_t pages = r.u32be(28);
    const uint8_t page1 = r.u8(100);
    if (pageSize < 512 || (pageSize & (pageSize - 1)) || r.u8(18) < 1 || r.u8(18) > 2 || r.u8(19) < 1 ||
        r.u8(19) > 2 || r.u8(21) != 64 || r.u8(22) != 32 || r.u8(23) != 32 || pages == 0 ||
        r.u32be(24) != r.u32be(92) || r.u32be(44) > 4 || r.u32be(56) > 3 || !(page1 == 0x0D || page1 == 0x05))
        return CarveVerdict::Fail();
    const uint64_t end = uint64_t(pageSize) * pages;
    if (end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    return Done(r, end, final);
}

// ---- text -----------------------------------------------------------------------------------

namespace {

// Where the run of text from the start ends: at the first NUL, control byte or broken UTF-8
// sequence, or at a sector that starts another marked-up text. npos: the span ends first.
size_t TextRunEnd(ByteReader &r, size_t minimum)
{
    const uint8_t *p = r.data();
    const size_t size = r.size();
    for (size_t i = 0; i < size;) {
        if (i % kBlock == 0 && i >= minimum && i > 0 && MatchCarveSignature(p + i, size - i))
            return i;
        const uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
            continue;
        }
        size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (n == 0)
            return i;
        if (i + n >= size)
            return std::string_view::npos;
        for (size_t k = 1; k <= n; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
        i += n + 1;
    }
    return std::string_view::npos;
}

bool IsTrailingSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the closing tag of the root element that follows the XML declaration, or npos.
size_t XmlRootEnd(ByteReader &r, size_t end)
{
    const size_t declaration = Find(r, 0, std::min<size_t>(end, 512), "?>");
    if (declaration == std::string_view::npos)
        return declaration;
    const uint8_t *p = r.data();
    auto nameByte = [](uint8_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':' || c >= 0x80;
    };
    for (size_t i = declaration + 2; i + 1 < end; ++i) {
        if (p[i] != '<' || !(nameByte(p[i + 1]) && !(p[i + 1] >= '0' && p[i + 1] <= '9')))
            continue;
        size_t n = i + 1;
        while (n < end && nameByte(p[n]) && n - i <= 256)
            ++n;
        const std::string_view name(reinterpret_cast<const char *>(p) + i + 1, n - i - 1);
        // The last "</name>" inside the run.
        size_t last = std::string_view::npos;
        for (size_t at = n; (at = Find(r, at, end, name)) != std::string_view::npos; at += name.size())
            if (at >= 2 && p[at - 2] == '<' && p[at - 1] == '/' && at + name.size() < end && p[at + name.size()] == '>')
                last = at + name.size() + 1;
        return last;
    }
    return std::string_view::npos;
}

CarveVerdict TextFile(ByteReader &r, bool final, bool html)
{
    size_t end = TextRunEnd(r, 1);
    if (end == std::string_view::npos) {
        if (!final)
            return Short(r, r.size() + kBlock, final);
        end = r.size();
    }
    // The last closing tag inside the run, and the line ends after it.
    size_t last = std::string_view::npos;
    const uint8_t *p = r.data();
    if (html) {
        for (size_t i = 0; i + 7 <= end; ++i)
            if (p[i] == '<' && p[i + 1] == '/' && (p[i + 2] | 0x20) == 'h' && (p[i + 3] | 0x20) == 't' &&
                (p[i + 4] | 0x20) == 'm' && (p[i + 5] | 0x20) == 'l' && p[i + 6] == '>')
                last = i + 7;
    } else {
        last = XmlRootEnd(r, end);
    }
    if (last == std::string_view::npos || last < 8)
        return CarveVerdict::Fail();
    while (last < end && IsTrailingSpace(p[last]))
        ++last;
    return CarveVerdict::File(last);
}

}  // namespace

CarveVerdict ValidateHtml(ByteReader r, bool final) { return TextFile(r, final, true); }
CarveVerdict ValidateXml(ByteReader r, bool final) { return TextFile(r, final, false); }

// ---- plain text -----------------------------------------------------------------------------

namespace {

// Shorter runs, and runs of fewer distinct characters in their first sector, are not files.
constexpr size_t kMinTextBytes = 32;
// Of a run that ends at a byte that is neither text nor NUL.
constexpr size_t kMinUnendedTextBytes = 512;
constexpr size_t kMinDistinct = 4;
// Share (percent) of ASCII characters each sector of a run must hold: of an 8-bit run and of
// UTF-16 without a byte order mark most of it, of UTF-16 with one the spaces, digits and line
// ends of any script.
constexpr unsigned kEightBitAscii = 75;
constexpr unsigned kShortEightBitAscii = 90;
constexpr unsigned kUtf16Ascii = 90;
constexpr unsigned kUtf16MarkedAscii = 10;

enum class TextForm : uint8_t { Utf8, EightBit, Utf16le, Utf16be };

bool AsciiText(uint32_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An 8-bit code page's characters: ASCII text and the upper half but for the bytes Windows-1252
// leaves undefined.
bool EightBitText(uint8_t c)
{
    return AsciiText(c) || (c >= 0xA0) || (c >= 0x80 && c != 0x81 && c != 0x8D && c != 0x8F && c != 0x90 && c != 0x9D);
}

struct TextRun {
    enum Stop : uint8_t { RanOut, NotText, Sector } stop = RanOut;
    size_t end = 0;
};

// The length in bytes of the character at p[i] in form and its code, 0 when it is not text,
// npos when the span ends inside it.
size_t TextChar(const uint8_t *p, size_t size, size_t i, TextForm form, uint32_t &code)
{
    constexpr size_t kOut = std::string_view::npos;
    switch (form) {
    case TextForm::EightBit:
        code = p[i];
        return EightBitText(p[i]) ? 1 : 0;
    case TextForm::Utf8: {
        const uint8_t c = p[i];
        code = c;
        if (c < 0x80)
            return AsciiText(c) ? 1 : 0;
        const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0)
            return 0;
        if (i + n > size)
            return kOut;
        for (size_t k = 1; k < n; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return 0;
        // Overlong forms, surrogates and code points past U+10FFFF.
        const uint8_t second = p[i + 1];
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second >= 0x90))
            return 0;
        return n;
    }
    case TextForm::Utf16le:
    case TextForm::Utf16be: {
        const bool le = form == TextForm::Utf16le;
        auto unit = [&](size_t at) { return le ? uint32_t(p[at] | p[at + 1] << 8) : uint32_t(p[at] << 8 | p[at + 1]); };
        if (i + 2 > size)
            return kOut;
        const uint32_t u = unit(i);
        code = u;
        if (u < 0x80)
            return AsciiText(u) ? 2 : 0;
        if ((u >= 0x80 && u < 0xA0) || u == 0xFFFE || u == 0xFFFF || (u >= 0xDC00 && u <= 0xDFFF))
            return 0;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > size)
                return kOut;
            const uint32_t low = unit(i + 2);
            return low >= 0xDC00 && low <= 0xDFFF ? 4 : 0;
        }
        return 2;
    }
    }
    return 0;
}

// The run of text in form from start on: it ends at the first NUL or character that is not
// text, at a sector that starts a file of a signature, and at the start of a sector whose share
// of ASCII characters is below minAscii percent.
TextRun TextRunOf(const uint8_t *p, size_t size, size_t start, TextForm form, unsigned minAscii)
{
    size_t sector = 0;
    unsigned chars = 0, ascii = 0;
    auto sectorHolds = [&] { return chars == 0 || ascii * 100 >= minAscii * chars; };
    size_t i = start;
    TextRun run;
    for (;;) {
        if (i >= size) {
            run.stop = TextRun::RanOut;
            break;
        }
        if (i / kBlock != sector / kBlock) {
            if (!sectorHolds())
                return {TextRun::Sector, sector};
            sector = i / kBlock * kBlock;
            chars = ascii = 0;
            if (i == sector && MatchCarveSignature(p + i, size - i))
                return {TextRun::Sector, i};
        }
        uint32_t code = 0;
        const size_t n = TextChar(p, size, i, form, code);
        if (n == std::string_view::npos) {
            run.stop = TextRun::RanOut;
            break;
        }
        if (n == 0) {
            run.stop = TextRun::NotText;
            break;
        }
        ++chars;
        ascii += code < 0x80;
        i += n;
    }
    run.end = i;
    if (!sectorHolds()) {
        run.end = sector;
        run.stop = TextRun::Sector;
    }
    return run;
}

// Whether the first sector of a run holds at least kMinDistinct characters (bytes, or units of
// UTF-16).
bool VariedText(const uint8_t *p, size_t start, size_t end, bool wide)
{
    std::array<uint32_t, kMinDistinct> seen{};
    size_t distinct = 0;
    const size_t stop = std::min(end, start + kBlock);
    const size_t step = wide ? 2 : 1;
    for (size_t i = start; i + step <= stop; i += step) {
        const uint32_t c = wide ? uint32_t(p[i] | p[i + 1] << 8) : p[i];
        if (std::find(seen.begin(), seen.begin() + distinct, c) != seen.begin() + distinct)
            continue;
        seen[distinct++] = c;
        if (distinct == kMinDistinct)
            return true;
    }
    return false;
}

}  // namespace

CarveVerdict ValidateText(ByteReader r, bool final)
{
    const uint8_t *p = r.data();
    const size_t size = r.size();
    if (size < 4)
        return final ? CarveVerdict::Fail() : Short(r, kBlock, final);
    TextForm form = TextForm::Utf8;
    size_t start = 0;
    unsigned minAscii = 0;
    if ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)) {
        form = p[0] == 0xFF ? TextForm::Utf16le : TextForm::Utf16be;
        start = 2;
        minAscii = kUtf16MarkedAscii;
    } else if (p[1] == 0 && p[3] == 0 && AsciiText(p[0]) && AsciiText(p[2])) {
        form = TextForm::Utf16le;
        minAscii = kUtf16Ascii;
    } else if (p[0] == 0 && p[2] == 0 && AsciiText(p[1]) && AsciiText(p[3])) {
        form = TextForm::Utf16be;
        minAscii = kUtf16Ascii;
    } else {
        // Every run taken starts with kMinTextBytes bytes without a control byte: most
        // sectors of other data fail here at once.
        if (size >= kMinTextBytes) {
            bool control = false;
            for (size_t i = 0; i < kMinTextBytes; ++i)
                control |= (p[i] < 0x20 && !AsciiText(p[i])) || p[i] == 0x7F;
            if (control)
                return CarveVerdict::Fail();
        }
        if (!EightBitText(p[0]))
            return CarveVerdict::Fail();
    }
    TextRun run = TextRunOf(p, size, start, form, minAscii);
    // UTF-8 broken by a byte of the upper half: an 8-bit code page, when that runs further.
    if (form == TextForm::Utf8 && run.stop == TextRun::NotText && run.end < size && p[run.end] >= 0x80) {
        const TextRun eight = TextRunOf(p, size, 0, TextForm::EightBit, kEightBitAscii);
        if (eight.end > run.end || eight.stop == TextRun::RanOut) {
            run = eight;
            form = TextForm::EightBit;
        }
    }
    if (run.stop == TextRun::RanOut && !final)
        return Short(r, uint64_t(size) + kBlock, final);
    const bool wide = form == TextForm::Utf16le || form == TextForm::Utf16be;
    // A run that ends at a NUL (the slack after a file) or at a sector ends cleanly; one that
    // runs into other bytes is most likely chance, unless it is long.
    const bool clean = run.stop != TextRun::NotText ||
                       (p[run.end] == 0 && (!wide || (run.end + 1 < size && p[run.end + 1] == 0)));
    if (run.end < start + (clean ? kMinTextBytes : kMinUnendedTextBytes) || !VariedText(p, start, run.end, wide))
        return CarveVerdict::Fail();
    // A short 8-bit run: chance bytes of the upper half pass the share of a sector too often.
    if (form == TextForm::EightBit && run.end < kBlock &&
        size_t(std::count_if(p, p + run.end, [](uint8_t c) { return c < 0x80; })) * 100 < kShortEightBitAscii * run.end)
        return CarveVerdict::Fail();
    return CarveVerdict::File(run.end);
}

// ---- the table ------------------------------------------------------------------------------

namespace {

#define NV_SIG(text) text, uint8_t(sizeof(text) - 1)
constexpr CarveType kTypes[] = {
    {"JPEG", "jpg", NV_SIG("\xFF\xD8\xFF"), 0, ValidateJpeg},
    {"PNG", "png", NV_SIG("\x89PNG\r\n\x1A\n"), 0, ValidatePng},
    {"GIF", "gif", NV_SIG("GIF89a"), 0, ValidateGif},
    {"GIF", "gif", NV_SIG("GIF87a"), 0, ValidateGif},
    {"BMP", "bmp", NV_SIG("BM"), 0, ValidateBmp},
    {"TIFF", "tif", NV_SIG("II*\0"), 0, ValidateTiff},
    {"TIFF", "tif", NV_SIG("MM\0*"), 0, ValidateTiff},
    {"PDF", "pdf", NV_SIG("%PDF-"), 0, ValidatePdf},
    {"ZIP", "zip", NV_SIG("PK\x03\x04"), 0, ValidateZip},
    {"GZIP", "gz", NV_SIG("\x1F\x8B\x08"), 0, ValidateGzip},
    {"RIFF", "riff", NV_SIG("RIFF"), 0, ValidateRiff},
    {"MP4", "mp4", NV_SIG("ftyp"), 4, ValidateIsoMedia},
    {"SQLite", "sqlite", NV_SIG("SQLite format 3\0"), 0, ValidateSqlite},
    {"HTML", "html", NV_SIG("<!DOCTYPE html"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<!DOCTYPE HTML"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<!doctype html"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<html"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<HTML"), 0, ValidateHtml},
    {"XML", "xml", NV_SIG("<?xml "), 0, ValidateXml},
    // Without a signature: tried where no row above takes a candidate.
    {"TXT", "txt", NV_SIG(""), 0, ValidateText},
};
#undef NV_SIG

// Rows by the byte that decides them: bit i of a byte's entry is row i.
struct FirstBytes {
    std::array<uint32_t, 256> rows{};
    uint32_t atStart = 0, atFour = 0;   // the rows whose signature is at offset 0, at 4
    constexpr FirstBytes()
    {
        for (size_t i = 0; i < std::size(kTypes); ++i) {
            if (kTypes[i].signatureLength == 0)
                continue;
            rows[uint8_t(kTypes[i].signature[0])] |= uint32_t(1) << i;
            (kTypes[i].signatureOffset ? atFour : atStart) |= uint32_t(1) << i;
        }
    }
};
constexpr bool OffsetsKnown()
{
    for (const CarveType &t : kTypes)
        if (t.signatureOffset != 0 && t.signatureOffset != 4)
            return false;
    return true;
}
static_assert(OffsetsKnown());
// The rows without a signature come last.
constexpr size_t SignedRows()
{
    size_t n = 0;
    while (n < std::size(kTypes) && kTypes[n].signatureLength != 0)
        ++n;
    for (size_t i = n; i < std::size(kTypes); ++i)
        if (kTypes[i].signatureLength != 0)
            return 0;
    return n;
}
static_assert(SignedRows() > 0);
static_assert(std::size(kTypes) <= 32);
constexpr FirstBytes kFirst;

}  // namespace

std::span<const CarveType> CarveTypes() { return kTypes; }

std::span<const CarveType> CarveContentTypes() { return std::span<const CarveType>(kTypes).subspan(SignedRows()); }

const CarveType *MatchCarveSignature(const uint8_t *bytes, size_t size)
{
    if (size < 8)
        return nullptr;
    // Rows with their signature further in are tried on the byte there.
    uint32_t rows = (kFirst.rows[bytes[0]] & kFirst.atStart) | (kFirst.rows[bytes[4]] & kFirst.atFour);
    while (rows) {
        const int i = __builtin_ctz(rows);
        rows &= rows - 1;
        const CarveType &t = kTypes[i];
        if (t.signatureOffset + t.signatureLength <= size &&
            std::memcmp(bytes + t.signatureOffset, t.signature, t.signatureLength) == 0)
            return &t;
    }
    return nullptr;
}
