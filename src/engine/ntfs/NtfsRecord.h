// NTFS file records ("FILE") and index buffers ("INDX") read in place: the update-sequence
// fix-up, the attribute walk and the values the scans and the extractor take from them.
//
// Every function here works on a caller's buffer and its length, allocates nothing, and reads
// nothing outside [buffer, buffer + length): an offset or length taken from the record that
// would reach past it counts as "not found".
#pragma once
#include "platform/ByteReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint32_t kNtfsAttrStandardInformation = 0x10;
constexpr uint32_t kNtfsAttrAttributeList = 0x20;
constexpr uint32_t kNtfsAttrFileName = 0x30;
constexpr uint32_t kNtfsAttrData = 0x80;
constexpr uint32_t kNtfsAttrIndexRoot = 0x90;
constexpr uint32_t kNtfsAttrIndexAllocation = 0xA0;
constexpr uint32_t kNtfsAttrEnd = 0xFFFFFFFF;

// $FILE_NAME namespaces.
constexpr uint8_t kNtfsNamespacePosix = 0;
constexpr uint8_t kNtfsNamespaceWin32 = 1;
constexpr uint8_t kNtfsNamespaceDos = 2;
constexpr uint8_t kNtfsNamespaceWin32AndDos = 3;

// FILE record flags (0x16).
constexpr uint16_t kNtfsRecordInUse = 0x0001;
constexpr uint16_t kNtfsRecordDirectory = 0x0002;
constexpr uint16_t kNtfsRecordViewIndex = 0x0008;  // $Secure, $Quota, $ObjId, $Reparse: metadata

// The update sequence protects every 512 bytes, whatever the sector size.
constexpr uint32_t kNtfsFixupStride = 512;
// A name of a $FILE_NAME value has at most 255 units; name buffers hold 256 with the terminator.
constexpr uint32_t kNtfsNameUnits = 256;
// Records named by a resident $ATTRIBUTE_LIST per record (the base record comes first).
constexpr uint32_t kExtensionRecordCapacity = 50;

// True when the buffer holds at least 4 bytes and begins with "FILE" (or "INDX").
bool IsNtfsFileRecord(const uint8_t *buffer, size_t length);
bool IsNtfsIndexBuffer(const uint8_t *buffer, size_t length);

// The record size rule: the signed 16-bit allocated size at 0x1C when it lies in 512..16384 and is
// a multiple of 512, else 1024; never more than length. 0 when the header itself does not fit.
uint32_t NtfsRecordSize(const uint8_t *record, size_t length);

// The record's own number from its header (0x2C), which records whose update sequence array
// starts at 0x30 or later carry. False when the header has no such field.
bool NtfsRecordNumber(const uint8_t *record, size_t length, uint32_t &number);

enum class NtfsFixup {
    NotApplied = 0,  // no usable update sequence array: the buffer is unchanged
    Applied = 1,     // every protected 512-byte block restored, each one's check value matched
    Mismatch = 2,    // restored, but a block's check value differed (a torn write) or the array
                     // does not cover the whole record
};
// Restores the last two bytes of every protected 512-byte block of a FILE record (its size by the
// record size rule, bounded by length) or of an index buffer (the whole length), in place.
NtfsFixup ApplyNtfsFixup(uint8_t *buffer, size_t length);

// Attribute header flags.
constexpr uint16_t kNtfsAttrFlagCompressed = 0x0001;

