#include "engine/carve/CarvePass.h"

#include "engine/carve/JpegPieces.h"
#include "platform/PageBuffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Small enough that a block read stays in the processor's cache while its sectors are tested.
constexpr size_t kBlockBytes = size_t(256) << 10;
// A buffer for a file past its block larger than this is given back after the file it held.
constexpr size_t kKeptBytes = size_t(4) << 20;
constexpr size_t kLeastMoreBytes = size_t(64) << 10;
// The first window a validator is offered.
constexpr size_t kFirstWindowBytes = size_t(1) << 10;
constexpr uint64_t kWindowGrowth = 4;
// The cluster a JPEG's pieces are looked for at when the range has none (candidates at every
// sector): the pieces then start at its multiples from the file's first byte, which the
// clusters of every larger power of two share.
constexpr uint64_t kPieceClusterBytes = 4096;
// Regions a helper may be ahead of the caller's thread, per helper.
constexpr unsigned kRegionsAheadPerHelper = 2;
constexpr unsigned kMaxHelpers = 16;

// The first candidate sector at or after s.
uint64_t Aligned(const CarveRange &range, uint64_t s)
{
    if (s <= range.alignBase)
        return range.alignBase;
    const uint64_t a = range.alignSectors ? range.alignSectors : 1;
    return range.alignBase + (s - range.alignBase + a - 1) / a * a;
}

// What the walk found at a candidate: a file, a candidate it did not decide because the file
// would need more than the walk's buffer may take (deferred), and, for a walk whose findings
// another thread takes, what its refusals left the signed row's validator to do: a refusal
// that reaches further, and a candidate whose signed row it did not try for one.
struct Finding {
    enum Kind : uint8_t { File, Deferred, Refused, Skipped };
    uint64_t sector = 0;
    Kind kind = File;
    int16_t row = -1;        // Refused, Skipped: the row; File: the row that took it
    uint64_t until = 0;      // Refused: the first sector past the structure's reach
    CarvedFile file;
};

// Sector runs [first, end) that the second pieces of files taken claim ahead of the walk, in
// the order taken.
using AheadRuns = std::vector<std::pair<uint64_t, uint64_t>>;

// The end of the run of ahead that holds sector s, or 0.
uint64_t AheadEnd(const AheadRuns *ahead, uint64_t s)
{
    if (ahead)
        for (const auto &[first, end] : *ahead)
            if (s >= first && s < end)
                return end;
    return 0;
}

bool OverlapsAhead(const AheadRuns *ahead, uint64_t first, uint64_t end)
{
    if (ahead)
        for (const auto &run : *ahead)
            if (first < run.second && run.first < end)
                return true;
    return false;
}

// The sectors the first run of a file found takes.
uint64_t FirstRunSectors(const CarvedFile &f, uint64_t sectorBytes)
{
    return ((f.headBytes ? f.headBytes : f.bytes) + sectorBytes - 1) / sectorBytes;
}

// The helpers that may hold a file past CarveHelpers::maxBytes at once.
class LargeTokens {
public:
    explicit LargeTokens(unsigned count) : free_(int(count)) {}
    bool Take()
    {
        int n = free_.load();
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1))
                return true;
        return false;
    }
    void Give() { free_.fetch_add(1); }

private:
    std::atomic<int> free_;
};

// The walk over the candidates of one stretch of the range, on one thread.
class Walker {
public:
    Walker(const CarveRange &range, CarveRead read, uint64_t maxBytes, bool events = false)
        : events_(events), range_(range), read_(read), sectorBytes_(std::max<uint32_t>(range.sectorBytes, 1)),
          step_(range.alignSectors ? range.alignSectors : 1),
          passSectors_(kMaxCarvedBytes / sectorBytes_),
          maxSectors_(std::max<uint64_t>(1, std::min(maxBytes, kMaxCarvedBytes) / sectorBytes_)),
          deferAbove_(maxBytes < kMaxCarvedBytes)
    {
        const std::span<const CarveType> types = CarveTypes();
        for (size_t i = 0; i < types.size(); ++i)
            if (types[i].holdsNoText)
                programRows_ |= uint64_t(1) << i;
        firstContentRow_ = types.size() - CarveContentTypes().size();
    }

