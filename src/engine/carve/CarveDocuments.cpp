// The validators of documents: HTML, XML, plain text and OLE2 compound files.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

using namespace CarveSpan;

// ---- text -----------------------------------------------------------------------------------

namespace {

// Where the run of text from the start ends: at the first NUL, control byte or broken UTF-8
// sequence, or at a sector that starts another marked-up text. npos: the span ends first.
size_t TextRunEnd(ByteReader &r, size_t minimum)
{
    const uint8_t *p = r.data();
    const size_t size = r.size();
    for (size_t i = 0; i < size;) {
        if (i % kBlock == 0 && i >= minimum && i > 0 && MatchCarveSignature(p + i, size - i))
            return i;
        const uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
            continue;
        }
        size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (n == 0)
            return i;
        if (i + n >= size)
            return std::string_view::npos;
        for (size_t k = 1; k <= n; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
        i += n + 1;
    }
    return std::string_view::npos;
}

bool IsTrailingSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the closing tag of the root element that follows the XML declaration, or npos.
size_t XmlRootEnd(ByteReader &r, size_t end)
{
    const size_t declaration = Find(r, 0, std::min<size_t>(end, 512), "?>");
    if (declaration == std::string_view::npos)
        return declaration;
    const uint8_t *p = r.data();
    auto nameByte = [](uint8_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':' || c >= 0x80;
    };
    for (size_t i = declaration + 2; i + 1 < end; ++i) {
        if (p[i] != '<' || !(nameByte(p[i + 1]) && !(p[i + 1] >= '0' && p[i + 1] <= '9')))
            continue;
        size_t n = i + 1;
        while (n < end && nameByte(p[n]) && n - i <= 256)
            ++n;
        const std::string_view name(reinterpret_cast<const char *>(p) + i + 1, n - i - 1);
        // The last "</name>" inside the run.
        size_t last = std::string_view::npos;
        for (size_t at = n; (at = Find(r, at, end, name)) != std::string_view::npos; at += name.size())
            if (at >= 2 && p[at - 2] == '<' && p[at - 1] == '/' && at + name.size() < end && p[at + name.size()] == '>')
                last = at + name.size() + 1;
        return last;
    }
    return std::string_view::npos;
}

CarveVerdict TextFile(ByteReader &r, bool final, bool html)
{
    size_t end = TextRunEnd(r, 1);
    if (end == std::string_view::npos) {
        if (!final)
            return Short(r, r.size() + kBlock, final);
        end = r.size();
    }
    // The last closing tag inside the run, and the line ends after it.
    size_t last = std::string_view::npos;
    const uint8_t *p = r.data();
    if (html) {
        for (size_t i = 0; i + 7 <= end; ++i)
            if (p[i] == '<' && p[i + 1] == '/' && (p[i + 2] | 0x20) == 'h' && (p[i + 3] | 0x20) == 't' &&
                (p[i + 4] | 0x20) == 'm' && (p[i + 5] | 0x20) == 'l' && p[i + 6] == '>')
                last = i + 7;
    } else {
        last = XmlRootEnd(r, end);
    }
    if (last == std::string_view::npos || last < 8)
        return CarveVerdict::Refused(end);
    while (last < end && IsTrailingSpace(p[last]))
        ++last;
    return CarveVerdict::File(last);
}

}  // namespace

CarveVerdict ValidateHtml(ByteReader r, bool final) { return TextFile(r, final, true); }
CarveVerdict ValidateXml(ByteReader r, bool final) { return TextFile(r, final, false); }

// ---- plain text -----------------------------------------------------------------------------

