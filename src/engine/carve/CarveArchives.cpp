// The validators of archives: ZIP (and the kinds built on it) and GZIP.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"
#include "engine/ZipRecords.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

// The walk of ValidateZip; reach: how far its chain of local headers went.
CarveVerdict ZipWalk(ByteReader &r, bool final, size_t &reach)
{
    size_t pos = 0;
    uint32_t members = 0;
    bool contentTypes = false, word = false, excel = false, powerpoint = false, manifest = false, android = false;
    const char *mimeFolder = nullptr, *mimeExtension = nullptr;
    for (;;) {
        reach = std::max(reach, pos);
        if (!r.has(pos, 4))
            return Short(r, pos + 30, final);
        if (!ZipSignatureAt(r, pos, kZipLocalHeaderSignature))
            break;
        ZipLocalHeader header;
        if (!ParseZipLocalHeader(From(r, pos), &header))
            return Short(r, pos + 30, final);
        const uint16_t flags = header.flags, method = header.method;
        uint64_t packed = header.compressedSize;
        const uint16_t nameLength = header.nameLength, extraLength = header.extraLength;
        if (!r.has(pos + 30, size_t(nameLength) + extraLength))
            return Short(r, pos + 30 + nameLength + extraLength, final);
        if (packed == 0xFFFFFFFFu) {
            uint64_t *sizes[3] = {};
            uint64_t unpacked = header.uncompressedSize;
            if (unpacked == 0xFFFFFFFFu)
                sizes[0] = &unpacked;
            sizes[sizes[0] ? 1 : 0] = &packed;
            if (!ReadZip64ExtraValues(r.sub(pos + 30 + nameLength, extraLength), sizes))
                return CarveVerdict::Fail();
        }
        if (nameLength == 0 || header.versionNeeded > 63 ||
            !(method == 0 || method == 8 || method == 9 || method == 12 || method == 14 || method == 93 ||
              method == 95 || method == 99) || ++members > (1u << 20))
            return CarveVerdict::Fail();
        const size_t name = pos + 30;
        const size_t data = name + nameLength + extraLength;
        if (!r.has(name, nameLength + extraLength))
            return Short(r, data, final);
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
        if (!(flags & 8)) {
            if (packed > kMaxCarvedBytes)
                return CarveVerdict::Fail();
            pos = size_t(data + packed);
            continue;
        }
        // Sizes in a data descriptor: the next header tells where the data ends.
        size_t p = data;
        for (;;) {
            const size_t hit = Find(r, p, r.size(), "PK");
            reach = std::max(reach, hit == std::string_view::npos ? r.size() : hit);
            if (hit == std::string_view::npos)
                return Short(r, r.size() + 4096, final);
            if (!r.has(hit, 4))
                return Short(r, hit + 30, final);
            const uint8_t a = r.u8(hit + 2), b = r.u8(hit + 3);
            if (a == 7 && b == 8) {
                if (!r.has(hit, 16))
                    return Short(r, hit + 16, final);
                // 32-bit or ZIP64 sizes: the one a header follows.
                if (!r.has(hit, 28))
                    return Short(r, hit + 28, final);
                if (r.u32(hit + 8) == hit - data && At(r, hit + 16, "PK")) {
                    pos = hit + 16;
                    break;
                }
                if (r.u64(hit + 8) == hit - data && At(r, hit + 24, "PK")) {
                    pos = hit + 24;
                    break;
                }
            } else if ((a == 3 && b == 4) || (a == 1 && b == 2)) {
                if (hit >= data + 12 && r.u32(hit - 8) == hit - 12 - data) {
                    pos = hit;
                    break;
                }
                return CarveVerdict::Fail();
            }
            p = hit + 1;
        }
    }
    if (members == 0 || !ZipSignatureAt(r, pos, kZipDirectoryHeaderSignature))
        return CarveVerdict::Fail();
    const size_t directory = pos;
    uint32_t entries = 0;
    while (ZipSignatureAt(r, pos, kZipDirectoryHeaderSignature)) {
        ZipDirectoryHeader header;
        if (!ParseZipDirectoryHeader(From(r, pos), &header))
            return Short(r, pos + 46, final);
        const size_t length = header.Bytes();
        if (!r.has(pos, length))
            return Short(r, pos + length, final);
        uint64_t local = header.localHeaderOffset;
        if (local == 0xFFFFFFFFu) {
            uint64_t unpacked = header.uncompressedSize, packed = header.compressedSize;
            uint64_t *sizes[3] = {};
            int n = 0;
            if (unpacked == 0xFFFFFFFFu)
                sizes[n++] = &unpacked;
            if (packed == 0xFFFFFFFFu)
                sizes[n++] = &packed;
            sizes[n] = &local;
            if (!ReadZip64ExtraValues(r.sub(pos + 46 + header.nameLength, header.extraLength), sizes))
                return CarveVerdict::Fail();
        }
        if (local >= directory || !ZipSignatureAt(r, size_t(local), kZipLocalHeaderSignature) || ++entries > members)
            return CarveVerdict::Fail();
        pos += length;
        if (!r.has(pos, 4))
            return Short(r, pos + 22, final);
    }
    const size_t directoryEnd = pos;
    bool zip64 = false;
    if (ZipSignatureAt(r, pos, kZip64EndRecordSignature)) {
        // The ZIP64 end record and its locator before the end record.
        Zip64EndRecord record;
        if (!ParseZip64EndRecord(From(r, pos), &record))
            return Short(r, pos + 56, final);
        const uint64_t recordEnd = pos + 12 + record.recordBytes;
        if (record.recordBytes < 44 || recordEnd > kMaxCarvedBytes)
            return CarveVerdict::Fail();
        if (record.entries != entries || record.directoryBytes != directoryEnd - directory ||
            record.directoryOffset != directory)
            return CarveVerdict::Fail();
        const size_t locator = size_t(recordEnd);
        if (!r.has(locator, 24))
            return Short(r, locator + 24, final);
        Zip64Locator found;
        if (!ParseZip64Locator(From(r, locator), &found) || found.recordOffset != directoryEnd)
            return CarveVerdict::Fail();
        pos = locator + 20;
        zip64 = true;
    }
    if (!r.has(pos, 4))
        return Short(r, pos + 22, final);
    if (!ZipSignatureAt(r, pos, kZipEndRecordSignature))
        return CarveVerdict::Fail();
    ZipEndRecord record;
    if (!ParseZipEndRecord(From(r, pos), &record))
        return Short(r, pos + 22, final);
    auto agrees = [&](uint64_t field, uint64_t all, uint64_t value) { return field == value || (zip64 && field == all); };
    if (!agrees(record.entries, 0xFFFF, entries) ||
        !agrees(record.directoryBytes, 0xFFFFFFFFu, directoryEnd - directory) ||
        !agrees(record.directoryOffset, 0xFFFFFFFFu, directory))
        return CarveVerdict::Fail();
    const uint64_t end = uint64_t(pos) + record.Bytes();
    if (!r.has(0, size_t(end)))
        return Short(r, end, final);
    const CarveVerdict v = CarveVerdict::File(end);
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
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return CarveVerdict::Fail();
    z.next_in = const_cast<Bytef *>(r.data() + pos);
    z.avail_in = uInt(r.size() - pos);
    std::array<uint8_t, 32768> out;
    uint32_t crc = 0;
    uint64_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        const size_t made = out.size() - z.avail_out;
        crc = libdeflate_crc32(crc, out.data(), made);
        produced += made;
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    const uint64_t consumed = pos + z.total_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END)
        return status == Z_BUF_ERROR || status == Z_OK ? Short(r, r.size() + 8, final) : CarveVerdict::Refused(consumed);
    if (!r.has(size_t(consumed), 8))
        return Short(r, consumed + 8, final);
    if (r.u32(size_t(consumed)) != uint32_t(crc) || r.u32(size_t(consumed) + 4) != uint32_t(produced))
        return CarveVerdict::Fail();
    return CarveVerdict::File(consumed + 8);
}
