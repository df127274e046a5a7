// The validator of PDF documents: the end a cross-reference table holds, its entries checked
// against the objects; a document in pieces is the prefix of its whole objects.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace CarveSpan;

// ---- PDF ------------------------------------------------------------------------------------

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The xref table or stream that "startxref" before the %%EOF at eof points at lies inside.
bool StartXrefHolds(ByteReader &r, size_t eof)
{
    const size_t from = eof > 48 ? eof - 48 : 0;
    const size_t key = Find(r, from, eof, "startxref");
    if (key == std::string_view::npos)
        return false;
    size_t p = key + 9;
    while (p < eof && IsSpace(r.data()[p]))
        ++p;
    uint64_t x = 0;
    int digits = 0;
    while (p < eof && IsDigit(r.data()[p]) && digits < 12) {
        x = x * 10 + (r.data()[p++] - '0');
        ++digits;
    }
    if (!digits || x >= key)
        return false;
    if (At(r, size_t(x), "xref"))
        return true;
    // "n g obj" of a cross-reference stream.
    size_t q = size_t(x);
    for (int field = 0; field < 2; ++field) {
        const size_t start = q;
        while (q < key && IsDigit(r.data()[q]))
            ++q;
        if (q == start || q >= key || r.data()[q] != ' ')
            return false;
        ++q;
    }
    return At(r, q, "obj") && Find(r, q, std::min(key, q + 512), "/XRef") != std::string_view::npos;
}


// An object's dictionary (or value) of at most this many bytes; a longer one is not taken.
constexpr size_t kMaxObjectBytes = 64 << 10;

// A number at p: its value and the place after it, false without a digit.
bool NumberAt(ByteReader &r, size_t &p, size_t end, uint64_t &value)
{
    const size_t start = p;
    value = 0;
    while (p < end && IsDigit(r.data()[p]) && p - start < 12)
        value = value * 10 + (r.data()[p++] - '0');
    return p > start;
}

void SkipSpace(ByteReader &r, size_t &p, size_t end)
{
    while (p < end && IsSpace(r.data()[p]))
        ++p;
}

// Whether "number generation obj" starts at at (after blanks: some writers count the line end
// before it).
bool ObjectHeaderAt(ByteReader &r, size_t at, uint64_t number, uint64_t generation)
{
    const size_t end = std::min(r.size(), at + 48);
    uint64_t n = 0, g = 0;
    size_t p = at;
    SkipSpace(r, p, end);
    if (!NumberAt(r, p, end, n) || n != number || p >= end || !IsSpace(r.data()[p]))
        return false;
    SkipSpace(r, p, end);
    if (!NumberAt(r, p, end, g) || g != generation || p >= end || !IsSpace(r.data()[p]))
        return false;
    SkipSpace(r, p, end);
    return At(r, p, "obj");
}

// The end of the object at at ("n g obj" ... "endobj" and its line end), or 0 when it does not
// hold: a stream given a direct /Length ends at "endstream", and the text of an object has no
// control bytes. page: it is a page.
size_t ObjectEnd(ByteReader &r, size_t at, bool &page)
{
    uint64_t n = 0, g = 0;
    size_t p = at;
    const size_t size = r.size();
    if (!NumberAt(r, p, size, n) || p >= size || !IsSpace(r.data()[p]))
        return 0;
    SkipSpace(r, p, size);
    if (!NumberAt(r, p, size, g) || p >= size || !IsSpace(r.data()[p]))
        return 0;
    SkipSpace(r, p, size);
    if (!At(r, p, "obj"))
        return 0;
    const size_t body = p + 3;
    const size_t window = std::min(size, body + kMaxObjectBytes);
    const size_t stream = Find(r, body, window, "stream");
    size_t close = Find(r, body, window, "endobj");
    const bool isStream = stream != std::string_view::npos && (close == std::string_view::npos || stream < close);
    const size_t text = isStream ? stream : close;
    if (text == std::string_view::npos)
        return 0;
    if (std::any_of(r.data() + body, r.data() + text, [](uint8_t c) { return c < 8; }))
        return 0;
    const std::string_view dict(reinterpret_cast<const char *>(r.data()) + body, text - body);
    for (size_t k = 0; (k = dict.find("/Type", k)) != dict.npos; k += 5) {
        size_t v = k + 5;
        while (v < dict.size() && IsSpace(uint8_t(dict[v])))
            ++v;
        if (dict.compare(v, 5, "/Page") == 0 && (v + 5 >= dict.size() || dict[v + 5] != 's'))
            page = true;
    }
    if (isStream) {
        size_t data = stream + 6;
        if (At(r, data, "\r\n"))
            data += 2;
        else if (At(r, data, "\n"))
            ++data;
        else
            return 0;
        size_t after = std::string_view::npos;
        const size_t length = dict.find("/Length");
        uint64_t bytes = 0;
        bool direct = false;
        if (length != dict.npos) {
            size_t q = body + length + 7;
            SkipSpace(r, q, text);
            direct = NumberAt(r, q, text, bytes);
            // "n g R": the length lies in another object.
            uint64_t generation = 0;
            SkipSpace(r, q, text);
            if (direct && NumberAt(r, q, text, generation)) {
                SkipSpace(r, q, text);
                direct = !At(r, q, "R");
            }
        }
        if (direct) {
            if (bytes > kMaxCarvedBytes || data + bytes > size)
                return 0;
            after = size_t(data + bytes);
            SkipSpace(r, after, size);
            if (!At(r, after, "endstream"))
                return 0;
        } else {
            after = Find(r, data, size, "endstream");
            if (after == std::string_view::npos)
                return 0;
        }
        after += 9;
        SkipSpace(r, after, size);
        if (!At(r, after, "endobj"))
            return 0;
        close = after;
    }
    size_t end = close + 6;
    if (end < size && r.data()[end] == '\r')
        ++end;
    if (end < size && r.data()[end] == '\n')
        ++end;
    return end;
}

