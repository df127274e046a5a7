/*
 * Checks whether a candidate continuation can follow a baseline, Huffman-coded JPEG that is cut at
 * a multiple of grain. The constructor reads the headers, unstuffs the first piece's scan data and
 * walks its codes once. During that walk it records, for each multiple of grain, the decoder state
 * at the start of the block that the multiple falls in, along with every luma block's DC level.
 * MayJoin resumes decoding from one of those states over the continuation's bytes. It rejects the
 * join when codes fail or when the DC levels step away from the row above by far more than the
 * picture's usual row step. When it cannot judge, it answers true.
 */
#include "engine/carve/JpegJoinScreen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Pictures screened at most (the levels of their luma blocks are kept).
constexpr uint64_t kMostScreenedPixels = uint64_t(40) * 1000 * 1000;
// Unstuffed bytes of a continuation read at most.
constexpr size_t kMostTrialBytes = size_t(64) << 10;
// A step across the join (mean of the levels) beyond twice the picture's usual and this much is
// not of the picture.
constexpr uint64_t kScreenLevels = 12;
// Luma blocks compared after the join at least for a verdict.
constexpr uint32_t kLeastCompared = 4;
// Set on a lengthAt_ entry when the grain multiple falls on the zero of a stuffed 0xFF 0x00 pair;
// masked off to read the unstuffed length.
constexpr uint64_t kSplitFlag = uint64_t(1) << 63;

// Bits of unstuffed data read from the most significant down; zeros past the end.
struct Bits {
    // p and bits bound the readable data (bits counts valid bits); pos is the next bit to read.
    const uint8_t *p;
    uint64_t bits;
    uint64_t pos;

    // Takes the three bytes from the one holding pos and shifts them into place; with pos = 3 it
    // returns bits 3 to 18. Bytes at or past (bits + 7) / 8 read as zero, so reading may run past
    // the end and callers compare pos with bits afterwards.
    uint32_t Peek16() const
    {
        const uint64_t byte = pos >> 3;
        const uint64_t bytes = (bits + 7) >> 3;
        uint32_t v = 0;
        for (uint64_t i = 0; i < 3; ++i)
            v = v << 8 | (byte + i < bytes ? p[byte + i] : 0u);
        return (v >> (8 - (pos & 7))) & 0xFFFF;
    }
    // Reads n bits, n at most 16, and advances pos; n = 0 reads nothing.
    uint32_t Get(unsigned n)
    {
        if (n == 0)
            return 0;
        const uint32_t v = Peek16() >> (16 - n);
        pos += n;
        return v;
    }
};

// Turns a JPEG magnitude category s and its raw bits v into a signed value: with s = 3, v = 2
// gives 2 - 7 = -5 and v = 5 gives 5.
int32_t Extend(uint32_t v, unsigned s)
{
    return s && v < (1u << (s - 1)) ? int32_t(v) - int32_t((1u << s) - 1) : int32_t(v);
}

}  // namespace

