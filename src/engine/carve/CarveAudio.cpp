// The validators of sound files: FLAC, OGG and MP3.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

using namespace CarveSpan;

namespace {

// A CRC of width bits, most significant bit first, no reflection, starting at 0.
template <typename T, T Poly>
constexpr std::array<T, 256> MsbCrcTable()
{
    std::array<T, 256> t{};
    constexpr unsigned top = sizeof(T) * 8 - 8;
    for (unsigned i = 0; i < 256; ++i) {
        T c = T(T(i) << top);
        for (int b = 0; b < 8; ++b)
            c = T((c >> (sizeof(T) * 8 - 1)) ? T(c << 1) ^ Poly : T(c << 1));
        t[i] = c;
    }
    return t;
}
constexpr auto kCrc8 = MsbCrcTable<uint8_t, 0x07>();
constexpr auto kCrc16 = MsbCrcTable<uint16_t, 0x8005>();
constexpr auto kCrc32 = MsbCrcTable<uint32_t, 0x04C11DB7>();

uint8_t Crc8(const uint8_t *p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i)
        c = kCrc8[c ^ p[i]];
    return c;
}

uint16_t Crc16(const uint8_t *p, size_t n)
{
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i)
        c = uint16_t(c << 8) ^ kCrc16[(c >> 8) ^ p[i]];
    return c;
}

// Bits most significant first over [0, size) of p; reading past the end sets over.
class Bits {
public:
    Bits(const uint8_t *p, size_t size, uint64_t bit) : p_(p), size_(size), bit_(bit) {}
    uint64_t Bit() const { return bit_; }
    bool Over() const { return bit_ > uint64_t(size_) * 8; }
    // n <= 57 bits.
    uint64_t Get(unsigned n)
    {
        if (n == 0)
            return 0;
        const uint64_t v = Peek() >> (64 - n);
        bit_ += n;
        return v;
    }
    void Skip(uint64_t n) { bit_ += n; }
    // Zeros before the next one bit, the one passed; false past limit zeros or the end.
    bool Unary(uint32_t limit, uint32_t &zeros)
    {
        zeros = 0;
        for (;;) {
            if (Over() || bit_ >= uint64_t(size_) * 8)
                return false;
            const uint64_t w = Peek() | 0x7F;   // at most 57 bits are sure
            const unsigned z = unsigned(__builtin_clzll(w));
            if (z < 57) {
                zeros += z;
                bit_ += z + 1;
                return zeros <= limit;
            }
            zeros += 57;
            bit_ += 57;
            if (zeros > limit)
                return false;
        }
    }

    // n values of a unary part (at most limit zeros) and extra bits each; false as Unary.
    bool RiceValues(uint32_t n, uint64_t extra, uint32_t limit)
    {
        const uint64_t end = uint64_t(size_) * 8;
        for (uint32_t i = 0; i < n; ++i) {
            if (bit_ >= end)
                return false;
            if constexpr (std::endian::native == std::endian::little) {
                const size_t at = size_t(bit_ / 8);
                if (size_ - at >= 8) {
                    uint64_t w;
                    std::memcpy(&w, p_ + at, 8);
                    const unsigned z = unsigned(__builtin_clzll(__builtin_bswap64(w) << (bit_ % 8) | 0x7F));
                    if (z < 57 && z <= limit) {
                        bit_ += z + 1 + extra;
                        continue;
                    }
                }
            }
            uint32_t zeros = 0;
            if (!Unary(limit, zeros))
                return false;
            bit_ += extra;
        }
        return true;
    }

private:
    // The 64 bits from bit_ on (zeros past the end), the first 57 of them exact.
    uint64_t Peek() const
    {
        const size_t at = size_t(bit_ / 8);
        uint64_t v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            if (at < size_ && size_ - at >= 8) {
                std::memcpy(&v, p_ + at, 8);
                return __builtin_bswap64(v) << (bit_ % 8);
            }
        }
        for (size_t i = 0; i < 8; ++i)
            v = v << 8 | (at + i < size_ ? p_[at + i] : 0);
        return v << (bit_ % 8);
    }
    const uint8_t *p_;
    size_t size_;
    uint64_t bit_;
};

}  // namespace

// ---- FLAC -----------------------------------------------------------------------------------

