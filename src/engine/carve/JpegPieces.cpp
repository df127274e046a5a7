#include "engine/carve/JpegPieces.h"

#include "engine/carve/CarveSpan.h"
#include "engine/carve/CarveTypes.h"
#include "engine/carve/JpegDecode.h"
#include "engine/carve/JpegJoinScreen.h"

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
    return CarveSpan::ZeroBlock(head, size_t(at)) || CarveSpan::PlainBlock(head, size_t(at)) ||
           ScanData(head.data(), size_t(at), size_t(at) + n, &end) == Scan::Bad;
}

// The start of the scan's data in head, or 0: the segments walked by their lengths, so that a
// thumbnail's scan inside an APP segment is passed over.
uint64_t ScanStart(ByteReader head)
{
    uint64_t at = 2;
    while (head.has(at, 4) && head.u8(at) == 0xFF) {
        const uint8_t m = head.u8(at + 1);
        if (m == 0xFF) {
            ++at;
            continue;
        }
        const uint64_t length = head.u16be(at + 2);
        if (length < 2)
            return 0;
        if (m == 0xDA)
            return at + 2 + length;
        at += 2 + length;
    }
    return 0;
}

// The number of the restart marker the data after the first piece's end h meets first, or -1
// where the picture has no restart interval: the one after the last in [data, h) of head, or
// the first where none is there yet.
int NextRestart(ByteReader head, uint64_t data, uint64_t h)
{
    bool interval = false;
    for (size_t p = 2; p + 4 <= data && head.u8(p) == 0xFF;) {
        const uint8_t m = head.u8(p + 1);
        if (m == 0xDA)
            break;
        const uint16_t len = head.u16be(p + 2);
        if (m == 0xDD && len == 4 && p + 6 <= data)
            interval = head.u16be(p + 4) != 0;
        if (len < 2)
            break;
        p += 2 + size_t(len);
    }
    if (!interval)
        return -1;
    int next = 0;
    const uint8_t *b = head.data();
    for (size_t i = size_t(data); i + 1 < h;) {
        const void *ff = std::memchr(b + i, 0xFF, size_t(h) - 1 - i);
        if (!ff)
            break;
        i = size_t(static_cast<const uint8_t *>(ff) - b);
        if (b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7)
            next = (b[i + 1] - 0xD0 + 1) & 7;
        i += b[i + 1] == 0xFF ? 1 : 2;
    }
    return next;
}

// The number of the first restart marker in the n bytes at p, or -1 where none comes before
// another marker or the end.
int FirstRestart(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i + 1 < n;) {
        const void *ff = std::memchr(p + i, 0xFF, n - 1 - i);
        if (!ff)
            return -1;
        i = size_t(static_cast<const uint8_t *>(ff) - p);
        const uint8_t b = p[i + 1];
        if (b >= 0xD0 && b <= 0xD7)
            return b - 0xD0;
        if (b != 0x00 && b != 0xFF)
            return -1;
        i += b == 0xFF ? 1 : 2;
    }
    return -1;
}

// The first cluster start past the scan's data start.
uint64_t FirstDataCluster(uint64_t data, uint64_t cluster)
{
    return std::max(cluster, (data + cluster - 1) / cluster * cluster);
}

// The end of the first piece: the start of the first cluster near the point where the data
// stopped decoding (the decoder tells it a few rows early or late) that is plainly no picture's
// data, or 0.
uint64_t HeadEnd(ByteReader head, uint64_t brokeAt, uint64_t cluster)
{
    const uint64_t data = ScanStart(head);
    if (data == 0)
        return 0;
    const uint64_t near = std::max<uint64_t>(4 * cluster, 16384);
    uint64_t from = brokeAt > near ? (brokeAt - near) / cluster * cluster : 0;
    from = std::max(from, FirstDataCluster(data, cluster));
    for (uint64_t at = from; at < head.size() && at <= brokeAt + 4 * near; at += cluster)
        if (ForeignCluster(head, at, cluster))
            return at;
    return 0;
}

// Where the data that follows is another picture's, nothing marks where it starts and the
// decoder tells it late as often as not (its rows decode as this picture's): the ends tried are
// the cluster start at the break (and the one after where the break is in the cluster's last
// sector), then those up to the cluster after it where the lines step most, then those before
// the break, nearest first.
std::vector<uint64_t> OtherPictureHeadEnds(ByteReader head, uint64_t brokeAt, uint64_t cluster)
{
    std::vector<uint64_t> ends;
    const uint64_t data = ScanStart(head);
    if (data == 0)
        return ends;
    const uint64_t lowest = FirstDataCluster(data, cluster);
    const uint64_t at = brokeAt / cluster * cluster;
    auto add = [&](uint64_t h) {
        if (h >= lowest && h < head.size() && ends.size() < kMaxJpegHeadEnds &&
            std::find(ends.begin(), ends.end(), h) == ends.end())
            ends.push_back(h);
    };
    add(at);
    // A walk stopped in the cluster's last sector (a marker split by the end of the piece).
    if (brokeAt + kSector >= at + cluster)
        add(at + cluster);
    uint64_t points[kMaxStepPoints];
    const size_t n = JpegStepPoints(head, cluster, at + cluster + 1, points, kMaxJpegHeadEnds);
    for (size_t i = 0; i < n; ++i)
        add(points[i]);
    for (uint64_t k = 1; k < kMaxJpegHeadEnds && at >= k * cluster; ++k)
        add(at - k * cluster);
    return ends;
}