    // The candidates from the first at or after from up to until, the blocks read no further
    // than readEnd (>= until; the validators are offered more when they ask). on(finding) for
    // each file and each deferred candidate, in order; go(sector) before each block, false
    // ends the walk. The first candidate at or past until (past the last file found), or 0
    // when go ended it.
    template <typename On, typename Go>
    uint64_t Walk(uint64_t from, uint64_t until, uint64_t readEnd, On &&on, Go &&go)
    {
        const uint64_t blockSectors = std::max<uint64_t>(1, kBlockBytes / sectorBytes_);
        uint64_t k = Aligned(range_, from);
        while (k < until) {
            if (const uint64_t past = AheadEnd(ahead_, k)) {
                k = Aligned(range_, past);
                continue;
            }
            if (!go(k))
                return 0;
            const uint64_t count = std::min(blockSectors, std::max(readEnd, k + 1) - k);
            if (block_.size() < count * sectorBytes_)
                block_.Resize(size_t(count) * sectorBytes_);
            readFailed_ |= !read_(k, uint32_t(count), block_.data());
            const uint64_t blockStart = k;
            const uint64_t blockEnd = k + count;
            while (k < blockEnd && k < until) {
                if (AheadEnd(ahead_, k))
                    break;
                Finding f;
                f.sector = k;
                Finding event;
                event.sector = k;
                const uint8_t *at = block_.data() + size_t(k - blockStart) * sectorBytes_;
                const Outcome outcome =
                    Test(k, at, size_t(blockEnd - k) * sectorBytes_, blockEnd == range_.endSector, f, event);
                if (events_ && event.row >= 0)
                    on(event);
                switch (outcome) {
                case Outcome::File:
                    on(f);
                    // Past the file (its first run): the next candidate is the first aligned
                    // sector after its end.
                    k = Aligned(range_, k + FirstRunSectors(f.file, sectorBytes_));
                    continue;
                case Outcome::Deferred:
                    f.kind = Finding::Deferred;
                    on(f);
                    break;
                case Outcome::None:
                    break;
                }
                k += step_;
            }
        }
        return k;
    }

    // The runs the caller's walk passes over (its own: helpers walk without).
    void SetAhead(const AheadRuns *ahead) { ahead_ = ahead; }
    // A candidate that needs more than maxBytes is decided here, as the caller's walk decides
    // it, when one of large is free; deferred otherwise.
    void SetLarge(LargeTokens *large) { large_ = large; }

    // Whether a read failed since the last call.
    bool TakeReadFailed() { return std::exchange(readFailed_, false); }
    uint64_t Candidates() const { return candidates_; }
    uint64_t Offered() const { return offered_; }

    // Whether row is not tried at sector k: a refusal before reaches past it; a row without a
    // signature, a program's refusal.
    bool Skips(size_t row, uint64_t k) const
    {
        if (row >= firstContentRow_) {
            if (k < refusedTo_[row])
                return true;
            for (uint64_t rows = programRows_; rows; rows &= rows - 1)
                if (k < refusedTo_[size_t(__builtin_ctzll(rows))])
                    return true;
            return false;
        }
        return row < refusedTo_.size() && k < refusedTo_[row];
    }
    void NoteRefused(size_t row, uint64_t until)
    {
        if (row < refusedTo_.size())
            refusedTo_[row] = std::max(refusedTo_[row], until);
    }

private:
    enum class Outcome { None, File, Deferred };

    // The validators on the candidate at k, whose bytes up to the block's end lie at data;
    // event: the signed row's refusal that reaches further, or its skip.
    Outcome Test(uint64_t k, const uint8_t *data, size_t avail, bool blockEndsRange, Finding &found, Finding &event)
    {
        bounded_ = deferAbove_;
        const Outcome outcome = TestBounded(k, data, avail, blockEndsRange, found, event);
        if (!bounded_ && deferAbove_)
            large_->Give();
        return outcome;
    }