// Walks the marker segments from just past the start of image, skipping fill bytes, up to the
// start of scan. It builds the Huffman tables and keeps each quantization table's first (DC)
// entry. It accepts only an 8-bit SOF0/SOF1 frame with no restart interval and a scan that holds
// all frame components in frame order. It then sets the block layout and *dataStart, the byte
// after the scan header.
bool JpegJoinScreen::Headers(ByteReader head, uint64_t *dataStart)
{
    bool frame = false;
    uint8_t ids[4] = {0, 0, 0, 0}, tq[4] = {0, 0, 0, 0};
    uint32_t width = 0, height = 0;
    uint8_t frameCount = 0, hmax = 1, vmax = 1;
    uint32_t quants[4] = {0, 0, 0, 0};
    for (size_t p = 2; head.has(p, 4);) {
        if (head.u8(p) != 0xFF)
            return false;
        const uint8_t m = head.u8(p + 1);
        if (m == 0xFF) {
            ++p;
            continue;
        }
        // The length counts its own two bytes, so the payload is len - 2 bytes at p + 4.
        const size_t len = head.u16be(p + 2);
        if (len < 2 || !head.has(p + 2, len))
            return false;
        ByteReader seg = head.sub(p + 4, len - 2);
        if (m == 0xDB) {
            for (size_t i = 0; i < seg.size();) {
                const uint8_t pq = seg.u8(i) >> 4, id = seg.u8(i) & 15;
                if (id > 3 || pq > 1 || !seg.has(i + 1, pq ? 128 : 64))
                    return false;
                // Only entry 0 of each table, the DC quantizer, is kept (16-bit when pq is 1).
                quants[id] = pq ? seg.u16be(i + 1) : seg.u8(i + 1);
                i += 1 + (pq ? 128 : 64);
            }
        } else if (m == 0xC4) {
            for (size_t i = 0; i < seg.size();) {
                if (!seg.has(i, 17))
                    return false;
                const uint8_t tc = seg.u8(i) >> 4, id = seg.u8(i) & 15;
                if (tc > 1 || id > 3)
                    return false;
                Table &t = tables_[tc][id];
                size_t total = 0;
                int32_t code = 0;
                // Canonical Huffman codes: codes of each length run consecutively from mincode;
                // the running code doubles per length. Counts 0, 3, 1 give codes 00 to 10 at
                // length 2 and 110 at length 3. A code that passes 1 << l means the counts overrun
                // the code space.
                for (unsigned l = 1; l <= 16; ++l) {
                    const uint8_t n = seg.u8(i + l);
                    t.valptr[l] = int32_t(total);
                    t.mincode[l] = code;
                    code += n;
                    total += n;
                    t.maxcode[l] = n ? code - 1 : -1;
                    if (code > (int32_t(1) << l))
                        return false;
                    code <<= 1;
                }
                // Sentinel so a search past length 16 always stops.
                t.maxcode[17] = INT32_MAX;
                if (total > 256 || !seg.has(i + 17, total))
                    return false;
                seg.bytes(i + 17, total, t.vals);
                std::fill(std::begin(t.fast), std::end(t.fast), uint16_t(0));
                // Fast table indexed by the next 9 bits: a code of length l fills 2^(9 - l)
                // entries with its length in the high byte and its symbol in the low. Because l >=
                // 1, a filled entry is never zero, so zero means the code is longer than 9 bits.
                for (unsigned l = 1; l <= 9; ++l)
                    for (int32_t c = t.mincode[l]; c <= t.maxcode[l]; ++c) {
                        const int32_t at = t.valptr[l] + c - t.mincode[l];
                        for (uint32_t rest = 0; rest < (1u << (9 - l)); ++rest)
                            t.fast[(uint32_t(c) << (9 - l)) | rest] = uint16_t(l << 8 | t.vals[at]);
                    }
                t.defined = true;
                i += 17 + total;
            }
        } else if (m == 0xC0 || m == 0xC1) {
            if (frame || !seg.has(0, 6) || seg.u8(0) != 8)
                return false;
            height = seg.u16be(1);
            width = seg.u16be(3);
            frameCount = seg.u8(5);
            if (frameCount < 1 || frameCount > 4 || !seg.has(6, 3 * size_t(frameCount)))
                return false;
            for (uint8_t c = 0; c < frameCount; ++c) {
                ids[c] = seg.u8(6 + 3 * c);
                parts_[c].h = seg.u8(7 + 3 * c) >> 4;
                parts_[c].v = seg.u8(7 + 3 * c) & 15;
                tq[c] = seg.u8(8 + 3 * c);
                if (parts_[c].h < 1 || parts_[c].h > 4 || parts_[c].v < 1 || parts_[c].v > 4 || tq[c] > 3)
                    return false;
                hmax = std::max(hmax, parts_[c].h);
                vmax = std::max(vmax, parts_[c].v);
            }
            frame = true;
        } else if (m >= 0xC2 && m <= 0xCF && m != 0xC4) {
            return false;  // progressive, lossless, arithmetic
        } else if (m == 0xDD) {
            // A nonzero restart interval is rejected, since restart markers would break up the
            // data walked here.
            if (!seg.has(0, 2) || seg.u16be(0) != 0)
                return false;
        } else if (m == 0xDA) {
            if (!frame || !seg.has(0, 1))
                return false;
            count_ = seg.u8(0);
            // The scan must hold every frame component, with ids in frame order, so it is
            // interleaved when there are several.
            if (count_ != frameCount || !seg.has(1, 2 * size_t(count_)))
                return false;
            for (uint8_t c = 0; c < count_; ++c) {
                if (seg.u8(1 + 2 * c) != ids[c])
                    return false;
                parts_[c].dc = seg.u8(2 + 2 * c) >> 4;
                parts_[c].ac = seg.u8(2 + 2 * c) & 15;
                if (parts_[c].dc > 3 || parts_[c].ac > 3 || !tables_[0][parts_[c].dc].defined ||
                    !tables_[1][parts_[c].ac].defined)
                    return false;
            }
            *dataStart = p + 2 + len;
            break;
        }
        p += 2 + len;
    }
    if (!frame || count_ == 0 || width == 0 || height == 0 || uint64_t(width) * height > kMostScreenedPixels)
        return false;
    // The DC quantizer of component 0's table, at least 1, turns DC differences into levels later.
    quant_ = std::max<uint32_t>(quants[tq[0]], 1);
    if (count_ == 1) {
        // One component: an MCU is a block of it, in the picture's raster.
        const uint32_t w = (width * parts_[0].h + hmax - 1) / hmax, hgt = (height * parts_[0].v + vmax - 1) / vmax;
        gridW_ = (w + 7) / 8;
        gridH_ = (hgt + 7) / 8;
        mcusX_ = gridW_;
        mcus_ = gridW_ * gridH_;
        blocksPerMcu_ = 1;
        blockPart_[0] = blockX_[0] = blockY_[0] = 0;
        lumaV_ = 1;
        return true;
    }
    // Interleaved: an MCU covers 8 * hmax by 8 * vmax pixels, and the grid counts luma blocks,
    // parts_[0].h by parts_[0].v per MCU.
    mcusX_ = (width + 8 * hmax - 1) / (8 * hmax);
    const uint32_t mcusY = (height + 8 * vmax - 1) / (8 * vmax);
    mcus_ = mcusX_ * mcusY;
    gridW_ = mcusX_ * parts_[0].h;
    gridH_ = mcusY * parts_[0].v;
    lumaV_ = parts_[0].v;
    blocksPerMcu_ = 0;
    for (uint8_t c = 0; c < count_; ++c)
        for (uint8_t j = 0; j < parts_[c].h * parts_[c].v; ++j) {
            // More than 10 blocks in an MCU is refused.
            if (blocksPerMcu_ >= 10)
                return false;
            // Blocks are laid out component by component, each component's blocks row by row, the
            // order the scan codes them in.
            blockPart_[blocksPerMcu_] = c;
            blockX_[blocksPerMcu_] = j % parts_[c].h;
            blockY_[blocksPerMcu_] = j / parts_[c].h;
            ++blocksPerMcu_;
        }
    return true;
}

