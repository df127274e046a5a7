// The validators of pictures: JPEG (with its EXIF time), PNG, GIF, BMP and TIFF.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"
#include "engine/carve/JpegDecode.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

using namespace CarveSpan;

// ---- JPEG -----------------------------------------------------------------------------------

namespace {

// The start-of-frame markers are C0 to CF except C4, C8 and CC. Seeing one sets frame in
// ValidateJpeg, and such a segment must claim a length of at least 8.
bool IsStartOfFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

bool IsSegmentMarker(uint8_t m)
{
    // These markers carry a two-byte length that the walk skips by. Any other marker that
    // ValidateJpeg has not already handled breaks the walk.
    return (m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xDF) || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

// Where the entropy-coded data from p ends at an end of image (past it), or 0 where another
// marker ends it first or the bytes end.
size_t EndOfImageAfter(ByteReader r, size_t p)
{
    const size_t size = r.size();
    while (p < size) {
        // memchr jumps straight to the next 0xFF, so long runs of data cost one call each.
        const void *ff = std::memchr(r.data() + p, 0xFF, size - p);
        if (!ff)
            return 0;
        p = size_t(static_cast<const uint8_t *>(ff) - r.data());
        if (p + 1 >= size)
            return 0;
        const uint8_t b = r.u8(p + 1);
        if (b == 0xD9)
            return p + 2;
        // A stuffed zero or a restart marker is part of the data, so both bytes are passed. A fill
        // 0xFF moves on by one, so the next pair is read again. Example: FF 00 FF D9 from p
        // returns p + 4.
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7))
            p += 2;
        else if (b == 0xFF)
            ++p;
        else
            return 0;
    }
    return 0;
}

// The structure walk's verdict on the first end bytes, checked by decoding them: a picture
// whose rows stop decoding is the prefix before the first such row, one without a sound row
// none.
CarveVerdict Decoded(ByteReader r, size_t end, CarveVerdict v)
{
    // Only bytes 0 to end are decoded, so whatever follows the end of image cannot affect the
    // result.
    const JpegRows rows = DecodeJpegRows(r.sub(0, end));
    // Any outcome other than Broken keeps the structure walk's verdict unchanged.
    if (rows.kind != JpegRows::Broken)
        return v;
    if (rows.soundRows == 0)
        return CarveVerdict::Refused(end);
    v.kind = CarveVerdict::Partial;
    // The length only shrinks. For example, a walk prefix of 5000 bytes with 3200 sound bytes
    // becomes a cut Partial of 3200.
    v.length = std::min<uint64_t>(v.length, rows.soundBytes);
    v.cut = true;
    return v;
}

}  // namespace

// Offsets are relative to the start of t. The function follows an entry of the first IFD to a
// second IFD, and then needs an entry of type 2 with a count of at least 19. On any failure it
// returns a default CarveDateTime.
CarveDateTime ExifDateTimeOriginal(ByteReader t)
{
    CarveDateTime none;
    if (!t.has(0, 8))
        return none;
    // The byte order read here decides every u16 and u32 below, through the two lambdas.
    const bool big = At(t, 0, "MM\0*");
    if (!big && !At(t, 0, "II*\0"))
        return none;
    auto u16 = [&](size_t o) { return big ? t.u16be(o) : t.u16(o); };
    auto u32 = [&](size_t o) { return big ? t.u32be(o) : t.u32(o); };
    // The value of tag in the IFD at ifd, or 0 (the value field's offset in *at).
    auto find = [&](uint32_t ifd, uint16_t tag, size_t *at) -> bool {
        if (!t.has(ifd, 2))
            return false;
        // The count is capped at 512, so a corrupt count cannot run the loop 65535 times. Entry i
        // sits at ifd + 2 + 12i; for example, i = 3 gives ifd + 38.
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
    // The value field, at 8 bytes into the entry, is read as an offset within t.
    const uint32_t exif = u32(entry + 8);
    // Type 2 with a count of at least 19 guarantees that the 19 characters parsed below were
    // declared.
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
    // The fields are read at fixed positions. The separators at 4, 7, 10, 13 and 16 are never
    // checked.
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
              minute = number(14, 2), second = number(17, 2);
    // The day is not checked against the month, so day 31 passes in any month.
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return none;
    return CarveDateTime{uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute),
                         uint8_t(second)};
}

