// The records of a ZIP archive, each read from the bytes at its start: the local file header,
// the central directory header, the end of central directory record, the ZIP64 end record and
// its locator, and the ZIP64 sizes of an extra field. Pure: a parser reads only the span it is
// given, and says false when the span does not start with the record's signature or is shorter
// than the record's fixed fields (the name, extra field and comment after them are not
// required to fit: Bytes() tells how far the record runs).
#pragma once
#include "platform/ByteReader.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kZipLocalHeaderSignature = 0x04034b50;      // "PK\3\4"
inline constexpr uint32_t kZipDirectoryHeaderSignature = 0x02014b50;  // "PK\1\2"
inline constexpr uint32_t kZipEndRecordSignature = 0x06054b50;        // "PK\5\6"
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;      // "PK\6\6"
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;        // "PK\6\7"

inline constexpr size_t kZipLocalHeaderBytes = 30;
inline constexpr size_t kZipDirectoryHeaderBytes = 46;
inline constexpr size_t kZipEndRecordBytes = 22;
inline constexpr size_t kZip64EndRecordBytes = 56;
inline constexpr size_t kZip64LocatorBytes = 20;

// The four bytes at offset are signature.
bool ZipSignatureAt(ByteReader bytes, size_t offset, uint32_t signature);

struct ZipLocalHeader {
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t modifiedTime = 0;
    uint16_t modifiedDate = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    size_t Bytes() const { return kZipLocalHeaderBytes + nameLength + extraLength; }
};
bool ParseZipLocalHeader(ByteReader bytes, ZipLocalHeader *out);

struct ZipDirectoryHeader {
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t modifiedTime = 0;
    uint16_t modifiedDate = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    uint16_t diskNumber = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;
    size_t Bytes() const { return kZipDirectoryHeaderBytes + size_t(nameLength) + extraLength + commentLength; }
};
bool ParseZipDirectoryHeader(ByteReader bytes, ZipDirectoryHeader *out);

struct ZipEndRecord {
    uint16_t diskNumber = 0;
    uint16_t directoryDisk = 0;
    uint16_t diskEntries = 0;
    uint16_t entries = 0;
    uint32_t directoryBytes = 0;
    uint32_t directoryOffset = 0;
    uint16_t commentLength = 0;
    size_t Bytes() const { return kZipEndRecordBytes + commentLength; }
};
bool ParseZipEndRecord(ByteReader bytes, ZipEndRecord *out);

struct Zip64EndRecord {
    uint64_t recordBytes = 0;   // the record's size after its first 12 bytes
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint32_t diskNumber = 0;
    uint32_t directoryDisk = 0;
    uint64_t diskEntries = 0;
    uint64_t entries = 0;
    uint64_t directoryBytes = 0;
    uint64_t directoryOffset = 0;
};
bool ParseZip64EndRecord(ByteReader bytes, Zip64EndRecord *out);

struct Zip64Locator {
    uint32_t recordDisk = 0;
    uint64_t recordOffset = 0;   // where the ZIP64 end record starts
    uint32_t disks = 0;
};
bool ParseZip64Locator(ByteReader bytes, Zip64Locator *out);

// The 64-bit values of the ZIP64 field (id 1) of an extra field, in the order given, up to the
// first null target (at most three). False when there is no such field, a field runs past the
// extra field's end, or the ZIP64 field holds fewer values than asked for.
bool ReadZip64ExtraValues(ByteReader extra, uint64_t *const *targets);
