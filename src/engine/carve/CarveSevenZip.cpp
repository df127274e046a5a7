// The validator of 7z archives: the end header the signature header states, and the folders'
// streams unpacked (liblzma, zlib, libbz2) against the CRCs the end header gives.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

using namespace CarveSpan;

// ---- 7z -------------------------------------------------------------------------------------

namespace {

// Bytes one archive's folders are unpacked over at most; past them a folder is not checked.
constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 30;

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

// A folder is checked where it is unpacked here: one coder (copy, LZMA or LZMA2 by liblzma,
// Deflate by zlib, BZip2 by libbz2), or a chain of branch or delta filters before LZMA or LZMA2,
// each coder of one input and one output.
struct SzFolder {
    enum Coder : uint8_t { Filters, Copy, Deflate, Bzip2 };
    bool checked = false;
    Coder coder = Filters;
    std::vector<std::pair<lzma_vli, std::vector<uint8_t>>> chain;   // liblzma's filters, in order
    uint64_t packAt = 0, packed = 0, unpacked = 0;
    int64_t crc = -1;
    std::vector<uint64_t> sizes;   // of its streams, in order
    std::vector<int64_t> crcs;
};

// The liblzma filter of a 7z coder's method id, or LZMA_VLI_UNKNOWN.
lzma_vli SzFilter(const uint8_t *id, size_t size)
{
    if (size == 0 || size > 4)
        return LZMA_VLI_UNKNOWN;
    uint32_t v = 0;
    for (size_t k = 0; k < size; ++k)
        v = v << 8 | id[k];
    switch (v) {
    case 0x21: return LZMA_FILTER_LZMA2;
    case 0x030101: return LZMA_FILTER_LZMA1;
    case 0x03: return LZMA_FILTER_DELTA;
    case 0x04: case 0x03030103: return LZMA_FILTER_X86;
    case 0x05: case 0x03030205: return LZMA_FILTER_POWERPC;
    case 0x06: case 0x03030401: return LZMA_FILTER_IA64;
    case 0x07: case 0x03030501: return LZMA_FILTER_ARM;
    case 0x08: case 0x03030701: return LZMA_FILTER_ARMTHUMB;
    case 0x09: case 0x03030805: return LZMA_FILTER_SPARC;
#ifdef LZMA_FILTER_ARM64
    case 0x0A: return LZMA_FILTER_ARM64;
#endif
#ifdef LZMA_FILTER_RISCV
    case 0x0B: return LZMA_FILTER_RISCV;
#endif
    default: return LZMA_VLI_UNKNOWN;
    }
}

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
            bool simple = true;   // every coder of one input and one output
            std::vector<std::pair<lzma_vli, std::vector<uint8_t>>> filters;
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
                simple &= in == 1 && out == 1;
                if (coders == 1) {
                    const bool is3 = idSize == 3 && method[0] == 4 && method[1] == 1;
                    folder.coder = idSize == 1 && method[0] == 0x00 ? SzFolder::Copy
                                 : is3 && method[2] == 8            ? SzFolder::Deflate
                                 : idSize == 3 && method[0] == 4 && method[1] == 2 && method[2] == 2 ? SzFolder::Bzip2
                                                                    : SzFolder::Filters;
                }
                filters.emplace_back(SzFilter(method, idSize), std::move(props));
            }
            if (outs[f] == 0 || ins + 1 < outs[f])
                return false;
            const uint64_t pairs = outs[f] - 1;
            // Of simple coders: coder k's input (inputs[k]) is the output of another coder, or
            // the packed stream (-1).
            std::vector<int64_t> inputs(simple ? size_t(coders) : 0, -1);
            for (uint64_t b = 0; b < pairs; ++b) {
                const uint64_t in = h.Number();
                const uint64_t bound = h.Number();
                if (bound < 64)
                    boundOuts[f] |= uint64_t(1) << bound;
                if (simple && in < coders && bound < coders)
                    inputs[size_t(in)] = int64_t(bound);
            }
            // A chain from the coder whose output is the folder's to the one that reads the
            // packed stream, the filters in the order liblzma takes them.
            if (simple && coders >= 1 && coders <= LZMA_FILTERS_MAX && folder.coder == SzFolder::Filters) {
                int64_t k = 0;
                while (k < int64_t(coders) && (boundOuts[f] >> k & 1))
                    ++k;
                for (size_t n = 0; k >= 0 && k < int64_t(coders) && n < coders; ++n, k = inputs[size_t(k)])
                    folder.chain.push_back(filters[size_t(k)]);
                const auto last = folder.chain.empty() ? LZMA_VLI_UNKNOWN : folder.chain.back().first;
                folder.checked = k < 0 && folder.chain.size() == coders &&
                                 (last == LZMA_FILTER_LZMA1 || last == LZMA_FILTER_LZMA2) &&
                                 std::none_of(folder.chain.begin(), folder.chain.end(),
                                              [](const auto &c) { return c.first == LZMA_VLI_UNKNOWN; });
                if (!folder.checked)
                    folder.chain.clear();
            }
            folder.checked |= simple && folder.coder != SzFolder::Filters;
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

