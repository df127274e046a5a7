// The validators of archives: ZIP (and the kinds built on it) and GZIP.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"
#include "engine/ZipRecords.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <string_view>

using namespace CarveSpan;

// ---- ZIP ------------------------------------------------------------------------------------

namespace {

bool NameIs(ByteReader &r, size_t at, size_t length, std::string_view name)
{
    return length == name.size() && At(r, at, name);
}

bool NameStarts(ByteReader &r, size_t at, size_t length, std::string_view prefix)
{
    return length > prefix.size() && At(r, at, prefix);
}

// The bytes of the span from at on (at lies inside it).
ByteReader From(ByteReader &r, size_t at) { return r.sub(at, r.size() - at); }

// A local entry the walk passed: where its header, data and end lie, and what its CRC covers.
struct ZipEntry {
    size_t header = 0, data = 0, end = 0;
    uint64_t packed = 0, unpacked = 0;
    uint32_t crc = 0;
    uint16_t method = 0, flags = 0;
};

// Bytes one archive's CRCs are checked over at most; past them an entry counts as one whose
// method gives no check.
constexpr uint64_t kMaxCheckedBytes = uint64_t(1) << 30;

// 1: the entry's bytes give its CRC; 0: they do not; -1: nothing to check (its method, its
// encryption, or the budget spent).
int EntryCrcHolds(ByteReader &r, const ZipEntry &e, uint64_t &budget)
{
    if ((e.flags & 1) || !(e.method == 0 || e.method == 8) || e.unpacked > budget)
        return -1;
    if (e.packed > r.size() || !r.has(e.data, size_t(e.packed)))
        return 0;
    budget -= e.unpacked;
    const uint8_t *p = r.data() + e.data;
    if (e.method == 0)
        return e.packed == e.unpacked && libdeflate_crc32(0, p, size_t(e.packed)) == e.crc ? 1 : 0;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return -1;
    z.next_in = const_cast<Bytef *>(p);
    z.avail_in = uInt(e.packed);
    std::array<uint8_t, 32768> out;
    uint32_t crc = 0;
    uint64_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK && produced <= e.unpacked) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        const size_t made = out.size() - z.avail_out;
        crc = libdeflate_crc32(crc, out.data(), made);
        produced += made;
    }
    const bool holds = status == Z_STREAM_END && produced == e.unpacked && crc == e.crc && z.total_in == e.packed;
    inflateEnd(&z);
    return holds ? 1 : 0;
}

// The archive cut after its last sound entry: the entries from the first on whose CRC holds,
// or whose method gives none but another header follows (lastFollowed: the last one's too).
// Without a directory stream readers (7z, bsdtar, zip -FF) still open it; without an entry
// checked there is nothing to keep.
CarveVerdict SoundPrefix(ByteReader &r, const std::vector<ZipEntry> &entries, bool lastFollowed, size_t reach)
{
    uint64_t budget = kMaxCheckedBytes;
    size_t end = 0;
    bool checked = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const int holds = EntryCrcHolds(r, entries[i], budget);
        if (holds == 0 || (holds < 0 && i + 1 == entries.size() && !lastFollowed))
            break;
        checked |= holds > 0;
        end = entries[i].end;
    }
    if (!checked)
        return CarveVerdict::Refused(std::max(reach, end));
    return CarveVerdict{CarveVerdict::Partial, end, nullptr, nullptr, {}};
}

