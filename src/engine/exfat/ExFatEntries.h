// exFAT directory entries: file entry sets (file, stream extension, file names), in use or
// deleted, parsed from a directory's bytes.
#pragma once
#include "engine/Records.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kExFatEntryBytes = 32;
// A set is a file entry and 2 to 18 secondary entries.
constexpr uint32_t kExFatMaxSetEntries = 19;
constexpr uint32_t kExFatMaxNameUnits = 255;
// The attribute of a folder.
constexpr uint16_t kExFatDirectoryAttribute = 0x10;
// Longest directory exFAT allows: 256 MiB.
constexpr uint64_t kExFatMaxDirectoryBytes = 256ull << 20;

// One timestamp: DOS date and time, 10 ms units (0 to 199) and UTC offset byte.
struct ExFatTimestamp {
    uint32_t dosDateTime = 0;   // date in the high 16 bits, time in the low
    uint8_t tenMs = 0;
    uint8_t utcOffset = 0;      // bit 7: valid; bits 0-6: signed 15-minute steps
};

struct ExFatEntrySet {
    bool deleted = false;
    uint16_t attributes = 0;
    ExFatTimestamp created, modified, accessed;
    bool noFatChain = false;
    uint32_t firstCluster = 0;
    uint64_t validDataLength = 0;
    uint64_t dataLength = 0;
    uint16_t nameHash = 0;
    uint32_t nameLength = 0;
    char16_t name[kExFatMaxNameUnits] = {};
    uint32_t entryCount = 0;    // entries the set takes

    bool IsDirectory() const { return (attributes & kExFatDirectoryAttribute) != 0; }
};

enum class ExFatEntryKind {
    EndOfDirectory,  // type 0x00
    Unused,          // a deleted entry that starts no set, or one that is not understood
    FileSet,         // a whole, checked file entry set
    BadSet,          // a file entry whose set is cut short, of the wrong types or checksum
    Bitmap,          // allocation bitmap (0x81)
    UpCase,          // up-case table (0x82)
    Label,           // volume label (0x83)
    OtherPrimary,    // any other primary entry
};

// The set checksum over count entries at data (bytes 2 and 3 of the first left out); with
// inUse each entry's type is taken with bit 7 set, as it was written.
uint16_t ExFatSetChecksum(const uint8_t *data, size_t count, bool inUse);
// The checksums of n sets that ExFatSetLayout passed (sets[i] its first entry, counts[i] its
// entries, in use or deleted), computed side by side.
void ExFatSetChecksums(const uint8_t *const *sets, const uint32_t *counts, size_t n, uint16_t *sums);

// The entries of the file entry set at offset of a directory's bytes when it is laid out as one:
// a file entry with 2 to 18 secondaries inside the bytes, a stream extension, the name entries
// its name length needs, every entry in use or every one deleted; else 0. The checksum is not
// checked. Its secondaries are of types that start no set.
uint32_t ExFatSetLayout(const uint8_t *data, size_t size, size_t offset);
// The set of entries entries at at (its layout and checksum checked) read into set; false when
// its name is empty.
bool ReadExFatSet(const uint8_t *at, uint32_t entries, ExFatEntrySet &set);

// The entry at offset of a directory's bytes; a file entry is read with its whole set (in use,
// or deleted with every entry of it deleted) into set. consumed: the entries to step over
// (the set's for a FileSet, else 1). For Bitmap, firstCluster and dataLength of set hold the
// bitmap's.
ExFatEntryKind ParseExFatEntry(const uint8_t *data, size_t size, size_t offset, ExFatEntrySet &set,
                               uint32_t &consumed);

// The times of a set as a record keeps them: low = DOS date | 10 ms << 16 | UTC offset << 24,
// high = DOS time | flags << 16 (t1 holds kExFatNoFatChainFlag; t3 has no 10 ms field).
constexpr uint32_t kExFatNoFatChainFlag = 1u << 16;
RecordTimes ExFatRecordTimes(const ExFatEntrySet &set);
// The flags back from a record's times.
inline bool ExFatRecordNoFatChain(const RecordTimes &times)
{
    return (times.t1.high & kExFatNoFatChainFlag) != 0;
}