// Decodes blocks from state s until stopMcu, keeping only DC predictors; AC values are read and
// dropped. Returns false on an invalid code and true when it reaches stopMcu or the data ends.
// w.last holds the state at the start of the last block begun.
bool JpegJoinScreen::Blocks(const uint8_t *data, uint64_t bits, State s, uint32_t stopMcu, Walk &w) const
{
    Bits r{data, bits, s.bit};
    // Sets w.stopBit to the reading position on every return path, including the failing ones.
    struct AtEnd {
        Bits &r;
        Walk &w;
        ~AtEnd() { w.stopBit = r.pos; }
    } atEnd{r, w};
    State prev;
    size_t nextMark = 0;
    // Uses the 9-bit fast table first, then compares lengths 10 to 16 against maxcode; -1 when no
    // code matches.
    auto symbol = [&r](const Table &t) -> int {
        const uint32_t c = r.Peek16();
        if (const uint16_t f = t.fast[c >> 7]) {
            r.pos += f >> 8;
            return f & 0xFF;
        }
        for (unsigned l = 10; l <= 16; ++l) {
            const int32_t code = int32_t(c >> (16 - l));
            if (code <= t.maxcode[l]) {
                r.pos += l;
                const int32_t at = t.valptr[l] + code - t.mincode[l];
                return at >= 0 && at < 256 ? t.vals[at] : -1;
            }
        }
        return -1;
    };
    while (s.mcu < stopMcu) {
        s.bit = r.pos;
        s.set = true;
        w.last = s;
        // Each grain multiple at or before this block's start is given the previous block's start
        // state, so resuming there re-reads the block the multiple cuts. Multiples before the
        // first block stay unset.
        if (w.marks) {
            while (nextMark < lengthAt_.size()) {
                const uint64_t d = lengthAt_[nextMark];
                if (d != UINT64_MAX && 8 * (d & ~kSplitFlag) > s.bit)
                    break;
                if (d != UINT64_MAX && prev.set)
                    (*w.marks)[nextMark] = prev;
                ++nextMark;
            }
            prev = s;
        }
        // The data ended exactly at a block boundary: a clean stop.
        if (r.pos >= r.bits)
            return true;
        const uint8_t c = blockPart_[s.block];
        const Part &pt = parts_[c];
        const int dc = symbol(tables_[0][pt.dc]);
        if (dc < 0 || dc > 11)
            return false;
        const int32_t diff = Extend(r.Get(unsigned(dc)), unsigned(dc));
        // 0xF0 (run 15, size 0) skips 16 coefficients; any other size-0 symbol ends the block;
        // otherwise run zeros, then one coefficient.
        for (unsigned k = 1; k < 64;) {
            const int rs = symbol(tables_[1][pt.ac]);
            if (rs < 0)
                return false;
            const unsigned run = unsigned(rs) >> 4, size = unsigned(rs) & 15;
            if (size == 0) {
                if (run != 15)
                    break;
                k += 16;
                if (k > 64)
                    return false;
                continue;
            }
            k += run;
            if (k > 63 || size > 10)
                return false;
            r.Get(size);
            ++k;
        }
        // A block the data ends in is not taken.
        if (r.pos > r.bits)
            return true;
        // The clamp keeps the predictor bounded when corrupt data adds up large differences.
        s.pred[c] = std::clamp(s.pred[c] + diff, -65536, 65536);
        if (c == 0 && w.grid) {
            const uint32_t mx = s.mcu % mcusX_, my = s.mcu / mcusX_;
            const uint32_t bx = count_ == 1 ? mx : mx * parts_[0].h + blockX_[s.block];
            const uint32_t by = count_ == 1 ? my : my * parts_[0].v + blockY_[s.block];
            if (by >= w.row0 && by < w.row0 + w.rows && bx < gridW_) {
                int32_t *cell = w.grid + size_t(by - w.row0) * gridW_ + bx;
                *cell = s.pred[0];
                // Steps are counted only for blocks that start inside the continuation (fromBit),
                // and never for the grid's first row, which has no row above it.
                if (s.bit >= w.fromBit && by > w.row0) {
                    w.stepSum += uint64_t(std::abs(*cell - cell[-int64_t(gridW_)]));
                    ++w.stepCount;
                }
            }
        }
        if (++s.block == blocksPerMcu_) {
            s.block = 0;
            ++s.mcu;
        }
    }
    s.bit = r.pos;
    w.last = s;
    return true;
}

