// The validators of containers: Matroska and WebM files, RAR archives of versions 4 and 5.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <string_view>

using namespace CarveSpan;

namespace {

// The first sector start in [512, reach) of the span that holds signature, or 0: a refusal
// leaves a file of the same kind there to be tried.
uint64_t SignatureInside(const ByteReader &r, uint64_t reach, std::string_view signature)
{
    const size_t stop = size_t(std::min<uint64_t>(reach, r.size()));
    for (size_t at = kBlock; at + signature.size() <= stop; at += kBlock)
        if (Same(r.data() + at, signature))
            return at;
    return 0;
}

uint32_t Crc32(const ByteReader &r, size_t at, size_t bytes) { return uint32_t(libdeflate_crc32(0, r.data() + at, bytes)); }

// A walk that broke off: the part it confirmed, marked partial, when that holds what the kind
// is for and the walk looked no more than four times as far (a chain of such starts stays
// linear); else a refusal of what it looked at.
CarveVerdict CutAt(const ByteReader &r, uint64_t confirmed, bool holds, uint64_t looked, std::string_view signature)
{
    if (!holds || looked / 4 > confirmed) {
        looked = std::max<uint64_t>(looked, kBlock);
        return RefusedAt(SignatureInside(r, looked, signature), looked);
    }
    CarveVerdict v = CarveVerdict::File(confirmed);
    v.kind = CarveVerdict::Partial;
    return v;
}

}  // namespace

// ---- Matroska, WebM -------------------------------------------------------------------------

namespace {

constexpr uint32_t kEbmlHeader = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675, kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE, kTrackNumber = 0xD7, kDocType = 0x4282, kEbmlReadVersion = 0x42F7;
constexpr uint32_t kEbmlMaxIdLength = 0x42F2, kEbmlMaxSizeLength = 0x42F3;
constexpr uint32_t kCrc32Element = 0xBF, kVoid = 0xEC, kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlockElement = 0xA1;
constexpr uint64_t kUnknownSize = ~uint64_t(0);
constexpr size_t kMaxEbmlHeader = 256;
constexpr size_t kMaxTracks = 128;

// The elements a segment holds at its top level.
constexpr uint32_t kTopLevel[] = {0x114D9B74, 0x1549A966, kTracks,    kCluster,      0x1C53BB6B,
                                  0x1941A469, 0x1043A770, 0x1254C367, kVoid, kCrc32Element};
// The elements a cluster holds.
constexpr uint32_t kClusterChildren[] = {0xE7, 0x5854, 0xA7, 0xAB, kSimpleBlock, kBlockGroup, 0xAF, kVoid, kCrc32Element};

template <size_t N>
bool OneOf(uint32_t id, const uint32_t (&ids)[N])
{
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

struct Element {
    uint32_t id = 0;
    uint64_t size = 0;     // kUnknownSize when the element does not state it
    size_t header = 0;     // the bytes of its ID and size
};

enum class Got { Ok, Short, Bad };

// An EBML number at at: its length from the marker bit of its first byte (1 to 8), the value
// without the marker; allOnes when every value bit is set.
Got Vint(ByteReader &r, size_t at, uint64_t &value, size_t &length, bool &allOnes)
{
    if (!r.has(at, 1))
        return Got::Short;
    const uint8_t first = r.u8(at);
    if (first == 0)
        return Got::Bad;
    length = size_t(__builtin_clz(uint32_t(first)) - 23);
    if (!r.has(at, length))
        return Got::Short;
    const uint8_t mask = uint8_t(0xFF >> length);
    value = first & mask;
    allOnes = value == mask;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = r.u8(at + i);
        value = value << 8 | b;
        allOnes &= b == 0xFF;
    }
    return Got::Ok;
}

// The header of the element at at: an ID of 1 to 4 bytes, not all zeros or ones, then its size.
Got ElementAt(ByteReader &r, size_t at, Element &e)
{
    if (!r.has(at, 1))
        return Got::Short;
    const uint8_t first = r.u8(at);
    if (first < 0x10)
        return Got::Bad;
    const size_t idLength = first >= 0x80 ? 1 : first >= 0x40 ? 2 : first >= 0x20 ? 3 : 4;
    if (!r.has(at, idLength))
        return Got::Short;
    uint32_t id = 0;
    for (size_t i = 0; i < idLength; ++i)
        id = id << 8 | r.u8(at + i);
    const uint32_t bits = (uint32_t(1) << (7 * idLength)) - 1;
    if ((id & bits) == 0 || (id & bits) == bits)
        return Got::Bad;
    uint64_t size = 0;
    size_t sizeLength = 0;
    bool unknown = false;
    const Got got = Vint(r, at + idLength, size, sizeLength, unknown);
    if (got != Got::Ok)
        return got;
    e.id = id;
    e.size = unknown ? kUnknownSize : size;
    e.header = idLength + sizeLength;
    return Got::Ok;
}

// The walk of one Matroska file: the tracks the Tracks element names, checked in each block.
struct MatroskaWalk {
    ByteReader &r;
    std::array<uint64_t, kMaxTracks> tracks{};
    size_t trackCount = 0;