// The end of the whole objects from the header on, up to limit: the last before the first that
// does not hold, or 0; page: a page is among them.
size_t SoundObjects(ByteReader &r, size_t limit, bool &page)
{
    limit = std::min(limit, r.size());
    size_t pos = Find(r, 0, std::min<size_t>(limit, 64), "\n");
    if (pos == std::string_view::npos)
        return 0;
    size_t last = 0;
    for (++pos;;) {
        // Blanks and comments between objects.
        while (pos < limit && (IsSpace(r.data()[pos]) || r.data()[pos] == '%')) {
            if (r.data()[pos] == '%')
                while (pos < limit && r.data()[pos] != '\n' && r.data()[pos] != '\r')
                    ++pos;
            else
                ++pos;
        }
        if (pos >= limit || !IsDigit(r.data()[pos]))
            return last;
        bool isPage = false;
        const size_t end = ObjectEnd(r, pos, isPage);
        if (end == 0 || end > limit)
            return last;
        page |= isPage;
        last = pos = end;
    }
}

// The bytes a cross-reference stream may decode to, at most.
constexpr size_t kMaxXrefStreamBytes = size_t(16) << 20;

// The value after key in a dictionary's text: a direct number (not "n g R"), or false.
bool DictNumber(std::string_view dict, std::string_view key, uint64_t &value)
{
    for (size_t k = 0; (k = dict.find(key, k)) != dict.npos; k += key.size()) {
        size_t p = k + key.size();
        if (p < dict.size() && !IsSpace(uint8_t(dict[p])) && dict[p] != '[' && dict[p] != '/' && dict[p] != '<')
            continue;   // a longer name
        while (p < dict.size() && IsSpace(uint8_t(dict[p])))
            ++p;
        const size_t start = p;
        value = 0;
        while (p < dict.size() && IsDigit(uint8_t(dict[p])) && p - start < 12)
            value = value * 10 + uint64_t(dict[p++] - '0');
        if (p == start)
            return false;
        size_t q = p;
        while (q < dict.size() && IsSpace(uint8_t(dict[q])))
            ++q;
        size_t g = q;
        while (g < dict.size() && IsDigit(uint8_t(dict[g])))
            ++g;
        while (g > q && g < dict.size() && IsSpace(uint8_t(dict[g])))
            ++g;
        return !(g > q && g < dict.size() && dict[g] == 'R');
    }
    return false;
}

// The numbers of the array after key ("/W [1 2 1]"), at most max of them.
std::vector<uint64_t> DictArray(std::string_view dict, std::string_view key, size_t max)
{
    std::vector<uint64_t> values;
    size_t p = dict.find(key);
    if (p == dict.npos)
        return values;
    p += key.size();
    while (p < dict.size() && IsSpace(uint8_t(dict[p])))
        ++p;
    if (p >= dict.size() || dict[p] != '[')
        return values;
    for (++p; p < dict.size() && dict[p] != ']' && values.size() <= max;) {
        if (IsSpace(uint8_t(dict[p]))) {
            ++p;
            continue;
        }
        if (!IsDigit(uint8_t(dict[p])))
            return {};
        uint64_t v = 0;
        for (size_t start = p; p < dict.size() && IsDigit(uint8_t(dict[p])) && p - start < 12; ++p)
            v = v * 10 + uint64_t(dict[p] - '0');
        values.push_back(v);
    }
    return values.size() <= max ? values : std::vector<uint64_t>{};
}

