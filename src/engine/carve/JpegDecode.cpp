#include "engine/carve/JpegDecode.h"

#include <algorithm>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace {

// A line of block averages that differs from the line above by more than this (mean of the
// levels), and by twice as much as the lines above differ and more, is not of the same picture.
constexpr unsigned kBreakLevels = 20;
// Bytes of a scan's data the decoder may leave unread at the end of a sound picture (its bit
// buffer reads ahead); more are data of no row: another stream's data was decoded as this one's.
constexpr size_t kEndSlack = 16;
// The points where another file's data may start: multiples of the smallest cluster.
constexpr size_t kJoinGrain = 4096;

struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool decoding = false;        // past the headers: warnings now mean corrupt data
    bool warned = false;
    bool ended = false;           // the first warning: the data ended
    size_t warnedAt = 0;          // bytes consumed when the first warning came
    size_t size = 0;
    size_t joinAt = 0;            // 0: none
    uint32_t joinRow = UINT32_MAX;
    bool joinSeen = false;
    uint32_t joinStep = 0;
    // Not null: the points where the lines step most are asked for, not the rows.
    uint64_t *points = nullptr;
    size_t mostPoints = 0, pointCount = 0, grain = 0, upTo = 0;
};

JpegRows WithJoin(JpegRows r, const Errors *e)
{
    r.joinSeen = e->joinSeen;
    r.joinRow = e->joinRow;
    r.joinStep = e->joinStep;
    return r;
}

void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<Errors *>(cinfo->err)->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level)
{
    Errors *e = reinterpret_cast<Errors *>(cinfo->err);
    if (level >= 0 || !e->decoding || e->warned)
        return;
    e->warned = true;
    e->ended = cinfo->err->msg_code == JWRN_JPEG_EOF;
    const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    e->warnedAt = e->size - std::min(e->size, size_t(d->src->bytes_in_buffer));
}

void NoOutput(j_common_ptr) {}

// The bytes in [from, size) of data before its end of image and the fill before it.
[[gnu::noinline]] size_t UnreadData(const uint8_t *data, size_t from, size_t size)
{
    size_t end = size;
    if (end >= from + 2 && data[end - 2] == 0xFF && data[end - 1] == 0xD9)
        end -= 2;
    while (end > from && data[end - 1] == 0xFF)
        --end;
    return end - std::min(end, from);
}

// How much the lines step where another stream's data would start at at, in the row whose
// data holds it (the new data borders the old along a band from the column the point is decoded
// at to the same column a row of MCUs lower), against the same band in the three rows higher;
// -1 where the rows around are not there.
int64_t StepAt(JSAMPARRAY image, JDIMENSION width, JDIMENSION height, unsigned linesPerRow, const size_t *starts,
               uint32_t row, size_t at)
{
    auto lineStep = [&](JDIMENSION y, JDIMENSION from, JDIMENSION to) -> uint64_t {
        uint64_t sum = 0;
        for (JDIMENSION x = from; x < to; ++x)
            sum += unsigned(std::abs(int(image[y][x]) - int(image[y - 1][x])));
        return sum;
    };
    const JDIMENSION y = row * linesPerRow;
    if (row == 0 || y + linesPerRow >= height)
        return -1;
    const size_t span = std::max<size_t>(starts[row + 1] - starts[row], 1);
    const JDIMENSION x = JDIMENSION(std::min<uint64_t>(width, uint64_t(at - starts[row]) * width / span));
    const uint64_t band = lineStep(y, x, width) + lineStep(y + linesPerRow, 0, x);
    uint64_t above = 0;
    for (unsigned k = 1; k <= 3; ++k)
        above += y >= k * linesPerRow + 1 ? lineStep(y - k * linesPerRow, x, width) + lineStep(y - (k - 1) * linesPerRow, 0, x)
                                           : band;
    return int64_t(band * 64 / (above / 3 + width));
}

// A picture all of whose rows decoded with data left over, so that data of another stream was
// decoded as rows of this one: it breaks off at the multiple of kJoinGrain (up to last, where
// its lines broke off) past which the lines step most from those above.
[[gnu::noinline]] JpegRows Spliced(JSAMPARRAY image, JDIMENSION width, JDIMENSION height, unsigned linesPerRow, const size_t *starts,
                 uint32_t rows, JpegRows out, size_t last)
{
    out.kind = JpegRows::Broken;
    out.soundRows = 0;
    out.soundBytes = starts[0];
    int64_t best = INT64_MIN;
    uint32_t row = 0;
    for (size_t at = (starts[0] / kJoinGrain + 1) * kJoinGrain; at < starts[rows] && at <= last; at += kJoinGrain) {
        while (row + 1 < rows && starts[row + 1] <= at)
            ++row;
        const int64_t score = StepAt(image, width, height, linesPerRow, starts, row, at);
        if (score >= 0 && score > best) {
            best = score;
            out.soundRows = row;
            out.soundBytes = at;
        }
    }
    return out;
}

