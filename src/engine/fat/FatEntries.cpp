#include "engine/fat/FatEntries.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"

#include <QChar>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace {
// Where the 13 UTF-16 characters of a long-name entry lie.
constexpr uint8_t LongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The units of the 13 at units before the first 0 (13 when none is 0), four a step.
unsigned UnitsBeforeZero(const char16_t *units)
{
    constexpr uint64_t kLow = 0x0001000100010001, kHigh = 0x8000800080008000;
    unsigned i = 0;
    for (; i < 12; i += 4) {
        uint64_t w;
        std::memcpy(&w, units + i, sizeof w);
        if ((w - kLow) & ~w & kHigh)
            break;
    }
    while (i < 13 && units[i] != 0)
        ++i;
    return i;
}

// Whether a long name ends as the extension of its short entry says: the extension's bytes
// (when not blank) begin the text after the name's last dot, blanks left out, in upper case; a
// byte "_" stands for any character and so does a character from 128 up.
bool endsWithShortExtension(const uint8_t *shortEntry, const char16_t *name, unsigned length)
{
    unsigned extLength = 3;
    while (extLength > 0 && shortEntry[8 + extLength - 1] == ' ')
        --extLength;
    if (extLength == 0)
        return true;
    unsigned dot = length;
    while (dot > 0 && name[dot - 1] != u'.')
        --dot;
    if (dot <= 1)
        return false;
    unsigned k = 0;
    for (unsigned i = dot; i < length && k < extLength; ++i) {
        const char16_t c = name[i];
        if (c == u' ')
            continue;
        const uint8_t b = shortEntry[8 + k++];
        if (b == '_' || c >= 0x80)
            continue;
        if ((c >= u'a' && c <= u'z' ? c - 32 : c) != b)
            return false;
    }
    return k == extLength;
}

// The characters below 128 a found name may not hold: 1 to 31 (0 too: it cannot end a counted
// name) and " \\ / ? * < > |.
constexpr std::array<bool, 128> kBadNameChar = [] {
    std::array<bool, 128> bad{};
    for (int c = 0; c < 32; ++c)
        bad[size_t(c)] = true;
    for (const char c : "\"\\/?*<>|")
        if (c)
            bad[size_t(uint8_t(c))] = true;
    return bad;
}();

template <typename Char>
int validName(std::basic_string_view<Char> name)
{
    for (Char ch : name) {
        const uint32_t c = uint32_t(std::make_unsigned_t<Char>(ch));
        if (c < 128 && kBadNameChar[c])
            return 0;
    }
    return 1;
}

// The bytes of a short name as BuildFatShortName keeps them: [lower][byte], with the case
// flag of the byte's part clear (0) or set (1).
struct ShortNameByteForms {
    uint8_t ansi[2][256];
    char16_t wide[2][256];
    uint8_t bad[2][256];  // 1: the 8-bit form fails the name check, 2: the UTF-16 form does
};

// Built once: the code page is fixed, and lowering through QChar is slow.
const ShortNameByteForms &ShortNameForms()
{
    static const ShortNameByteForms forms = [] {
        ShortNameByteForms t{};
        for (int i = 0; i < 256; ++i) {
            uint8_t b = uint8_t(i);
            char16_t w = AnsiToUnicode(b);
            t.ansi[0][i] = b;
            t.wide[0][i] = w;
            if (b != FatDeletedMark) {
                const char16_t l = QChar(w).toLower().unicode();
                if (l != w) {
                    const QByteArray ansi = QStringToAnsi(QString(QChar(l)));
                    if (ansi.size() == 1 && ansi[0] != '?') {
                        b = uint8_t(ansi[0]);
                        w = l;
                    }
                }
            }
            t.ansi[1][i] = b;
            t.wide[1][i] = w;
            for (int lower = 0; lower < 2; ++lower) {
                const char a = char(t.ansi[lower][i]);
                const char16_t u = t.wide[lower][i];
                t.bad[lower][i] = uint8_t((validName(std::string_view(&a, 1)) ? 0 : 1) |
                                          (validName(std::u16string_view(&u, 1)) ? 0 : 2));
            }
        }
        return t;
    }();
    return forms;
}
}

FatShortEntry DecodeFatShortEntry(const uint8_t *e)
{
    ByteReader r(e, FatDirEntryBytes);
    FatShortEntry s;
    s.attributes = r.u8(0x0B);
    s.createTime = r.u16(0x0E);
    s.createDate = r.u16(0x10);
    s.accessDate = r.u16(0x12);
    s.clusterHigh = r.u16(0x14);
    s.writeTime = r.u16(0x16);
    s.writeDate = r.u16(0x18);
    s.clusterLow = r.u16(0x1A);
    s.size = r.u32(0x1C);
    return s;
}