    Outcome TestBounded(uint64_t k, const uint8_t *data, size_t avail, bool blockEndsRange, Finding &found,
                        Finding &event)
    {
        // The row whose signature the sector starts with, then the rows without one.
        const CarveType *signedType = MatchCarveSignature(data, avail);
        size_t signedRow = signedType ? size_t(signedType - CarveTypes().data()) : 0;
        if (signedType && !(range_.rows >> signedRow & 1))
            signedType = nullptr;
        candidates_ += signedType != nullptr;
        if (signedType && Skips(signedRow, k)) {
            event.kind = Finding::Skipped;
            event.row = int16_t(signedRow);
            signedType = nullptr;
        }
        const std::span<const CarveType> content = CarveContentTypes();
        const uint8_t *span = data;
        size_t spanBytes = avail;
        // The span's bytes end where the range (or kMaxCarvedBytes) does.
        bool spanFinal = blockEndsRange || spanBytes >= kMaxCarvedBytes;
        bool inBig = false;
        const CarveType *type = nullptr;
        CarveVerdict v;
        size_t window = 0;
        const size_t firstContentRow = CarveTypes().size() - content.size();
        for (size_t t = signedType ? 0 : 1; t <= content.size() && !type; ++t) {
            if (t > 0 && !(range_.rows >> (firstContentRow + t - 1) & 1))
                continue;
            if (t > 0 && Skips(firstContentRow + t - 1, k)) {
                // Inside a program's span: its string tables are no text. A helper's caller
                // decides itself where the refusals it saw differ.
                event.kind = event.row >= 0 ? Finding::Deferred : Finding::Skipped;
                event.row = int16_t(event.row >= 0 ? event.row : int16_t(firstContentRow + t - 1));
                continue;
            }
            const CarveType *tried = t == 0 ? signedType : &content[t - 1];
            // Each row is offered a small window first, grown as its validator asks.
            window = std::min(spanBytes, kFirstWindowBytes);
            const uint64_t tryId = NewCarveTry();
            for (;;) {
                const bool final = window == spanBytes && spanFinal;
                SetCarveTry(tryId, tried->validate);
                v = tried->validate(ByteReader(span, window), final);
                SetCarveTry(0, nullptr);
                offered_ += window;
                if (v.kind != CarveVerdict::NeedMore)
                    break;
                uint64_t want = (std::min(v.length, kMaxCarvedBytes) + sectorBytes_ - 1) / sectorBytes_;
                if (final || want * sectorBytes_ <= window) {
                    v = CarveVerdict::Fail();
                    break;
                }
                if (want * sectorBytes_ <= spanBytes) {
                    // Grown fourfold: a validator that walks from the start again each time (a
                    // stream's decompression, a run of text) walks a third more than the file,
                    // not twice it.
                    window = size_t(std::min<uint64_t>(spanBytes, std::max<uint64_t>(want * sectorBytes_, kWindowGrowth * uint64_t(window))));
                    continue;
                }
                // At least kLeastMoreBytes more, and the span doubled: a file that runs past the
                // block is read in large requests, however little its validator asks for at a
                // time, and a validator that walks from the start again each time (a stream's
                // decompression) walks it a few times, not once per request.
                const uint64_t haveSectors = spanBytes / sectorBytes_;
                uint64_t grown = haveSectors + std::max<uint64_t>(haveSectors, kLeastMoreBytes / sectorBytes_);
                if (bounded_)
                    grown = std::min(grown, maxSectors_);
                want = std::max<uint64_t>(want, std::max(grown, haveSectors + kLeastMoreBytes / sectorBytes_));
                want = std::min(want, passSectors_);
                if (want >= range_.endSector - k) {
                    want = range_.endSector - k;
                    spanFinal = true;
                }
                if (want >= passSectors_)
                    spanFinal = true;
                // More than a helper's buffer takes: the caller's thread decides.
                if (bounded_ && want > maxSectors_) {
                    if (large_ && large_->Take()) {
                        bounded_ = false;
                    } else {
                        releaseBig();
                        return Outcome::Deferred;
                    }
                }
                const size_t have = spanBytes;
                // Made when a file first needs it, as large as it needs, and kept up to
                // kKeptBytes: fresh pages cost more than a copy.
                big_.Resize(size_t(want) * sectorBytes_);
                if (!inBig) {
                    std::memcpy(big_.data(), span, have);
                    inBig = true;
                }
                readFailed_ |=
                    !read_(k + have / sectorBytes_, uint32_t(want - have / sectorBytes_), big_.data() + have);
                span = big_.data();
                spanBytes = big_.size();
                window = spanBytes;
            }
            if (t > 0 && v.kind == CarveVerdict::None && v.length > sectorBytes_) {
                // A row without a signature refused as far as its walk reached: not tried
                // again inside. A helper's caller tests the sector itself where it saw more.
                const size_t row = firstContentRow + t - 1;
                const uint64_t until = k + (std::min(v.length, kMaxCarvedBytes) + sectorBytes_ - 1) / sectorBytes_;
                NoteRefused(row, until);
                if (event.row >= 0) {
                    event.kind = Finding::Deferred;
                } else {
                    event.kind = Finding::Refused;
                    event.row = int16_t(row);
                    event.until = until;
                }
            }
            if (t == 0 && v.kind == CarveVerdict::None && v.length > sectorBytes_) {
                // The same walk from a candidate inside the structure: not made again.
                const uint64_t until = k + (std::min(v.length, kMaxCarvedBytes) + sectorBytes_ - 1) / sectorBytes_;
                NoteRefused(signedRow, until);
                event.kind = Finding::Refused;
                event.row = int16_t(signedRow);
                event.until = until;
            }
            if ((v.kind == CarveVerdict::Whole || v.kind == CarveVerdict::Partial) && v.length > 0 &&
                v.length <= window)
                type = tried;
        }
        CarvedFile &file = found.file;
        file = CarvedFile{};
        if (type && v.kind == CarveVerdict::Partial && v.cut && type->validate == ValidateJpeg) {
            const JpegPieces pieces = SecondPiece(k, ByteReader(span, spanBytes), v.length);
            if (pieces.kind == JpegPieces::TooLarge && bounded_) {
                releaseBig();
                return Outcome::Deferred;
            }
            if (pieces.kind == JpegPieces::Found) {
                v.kind = CarveVerdict::Whole;
                v.cut = false;
                v.length = pieces.bytes;
                file.headBytes = pieces.headBytes;
                file.secondSector = k + (pieces.headBytes + pieces.gapBytes) / sectorBytes_;
            }
        }
        releaseBig();
        if (!type)
            return Outcome::None;
        if (v.kind == CarveVerdict::Partial && v.cut) {
            // Files break off at a cluster's start: the sound part ends at the last before.
            const uint64_t cluster = uint64_t(step_) * sectorBytes_;
            const uint64_t at = v.length / cluster * cluster;
            v.length = at ? at : std::max<uint64_t>(v.length / sectorBytes_ * sectorBytes_, std::min<uint64_t>(v.length, 1));
        }
        // A file that would run into a second piece taken before is not this one.
        const uint64_t firstEnd = k + (file.headBytes ? file.headBytes : v.length + sectorBytes_ - 1) / sectorBytes_;
        if (OverlapsAhead(ahead_, k, firstEnd) ||
            (file.headBytes && OverlapsAhead(ahead_, file.secondSector,
                                             file.secondSector + (v.length - file.headBytes + sectorBytes_ - 1) / sectorBytes_)))
            return Outcome::None;
        found.row = int16_t(type - CarveTypes().data());
        file.sector = k;
        file.bytes = v.length;
        file.folder = v.folder ? v.folder : type->folder;
        file.extension = v.extension ? v.extension : type->extension;
        file.partial = v.kind == CarveVerdict::Partial;
        file.taken = v.taken;
        file.unverified = v.unverified;
        return Outcome::File;
    }

