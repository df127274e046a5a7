// The validators of packed files: TAR, XZ, BZIP2 and 7z.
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

// ---- 7z -------------------------------------------------------------------------------------

namespace {

// The reader of a 7z header's properties; any read past its end sets bad.
struct SzHeader {
    const uint8_t *p;
    size_t size, at = 0;
    bool bad = false;

    uint8_t Byte()
    {
        if (at >= size) {
            bad = true;
            return 0;
        }
        return p[at++];
    }
    // A NUMBER: the high bits of the first byte say how many bytes follow.
    uint64_t Number()
    {
        const uint8_t first = Byte();
        uint64_t v = 0;
        for (int i = 0, mask = 0x80; i < 8; ++i, mask >>= 1) {
            if (!(first & mask))
                return v | uint64_t(first & (mask - 1)) << (8 * i);
            v |= uint64_t(Byte()) << (8 * i);
        }
        return v;
    }
    // A bounded count: larger ones break the header.
    uint64_t Count(uint64_t most)
    {
        const uint64_t v = Number();
        bad |= v > most;
        return bad ? 0 : v;
    }
    // Digests of n items: which are defined, then their CRCs.
    void Digests(size_t n, std::vector<int64_t> &crcs)
    {
        crcs.assign(n, -1);
        const bool all = Byte() != 0;
        std::vector<bool> defined(n, all);
        for (size_t i = 0, bits = 0; !all && i < n; ++i, bits <<= 1) {
            if (i % 8 == 0)
                bits = Byte();
            defined[i] = bits & 0x80;
        }
        for (size_t i = 0; i < n && !bad; ++i)
            if (defined[i]) {
                uint32_t v = 0;
                for (int k = 0; k < 4; ++k)
                    v |= uint32_t(Byte()) << (8 * k);
                crcs[i] = v;
            }
    }
};

// A folder of one coder (copy, LZMA or LZMA2), the only kind checked.
struct SzFolder {
    bool checked = false;
    uint8_t method = 0;            // 0 copy, 1 LZMA, 2 LZMA2
    std::vector<uint8_t> props;
    uint64_t packAt = 0, packed = 0, unpacked = 0;
    int64_t crc = -1;
    std::vector<uint64_t> sizes;   // of its streams, in order
    std::vector<int64_t> crcs;
};

constexpr size_t kSzMostItems = 1 << 16;

// The streams of a header: where their packed bytes lie (from the end of the signature
// header), how they unpack and the CRCs stated of them. False when the header is broken.
bool SzStreams(SzHeader &h, std::vector<SzFolder> &folders)
{
    std::vector<uint64_t> packSizes;
    uint64_t packPos = 0;
    uint8_t id = h.Byte();
    if (id == 0x06) {
        packPos = h.Number();
        packSizes.resize(size_t(h.Count(kSzMostItems)));
        for (id = h.Byte(); id != 0 && !h.bad; id = h.Byte()) {
            std::vector<int64_t> ignored;
            if (id == 0x09)
                for (uint64_t &n : packSizes)
                    n = h.Number();
            else if (id == 0x0A)
                h.Digests(packSizes.size(), ignored);
            else
                return false;
        }
        id = h.Byte();
    }
    if (id == 0x07) {
        if (h.Byte() != 0x0B)
            return false;
        folders.resize(size_t(h.Count(kSzMostItems)));
        if (h.Byte() != 0)
            return false;
        std::vector<uint64_t> outs(folders.size()), boundOuts(folders.size());
        size_t pack = 0;
        uint64_t at = packPos;
        for (size_t f = 0; f < folders.size() && !h.bad; ++f) {
            SzFolder &folder = folders[f];
            const uint64_t coders = h.Count(32);
            uint64_t ins = 0;
            for (uint64_t c = 0; c < coders && !h.bad; ++c) {
                const uint8_t flags = h.Byte();
                if (flags & 0xC0)
                    return false;
                uint8_t method[15] = {};
                const size_t idSize = flags & 0x0F;
                for (size_t k = 0; k < idSize; ++k)
                    method[k] = h.Byte();
                const uint64_t in = (flags & 0x10) ? h.Count(64) : 1, out = (flags & 0x10) ? h.Count(64) : 1;
                ins += in;
                outs[f] += out;
                std::vector<uint8_t> props(size_t((flags & 0x20) ? h.Count(h.size) : 0));
                for (uint8_t &b : props)
                    b = h.Byte();
                if (coders == 1 && in == 1 && out == 1) {
                    folder.checked = true;
                    if (idSize == 1 && method[0] == 0x00)
                        folder.method = 0;
                    else if (idSize == 3 && method[0] == 3 && method[1] == 1 && method[2] == 1)
                        folder.method = 1;
                    else if (idSize == 1 && method[0] == 0x21)
                        folder.method = 2;
                    else
                        folder.checked = false;
                    folder.props = std::move(props);
                }
            }
            if (outs[f] == 0 || ins + 1 < outs[f])
                return false;
            const uint64_t pairs = outs[f] - 1;
            for (uint64_t b = 0; b < pairs; ++b) {
                h.Number();
                const uint64_t bound = h.Number();
                if (bound < 64)
                    boundOuts[f] |= uint64_t(1) << bound;
            }
            const uint64_t streams = ins - pairs;
            if (streams > 1)
                for (uint64_t k = 0; k < streams; ++k)
                    h.Number();
            folder.packAt = at;
            for (uint64_t k = 0; k < streams; ++k) {
                if (pack >= packSizes.size())
                    return false;
                folder.packed += packSizes[pack];
                at += packSizes[pack++];
            }
        }
        if (h.Byte() != 0x0C)
            return false;
        for (size_t f = 0; f < folders.size() && !h.bad; ++f)
            for (uint64_t o = 0; o < outs[f]; ++o) {
                // The folder's own: the output no other coder takes.
                const uint64_t n = h.Number();
                if (o >= 64 || !(boundOuts[f] >> o & 1))
                    folders[f].unpacked = n;
            }
        for (id = h.Byte(); id != 0 && !h.bad; id = h.Byte()) {
            if (id != 0x0A)
                return false;
            std::vector<int64_t> crcs;
            h.Digests(folders.size(), crcs);
            for (size_t f = 0; f < folders.size() && !h.bad; ++f)
                folders[f].crc = crcs[f];
        }
        id = h.Byte();
    }
    for (SzFolder &f : folders)
        f.sizes = {f.unpacked};
    if (id == 0x08) {
        id = h.Byte();
        if (id == 0x0D) {
            uint64_t total = 0;
            for (SzFolder &f : folders) {
                f.sizes.assign(size_t(h.Count(kSzMostItems)), 0);
                total += f.sizes.size();
                if (total > kSzMostItems)
                    return false;
            }
            id = h.Byte();
        }
        if (id == 0x09) {
            for (SzFolder &f : folders) {
                uint64_t sum = 0;
                for (size_t k = 0; k + 1 < f.sizes.size(); ++k)
                    sum += f.sizes[k] = h.Number();
                if (!f.sizes.empty()) {
                    if (sum > f.unpacked)
                        return false;
                    f.sizes.back() = f.unpacked - sum;
                }
            }
            id = h.Byte();
        } else {
            for (SzFolder &f : folders)
                if (f.sizes.size() > 1)
                    return false;
                else if (f.sizes.size() == 1)
                    f.sizes[0] = f.unpacked;
        }
        size_t stated = 0;
        for (const SzFolder &f : folders)
            stated += f.sizes.size() == 1 && f.crc >= 0 ? 0 : f.sizes.size();
        for (; id != 0 && !h.bad; id = h.Byte()) {
            if (id != 0x0A)
                return false;
            std::vector<int64_t> crcs;
            h.Digests(stated, crcs);
            size_t k = 0;
            for (SzFolder &f : folders) {
                if (f.sizes.size() == 1 && f.crc >= 0)
                    continue;
                f.crcs.assign(crcs.begin() + std::ptrdiff_t(k), crcs.begin() + std::ptrdiff_t(k + f.sizes.size()));
                k += f.sizes.size();
            }
        }
        id = h.Byte();
    }
    return id == 0 && !h.bad;
}

// 1: the folder's packed bytes (in r from the end of its signature header on) unpack to the
// CRCs stated; 0: they do not; -1: nothing to check (its method, or the budget spent). The
// bytes unpacked are kept in out when it is not null.
int SzFolderHolds(ByteReader &r, const SzFolder &f, uint64_t &budget, std::vector<uint8_t> *out)
{
    if (!f.checked || f.unpacked > budget || f.packed > kMaxCarvedBytes || f.packAt > kMaxCarvedBytes)
        return -1;
    if (!r.has(size_t(32 + f.packAt), size_t(f.packed)))
        return 0;
    budget -= f.unpacked;
    const uint8_t *in = r.data() + 32 + f.packAt;
    // The CRCs over the whole and over each stream, as the bytes come.
    uint32_t whole = 0, stream = 0;
    size_t k = 0;
    uint64_t left = f.sizes.empty() ? 0 : f.sizes[0];
    bool sound = true;
    auto take = [&](const uint8_t *p, size_t n) {
        whole = libdeflate_crc32(whole, p, n);
        if (out)
            out->insert(out->end(), p, p + n);
        while (n > 0 && k < f.sizes.size()) {
            const size_t part = size_t(std::min<uint64_t>(n, left));
            stream = libdeflate_crc32(stream, p, part);
            p += part;
            n -= part;
            left -= part;
            for (; left == 0 && k < f.sizes.size(); left = k < f.sizes.size() ? f.sizes[k] : 0) {
                sound &= k >= f.crcs.size() || f.crcs[k] < 0 || uint32_t(f.crcs[k]) == stream;
                stream = 0;
                ++k;
            }
        }
    };
    if (f.method == 0) {
        if (f.packed != f.unpacked)
            return 0;
        take(in, size_t(f.packed));
    } else {
        lzma_filter filters[2] = {{f.method == 1 ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr},
                                  {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, f.props.data(), f.props.size()) != LZMA_OK)
            return 0;
        // A dictionary larger than the output is never used past it.
        auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
        options->dict_size = uint32_t(std::min<uint64_t>(options->dict_size, std::max<uint64_t>(f.unpacked, 4096)));
        lzma_stream s = LZMA_STREAM_INIT;
        lzma_ret ret = lzma_raw_decoder(&s, filters);
        std::vector<uint8_t> buffer(size_t(1) << 16);
        s.next_in = in;
        s.avail_in = size_t(f.packed);
        uint64_t rest = f.unpacked;
        while (ret == LZMA_OK && rest > 0) {
            s.next_out = buffer.data();
            s.avail_out = size_t(std::min<uint64_t>(buffer.size(), rest));
            ret = lzma_code(&s, LZMA_FINISH);
            const size_t n = size_t(s.next_out - buffer.data());
            if (n == 0 && ret == LZMA_OK)
                ret = LZMA_BUF_ERROR;
            take(buffer.data(), n);
            rest -= n;
        }
        lzma_end(&s);
        std::free(filters[0].options);
        if (rest > 0)
            return 0;
    }
    if (f.crc >= 0 && whole != uint32_t(f.crc))
        return 0;
    return sound ? 1 : 0;
}

// Whether the streams the end header at [at, at + size) states unpack to their CRCs, the
// header itself first when it is packed; false also when the header does not parse.
bool SzStreamsHold(ByteReader &r, size_t at, size_t size)
{
    uint64_t budget = kMaxUnpackedBytes;
    std::vector<uint8_t> unpackedHeader;
    SzHeader h{r.data() + at, size};
    if (h.Byte() == 0x17) {
        std::vector<SzFolder> folders;
        if (!SzStreams(h, folders) || folders.size() != 1 || folders[0].unpacked > (uint64_t(64) << 20))
            return false;
        const int holds = SzFolderHolds(r, folders[0], budget, &unpackedHeader);
        if (holds <= 0)
            return holds < 0;
        h = SzHeader{unpackedHeader.data(), unpackedHeader.size()};
        if (h.Byte() != 0x01)
            return false;
    }
    // The archive's properties and any additional streams come before the main ones.
    uint8_t id = h.Byte();
    if (id == 0x02 || id == 0x03)
        return true;
    if (id != 0x04)
        return !h.bad;
    std::vector<SzFolder> folders;
    if (!SzStreams(h, folders))
        return false;
    for (const SzFolder &f : folders)
        if (SzFolderHolds(r, f, budget, nullptr) == 0)
            return false;
    return true;
}

}  // namespace