void BuildFatShortName(const uint8_t *entry, FatShortName &out)
{
    const ShortNameByteForms &forms = ShortNameForms();
    const uint8_t caseFlags = entry[0x0C];
    const unsigned lowerBase = (caseFlags & FatCaseLowerBase) ? 1 : 0;
    const unsigned lowerExtension = (caseFlags & FatCaseLowerExtension) ? 1 : 0;
    // Every byte is written; only those that are not blank move the end on.
    unsigned n = 0;
    unsigned bad = 0;
    auto add = [&](uint8_t b, unsigned lower) {
        out.ansi[n] = char(forms.ansi[lower][b]);
        out.wide[n] = forms.wide[lower][b];
        bad |= forms.bad[lower][b];
        n += b != ' ';
    };
    for (int i = 0; i < 8; ++i)
        add(entry[i], lowerBase);
    if (entry[8] != ' ') {
        add('.', 0);
        for (int i = 8; i < 11; ++i)
            add(entry[i], lowerExtension);
    }
    out.ansi[n] = 0;
    out.wide[n] = 0;
    out.length = uint8_t(n);
    out.deleted = n > 0 && uint8_t(out.ansi[0]) == FatDeletedMark;
    if (out.deleted) {
        out.ansi[0] = '_';
        out.wide[0] = u'_';
    }
    out.valid = !(bad & 1);
    out.wideValid = !(bad & 2);
}

bool FatBeginsWithDotPair(const uint8_t *data, size_t bytes)
{
    ByteReader r(data, bytes);
    return r.u8(0) == '.' && r.u8(1) == ' ' && r.u8(32) == '.' && r.u8(33) == '.' && r.u8(34) == ' ' && r.ok();
}

namespace {

bool ShortNameByte(uint8_t c)
{
    if (c < 0x20 || (c >= 'a' && c <= 'z'))
        return false;
    for (const char bad : "\"*+,./:;<=>?[\\]|")
        if (bad && c == uint8_t(bad))
            return false;
    return true;
}

} // namespace

bool FatHoldsDirectoryEntries(const uint8_t *data, size_t bytes)
{
    ByteReader r(data, bytes);
    for (size_t pos = 0; pos + FatDirEntryBytes <= bytes; pos += FatDirEntryBytes) {
        const uint8_t first = r.u8(pos);
        if (first == FatEndOfDirectory)
            return true;
        const uint8_t attributes = r.u8(pos + 0x0B);
        if (attributes == FatAttrLongName) {
            if (r.u8(pos + 0x0C) != 0 || r.u16(pos + 0x1A) != 0)
                return false;
            continue;
        }
        if (attributes & 0xC0)
            return false;
        const bool dot = first == '.' && (r.u8(pos + 1) == ' ' || (r.u8(pos + 1) == '.' && r.u8(pos + 2) == ' '));
        if (dot)
            continue;
        if (first != FatDeletedMark && first != 0x05 && (first == ' ' || !ShortNameByte(first)))
            return false;
        for (size_t i = 1; i < 11; ++i)
            if (!ShortNameByte(r.u8(pos + i)))
                return false;
    }
    return r.ok();
}

uint8_t FatShortNameChecksum(const uint8_t *entry)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

FatDirectoryLayout FatDirectoryLayout::Consecutive(uint64_t firstSector)
{
    FatDirectoryLayout l;
    l.kind_ = Kind::Consecutive;
    l.first_ = firstSector;
    return l;
}

FatDirectoryLayout FatDirectoryLayout::Clusters(const std::vector<uint32_t> &chain, const VolumeGeometry &geometry)
{
    FatDirectoryLayout l;
    l.kind_ = Kind::Clusters;
    l.chain_ = &chain;
    l.clusterBase_ = geometry.ClusterBaseLba;
    l.sectorsPerCluster_ = geometry.SectorsPerCluster;
    return l;
}

bool FatDirectoryLayout::SectorBefore(uint64_t sector, uint64_t &before) const
{
    switch (kind_) {
    case Kind::DiskOrder:
        if (sector == 0)
            return false;
        before = sector - 1;
        return true;
    case Kind::Consecutive:
        if (sector <= first_)
            return false;
        before = sector - 1;
        return true;
    case Kind::Clusters:
        break;
    }
    const std::vector<uint32_t> &chain = *chain_;
    const uint64_t spc = sectorsPerCluster_;
    if (spc == 0 || chain.empty())
        return false;
    auto holds = [&](size_t i, uint64_t s) {
        const uint64_t start = clusterBase_ + uint64_t(chain[i]) * spc;
        return s >= start && s - start < spc;
    };
    // The scans walk forward: look at the last place first, then the next, then everywhere.
    size_t index = chain.size();
    if (hint_ < chain.size() && holds(hint_, sector))
        index = hint_;
    else if (hint_ + 1 < chain.size() && holds(hint_ + 1, sector))
        index = hint_ + 1;
    else
        for (size_t i = 0; i < chain.size(); ++i)
            if (holds(i, sector)) {
                index = i;
                break;
            }
    if (index == chain.size())
        return false;
    hint_ = index;
    const uint64_t start = clusterBase_ + uint64_t(chain[index]) * spc;
    if (sector > start) {
        before = sector - 1;
        return true;
    }
    if (index == 0)
        return false;
    before = clusterBase_ + uint64_t(chain[index - 1]) * spc + spc - 1;
    return true;
}