namespace {

struct FlacInfo {
    uint32_t sampleRate = 0, channels = 0, bps = 0;
    uint64_t totalSamples = 0;   // 0: not stated
};

// The residual of a subframe: Rice partitions.
bool FlacResidual(Bits &b, uint32_t blockSize, uint32_t order)
{
    const uint64_t method = b.Get(2);
    if (method > 1)
        return false;
    const unsigned paramBits = method ? 5 : 4;
    const uint64_t escape = method ? 31 : 15;
    const uint32_t partitionOrder = uint32_t(b.Get(4));
    const uint32_t per = blockSize >> partitionOrder;
    if ((per << partitionOrder) != blockSize || per < order)
        return false;
    for (uint32_t part = 0; part < (1u << partitionOrder) && !b.Over(); ++part) {
        const uint32_t n = per - (part == 0 ? order : 0);
        const uint64_t param = b.Get(paramBits);
        if (param == escape) {
            b.Skip(uint64_t(n) * b.Get(5));
            continue;
        }
        if (!b.RiceValues(n, param, 1u << 20))
            return false;
    }
    return !b.Over();
}

bool FlacSubframe(Bits &b, uint32_t blockSize, uint32_t bps)
{
    if (b.Get(1) != 0)
        return false;
    const uint32_t type = uint32_t(b.Get(6));
    if (b.Get(1)) {
        uint32_t zeros = 0;
        if (!b.Unary(bps, zeros) || zeros + 1 >= bps)
            return false;
        bps -= zeros + 1;
    }
    if (type == 0) {
        b.Skip(bps);
    } else if (type == 1) {
        b.Skip(uint64_t(blockSize) * bps);
    } else if (type >= 8 && type <= 12) {
        const uint32_t order = type - 8;
        b.Skip(uint64_t(order) * bps);
        return FlacResidual(b, blockSize, order);
    } else if (type >= 32) {
        const uint32_t order = (type & 31) + 1;
        b.Skip(uint64_t(order) * bps);
        const uint32_t precision = uint32_t(b.Get(4)) + 1;
        if (precision == 16)
            return false;
        b.Skip(5 + uint64_t(order) * precision);
        return FlacResidual(b, blockSize, order);
    } else {
        return false;
    }
    return !b.Over();
}

// The frame at at: its end when its header and frame CRCs hold (0 when not; size + 1 when the
// span ends inside it), and its samples.
uint64_t FlacFrame(ByteReader &r, size_t at, const FlacInfo &info, uint32_t &samples)
{
    const size_t size = r.size();
    if (!r.has(at, 16))
        return uint64_t(size) + 1;
    const uint8_t *p = r.data() + at;
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return 0;
    const uint32_t bsCode = p[2] >> 4, srCode = p[2] & 15, chan = p[3] >> 4, ssCode = (p[3] >> 1) & 7;
    if (bsCode == 0 || srCode == 15 || chan > 10 || ssCode == 3 || (p[3] & 1))
        return 0;
    size_t h = 4;
    // The frame or sample number, UTF-8 coded.
    unsigned extra = 0;
    if (p[h] >= 0x80) {
        if (p[h] < 0xC0 || p[h] == 0xFF)
            return 0;
        for (uint8_t c = uint8_t(p[h] << 1); c & 0x80; c = uint8_t(c << 1))
            ++extra;
    }
    ++h;
    for (unsigned i = 0; i < extra; ++i, ++h)
        if ((p[h] & 0xC0) != 0x80)
            return 0;
    uint32_t blockSize = 0;
    if (bsCode == 1)
        blockSize = 192;
    else if (bsCode <= 5)
        blockSize = 576u << (bsCode - 2);
    else if (bsCode == 6)
        blockSize = uint32_t(p[h++]) + 1;
    else if (bsCode == 7)
        blockSize = (uint32_t(p[h]) << 8 | p[h + 1]) + 1, h += 2;
    else
        blockSize = 256u << (bsCode - 8);
    h += srCode == 12 ? 1 : (srCode == 13 || srCode == 14) ? 2 : 0;
    if (Crc8(p, h) != p[h])
        return 0;
    ++h;
    static constexpr uint32_t kBps[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    const uint32_t bps = ssCode ? kBps[ssCode] : info.bps;
    const uint32_t channels = chan < 8 ? chan + 1 : 2;
    if (bps == 0 || channels != info.channels)
        return 0;
    // Bounded: a frame is never larger than its samples stored verbatim, and some.
    const size_t limit = std::min<size_t>(size - at, size_t(blockSize) * channels * (bps + 1) / 8 + 4096);
    Bits b(p, limit, uint64_t(h) * 8);
    for (uint32_t c = 0; c < channels; ++c) {
        const bool side = (chan == 8 && c == 1) || (chan == 9 && c == 0) || (chan == 10 && c == 1);
        if (!FlacSubframe(b, blockSize, bps + side))
            return b.Bit() + 64 >= uint64_t(limit) * 8 && limit == size - at ? uint64_t(size) + 1 : 0;
    }
    const uint64_t end = at + (b.Bit() + 7) / 8 + 2;
    if (end > size)
        return uint64_t(size) + 1;
    if (Crc16(p, size_t(end - at)) != 0)
        return 0;
    samples = blockSize;
    return end;
}

}  // namespace

// The metadata blocks, then the frames, each header's CRC-8 and frame's CRC-16 checked, to the
// last sample the stream states; cut at the last sound frame when one breaks.
CarveVerdict ValidateFlac(ByteReader r, bool final)
{
    if (!r.has(0, 42))
        return Short(r, 42, final);
    if (!At(r, 0, "fLaC") || (r.u8(4) & 0x7F) != 0 || (r.u32be(4) & 0xFFFFFF) != 34)
        return CarveVerdict::Fail();
    FlacInfo info;
    const uint64_t packed = r.u64be(18);
    info.sampleRate = uint32_t(packed >> 44);
    info.channels = uint32_t((packed >> 41) & 7) + 1;
    info.bps = uint32_t((packed >> 36) & 31) + 1;
    info.totalSamples = packed & ((uint64_t(1) << 36) - 1);
    if (info.sampleRate == 0 || info.bps < 4)
        return CarveVerdict::Fail();
    uint64_t pos = 4;
    for (uint32_t blocks = 0;; ++blocks) {
        if (!r.has(size_t(pos), 4))
            return Short(r, pos + 4, final);
        const uint8_t head = r.u8(size_t(pos));
        if ((head & 0x7F) == 127 || (blocks > 0 && (head & 0x7F) == 0) || blocks > 4096)
            return CarveVerdict::Fail();
        pos += 4 + (r.u32be(size_t(pos)) & 0xFFFFFF);
        if (pos > kMaxCarvedBytes)
            return CarveVerdict::Fail();
        if (head & 0x80)
            break;
    }
    uint64_t samples = 0;
    uint64_t frames = 0;
    for (;;) {
        if (pos > r.size())
            return Short(r, pos, final);
        uint32_t got = 0;
        const uint64_t end = FlacFrame(r, size_t(pos), info, got);
        if (end > r.size() && !final && r.size() < kMaxCarvedBytes)
            return Short(r, uint64_t(r.size()) * 2, final);
        if (end == 0 || end > r.size()) {
            // Without a stated length the stream ends where its frames do.
            if (info.totalSamples == 0 && frames > 0)
                return CarveVerdict::File(pos);
            return frames ? CarveVerdict{CarveVerdict::Partial, pos, nullptr, nullptr, {}} : CarveVerdict::Fail();
        }
        samples += got;
        ++frames;
        pos = end;
        if (info.totalSamples && samples >= info.totalSamples)
            return samples == info.totalSamples ? CarveVerdict::File(pos)
                                                : CarveVerdict{CarveVerdict::Partial, pos, nullptr, nullptr, {}};
    }
}

// ---- OGG ------------------------------------------------------------------------------------

namespace {

constexpr size_t kOggMaxStreams = 16;

struct OggStream {
    uint32_t serial = 0;
    uint32_t next = 0;     // the page sequence number due
    bool ended = false;
};

// The kind the first packet of the first stream names.
CarveVerdict OggKind(ByteReader &r, size_t packet, CarveVerdict v)
{
    if (At(r, packet, "OpusHead"))
        return Named(v, "Opus", "opus");
    if (At(r, packet, "\x7F" "FLAC"))
        return Named(v, "OGG", "oga");
    if (At(r, packet, "\x80theora"))
        return Named(v, "OGG", "ogv");
    return Named(v, "OGG", "ogg");
}

}  // namespace

// A chain of pages, each one's CRC-32 checked, each stream's sequence numbers in order, to the
// page that ends the last stream; cut after the last sound page when one breaks.
CarveVerdict ValidateOgg(ByteReader r, bool final)
{
    std::array<OggStream, kOggMaxStreams> streams{};
    size_t count = 0, open = 0;
    uint64_t pos = 0;
    size_t firstPacket = 0;
    auto cut = [&] {
        return pos ? OggKind(r, firstPacket, CarveVerdict{CarveVerdict::Partial, pos, nullptr, nullptr, {}})
                   : CarveVerdict::Fail();
    };
    for (uint64_t pages = 0;; ++pages) {
        if (!r.has(size_t(pos), 27))
            return final ? cut() : Short(r, pos + 27, final);
        const size_t at = size_t(pos);
        const uint8_t *p = r.data() + at;
        if (!Same(p, "OggS") || p[4] != 0 || (p[5] & 0xF8))
            return cut();
        const size_t segments = p[26];
        if (!r.has(at + 27, segments))
            return final ? cut() : Short(r, pos + 27 + segments, final);
        uint64_t bytes = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            bytes += p[27 + i];
        if (pos + bytes > kMaxCarvedBytes)
            return cut();
        if (!r.has(at, size_t(bytes)))
            return final ? cut() : Short(r, pos + bytes, final);
        uint32_t crc = 0;
        for (size_t i = 0; i < size_t(bytes); ++i)
            crc = (crc << 8) ^ kCrc32[(crc >> 24) ^ (i >= 22 && i < 26 ? 0 : p[i])];
        if (crc != r.u32(at + 22))
            return cut();
        const uint32_t serial = r.u32(at + 14), sequence = r.u32(at + 18);
        size_t s = 0;
        while (s < count && streams[s].serial != serial)
            ++s;
        if (p[5] & 2) {
            // A stream begins: only while none has ended, or, chained, once all have.
            if (s < count && !streams[s].ended)
                return cut();
            if (pages == 0)
                firstPacket = at + 27 + segments;
            if (s == count) {
                if (count == kOggMaxStreams)
                    return cut();
                ++count;
            }
            streams[s] = {serial, sequence, false};
            ++open;
        } else if (s == count || streams[s].ended) {
            return cut();
        }
        if (pages == 0 && !(p[5] & 2))
            return CarveVerdict::Fail();
        if (sequence != streams[s].next)
            return cut();
        streams[s].next = sequence + 1;
        pos += bytes;
        if (p[5] & 4) {
            streams[s].ended = true;
            if (--open == 0) {
                // All ended: a chained stream may follow.
                if (!r.has(size_t(pos), 27))
                    return final ? OggKind(r, firstPacket, CarveVerdict::File(pos)) : Short(r, pos + 27, final);
                if (!At(r, size_t(pos), "OggS") || !(r.u8(size_t(pos) + 5) & 2))
                    return OggKind(r, firstPacket, CarveVerdict::File(pos));
                count = 0;
            }
        }
    }
}

// ---- MP3 ------------------------------------------------------------------------------------

namespace {

// The length of the MPEG audio frame whose header is h, 0 when h is not one.
uint32_t MpegFrameBytes(uint32_t h)
{
    static constexpr uint16_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    static constexpr uint16_t kKbps[5][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // MPEG-1 layer I
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // MPEG-1 layer II
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},       // MPEG-1 layer III
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // MPEG-2 layer I
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // MPEG-2 layers II, III
    };
    const uint32_t version = (h >> 19) & 3, layer = (h >> 17) & 3, index = (h >> 12) & 15, rate = (h >> 10) & 3;
    if ((h >> 21) != 0x7FF || version == 1 || layer == 0 || index == 0 || index == 15 || rate == 3 || (h & 3) == 2)
        return 0;
    const bool one = version == 3;
    const uint32_t hz = kRates[one ? 0 : version == 2 ? 1 : 2][rate];
    const uint32_t row = one ? 3 - layer : layer == 3 ? 3 : 4;
    const uint32_t bps = uint32_t(kKbps[row][index - 1]) * 1000;
    const uint32_t pad = (h >> 9) & 1;
    if (layer == 3)
        return (12 * bps / hz + pad) * 4;
    return (layer == 1 && !one ? 72 : 144) * bps / hz + pad;
}

// Same version, layer and sample rate: the frames of one stream.
constexpr uint32_t kMpegStreamMask = 0xFFFE0C00;
constexpr uint32_t kMinMpegFrames = 8;

}  // namespace