// Unstuffs from dataStart up to the first marker or the end, noting at each file offset that is a
// multiple of grain how many unstuffed bytes precede it. Then it walks the whole scan to fill
// marks_ and grid_. ok_ is set only when the headers parse and data follows them.
JpegJoinScreen::JpegJoinScreen(ByteReader head, uint64_t grain) : grain_(grain)
{
    uint64_t start = 0;
    if (grain == 0 || head.size() < 4 || !Headers(head, &start) || start >= head.size())
        return;
    const uint8_t *p = head.data();
    const size_t size = head.size();
    lengthAt_.assign(size_t(size / grain + 1), UINT64_MAX);
    data_.reserve(size - size_t(start));
    for (size_t i = size_t(start); i < size; ++i) {
        if (i % grain == 0)
            lengthAt_[i / grain] = data_.size();
        if (p[i] != 0xFF) {
            data_.push_back(p[i]);
            continue;
        }
        // A 0xFF followed by a nonzero byte is a marker; its offset is kept and the scan data ends
        // there.
        if (i + 1 < size && p[i + 1] != 0x00)
            markerAt_ = i;
        if (i + 1 >= size || p[i + 1] != 0x00)
            break;
        data_.push_back(0xFF);
        ++i;
        // The stuffed zero itself sits at a multiple, so the join splits the pair.
        if (i % grain == 0)
            lengthAt_[i / grain] = data_.size() | kSplitFlag;
    }
    marks_.assign(lengthAt_.size(), State{});
    grid_.assign(size_t(gridW_) * gridH_, 0);
    Walk w;
    w.grid = grid_.data();
    w.rows = gridH_;
    w.marks = &marks_;
    // sound: every MCU decoded or the data ran out at a block boundary, with no invalid code.
    const bool sound = Blocks(data_.data(), uint64_t(data_.size()) * 8, State{}, mcus_, w);
    // The multiples of grain in the block the data ended in, or whose codes stopped decoding
    // within the code after them.
    for (size_t k = 0; k < lengthAt_.size(); ++k) {
        const uint64_t bit = 8 * (lengthAt_[k] & ~kSplitFlag);
        if (lengthAt_[k] != UINT64_MAX && !marks_[k].set && bit > w.last.bit && (sound || bit <= w.stopBit + 16))
            marks_[k] = w.last;
    }
    // The bit where codes failed, plus 16 bits (one longest code) of slack; UINT64_MAX when sound.
    brokenFrom_ = sound ? UINT64_MAX : w.stopBit + 16;
    // Mean unstuffed bytes per row of MCUs read: 10000 bytes over 5 rows gives 2000.
    rowBytes_ = w.stopBit / 8 / std::max<uint64_t>(w.last.mcu / mcusX_, 1);
    // The steps of each row of blocks read whole from the row above, summed.
    const uint32_t rowsRead = w.last.mcu / mcusX_ * lumaV_;
    // Rows of the grid only: a picture read whole has no row below its last.
    rowSteps_.assign(size_t(std::min(rowsRead, gridH_ ? gridH_ - 1 : 0u)) + 1, 0);
    // Prefix sums, so rowSteps_[y] is the total DC step of rows 1 to y against the row above each.
    for (uint32_t y = 1; y < rowSteps_.size(); ++y) {
        uint64_t sum = 0;
        for (uint32_t x = 0; x < gridW_; ++x)
            sum += uint64_t(std::abs(grid_[size_t(y) * gridW_ + x] - grid_[size_t(y - 1) * gridW_ + x]));
        rowSteps_[y] = rowSteps_[y - 1] + sum;
    }
    ok_ = true;
}