    // The children of the element whose data is [from, to): each of known size, filling it
    // exactly, of the IDs allowed (any when null); a CRC-32 element first holds the CRC of the
    // rest. visit(child, dataAt) checks a child further.
    template <typename Visit>
    bool Children(size_t from, size_t to, const uint32_t *allowed, size_t allowedCount, Visit &&visit)
    {
        for (size_t at = from; at < to;) {
            Element e;
            if (ElementAt(r, at, e) != Got::Ok || e.size == kUnknownSize || e.header > to - at || e.size > to - at - e.header)
                return false;
            if (allowed && std::find(allowed, allowed + allowedCount, e.id) == allowed + allowedCount)
                return false;
            const size_t data = at + e.header, end = data + size_t(e.size);
            if (e.id == kCrc32Element) {
                if (at != from || e.size != 4 || Crc32(r, end, to - end) != r.u32(data))
                    return false;
            } else if (!visit(e, data)) {
                return false;
            }
            at = end;
        }
        return true;
    }

    bool Any(size_t from, size_t to)
    {
        return Children(from, to, nullptr, 0, [](const Element &, size_t) { return true; });
    }

    // A block's track number is one the Tracks element named (when it came first).
    bool BlockTrack(size_t data, uint64_t size)
    {
        uint64_t track = 0;
        size_t length = 0;
        bool ones = false;
        if (Vint(r, data, track, length, ones) != Got::Ok || ones || size < length + 3)
            return false;
        return trackCount == 0 || std::find(tracks.begin(), tracks.begin() + trackCount, track) != tracks.begin() + trackCount;
    }

    bool ClusterChild(const Element &e, size_t data)
    {
        if (e.id == kSimpleBlock)
            return BlockTrack(data, e.size);
        if (e.id == kBlockGroup)
            return Children(data, data + size_t(e.size), nullptr, 0, [&](const Element &c, size_t at) {
                return c.id != kBlockElement || BlockTrack(at, c.size);
            });
        return true;
    }

    // The data of a top-level element of known size, [data, end).
    bool TopLevel(uint32_t id, size_t data, size_t end)
    {
        if (id == kVoid)
            return true;
        if (id == kCrc32Element)
            return end - data == 4;
        if (id == kCluster)
            return Children(data, end, kClusterChildren, std::size(kClusterChildren),
                            [&](const Element &e, size_t at) { return ClusterChild(e, at); });
        if (id == kTracks)
            return Children(data, end, nullptr, 0, [&](const Element &e, size_t at) {
                if (e.id != kTrackEntry)
                    return true;
                return Children(at, at + size_t(e.size), nullptr, 0, [&](const Element &t, size_t v) {
                    if (t.id == kTrackNumber && t.size >= 1 && t.size <= 8 && trackCount < kMaxTracks)
                        tracks[trackCount++] = r.uN(v, size_t(t.size));
                    return true;
                });
            });
        return Any(data, end);
    }
};

}  // namespace

