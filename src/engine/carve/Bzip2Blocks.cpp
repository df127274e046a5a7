#include "engine/carve/Bzip2Blocks.h"

#include "platform/Worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeBits = 20;
constexpr int kGroupSymbols = 50;
constexpr int kMaxSelectors = 2 + 900000 / kGroupSymbols;
constexpr int kTableBits = 10;

// Bits MSB first from a byte span; a read past its end sets bad.
class BitReader {
public:
    BitReader(const uint8_t *p, size_t bytes, uint64_t bit) : p_(p), bytes_(bytes), at_(size_t(bit / 8))
    {
        if (at_ >= bytes_) {
            bad = true;
            return;
        }
        Refill();
        Skip(int(bit % 8));
    }

    // The next k bits (k <= 32), not taken.
    uint32_t Peek(int k)
    {
        if (n_ < k) {
            Refill();
            if (n_ < k) {
                bad = true;
                return 0;
            }
        }
        return uint32_t(buf_ >> (64 - k));
    }
    void Skip(int k)
    {
        buf_ <<= k;
        n_ -= k;
    }
    uint32_t Take(int k)
    {
        const uint32_t v = k ? Peek(k) : 0;
        if (!bad)
            Skip(k);
        return v;
    }
    uint64_t Position() const { return uint64_t(at_) * 8 - uint64_t(n_); }
    bool bad = false;

private:
    void Refill()
    {
        if (std::endian::native == std::endian::little && at_ + 8 <= bytes_) {
            uint64_t w;
            std::memcpy(&w, p_ + at_, 8);
            w = __builtin_bswap64(w);
            buf_ |= w >> n_;
            const int take = (63 - n_) >> 3;
            at_ += size_t(take);
            n_ += take * 8;
            // The bits below n_ hold the next bytes already, as the next refill gives them.
            return;
        }
        while (n_ <= 56 && at_ < bytes_) {
            buf_ |= uint64_t(p_[at_++]) << (56 - n_);
            n_ += 8;
        }
    }

    const uint8_t *p_;
    size_t bytes_;
    size_t at_;
    uint64_t buf_ = 0;
    int n_ = 0;
};

// One group's canonical code, in the form bzip2's reference decoder walks it, with a table for
// the codes of at most kTableBits bits.
struct Code {
    int32_t limit[kMaxCodeBits + 3];
    int32_t base[kMaxCodeBits + 3];
    int32_t perm[kMaxAlpha];
    int minLen = 0;
    int alphaSize = 0;
    // Per kTableBits-bit prefix: symbol << 8 | code length, 0 where the walk needs more bits.
    std::array<uint32_t, 1 << kTableBits> fast;

    void Build(const uint8_t *length, int alpha)
    {
        alphaSize = alpha;
        int lo = 32, hi = 0;
        for (int i = 0; i < alpha; ++i) {
            lo = std::min<int>(lo, length[i]);
            hi = std::max<int>(hi, length[i]);
        }
        minLen = lo;
        int pp = 0;
        for (int i = lo; i <= hi; ++i)
            for (int j = 0; j < alpha; ++j)
                if (length[j] == i)
                    perm[pp++] = j;
        for (int i = pp; i < kMaxAlpha; ++i)
            perm[i] = -1;
        std::memset(base, 0, sizeof base);
        std::memset(limit, 0, sizeof limit);
        for (int i = 0; i < alpha; ++i)
            base[length[i] + 1]++;
        for (int i = 1; i < kMaxCodeBits + 3; ++i)
            base[i] += base[i - 1];
        int32_t vec = 0;
        for (int i = lo; i <= hi; ++i) {
            vec += base[i + 1] - base[i];
            limit[i] = vec - 1;
            vec <<= 1;
        }
        for (int i = lo + 1; i <= hi; ++i)
            base[i] = ((limit[i - 1] + 1) << 1) - base[i];
        // The walk stops at the first length zn whose zn-bit prefix is at most limit[zn]: the
        // prefixes below (limit[zn] + 1) << (kTableBits - zn), not stopped at a shorter one.
        fast.fill(0);
        uint32_t covered = 0;
        for (int zn = lo; zn <= kTableBits; ++zn) {
            if (limit[zn] < 0)
                continue;
            const uint32_t below =
                uint32_t(std::min<uint64_t>(fast.size(), (uint64_t(limit[zn]) + 1) << (kTableBits - zn)));
            for (uint32_t v = covered; v < below; ++v) {
                const int32_t idx = int32_t(v >> (kTableBits - zn)) - base[zn];
                if (idx >= 0 && idx < alpha && perm[idx] >= 0)
                    fast[v] = uint32_t(perm[idx]) << 8 | uint32_t(zn);
            }
            covered = std::max(covered, below);
        }
    }