// Joins of a first piece with a continuation further on, probed and decoded whole; bounded by
// the counts in JpegPieces.h.
class PieceSearch {
public:
    PieceSearch(ByteReader head, const JpegPieceLimits &limits, JpegPieceRead read, std::vector<uint8_t> &work)
        : head_(head), limits_(limits), read_(read), work_(work),
          maxBytes_(std::min(limits.maxBytes, kMaxCarvedBytes)),
          firstProbe_(std::clamp<uint64_t>(2 * limits.cluster, kLeastProbeBytes, kMostProbeBytes) / kSector * kSector),
          screen_(head, limits.cluster)
    {
    }

    // The first piece ending at h joined with the continuations 1 to kMaxJpegGapClusters
    // clusters on, at most tries of them probed: a join with hardly a step is decoded whole at
    // once (at most now of them), the others kept for Best.
    JpegPieces Probe(uint64_t h, unsigned tries, unsigned now)
    {
        const uint64_t c = limits_.cluster;
        joins_.clear();
        unsigned probed = 0;
        // Where the picture has restart markers, the first after the join is the next in turn.
        const uint64_t data = ScanStart(head_);
        // (A marker split by the join is not told.)
        const int restart = data && data < h && head_.u8(size_t(h - 1)) != 0xFF ? NextRestart(head_, data, h) : -1;
        for (uint64_t g = 1; g <= kMaxJpegGapClusters && decodes_ < decodeCap_ && probed < tries; ++g) {
            const uint64_t y = h + g * c;
            if (y >= limits_.available)
                break;
            // The rows across the join are decoded on enough bytes to hold the row after it.
            for (uint64_t probe = firstProbe_; probe <= kMostProbeBytes * 16 && decodes_ < decodeCap_; probe *= 4) {
                const uint64_t n = std::min(probe, (limits_.available - y) / kSector * kSector);
                if (n < kSector || h + n > maxBytes_)
                    break;
                work_.resize(size_t(h + n));
                Prefix(h);
                uint8_t *next = work_.data() + h;
                // Where another file starts, or a sector of zeros, no picture's data goes on.
                if (!read_(y, n, next) || MatchCarveSignature(next, size_t(n)) ||
                    CarveSpan::ZeroBlock(ByteReader(next, size_t(n)), 0) ||
                    !LooksCompressed(next, size_t(n)))
                    break;
                size_t at = 0;
                const Scan scan = ScanData(work_.data(), size_t(h), size_t(h + n), &at);
                if (scan == Scan::Bad)
                    break;
                if (restart >= 0) {
                    const int first = FirstRestart(next, size_t(n));
                    if (first >= 0 && first != restart)
                        break;
                }
                // Data whose codes do not go on from the first piece's is not decoded.
                if (probe == firstProbe_ && !screen_.MayJoin(h, next, size_t(n)))
                    break;
                ++decodes_;
                ++probed;
                const size_t decoded = scan == Scan::End ? at : size_t(h + n);
                const JpegRows rows = DecodeJpegRows(ByteReader(work_.data(), decoded), h);
                // A join in the first row cannot be told from a wrong one.
                if (!(rows.kind == JpegRows::Sound || (rows.kind == JpegRows::Broken && rows.soundBytes >= h + n / 2)) ||
                    rows.joinRow == 0)
                    break;
                if (rows.joinSeen || rows.kind == JpegRows::Sound || n < probe) {
                    if (!rows.joinSeen)
                        break;
                    Join j{h, y, rows.joinStep, false};
                    // A join with hardly a step is decoded whole at once.
                    if (j.step <= kSmallJoinStep && now > 0 && wholes_ < kMaxJpegWholeDecodes) {
                        --now;
                        j.tried = true;
                        const JpegPieces found = Whole(j);
                        if (found.kind == JpegPieces::Found)
                            return found;
                    }
                    joins_.push_back(j);
                    break;
                }
            }
        }
        return {};
    }