// The multiples of grain before upTo in the rows decoded (lines of them), where the lines step
// most first: at most most of them into points, their count returned.
[[gnu::noinline]] size_t RankSteps(JSAMPARRAY image, JDIMENSION width, JDIMENSION lines, unsigned linesPerRow,
                                   const size_t *starts, size_t grain, size_t upTo, uint64_t *points, size_t most)
{
    const uint32_t rows = uint32_t(lines / linesPerRow);
    if (rows < 2 || most == 0 || grain == 0)
        return 0;
    // The best most kept in points, their scores beside them, highest first.
    int64_t scores[kMaxStepPoints];
    most = std::min(most, kMaxStepPoints);
    size_t n = 0;
    uint32_t row = 0;
    for (size_t at = (starts[0] / grain + 1) * grain; at < upTo && at < starts[rows - 1]; at += grain) {
        while (row + 2 < rows && starts[row + 1] <= at)
            ++row;
        const int64_t score = StepAt(image, width, lines, linesPerRow, starts, row, at);
        if (score < 0)
            continue;
        size_t i = n < most ? n++ : most;
        if (i == most && score <= scores[most - 1])
            continue;
        if (i == most)
            --i;
        for (; i > 0 && scores[i - 1] < score; --i) {
            scores[i] = scores[i - 1];
            points[i] = points[i - 1];
        }
        scores[i] = score;
        points[i] = at;
    }
    return n;
}

// The walk over the rows; no C++ object lives in this frame (the decoder's errors jump out).
JpegRows Decode(jpeg_decompress_struct *d, Errors *e, const uint8_t *data, size_t size)
{
    JpegRows out;
    // A decoder's error: not decoded, the structure walk's answer stands.
    if (setjmp(e->jump))
        return JpegRows{};
    jpeg_create_decompress(d);
    jpeg_mem_src(d, data, (unsigned long)size);
    if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK)
        return out;
    if (uint64_t(d->image_width) * d->image_height > kMaxDecodedPixels || jpeg_has_multiple_scans(d))
        return out;
    d->scale_num = 1;
    d->scale_denom = 8;
    d->out_color_space = JCS_GRAYSCALE;
    d->do_fancy_upsampling = FALSE;
    d->do_block_smoothing = FALSE;
    d->dct_method = JDCT_IFAST;
    d->buffered_image = FALSE;
    if (!jpeg_start_decompress(d) || d->output_components != 1)
        return out;
    const unsigned linesPerRow = unsigned(d->max_v_samp_factor) * unsigned(d->min_DCT_scaled_size);
    if (linesPerRow == 0 || d->output_width == 0)
        return out;
    out.rows = (d->output_height + linesPerRow - 1) / linesPerRow;
    const JDIMENSION width = d->output_width;
    JSAMPARRAY lines = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, width, 2);
    // Every line and where each row's data starts, for telling where another stream begins.
    JSAMPARRAY image = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, width, d->output_height);
    size_t *starts = static_cast<size_t *>((*d->mem->alloc_large)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                                                  (out.rows + 1) * sizeof(size_t)));
    e->decoding = true;
    uint64_t diffSum = 0, diffLines = 0;
    size_t rowStart = 0, lastRowBytes = 0;
    // A line unlike the one above, held until the lines after it say whether the picture broke
    // off there (most of them unlike theirs too) or it was an edge of the picture.
    // broke: the lines broke off at held; that stands unless the data decodes to its end exactly.
    bool pending = false, broke = false;
    JpegRows held;
    uint64_t heldUsual = 0;
    unsigned after = 0, unlike = 0;
    while (d->output_scanline < d->output_height) {
        const JDIMENSION y = d->output_scanline;
        const uint32_t row = uint32_t(y / linesPerRow);
        if (y % linesPerRow == 0) {
            const size_t at = size - std::min(size, size_t(d->src->bytes_in_buffer));
            lastRowBytes = at - rowStart;
            rowStart = at;
            starts[row] = at;
        }
        JSAMPROW line = lines[y & 1];
        if (jpeg_read_scanlines(d, &line, 1) != 1)
            break;
        const size_t rowEnd = size - std::min(size, size_t(d->src->bytes_in_buffer));
        std::memcpy(image[y], line, width);
        if (e->warned && e->points)
            break;
        if (e->warned) {
            // The decoder reads the data up to the first corrupt byte (or where it ends). Bytes
            // read across a join end where the bytes asked for do: a line held there is not told.
            if (broke || (pending && !(e->ended && e->joinAt)))
                return WithJoin(held, e);
            out.kind = JpegRows::Broken;
            out.soundRows = row;
            // Data that ends is sound up to its end.
            out.soundBytes = e->ended ? size : std::max(rowStart, e->warnedAt);
            return WithJoin(out, e);
        }
        if (e->joinAt && y % linesPerRow == 0 && e->joinRow == UINT32_MAX && e->joinAt >= rowStart &&
            e->joinAt < rowEnd)
            e->joinRow = row;
        if (y == 0 || broke || e->points)
            continue;
        const JSAMPROW above = lines[(y - 1) & 1];
        uint64_t diff = 0, across = 0;
        for (JDIMENSION x = 0; x < width; ++x) {
            diff += unsigned(std::abs(int(line[x]) - int(above[x])));
            across += x ? unsigned(std::abs(int(line[x]) - int(line[x - 1]))) : 0;
        }
        const uint64_t mean = diff / width;
        const uint64_t acrossMean = across / width;
        const uint64_t usual = pending ? heldUsual : diffLines ? diffSum / diffLines : 0;
        // A join in the first row has no row above to be compared with.
        if (e->joinRow != UINT32_MAX && e->joinRow > 0 && row <= e->joinRow + 1 && diffLines >= 1) {
            e->joinSeen = true;
            e->joinStep = std::max<uint32_t>(e->joinStep, uint32_t(std::min<uint64_t>(mean - std::min(mean, usual), 255)));
        }
        // A picture's blocks differ from those above about as much as from those beside, and
        // as much as the lines above did; other data decodes to lines unlike the line above.
        const bool odd = diffLines >= 1 && ((mean > kBreakLevels && mean > 2 * usual + 12) ||
                                            (mean >= 8 && mean > 2 * usual + 2 && mean > 2 * acrossMean + 2));
        if (pending) {
            ++after;
            unlike += odd;
            if (unlike >= 2) {
                broke = true;
                continue;
            }
            if (after - unlike >= 2) {
                pending = false;
                diffSum += mean;
                ++diffLines;
            }
            continue;
        }
        if (!odd) {
            diffSum += mean;
            ++diffLines;
            continue;
        }
        pending = true;
        heldUsual = usual;
        after = unlike = 0;
        held = out;
        held.kind = JpegRows::Broken;
        held.soundRows = row;
        // Where in the row the pixels break off: the column after which the differences from
        // the line above exceed the usual most, the columns before taken at the bytes a column
        // of the row above took (other data decodes to a different rate).
        const int64_t limit = int64_t(2 * usual + 6);
        int64_t sum = 0, best = 0;
        JDIMENSION from = 0;
        for (JDIMENSION x = width; x-- > 0;) {
            sum += int64_t(std::abs(int(line[x]) - int(above[x]))) - limit;
            if (sum >= best) {
                best = sum;
                from = x;
            }
        }
        held.soundBytes = rowStart;
        const size_t rate = lastRowBytes ? lastRowBytes : rowEnd - rowStart;
        if (from > 0 && rowEnd > rowStart)
            held.soundBytes = std::min<uint64_t>(rowEnd, rowStart + (uint64_t(rate) * (from + width / 32)) / width);
    }
    if (e->points) {
        e->pointCount = RankSteps(image, width, d->output_scanline, linesPerRow, starts, e->grain, e->upTo, e->points,
                                  e->mostPoints);
        return out;
    }
    out.kind = d->output_scanline == d->output_height ? JpegRows::Sound : JpegRows::Unchecked;
    out.soundRows = out.rows;
    out.brokeOff = broke || pending;
    if (out.kind == JpegRows::Sound) {
        // Read from memory: the jump never comes here.
        const size_t all = e->size;
        starts[out.rows] = all - std::min(all, size_t(d->src->bytes_in_buffer));
        const size_t unread = UnreadData(data, starts[out.rows], all);
        if (unread > kEndSlack)
            return WithJoin(Spliced(image, width, d->output_height, linesPerRow, starts, out.rows, out,
                                    broke ? held.soundBytes + kJoinGrain : SIZE_MAX),
                            e);
    }
    return WithJoin(out, e);
}