// The signature header states where the end header lies and its CRC, and its own CRC; the
// streams the end header states unpack to their CRCs.
CarveVerdict Validate7z(ByteReader r, bool final)
{
    if (!r.has(0, 32))
        return Short(r, 32, final);
    if (!At(r, 0, std::string_view("7z\xBC\xAF\x27\x1C", 6)) || r.u8(6) != 0 ||
        libdeflate_crc32(0, r.data() + 12, 20) != r.u32(8))
        return CarveVerdict::Fail();
    const uint64_t offset = r.u64(12), size = r.u64(20);
    if (offset > kMaxCarvedBytes || size > kMaxCarvedBytes || 32 + offset + size > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    const uint64_t end = 32 + offset + size;
    if (size == 0)
        return offset == 0 && r.u32(28) == 0 ? CarveVerdict::File(32) : CarveVerdict::Fail();
    if (end > r.size())
        return Short(r, end, final);
    const uint8_t kind = r.u8(size_t(32 + offset));
    // Not sound: the end it states claims nothing.
    if ((kind != 0x01 && kind != 0x17) || libdeflate_crc32(0, r.data() + 32 + offset, size_t(size)) != r.u32(28))
        return CarveVerdict::Fail();
    // Every header sound, and the streams between broken: a 7z in pieces, of no use without
    // its end.
    if (!SzStreamsHold(r, size_t(32 + offset), size_t(size)))
        return CarveVerdict::Refused(end);
    return CarveVerdict::File(end);
}