    // The joins Probe kept, with the least step first (a join of the wrong pieces shows one),
    // decoded whole: at most most of them.
    JpegPieces Best(unsigned most)
    {
        std::stable_sort(joins_.begin(), joins_.end(), [](const Join &a, const Join &b) { return a.step < b.step; });
        for (const Join &j : joins_) {
            if (wholes_ >= kMaxJpegWholeDecodes || most == 0)
                break;
            if (j.tried)
                continue;
            --most;
            const JpegPieces found = Whole(j);
            if (found.kind == JpegPieces::Found)
                return found;
        }
        return {};
    }

    void CapDecodes(unsigned cap) { decodeCap_ = cap; }
    bool TooLarge() const { return tooLarge_; }

private:
    struct Join {
        uint64_t h, y;
        uint32_t step;
        bool tried;
    };

    // The picture joined at j, decoded whole up to its end of image: the rest read in growing
    // requests.
    JpegPieces Whole(const Join &j)
    {
        ++wholes_;
        work_.resize(size_t(j.h));
        Prefix(j.h);
        uint64_t have = j.h, more = kFirstRestBytes;
        size_t at = size_t(j.h);
        Scan scan = Scan::Open;
        while (scan == Scan::Open) {
            const uint64_t from = j.y + (have - j.h);
            const uint64_t room = std::min(limits_.available - std::min(limits_.available, from),
                                           maxBytes_ - std::min(maxBytes_, have));
            const uint64_t step = std::min(more, room) / kSector * kSector;
            if (step == 0) {
                tooLarge_ |= have >= maxBytes_ && from < limits_.available;
                break;
            }
            work_.resize(size_t(have + step));
            if (!read_(from, step, work_.data() + have))
                break;
            scan = ScanData(work_.data(), at, size_t(have + step), &at);
            have += step;
            more = std::min<uint64_t>(more * 2, uint64_t(16) << 20);
        }
        if (scan != Scan::End)
            return {};
        // A wrong join may still decode to its end: one whose lines break off anywhere is not taken.
        const JpegRows rows = DecodeJpegRows(ByteReader(work_.data(), at));
        if (rows.kind != JpegRows::Sound || rows.brokeOff)
            return {};
        const CarveVerdict v = ValidateJpeg(ByteReader(work_.data(), at), true);
        if (v.kind == CarveVerdict::Whole && v.length == at)
            return JpegPieces{JpegPieces::Found, j.h, j.y - j.h, at};
        return {};
    }

    // The first piece's h bytes at the start of work_ (copied only when not there yet).
    void Prefix(uint64_t h)
    {
        if (prefix_ < h)
            std::memcpy(work_.data(), head_.data(), size_t(h));
        prefix_ = h;
    }

    ByteReader head_;
    const JpegPieceLimits &limits_;
    JpegPieceRead read_;
    std::vector<uint8_t> &work_;
    const uint64_t maxBytes_;
    const uint64_t firstProbe_;
    const JpegJoinScreen screen_;
    std::vector<Join> joins_;
    uint64_t prefix_ = 0;
    unsigned decodes_ = 0, wholes_ = 0, decodeCap_ = kMaxJpegJoinDecodes;
    bool tooLarge_ = false;
};

}  // namespace

JpegPieces FindJpegSecondPiece(ByteReader head, uint64_t brokeAt, const JpegPieceLimits &limits, JpegPieceRead read,
                               std::vector<uint8_t> &work)
{
    const uint64_t c = limits.cluster;
    if (c == 0 || c % kSector != 0 || brokeAt > head.size() || limits.available > (uint64_t(1) << 62))
        return {};
    PieceSearch search(head, limits, read, work);
    JpegPieces found;
    const uint64_t foreign = HeadEnd(head, brokeAt, c);
    if (foreign) {
        search.CapDecodes(kMaxJpegJoinDecodes);
        found = search.Probe(foreign, kMaxJpegHeadDecodes, kMaxJpegWholeDecodes);
        if (found.kind != JpegPieces::Found)
            found = search.Best(kMaxJpegWholeDecodes);
    }
    // Other data that is not plain: another picture's, which the first piece's data may have
    // run on into.
    if (found.kind != JpegPieces::Found) {
        // Each end tried against every continuation, those with the least step decoded whole.
        search.CapDecodes(kMaxJpegOtherJoinDecodes);
        for (const uint64_t h : OtherPictureHeadEnds(head, brokeAt, c)) {
            if (h == foreign)
                continue;
            found = search.Probe(h, unsigned(kMaxJpegGapClusters), kMaxJpegWholesNow);
            if (found.kind != JpegPieces::Found)
                found = search.Best(1);
            if (found.kind == JpegPieces::Found)
                break;
        }
    }
    if (found.kind != JpegPieces::Found)
        found.kind = search.TooLarge() ? JpegPieces::TooLarge : JpegPieces::None;
    return found;
}