// Returns false only when the continuation is judged not to be this picture's. A wrong grain, an
// unread offset or an unset state gives true.
bool JpegJoinScreen::MayJoin(uint64_t h, const uint8_t *next, size_t n) const
{
    if (!ok_ || h % grain_ != 0 || h / grain_ >= lengthAt_.size() || next == nullptr)
        return true;
    const size_t k = size_t(h / grain_);
    const uint64_t d = lengthAt_[k];
    const State &s = marks_[k];
    // A first piece whose own codes stop decoding before its end is not the picture's.
    if ((d != UINT64_MAX && !s.set && 8 * (d & ~kSplitFlag) > brokenFrom_) || h > markerAt_ + 1)
        return false;
    if (d == UINT64_MAX || !s.set || s.mcu >= mcus_)
        return true;
    const uint64_t length = d & ~kSplitFlag;
    // The byte where the block the join cuts begins; trial decoding restarts there.
    const size_t from = size_t(s.bit / 8);
    if (from > length || length > data_.size())
        return true;
    size_t j = 0;
    // A stuffed byte split by the join: its zero is the continuation's first byte.
    if (d & kSplitFlag) {
        if (n == 0 || next[0] != 0)
            return true;
        j = 1;
    }
    // The first piece's unstuffed data from that block's start up to the join.
    std::vector<uint8_t> bytes(data_.begin() + ptrdiff_t(from), data_.begin() + ptrdiff_t(length));
    // Two rows of MCUs at the rate the first piece reads, enough for the blocks compared.
    const size_t most = size_t(std::min<uint64_t>(n, std::min<uint64_t>(kMostTrialBytes, 2 * rowBytes_ + 4096)));
    bytes.reserve(bytes.size() + most);
    // Unstuffs the continuation: runs up to each 0xFF are copied and 0xFF 0x00 becomes 0xFF. Any
    // other 0xFF (a marker) or a 0xFF at the limit stops the copy.
    while (j < most) {
        const void *ff = std::memchr(next + j, 0xFF, most - j);
        const size_t run = ff ? size_t(static_cast<const uint8_t *>(ff) - next) - j : most - j;
        bytes.insert(bytes.end(), next + j, next + j + run);
        j += run;
        if (j >= most || j + 1 >= most || next[j + 1] != 0x00)
            break;
        bytes.push_back(0xFF);
        j += 2;
    }
    // The row of MCUs the join falls in, the one after, and the row of blocks above.
    const uint32_t top = s.mcu / mcusX_ * lumaV_;
    // At least one whole row of blocks above the row above the join is needed, so the usual step
    // below divides by a nonzero count.
    if (top < 2 || top - 1 >= rowSteps_.size())
        return true;
    // The row of blocks just above the join's MCU row; its levels from the full walk are what the
    // continuation's first blocks are compared with.
    const uint32_t row0 = top - 1;
    const uint32_t rows = std::min<uint32_t>(gridH_ - row0, 1 + 2 * lumaV_);
    // A local copy, so the trial overwrites only its own rows and the picture's grid stays as
    // walked.
    std::vector<int32_t> grid(grid_.begin() + ptrdiff_t(size_t(row0) * gridW_),
                              grid_.begin() + ptrdiff_t(size_t(row0 + rows) * gridW_));
    Walk w;
    w.grid = grid.data();
    w.row0 = row0;
    w.rows = rows;
    // Bits before fromBit are the first piece's own, so only blocks starting after the join count
    // as steps.
    w.fromBit = (length - from) * 8;
    State at = s;
    // Rebases the state's bit position onto the copied bytes, which start at from.
    at.bit -= uint64_t(from) * 8;
    // Decodes up to one row of MCUs plus one past the join's MCU; an invalid code in the
    // continuation rejects the join.
    if (!Blocks(bytes.data(), uint64_t(bytes.size()) * 8, at, std::min(mcus_, s.mcu + mcusX_ + 1), w))
        return false;
    // Too few blocks compared for a verdict.
    if (w.stepCount < kLeastCompared)
        return true;
    // DC differences times the quantizer, over 8, give levels: a stepSum of 4000 with quant_ 16
    // over 50 blocks gives 160.
    const uint64_t step = w.stepSum * quant_ / 8 / w.stepCount;
    // The mean step per block over all rows above the join, in the same levels.
    const uint64_t usual = rowSteps_[top - 1] * quant_ / 8 / (uint64_t(top - 1) * gridW_);
    // A usual step of 10 lets steps up to 32 through.
    return step <= 2 * usual + kScreenLevels;
}