// The in-use entries of the cross-reference stream whose object starts at x, each checked as a
// table's are (the first place one does not find its object lowers lost); prev: its /Prev, 0
// without. False when the stream cannot be read (a filter other than FlateDecode, a length in
// another object): nothing is checked then.
bool XrefStreamEntries(ByteReader &r, size_t x, size_t end, size_t &lost, uint64_t &prev)
{
    size_t p = x;
    uint64_t number = 0, generation = 0;
    if (!NumberAt(r, p, end, number) || (SkipSpace(r, p, end), !NumberAt(r, p, end, generation)))
        return false;
    SkipSpace(r, p, end);
    if (!At(r, p, "obj"))
        return false;
    const size_t body = p + 3, stream = Find(r, body, std::min(end, body + kMaxObjectBytes), "stream");
    if (stream == std::string_view::npos)
        return false;
    const std::string_view dict(reinterpret_cast<const char *>(r.data()) + body, stream - body);
    uint64_t length = 0, size = 0, predictor = 1, columns = 1;
    const std::vector<uint64_t> w = DictArray(dict, "/W", 3);
    std::vector<uint64_t> index = DictArray(dict, "/Index", 128);
    const size_t filter = dict.find("/Filter");
    const size_t named = filter == dict.npos ? filter : dict.find_first_not_of(" \r\n\t", filter + 7);
    if (dict.find("/XRef") == dict.npos || !DictNumber(dict, "/Length", length) || !DictNumber(dict, "/Size", size) ||
        w.size() != 3 || w[0] > 8 || w[1] > 8 || w[2] > 8 || w[1] == 0 || index.size() % 2 ||
        (filter != dict.npos && (named == dict.npos || dict.substr(named, 12) != "/FlateDecode")))
        return false;
    prev = 0;
    DictNumber(dict, "/Prev", prev);
    DictNumber(dict, "/Predictor", predictor);
    DictNumber(dict, "/Columns", columns);
    if (index.empty())
        index = {0, size};
    size_t data = stream + 6;
    data += At(r, data, "\r\n") ? 2 : At(r, data, "\n") ? 1 : 0;
    if (length > end || data + length > end)
        return false;
    const size_t row = size_t(w[0] + w[1] + w[2]);
    std::vector<uint8_t> rows;
    if (filter == dict.npos) {
        rows.assign(r.data() + data, r.data() + data + length);
    } else {
        // As many bytes as the entries take (and their filter bytes): more is not read.
        uint64_t entries = 0;
        for (size_t k = 1; k < index.size(); k += 2)
            entries += std::min<uint64_t>(index[k], kMaxXrefStreamBytes);
        rows.resize(size_t(std::min<uint64_t>(kMaxXrefStreamBytes, entries * (row + (predictor >= 10)))));
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return false;
        z.next_in = const_cast<Bytef *>(r.data() + data);
        z.avail_in = uInt(length);
        z.next_out = rows.data();
        z.avail_out = uInt(rows.size());
        const int status = inflate(&z, Z_FINISH);
        rows.resize(rows.size() - z.avail_out);
        inflateEnd(&z);
        if (status != Z_STREAM_END)
            return false;
    }
    if (predictor >= 10) {
        // PNG rows of columns bytes, each after its filter byte.
        if (columns != row)
            return false;
        std::vector<uint8_t> plain, above(row, 0);
        for (size_t at = 0; at + 1 + row <= rows.size(); at += 1 + row) {
            const uint8_t type = rows[at];
            std::vector<uint8_t> line(rows.begin() + std::ptrdiff_t(at + 1), rows.begin() + std::ptrdiff_t(at + 1 + row));
            for (size_t i = 0; i < row; ++i) {
                const int left = i ? line[i - 1] : 0, up = above[i], corner = i ? above[i - 1] : 0;
                const int pa = std::abs(up - corner), pb = std::abs(left - corner), pc = std::abs(left + up - 2 * corner);
                const int paeth = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
                line[i] = uint8_t(line[i] + (type == 1 ? left : type == 2 ? up : type == 3 ? (left + up) / 2
                                                 : type == 4 ? paeth : 0));
            }
            plain.insert(plain.end(), line.begin(), line.end());
            above = line;
        }
        rows.swap(plain);
    } else if (predictor != 1) {
        return false;
    }
    auto field = [&](size_t at, uint64_t width) {
        uint64_t v = 0;
        for (uint64_t i = 0; i < width; ++i)
            v = v << 8 | rows[at + i];
        return v;
    };
    size_t at = 0;
    for (size_t k = 0; k < index.size(); k += 2)
        for (uint64_t i = 0; i < index[k + 1] && at + row <= rows.size(); ++i, at += row) {
            const uint64_t type = w[0] ? field(at, w[0]) : 1;
            const uint64_t offset = field(at + w[0], w[1]), gen = field(at + w[0] + w[1], w[2]);
            const size_t place = size_t(std::min<uint64_t>(offset, end));
            if (type == 1 && !ObjectHeaderAt(r, place, index[k] + i, gen))
                lost = std::min(lost, place);
        }
    return true;
}