// Whether the packed bytes at in of a Deflate or BZip2 folder unpack to as many bytes as it
// states, each handed to take (BZip2: streams one after another).
template <typename Take>
bool InflateOrBunzip(const SzFolder &f, const uint8_t *in, Take &take)
{
    std::vector<uint8_t> buffer(size_t(1) << 16);
    uint64_t rest = f.unpacked;
    if (f.coder == SzFolder::Deflate) {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK)
            return false;
        z.next_in = const_cast<Bytef *>(in);
        z.avail_in = uInt(f.packed);
        int status = Z_OK;
        while (status == Z_OK && rest > 0) {
            const size_t want = size_t(std::min<uint64_t>(buffer.size(), rest));
            z.next_out = buffer.data();
            z.avail_out = uInt(want);
            status = inflate(&z, Z_NO_FLUSH);
            const size_t n = want - z.avail_out;
            if (n == 0 && status == Z_OK)
                status = Z_BUF_ERROR;
            take(buffer.data(), n);
            rest -= n;
        }
        inflateEnd(&z);
        return rest == 0;
    }
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK)
        return false;
    b.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
    b.avail_in = unsigned(f.packed);
    int status = BZ_OK;
    while (rest > 0) {
        if (status == BZ_STREAM_END) {
            // The next stream.
            char *next = b.next_in;
            const unsigned left = b.avail_in;
            BZ2_bzDecompressEnd(&b);
            b = bz_stream{};
            if (left == 0 || BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK)
                return false;
            b.next_in = next;
            b.avail_in = left;
        }
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), rest));
        b.next_out = reinterpret_cast<char *>(buffer.data());
        b.avail_out = unsigned(want);
        status = BZ2_bzDecompress(&b);
        const size_t n = want - b.avail_out;
        if ((status != BZ_OK && status != BZ_STREAM_END) || (n == 0 && status == BZ_OK))
            break;
        take(buffer.data(), n);
        rest -= n;
    }
    BZ2_bzDecompressEnd(&b);
    return rest == 0;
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
    if (f.coder == SzFolder::Copy) {
        if (f.packed != f.unpacked)
            return 0;
        take(in, size_t(f.packed));
    } else if (f.coder == SzFolder::Deflate || f.coder == SzFolder::Bzip2) {
        if (!InflateOrBunzip(f, in, take))
            return 0;
    } else {
        lzma_filter filters[LZMA_FILTERS_MAX + 1] = {};
        const size_t n = f.chain.size();
        auto release = [&] {
            for (size_t i = 0; i < n; ++i)
                std::free(filters[i].options);
        };
        bool decoded = true;
        for (size_t i = 0; i < n; ++i) {
            filters[i].id = f.chain[i].first;
            decoded = decoded && lzma_properties_decode(&filters[i], nullptr, f.chain[i].second.data(),
                                                        f.chain[i].second.size()) == LZMA_OK;
        }
        filters[n].id = LZMA_VLI_UNKNOWN;
        // Options liblzma does not take: not checked.
        if (!decoded) {
            release();
            return -1;
        }
        // A dictionary larger than the output is never used past it.
        auto *options = static_cast<lzma_options_lzma *>(filters[n - 1].options);
        options->dict_size = uint32_t(std::min<uint64_t>(options->dict_size, std::max<uint64_t>(f.unpacked, 4096)));
        if (filters[n - 1].id == LZMA_FILTER_LZMA1) {
#ifdef LZMA_FILTER_LZMA1EXT
            // Its size given (the filters before it keep sizes), so that it ends and they are
            // flushed; with or without an end marker.
            filters[n - 1].id = LZMA_FILTER_LZMA1EXT;
            options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            options->ext_size_low = uint32_t(f.unpacked);
            options->ext_size_high = uint32_t(f.unpacked >> 32);
#else
            if (n > 1) {
                release();
                return -1;
            }
#endif
        }
        lzma_stream s = LZMA_STREAM_INIT;
        lzma_ret ret = lzma_raw_decoder(&s, filters);
        if (ret == LZMA_OPTIONS_ERROR) {
            release();
            return -1;
        }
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
        release();
        if (rest > 0)
            return 0;
    }
    if (f.crc >= 0 && whole != uint32_t(f.crc))
        return 0;
    return sound ? 1 : 0;
}

// 1: the streams the end header at [at, at + size) states unpack to their CRCs, the header
// itself first when it is packed; 0: one does not, or the header cannot be read; -1: those
// checked do, and some could not be (their coders, encryption, the budget spent).
int SzStreamsHold(ByteReader &r, size_t at, size_t size)
{
    uint64_t budget = kMaxUnpackedBytes;
    std::vector<uint8_t> unpackedHeader;
    SzHeader h{r.data() + at, size};
    if (h.Byte() == 0x17) {
        std::vector<SzFolder> folders;
        if (!SzStreams(h, folders) || folders.size() != 1 || folders[0].unpacked > (uint64_t(64) << 20))
            return 0;
        // A header that cannot be unpacked here (encrypted) cannot be read: nothing holds.
        if (SzFolderHolds(r, folders[0], budget, &unpackedHeader) <= 0)
            return 0;
        h = SzHeader{unpackedHeader.data(), unpackedHeader.size()};
        if (h.Byte() != 0x01)
            return 0;
    }
    // The archive's properties and any additional streams come before the main ones.
    uint8_t id = h.Byte();
    if (id == 0x02 || id == 0x03)
        return -1;
    if (id != 0x04)
        return h.bad ? 0 : 1;
    std::vector<SzFolder> folders;
    if (!SzStreams(h, folders))
        return 0;
    int all = 1;
    for (const SzFolder &f : folders) {
        const int holds = SzFolderHolds(r, f, budget, nullptr);
        if (holds == 0)
            return 0;
        all = std::min(all, holds);
    }
    return all;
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
    // its end. Streams that cannot be unpacked here leave its content unverified.
    const int holds = SzStreamsHold(r, size_t(32 + offset), size_t(size));
    if (holds == 0)
        return CarveVerdict::Refused(end);
    return holds < 0 ? Unchecked(r, end, final) : CarveVerdict::File(end);
}