// The EBML header, its DocType "matroska" or "webm", then the segment's top-level elements,
// each of a known ID and bounded size, clusters and their blocks walked, CRC-32 elements
// checked. A segment of known size ends the file; one of unknown size (a live stream) ends
// after its last element where no element follows. A walk that breaks off is cut after the
// last element confirmed (by its CRC or by a sound element after it), marked partial.
CarveVerdict ValidateMatroska(ByteReader r, bool final)
{
    constexpr std::string_view kSignature("\x1A\x45\xDF\xA3");
    Element head;
    const Got got = ElementAt(r, 0, head);
    if (got == Got::Short)
        return Short(r, 16, final);
    if (got != Got::Ok || head.id != kEbmlHeader || head.size == kUnknownSize || head.size > kMaxEbmlHeader)
        return CarveVerdict::Fail();
    const size_t headEnd = head.header + size_t(head.size);
    if (!r.has(0, headEnd + 12))
        return Short(r, headEnd + 12, final);
    MatroskaWalk walk{r};
    std::string_view docType;
    bool sound = walk.Children(head.header, headEnd, nullptr, 0, [&](const Element &e, size_t data) {
        const uint64_t v = e.size >= 1 && e.size <= 8 ? r.uN(data, size_t(e.size)) : 0;
        if (e.id == kDocType)
            docType = std::string_view(reinterpret_cast<const char *>(r.data() + data), size_t(e.size));
        else if (e.id == kEbmlReadVersion)
            return v == 1;
        else if (e.id == kEbmlMaxIdLength)
            return v == 4;
        else if (e.id == kEbmlMaxSizeLength)
            return v >= 1 && v <= 8;
        return true;
    });
    while (!docType.empty() && docType.back() == '\0')
        docType.remove_suffix(1);
    const bool webm = docType == "webm";
    if (!sound || (!webm && docType != "matroska"))
        return CarveVerdict::Fail();
    Element segment;
    if (ElementAt(r, headEnd, segment) != Got::Ok || segment.id != kSegment)
        return CarveVerdict::Fail();
    const bool known = segment.size != kUnknownSize;
    const uint64_t segmentEnd = known ? headEnd + segment.header + segment.size : 0;
    if (known && segmentEnd > kMaxCarvedBytes)
        return CarveVerdict::Refused(headEnd);
    auto named = [&](CarveVerdict v) { return webm ? Named(v, "WEBM", "webm") : Named(v, "MKV", "mkv"); };
    uint64_t pos = headEnd + segment.header;
    uint64_t confirmed = 0;          // the end of the last element confirmed
    uint64_t clusters = 0, confirmedClusters = 0;
    uint64_t looked = pos;           // how far the walk has looked
    uint64_t lastStart = pos;        // where the last top-level element starts
    // The walk broke off at pos: the part confirmed, when it holds a cluster.
    auto cut = [&]() {
        const CarveVerdict v = CutAt(r, confirmed, confirmedClusters > 0, std::max(looked, pos), kSignature);
        return v.kind == CarveVerdict::Partial ? named(v) : v;
    };
    // A stream of unknown size ends at pos when what follows is no element: zeros to the end
    // of its sector (a file's slack), or at a sector start the end of the range, a sector of
    // zeros or another file. Other bytes are where it broke off (its last element may have run
    // into another file's data).
    auto ended = [&]() {
        if (clusters == 0)
            return cut();
        const uint64_t sectorEnd = (pos / kBlock + 1) * kBlock;
        const uint64_t look = pos % kBlock ? sectorEnd : pos + kBlock;
        if (look > r.size() && !final)
            return Short(r, look, final);
        const size_t stop = size_t(std::min<uint64_t>(look, r.size()));
        bool slack = true;
        for (size_t i = size_t(pos); i < stop && slack; ++i)
            slack = r.data()[i] == 0;
        // A last element no CRC confirmed that runs over a sector of zeros ran past where the
        // stream broke off.
        bool zeroSector = false;
        for (uint64_t at = (lastStart + kBlock - 1) / kBlock * kBlock; confirmed < pos && at + kBlock <= pos && !zeroSector;
             at += kBlock)
            zeroSector = ZeroBlock(r, size_t(at));
        if (!zeroSector && (pos >= r.size() || slack ||
                            (pos % kBlock == 0 && MatchCarveSignature(r.data() + pos, r.size() - size_t(pos)))))
            return named(CarveVerdict::File(pos));
        return cut();
    };
    for (;;) {
        if (known && pos == segmentEnd) {
            if (clusters == 0)
                return CarveVerdict::Refused(pos);
            return named(Done(r, pos, final));
        }
        Element e;
        const Got at = ElementAt(r, size_t(pos), e);
        if (at == Got::Short) {
            if (!final)
                return Short(r, pos + 16, final);
            return known ? cut() : ended();
        }
        if (at == Got::Bad || !OneOf(e.id, kTopLevel) || (e.size == kUnknownSize && e.id != kCluster))
            return known ? cut() : ended();
        const uint64_t data = pos + e.header;
        if (e.size != kUnknownSize && (e.size > kMaxCarvedBytes - data || (known && data + e.size > segmentEnd)))
            return cut();
        // A sound header after an element confirms it.
        confirmed = pos;
        confirmedClusters = clusters;
        uint64_t end = 0;
        if (e.size == kUnknownSize) {
            // A cluster of unknown size ends where a top-level element or the stream does.
            for (end = data;;) {
                Element c;
                if (known && end == segmentEnd)
                    break;
                const Got child = ElementAt(r, size_t(end), c);
                if (child == Got::Short) {
                    if (!final)
                        return Short(r, end + 16, final);
                    break;
                }
                // What is no child ends it (a top-level element, or where the stream stops):
                // the walk above decides which.
                if (child != Got::Ok || !OneOf(c.id, kClusterChildren))
                    break;
                if (c.size == kUnknownSize || c.size > kMaxCarvedBytes - end - c.header)
                    return cut();
                const uint64_t childEnd = end + c.header + c.size;
                looked = std::max(looked, childEnd);
                if (known && childEnd > segmentEnd)
                    return cut();
                if (childEnd > r.size()) {
                    if (!final)
                        return Short(r, childEnd, final);
                    return cut();
                }
                if (c.id != kCrc32Element && !walk.ClusterChild(c, size_t(end + c.header)))
                    return cut();
                end = childEnd;
            }
        } else {
            end = data + e.size;
            looked = std::max(looked, end);
            if (end > r.size()) {
                if (!final)
                    return Short(r, end, final);
                return cut();
            }
            if (!walk.TopLevel(e.id, size_t(data), size_t(end)))
                return cut();
            // An element that opens with a CRC-32 of its data is confirmed by it.
            Element first;
            if (e.size >= 6 && ElementAt(r, size_t(data), first) == Got::Ok && first.id == kCrc32Element) {
                confirmed = end;
                confirmedClusters = clusters + (e.id == kCluster);
            }
        }
        clusters += e.id == kCluster;
        lastStart = pos;
        pos = end;
    }
}