// Where the data of an entry whose sizes follow it stops holding, short of the span's end: its
// deflated bytes no longer inflate, its bzip2 stream breaks, either ends with no descriptor
// after it; data longer than the local header states. The span's size when it may go on.
size_t StreamedDataBreak(ByteReader &r, const ZipEntry &e, const ZipLocalHeader &header)
{
    const size_t size = r.size();
    // Room for a descriptor past the end found.
    auto past = [&](uint64_t end) { return end + 24 < size ? size_t(end) : size; };
    if (header.compressedSize != 0 && header.compressedSize != 0xFFFFFFFFu)
        return past(e.data + header.compressedSize);
    if (e.method == 12) {
        // A bzip2 stream's own walk: where it ends, or broke.
        const CarveVerdict v = ValidateBzip2(r.sub(e.data, size - e.data), false);
        if (v.kind == CarveVerdict::NeedMore)
            return size;
        return v.kind == CarveVerdict::Whole ? past(e.data + v.length) : size_t(e.data + v.length);
    }
    if (e.method != 8)
        return size;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return size;
    z.next_in = const_cast<Bytef *>(r.data() + e.data);
    z.avail_in = uInt(std::min<size_t>(size - e.data, UINT32_MAX));
    std::array<uint8_t, 32768> out;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        status = inflate(&z, Z_NO_FLUSH);
    }
    const uint64_t stop = e.data + z.total_in;
    inflateEnd(&z);
    if (status == Z_BUF_ERROR && stop >= size)
        return size;
    return status == Z_STREAM_END ? past(stop) : size_t(stop);
}