// An ID3v2 tag by its stated size, then a chain of MPEG audio frames of one stream, each header
// checked, to the last, and an APEv2 tag and an ID3v1 tail; a stream whose first frame states its
// bytes (the Xing or Info frame encoders write) is cut where its chain breaks short of them.
CarveVerdict ValidateMp3(ByteReader r, bool final)
{
    if (!r.has(0, 10))
        return Short(r, 10, final);
    uint64_t start = 0;
    if (At(r, 0, "ID3")) {
        if (r.u8(3) < 2 || r.u8(3) > 4 || r.u8(4) == 0xFF)
            return CarveVerdict::Fail();
        uint64_t size = 0;
        for (size_t i = 6; i < 10; ++i) {
            if (r.u8(i) & 0x80)
                return CarveVerdict::Fail();
            size = size << 7 | r.u8(i);
        }
        start = 10 + size + ((r.u8(5) & 0x10) ? 10 : 0);
    }
    uint64_t pos = start;
    uint32_t first = 0;
    uint64_t frames = 0, stated = 0, last = start;
    for (;;) {
        if (!r.has(size_t(pos), 4)) {
            if (!final)
                return Short(r, pos + 4, final);
            break;
        }
        const uint32_t h = r.u32be(size_t(pos));
        const uint32_t bytes = MpegFrameBytes(h);
        if (bytes < 24 || (frames && (h & kMpegStreamMask) != (first & kMpegStreamMask)))
            break;
        if (pos + bytes > kMaxCarvedBytes)
            break;
        if (!r.has(size_t(pos), bytes)) {
            if (!final)
                return Short(r, pos + bytes, final);
            break;
        }
        if (frames == 0) {
            first = h;
            // The Xing or Info frame's byte count, past the side information.
            const bool one = ((h >> 19) & 3) == 3, mono = ((h >> 6) & 3) == 3;
            const size_t info = size_t(pos) + 4 + ((h >> 16) & 1 ? 0 : 2) + (one ? (mono ? 17 : 32) : (mono ? 9 : 17));
            if (info + 16 <= pos + bytes && (At(r, info, "Xing") || At(r, info, "Info")) && (r.u32be(info + 4) & 3) == 3)
                stated = r.u32be(info + 12);
        }
        ++frames;
        last = pos;
        pos += bytes;
        if (stated && pos - start >= stated)
            break;
    }
    // Without a tag before it, a chain this short is chance.
    if (frames == 0 || (start == 0 && frames < kMinMpegFrames))
        return CarveVerdict::Fail();
    if (stated && pos - start != stated)
        // The last frame is sound only where the next header follows it.
        return pos - start < stated && last > start ? CarveVerdict{CarveVerdict::Partial, last, nullptr, nullptr, {}}
                                                    : CarveVerdict::Fail();
    // An APEv2 tag after the frames: its header, items and footer.
    bool tagged = false;
    if (r.has(size_t(pos), 8) ? At(r, size_t(pos), "APETAGEX") : !final && At(r, size_t(pos), "A")) {
        if (!r.has(size_t(pos), 32))
            return Short(r, pos + 32, final);
        const uint64_t tagEnd = pos + 32 + r.u32(size_t(pos) + 12);
        if ((r.u32(size_t(pos) + 20) >> 29 & 1) && r.u32(size_t(pos) + 12) >= 32 && tagEnd <= kMaxCarvedBytes) {
            if (tagEnd > r.size())
                return Short(r, tagEnd, final);
            if (At(r, size_t(tagEnd) - 32, "APETAGEX")) {
                pos = tagEnd;
                tagged = true;
            }
        }
    }
    if (r.has(size_t(pos), 128) ? At(r, size_t(pos), "TAG") : !final && At(r, size_t(pos), "T"))
        return Done(r, pos + 128, final);
    if (!stated && !tagged && pos < r.size()) {
        // Without a count of its bytes the stream ends where its frames stop only before zeros
        // to the end of the sector (a sector of zeros, or another file's start, at a sector's
        // start); else it broke off there, and the frames whose next header follows are sound.
        const uint64_t to = (pos / kBlock + 1) * kBlock;
        if (to > r.size() && !final)
            return Short(r, to, final);
        const size_t end = size_t(std::min<uint64_t>(to, r.size()));
        const bool zeros = std::all_of(r.data() + pos, r.data() + end, [](uint8_t c) { return c == 0; });
        const bool other = pos % kBlock == 0 && MatchCarveSignature(r.data() + pos, r.size() - size_t(pos));
        if (!zeros && !other)
            return last > start ? CarveVerdict{CarveVerdict::Partial, last, nullptr, nullptr, {}} : CarveVerdict::Fail();
    }
    return CarveVerdict::File(pos);
}
