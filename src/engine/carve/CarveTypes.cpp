// The table of types and the match of a signature; the validators lie by family in
// CarveImages.cpp, CarveArchives.cpp, CarvePdf.cpp, CarveDocuments.cpp, CarveMedia.cpp,
// CarveAudio.cpp, CarvePacked.cpp, CarveSevenZip.cpp, CarveBinaries.cpp, CarveDatabases.cpp and
// CarveContainers.cpp.
#include "engine/carve/CarveTypes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

// ---- the table ------------------------------------------------------------------------------

namespace {

// The TAR row's offset. FirstBytes files every row whose offset is neither 0 nor 4 under atTar,
// and OffsetsKnown rejects any other offset, because a row at another offset would be tested on
// the wrong byte.
constexpr uint16_t kTarMagicAt = 257;

// sizeof counts the literal's closing NUL, so subtracting one keeps inner NULs such as the one in
// "II*\0" but drops the terminator, and "" gives length 0.
#define NV_SIG(text) text, uint8_t(sizeof(text) - 1)
// MatchCarveSignature returns the lowest matching row, so rows are tried in table order. Each row
// is one bit of a uint64_t, which limits the table to 64 rows.
constexpr CarveType kTypes[] = {
    {"JPEG", "jpg", NV_SIG("\xFF\xD8\xFF"), 0, ValidateJpeg},
    {"PNG", "png", NV_SIG("\x89PNG\r\n\x1A\n"), 0, ValidatePng},
    {"GIF", "gif", NV_SIG("GIF89a"), 0, ValidateGif},
    {"GIF", "gif", NV_SIG("GIF87a"), 0, ValidateGif},
    {"BMP", "bmp", NV_SIG("BM"), 0, ValidateBmp},
    {"TIFF", "tif", NV_SIG("II*\0"), 0, ValidateTiff},
    {"TIFF", "tif", NV_SIG("MM\0*"), 0, ValidateTiff},
    {"PDF", "pdf", NV_SIG("%PDF-"), 0, ValidatePdf},
    {"ZIP", "zip", NV_SIG("PK\x03\x04"), 0, ValidateZip},
    {"GZIP", "gz", NV_SIG("\x1F\x8B\x08"), 0, ValidateGzip},
    {"RIFF", "riff", NV_SIG("RIFF"), 0, ValidateRiff},
    {"MP4", "mp4", NV_SIG("ftyp"), 4, ValidateIsoMedia},
    {"SQLite", "sqlite", NV_SIG("SQLite format 3\0"), 0, ValidateSqlite},
    {"HTML", "html", NV_SIG("<!DOCTYPE html"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<!DOCTYPE HTML"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<!doctype html"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<html"), 0, ValidateHtml},
    {"HTML", "html", NV_SIG("<HTML"), 0, ValidateHtml},
    {"XML", "xml", NV_SIG("<?xml "), 0, ValidateXml},
    {"TAR", "tar", NV_SIG("ustar"), 257, ValidateTar},
    {"XZ", "xz", NV_SIG("\xFD" "7zXZ"), 0, ValidateXz},
    {"BZIP2", "bz2", NV_SIG("BZh"), 0, ValidateBzip2},
    {"ELF", "elf", NV_SIG("\x7F" "ELF"), 0, ValidateElf, true},
    {"7z", "7z", NV_SIG("7z\xBC\xAF\x27\x1C"), 0, Validate7z},
    {"FLAC", "flac", NV_SIG("fLaC"), 0, ValidateFlac},
    {"OGG", "ogg", NV_SIG("OggS\0\x02"), 0, ValidateOgg},
    {"MP3", "mp3", NV_SIG("ID3"), 0, ValidateMp3},
    {"MP3", "mp3", NV_SIG("\xFF\xFB"), 0, ValidateMp3},
    {"MP3", "mp3", NV_SIG("\xFF\xF3"), 0, ValidateMp3},
    {"OLE", "ole", NV_SIG("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), 0, ValidateCompound},
    {"EXE", "exe", NV_SIG("MZ"), 0, ValidatePe, true},
    {"MKV", "mkv", NV_SIG("\x1A\x45\xDF\xA3"), 0, ValidateMatroska},
    {"RAR", "rar", NV_SIG("Rar!\x1A\x07\x00"), 0, ValidateRar4},
    {"RAR", "rar", NV_SIG("Rar!\x1A\x07\x01\x00"), 0, ValidateRar5},
    // Without a signature: tried where no row above takes a candidate.
    {"TXT", "txt", NV_SIG(""), 0, ValidateText},
};
#undef NV_SIG

constexpr CarveKindName kKinds[] = {
    {"jpeg", "jpg"},  {"tiff", "tif"},  {"docx", "zip"}, {"xlsx", "zip"}, {"pptx", "zip"}, {"odt", "zip"},
    {"ods", "zip"},   {"odp", "zip"},   {"epub", "zip"}, {"apk", "zip"},  {"jar", "zip"},  {"wav", "riff"},
    {"avi", "riff"},  {"webp", "riff"}, {"mov", "mp4"},  {"m4a", "mp4"},  {"heic", "mp4"}, {"3gp", "mp4"},
    {"opus", "ogg"},  {"oga", "ogg"},   {"ogv", "ogg"},  {"doc", "ole"},  {"xls", "ole"},  {"ppt", "ole"},
    {"msg", "ole"},   {"o", "elf"},     {"dll", "exe"},  {"db", "sqlite"}, {"htm", "html"}, {"text", "txt"},
    {"webm", "mkv"},  {"oft", "ole"},
};

// Rows by the byte that decides them: bit i of a byte's entry is row i.
struct FirstBytes {
    // Indexed by a signature's first byte. "\xFF\xD8\xFF", "\xFF\xFB" and "\xFF\xF3" all set bits
    // in entry 0xFF, and the memcmp in MatchCarveSignature settles between them.
    std::array<uint64_t, 256> rows{};
    uint64_t atStart = 0, atFour = 0, atTar = 0;   // the rows whose signature is at offset 0, 4, 257
    constexpr FirstBytes()
    {
        for (size_t i = 0; i < std::size(kTypes); ++i) {
            // Unsigned rows never enter any mask, so MatchCarveSignature cannot return them.
            if (kTypes[i].signatureLength == 0)
                continue;
            rows[uint8_t(kTypes[i].signature[0])] |= uint64_t(1) << i;
            const uint16_t at = kTypes[i].signatureOffset;
            (at == 0 ? atStart : at == 4 ? atFour : atTar) |= uint64_t(1) << i;
        }
    }
};
constexpr bool OffsetsKnown()
{
    for (const CarveType &t : kTypes)
        if (t.signatureOffset != 0 && t.signatureOffset != 4 && t.signatureOffset != kTarMagicAt)
            return false;
    return true;
}
static_assert(OffsetsKnown());
// The rows without a signature come last.
constexpr size_t SignedRows()
{
    size_t n = 0;
    // Counts the leading signed rows. A signed row after an unsigned one returns 0, which fails
    // the static_assert below.
    while (n < std::size(kTypes) && kTypes[n].signatureLength != 0)
        ++n;
    for (size_t i = n; i < std::size(kTypes); ++i)
        if (kTypes[i].signatureLength != 0)
            return 0;
    return n;
}
static_assert(SignedRows() > 0);
static_assert(std::size(kTypes) <= 64);
constexpr FirstBytes kFirst;

}  // namespace

std::span<const CarveType> CarveTypes() { return kTypes; }

std::span<const CarveKindName> CarveKindNames() { return kKinds; }

// The rows after the signed prefix, which is only the TXT row here.
std::span<const CarveType> CarveContentTypes() { return std::span<const CarveType>(kTypes).subspan(SignedRows()); }

const CarveType *MatchCarveSignature(const uint8_t *bytes, size_t size)
{
    // This check also makes bytes[4] safe to read. As a result, a span under 8 bytes matches
    // nothing, even "BM".
    if (size < 8)
        return nullptr;
    // Rows with their signature further in are tried on the byte there.
    uint64_t rows = (kFirst.rows[bytes[0]] & kFirst.atStart) | (kFirst.rows[bytes[4]] & kFirst.atFour);
    if (size > kTarMagicAt)
        rows |= kFirst.rows[bytes[kTarMagicAt]] & kFirst.atTar;
    while (rows) {
        const int i = __builtin_ctzll(rows);
        rows &= rows - 1;
        const CarveType &t = kTypes[i];
        // Keeps memcmp inside the span. A TAR candidate needs 257 + 5 = 262 bytes.
        if (t.signatureOffset + t.signatureLength <= size &&
            std::memcmp(bytes + t.signatureOffset, t.signature, t.signatureLength) == 0)
            return &t;
    }
    return nullptr;
}

uint64_t CarveFileInside(ByteReader bytes, uint64_t from, uint64_t end, bool text, bool embedded)
{
    // A validator run below may call CarveOtherFileInside in turn. The nested call then returns 0
    // instead of scanning again.
    thread_local bool inside = false;
    if (inside)
        return 0;
    inside = true;
    uint64_t found = 0;
    const size_t stop = size_t(std::min<uint64_t>(end, bytes.size()));
    // Starts at the first sector boundary at or after max(from, 512). For example, from 700 gives
    // (700 + 511) / 512 * 512 = 1024.
    for (size_t at = size_t(std::max<uint64_t>(from, 512) + 511) / 512 * 512; at < stop && !found; at += 512) {
        // The window runs to the end of the span, not to end, so a file starting before end may be
        // checked past it.
        const ByteReader rest = bytes.sub(at, bytes.size() - at);
        const CarveType *t = MatchCarveSignature(rest.data(), rest.size());
        if (!t && !text)
            continue;
        // With final false, a file cut short by the span gives NeedMore, and NeedMore counts as
        // found.
        const CarveVerdict v = t ? t->validate(rest, false) : ValidateText(rest, false);
        if (v.kind == CarveVerdict::None)
            continue;
        if (embedded && v.kind != CarveVerdict::NeedMore && v.length > 0 && at + v.length <= end) {
            // Held inside: passed over whole.
            at += size_t((v.length - 1) / 512 * 512);
            continue;
        }
        // at is at least 512 here, so a nonzero result always means a file was found.
        found = at;
    }
    inside = false;
    return found;
}

// Starting at 512 leaves out the candidate's own first sector. Text counts, and no nested file is
// passed over.
bool CarveOtherFileInside(ByteReader bytes, uint64_t end) { return CarveFileInside(bytes, 512, end, true, false) != 0; }

// ---- the tries of the pass ------------------------------------------------------------------

namespace {
// The try set for the row in TryRow. Only that row's validator may take it.
thread_local uint64_t TryId = 0;
thread_local CarveValidator TryRow = nullptr;
thread_local uint64_t TriesMade = 0;
}  // namespace

// Pre-increment means 0, the "no try" value, is not handed out until the counter wraps.
uint64_t NewCarveTry() { return ++TriesMade; }

void SetCarveTry(uint64_t id, CarveValidator row)
{
    TryId = id;
    TryRow = row;
}

uint64_t TakeCarveTry(CarveValidator self)
{
    // std::exchange clears the id, so a second call during the same try gets 0, as does any other
    // validator.
    if (!TryId || TryRow != self)
        return 0;
    return std::exchange(TryId, 0);
}