// The walk of ValidateZip; reach: how far its chain of local headers went. Local headers,
// data descriptors, the directory and the end record must agree, and every entry's CRC hold;
// else the archive is the prefix of its sound entries.
CarveVerdict ZipWalk(ByteReader &r, bool final, size_t &reach)
{
    size_t pos = 0;
    uint32_t members = 0;
    bool contentTypes = false, word = false, excel = false, powerpoint = false, manifest = false, android = false;
    const char *mimeFolder = nullptr, *mimeExtension = nullptr;
    std::vector<ZipEntry> entries;
    auto named = [&](CarveVerdict v) {
        if (mimeFolder)
            return Named(v, mimeFolder, mimeExtension);
        if (contentTypes && word)
            return Named(v, "DOCX", "docx");
        if (contentTypes && excel)
            return Named(v, "XLSX", "xlsx");
        if (contentTypes && powerpoint)
            return Named(v, "PPTX", "pptx");
        if (android)
            return Named(v, "APK", "apk");
        if (manifest)
            return Named(v, "JAR", "jar");
        return v;
    };
    bool followed = false;   // a header lies at the last entry's end
    auto broken = [&]() {
        const CarveVerdict v = SoundPrefix(r, entries, followed, reach);
        return v.kind == CarveVerdict::Partial ? named(v) : v;
    };
    // The span ends at want, short of the structure: more, or at the range's end the prefix.
    auto more = [&](uint64_t want) { return final || want > kMaxCarvedBytes ? broken() : Short(r, want, final); };
    for (;;) {
        reach = std::max(reach, pos);
        if (!r.has(pos, 4))
            return more(pos + 30);
        if (!ZipSignatureAt(r, pos, kZipLocalHeaderSignature))
            break;
        followed = true;
        ZipLocalHeader header;
        if (!ParseZipLocalHeader(From(r, pos), &header))
            return more(pos + 30);
        const uint16_t flags = header.flags, method = header.method;
        uint64_t packed = header.compressedSize, unpacked = header.uncompressedSize;
        const uint16_t nameLength = header.nameLength, extraLength = header.extraLength;
        if (!r.has(pos + 30, size_t(nameLength) + extraLength))
            return more(pos + 30 + nameLength + extraLength);
        if (packed == 0xFFFFFFFFu || unpacked == 0xFFFFFFFFu) {
            uint64_t *sizes[3] = {};
            int n = 0;
            if (unpacked == 0xFFFFFFFFu)
                sizes[n++] = &unpacked;
            if (packed == 0xFFFFFFFFu)
                sizes[n++] = &packed;
            if (!ReadZip64ExtraValues(r.sub(pos + 30 + nameLength, extraLength), sizes))
                return broken();
        }
        if (nameLength == 0 || header.versionNeeded > 63 ||
            !(method == 0 || method == 8 || method == 9 || method == 12 || method == 14 || method == 93 ||
              method == 95 || method == 99) || ++members > (1u << 20))
            return broken();
        followed = false;
        const size_t name = pos + 30;
        const size_t data = name + nameLength + extraLength;
        contentTypes |= NameIs(r, name, nameLength, "[Content_Types].xml");
        word |= NameStarts(r, name, nameLength, "word/");
        excel |= NameStarts(r, name, nameLength, "xl/");
        powerpoint |= NameStarts(r, name, nameLength, "ppt/");
        manifest |= NameIs(r, name, nameLength, "META-INF/MANIFEST.MF");
        android |= NameIs(r, name, nameLength, "AndroidManifest.xml");
        if (members == 1 && method == 0 && NameIs(r, name, nameLength, "mimetype")) {
            static constexpr struct {
                std::string_view type;
                const char *folder, *extension;
            } kMime[] = {{"application/vnd.oasis.opendocument.text", "ODT", "odt"},
                         {"application/vnd.oasis.opendocument.spreadsheet", "ODS", "ods"},
                         {"application/vnd.oasis.opendocument.presentation", "ODP", "odp"},
                         {"application/epub+zip", "EPUB", "epub"}};
            for (const auto &m : kMime)
                if (packed == m.type.size() && At(r, data, m.type)) {
                    mimeFolder = m.folder;
                    mimeExtension = m.extension;
                }
        }
        ZipEntry entry;
        entry.header = pos;
        entry.data = data;
        entry.method = method;
        entry.flags = flags;
        if (!(flags & 8)) {
            if (packed > kMaxCarvedBytes)
                return broken();
            entry.packed = packed;
            entry.unpacked = unpacked;
            entry.crc = header.crc32;
            entry.end = pos = size_t(data + packed);
            entries.push_back(entry);
            continue;
        }
        // Sizes in a data descriptor: the next header tells where the data ends.
        size_t p = data;
        for (;;) {
            const size_t hit = Find(r, p, r.size(), "PK");
            if (hit == std::string_view::npos || !r.has(hit, 28)) {
                // Past the span: more, unless the data broke before its end.
                const size_t stop = StreamedDataBreak(r, entry, header);
                reach = std::max(reach, stop);
                if (stop < r.size())
                    return broken();
                return more(hit == std::string_view::npos ? r.size() + 4096 : hit + 28);
            }
            reach = std::max(reach, hit);
            const uint8_t a = r.u8(hit + 2), b = r.u8(hit + 3);
            if (a == 7 && b == 8) {
                // 32-bit or ZIP64 sizes: the one a header follows.
                entry.crc = r.u32(hit + 4);
                if (r.u32(hit + 8) == hit - data && At(r, hit + 16, "PK")) {
                    entry.packed = r.u32(hit + 8);
                    entry.unpacked = r.u32(hit + 12);
                    pos = hit + 16;
                    break;
                }
                if (r.u64(hit + 8) == hit - data && At(r, hit + 24, "PK")) {
                    entry.packed = r.u64(hit + 8);
                    entry.unpacked = r.u64(hit + 16);
                    pos = hit + 24;
                    break;
                }
            } else if ((a == 3 && b == 4) || (a == 1 && b == 2)) {
                if (hit >= data + 12 && r.u32(hit - 8) == hit - 12 - data) {
                    entry.crc = r.u32(hit - 12);
                    entry.packed = r.u32(hit - 8);
                    entry.unpacked = r.u32(hit - 4);
                    pos = hit;
                    break;
                }
                return broken();
            }
            p = hit + 1;
        }
        entry.end = pos;
        entries.push_back(entry);
    }
    if (members == 0)
        return CarveVerdict::Fail();
    if (!ZipSignatureAt(r, pos, kZipDirectoryHeaderSignature))
        return broken();
    followed = true;
    const size_t directory = pos;
    uint32_t listed = 0;
    while (ZipSignatureAt(r, pos, kZipDirectoryHeaderSignature)) {
        ZipDirectoryHeader header;
        if (!ParseZipDirectoryHeader(From(r, pos), &header))
            return more(pos + 46);
        const size_t length = header.Bytes();
        if (!r.has(pos, length))
            return more(pos + length);
        uint64_t local = header.localHeaderOffset, unpacked = header.uncompressedSize, packed = header.compressedSize;
        if (local == 0xFFFFFFFFu || packed == 0xFFFFFFFFu || unpacked == 0xFFFFFFFFu) {
            uint64_t *sizes[4] = {};
            int n = 0;
            if (unpacked == 0xFFFFFFFFu)
                sizes[n++] = &unpacked;
            if (packed == 0xFFFFFFFFu)
                sizes[n++] = &packed;
            if (local == 0xFFFFFFFFu)
                sizes[n++] = &local;
            if (!ReadZip64ExtraValues(r.sub(pos + 46 + header.nameLength, header.extraLength), sizes))
                return broken();
        }
        // The entry it lists: its local header, name, method, CRC and sizes.
        const auto at = std::lower_bound(entries.begin(), entries.end(), local,
                                         [](const ZipEntry &e, uint64_t offset) { return e.header < offset; });
        if (at == entries.end() || at->header != local || ++listed > members || at->crc != header.crc32 ||
            at->packed != packed || at->unpacked != unpacked || at->method != header.method ||
            !r.has(at->header + 30, header.nameLength) || r.u16(at->header + 26) != header.nameLength ||
            std::memcmp(r.data() + at->header + 30, r.data() + pos + 46, header.nameLength) != 0)
            return broken();
        pos += length;
        if (!r.has(pos, 4))
            return more(pos + 22);
    }
    const size_t directoryEnd = pos;
    bool zip64 = false;
    if (ZipSignatureAt(r, pos, kZip64EndRecordSignature)) {
        // The ZIP64 end record and its locator before the end record.
        Zip64EndRecord record;
        if (!ParseZip64EndRecord(From(r, pos), &record))
            return more(pos + 56);
        const uint64_t recordEnd = pos + 12 + record.recordBytes;
        if (record.recordBytes < 44 || recordEnd > kMaxCarvedBytes)
            return broken();
        if (record.entries != listed || record.directoryBytes != directoryEnd - directory ||
            record.directoryOffset != directory)
            return broken();
        const size_t locator = size_t(recordEnd);
        if (!r.has(locator, 24))
            return more(locator + 24);
        Zip64Locator found;
        if (!ParseZip64Locator(From(r, locator), &found) || found.recordOffset != directoryEnd)
            return broken();
        pos = locator + 20;
        zip64 = true;
    }
    if (!r.has(pos, 4))
        return more(pos + 22);
    if (!ZipSignatureAt(r, pos, kZipEndRecordSignature))
        return broken();
    ZipEndRecord record;
    if (!ParseZipEndRecord(From(r, pos), &record))
        return more(pos + 22);
    auto agrees = [&](uint64_t field, uint64_t all, uint64_t value) { return field == value || (zip64 && field == all); };
    if (!agrees(record.entries, 0xFFFF, listed) ||
        !agrees(record.directoryBytes, 0xFFFFFFFFu, directoryEnd - directory) ||
        !agrees(record.directoryOffset, 0xFFFFFFFFu, directory))
        return broken();
    const uint64_t end = uint64_t(pos) + record.Bytes();
    if (!r.has(0, size_t(end)))
        return more(end);
    uint64_t budget = kMaxCheckedBytes;
    for (const ZipEntry &e : entries)
        if (EntryCrcHolds(r, e, budget) == 0)
            return broken();
    return named(CarveVerdict::File(end));
}

}  // namespace