bool ReadFatLongNameInRun(const uint8_t *data, size_t dataBytes, size_t entryPos, uint64_t firstSector,
                          FatSectorBeforeFn sectorBefore, char16_t *name, unsigned *length)
{
    name[0] = 0;
    if (length)
        *length = 0;
    if (!data || entryPos % FatDirEntryBytes != 0 || entryPos > dataBytes || dataBytes - entryPos < FatDirEntryBytes)
        return true;
    const uint8_t *shortEntry = data + entryPos;
    // Most entries have no long name: the entry before is not a long-name entry.
    if (entryPos >= FatDirEntryBytes && (shortEntry - FatDirEntryBytes)[0x0B] != FatAttrLongName)
        return true;
    const bool shortDeleted = shortEntry[0] == FatDeletedMark;
    const uint8_t checksum = FatShortNameChecksum(shortEntry);

    // Entries are whole inside their buffer: positions and sizes are multiples of 32.
    const uint8_t *buf = data;
    size_t pos = entryPos;
    uint64_t bufSector = firstSector;
    unsigned n = 0;
    unsigned k = 0;
    uint8_t setChecksum = 0;
    bool live = false;
    auto none = [&] {
        name[0] = 0;
        return true;
    };
    auto complete = [&] {
        name[n] = 0;
        if (length)
            *length = n;
        return false;
    };
    for (;;) {
        if (pos < FatDirEntryBytes) {
            // The entries before lie in the directory's previous sector.
            FatDirSector before;
            if (!sectorBefore || !sectorBefore(bufSector, before) || !before.data || before.bytes < FatDirEntryBytes
                || before.bytes % FatDirEntryBytes != 0)
                break;
            buf = before.data;
            pos = before.bytes;
            bufSector = before.number;
        }
        pos -= FatDirEntryBytes;
        const uint8_t *e = buf + pos;
        const uint8_t first = e[0];
        if (e[0x0B] != FatAttrLongName || first == FatEndOfDirectory)
            break;
        const bool entryLive = first != FatDeletedMark;
        if (k == 0) {
            setChecksum = e[0x0D];
            live = entryLive;
            // Long-name entries of another name (left over before a reused short entry).
            if (!shortDeleted && setChecksum != checksum)
                return none();
        } else if (e[0x0D] != setChecksum || entryLive != live) {
            break;
        }
        if (live && (first & 0x1F) != k + 1)
            break;
        ++k;
        if (std::endian::native == std::endian::little && n + 13 <= FatLongNameMax) {
            // The entry's 13 units copied as they lie, then cut at the first 0.
            char16_t *at = name + n;
            std::memcpy(at, e + 1, 10);
            std::memcpy(at + 5, e + 14, 12);
            std::memcpy(at + 11, e + 28, 4);
            const unsigned units = UnitsBeforeZero(at);
            n += units;
            if (units < 13)
                return n > 0 ? complete() : none();
            if (n == FatLongNameMax)
                return complete();
        } else {
            for (uint8_t off : LongNameOffsets) {
                const char16_t c = char16_t(e[off] | (e[off + 1] << 8));
                if (c == 0)
                    return n > 0 ? complete() : none();
                name[n++] = c;
                if (n == FatLongNameMax)
                    return complete();
            }
        }
        if (live && (first & 0x40))
            return complete();
    }
    name[n] = 0;
    // A live name ends at its mark; only a deleted one may end where its entries end, and only
    // when it ends as its short name does: entries taken by a later name may have left its head.
    if (!live && n > 0 && n % 13 == 0 && endsWithShortExtension(shortEntry, name, n))
        return complete();
    return none();
}

bool ReadFatLongName(const void *sector, char16_t *name, uint16_t entryOffset, uint64_t sectorNumber,
                     FatSectorBeforeFn sectorBefore)
{
    return ReadFatLongNameInRun(static_cast<const uint8_t *>(sector), FatDirSectorBytes, entryOffset, sectorNumber,
                                sectorBefore, name);
}

int IsValidRecoveredName(std::u16string_view name) { return validName(name); }
int IsValidRecoveredName(std::string_view name) { return validName(name); }
int IsValidRecoveredName(const char16_t *name) { return name ? validName(std::u16string_view(name)) : 1; }
int IsValidRecoveredName(const char *name) { return name ? validName(std::string_view(name)) : 1; }
int IsValidRecoveredName(const QString &name)
{
    return validName(std::u16string_view(reinterpret_cast<const char16_t *>(name.utf16()), size_t(name.size())));
}