// ---- RAR ------------------------------------------------------------------------------------

namespace {

// What the walk of an archive's blocks keeps: where the last block confirmed ends (by the
// header after it, or its stored data's CRC), and how many file blocks lie before that.
struct RarWalk {
    uint64_t confirmed = 0;
    uint64_t files = 0, confirmedFiles = 0;

    // A sound header at pos confirms the block before it.
    void HeaderAt(uint64_t pos)
    {
        confirmed = pos;
        confirmedFiles = files;
    }

    // The walk broke off at reach: the part confirmed when it holds a file.
    CarveVerdict Cut(const ByteReader &r, uint64_t reach, std::string_view signature) const
    {
        return CutAt(r, confirmed, confirmedFiles > 0, reach, signature);
    }
};

constexpr uint8_t kRar4Main = 0x73, kRar4File = 0x74, kRar4NewSub = 0x7A, kRar4End = 0x7B;
constexpr uint16_t kRar4LongBlock = 0x8000, kRar4Large = 0x0100, kRar4Split = 0x0003, kRar4Encrypted = 0x0004;
constexpr uint16_t kRar4HeadersEncrypted = 0x0080;
constexpr uint8_t kRar4Stored = 0x30;

}  // namespace

// The marker, the main header, then blocks each with the low 16 bits of its header's CRC32, to
// the end-of-archive block. Stored files' data is checked against their CRC.
CarveVerdict ValidateRar4(ByteReader r, bool final)
{
    constexpr std::string_view kSignature("Rar!\x1A\x07\x00", 7);
    if (!r.has(0, 7 + 13))
        return Short(r, 7 + 13, final);
    if (!At(r, 0, kSignature))
        return CarveVerdict::Fail();
    RarWalk walk;
    uint64_t pos = 7;
    for (bool first = true;; first = false) {
        if (!r.has(size_t(pos), 7))
            return final ? walk.Cut(r, pos, kSignature) : Short(r, pos + 7, final);
        const size_t at = size_t(pos);
        const uint8_t type = r.u8(at + 2);
        const uint16_t flags = r.u16(at + 3), size = r.u16(at + 5);
        if (size < 7 || type < kRar4Main || type > kRar4End || first != (type == kRar4Main))
            return first ? CarveVerdict::Fail() : walk.Cut(r, pos, kSignature);
        if (!r.has(at, size))
            return final ? walk.Cut(r, pos, kSignature) : Short(r, pos + size, final);
        if ((Crc32(r, at + 2, size - 2u) & 0xFFFF) != r.u16(at))
            return first ? CarveVerdict::Fail() : walk.Cut(r, pos, kSignature);
        if (first && (size < 13 || (flags & kRar4HeadersEncrypted)))
            return CarveVerdict::Fail();
        walk.HeaderAt(pos);
        uint64_t data = 0;
        if (flags & kRar4LongBlock) {
            if (size < 11)
                return walk.Cut(r, pos, kSignature);
            data = r.u32(at + 7);
        }
        bool stored = false;
        if (type == kRar4File || type == kRar4NewSub) {
            const size_t fixed = (flags & kRar4Large) ? 40 : 32;
            if (size < fixed || fixed + r.u16(at + 26) > size || !(flags & kRar4LongBlock))
                return walk.Cut(r, pos, kSignature);
            if (flags & kRar4Large)
                data |= uint64_t(r.u32(at + 32)) << 32;
            walk.files += type == kRar4File;
            stored = type == kRar4File && r.u8(at + 25) == kRar4Stored && !(flags & (kRar4Split | kRar4Encrypted)) && data == r.u32(at + 11) &&
                     !(flags & kRar4Large);
        }
        if (pos + size > kMaxCarvedBytes || data > kMaxCarvedBytes - pos - size)
            return walk.Cut(r, pos, kSignature);
        const uint64_t end = pos + size + data;
        if (type == kRar4End)
            return Named(Done(r, end, final), "RAR", "rar");
        if (stored) {
            if (end > r.size())
                return final ? walk.Cut(r, end, kSignature) : Short(r, end, final);
            if (Crc32(r, at + size, size_t(data)) != r.u32(at + 16))
                return walk.Cut(r, end, kSignature);
            walk.HeaderAt(end);
        }
        pos = end;
    }
}

