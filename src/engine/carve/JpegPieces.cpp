#include "engine/carve/JpegPieces.h"

#include "engine/carve/CarveTypes.h"
#include "engine/carve/JpegDecode.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kSector = 512;
// The bytes of a candidate decoded across the join, and the first read of the rest after it.
constexpr uint64_t kLeastProbeBytes = uint64_t(16) << 10;
constexpr uint64_t kMostProbeBytes = uint64_t(64) << 10;
constexpr uint64_t kFirstRestBytes = uint64_t(256) << 10;

enum class Scan { Open, End, Bad };

// The entropy-coded data in [from, to) of p: only stuffed bytes, restarts and fill (Open), up
// to an end of image (End, *at past it), or a marker a scan's data cannot hold (Bad). Open sets
// *at to where the scan goes on once more bytes follow.
Scan ScanData(const uint8_t *p, size_t from, size_t to, size_t *at)
{
    size_t i = from;
    while (i < to) {
        const void *ff = std::memchr(p + i, 0xFF, to - i);
        if (!ff) {
            i = to;
            break;
        }
        i = size_t(static_cast<const uint8_t *>(ff) - p);
        if (i + 1 >= to)
            break;
        const uint8_t b = p[i + 1];
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
            i += 2;
        } else if (b == 0xFF) {
            ++i;
        } else if (b == 0xD9) {
            *at = i + 2;
            return Scan::End;
        } else {
            return Scan::Bad;
        }
    }
    *at = i;
    return Scan::Open;
}

bool ZeroSector(const uint8_t *p)
{
    return p[0] == 0 && std::memcmp(p, p + 1, kSector - 1) == 0;
}

// The ends of the first piece to try: the cluster starts nearest the point where the data
// stopped decoding (the decoder may tell it a little early or late), nearest first.
std::vector<uint64_t> HeadEnds(uint64_t brokeAt, uint64_t cluster, uint64_t have)
{
    std::vector<uint64_t> ends;
    const uint64_t base = brokeAt / cluster * cluster;
    const uint64_t spread = std::max<uint64_t>(cluster, 4096) / cluster;
    for (uint64_t d = 0; d <= spread; ++d) {
        if (base + d * cluster <= have && (d > 0 || base > 0))
            ends.push_back(base + d * cluster);
        if (d > 0 && base >= (d + 1) * cluster)
            ends.push_back(base - d * cluster);
    }
    return ends;
}

}  // namespace

JpegPieces FindJpegSecondPiece(ByteReader head, uint64_t brokeAt, const JpegPieceLimits &limits, JpegPieceRead read,
                               std::vector<uint8_t> &work)
{
    const uint64_t c = limits.cluster;
    const uint64_t maxBytes = std::min(limits.maxBytes, kMaxCarvedBytes);
    if (c == 0 || c % kSector != 0 || brokeAt > head.size() || limits.available > (uint64_t(1) << 62))
        return {};
    const uint64_t firstProbe = std::clamp<uint64_t>(2 * c, kLeastProbeBytes, kMostProbeBytes) / kSector * kSector;
    struct Join {
        uint64_t h, y;
        uint32_t step;
    };
    std::vector<Join> joins;
    unsigned decodes = 0;
    for (const uint64_t h : HeadEnds(brokeAt, c, head.size())) {
        for (uint64_t g = 1; g <= kMaxJpegGapClusters && decodes < kMaxJpegJoinDecodes; ++g) {
            const uint64_t y = h + g * c;
            if (y >= limits.available)
                break;
            // The rows across the join are decoded on enough bytes to hold the row after it.
            for (uint64_t probe = firstProbe; probe <= kMostProbeBytes * 16 && decodes < kMaxJpegJoinDecodes;
                 probe *= 4) {
                const uint64_t n = std::min(probe, (limits.available - y) / kSector * kSector);
                if (n < kSector || h + n > maxBytes)
                    break;
                work.resize(size_t(h + n));
                std::memcpy(work.data(), head.data(), size_t(h));
                uint8_t *next = work.data() + h;
                // Where another file starts, or a sector of zeros, no picture's data goes on.
                if (!read(y, n, next) || MatchCarveSignature(next, size_t(n)) || ZeroSector(next))
                    break;
                size_t at = 0;
                const Scan scan = ScanData(work.data(), size_t(h), size_t(h + n), &at);
                if (scan == Scan::Bad)
                    break;
                ++decodes;
                const size_t decoded = scan == Scan::End ? at : size_t(h + n);
                const JpegRows rows = DecodeJpegRows(ByteReader(work.data(), decoded), h);
                if (!(rows.kind == JpegRows::Sound || (rows.kind == JpegRows::Broken && rows.soundBytes >= h + n / 2)))
                    break;
                if (rows.joinSeen || rows.kind == JpegRows::Sound || n < probe) {
                    joins.push_back(Join{h, y, rows.joinSeen ? rows.joinStep : 255u});
                    break;
                }
            }
        }
    }
    // The joins with the least step first: a join of the wrong pieces shows one.
    std::stable_sort(joins.begin(), joins.end(), [](const Join &a, const Join &b) { return a.step < b.step; });
    unsigned wholes = 0;
    bool tooLarge = false;
    for (const Join &j : joins) {
        if (wholes++ >= kMaxJpegWholeDecodes)
            break;
        // The rest, read in growing requests up to the end of image.
        work.resize(size_t(j.h));
        std::memcpy(work.data(), head.data(), size_t(j.h));
        uint64_t have = j.h, more = kFirstRestBytes;
        size_t at = size_t(j.h);
        Scan scan = Scan::Open;
        while (scan == Scan::Open) {
            const uint64_t from = j.y + (have - j.h);
            const uint64_t room = std::min(limits.available - std::min(limits.available, from),
                                           maxBytes - std::min(maxBytes, have));
            const uint64_t step = std::min(more, room) / kSector * kSector;
            if (step == 0) {
                tooLarge |= have >= maxBytes && from < limits.available;
                break;
            }
            work.resize(size_t(have + step));
            if (!read(from, step, work.data() + have))
                break;
            scan = ScanData(work.data(), at, size_t(have + step), &at);
            have += step;
            more = std::min<uint64_t>(more * 2, uint64_t(16) << 20);
        }
        if (scan != Scan::End)
            continue;
        const CarveVerdict v = ValidateJpeg(ByteReader(work.data(), at), true);
        if (v.kind == CarveVerdict::Whole && v.length == at)
            return JpegPieces{JpegPieces::Found, j.h, j.y - j.h, at};
    }
    JpegPieces none;
    none.kind = tooLarge ? JpegPieces::TooLarge : JpegPieces::None;
    return none;
}