    // A JPEG that stopped decoding at brokeAt of head looked for in two pieces, the second read
    // from the range (never from a run claimed ahead).
    JpegPieces SecondPiece(uint64_t k, ByteReader head, uint64_t brokeAt)
    {
        JpegPieceLimits limits;
        limits.cluster = step_ > 1 ? step_ * sectorBytes_ : std::max<uint64_t>(kPieceClusterBytes, sectorBytes_);
        limits.available = (range_.endSector - k) * sectorBytes_;
        limits.maxBytes = bounded_ ? maxSectors_ * sectorBytes_ : kMaxCarvedBytes;
        auto read = [&](uint64_t offset, uint64_t bytes, uint8_t *out) {
            const uint64_t first = k + offset / sectorBytes_;
            const uint64_t count = bytes / sectorBytes_;
            if (offset % sectorBytes_ || bytes % sectorBytes_ || first + count > range_.endSector ||
                OverlapsAhead(ahead_, first, first + count))
                return false;
            const bool ok = read_(first, uint32_t(count), out);
            readFailed_ |= !ok;
            return ok;
        };
        const JpegPieces found = FindJpegSecondPiece(head, brokeAt, limits, read, pieces_);
        if (pieces_.capacity() > kKeptBytes)
            std::vector<uint8_t>().swap(pieces_);
        return found;
    }