    // The next symbol, or -1 for a code the reference decoder refuses.
    __attribute__((always_inline)) int Next(BitReader &in) const
    {
        const uint32_t e = fast[in.Peek(kTableBits)];
        if (e && !in.bad) {
            in.Skip(int(e & 0xFF));
            return int(e >> 8);
        }
        int zn = minLen;
        int32_t zvec = int32_t(in.Peek(zn));
        while (!in.bad) {
            if (zn > kMaxCodeBits)
                return -1;
            if (zvec <= limit[zn]) {
                const int32_t idx = zvec - base[zn];
                if (idx < 0 || idx >= alphaSize || perm[idx] < 0)
                    return -1;
                in.Skip(zn);
                return perm[idx];
            }
            ++zn;
            zvec = int32_t(in.Peek(zn));
        }
        return -1;
    }
};

struct CrcTable {
    uint32_t t[256];
    constexpr CrcTable() : t{}
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Bytes [0, k) of the 16 at a moved up one place over byte k, byte 0 kept; k < 16. One 16-byte
// load and store (a byte loop here is made a call of memmove).
inline void ShiftUp16(uint8_t *a, int k)
{
    if constexpr (std::endian::native == std::endian::little) {
        using U128 = unsigned __int128;
        U128 v;
        std::memcpy(&v, a, 16);
        const U128 mask = k >= 15 ? ~U128(0) : (U128(1) << (8 * (k + 1))) - 1;
        v = (v & ~mask) | ((v << 8) & mask) | (v & 0xFF);
        std::memcpy(a, &v, 16);
    } else {
        for (int z = k; z > 0; --z)
            a[z] = a[z - 1];
    }
}

// The move-to-front list as 16 runs of 16 in a larger array, each run's start movable: a byte
// is brought to the front by shifting within its run and moving one byte per run before it.
class MoveToFront {
public:
    explicit MoveToFront(const uint8_t *values)
    {
        Lay(values);
    }
    uint8_t Front() const { return a_[base_[0]]; }
    uint8_t Take(int nn)
    {
        if (nn < 16) {
            const int pp = base_[0];
            const uint8_t uc = a_[pp + nn];
            ShiftUp16(a_ + pp, nn);
            a_[pp] = uc;
            return uc;
        }
        int run = nn / 16;
        const uint8_t uc = a_[base_[run] + nn % 16];
        ShiftUp16(a_ + base_[run], nn % 16);
        base_[run]++;
        for (; run > 0; --run) {
            base_[run]--;
            a_[base_[run]] = a_[base_[run - 1] + 15];
        }
        base_[0]--;
        a_[base_[0]] = uc;
        if (base_[0] == 0) {
            uint8_t values[256];
            for (int i = 0; i < 16; ++i)
                std::memcpy(values + i * 16, a_ + base_[i], 16);
            Lay(values);
        }
        return uc;
    }

private:
    void Lay(const uint8_t *values)
    {
        for (int i = 0; i < 16; ++i) {
            base_[i] = kSize - 256 + i * 16;
            std::memcpy(a_ + base_[i], values + i * 16, 16);
        }
    }
    static constexpr int kSize = 4096;
    uint8_t a_[kSize];
    int base_[16];
};

inline uint32_t CrcByte(uint32_t crc, uint32_t b) { return crc << 8 ^ kCrc.t[(crc >> 24 ^ b) & 0xFF]; }

}  // namespace