namespace {

// Shorter runs, and runs of fewer distinct characters in their first sector, are not files.
constexpr size_t kMinTextBytes = 32;
// Of a run that ends at a byte that is neither text nor NUL.
constexpr size_t kMinUnendedTextBytes = 512;
constexpr size_t kMinDistinct = 4;
// Share (percent) of ASCII characters each sector of a run must hold: of an 8-bit run and of
// UTF-16 without a byte order mark most of it, of UTF-16 with one the spaces, digits and line
// ends of any script.
constexpr unsigned kEightBitAscii = 75;
constexpr unsigned kShortEightBitAscii = 90;
constexpr unsigned kUtf16Ascii = 90;
constexpr unsigned kUtf16MarkedAscii = 10;

enum class TextForm : uint8_t { Utf8, EightBit, Utf16le, Utf16be };

bool AsciiText(uint32_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An 8-bit code page's characters: ASCII text and the upper half but for the bytes Windows-1252
// leaves undefined.
bool EightBitText(uint8_t c)
{
    return AsciiText(c) || (c >= 0xA0) || (c >= 0x80 && c != 0x81 && c != 0x8D && c != 0x8F && c != 0x90 && c != 0x9D);
}

struct TextRun {
    enum Stop : uint8_t { RanOut, NotText, Sector } stop = RanOut;
    size_t end = 0;
};

// The length in bytes of the character at p[i] in form and its code, 0 when it is not text,
// npos when the span ends inside it.
size_t TextChar(const uint8_t *p, size_t size, size_t i, TextForm form, uint32_t &code)
{
    constexpr size_t kOut = std::string_view::npos;
    switch (form) {
    case TextForm::EightBit:
        code = p[i];
        return EightBitText(p[i]) ? 1 : 0;
    case TextForm::Utf8: {
        const uint8_t c = p[i];
        code = c;
        if (c < 0x80)
            return AsciiText(c) ? 1 : 0;
        const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0)
            return 0;
        if (i + n > size)
            return kOut;
        for (size_t k = 1; k < n; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return 0;
        // Overlong forms, surrogates and code points past U+10FFFF.
        const uint8_t second = p[i + 1];
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second >= 0x90))
            return 0;
        return n;
    }
    case TextForm::Utf16le:
    case TextForm::Utf16be: {
        const bool le = form == TextForm::Utf16le;
        auto unit = [&](size_t at) { return le ? uint32_t(p[at] | p[at + 1] << 8) : uint32_t(p[at] << 8 | p[at + 1]); };
        if (i + 2 > size)
            return kOut;
        const uint32_t u = unit(i);
        code = u;
        if (u < 0x80)
            return AsciiText(u) ? 2 : 0;
        if ((u >= 0x80 && u < 0xA0) || u == 0xFFFE || u == 0xFFFF || (u >= 0xDC00 && u <= 0xDFFF))
            return 0;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > size)
                return kOut;
            const uint32_t low = unit(i + 2);
            return low >= 0xDC00 && low <= 0xDFFF ? 4 : 0;
        }
        return 2;
    }
    }
    return 0;
}

