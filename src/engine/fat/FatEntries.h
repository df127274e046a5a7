// FAT directory entries: the 32-byte short entry, the long-name entries before it, and the
// name check used for every name found on a disk.
#pragma once
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/FunctionRef.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr unsigned FatDirEntryBytes = 32;
constexpr unsigned FatDirSectorBytes = 512;
constexpr unsigned FatEntriesPerDirSector = 16;

constexpr uint8_t FatEndOfDirectory = 0x00;
constexpr uint8_t FatDeletedMark = 0xE5;
constexpr uint8_t FatAttrLongName = 0x0F;
constexpr uint8_t FatAttrVolumeLabel = 0x08;
constexpr uint8_t FatAttrDirectory = 0x10;
// Case flags of byte 0x0C: the name part, the extension stored in upper case but meant in lower.
constexpr uint8_t FatCaseLowerBase = 0x08;
constexpr uint8_t FatCaseLowerExtension = 0x10;

// Longest long name kept, in UTF-16 units; name buffers hold one more for the terminator.
constexpr unsigned FatLongNameMax = 255;
constexpr unsigned FatLongNameBufferUnits = 256;

// The fields of a short entry (little-endian on the disk).
struct FatShortEntry {
    uint8_t attributes = 0;
    uint16_t createTime = 0;
    uint16_t createDate = 0;
    uint16_t accessDate = 0;
    uint16_t clusterHigh = 0;
    uint16_t writeTime = 0;
    uint16_t writeDate = 0;
    uint16_t clusterLow = 0;
    uint32_t size = 0;

    bool IsDirectory() const { return attributes & FatAttrDirectory; }
    bool IsLongName() const { return attributes == FatAttrLongName; }
    // High word × 65,536 + low word (FAT16 root entries use the low word alone).
    uint32_t FirstCluster() const { return (uint32_t(clusterHigh) << 16) | clusterLow; }
    // The times of a found-item record: t1 (last write date, time), t2 (creation date, time),
    // t3 (last access date, 0).
    RecordTimes Times() const
    {
        RecordTimes t;
        t.t1 = {writeDate, writeTime};
        t.t2 = {createDate, createTime};
        t.t3 = {accessDate, 0};
        return t;
    }
};

// Decodes the 32 bytes at entry.
FatShortEntry DecodeFatShortEntry(const uint8_t *entry);

// The short name of an entry, in an 8-bit copy and a UTF-16 copy (ANSI code page): the non-blank
// bytes of the name part, then "." and the non-blank bytes of the extension when the extension's
// first byte is not blank, each part in lower case when its case flag of byte 0x0C is set. A
// first character 0xE5 becomes "_" in both copies and marks the entry deleted.
struct FatShortName {
    char ansi[13] = {};
    char16_t wide[13] = {};
    uint8_t length = 0;
    bool deleted = false;
    bool valid = true;      // the 8-bit copy passes IsValidRecoveredName
    bool wideValid = true;  // the UTF-16 copy does
};
void BuildFatShortName(const uint8_t *entry, FatShortName &out);

// A directory's first cluster: "." then ".." (bytes: the cluster's size).
bool FatBeginsWithDotPair(const uint8_t *data, size_t bytes);

// Every entry of data up to an end-of-directory entry (bytes: a whole number of entries) may be a
// directory entry: a long-name entry with type 0 and cluster 0, or a short entry with no
// attribute bit above 0x20 whose name bytes are upper-case characters allowed in short names
// (the first may be 0xE5 or 0x05). Tells a directory cluster from file data read in its place.
bool FatHoldsDirectoryEntries(const uint8_t *data, size_t bytes);

// Checksum of the 11 name bytes that every long-name entry of the name repeats at offset 0x0D.
uint8_t FatShortNameChecksum(const uint8_t *entry);

// Where the sectors of a directory lie, to find the sector before a given one when a long name
// starts there. A directory's clusters need not follow each other on the disk: before the first
// sector of a cluster lies the last sector of the previous cluster of its chain.
class FatDirectoryLayout {
public:
    // Disk order: the sector before s is s - 1.
    FatDirectoryLayout() = default;
    // Consecutive sectors from firstSector (the FAT16 root directory); nothing lies before it.
    static FatDirectoryLayout Consecutive(uint64_t firstSector);
    // The clusters of chain, in the cluster geometry of geometry (ClusterBaseLba,
    // SectorsPerCluster). The chain must outlive the layout. A layout is used by one thread at a time.
    static FatDirectoryLayout Clusters(const std::vector<uint32_t> &chain, const VolumeGeometry &geometry);

    // The directory sector before sector; false at the directory's start.
    bool SectorBefore(uint64_t sector, uint64_t &before) const;

private:
    enum class Kind { DiskOrder, Consecutive, Clusters } kind_ = Kind::DiskOrder;
    uint64_t first_ = 0;
    const std::vector<uint32_t> *chain_ = nullptr;
    uint64_t clusterBase_ = 0;
    uint32_t sectorsPerCluster_ = 0;
    mutable size_t hint_ = 0;
};

// A directory sector in hand: its bytes (a whole number of entries) and its sector number.
struct FatDirSector {
    const uint8_t *data = nullptr;
    size_t bytes = 0;
    uint64_t number = 0;
};
// Gives the directory sector before the one numbered sector (its bytes stay valid until the next
// call); false at the directory's start or when it cannot be had. The caller reads it
// (FatSourceSectorBefore in FatDirectorySource.h reads it from the source); an empty callback
// gives none, for a buffer read on its own such as one cluster.
using FatSectorBeforeFn = FunctionRef<bool(uint64_t sector, FatDirSector &before)>;

// Assembles the long name stored in the long-name entries directly before the short entry at
// byte entryPos of data, which holds dataBytes bytes of directory sectors from sector
// firstSector on. When the name starts before data, the sectors before come from sectorBefore.
// name holds at least FatLongNameBufferUnits units and is always zero-terminated.
// Returns false when name holds a complete long name, true when there is no usable long name
// (name is then empty).
// The entries must carry the short entry's checksum (a deleted short entry, whose first byte is
// lost, needs one checksum common to its entries). Live entries must carry ordinals 1, 2, ... and
// the name is complete at its terminator or at the entry marked last (0x40); a live name cut off
// before it is not used. Deleted entries (0xE5) have lost their ordinals: the name is taken up
// to its terminator or to the first entry that is not one of them, and is complete there when its
// length is a multiple of 13 and it ends with the short entry's extension (when that is not
// blank), so that the head of a name whose last entries a later name took is not used.
// At most FatLongNameMax units are kept; length (when given) receives the name's units.
bool ReadFatLongNameInRun(const uint8_t *data, size_t dataBytes, size_t entryPos, uint64_t firstSector,
                          FatSectorBeforeFn sectorBefore, char16_t *name, unsigned *length = nullptr);
// The same on one 512-byte directory sector numbered sectorNumber, the short entry at entryOffset.
bool ReadFatLongName(const void *sector, char16_t *name, uint16_t entryOffset, uint64_t sectorNumber,
                     FatSectorBeforeFn sectorBefore);

// 1 when a found name may be used, 0 when it holds a character from 1 to 31 or one of
// " \ / ? * < > |. Empty names are valid; characters from 128 up (accented letters included) are
// valid. The pointer forms stop at the first 0.
int IsValidRecoveredName(std::u16string_view name);
int IsValidRecoveredName(std::string_view name);
int IsValidRecoveredName(const char16_t *name);
int IsValidRecoveredName(const char *name);
int IsValidRecoveredName(const QString &name);
