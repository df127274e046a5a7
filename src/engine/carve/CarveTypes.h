// The kinds of file found by their content: one table of signatures (CarveTypes.cpp), each with
// the validator that walks the file's structure from its first byte to its exact end. Adding a
// kind is one row in the table and one validator in the file of its family.
//
// A validator is a pure function over the bytes from a candidate's first byte on. It returns
// the file's length when the structure holds to its end, a shorter valid prefix for the types
// whose prefix still shows (marked partial), nothing when the structure does not hold, or the
// number of bytes it needs when the span ends before the structure does (the pass then offers
// more, up to kMaxCarvedBytes; a span marked final is all there is).
//
// A refusal may say how far the structure it walked reaches: the pass then tries no candidate
// of the same row that starts before that (the same walk would be made again and refused), so
// its work stays linear in the range. A file of the same kind nested inside a refused
// structure is then not found.
#pragma once
#include "platform/ByteReader.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Largest file the pass validates; a longer structure is not taken.
inline constexpr uint64_t kMaxCarvedBytes = uint64_t(256) << 20;

// A time the file's own structure states (a JPEG's EXIF DateTimeOriginal), as written there;
// year 0 when there is none.
struct CarveDateTime {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct CarveVerdict {
    enum Kind : uint8_t { None, Whole, Partial, NeedMore };
    Kind kind = None;
    uint64_t length = 0;               // Whole, Partial: the file's bytes; NeedMore: bytes wanted;
                                       // None: how far the refused structure reaches (0: no claim)
    const char *folder = nullptr;      // when the structure names a kind of its own (DOCX, WAV)
    const char *extension = nullptr;
    CarveDateTime taken;
    bool unverified = false;           // Whole: a format without checks (its length alone holds)
    bool cut = false;                  // Partial: ends where its data stopped decoding; the pass
                                       // cuts it at the candidate step (a cluster) before that

    static CarveVerdict Fail() { return {}; }
    static CarveVerdict More(uint64_t bytes) { return {NeedMore, bytes, nullptr, nullptr, {}}; }
    static CarveVerdict File(uint64_t bytes) { return {Whole, bytes, nullptr, nullptr, {}}; }
    static CarveVerdict Refused(uint64_t reach) { return {None, reach, nullptr, nullptr, {}}; }
};

// final: the bytes end where the range (or kMaxCarvedBytes) ends.
using CarveValidator = CarveVerdict (*)(ByteReader bytes, bool final);

// The pass numbers each try of a row at a candidate on its thread: a validator it calls again
// with a larger window of the same try (whose first bytes are those of the smaller) may go on
// from where the smaller one left it. TakeCarveTry gives that number once per call, and only to
// the row's own validator: 0 from a test, a fuzz target or inside another validator.
// NewCarveTry: a number no try on this thread had before.
uint64_t NewCarveTry();
void SetCarveTry(uint64_t id, CarveValidator row);
uint64_t TakeCarveTry(CarveValidator self);

struct CarveType {
    const char *folder;          // the results folder under "Found by type"
    const char *extension;
    const char *signature;       // the bytes at signatureOffset
    uint8_t signatureLength;
    uint16_t signatureOffset;    // 0, 4 or 257 (a TAR header's magic)
    CarveValidator validate;
    bool holdsNoText = false;    // a program: no text is taken inside the span its refusal claims
};

// Every row, in the order a candidate is tried.
std::span<const CarveType> CarveTypes();

// The rows without a signature (plain text), at the end of the table: their validators decide
// from the bytes alone, on candidates that no row with a signature takes.
std::span<const CarveType> CarveContentTypes();

// A kind of file a validator names beside its row's own (DOCX of the ZIP row), by the
// extension it gives and the row's.
struct CarveKindName {
    const char *extension;
    const char *rowExtension;
};
std::span<const CarveKindName> CarveKindNames();

// The row whose signature lies at the start of bytes (up to 262 bytes are looked at), or null;
// never a row without a signature.
const CarveType *MatchCarveSignature(const uint8_t *bytes, size_t size);

// The validators, one per kind, by family. Pictures (CarveImages.cpp):
CarveVerdict ValidateJpeg(ByteReader bytes, bool final);
CarveVerdict ValidatePng(ByteReader bytes, bool final);
CarveVerdict ValidateGif(ByteReader bytes, bool final);
CarveVerdict ValidateBmp(ByteReader bytes, bool final);
CarveVerdict ValidateTiff(ByteReader bytes, bool final);
// Archives (CarveArchives.cpp):
CarveVerdict ValidateZip(ByteReader bytes, bool final);
CarveVerdict ValidateGzip(ByteReader bytes, bool final);
// Sound and video (CarveMedia.cpp):
CarveVerdict ValidateRiff(ByteReader bytes, bool final);
CarveVerdict ValidateIsoMedia(ByteReader bytes, bool final);
// Sound (CarveAudio.cpp):
CarveVerdict ValidateFlac(ByteReader bytes, bool final);
CarveVerdict ValidateOgg(ByteReader bytes, bool final);
CarveVerdict ValidateMp3(ByteReader bytes, bool final);
// Packed files (CarvePacked.cpp, CarveSevenZip.cpp):
CarveVerdict ValidateTar(ByteReader bytes, bool final);
CarveVerdict ValidateXz(ByteReader bytes, bool final);
CarveVerdict ValidateBzip2(ByteReader bytes, bool final);
CarveVerdict Validate7z(ByteReader bytes, bool final);
// Programs (CarveBinaries.cpp):
CarveVerdict ValidateElf(ByteReader bytes, bool final);
CarveVerdict ValidatePe(ByteReader bytes, bool final);
// Databases (CarveDatabases.cpp):
CarveVerdict ValidateSqlite(ByteReader bytes, bool final);
// Documents (CarvePdf.cpp, CarveDocuments.cpp):
CarveVerdict ValidatePdf(ByteReader bytes, bool final);
CarveVerdict ValidateHtml(ByteReader bytes, bool final);
CarveVerdict ValidateXml(ByteReader bytes, bool final);
CarveVerdict ValidateCompound(ByteReader bytes, bool final);
// Containers (CarveContainers.cpp):
CarveVerdict ValidateMatroska(ByteReader bytes, bool final);
CarveVerdict ValidateRar4(ByteReader bytes, bool final);
CarveVerdict ValidateRar5(ByteReader bytes, bool final);
// Printable UTF-8, UTF-16 (with or without a byte order mark) or 8-bit text up to the first NUL
// or character that is not text, or the first sector that is not text.
CarveVerdict ValidateText(ByteReader bytes, bool final);

// Whether a file of the table starts at a sector inside [512, end) of bytes (a signature whose
// validator does not refuse, or text): the run of sectors a format without checks claims holds
// another file. Inside that check it is false, so nested claims are not checked again.
bool CarveOtherFileInside(ByteReader bytes, uint64_t end);
// The first sector start in [from, end) of bytes (from >= 512) where a file of the table starts
// (of a row with a signature only, unless text), or 0; 0 inside that check too. With embedded,
// a file that ends by end is passed over: only one running past end counts.
uint64_t CarveFileInside(ByteReader bytes, uint64_t from, uint64_t end, bool text, bool embedded);

// DateTimeOriginal of the EXIF IFD of a TIFF structure (the body of a JPEG's "Exif" segment
// after its six-byte name); year 0 when it is missing or not a valid date.
CarveDateTime ExifDateTimeOriginal(ByteReader tiff);
