// The validators of packed files: TAR, XZ and BZIP2 (7z: CarveSevenZip.cpp).
#include "engine/carve/CarveTypes.h"
#include "engine/carve/Bzip2Blocks.h"
#include "engine/carve/CarveSpan.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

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

// ---- XZ -------------------------------------------------------------------------------------

namespace {

// A varint of the XZ index at p (up to nine bytes, before end): its bytes, 0 when broken.
size_t XzNumber(const uint8_t *p, const uint8_t *end, uint64_t &v)
{
    v = 0;
    for (size_t i = 0; i < 9 && p + i < end; ++i) {
        v |= uint64_t(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80))
            return p[i] == 0 && i > 0 ? 0 : i + 1;
    }
    return 0;
}

// The offset of the stream the sound footer at foot (its index's CRC and the blocks it counts)
// ends, or -1 when the footer or its index does not hold.
int64_t XzStreamOf(ByteReader &r, size_t foot, const uint8_t *flags)
{
    const uint8_t *f = r.data() + foot;
    if (f[8] != flags[0] || f[9] != flags[1] || libdeflate_crc32(0, f + 4, 6) != r.u32(foot))
        return -1;
    const uint64_t indexBytes = (uint64_t(r.u32(foot + 4)) + 1) * 4;
    if (indexBytes > foot || indexBytes < 8)
        return -1;
    const size_t index = foot - size_t(indexBytes);
    const uint8_t *p = r.data() + index;
    const uint8_t *end = r.data() + foot - 4;
    if (p[0] != 0 || libdeflate_crc32(0, p, size_t(indexBytes) - 4) != r.u32(foot - 4))
        return -1;
    uint64_t count = 0, blocks = 0;
    size_t n = XzNumber(p + 1, end, count);
    if (!n || count > indexBytes)
        return -1;
    p += 1 + n;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded = 0, size = 0;
        const size_t a = XzNumber(p, end, unpadded);
        const size_t b = a ? XzNumber(p + a, end, size) : 0;
        if (!b || unpadded > kMaxCarvedBytes)
            return -1;
        blocks += (unpadded + 3) / 4 * 4;
        p += a + b;
    }
    if (blocks + 12 > index)
        return -1;
    return int64_t(index - blocks - 12);
}

}  // namespace

CarveVerdict ValidateXz(ByteReader r, bool final)
{
    if (!r.has(0, 12))
        return Short(r, 12, final);
    if (!At(r, 0, std::string_view("\xFD" "7zXZ\0", 6)) || r.u8(6) != 0 || (r.u8(7) & 0xF0) ||
        libdeflate_crc32(0, r.data() + 6, 2) != r.u32(8))
        return CarveVerdict::Fail();
    // The first sound stream footer after the header: this stream's end, or another's.
    for (size_t foot = 12; r.has(foot, 12); foot += 4) {
        if (!At(r, foot + 10, "YZ"))
            continue;
        const int64_t stream = XzStreamOf(r, foot, r.data() + 6);
        if (stream == 0)
            return CarveVerdict::File(foot + 12);
        if (stream > 0)
            return CarveVerdict::Refused(uint64_t(stream));
    }
    return final ? CarveVerdict::Refused(r.size()) : Short(r, uint64_t(r.size()) * 2, final);
}

// ---- BZIP2 ----------------------------------------------------------------------------------

namespace {

constexpr uint64_t kBzBlockMagic = 0x314159265359;
constexpr uint64_t kBzEndMagic = 0x177245385090;
constexpr uint64_t kBz48 = (uint64_t(1) << 48) - 1;

// The bit offsets (bit s: a magic ending s bits before the end of the last byte) at which the
// two bytes before the last of a window hold a magic's bits: offsets neither allows are not
// tried.
struct BzMagicBytes {
    uint8_t second[256] = {};   // the byte before the last
    uint8_t third[256] = {};    // the one before that
    constexpr BzMagicBytes()
    {
        for (const uint64_t magic : {kBzBlockMagic, kBzEndMagic})
            for (int s = 0; s < 8; ++s) {
                second[(magic >> (8 - s)) & 0xFF] |= uint8_t(1 << s);
                third[(magic >> (16 - s)) & 0xFF] |= uint8_t(1 << s);
            }
    }
};
constexpr BzMagicBytes kBzMagicBytes;

// The 32 bits from bit at of p (MSB first); the caller sees to it that they are there.
uint32_t BzBits32(const uint8_t *p, uint64_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 5; ++i)
        v = v << 8 | p[at / 8 + i];
    return uint32_t(v >> (8 - at % 8));
}

// Bytes one stream is unpacked over at most to check its blocks; past them a block counts as
// sound.
constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 30;

// How many of the stream's first blocks (their magics at the bits in blocks, the end-of-stream
// magic at endBit) unpack to the CRC each states, by libbz2. The stated CRCs add up across a
// gap, since they are of the unpacked bytes: only unpacking tells a block that runs into other
// data.
size_t BzSoundBlocksInOrder(const uint8_t *p, const std::vector<uint64_t> &blocks, uint64_t endBit)
{
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
        return blocks.size();
    std::vector<char> out(size_t(1) << 16);
    uint64_t fed = 0, unpacked = 0;
    size_t sound = 0;
    for (; sound < blocks.size(); ++sound) {
        // Up to the byte that holds the block's last bit: its CRC is checked once its bytes
        // are all written out, before the next magic is read.
        const uint64_t to = ((sound + 1 < blocks.size() ? blocks[sound + 1] : endBit) + 7) / 8;
        s.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(p + fed));
        s.avail_in = unsigned(to - fed);
        fed = to;
        uint64_t produced = 0;
        int ret = BZ_OK;
        do {
            s.next_out = out.data();
            s.avail_out = unsigned(out.size());
            ret = BZ2_bzDecompress(&s);
            produced += out.size() - s.avail_out;
        } while (ret == BZ_OK && (s.avail_in > 0 || s.avail_out == 0) && unpacked + produced <= kMaxUnpackedBytes);
        // A block writes at least one byte: none, and its data did not end where the next
        // magic starts.
        if (ret != BZ_OK || produced == 0)
            break;
        unpacked += produced;
        if (unpacked > kMaxUnpackedBytes) {
            sound = blocks.size();
            break;
        }
    }
    BZ2_bzDecompressEnd(&s);
    return sound;
}