    void releaseBig()
    {
        if (big_.capacity() > kKeptBytes)
            big_.Release();
    }

    const bool events_;
    const CarveRange &range_;
    CarveRead read_;
    const size_t sectorBytes_;
    const uint64_t step_;
    const uint64_t passSectors_;
    const uint64_t maxSectors_;
    const bool deferAbove_;
    PageBuffer block_;
    PageBuffer big_;
    std::vector<uint8_t> pieces_;
    const AheadRuns *ahead_ = nullptr;
    LargeTokens *large_ = nullptr;
    bool bounded_ = false;      // the candidate tested now is held to maxSectors_
    bool readFailed_ = false;
    uint64_t candidates_ = 0;
    uint64_t offered_ = 0;
    // Per row of the table: the first sector its validator is tried at again.
    std::array<uint64_t, 64> refusedTo_{};
    uint64_t programRows_ = 0;
    size_t firstContentRow_ = 0;
};

// What a helper found in one region: its findings, and where its walk left the region.
struct Region {
    uint64_t first = 0, end = 0;
    std::vector<Finding> findings;
    uint64_t exit = 0;
    uint64_t candidates = 0;
    uint64_t offered = 0;
    bool failed = false;     // a read failed, or the walk was ended: the caller walks it again
    bool done = false;
};

// The helpers and the regions they have walked ahead of the caller's thread. Region i lies in
// slot i % slots; a helper takes the next region only when the caller has taken the one that
// slot held before.
class HelperPool {
public:
    HelperPool(const CarveRange &range, CarveRead read, const CarveHelpers &helpers)
        : range_(range), read_(read), helpers_(helpers),
          regionSectors_(std::max<uint64_t>(1, helpers.regionBytes / std::max<uint32_t>(range.sectorBytes, 1))),
          regions_((range.endSector - range.firstSector + regionSectors_ - 1) / regionSectors_),
          slots_(std::min(helpers.threads, kMaxHelpers) * kRegionsAheadPerHelper), large_(helpers.largeAtOnce)
    {
        const unsigned threads = std::min(helpers.threads, kMaxHelpers);
        try {
            for (unsigned i = 0; i < threads; ++i)
                threads_.emplace_back([this] {
                    if (helpers_.scope)
                        helpers_.scope([this] { Work(); });
                    else
                        Work();
                });
        } catch (const std::system_error &) {
            // The helpers the system gave, or none: then the pass runs alone.
        }
    }

    bool Started() const { return !threads_.empty(); }