namespace {

constexpr uint64_t kRar5Main = 1, kRar5File = 2, kRar5Service = 3, kRar5Encryption = 4, kRar5End = 5;
constexpr uint64_t kRar5Extra = 0x0001, kRar5Data = 0x0002, kRar5Split = 0x0018;
constexpr uint64_t kRar5HasTime = 0x0002, kRar5HasCrc = 0x0004;
constexpr uint64_t kRar5EncryptionRecord = 1;
constexpr uint64_t kRar5MaxHeader = uint64_t(2) << 20;

// A RAR 5 number at at, below end: 7 bits a byte, low first, the high bit set on all but the
// last; at most 10 bytes. at moves past it; false when it does not end by end.
bool Rar5Vint(ByteReader &r, size_t &at, size_t end, uint64_t &value)
{
    value = 0;
    for (size_t i = 0; i < 10 && at < end && r.has(at, 1); ++i) {
        const uint8_t b = r.u8(at++);
        if (i == 9 && b > 1)
            return false;
        value |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            return true;
    }
    return false;
}

}  // namespace

// The signature, then blocks each with the CRC32 of its header, its size, type, flags and
// extra and data sizes, the main header first, to the end-of-archive block. Stored files' data
// is checked against their CRC; an archive whose headers are encrypted is not taken.
CarveVerdict ValidateRar5(ByteReader r, bool final)
{
    constexpr std::string_view kSignature("Rar!\x1A\x07\x01\x00", 8);
    if (!r.has(0, 8 + 8))
        return Short(r, 8 + 8, final);
    if (!At(r, 0, kSignature))
        return CarveVerdict::Fail();
    RarWalk walk;
    uint64_t pos = 8;
    for (bool first = true;; first = false) {
        auto broken = [&](uint64_t reach) { return first ? CarveVerdict::Fail() : walk.Cut(r, reach, kSignature); };
        if (!r.has(size_t(pos), 7))
            return final ? walk.Cut(r, pos, kSignature) : Short(r, pos + 7, final);
        size_t at = size_t(pos) + 4;
        uint64_t headerSize = 0;
        if (!Rar5Vint(r, at, size_t(pos) + 7, headerSize) || headerSize == 0 || headerSize > kRar5MaxHeader)
            return broken(pos);
        const uint64_t headerEnd = at + headerSize;
        if (headerEnd > kMaxCarvedBytes)
            return broken(pos);
        if (headerEnd > r.size())
            return final ? walk.Cut(r, pos, kSignature) : Short(r, headerEnd, final);
        const size_t end = size_t(headerEnd);
        if (Crc32(r, size_t(pos) + 4, end - size_t(pos) - 4) != r.u32(size_t(pos)))
            return broken(pos);
        uint64_t type = 0, flags = 0, extra = 0, data = 0;
        if (!Rar5Vint(r, at, end, type) || !Rar5Vint(r, at, end, flags) ||
            ((flags & kRar5Extra) && !Rar5Vint(r, at, end, extra)) || ((flags & kRar5Data) && !Rar5Vint(r, at, end, data)) ||
            extra > end - at || type < kRar5Main || type > kRar5End)
            return broken(pos);
        // Headers past an encryption header are not read.
        if (type == kRar5Encryption)
            return CarveVerdict::Refused(headerEnd);
        if (first != (type == kRar5Main))
            return broken(pos);
        walk.HeaderAt(pos);
        bool stored = false;
        uint32_t crc = 0;
        if (type == kRar5File || type == kRar5Service) {
            uint64_t fileFlags = 0, unpacked = 0, attributes = 0, compression = 0, host = 0, name = 0;
            if (!Rar5Vint(r, at, end, fileFlags) || !Rar5Vint(r, at, end, unpacked) || !Rar5Vint(r, at, end, attributes))
                return walk.Cut(r, pos, kSignature);
            at += (fileFlags & kRar5HasTime) ? 4 : 0;
            if ((fileFlags & kRar5HasCrc) && at + 4 <= end)
                crc = r.u32(at);
            at += (fileFlags & kRar5HasCrc) ? 4 : 0;
            if (at > end || !Rar5Vint(r, at, end, compression) || !Rar5Vint(r, at, end, host) ||
                !Rar5Vint(r, at, end, name) || name > end - at || at + name > end - extra)
                return walk.Cut(r, pos, kSignature);
            // The extra area's records, each its size then its type: an encrypted file's data
            // is not what its CRC covers.
            bool encrypted = false;
            for (size_t x = end - size_t(extra); x < end;) {
                uint64_t recordSize = 0, recordType = 0;
                size_t y = x;
                if (!Rar5Vint(r, y, end, recordSize) || recordSize == 0 || recordSize > end - y)
                    return walk.Cut(r, pos, kSignature);
                const size_t next = y + size_t(recordSize);
                if (!Rar5Vint(r, y, next, recordType))
                    return walk.Cut(r, pos, kSignature);
                encrypted |= recordType == kRar5EncryptionRecord;
                x = next;
            }
            walk.files += type == kRar5File;
            stored = type == kRar5File && (fileFlags & kRar5HasCrc) && (compression >> 7 & 7) == 0 && !encrypted &&
                     !(flags & kRar5Split) && unpacked == data;
        }
        if (data > kMaxCarvedBytes - headerEnd)
            return walk.Cut(r, pos, kSignature);
        const uint64_t blockEnd = headerEnd + data;
        if (type == kRar5End)
            return Named(Done(r, blockEnd, final), "RAR", "rar");
        if (stored) {
            if (blockEnd > r.size())
                return final ? walk.Cut(r, blockEnd, kSignature) : Short(r, blockEnd, final);
            if (Crc32(r, end, size_t(data)) != crc)
                return walk.Cut(r, blockEnd, kSignature);
            walk.HeaderAt(blockEnd);
        }
        pos = blockEnd;
    }
}