// One attribute header as the walk found it. Offsets are from the record's start; every range
// named here lies inside the attribute, which lies inside the record.
struct NtfsAttribute {
    uint32_t offset = 0;
    uint32_t type = 0;
    uint32_t length = 0;
    uint8_t nonResident = 0;     // 0 resident, 1 non-resident, anything else as read
    uint8_t nameLength = 0;      // UTF-16 units
    uint32_t nameOffset = 0;
    uint16_t flags = 0;          // 0x0C: kNtfsAttrFlagCompressed, ...
    bool valid = false;          // the fields below were bounded; false for a damaged body
    // resident
    uint32_t valueOffset = 0;
    uint32_t valueLength = 0;
    // non-resident
    uint64_t lowestVcn = 0;
    uint64_t highestVcn = 0;
    uint64_t allocatedSize = 0;
    uint64_t dataSize = 0;
    uint8_t compressionUnit = 0; // 0x22: clusters per compression unit as a power of two
    uint32_t runsOffset = 0;     // first byte of the mapping pairs
    uint32_t runsEnd = 0;        // end of the attribute

    bool IsResident() const { return valid && nonResident == 0; }
    bool IsNonResident() const { return valid && nonResident == 1; }
    bool IsUnnamed() const { return nameLength == 0; }
    // Non-resident and stored in compression units.
    bool IsCompressed() const { return IsNonResident() && (flags & kNtfsAttrFlagCompressed) && compressionUnit; }
};

// Walks the attributes of a record of recordSize bytes from a start offset (0: the record's
// first-attribute offset at 0x14). Next() ends at a type of 0 or 0xFFFFFFFF and at the first
// header that does not fit the record (length below 0x18, or reaching past the record); an
// attribute whose header fits but whose value, name or runs do not is returned with valid false.
class NtfsAttributeWalk {
public:
    NtfsAttributeWalk(const uint8_t *record, uint32_t recordSize, uint32_t startOffset = 0);
    bool Next(NtfsAttribute &attribute);
    // True when the walk stopped at a damaged header rather than at the end marker.
    bool Damaged() const { return damaged_; }

private:
    const uint8_t *record_;
    uint32_t size_;
    uint32_t cursor_;
    bool done_ = false;
    bool damaged_ = false;
};

// The first attribute of a type (unnamed only when unnamedOnly). True when found.
bool FindNtfsAttribute(const uint8_t *record, uint32_t recordSize, uint32_t type, bool unnamedOnly,
                       NtfsAttribute &found);

// $STANDARD_INFORMATION times of the first type 0x10 attribute from startOffset (0: the first
// attribute). 1 found, 0 not; the outputs are left as they are when not found.
int GetStandardInfoTimes(const uint8_t *record, uint32_t recordSize, uint32_t startOffset,
                         uint64_t &modified, uint64_t &created, uint64_t &accessed);

// The values of one $FILE_NAME attribute: the name (zero-terminated, at most 255 units) and the
// low 32 bits of the parent reference. False when the value does not hold its name.
bool ReadNtfsFileNameValue(const uint8_t *record, const NtfsAttribute &attribute,
                           char16_t name[kNtfsNameUnits], uint32_t &parent, uint8_t *nameSpace = nullptr);

// The times of the record's $STANDARD_INFORMATION (left as they are when it has none), then the
// first unnamed $FILE_NAME whose value is whole and whose namespace is nameSpace: its name and
// parent. 1 found, 0 not. The plain form sizes the record by the record size rule, the FixedSize
// form takes the whole length.
int FindFileNameAttribute(const uint8_t *record, size_t length, char16_t name[kNtfsNameUnits],
                          uint32_t &parent, uint64_t &modified, uint64_t &created, uint64_t &accessed,
                          uint8_t nameSpace);
int FindFileNameAttributeFixedSize(const uint8_t *record, size_t length, char16_t name[kNtfsNameUnits],
                                   uint32_t &parent, uint64_t &modified, uint64_t &created,
                                   uint64_t &accessed, uint8_t nameSpace);

// Fixes the record up, then takes its name in the namespaces POSIX, Win32, Win32 and DOS, DOS (the
// first found); no name: empty name, parent 0. 0 for the root directory's own "." record
// (parent 5), else 1.
int GetMftFileName(uint8_t *record, size_t length, uint64_t &modified, uint64_t &created,
                   uint64_t &accessed, uint32_t &parent, char16_t name[kNtfsNameUnits]);

