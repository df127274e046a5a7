/*
 * Each parser checks that the span holds the record's fixed part and starts with its signature,
 * then copies the fields from their fixed offsets into out, leaving out untouched on false.
 * ReadZip64ExtraValues instead walks the id and size pairs of an extra field until it reaches the
 * ZIP64 one.
 */
#include "engine/ZipRecords.h"

bool ZipSignatureAt(ByteReader r, size_t offset, uint32_t signature)
{
    // The length check comes first, so a span that ends within four bytes of offset gives false
    // without a read.
    return r.has(offset, 4) && r.u32(offset) == signature;
}

bool ParseZipLocalHeader(ByteReader r, ZipLocalHeader *out)
{
    if (!r.has(0, kZipLocalHeaderBytes) || r.u32(0) != kZipLocalHeaderSignature)
        return false;
    out->versionNeeded = r.u16(4);
    out->flags = r.u16(6);
    out->method = r.u16(8);
    out->modifiedTime = r.u16(10);
    out->modifiedDate = r.u16(12);
    out->crc32 = r.u32(14);
    out->compressedSize = r.u32(18);
    out->uncompressedSize = r.u32(22);
    out->nameLength = r.u16(26);
    out->extraLength = r.u16(28);
    return true;
}

bool ParseZipDirectoryHeader(ByteReader r, ZipDirectoryHeader *out)
{
    if (!r.has(0, kZipDirectoryHeaderBytes) || r.u32(0) != kZipDirectoryHeaderSignature)
        return false;
    out->versionMadeBy = r.u16(4);
    out->versionNeeded = r.u16(6);
    out->flags = r.u16(8);
    out->method = r.u16(10);
    out->modifiedTime = r.u16(12);
    out->modifiedDate = r.u16(14);
    out->crc32 = r.u32(16);
    out->compressedSize = r.u32(20);
    out->uncompressedSize = r.u32(24);
    out->nameLength = r.u16(28);
    out->extraLength = r.u16(30);
    out->commentLength = r.u16(32);
    out->diskNumber = r.u16(34);
    out->internalAttributes = r.u16(36);
    out->externalAttributes = r.u32(38);
    out->localHeaderOffset = r.u32(42);
    return true;
}

bool ParseZipEndRecord(ByteReader r, ZipEndRecord *out)
{
    if (!r.has(0, kZipEndRecordBytes) || r.u32(0) != kZipEndRecordSignature)
        return false;
    out->diskNumber = r.u16(4);
    out->directoryDisk = r.u16(6);
    out->diskEntries = r.u16(8);
    out->entries = r.u16(10);
    out->directoryBytes = r.u32(12);
    out->directoryOffset = r.u32(16);
    out->commentLength = r.u16(20);
    return true;
}

bool ParseZip64EndRecord(ByteReader r, Zip64EndRecord *out)
{
    if (!r.has(0, kZip64EndRecordBytes) || r.u32(0) != kZip64EndRecordSignature)
        return false;
    // recordBytes 44 means a record of exactly the 56 fixed bytes; a larger value means trailing
    // data that is not read here.
    out->recordBytes = r.u64(4);
    out->versionMadeBy = r.u16(12);
    out->versionNeeded = r.u16(14);
    out->diskNumber = r.u32(16);
    out->directoryDisk = r.u32(20);
    out->diskEntries = r.u64(24);
    out->entries = r.u64(32);
    out->directoryBytes = r.u64(40);
    out->directoryOffset = r.u64(48);
    return true;
}

bool ParseZip64Locator(ByteReader r, Zip64Locator *out)
{
    if (!r.has(0, kZip64LocatorBytes) || r.u32(0) != kZip64LocatorSignature)
        return false;
    out->recordDisk = r.u32(4);
    out->recordOffset = r.u64(8);
    out->disks = r.u32(16);
    return true;
}

bool ReadZip64ExtraValues(ByteReader r, uint64_t *const *targets)
{
    const size_t end = r.size();
    // Each field is a 2-byte id and a 2-byte size, then size bytes. A 5-byte field at 0 moves at
    // to 9, and an id-1 field there of size 16 holds its values at 13 and 21.
    for (size_t at = 0; at + 4 <= end;) {
        const uint16_t id = r.u16(at), size = r.u16(at + 2);
        // A field that overruns the end fails the whole read, even when a ZIP64 field would come
        // after it.
        if (at + 4 + size > end)
            return false;
        if (id == 1) {
            size_t p = at + 4;
            for (int i = 0; i < 3 && targets[i]; ++i, p += 8) {
                // Running short stops with false, but targets already filled keep their new
                // values.
                if (p + 8 > at + 4 + size)
                    return false;
                *targets[i] = r.u64(p);
            }
            // Only the first id-1 field is used; a null first target returns here with nothing
            // written.
            return r.ok();
        }
        at += 4 + size;
    }
    // Reached when no id-1 field is found, including when 1 to 3 bytes remain after the last
    // field.
    return false;
}