    ~HelperPool()
    {
        {
            std::lock_guard lock(mutex_);
            cancel_ = true;
        }
        more_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

    uint64_t Regions() const { return regions_; }
    uint64_t RegionFirst(uint64_t i) const { return range_.firstSector + i * regionSectors_; }
    uint64_t RegionEnd(uint64_t i) const { return std::min(range_.endSector, RegionFirst(i) + regionSectors_); }

    // Region i once its helper is done with it; the caller's until Release(i).
    Region &Take(uint64_t i)
    {
        Region &r = slots_[i % slots_.size()];
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return r.done; });
        return r;
    }

    // The caller is done with region i; regions that end at or before skipTo need no walk.
    void Release(uint64_t i, uint64_t skipTo)
    {
        {
            std::lock_guard lock(mutex_);
            slots_[i % slots_.size()].done = false;
            taken_ = i + 1;
            skipTo_ = skipTo;
        }
        more_.notify_all();
    }

private:
    void Work()
    {
        Walker walker(range_, read_, helpers_.maxBytes, true);
        walker.SetLarge(&large_);
        for (;;) {
            uint64_t i = 0;
            {
                std::unique_lock lock(mutex_);
                more_.wait(lock, [&] { return cancel_ || next_ >= regions_ || next_ < taken_ + slots_.size(); });
                if (cancel_ || next_ >= regions_)
                    return;
                i = next_++;
            }
            Region &r = slots_[i % slots_.size()];
            r.first = RegionFirst(i);
            r.end = RegionEnd(i);
            r.findings.clear();
            r.failed = false;
            const uint64_t candidatesBefore = walker.Candidates();
            const uint64_t offeredBefore = walker.Offered();
            // Ends the walk once the caller has passed the region (inside a file) or stops.
            auto go = [&](uint64_t) {
                std::lock_guard lock(mutex_);
                return !cancel_ && skipTo_ < r.end;
            };
            r.exit = walker.Walk(r.first, r.end, r.end, [&](const Finding &f) { r.findings.push_back(f); }, go);
            r.failed = walker.TakeReadFailed() || r.exit == 0;
            r.candidates = walker.Candidates() - candidatesBefore;
            r.offered = walker.Offered() - offeredBefore;
            if (r.findings.capacity() > 4096 && r.findings.size() < 64)
                std::vector<Finding>().swap(r.findings);
            {
                std::lock_guard lock(mutex_);
                r.done = true;
            }
            done_.notify_all();
        }
    }

    const CarveRange &range_;
    CarveRead read_;
    const CarveHelpers &helpers_;
    const uint64_t regionSectors_;
    const uint64_t regions_;
    std::vector<Region> slots_;
    LargeTokens large_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable more_, done_;
    uint64_t next_ = 0;      // the next region a helper takes
    uint64_t taken_ = 0;     // regions the caller is done with
    uint64_t skipTo_ = 0;    // the caller's next candidate
    bool cancel_ = false;
};

}  // namespace