// The first unnamed $DATA attribute of the record (fixed size): 1 resident, 2 non-resident, 0 none
// (or another non-resident flag, or a damaged body).
int FindDataAttribute(const uint8_t *record, size_t length, uint32_t &offset);

// The size of the first unnamed $DATA: its data size when non-resident, its value length when
// resident. 1 found, 0 not.
int GetDataAttributeSize(const uint8_t *record, size_t length, uint64_t &size);
int GetDataAttributeSizeFixedSize(const uint8_t *record, size_t length, uint64_t &size);

// Record numbers named by the entries of the record's first resident $ATTRIBUTE_LIST (whatever
// their type), appended to refs while count is below capacity (fixed size). A non-resident list
// is read by CollectAttributeListRefs (NtfsRuns.h).
void CollectAttributeListRefsInto(const uint8_t *record, size_t length, uint32_t *refs, uint32_t &count,
                                  uint32_t capacity);
// The records of the file whose base record the MFT walk has in hand: the base first, then
// those its $ATTRIBUTE_LIST names (CollectAttributeListRefs appends them).
extern uint32_t ExtensionRecordRefs[kExtensionRecordCapacity];
extern uint32_t ExtensionRecordCount;

// One entry of an $ATTRIBUTE_LIST value.
struct NtfsAttributeListEntry {
    uint32_t type = 0;
    uint8_t nameLength = 0;
    uint64_t lowestVcn = 0;
    uint32_t record = 0;         // low 32 bits of the reference of the record holding the attribute
};
// Walks the entries of an attribute list value of length bytes. Calls visit for every entry with
// a type other than 0 and 0xFFFFFFFF; stops at an entry shorter than its fixed part or reaching
// past the value, or when visit returns false.
template <typename Visit>
void WalkAttributeListValue(const uint8_t *value, size_t length, Visit visit)
{
    ByteReader r(value, length);
    size_t at = 0;
    while (at + 0x1A <= length) {
        const uint32_t type = r.u32(at);
        const uint16_t entryLength = r.u16(at + 4);
        if (entryLength < 0x1A || entryLength > length - at)
            return;
        if (type == 0 || type == kNtfsAttrEnd)
            return;
        NtfsAttributeListEntry entry;
        entry.type = type;
        entry.nameLength = r.u8(at + 6);
        entry.lowestVcn = r.u64(at + 8);
        entry.record = r.u32(at + 0x10);
        if (entry.nameLength && size_t(r.u8(at + 7)) + 2u * entry.nameLength > entryLength)
            return;
        if (!visit(entry))
            return;
        at += entryLength;
    }
}

// The $I30 index root (type 0x90) or index allocation (type 0xA0) of a record of recordSize
// bytes: offset of the attribute, 0 when there is none (an index root shorter than 144 bytes
// counts as none).
uint32_t FindI30IndexRoot(const uint8_t *record, uint32_t type, uint32_t recordSize);
uint32_t FindI30IndexAllocation(const uint8_t *record, uint32_t type, uint32_t recordSize);

// The parent record number of the first entry of the record's $I30 index root (the directory's
// own number); 0 when there is none, when that entry is the end entry or its name is empty, or
// when it reads 0xFFFFFFFF.
uint32_t GetI30RootParentRecord(const uint8_t *record, size_t length);

// The first cluster of the $I30 index allocation (its first mapping pair), 0 when there is none.
uint64_t GetI30AllocationLcn(const uint8_t *record, size_t length);

// From the first 512 bytes of an index buffer: its VCN and the parent number of its first
// entry. 1 when that is at least 5 and not 0xFFFFFFFF, else 0.
int GetIndxParentRecord(const uint8_t *buffer, size_t length, uint32_t &parent, uint64_t &vcn);

constexpr uint32_t kNtfsLinkNamesPerRecord = 16;
// Named $DATA streams taken from one record.
constexpr uint32_t kNtfsStreamsPerRecord = 16;