// The same count: every block checked on its own first, which a stream that is whole passes;
// where one does not, libbz2 walks the stream in order.
size_t BzSoundBlocks(const uint8_t *p, size_t bytes, int level, const std::vector<uint64_t> &blocks, uint64_t endBit)
{
    return Bzip2BlocksSound(p, bytes, level, blocks, endBit, kMaxUnpackedBytes) ? blocks.size()
                                                                                 : BzSoundBlocksInOrder(p, blocks, endBit);
}

}  // namespace

// Blocks and the end-of-stream marker are found at bit level; each block's stated CRC folds
// into the combined CRC the marker states.
CarveVerdict ValidateBzip2(ByteReader r, bool final)
{
    if (!r.has(0, 14))
        return Short(r, 14, final);
    const uint8_t level = r.u8(3);
    if (!At(r, 0, "BZh") || level < '1' || level > '9')
        return CarveVerdict::Fail();
    // A block packs at most level * 100 kB; its bits stay well inside twice that.
    const uint64_t maxGapBits = (uint64_t(level - '0') * 200000 + 4096) * 8;
    const uint8_t *p = r.data();
    uint32_t combined = 0;
    uint64_t lastMagicBit = 32;   // where the next magic is looked for from (the first sits there)
    bool first = true;
    std::vector<uint64_t> blocks;
    for (size_t i = 4; i < r.size(); ++i) {
        if (!first && i >= 10) {
            // Passed over: bytes that start no stream and end no magic, before the gap's limit.
            const size_t stop = size_t(std::min<uint64_t>(r.size(), (lastMagicBit + maxGapBits) / 8 + 1));
            while (i < stop && p[i] != 'B' && !(kBzMagicBytes.second[p[i - 1]] & kBzMagicBytes.third[p[i - 2]]))
                ++i;
            if (i >= r.size())
                break;
        }
        // Another stream's start: this one broke off before it (that one is tried on its own).
        if (p[i] == 'B' && i > 4 && r.has(i, 10) && At(r, i, "BZh") && p[i + 3] >= '1' && p[i + 3] <= '9' &&
            (uint64_t(r.u16be(i + 4)) << 32 | r.u32be(i + 6)) == kBzBlockMagic)
            return CarveVerdict::Refused(i);
        if (i < 9)
            continue;
        // Magics ending in byte i, at bit offsets 7..0 from its end (the bytes up to i).
        unsigned offsets = kBzMagicBytes.second[p[i - 1]] & kBzMagicBytes.third[p[i - 2]];
        const uint64_t reg = offsets ? uint64_t(r.u32be(i - 7)) << 32 | r.u32be(i - 3) : 0;
        for (; offsets; offsets &= ~(1u << (31 - __builtin_clz(offsets)))) {
            const int s = 31 - __builtin_clz(offsets);
            const uint64_t w = (reg >> s) & kBz48;
            if (w != kBzBlockMagic && w != kBzEndMagic)
                continue;
            const uint64_t bit = (uint64_t(i) + 1) * 8 - s - 48;
            if (first && bit != 32)
                return CarveVerdict::Fail();
            first = false;
            const uint64_t crcBit = bit + 48;
            if (!r.has(size_t(crcBit / 8), 5))
                return Short(r, crcBit / 8 + 5, final);
            const uint32_t crc = BzBits32(p, crcBit);
            if (w == kBzEndMagic) {
                if (crc != combined)
                    return CarveVerdict::Refused(crcBit / 8);
                const uint64_t end = (crcBit + 32 + 7) / 8;
                // The block CRCs are of the unpacked bytes: a stream in pieces with another
                // file between them still adds up. A file starting inside is such a piece.
                if (end > r.size())
                    return Short(r, end, final);
                if (const uint64_t inner = CarveFileInside(r, 512, end, false, false))
                    return RefusedAt(inner, end);
                // Blocks are bit-aligned: a cut keeps the bytes up to the last sound one's end.
                const size_t sound = BzSoundBlocks(p, r.size(), level - '0', blocks, bit);
                if (sound == blocks.size())
                    return CarveVerdict::File(end);
                if (sound == 0)
                    return CarveVerdict::Refused(end);
                return CarveVerdict{CarveVerdict::Partial, (blocks[sound] + 7) / 8, nullptr, nullptr, {}};
            }
            combined = (combined << 1 | combined >> 31) ^ crc;
            lastMagicBit = bit;
            blocks.push_back(bit);
        }
        if (first && i >= 10)
            return CarveVerdict::Fail();
        if (uint64_t(i) * 8 > lastMagicBit + maxGapBits)
            return CarveVerdict::Refused(i);
    }
    if (r.size() >= kMaxCarvedBytes)
        return CarveVerdict::Refused(r.size());
    return final ? CarveVerdict::Refused(r.size()) : Short(r, uint64_t(r.size()) * 2, final);
}