bool Blank(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Letters and digits, and every character past ASCII (the letters of other scripts).
bool WordChar(uint32_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80; }

// Share (percent) of word characters among the characters that are not blank in each sector
// of mostly ASCII text, and in the first sector of a run: runs of symbols are not text.
constexpr unsigned kWordShare = 50;
constexpr unsigned kFirstWordShare = 60;

// Word breaks (a blank after a character that is not) a sector of mostly ASCII characters
// holds at least: text has words and lines, pixel data and encoded data do not.
unsigned BreaksWanted(unsigned chars)
{
    return chars >= kBlock / 2 ? 2 : chars >= kBlock / 8 ? 1 : 0;
}

// The run of text in form from start on: it ends at the first NUL or character that is not
// text, at a sector that starts a file of a signature, and at the start of a sector whose share
// of ASCII characters is below minAscii percent or that, mostly ASCII, has too few words.
TextRun TextRunOf(const uint8_t *p, size_t size, size_t start, TextForm form, unsigned minAscii)
{
    size_t sector = 0;
    unsigned chars = 0, ascii = 0, breaks = 0, blanks = 0, words = 0;
    bool blank = true;
    auto sectorHolds = [&] {
        if (chars == 0)
            return true;
        if (ascii * 100 < minAscii * chars)
            return false;
        return ascii * 2 < chars || (breaks >= BreaksWanted(chars) && words * 100 >= kWordShare * (chars - blanks));
    };
    size_t i = start;
    TextRun run;
    for (;;) {
        if (i >= size) {
            run.stop = TextRun::RanOut;
            break;
        }
        if (i / kBlock != sector / kBlock) {
            if (!sectorHolds())
                return {TextRun::Sector, sector};
            sector = i / kBlock * kBlock;
            chars = ascii = breaks = blanks = words = 0;
            if (i == sector && MatchCarveSignature(p + i, size - i))
                return {TextRun::Sector, i};
        }
        uint32_t code = 0;
        const size_t n = TextChar(p, size, i, form, code);
        if (n == std::string_view::npos) {
            run.stop = TextRun::RanOut;
            break;
        }
        if (n == 0) {
            run.stop = TextRun::NotText;
            break;
        }
        ++chars;
        ascii += code < 0x80;
        const bool isBlank = Blank(code);
        breaks += isBlank && !blank;
        blanks += isBlank;
        words += WordChar(code);
        blank = isBlank;
        i += n;
    }
    run.end = i;
    if (!sectorHolds()) {
        run.end = sector;
        run.stop = TextRun::Sector;
    }
    return run;
}

// Whether the first sector of a run of mostly ASCII text holds kFirstWordShare percent word
// characters (bytes, or units of UTF-16) among those that are not blank.
bool WordyStart(const uint8_t *p, size_t start, size_t end, bool wide, bool le)
{
    const size_t stop = std::min(end, start + kBlock);
    const size_t step = wide ? 2 : 1;
    unsigned ascii = 0, chars = 0, blanks = 0, words = 0;
    for (size_t i = start; i + step <= stop; i += step) {
        const uint32_t c = !wide ? p[i] : le ? uint32_t(p[i] | p[i + 1] << 8) : uint32_t(p[i] << 8 | p[i + 1]);
        ++chars;
        ascii += c < 0x80;
        blanks += Blank(c);
        words += WordChar(c);
    }
    return ascii * 2 < chars || words * 100 >= kFirstWordShare * (chars - blanks);
}

// Whether the first sector of a run holds at least kMinDistinct characters (bytes, or units of
// UTF-16).
bool VariedText(const uint8_t *p, size_t start, size_t end, bool wide)
{
    std::array<uint32_t, kMinDistinct> seen{};
    size_t distinct = 0;
    const size_t stop = std::min(end, start + kBlock);
    const size_t step = wide ? 2 : 1;
    for (size_t i = start; i + step <= stop; i += step) {
        const uint32_t c = wide ? uint32_t(p[i] | p[i + 1] << 8) : p[i];
        if (std::find(seen.begin(), seen.begin() + distinct, c) != seen.begin() + distinct)
            continue;
        seen[distinct++] = c;
        if (distinct == kMinDistinct)
            return true;
    }
    return false;
}

// Whether the 8-bit run [0, end) is the tail of a PDF whose start lies elsewhere (cross-
// references, trailer, "startxref" and the end marker): the run ends at "%%EOF", or its
// "startxref" is followed by the marker. PostScript, which ends the same way, is text.
bool PdfTail(const uint8_t *p, size_t end)
{
    const std::string_view run(reinterpret_cast<const char *>(p), end);
    if (run.substr(0, 2) == "%!")
        return false;
    size_t last = end;
    while (last > 0 && IsTrailingSpace(p[last - 1]))
        --last;
    if (last >= 5 && run.substr(last - 5, 5) == "%%EOF")
        return true;
    const size_t at = run.find("startxref");
    return at != std::string_view::npos && run.substr(at, 48).find("%%EOF") != std::string_view::npos;
}

}  // namespace