// The walk goes marker by marker from the start. When final is set, running out of bytes gives the
// broken-prefix verdict. Otherwise it returns Short with the byte count the next step needs.
CarveVerdict ValidateJpeg(ByteReader r, bool final)
{
    if (!r.has(0, 4))
        return Short(r, 4, final);
    // A file must begin with FF D8 followed by the 0xFF of its first marker.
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
        // A prefix is only worth keeping once a frame header and a scan have been seen, and even
        // then it is decoded to check it.
        if (frame && scan && at > 2)
            return Decoded(r, at, CarveVerdict{CarveVerdict::Partial, at, nullptr, nullptr, taken});
        return CarveVerdict::Refused(at);
    };
    for (;;) {
        if (!r.has(pos, 2))
            return final ? broken(pos) : Short(r, pos + 2, final);
        if (r.u8(pos) != 0xFF)
            return broken(pos);
        const uint8_t m = r.u8(pos + 1);
        // Fill bytes may run before a marker. Stepping one byte keeps the 0xFF at pos.
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        // An end of image counts only after a frame and a scan. Even then the decode may cut it to
        // Partial.
        if (m == 0xD9) {
            if (!frame || !scan)
                return CarveVerdict::Refused(pos);
            CarveVerdict v = CarveVerdict::File(pos + 2);
            v.taken = taken;
            return Decoded(r, pos + 2, v);
        }
        // Restart markers and 0x01 carry no length field.
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            pos += 2;
            continue;
        }
        if (!IsSegmentMarker(m))
            return broken(pos);
        if (!r.has(pos + 2, 2))
            return final ? broken(pos) : Short(r, pos + 4, final);
        const uint16_t length = r.u16be(pos + 2);
        // The length counts its own two bytes, so a value below 2 cannot be sound.
        if (length < 2 || (IsStartOfFrame(m) && length < 8))
            return broken(pos);
        // For example, a marker at 100 with length 16 ends at 118.
        const size_t segmentEnd = pos + 2 + length;
        if (IsStartOfFrame(m))
            frame = true;
        // Only the first Exif APP1 whose segment is wholly present is read. The TIFF data starts
        // 10 bytes past the marker (marker, length and the six-byte tag), and length - 8 bytes of
        // it remain.
        if (m == 0xE1 && taken.year == 0 && length > 8 && r.has(pos + 4, length - 2) && At(r, pos + 4, std::string_view("Exif\0\0", 6)))
            taken = ExifDateTimeOriginal(r.sub(pos + 10, length - 8));
        if (m != 0xDA) {
            pos = segmentEnd;
            continue;
        }
        // A scan before any frame header refuses the file at that scan.
        if (!frame)
            return CarveVerdict::Refused(pos);
        // The scan header itself must be present before its data is searched.
        if (!r.has(segmentEnd, 0))
            return final ? broken(pos) : Short(r, segmentEnd + 2, final);
        scan = true;
        // The entropy-coded data: up to the first 0xFF that is not a stuffed byte or a restart.
        size_t p = segmentEnd;
        bool next = false;
        while (!next) {
            if (p >= size)
                return final ? broken(size) : Short(r, size + 2, final);
            // The search stops at the next kBlock boundary so that each block start can be tested.
            // For example, p = 2·kBlock + 10 searches up to 3·kBlock.
            const size_t blockEnd = std::min(size, (p / kBlock + 1) * kBlock);
            const void *ff = std::memchr(r.data() + p, 0xFF, blockEnd - p);
            if (!ff) {
                // A whole sector of zeros, or of text, ends what a picture's data can be.
                if (p % kBlock == 0 && (ZeroBlock(r, p) || PlainBlock(r, p))) {
                    // Flat pictures encode to such blocks too: theirs is data that goes on to
                    // an end of image and decodes to it exactly.
                    const size_t end = EndOfImageAfter(r, p);
                    // The shortcut is taken only when the decoder finds every row of the data up
                    // to that end of image sound.
                    if (end && frame && DecodeJpegRows(r.sub(0, end)).kind == JpegRows::Sound) {
                        CarveVerdict v = CarveVerdict::File(end);
                        v.taken = taken;
                        return v;
                    }
                    return broken(p);
                }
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
        // pos now sits on the marker that ended the data, and the loop reads it as the next
        // marker.
        pos = p;
    }
}

// ---- PNG, GIF, BMP --------------------------------------------------------------------------