// The first place an in-use entry of the cross-reference table or stream at x (and of those
// their /Prev name, at most 16) does not find its object, or npos when each does.
size_t FirstLostObject(ByteReader &r, size_t x, size_t end)
{
    size_t lost = std::string_view::npos;
    for (int section = 0; section < 16; ++section) {
        if (!At(r, x, "xref")) {
            uint64_t previous = 0;
            if (!XrefStreamEntries(r, x, end, lost, previous) || previous == 0)
                break;
            if (previous >= x)
                return std::min(lost, x);
            x = size_t(previous);
            continue;
        }
        size_t p = x + 4;
        for (;;) {
            SkipSpace(r, p, end);
            uint64_t first = 0, count = 0;
            if (!NumberAt(r, p, end, first))
                break;
            SkipSpace(r, p, end);
            if (!NumberAt(r, p, end, count) || count > (end - p) / 20)
                return std::min(lost, x);
            while (p < end && IsSpace(r.data()[p]) && r.data()[p] != '\n')
                ++p;
            if (p < end)
                ++p;
            for (uint64_t i = 0; i < count; ++i, p += 20) {
                size_t q = p;
                uint64_t offset = 0, generation = 0;
                if (!NumberAt(r, q, p + 10, offset) || (++q, !NumberAt(r, q, p + 16, generation)))
                    return std::min(lost, x);
                if (r.data()[p + 17] == 'n' && !ObjectHeaderAt(r, size_t(std::min<uint64_t>(offset, end)), first + i, generation))
                    lost = std::min<size_t>(lost, size_t(std::min<uint64_t>(offset, end)));
            }
        }
        if (!At(r, p, "trailer"))
            return std::min(lost, x);
        const size_t prev = Find(r, p, std::min(end, p + 2048), "/Prev");
        const size_t close = Find(r, p, std::min(end, p + 2048), "startxref");
        uint64_t previous = 0;
        size_t q = prev + 5;
        if (prev == std::string_view::npos || (close != std::string_view::npos && prev > close))
            break;
        SkipSpace(r, q, end);
        if (!NumberAt(r, q, end, previous) || previous >= x)
            return std::min(lost, x);
        x = size_t(previous);
    }
    return lost;
}

// Where the xref table or stream "startxref" before eof names starts, or npos.
size_t StartXref(ByteReader &r, size_t eof)
{
    const size_t from = eof > 48 ? eof - 48 : 0;
    const size_t key = Find(r, from, eof, "startxref");
    if (key == std::string_view::npos)
        return key;
    size_t p = key + 9;
    SkipSpace(r, p, eof);
    uint64_t x = 0;
    if (!NumberAt(r, p, eof, x) || x >= key)
        return std::string_view::npos;
    return size_t(x);
}

// A PDF whose structure broke off: the prefix of its whole objects before limit, when a page is
// among them (readers rebuild the cross-references of such a prefix); else nothing.
CarveVerdict PdfPrefix(ByteReader &r, size_t limit)
{
    bool page = false;
    const size_t end = SoundObjects(r, limit, page);
    if (!page || end == 0)
        return CarveVerdict::Refused(std::max(end, limit));
    return CarveVerdict{CarveVerdict::Partial, end, nullptr, nullptr, {}};
}

// A run of bytes inside a PDF's body with no object, cross-reference table or end marker in it
// is passed over up to this long; a longer one is where the document broke off.
constexpr size_t kMaxUnknownBytes = size_t(1) << 20;
// A stream whose length is in another object, of a filter whose data shows no break, is taken to
// run this far at most.
constexpr size_t kMaxGuessedStream = size_t(64) << 20;