// Errors reported through e, warnings read as corrupt data once decoding is under way.
void Prepare(jpeg_decompress_struct &d, Errors &e, size_t size)
{
    d.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = OnError;
    e.mgr.emit_message = OnMessage;
    e.mgr.output_message = NoOutput;
    e.size = size;
}

}  // namespace

JpegRows DecodeJpegRows(ByteReader bytes, uint64_t joinAt)
{
    if (bytes.size() < 4)
        return {};
    jpeg_decompress_struct d{};
    Errors e{};
    Prepare(d, e, bytes.size());
    e.joinAt = size_t(std::min<uint64_t>(joinAt, bytes.size()));
    const JpegRows rows = Decode(&d, &e, bytes.data(), bytes.size());
    jpeg_destroy_decompress(&d);
    return rows;
}

size_t JpegStepPoints(ByteReader bytes, uint64_t grain, uint64_t upTo, uint64_t *points, size_t most)
{
    if (bytes.size() < 4 || grain == 0)
        return 0;
    jpeg_decompress_struct d{};
    Errors e{};
    Prepare(d, e, bytes.size());
    e.points = points;
    e.mostPoints = std::min(most, kMaxStepPoints);
    e.grain = size_t(std::min<uint64_t>(grain, bytes.size()));
    e.upTo = size_t(std::min<uint64_t>(upTo, bytes.size()));
    Decode(&d, &e, bytes.data(), bytes.size());
    jpeg_destroy_decompress(&d);
    return e.pointCount;
}