// A picture whose chunks break off (a CRC that fails, a chunk that is not one, the range's
// end) is the prefix up to its last sound chunk, when that holds image data; one without IEND
// is such a prefix too.
CarveVerdict ValidatePng(ByteReader r, bool final)
{
    // With fewer than 8 bytes present the signature cannot be judged yet, so Short is returned
    // instead of Fail.
    if (!At(r, 0, "\x89PNG\r\n\x1A\n"))
        return r.has(0, 8) ? CarveVerdict::Fail() : Short(r, 8, final);
    size_t pos = 8;
    bool data = false;   // an IDAT chunk before pos
    // pos is always the end of the last chunk whose CRC matched. That end is kept only when an
    // IDAT came before it.
    auto broken = [&]() {
        if (!data)
            return CarveVerdict::Refused(pos);
        return CarveVerdict{CarveVerdict::Partial, pos, nullptr, nullptr, {}};
    };
    for (int n = 0;; ++n) {
        if (!r.has(pos, 8))
            return final ? broken() : Short(r, pos + 8, final);
        const uint32_t length = r.u32be(pos);
        const uint8_t *type = r.data() + pos + 4;
        // A chunk type must be four ASCII letters.
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                return broken();
        // The first chunk must be IHDR with 13 data bytes.
        if (length > 0x7FFFFFFFu || (n == 0 && (!Same(type, "IHDR") || length != 13)))
            return broken();
        // A chunk is its length, type, data and CRC. For example, IHDR at 8 ends at 8 + 12 + 13 =
        // 33.
        const uint64_t end = uint64_t(pos) + 12 + length;
        // At most kMaxCarvedBytes + 1 bytes are required. A chunk that claims to run past that
        // limit breaks the walk instead of waiting for more bytes.
        if (!r.has(pos, size_t(std::min<uint64_t>(end - pos, kMaxCarvedBytes + 1))))
            return final || end > kMaxCarvedBytes ? broken() : Short(r, end, final);
        // The CRC covers the type and the data, not the length field.
        const uint32_t crc = libdeflate_crc32(0, type, size_t(length) + 4);
        if (crc != r.u32be(pos + 8 + length))
            return broken();
        // IEND ends the file at the end of its CRC.
        if (Same(type, "IEND"))
            return CarveVerdict::File(end);
        data |= Same(type, "IDAT");
        pos = size_t(end);
    }
}

CarveVerdict ValidateGif(ByteReader r, bool final)
{
    // The 13 bytes are the six-byte signature and the seven-byte screen descriptor.
    if (!r.has(0, 13))
        return Short(r, 13, final);
    if (!At(r, 0, "GIF87a") && !At(r, 0, "GIF89a"))
        return CarveVerdict::Fail();
    size_t pos = 13;
    const uint8_t flags = r.u8(10);
    // The low three bits n give 2^(n+1) colour entries of 3 bytes each; for example, n = 7 gives
    // 768 bytes.
    if (flags & 0x80)
        pos += 3 * (size_t(2) << (flags & 7));
    int images = 0;
    // Data sub-blocks up to their zero-length end.
    auto subBlocks = [&]() -> bool {
        // Each sub-block is a length byte followed by that many bytes. The walk returns false when
        // the bytes run out, and otherwise leaves pos past the zero terminator.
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
        // The trailer gives a file only after at least one image has been read.
        if (b == 0x3B)
            return images ? CarveVerdict::File(pos + 1) : CarveVerdict::Refused(pos);
        if (b == 0x21) {
            // This skips the introducer and the label.
            pos += 2;
            // pos + 256 is enough for one more full sub-block (a length byte plus 255 bytes).
            if (!subBlocks())
                return Short(r, pos + 256, final);
        } else if (b == 0x2C) {
            // The ten-byte image descriptor plus the code-size byte make 11.
            if (!r.has(pos, 11))
                return Short(r, pos + 11, final);
            const uint8_t local = r.u8(pos + 9);
            pos += 10;
            if (local & 0x80)
                pos += 3 * (size_t(2) << (local & 7));
            if (!r.has(pos, 1))
                return Short(r, pos + 1, final);
            const uint8_t codeSize = r.u8(pos++);
            // Code sizes outside 1 to 11 refuse the file.
            if (codeSize < 1 || codeSize > 11)
                return CarveVerdict::Refused(pos);
            if (!subBlocks())
                return Short(r, pos + 256, final);
            ++images;
        } else {
            return CarveVerdict::Refused(pos);
        }
    }
}