// Where the data of a stream at data whose end is not found in the span stops holding as its
// filter writes it: deflated data that no longer inflates, a JPEG picture where its walk breaks,
// either where it ends with no "endstream" after it; other data after kMaxGuessedStream. The
// span's size when it may go on.
size_t StreamBreak(ByteReader &r, size_t data, std::string_view dict)
{
    const size_t size = r.size();
    // Data that ends at end: "endstream" would follow it, when the span holds that far.
    auto ended = [&](uint64_t end) { return end + 16 < size ? size_t(end) : size; };
    const size_t filter = dict.find("/Filter");
    const size_t named = filter == dict.npos ? filter : dict.find_first_not_of(" \r\n\t[", filter + 7);
    const std::string_view name = named == dict.npos ? std::string_view() : dict.substr(named);
    if (name.substr(0, 12) == "/FlateDecode") {
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return size;
        z.next_in = const_cast<Bytef *>(r.data() + data);
        z.avail_in = uInt(std::min<size_t>(size - data, UINT32_MAX));
        uint8_t out[16384];
        int status = Z_OK;
        while (status == Z_OK) {
            z.next_out = out;
            z.avail_out = sizeof out;
            status = inflate(&z, Z_NO_FLUSH);
        }
        const size_t stop = data + size_t(z.total_in);
        inflateEnd(&z);
        if (status == Z_BUF_ERROR && stop >= size)
            return size;
        return status == Z_STREAM_END ? ended(stop) : stop;
    }
    if (name.substr(0, 10) == "/DCTDecode") {
        const CarveVerdict v = ValidateJpeg(r.sub(data, size - data), false);
        if (v.kind == CarveVerdict::NeedMore)
            return size;
        return v.kind == CarveVerdict::Whole ? ended(data + v.length) : size_t(data + v.length);
    }
    return size - data > kMaxGuessedStream ? data + kMaxGuessedStream : size;
}

// How far the bytes from the header on read as a PDF's body: objects (each stream followed to
// its end), cross-reference tables, trailers and comments, with runs of other bytes shorter
// than kMaxUnknownBytes between them; the span's size when they hold to its end.
size_t PdfBodyReach(ByteReader &r)
{
    const size_t size = r.size();
    size_t pos = Find(r, 0, std::min<size_t>(size, 64), "\n");
    if (pos == std::string_view::npos)
        return size;
    auto objectAt = [&](size_t at, size_t &body) {
        uint64_t n = 0, g = 0;
        size_t p = at;
        if (!NumberAt(r, p, size, n) || p >= size || !IsSpace(r.data()[p]))
            return false;
        SkipSpace(r, p, size);
        if (!NumberAt(r, p, size, g) || p >= size || !IsSpace(r.data()[p]))
            return false;
        SkipSpace(r, p, size);
        body = p + 3;
        return At(r, p, "obj");
    };
    while (pos < size) {
        // Blanks and comments (the end marker among them).
        while (pos < size && (IsSpace(r.data()[pos]) || r.data()[pos] == '%')) {
            if (r.data()[pos] == '%')
                while (pos < size && r.data()[pos] != '\n' && r.data()[pos] != '\r')
                    ++pos;
            else
                ++pos;
        }
        if (pos >= size)
            return size;
        const size_t limit = std::min(size, pos + kMaxUnknownBytes);
        size_t body = 0;
        if (IsDigit(r.data()[pos]) && objectAt(pos, body)) {
            const size_t close = Find(r, body, limit, "endobj");
            const size_t stream = Find(r, body, close == std::string_view::npos ? limit : close, "stream");
            if (stream != std::string_view::npos) {
                size_t data = stream + 6;
                data += At(r, data, "\r\n") ? 2 : (At(r, data, "\n") || At(r, data, "\r")) ? 1 : 0;
                const std::string_view dict(reinterpret_cast<const char *>(r.data()) + body, stream - body);
                uint64_t length = 0;
                size_t after = std::string_view::npos;
                const bool direct = DictNumber(dict, "/Length", length);
                if (direct && length <= size - data) {
                    size_t q = data + size_t(length);
                    SkipSpace(r, q, size);
                    if (At(r, q, "endstream"))
                        after = q;
                }
                if (after == std::string_view::npos)
                    after = Find(r, data, size, "endstream");
                // Its length given: it ends there, or broke.
                if (after == std::string_view::npos && direct)
                    return length < size - data ? data + size_t(length) : size;
                if (after == std::string_view::npos)
                    return StreamBreak(r, data, dict);
                pos = after + 9;
                continue;
            }
            if (close != std::string_view::npos) {
                pos = close + 6;
                continue;
            }
            if (limit == size)
                return size;
        } else if (At(r, pos, "xref")) {
            // Its sections: "first count" lines, then entries of 20 bytes.
            size_t p = pos + 4;
            for (;;) {
                size_t q = p;
                SkipSpace(r, q, size);
                uint64_t first = 0, count = 0;
                if (!NumberAt(r, q, size, first) || (SkipSpace(r, q, size), !NumberAt(r, q, size, count)))
                    break;
                while (q < size && r.data()[q] != '\n' && r.data()[q] != '\r')
                    ++q;
                SkipSpace(r, q, size);
                if (count > (size - q) / 20)
                    return size;
                p = q + size_t(count) * 20;
            }
            pos = p;
            continue;
        }
        // Other bytes (a trailer's dictionary, the offset after "startxref", or junk): up to the
        // next object, table or end marker.
        size_t next = std::string_view::npos;
        for (size_t p = pos + 1; p + 4 <= limit && next == std::string_view::npos; ++p) {
            const uint8_t c = r.data()[p];
            if (c == 'o' && At(r, p, "obj")) {
                if (p >= 3 && At(r, p - 3, "endobj"))
                    next = p + 3;
                else {
                    // Back to the start of "number generation obj".
                    size_t q = p;
                    for (int field = 0; field < 2 && q > pos; ++field) {
                        while (q > pos && IsSpace(r.data()[q - 1]))
                            --q;
                        while (q > pos && IsDigit(r.data()[q - 1]))
                            --q;
                    }
                    if (q > pos && objectAt(q, body) && body == p + 3)
                        next = q;
                }
            } else if ((c == 'x' && At(r, p, "xref")) || (c == 't' && At(r, p, "trailer")) || (c == '%' && At(r, p, "%%EOF"))) {
                next = p;
            }
        }
        if (next == std::string_view::npos)
            return limit == size ? size : pos;
        pos = At(r, next, "trailer") ? next + 7 : next;
        if (At(r, pos, "xref") && pos >= 5 && At(r, pos - 5, "startxref"))
            pos += 4;
    }
    return size;
}

}  // namespace

