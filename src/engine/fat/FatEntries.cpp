#include "engine/fat/FatEntries.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"

#include <cstring>
#include <vector>

namespace {
// Where the 13 UTF-16 characters of a long-name entry lie.
constexpr uint8_t LongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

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

template <typename Char>
int validName(std::basic_string_view<Char> name)
{
    for (Char ch : name) {
        const uint32_t c = uint32_t(std::make_unsigned_t<Char>(ch));
        // 0 cannot end a counted name: a name holding one is not usable.
        if (c < 32)
            return 0;
        switch (c) {
        case '"': case '\\': case '/': case '?': case '*': case '<': case '>': case '|':
            return 0;
        default:
            break;
        }
    }
    return 1;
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
    unsigned n = 0;
    auto add = [&](uint8_t b, bool lower) {
        char16_t w = AnsiToUnicode(b);
        if (lower && b != FatDeletedMark) {
            const char16_t l = QChar(w).toLower().unicode();
            if (l != w) {
                const QByteArray ansi = QStringToAnsi(QString(QChar(l)));
                if (ansi.size() == 1 && ansi[0] != '?') {
                    b = uint8_t(ansi[0]);
                    w = l;
                }
            }
        }
        out.ansi[n] = char(b);
        out.wide[n] = w;
        ++n;
    };
    const uint8_t caseFlags = entry[0x0C];
    for (int i = 0; i < 8; ++i)
        if (entry[i] != ' ')
            add(entry[i], (caseFlags & FatCaseLowerBase) != 0);
    if (entry[8] != ' ') {
        add('.', false);
        for (int i = 8; i < 11; ++i)
            if (entry[i] != ' ')
                add(entry[i], (caseFlags & FatCaseLowerExtension) != 0);
    }
    out.ansi[n] = 0;
    out.wide[n] = 0;
    out.length = uint8_t(n);
    out.deleted = n > 0 && uint8_t(out.ansi[0]) == FatDeletedMark;
    if (out.deleted) {
        out.ansi[0] = '_';
        out.wide[0] = u'_';
    }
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
                          FatSectorBeforeFn sectorBefore, char16_t *name)
{
    name[0] = 0;
    if (!data || entryPos % FatDirEntryBytes != 0 || entryPos > dataBytes || dataBytes - entryPos < FatDirEntryBytes)
        return true;
    const uint8_t *shortEntry = data + entryPos;
    const bool shortDeleted = shortEntry[0] == FatDeletedMark;
    const uint8_t checksum = FatShortNameChecksum(shortEntry);

    ByteReader buf(data, dataBytes);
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
    for (;;) {
        if (pos < FatDirEntryBytes) {
            // The entries before lie in the directory's previous sector.
            FatDirSector before;
            if (!sectorBefore || !sectorBefore(bufSector, before) || !before.data || before.bytes < FatDirEntryBytes
                || before.bytes % FatDirEntryBytes != 0)
                break;
            buf = ByteReader(before.data, before.bytes);
            pos = before.bytes;
            bufSector = before.number;
        }
        pos -= FatDirEntryBytes;
        ByteReader e = buf.sub(pos, FatDirEntryBytes);
        const uint8_t first = e.u8(0);
        if (e.u8(0x0B) != FatAttrLongName || first == FatEndOfDirectory)
            break;
        const bool entryLive = first != FatDeletedMark;
        if (k == 0) {
            setChecksum = e.u8(0x0D);
            live = entryLive;
            // Long-name entries of another name (left over before a reused short entry).
            if (!shortDeleted && setChecksum != checksum)
                return none();
        } else if (e.u8(0x0D) != setChecksum || entryLive != live) {
            break;
        }
        if (live && (first & 0x1F) != k + 1)
            break;
        ++k;
        for (uint8_t off : LongNameOffsets) {
            const char16_t c = char16_t(e.u16(off));
            if (c == 0)
                return n > 0 ? false : none();
            name[n++] = c;
            name[n] = 0;
            if (n == FatLongNameMax)
                return false;
        }
        if (live && (first & 0x40))
            return false;
    }
    // A live name ends at its mark; only a deleted one may end where its entries end, and only
    // when it ends as its short name does: entries taken by a later name may have left its head.
    if (!live && n > 0 && n % 13 == 0 && endsWithShortExtension(shortEntry, name, n))
        return false;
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