CarveVerdict ValidateText(ByteReader r, bool final)
{
    const uint8_t *p = r.data();
    const size_t size = r.size();
    if (size < 4)
        return final ? CarveVerdict::Fail() : Short(r, kBlock, final);
    // The start of a file of another kind (a PDF its row refused) is not text; markup is.
    if (const CarveType *t = MatchCarveSignature(p, size); t && t->validate != ValidateHtml && t->validate != ValidateXml)
        return CarveVerdict::Fail();
    TextForm form = TextForm::Utf8;
    size_t start = 0;
    unsigned minAscii = 0;
    if ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)) {
        form = p[0] == 0xFF ? TextForm::Utf16le : TextForm::Utf16be;
        start = 2;
        minAscii = kUtf16MarkedAscii;
    } else if (p[1] == 0 && p[3] == 0 && AsciiText(p[0]) && AsciiText(p[2])) {
        form = TextForm::Utf16le;
        minAscii = kUtf16Ascii;
    } else if (p[0] == 0 && p[2] == 0 && AsciiText(p[1]) && AsciiText(p[3])) {
        form = TextForm::Utf16be;
        minAscii = kUtf16Ascii;
    } else {
        // Every run taken starts with kMinTextBytes bytes without a control byte: most
        // sectors of other data fail here at once.
        if (size >= kMinTextBytes) {
            bool control = false;
            for (size_t i = 0; i < kMinTextBytes; ++i)
                control |= (p[i] < 0x20 && !AsciiText(p[i])) || p[i] == 0x7F;
            if (control)
                return CarveVerdict::Fail();
        }
        if (!EightBitText(p[0]))
            return CarveVerdict::Fail();
    }
    const bool wide = form == TextForm::Utf16le || form == TextForm::Utf16be;
    // Too few distinct characters in the first sector refuse the run whatever its length: not
    // walked first.
    if ((final || size >= start + kBlock) && !VariedText(p, start, std::min(size, start + kBlock), wide))
        return CarveVerdict::Fail();
    TextRun run = TextRunOf(p, size, start, form, minAscii);
    // UTF-8 broken by a byte of the upper half: an 8-bit code page, when that runs further.
    if (form == TextForm::Utf8 && run.stop == TextRun::NotText && run.end < size && p[run.end] >= 0x80) {
        const TextRun eight = TextRunOf(p, size, 0, TextForm::EightBit, kEightBitAscii);
        if (eight.end > run.end || eight.stop == TextRun::RanOut) {
            run = eight;
            form = TextForm::EightBit;
        }
    }
    if (run.stop == TextRun::RanOut && !final)
        return Short(r, uint64_t(size) + kBlock, final);
    // A run that ends at a NUL (the slack after a file: zeros to the sector's end) or at a
    // sector ends cleanly; a NUL with more bytes after it in the sector ends a string of a
    // program's table, not a file; a run into other bytes is most likely chance, unless long.
    const bool nul = run.stop == TextRun::NotText && p[run.end] == 0;
    // A run from any later sector of it ends at the same NUL: refused as far as it reaches.
    if (nul && std::any_of(p + run.end, p + std::min(size, (run.end / kBlock + 1) * kBlock),
                           [](uint8_t c) { return c != 0; }))
        return CarveVerdict::Refused(run.end);
    const bool clean = run.stop != TextRun::NotText || nul;
    if (run.end < start + (clean ? kMinTextBytes : kMinUnendedTextBytes) || !VariedText(p, start, run.end, wide) ||
        !WordyStart(p, start, run.end, wide, form == TextForm::Utf16le))
        return CarveVerdict::Fail();
    if (!wide && PdfTail(p, run.end))
        return CarveVerdict::Fail();
    // A short 8-bit run: chance bytes of the upper half pass the share of a sector too often.
    if (form == TextForm::EightBit && run.end < kBlock &&
        size_t(std::count_if(p, p + run.end, [](uint8_t c) { return c < 0x80; })) * 100 < kShortEightBitAscii * run.end)
        return CarveVerdict::Fail();
    return CarveVerdict::File(run.end);
}

// ---- OLE2 compound files --------------------------------------------------------------------