CarveVerdict ValidatePdf(ByteReader r, bool final)
{
    if (!r.has(0, 8))
        return Short(r, 8, final);
    if (!At(r, 0, "%PDF-"))
        return CarveVerdict::Fail();
    constexpr uint64_t kPastEnd = uint64_t(4) << 20;
    uint64_t end = 0;
    const size_t size = r.size();
    size_t eofAt = 0, stop = 0;   // the %%EOF that ends it; the bytes looked at
    // Where the body stopped reading as a PDF's: no end is looked for far past it.
    const size_t reach = PdfBodyReach(r);
    for (size_t block = 0; block < size; block += kBlock) {
        if (!end && reach < size && block >= reach + kMaxUnknownBytes)
            break;
        if (block > 0) {
            // Another file starts here, or the sectors after a found end are empty.
            if (At(r, block, "%PDF-"))
                break;
            if (end && (ZeroBlock(r, block) || MatchCarveSignature(r.data() + block, size - block) ||
                        block > end + kPastEnd))
                break;
        }
        for (size_t from = std::max<size_t>(block, 5);;) {
            const size_t hit = Find(r, from > 4 ? from - 4 : 0, block + kBlock + 4, "%%EOF");
            if (hit == std::string_view::npos || hit >= block + kBlock)
                break;
            from = hit + 5;
            if (hit + 5 >= size && !final)
                return Short(r, hit + 8, final);
            if (hit < block || !StartXrefHolds(r, hit))
                continue;
            size_t e = hit + 5;
            if (e < size && r.data()[e] == '\r')
                ++e;
            if (e < size && r.data()[e] == '\n')
                ++e;
            end = e;
            eofAt = hit;
        }
        if (block + kBlock >= size && !final)
            return Short(r, size + kBlock, final);
        stop = std::min(size, block + kBlock);
    }
    if (!end)
        return PdfPrefix(r, stop);
    // Each object the cross-references name lies where they say; else the file is in pieces.
    const size_t lost = FirstLostObject(r, StartXref(r, eofAt), size_t(end));
    return lost == std::string_view::npos ? CarveVerdict::File(end) : PdfPrefix(r, lost);
}
