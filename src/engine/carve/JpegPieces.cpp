#include "engine/carve/JpegPieces.h"

#include "engine/carve/CarveSpan.h"
#include "engine/carve/CarveTypes.h"
#include "engine/carve/JpegDecode.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr uint64_t kSector = 512;
// The bytes of a candidate decoded across the join, and the first read of the rest after it.
constexpr uint64_t kLeastProbeBytes = uint64_t(16) << 10;
constexpr uint64_t kMostProbeBytes = uint64_t(64) << 10;
constexpr uint64_t kFirstRestBytes = uint64_t(256) << 10;

// A step across a join (mean of the levels) that the noise of a picture makes.
constexpr uint32_t kSmallJoinStep = 2;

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

// Whether the first bytes of p (up to 4 KiB) are as varied as a picture's compressed data: an
// eighth of them with the high bit set and at most a quarter zeros (text and tables are not).
bool LooksCompressed(const uint8_t *p, size_t n)
{
    n = std::min<size_t>(n, 4096);
    size_t high = 0, zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        high += p[i] >> 7;
        zeros += p[i] == 0;
    }
    return high * 8 >= n && zeros * 4 <= n;
}

// Whether the cluster at at of head (c bytes, or what head holds of it) is not a picture's
// data: zeros, text, or a marker its data cannot hold.
bool ForeignCluster(ByteReader head, uint64_t at, uint64_t c)
{
    const size_t n = size_t(std::min<uint64_t>(c, head.size() - at));
    if (n < kSector)
        return false;
    size_t end = 0;
    return ZeroSector(head.data() + at) || CarveSpan::PlainBlock(head, size_t(at)) ||
           ScanData(head.data(), size_t(at), size_t(at) + n, &end) == Scan::Bad;
}

// The end of the first piece: the start of the first cluster near the point where the data
// stopped decoding (the decoder tells it a few rows early or late) that is plainly no picture's
// data, or 0. Where the data that follows is another picture's, the decoder tells the cluster
// where it starts most often but not always, and a join from a wrong one can decode to its end
// all the same: no join is tried.
uint64_t HeadEnd(ByteReader head, uint64_t brokeAt, uint64_t cluster)
{
    // Past the headers: from the first cluster start after the scan's data begins.
    const std::string_view bytes(reinterpret_cast<const char *>(head.data()), head.size());
    const size_t sos = bytes.find("\xFF\xDA", 2);
    if (sos == std::string_view::npos || !head.has(sos + 2, 2))
        return 0;
    const uint64_t data = sos + 2 + head.u16be(sos + 2);
    const uint64_t near = std::max<uint64_t>(4 * cluster, 16384);
    uint64_t from = brokeAt > near ? (brokeAt - near) / cluster * cluster : 0;
    from = std::max({from, cluster, (data + cluster - 1) / cluster * cluster});
    for (uint64_t at = from; at < head.size() && at <= brokeAt + 4 * near; at += cluster)
        if (ForeignCluster(head, at, cluster))
            return at;
    return 0;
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
        bool tried;
    };
    std::vector<Join> joins;
    unsigned decodes = 0, wholes = 0;
    bool tooLarge = false;
    // The picture joined at j, decoded whole up to its end of image: the rest read in growing
    // requests.
    auto whole = [&](const Join &j) -> JpegPieces {
        ++wholes;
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
            return {};
        const CarveVerdict v = ValidateJpeg(ByteReader(work.data(), at), true);
        // A wrong join may still decode to its end: one whose lines break off anywhere is not taken.
        if (v.kind == CarveVerdict::Whole && v.length == at && !DecodeJpegRows(ByteReader(work.data(), at)).brokeOff)
            return JpegPieces{JpegPieces::Found, j.h, j.y - j.h, at};
        return {};
    };
    for (const uint64_t h : {HeadEnd(head, brokeAt, c)}) {
        if (h == 0)
            break;
        unsigned tries = 0;
        for (uint64_t g = 1; g <= kMaxJpegGapClusters && decodes < kMaxJpegJoinDecodes && tries < kMaxJpegHeadDecodes;
             ++g) {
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
                if (!read(y, n, next) || MatchCarveSignature(next, size_t(n)) || ZeroSector(next) ||
                    !LooksCompressed(next, size_t(n)))
                    break;
                size_t at = 0;
                const Scan scan = ScanData(work.data(), size_t(h), size_t(h + n), &at);
                if (scan == Scan::Bad)
                    break;
                ++decodes;
                ++tries;
                const size_t decoded = scan == Scan::End ? at : size_t(h + n);
                const JpegRows rows = DecodeJpegRows(ByteReader(work.data(), decoded), h);
                // A join in the first row cannot be told from a wrong one.
                if (!(rows.kind == JpegRows::Sound || (rows.kind == JpegRows::Broken && rows.soundBytes >= h + n / 2)) ||
                    rows.joinRow == 0)
                    break;
                if (rows.joinSeen || rows.kind == JpegRows::Sound || n < probe) {
                    if (!rows.joinSeen)
                        break;
                    Join j{h, y, rows.joinStep, false};
                    // A join with hardly a step is decoded whole at once.
                    if (j.step <= kSmallJoinStep && wholes < kMaxJpegWholeDecodes) {
                        j.tried = true;
                        const JpegPieces found = whole(j);
                        if (found.kind == JpegPieces::Found)
                            return found;
                    }
                    joins.push_back(j);
                    break;
                }
            }
        }
    }
    // The other joins with the least step first: a join of the wrong pieces shows one.
    std::stable_sort(joins.begin(), joins.end(), [](const Join &a, const Join &b) { return a.step < b.step; });
    for (const Join &j : joins) {
        if (wholes >= kMaxJpegWholeDecodes)
            break;
        if (j.tried)
            continue;
        const JpegPieces found = whole(j);
        if (found.kind == JpegPieces::Found)
            return found;
    }
    JpegPieces none;
    none.kind = tooLarge ? JpegPieces::TooLarge : JpegPieces::None;
    return none;
}