CarveVerdict ValidateZip(ByteReader r, bool final)
{
    size_t reach = 0;
    const CarveVerdict v = ZipWalk(r, final, reach);
    if (v.kind != CarveVerdict::None)
        return v;
    // A broken archive in pieces: the files after its first piece are tried.
    return RefusedAt(reach > 512 ? CarveFileInside(r, 512, std::min<uint64_t>(reach, r.size()), false, false) : 0, reach);
}

// ---- GZIP -----------------------------------------------------------------------------------

namespace {

// A GZIP stream's inflate, kept between the windows of one try of the pass.
struct GzipInflate {
    z_stream s{};
    bool live = false;
    uint64_t id = 0;       // the try it belongs to
    size_t pos = 0;        // where the deflated data starts
    uint32_t crc = 0;
    uint64_t produced = 0;

    bool Start(uint64_t tryId, size_t at)
    {
        End();
        s = z_stream{};
        if (inflateInit2(&s, -15) != Z_OK)
            return false;
        live = true;
        id = tryId;
        pos = at;
        crc = 0;
        produced = 0;
        return true;
    }
    void End()
    {
        if (live)
            inflateEnd(&s);
        live = false;
        id = 0;
    }
    ~GzipInflate() { End(); }
};
thread_local GzipInflate TheGzipInflate;

// Inflates the window's bytes the stream has not taken yet; zlib's status when it stops.
int Inflate(GzipInflate &z, ByteReader &r)
{
    const size_t from = z.pos + size_t(z.s.total_in);
    z.s.next_in = const_cast<Bytef *>(r.data() + from);
    z.s.avail_in = uInt(std::min<size_t>(r.size() - from, UINT32_MAX));
    std::array<uint8_t, 32768> out;
    int status = Z_OK;
    while (status == Z_OK) {
        z.s.next_out = out.data();
        z.s.avail_out = uInt(out.size());
        status = inflate(&z.s, Z_NO_FLUSH);
        const size_t made = out.size() - z.s.avail_out;
        z.crc = libdeflate_crc32(z.crc, out.data(), made);
        z.produced += made;
        if (status == Z_BUF_ERROR && z.s.avail_in == 0)
            break;
    }
    return status;
}

}  // namespace