bool Bzip2BlockSound(const uint8_t *p, size_t bytes, uint64_t bit, uint64_t nextBit, int level, uint64_t &unpacked)
{
    if (level < 1 || level > 9 || nextBit > uint64_t(bytes) * 8 || nextBit < bit + 48)
        return false;
    BitReader in(p, bytes, bit + 48);
    const uint32_t stated = in.Take(32);
    if (in.Take(1))
        return false;   // randomised: libbz2's
    const int32_t nblockMax = 100000 * level;
    const int32_t origPtr = int32_t(in.Take(24));
    if (in.bad || origPtr > 10 + nblockMax)
        return false;
    uint8_t seqToUnseq[256] = {};
    int nInUse = 0;
    const uint32_t inUse16 = in.Take(16);
    for (int i = 0; i < 16; ++i)
        if (inUse16 >> (15 - i) & 1) {
            const uint32_t used = in.Take(16);
            for (int j = 0; j < 16; ++j)
                if (used >> (15 - j) & 1)
                    seqToUnseq[nInUse++] = uint8_t(i * 16 + j);
        }
    if (in.bad || nInUse == 0)
        return false;
    const int alphaSize = nInUse + 2;
    const int nGroups = int(in.Take(3));
    if (nGroups < 2 || nGroups > kMaxGroups)
        return false;
    int nSelectors = int(in.Take(15));
    if (in.bad || nSelectors < 1)
        return false;
    thread_local std::vector<uint8_t> selector;
    selector.resize(kMaxSelectors);
    {
        uint8_t pos[kMaxGroups];
        for (int i = 0; i < nGroups; ++i)
            pos[i] = uint8_t(i);
        for (int i = 0; i < nSelectors; ++i) {
            int j = 0;
            while (in.Take(1)) {
                if (++j >= nGroups)
                    return false;
            }
            if (in.bad)
                return false;
            if (i < kMaxSelectors) {
                const uint8_t v = pos[j];
                for (; j > 0; --j)
                    pos[j] = pos[j - 1];
                pos[0] = v;
                selector[size_t(i)] = v;
            }
        }
        nSelectors = std::min(nSelectors, kMaxSelectors);
    }
    thread_local std::vector<Code> codes(kMaxGroups);
    for (int t = 0; t < nGroups; ++t) {
        uint8_t length[kMaxAlpha];
        int curr = int(in.Take(5));
        for (int i = 0; i < alphaSize; ++i) {
            for (;;) {
                if (curr < 1 || curr > kMaxCodeBits || in.bad)
                    return false;
                if (!in.Take(1))
                    break;
                curr += in.Take(1) ? -1 : 1;
            }
            length[i] = uint8_t(curr);
        }
        codes[size_t(t)].Build(length, alphaSize);
    }

    // Huffman and move-to-front: the block's bytes before the Burrows-Wheeler transform is undone.
    // Not cleared: only the block's own entries are written, and only their pages are touched.
    thread_local std::unique_ptr<uint32_t[]> tt;
    thread_local int32_t ttSize = 0;
    if (ttSize < nblockMax) {
        tt.reset(new uint32_t[size_t(nblockMax)]);
        ttSize = nblockMax;
    }
    uint32_t *const block = tt.get();
    int32_t counts[256] = {};
    MoveToFront mtf(seqToUnseq);
    const int eob = nInUse + 1;
    int groupNo = -1, groupPos = 0;
    const Code *code = nullptr;
    auto next = [&]() __attribute__((always_inline)) -> int {
        if (groupPos == 0) {
            if (++groupNo >= nSelectors)
                return -1;
            groupPos = kGroupSymbols;
            code = &codes[selector[size_t(groupNo)]];
        }
        --groupPos;
        return code->Next(in);
    };
    int32_t nblock = 0;
    int sym = next();
    for (;;) {
        if (sym < 0)
            return false;
        if (sym == eob)
            break;
        if (sym <= 1) {
            int32_t es = -1, n = 1;
            do {
                if (n >= 2 * 1024 * 1024)
                    return false;
                es += (sym + 1) * n;
                n *= 2;
                sym = next();
                if (sym < 0)
                    return false;
            } while (sym <= 1);
            ++es;
            if (es > nblockMax - nblock)
                return false;
            const uint8_t uc = mtf.Front();
            counts[uc] += es;
            for (int32_t i = 0; i < es; ++i)
                block[nblock + i] = uc;
            nblock += es;
            continue;
        }
        if (nblock >= nblockMax)
            return false;
        const int nn = sym - 1;
        const uint8_t uc = mtf.Take(nn);
        counts[uc]++;
        block[nblock++] = uc;
        sym = next();
    }
    // The Huffman data ends where the next magic starts.
    if (in.bad || in.Position() != nextBit || origPtr >= nblock)
        return false;

    // The transform undone as the reference decoder does, and the run-length step, the CRC of
    // the bytes as they come.
    int32_t cftab[256];
    for (int i = 0, sum = 0; i < 256; ++i) {
        cftab[i] = sum;
        sum += counts[i];
    }
    for (int32_t i = 0; i < nblock; ++i) {
        const uint32_t uc = block[i] & 0xFF;
        block[cftab[uc]++] |= uint32_t(i) << 8;
    }
    uint32_t tPos = block[origPtr] >> 8;
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t out = 0;
    int prev = -1, run = 0;
    for (int32_t k = 0; k < nblock; ++k) {
        tPos = block[tPos];
        const uint32_t c = tPos & 0xFF;
        tPos >>= 8;
        if (run == 4) {
            for (uint32_t j = 0; j < c; ++j)
                crc = CrcByte(crc, uint32_t(prev));
            out += c;
            run = 0;
            continue;
        }
        if (int(c) == prev) {
            ++run;
        } else {
            prev = int(c);
            run = 1;
        }
        crc = CrcByte(crc, c);
        ++out;
    }
    unpacked += out;
    return ~crc == stated;
}

bool Bzip2BlocksSound(const uint8_t *p, size_t bytes, int level, std::span<const uint64_t> blocks, uint64_t endBit,
                      uint64_t maxUnpacked)
{
    const size_t n = blocks.size();
    // Blocks are handed out in order and each one taken is finished, so those checked are a
    // prefix that reaches the first failure, or past maxUnpacked bytes.
    std::vector<uint8_t> sound(n, 0);
    std::vector<uint64_t> bytesOut(n, 0);
    std::atomic<size_t> taken{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t i = taken.fetch_add(1);
            if (i >= n)
                return;
            uint64_t out = 0;
            sound[i] = Bzip2BlockSound(p, bytes, blocks[i], i + 1 < n ? blocks[i + 1] : endBit, level, out);
            bytesOut[i] = out;
            if (!sound[i] || total.fetch_add(out) + out > maxUnpacked)
                stop.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> helpers;
    const size_t threads = n >= 3 ? std::min<size_t>(UsableCores(), n) : 1;
    try {
        for (size_t t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (const std::system_error &) {
        // The threads the system gave.
    }
    work();
    for (std::thread &t : helpers)
        t.join();
    uint64_t unpacked = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!sound[i])
            return false;
        unpacked += bytesOut[i];
        if (unpacked > maxUnpacked)
            return true;
    }
    return true;
}