namespace {

constexpr uint32_t kFreeSector = 0xFFFFFFFF, kEndOfChain = 0xFFFFFFFE, kFatSector = 0xFFFFFFFD,
                   kDifatSector = 0xFFFFFFFC;
constexpr size_t kHeaderFatSectors = 109;
constexpr uint32_t kMiniStreamCutoff = 4096;

// Whether the directory entry at e is named name (UTF-16, or starts with it when prefix).
bool EntryNamed(ByteReader &r, size_t e, std::string_view name, bool prefix = false)
{
    const size_t length = r.u16(e + 0x40);
    if (length < 2 || length > 64 || length % 2)
        return false;
    const size_t chars = length / 2 - 1;
    if (prefix ? chars < name.size() : chars != name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (r.u16(e + 2 * i) != uint8_t(name[i]))
            return false;
    return true;
}

// The kinds the root entry's class names, for files whose streams do not tell.
struct CompoundClass {
    uint32_t first;        // the class id's first field; the rest is common to its family
    bool office;           // ...-0000-0000-C000-000000000046, else ...-4F9B-11CF-86EA-00AA00B929E8
    const char *folder, *extension;
};
constexpr CompoundClass kCompoundClasses[] = {
    {0x00020906, true, "DOC", "doc"},  {0x00020900, true, "DOC", "doc"},   {0x00020820, true, "XLS", "xls"},
    {0x00020810, true, "XLS", "xls"},  {0x64818D10, false, "PPT", "ppt"}, {0x64818D11, false, "PPT", "ppt"},
    {0x00020D0B, true, "MSG", "msg"},  {0x0006F046, true, "MSG", "oft"},
};

const CompoundClass *ClassOf(ByteReader &r, size_t at)
{
    static constexpr uint8_t kOffice[] = {0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    static constexpr uint8_t kShow[] = {0x9B, 0x4F, 0xCF, 0x11, 0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};
    if (!r.has(at, 16))
        return nullptr;
    for (const CompoundClass &c : kCompoundClasses)
        if (r.u32(at) == c.first && std::memcmp(r.data() + at + 4, c.office ? kOffice : kShow, 12) == 0)
            return &c;
    return nullptr;
}

}  // namespace

// The file ends past the highest sector its FAT uses; the FAT and DIFAT sectors, the directory
// chain and the chains of the streams it lists are checked. Named by the streams it holds, else
// by the root entry's class. The streams' data holds no checks: marked unverified.
CarveVerdict ValidateCompound(ByteReader r, bool final)
{
    if (!r.has(0, 512))
        return Short(r, 512, final);
    const uint16_t major = r.u16(0x1A), shift = r.u16(0x1E);
    if (!At(r, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || r.u16(0x1C) != 0xFFFE ||
        !((major == 3 && shift == 9) || (major == 4 && shift == 12)) || r.u16(0x20) != 6 ||
        r.u32(0x38) != kMiniStreamCutoff || (major == 3 && r.u32(0x28) != 0))
        return CarveVerdict::Fail();
    const uint64_t sector = uint64_t(1) << shift;
    const uint32_t perSector = uint32_t(sector / 4);
    const uint64_t maxSectors = kMaxCarvedBytes / sector;
    const uint32_t fatCount = r.u32(0x2C), difatCount = r.u32(0x48);
    const uint64_t wantDifat =
        fatCount <= kHeaderFatSectors ? 0 : (fatCount - kHeaderFatSectors + perSector - 2) / (perSector - 1);
    if (fatCount == 0 || fatCount > maxSectors / perSector + 1 || difatCount != wantDifat)
        return CarveVerdict::Fail();
    for (size_t i = fatCount; i < kHeaderFatSectors; ++i)
        if (r.u32(0x4C + 4 * i) != kFreeSector)
            return CarveVerdict::Fail();
    const uint64_t entries = uint64_t(fatCount) * perSector;
    uint64_t reach = sector;   // the bytes the walk has looked at
    // A refusal claims them, but for a compound file's header at a sector start inside (one
    // written after this one was cut short).
    auto refused = [&]() {
        const size_t stop = size_t(std::min<uint64_t>(reach, r.size()));
        size_t inner = 0;
        for (size_t at = 512; at + 8 <= stop && !inner; at += 512)
            if (Same(r.data() + at, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
                inner = at;
        return RefusedAt(inner, reach);
    };
    // At the range's end a structure that runs past it claims what the walk saw.
    auto shortOf = [&](uint64_t want) {
        if (!final)
            return Short(r, want, final);
        reach = r.size();
        return refused();
    };
    // Sector n's first byte, asked for when the span ends before it.
    auto place = [&](uint64_t n, size_t &at) -> bool {
        if (n >= maxSectors)
            return false;
        at = size_t((n + 1) * sector);
        return true;
    };
    std::vector<uint32_t> fats, difats;
    fats.reserve(fatCount);
    for (size_t i = 0; i < std::min<size_t>(fatCount, kHeaderFatSectors); ++i)
        fats.push_back(r.u32(0x4C + 4 * i));
    for (uint32_t d = r.u32(0x44), i = 0; i < difatCount; ++i) {
        size_t at = 0;
        if (d >= entries || !place(d, at))
            return refused();
        if (!r.has(at, size_t(sector)))
            return shortOf(at + sector);
        reach = std::max<uint64_t>(reach, at + sector);
        difats.push_back(d);
        for (uint32_t k = 0; k + 1 < perSector && fats.size() < fatCount; ++k)
            fats.push_back(r.u32(at + 4 * k));
        d = r.u32(at + 4 * (perSector - 1));
    }
    for (uint32_t f : fats) {
        size_t at = 0;
        if (f >= entries || !place(f, at))
            return refused();
        if (!r.has(at, size_t(sector)))
            return shortOf(at + sector);
        reach = std::max<uint64_t>(reach, at + sector);
    }
    auto next = [&](uint64_t n) { return r.u32((fats[n / perSector] + 1) * sector + n % perSector * 4); };
    uint64_t highest = 0;
    bool used = false;
    for (uint64_t n = 0; n < entries; ++n) {
        const uint32_t v = next(n);
        if (v == kFreeSector)
            continue;
        if (v >= entries && v != kEndOfChain && v != kFatSector && v != kDifatSector)
            return refused();
        highest = n;
        used = true;
    }
    for (uint32_t f : fats)
        if (f >= entries || next(f) != kFatSector)
            return refused();
    for (uint32_t d : difats)
        if (d >= entries || next(d) != kDifatSector)
            return refused();
    const uint64_t end = (highest + 2) * sector;
    if (!used || end > kMaxCarvedBytes)
        return refused();
    if (end > r.size())
        return shortOf(end);
    // The length of the chain from first, or 0 when it leaves the sectors used or loops; steps
    // over all chains are bounded by the sectors the file has.
    uint64_t steps = 0;
    auto chain = [&](uint32_t first) -> uint64_t {
        uint64_t length = 0;
        for (uint32_t n = first; n != kEndOfChain; n = next(n)) {
            if (n > highest || ++steps > 2 * (highest + 1))
                return 0;
            ++length;
        }
        return length;
    };
    // The directory: its first entry the root, every entry of a known type, each large
    // stream's chain as long as its size.
    std::vector<uint32_t> starts;
    const char *folder = nullptr, *extension = nullptr;
    const CompoundClass *rootClass = nullptr;
    const uint32_t firstDirectory = r.u32(0x30);
    if (chain(firstDirectory) == 0)
        return refused();
    for (uint32_t d = firstDirectory; d != kEndOfChain; d = next(d)) {
        for (size_t e = size_t((d + 1) * sector), last = e + size_t(sector); e < last; e += 128) {
            const uint8_t type = r.u8(e + 0x42);
            if (type != 0 && type != 1 && type != 2 && type != 5)
                return refused();
            if (d == firstDirectory && e == (d + 1) * sector && (type != 5 || !EntryNamed(r, e, "Root Entry")))
                return refused();
            if (d == firstDirectory && e == (d + 1) * sector)
                rootClass = ClassOf(r, e + 0x50);
            const uint64_t bytes = major == 3 ? r.u32(e + 0x78) : r.u64(e + 0x78);
            const uint32_t start = r.u32(e + 0x74);
            if ((type == 2 && bytes >= kMiniStreamCutoff) || (type == 5 && bytes > 0)) {
                if (chain(start) != (bytes + sector - 1) / sector)
                    return refused();
                starts.push_back(start);
            }
            if (type == 2 && !folder) {
                if (EntryNamed(r, e, "WordDocument"))
                    folder = "DOC", extension = "doc";
                else if (EntryNamed(r, e, "Workbook") || EntryNamed(r, e, "Book"))
                    folder = "XLS", extension = "xls";
                else if (EntryNamed(r, e, "PowerPoint Document"))
                    folder = "PPT", extension = "ppt";
                else if (EntryNamed(r, e, "__substg1.0_", true))
                    folder = "MSG", extension = "msg";
            }
        }
    }
    // Streams hold no checks: no other file may start inside and run past the end, but at a
    // stream's first sector.
    for (uint64_t from = sector;;) {
        const uint64_t at = CarveFileInside(r, from, end, false, true);
        if (at == 0)
            break;
        if (at % sector != 0 || std::find(starts.begin(), starts.end(), uint32_t(at / sector - 1)) == starts.end())
            return RefusedAt(at, end);
        from = at + 512;
    }
    CarveVerdict v = CarveVerdict::File(end);
    v.unverified = true;
    if (!folder && rootClass)
        folder = rootClass->folder, extension = rootClass->extension;
    return folder ? Named(v, folder, extension) : v;
}