CarveVerdict ValidateBmp(ByteReader r, bool final)
{
    // 30 bytes cover every field up to the bit count of a 12-byte header.
    if (!r.has(0, 30))
        return Short(r, 30, final);
    if (!At(r, 0, "BM"))
        return CarveVerdict::Fail();
    const uint32_t fileSize = r.u32(2);
    const uint32_t dataOffset = r.u32(10);
    const uint32_t header = r.u32(14);
    // The four bytes at 6 must be zero, and the header size must be one of the listed values.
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
        // Width and height are signed; a negative height means the rows run top-down. INT32_MIN is
        // refused because negating it would overflow.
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
    // The pixel data must start after both headers and inside the declared file size.
    if (dataOffset < 14 + header || dataOffset > fileSize || fileSize > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    // Rows are padded to 4 bytes. For example, width 3 at 24 bits gives (72 + 31) / 32 · 4 = 12
    // bytes per row, and height 2 gives 24.
    const uint64_t pixels = (width * bits + 31) / 32 * 4 * height;
    // Uncompressed layouts must fit their exact pixel size. Compression 1 or 2 only needs some
    // bytes after the data offset.
    if (compression == 0 || compression == 3 || compression == 6) {
        if (pixels > kMaxCarvedBytes || uint64_t(dataOffset) + pixels > fileSize)
            return CarveVerdict::Fail();
    } else if (dataOffset == fileSize) {
        return CarveVerdict::Fail();
    }
    // The length is the declared file size; the pixel data is not examined further.
    return Unchecked(r, fileSize, final);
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
    // end is the furthest byte that any IFD, out-of-line value or strip reaches.
    uint64_t end = 8;
    // At most 64 IFD offsets can be queued, and overflowing the queue fails the file. This bounds
    // work on looping chains.
    std::array<uint32_t, 64> queue{};
    size_t queued = 0, taken = 0;
    // The first IFD offset is at byte 4.
    queue[queued++] = u32(4);
    uint64_t entriesSeen = 0;
    while (taken < queued) {
        const uint32_t ifd = queue[taken++];
        // An IFD below 8 would overlap the header.
        if (ifd < 8 || ifd > kMaxCarvedBytes)
            return CarveVerdict::Fail();
        if (!r.has(ifd, 2))
            return Short(r, uint64_t(ifd) + 2, final);
        const uint32_t n = u16(ifd);
        // An IFD may hold 1 to 4096 entries, and all IFDs together at most 65536.
        if (n == 0 || n > 4096 || (entriesSeen += n) > 65536)
            return CarveVerdict::Fail();
        // The count, the 12-byte entries and the next-IFD offset. For example, n = 10 at 8 ends at
        // 8 + 2 + 120 + 4 = 134.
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
            // The type must index the table at a nonzero size.
            if (type == 0 || type >= sizeof kTypeBytes || kTypeBytes[type] == 0)
                return CarveVerdict::Fail();
            const uint64_t bytes = uint64_t(count) * kTypeBytes[type];
            // Values longer than 4 bytes live at the offset held in the value field, so they
            // extend end.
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
                // Only single-valued entries of type 4 or 13 with these three tags are followed as
                // further IFDs.
                queue[queued++] = u32(e + 8);
            }
        }
        if (offsetsAt && countsAt) {
            const uint32_t count = u32(offsetsAt + 4);
            // Offsets and counts must pair one to one, with 1 to 2^20 strips.
            if (count != u32(countsAt + 4) || count == 0 || count > (1u << 20))
                return CarveVerdict::Fail();
            // One value of an entry: inline when it fits in four bytes, else in its array.
            auto value = [&](size_t entry, uint32_t k, uint64_t &out) -> bool {
                const uint16_t type = u16(entry + 2);
                // Type 3 values are 2 bytes wide and type 4 values are 4 bytes wide.
                const size_t width = type == 3 ? 2 : 4;
                if (type != 3 && type != 4)
                    return false;
                size_t at = entry + 8;
                // Values stay inline only when the whole array fits in 4 bytes. For example, two
                // type-3 values fit inline, but three are read from the offset.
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
                // A wrong type fails the file. Missing bytes return Short up to the end reached so
                // far.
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
        // The next-IFD offset is in the last four bytes, and zero ends the chain.
        const uint32_t next = u32(size_t(ifdEnd - 4));
        if (next) {
            if (queued == queue.size())
                return CarveVerdict::Fail();
            queue[queued++] = next;
        }
    }
    // Every IFD has been walked, so end now covers all the structures and strips found.
    return Done(r, end, final);
}