// The records of the volume's own files: the first 24 and those of $Extend (record 11). Their
// named streams ($BadClus:$Bad as large as the volume, $UsnJrnl:$J...) are not listed.
inline bool IsNtfsMetadataRecord(uint32_t record, uint32_t parent)
{
    return record < 24 || parent == 11;
}

// Whether a valid attribute's name is name (UTF-16 units; empty: an unnamed attribute).
bool NtfsAttributeNameIs(const uint8_t *record, const NtfsAttribute &attribute, std::u16string_view name);
// The name of a valid attribute (zero-terminated, at most 255 units); its length.
uint32_t ReadNtfsAttributeName(const uint8_t *record, const NtfsAttribute &attribute, char16_t name[kNtfsNameUnits]);

// Everything the MFT walk takes from one record, in one pass over its attributes (fixed size:
// the whole length). Offsets are 0 when absent.
struct NtfsRecordSummary {
    uint32_t recordSize = 0;
    uint16_t flags = 0;               // 0x16: 1 in use, 2 directory
    uint32_t baseRecord = 0;          // low 32 bits of 0x20; 0 in a base record
    bool hasStandardInfo = false;
    uint64_t modified = 0, created = 0, accessed = 0;
    uint32_t fileNameOffset[4] = {};  // first whole unnamed $FILE_NAME per namespace
    // Every whole unnamed $FILE_NAME outside the DOS namespace (the names of a hard-linked
    // file), in record order, at most kNtfsLinkNamesPerRecord.
    uint32_t linkNameOffset[kNtfsLinkNamesPerRecord] = {};
    uint8_t linkNames = 0;
    int dataKind = 0;                 // first unnamed $DATA: 0 none, 1 resident, 2 non-resident
    uint32_t dataOffset = 0;
    bool hasDataSize = false;         // as GetDataAttributeSizeFixedSize: resident, or the first extent
    uint64_t dataSize = 0;
    uint32_t attributeListOffset = 0; // first $ATTRIBUTE_LIST
    // Named $DATA streams whose sizes this record holds (resident, or the extent at VCN 0), in
    // record order, at most kNtfsStreamsPerRecord.
    uint32_t streamOffset[kNtfsStreamsPerRecord] = {};
    uint8_t streams = 0;
    bool damaged = false;             // the walk ended at a damaged header
};
// Whether an extension record still belongs to the base record baseNumber (its bytes given): its
// base reference at 0x20 names that record with the base's sequence number, or with the one
// before it when the base is not in use (freeing a record moves its sequence number on). The
// in-use flags are not looked at: a deleted file's extension records are free too. A reference
// sequence of 0 is not checked.
bool BelongsToBaseRecord(const uint8_t *extension, size_t extensionLength, uint64_t baseNumber, const uint8_t *base,
                         size_t baseLength);

// False when the buffer is not a FILE record with a usable header.
bool SummarizeMftRecord(const uint8_t *record, size_t length, NtfsRecordSummary &summary);
// The name and parent of the $FILE_NAME attribute at attributeOffset (one of the summary's offsets);
// length, when given, gets the name's units before its first 0.
bool ReadFileNameAt(const uint8_t *record, uint32_t recordSize, uint32_t attributeOffset,
                    char16_t name[kNtfsNameUnits], uint32_t &parent, uint32_t *length = nullptr);
// The $FILE_NAME an extension record not in use lost when it was its last attribute and was
// removed (as a delete through ntfs-3g does): the end marker now lies over the removed header's
// type and length, the rest of the header and the value are left behind it. Its name, parent
// and times; false when what lies there is not such a value.
bool ReadLeftOverFileName(const uint8_t *record, size_t length, char16_t name[kNtfsNameUnits], uint32_t &parent,
                          uint64_t &modified, uint64_t &created, uint64_t &accessed);
// The offset of the summary's name in the order POSIX, Win32, Win32 and DOS, DOS; 0 when none.
uint32_t PreferredFileNameOffset(const NtfsRecordSummary &summary);