CarveVerdict ValidateGzip(ByteReader r, bool final)
{
    if (!r.has(0, 18))
        return Short(r, 18, final);
    const uint8_t flags = r.u8(3);
    if (r.u8(0) != 0x1F || r.u8(1) != 0x8B || r.u8(2) != 8 || (flags & 0xE0))
        return CarveVerdict::Fail();
    size_t pos = 10;
    if (flags & 4) {
        if (!r.has(pos, 2))
            return Short(r, pos + 2, final);
        pos += 2 + r.u16(pos);
    }
    for (const int bit : {8, 16}) {
        if (!(flags & bit))
            continue;
        const size_t end = pos + 1024;
        while (r.has(pos, 1) && pos < end && r.u8(pos) != 0)
            ++pos;
        if (!r.has(pos, 1))
            return pos < end ? Short(r, pos + 1, final) : CarveVerdict::Fail();
        if (pos >= end)
            return CarveVerdict::Fail();
        ++pos;
    }
    if (flags & 2)
        pos += 2;
    if (!r.has(pos, 1))
        return Short(r, pos + 1, final);
    // The pass offers a stream longer than its window again with more: the inflate goes on where
    // the smaller window ended. A stream that breaks is inflated again from its start, so that
    // where it broke is told as one inflate of the whole window tells it.
    const uint64_t id = TakeCarveTry(ValidateGzip);
    // A call outside the pass's tries leaves the kept inflate alone.
    GzipInflate own;
    GzipInflate &z = id ? TheGzipInflate : own;
    const bool resumed = id && z.id == id && z.live && z.pos == pos && pos + z.s.total_in <= r.size();
    if (!resumed && !z.Start(0, pos))
        return CarveVerdict::Fail();
    int status = Inflate(z, r);
    if (resumed && status != Z_STREAM_END && !(status == Z_BUF_ERROR || status == Z_OK)) {
        if (!z.Start(0, pos))
            return CarveVerdict::Fail();
        status = Inflate(z, r);
    }
    const uint64_t consumed = pos + z.s.total_in;
    const uint32_t crc = z.crc;
    const uint64_t produced = z.produced;
    if (status != Z_STREAM_END) {
        if ((status == Z_BUF_ERROR || status == Z_OK) && !final && id)
            z.id = id;
        else
            z.End();
        return status == Z_BUF_ERROR || status == Z_OK ? Short(r, r.size() + 8, final) : CarveVerdict::Refused(consumed);
    }
    z.End();
    if (!r.has(size_t(consumed), 8))
        return Short(r, consumed + 8, final);
    if (r.u32(size_t(consumed)) != uint32_t(crc) || r.u32(size_t(consumed) + 4) != uint32_t(produced))
        return CarveVerdict::Fail();
    return CarveVerdict::File(consumed + 8);
}