CarveCounts CarveSectors(const CarveRange &range, CarveRead read, FunctionRef<void(const CarvedFile &)> found,
                         CarveProgress progress, const CarveHelpers &helpers)
{
    CarveCounts counts;
    if (range.endSector <= range.firstSector)
        return counts;
    const uint64_t total = range.endSector - range.firstSector;
    const size_t sectorBytes = std::max<uint32_t>(range.sectorBytes, 1);
    // The caller's own walks read as a pass without helpers reads, and defer nothing.
    Walker own(range, read, kMaxCarvedBytes);
    AheadRuns ahead;
    own.SetAhead(&ahead);
    bool stopped = false;
    auto take = [&](const Finding &f) {
        if (f.kind != Finding::File)
            return;
        ++counts.files;
        counts.partial += f.file.partial;
        if (f.file.headBytes) {
            // The runs the walk is past are dropped: a few stay ahead at any time.
            std::erase_if(ahead, [&](const auto &run) { return run.second <= f.sector; });
            ahead.emplace_back(f.file.secondSector,
                               f.file.secondSector + (f.file.bytes - f.file.headBytes + sectorBytes - 1) / sectorBytes);
        }
        found(f.file);
    };
    auto go = [&](uint64_t sector) {
        if (progress && !progress(sector - range.firstSector)) {
            stopped = true;
            return false;
        }
        return true;
    };
    auto meetsAhead = [&](const Finding &f) {
        const uint64_t first = FirstRunSectors(f.file, sectorBytes);
        if (OverlapsAhead(&ahead, f.sector, f.sector + first))
            return true;
        return f.file.headBytes &&
               OverlapsAhead(&ahead, f.file.secondSector,
                             f.file.secondSector + (f.file.bytes - f.file.headBytes + sectorBytes - 1) / sectorBytes);
    };
    // One candidate decided by the caller's thread; the next candidate after it.
    auto testOne = [&](uint64_t k) {
        return own.Walk(k, k + 1, range.endSector, take, go);
    };

    auto alone = [&] {
        const uint64_t end = own.Walk(range.firstSector, range.endSector, range.endSector, take, go);
        counts.candidates = own.Candidates();
        counts.validatorBytes = own.Offered();
        counts.stopped = end == 0;
        if (!counts.stopped && progress)
            progress(total);
        return counts;
    };
    const uint64_t regionSectors = std::max<uint64_t>(1, helpers.regionBytes / sectorBytes);
    if (helpers.threads == 0 || total <= regionSectors)
        return alone();

    HelperPool pool(range, read, helpers);
    if (!pool.Started())
        return alone();
    uint64_t pos = Aligned(range, range.firstSector);
    for (uint64_t i = 0; i < pool.Regions() && !stopped; ++i) {
        Region &r = pool.Take(i);
        if (pos < r.end && !go(pos))
            break;
        if (pos < r.end && r.failed) {
            // Read again as a pass without helpers reads it, questions and all.
            pos = own.Walk(pos, r.end, range.endSector, take, go);
        } else if (pos < r.end) {
            counts.candidates += r.candidates;
            counts.validatorBytes += r.offered;
            size_t next = 0;            // the first finding at or after pos
            uint64_t helperPast = 0;    // where the helper's walk went on after its files before pos
            auto fileEnd = [&](const Finding &f) {
                return Aligned(range, f.sector + FirstRunSectors(f.file, sectorBytes));
            };
            while (pos < r.end && !stopped) {
                if (const uint64_t past = AheadEnd(&ahead, pos)) {
                    pos = Aligned(range, past);
                    continue;
                }
                while (next < r.findings.size() && r.findings[next].sector < pos) {
                    if (r.findings[next].kind == Finding::File)
                        helperPast = std::max(helperPast, fileEnd(r.findings[next]));
                    ++next;
                }
                if (pos < helperPast) {
                    // The helper's walk passed over pos, inside a file it found before.
                    pos = testOne(pos);
                } else if (next < r.findings.size() && r.findings[next].sector == pos) {
                    // The helper's refusals and skips stand where the caller's agree.
                    const Finding &f = r.findings[next++];
                    switch (f.kind) {
                    case Finding::Deferred:
                        pos = testOne(pos);
                        break;
                    case Finding::Skipped:
                        if (!own.Skips(size_t(f.row), pos))
                            pos = testOne(pos);
                        break;
                    case Finding::Refused:
                        if (!own.Skips(size_t(f.row), pos))
                            own.NoteRefused(size_t(f.row), f.until);
                        break;
                    case Finding::File:
                        // A helper walks without the runs taken ahead: the caller decides a
                        // file that meets one.
                        if ((f.row >= 0 && own.Skips(size_t(f.row), pos)) || meetsAhead(f)) {
                            pos = testOne(pos);
                        } else {
                            take(f);
                            pos = fileEnd(f);
                        }
                        break;
                    }
                } else {
                    // No file from pos to the next finding, or to where the walk left the region.
                    pos = next < r.findings.size() ? r.findings[next].sector : r.exit;
                }
            }
        }
        pool.Release(i, stopped ? range.endSector : pos);
    }
    counts.candidates += own.Candidates();
    counts.validatorBytes += own.Offered();
    counts.stopped = stopped;
    if (!stopped && progress)
        progress(total);
    return counts;
}

QString CarvedFileName(const CarvedFile &file, uint64_t firstSector)
{
    return QStringLiteral("f%1%2.%3")
        .arg(file.sector - firstSector)
        .arg(file.partial ? QStringLiteral("_partial") : QString())
        .arg(QLatin1String(file.extension));
}
