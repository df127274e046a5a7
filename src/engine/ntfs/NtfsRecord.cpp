/*
 * Reads NTFS FILE records and INDX buffers in the caller's memory. NtfsAttributeWalk steps through
 * attribute headers and bounds each one; every finder, the name and time readers and
 * SummarizeMftRecord are loops over that walk that pick attributes by type, name and namespace.
 * ApplyNtfsFixup rewrites the buffer in place. Of the record readers here, only GetMftFileName
 * applies it itself; the others read whatever bytes the caller passes. ExtensionRecordRefs and
 * ExtensionRecordCount are process-wide state that the registered reset hook clears.
 */
#include "engine/ntfs/NtfsRecord.h"
#include "engine/Records.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <bit>
#include <cstring>

// Filled by CollectAttributeListRefsInto callers up to kExtensionRecordCapacity. Cleared only
// through the reset hook below.
uint32_t ExtensionRecordRefs[kExtensionRecordCapacity];
uint32_t ExtensionRecordCount = 0;

namespace {

// The lambda runs during static initialization, so the reset hook is registered once before any
// scan. The bool exists only to run that registration.
const bool kStateRegistered = [] {
    RegisterStateReset([] {
        std::memset(ExtensionRecordRefs, 0, sizeof ExtensionRecordRefs);
        ExtensionRecordCount = 0;
    });
    return true;
}();

constexpr uint32_t kResidentHeader = 0x18;
constexpr uint32_t kNonResidentHeader = 0x40;

// Little-endian loads of fields already known to lie inside the buffer.
template <typename T>
T LoadLe(const uint8_t *p)
{
    T v = 0;
    // On little-endian hosts a memcpy reads the field whatever its alignment. Elsewhere the bytes
    // are assembled lowest first.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (size_t i = 0; i < sizeof v; ++i)
            v = T(v | T(T(p[i]) << (8 * i)));
    }
    return v;
}
uint16_t Le16(const uint8_t *p) { return LoadLe<uint16_t>(p); }
uint32_t Le32(const uint8_t *p) { return LoadLe<uint32_t>(p); }
uint64_t Le64(const uint8_t *p) { return LoadLe<uint64_t>(p); }

// UTF-16LE units from a record into a name buffer.
void CopyUnits(const uint8_t *from, uint32_t units, char16_t *to)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(to, from, 2u * size_t(units));
    } else {
        for (uint32_t i = 0; i < units; ++i)
            to[i] = char16_t(Le16(from + 2 * i));
    }
}

uint32_t ClampLength(size_t length)
{
    // Sizes above 4 GiB become 0xFFFFFFFF, so the uint32 sizes that the walks use never exceed the
    // real length.
    return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length);
}

bool HasSignature(const uint8_t *buffer, size_t length, const char *signature)
{
    return buffer && length >= 4 && std::memcmp(buffer, signature, 4) == 0;
}

bool IsI30Name(const uint8_t *record, const NtfsAttribute &a)
{
    // "$I30" as UTF-16LE bytes. a.valid guarantees the 8 name bytes lie inside the attribute.
    static const uint8_t kI30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
    return a.valid && a.nameLength == 4 && std::memcmp(record + a.nameOffset, kI30, 8) == 0;
}

bool FindI30(const uint8_t *record, uint32_t recordSize, uint32_t type, NtfsAttribute &found)
{
    NtfsAttributeWalk walk(record, recordSize);
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type == type && IsI30Name(record, a)) {
            found = a;
            return true;
        }
    }
    return false;
}

// Times of $STANDARD_INFORMATION that are 0 (never set, or none read) take those of the
// $FILE_NAME value.
void TakeFileNameTimes(const uint8_t *value, uint32_t valueLength, uint64_t &modified, uint64_t &created,
                       uint64_t &accessed)
{
    // Nothing to fill when $STANDARD_INFORMATION gave all three times.
    if (modified && created && accessed)
        return;
    ByteReader v(value, valueLength);
    // $FILE_NAME value layout: creation at 0x08, modification at 0x10, access at 0x20. If the
    // reader fails on any of them, none of the three times is taken.
    const uint64_t c = v.u64(0x08), m = v.u64(0x10), a = v.u64(0x20);
    if (!v.ok())
        return;
    if (!created)
        created = c;
    if (!modified)
        modified = m;
    if (!accessed)
        accessed = a;
}

int FindFileNameIn(const uint8_t *record, uint32_t size, char16_t name[kNtfsNameUnits], uint32_t &parent,
                   uint64_t &modified, uint64_t &created, uint64_t &accessed, uint8_t nameSpace)
{
    // GetStandardInfoTimes leaves its outputs untouched when there is no $STANDARD_INFORMATION, so
    // the caller's values survive into the $FILE_NAME fallback.
    if (!record || size == 0)
        return 0;
    GetStandardInfoTimes(record, size, 0, modified, created, accessed);
    NtfsAttributeWalk walk(record, size);
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type != kNtfsAttrFileName || !a.IsUnnamed() || !a.IsResident())
            continue;
        // The namespace byte sits at value offset 0x41. The length check comes first so that byte
        // is inside the value.
        if (a.valueLength < 0x42 || record[a.valueOffset + 0x41] != nameSpace)
            continue;
        // The first whole name in the namespace wins. Later $FILE_NAME attributes are not looked
        // at.
        if (ReadNtfsFileNameValue(record, a, name, parent)) {
            TakeFileNameTimes(record + a.valueOffset, a.valueLength, modified, created, accessed);
            return 1;
        }
    }
    return 0;
}

int DataSizeIn(const uint8_t *record, uint32_t size, uint64_t &out)
{
    NtfsAttribute a;
    if (!record || !FindNtfsAttribute(record, size, kNtfsAttrData, true, a))
        return 0;
    if (a.IsNonResident()) {
        // Only the first extent of an attribute carries its sizes.
        if (a.lowestVcn != 0)
            return 0;
        out = a.dataSize;
        return 1;
    }
    if (a.IsResident()) {
        out = a.valueLength;
        return 1;
    }
    return 0;
}

} // namespace

bool IsNtfsFileRecord(const uint8_t *buffer, size_t length)
{
    return HasSignature(buffer, length, "FILE");
}

bool IsNtfsIndexBuffer(const uint8_t *buffer, size_t length)
{
    return HasSignature(buffer, length, "INDX");
}

uint32_t NtfsRecordSize(const uint8_t *record, size_t length)
{
    // The size field at 0x1C ends at 0x1E.
    if (!record || length < 0x1E)
        return 0;
    // Read as signed, so a stored value of 0x8000 or above falls to 1024. For example, 4096 is
    // kept, 1000 is not a multiple of 512 and gives 1024, and a 600-byte buffer holding 1024 gives
    // 600.
    const int16_t field = int16_t(ByteReader(record, length).u16(0x1C));
    uint32_t size = 1024;
    if (field >= 512 && field <= 16384 && field % 512 == 0)
        size = uint32_t(field);
    return std::min<uint32_t>(size, ClampLength(length));
}

bool NtfsRecordNumber(const uint8_t *record, size_t length, uint32_t &number)
{
    ByteReader r(record, length);
    // The update sequence array offset at 4 must start at or after 0x30, since the record number
    // field at 0x2C would otherwise overlap it.
    if (!IsNtfsFileRecord(record, length) || length < 0x30 || r.u16(4) < 0x30)
        return false;
    number = r.u32(0x2C);
    return true;
}

NtfsFixup ApplyNtfsFixup(uint8_t *buffer, size_t length)
{
    if (!buffer || length < 8)
        return NtfsFixup::NotApplied;
    const bool fileRecord = IsNtfsFileRecord(buffer, length);
    // A FILE record is fixed up only within its declared record size; an index buffer uses the
    // whole length.
    const size_t size = fileRecord ? NtfsRecordSize(buffer, length) : length;
    ByteReader r(buffer, length);
    const size_t arrayOffset = r.u16(4);
    const size_t entries = r.u16(6);
    // Fewer than 2 entries means there is only the check value and no saved words. The second test
    // also keeps size - arrayOffset - 2 below from wrapping.
    if (entries < 2 || arrayOffset + 2 > size)
        return NtfsFixup::NotApplied;
    const size_t protectedBlocks = entries - 1;
    // Blocks are limited by the array's entries, by the 512-byte blocks in the buffer and by how
    // many saved words fit before size. Example: record size 1024, array at 0x30 with 3 entries
    // gives min(2, 2, 487) = 2 blocks.
    size_t blocks = std::min(protectedBlocks, size / kNtfsFixupStride);
    blocks = std::min(blocks, (size - arrayOffset - 2) / 2);
    if (blocks == 0)
        return NtfsFixup::NotApplied;

    const uint8_t check0 = buffer[arrayOffset];
    const uint8_t check1 = buffer[arrayOffset + 1];
    // Applied also needs the array to cover every block. For a FILE record that also means every
    // block of its size, so a short array or a truncated buffer reports Mismatch.
    bool whole = blocks == protectedBlocks && (!fileRecord || blocks == size / kNtfsFixupStride);
    for (size_t k = 0; k < blocks; ++k) {
        // Block k ends at k*512 + 510. In the example above, block 0's tail is bytes 510..511 and
        // it takes its saved word from 0x32..0x33; block 1's tail is 1022..1023 from 0x34..0x35.
        uint8_t *end = buffer + k * kNtfsFixupStride + kNtfsFixupStride - 2;
        const uint8_t *saved = buffer + arrayOffset + 2 + 2 * k;
        // The tail is restored even when the check differs, so a Mismatch buffer is also changed.
        // A second call finds saved words in place of check values and normally reports Mismatch.
        if (end[0] != check0 || end[1] != check1)
            whole = false;
        end[0] = saved[0];
        end[1] = saved[1];
    }
    return whole ? NtfsFixup::Applied : NtfsFixup::Mismatch;
}

NtfsAttributeWalk::NtfsAttributeWalk(const uint8_t *record, uint32_t recordSize, uint32_t startOffset)
    : record_(record), size_(recordSize), cursor_(startOffset)
{
    if (!record_ || size_ < 0x18) {
        done_ = true;
        damaged_ = true;
        return;
    }
    // Start 0 means the record's own first-attribute offset at 0x14. An offset below 0x18 would
    // point into the record header and counts as damage.
    if (cursor_ == 0)
        cursor_ = ByteReader(record_, size_).u16(0x14);
    if (cursor_ < 0x18) {
        done_ = true;
        damaged_ = true;
    }
}

bool NtfsAttributeWalk::Next(NtfsAttribute &a)
{
    if (done_)
        return false;
    const uint32_t o = cursor_;
    auto stop = [this](bool damaged) {
        done_ = true;
        damaged_ = damaged;
        return false;
    };
    // Only the 4-byte type needs to fit for the end marker, so a marker in the record's last 4
    // bytes ends the walk cleanly.
    if (uint64_t(o) + 4 > size_)
        return stop(true);
    const uint8_t *h = record_ + o;
    const uint32_t type = Le32(h);
    if (type == 0 || type == kNtfsAttrEnd)
        return stop(false);
    // Here o + 0x18 <= size_, so size_ - o below cannot wrap.
    if (uint64_t(o) + kResidentHeader > size_)
        return stop(true);
    const uint32_t length = Le32(h + 4);
    // A length of at least 0x18 always moves the cursor forward, so the walk ends after a bounded
    // number of steps.
    if (length < kResidentHeader || length > size_ - o)
        return stop(true);

    // Every field read below lies inside the header's length.
    a = NtfsAttribute();
    a.offset = o;
    a.type = type;
    a.length = length;
    a.nonResident = h[8];
    a.nameLength = h[9];
    const uint32_t nameAt = Le16(h + 0x0A);
    a.nameOffset = o + nameAt;
    a.flags = Le16(h + 0x0C);
    // A name must start after the common header and end inside the attribute. An unnamed attribute
    // passes whatever its name offset says.
    bool valid = !a.nameLength || (nameAt >= kResidentHeader && nameAt + 2u * a.nameLength <= length);
    if (a.nonResident == 0) {
        const uint32_t valueLength = Le32(h + 0x10);
        const uint32_t valueAt = Le16(h + 0x14);
        // The 64-bit sum keeps a huge value length from wrapping past the check.
        valid = valid && valueAt >= kResidentHeader && uint64_t(valueAt) + valueLength <= length;
        if (valid) {
            a.valueOffset = o + valueAt;
            a.valueLength = valueLength;
        }
    } else if (a.nonResident == 1) {
        valid = valid && length >= kNonResidentHeader;
        if (valid) {
            a.lowestVcn = Le64(h + 0x10);
            a.highestVcn = Le64(h + 0x18);
            a.compressionUnit = h[0x22];
            uint32_t runsAt = Le16(h + 0x20);
            // A runs offset that lies outside the attribute falls back to the header's end at 0x40
            // instead of marking the attribute invalid.
            if (runsAt < kNonResidentHeader || runsAt > length)
                runsAt = kNonResidentHeader;
            a.allocatedSize = Le64(h + 0x28);
            a.dataSize = Le64(h + 0x30);
            a.runsOffset = o + runsAt;
            a.runsEnd = o + length;
        }
    } else {
        // Any other resident flag is returned as invalid, and the walk goes on.
        valid = false;
    }
    a.valid = valid;
    // The cursor moves by the header's length whether or not the body was valid, so one damaged
    // body never hides the attributes after it.
    cursor_ = o + length;
    return true;
}

bool FindNtfsAttribute(const uint8_t *record, uint32_t recordSize, uint32_t type, bool unnamedOnly,
                       NtfsAttribute &found)
{
    NtfsAttributeWalk walk(record, recordSize);
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type != type || (unnamedOnly && !a.IsUnnamed()))
            continue;
        // Only the first match counts: if it is invalid the search fails without trying later
        // ones.
        if (!a.valid)
            return false;
        found = a;
        return true;
    }
    return false;
}

int GetStandardInfoTimes(const uint8_t *record, uint32_t recordSize, uint32_t startOffset,
                         uint64_t &modified, uint64_t &created, uint64_t &accessed)
{
    NtfsAttributeWalk walk(record, recordSize, startOffset);
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type != kNtfsAttrStandardInformation)
            continue;
        // Only the first $STANDARD_INFORMATION is used. 0x20 bytes cover creation 0x00,
        // modification 0x08 and access 0x18; the change time at 0x10 is skipped.
        if (!a.IsResident() || a.valueLength < 0x20)
            return 0;
        ByteReader v(record + a.valueOffset, a.valueLength);
        created = v.u64(0x00);
        modified = v.u64(0x08);
        accessed = v.u64(0x18);
        return 1;
    }
    return 0;
}

bool ReadNtfsFileNameValue(const uint8_t *record, const NtfsAttribute &a, char16_t name[kNtfsNameUnits],
                           uint32_t &parent, uint8_t *nameSpace)
{
    if (!a.IsResident() || a.type != kNtfsAttrFileName || a.valueLength < 0x42)
        return false;
    const uint8_t *v = record + a.valueOffset;
    // The count is one byte, so at most 255 units. name[units] therefore always fits the 256-unit
    // buffer.
    const uint32_t units = v[0x40];
    // Example: 10 units need 0x42 + 20 = 0x56 value bytes.
    if (0x42u + 2u * units > a.valueLength)
        return false;
    CopyUnits(v + 0x42, units, name);
    name[units] = 0;
    parent = Le32(v);
    if (nameSpace)
        *nameSpace = v[0x41];
    return true;
}

int FindFileNameAttribute(const uint8_t *record, size_t length, char16_t name[kNtfsNameUnits],
                          uint32_t &parent, uint64_t &modified, uint64_t &created, uint64_t &accessed,
                          uint8_t nameSpace)
{
    return FindFileNameIn(record, NtfsRecordSize(record, length), name, parent, modified, created, accessed,
                          nameSpace);
}

int FindFileNameAttributeFixedSize(const uint8_t *record, size_t length, char16_t name[kNtfsNameUnits],
                                   uint32_t &parent, uint64_t &modified, uint64_t &created,
                                   uint64_t &accessed, uint8_t nameSpace)
{
    return FindFileNameIn(record, ClampLength(length), name, parent, modified, created, accessed, nameSpace);
}

int GetMftFileName(uint8_t *record, size_t length, uint64_t &modified, uint64_t &created, uint64_t &accessed,
                   uint32_t &parent, char16_t name[kNtfsNameUnits])
{
    // The fix-up result is ignored. Names are read from the buffer as it is afterwards, even on
    // NotApplied or Mismatch.
    ApplyNtfsFixup(record, length);
    static const uint8_t kOrder[4] = {kNtfsNamespacePosix, kNtfsNamespaceWin32, kNtfsNamespaceWin32AndDos,
                                      kNtfsNamespaceDos};
    bool found = false;
    for (uint8_t ns : kOrder) {
        if (FindFileNameAttribute(record, length, name, parent, modified, created, accessed, ns)) {
            found = true;
            break;
        }
    }
    // The times may still have been set by the $STANDARD_INFORMATION pass of each attempt.
    if (!found) {
        name[0] = 0;
        parent = 0;
    }
    // Record 5 is the root directory, which names itself "." under parent 5.
    if (parent == 5 && name[0] == u'.' && name[1] == 0)
        return 0;
    return 1;
}

int FindDataAttribute(const uint8_t *record, size_t length, uint32_t &offset)
{
    NtfsAttributeWalk walk(record, ClampLength(length));
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type != kNtfsAttrData || !a.IsUnnamed())
            continue;
        // The offset is set even when 0 is returned for a damaged or odd-flagged first $DATA.
        // Later $DATA attributes are not searched.
        offset = a.offset;
        if (a.IsResident())
            return 1;
        if (a.IsNonResident())
            return 2;
        return 0;
    }
    return 0;
}

int GetDataAttributeSize(const uint8_t *record, size_t length, uint64_t &size)
{
    return DataSizeIn(record, NtfsRecordSize(record, length), size);
}

int GetDataAttributeSizeFixedSize(const uint8_t *record, size_t length, uint64_t &size)
{
    return DataSizeIn(record, ClampLength(length), size);
}

void CollectAttributeListRefsInto(const uint8_t *record, size_t length, uint32_t *refs, uint32_t &count,
                                  uint32_t capacity)
{
    // A full list appends nothing, and the visitor stops once count reaches capacity, so refs is
    // never written past capacity.
    if (!refs || count >= capacity)
        return;
    NtfsAttributeWalk walk(record, ClampLength(length));
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type != kNtfsAttrAttributeList || !a.IsResident())
            continue;
        WalkAttributeListValue(record + a.valueOffset, a.valueLength, [&](const NtfsAttributeListEntry &e) {
            refs[count++] = e.record;
            return count < capacity;
        });
        // Only the first resident $ATTRIBUTE_LIST is read.
        return;
    }
}

uint32_t FindI30IndexRoot(const uint8_t *record, uint32_t type, uint32_t recordSize)
{
    NtfsAttribute a;
    if (!FindI30(record, recordSize, type, a) || a.length < 144)
        return 0;
    return a.offset;
}

uint32_t FindI30IndexAllocation(const uint8_t *record, uint32_t type, uint32_t recordSize)
{
    NtfsAttribute a;
    return FindI30(record, recordSize, type, a) ? a.offset : 0;
}

uint32_t GetI30RootParentRecord(const uint8_t *record, size_t length)
{
    const uint32_t size = NtfsRecordSize(record, length);
    NtfsAttribute a;
    if (!FindI30(record, size, kNtfsAttrIndexRoot, a) || a.length < 144 || !a.IsResident())
        return 0;
    // Index root value: 16 bytes of root fields, then the index header, whose first field is the
    // offset of the first entry counted from the header.
    const uint64_t valueEnd = uint64_t(a.valueOffset) + a.valueLength;
    // Example: value at 0x98 puts the index header at 0xA8. An entry offset of 0x10 puts the entry
    // at 0xB8 and its $FILE_NAME key at 0xC8.
    const uint64_t header = uint64_t(a.valueOffset) + 0x10;
    if (header + 0x10 > valueEnd)
        return 0;
    ByteReader r(record, size);
    const uint64_t entry = header + r.u32(header);
    if (entry + 0x10 > valueEnd)
        return 0;
    const uint16_t entryFlags = r.u16(entry + 0x0C);
    if (entryFlags & 0x02)
        return 0;  // the end entry: the root names no file
    const uint64_t key = entry + 0x10;
    // The key's name length byte is at 0x40. A key whose fixed part does not fit, or whose name is
    // empty, gives 0.
    if (key + 0x42 > valueEnd || r.u8(key + 0x40) == 0)
        return 0;
    // The key's first field is the low half of the parent reference.
    const uint32_t parent = r.u32(key);
    return parent == 0xFFFFFFFFu ? 0 : parent;
}

uint64_t GetI30AllocationLcn(const uint8_t *record, size_t length)
{
    NtfsAttribute a;
    if (!FindI30(record, ClampLength(length), kNtfsAttrIndexAllocation, a) || !a.IsNonResident())
        return 0;
    const uint32_t p = a.runsOffset;
    if (p >= a.runsEnd)
        return 0;
    ByteReader r(record, a.runsEnd);
    const uint8_t h = r.u8(p);
    // Mapping pair header: the low nibble is the byte count of the run length, the high nibble
    // that of the LCN offset. Example: 0x31 means 1 length byte, then a 3-byte LCN at p + 2.
    const unsigned lengthBytes = h & 0x0F, offsetBytes = h >> 4;
    if (h == 0 || lengthBytes == 0 || lengthBytes > 8 || offsetBytes == 0 || offsetBytes > 8)
        return 0;
    if (uint64_t(p) + 1 + lengthBytes + offsetBytes > a.runsEnd)
        return 0;
    // The first run's offset is the absolute LCN, read as a signed value. Zero or negative means
    // none.
    const int64_t lcn = r.sN(p + 1 + lengthBytes, offsetBytes);
    return lcn > 0 ? uint64_t(lcn) : 0;
}

int GetIndxParentRecord(const uint8_t *buffer, size_t length, uint32_t &parent, uint64_t &vcn)
{
    // Only the first 512 bytes are read, whatever the length.
    const size_t limit = std::min<size_t>(length, 512);
    if (!buffer || limit < 0x24)
        return 0;
    ByteReader r(buffer, limit);
    vcn = r.u64(0x10);
    // The value at 0x20 is counted from the index header at 0x18, like the entry offset.
    const uint64_t entriesEnd = uint64_t(r.u32(0x20)) + 0x18;
    if (entriesEnd > 65536)
        return 0;
    // 0x28 is the index header at 0x18 plus the 0x10-byte entry header, so at is the first entry's
    // key. Its first field is the parent. Example: entry offset 0x40 puts the key at 0x68.
    const uint64_t at = 0x28 + uint64_t(r.u32(0x18));
    if (at > entriesEnd || at + 4 > limit)
        return 0;
    parent = r.u32(at);
    // Numbers below 5 are rejected; the root (5) is accepted.
    return parent >= 5 && parent != 0xFFFFFFFFu ? 1 : 0;
}

bool BelongsToBaseRecord(const uint8_t *extension, size_t extensionLength, uint64_t baseNumber, const uint8_t *base,
                         size_t baseLength)
{
    if (!IsNtfsFileRecord(extension, extensionLength) || !IsNtfsFileRecord(base, baseLength))
        return false;
    ByteReader e(extension, extensionLength), b(base, baseLength);
    // A file reference holds the record number in its low 48 bits and the sequence in its top 16.
    const uint64_t reference = e.u64(0x20);
    const uint16_t sequence = b.u16(0x10);
    const bool baseInUse = b.u16(0x16) & 1;
    if (!e.ok() || !b.ok() || (reference & 0xFFFFFFFFFFFFull) != baseNumber)
        return false;
    const uint16_t referenceSequence = uint16_t(reference >> 48);
    // Sequences skip 0 when they wrap, so 0xFFFF is followed by 1. Example: reference sequence 7
    // with a free base at sequence 8 still belongs.
    const uint16_t afterFree = referenceSequence == 0xFFFF ? 1 : uint16_t(referenceSequence + 1);
    return referenceSequence == 0 || sequence == referenceSequence || (!baseInUse && sequence == afterFree);
}

bool SummarizeMftRecord(const uint8_t *record, size_t length, NtfsRecordSummary &s)
{
    // The summary is cleared first, so a false return leaves every field at its default.
    s = NtfsRecordSummary();
    if (!IsNtfsFileRecord(record, length) || length < 0x30)
        return false;
    s.recordSize = ClampLength(length);
    ByteReader r(record, length);
    s.flags = r.u16(0x16);
    s.baseRecord = r.u32(0x20);
    NtfsAttributeWalk walk(record, s.recordSize);
    NtfsAttribute a;
    bool sawInfo = false, sawData = false;
    while (walk.Next(a)) {
        switch (a.type) {
        case kNtfsAttrStandardInformation:
            // Only the first $STANDARD_INFORMATION is used, even when it is not resident or is too
            // short.
            if (!sawInfo) {
                sawInfo = true;
                if (a.IsResident() && a.valueLength >= 0x20) {
                    ByteReader v(record + a.valueOffset, a.valueLength);
                    s.created = v.u64(0);
                    s.modified = v.u64(0x08);
                    s.accessed = v.u64(0x18);
                    s.hasStandardInfo = true;
                }
            }
            break;
        case kNtfsAttrAttributeList:
            if (!s.attributeListOffset)
                s.attributeListOffset = a.offset;
            break;
        case kNtfsAttrFileName:
            if (a.IsUnnamed() && a.IsResident() && a.valueLength >= 0x42) {
                const uint8_t *v = record + a.valueOffset;
                const uint8_t ns = v[0x41];
                // ns < 4 keeps the index inside fileNameOffset; the name must fit its value.
                if (ns < 4 && 0x42u + 2u * v[0x40] <= a.valueLength) {
                    if (!s.fileNameOffset[ns])
                        s.fileNameOffset[ns] = a.offset;
                    // DOS short names are not link names; a record with more than
                    // kNtfsLinkNamesPerRecord names keeps the first ones.
                    if (ns != kNtfsNamespaceDos && s.linkNames < kNtfsLinkNamesPerRecord)
                        s.linkNameOffset[s.linkNames++] = a.offset;
                }
            }
            break;
        case kNtfsAttrData:
            // Named streams are listed only from extents that carry sizes; later extents of a
            // stream are left out.
            if (!a.IsUnnamed() && a.valid && (a.IsResident() || (a.IsNonResident() && a.lowestVcn == 0)) &&
                s.streams < kNtfsStreamsPerRecord)
                s.streamOffset[s.streams++] = a.offset;
            // Only the first unnamed $DATA is summarized. If its body is invalid, dataOffset is
            // set but dataKind stays 0.
            if (!sawData && a.IsUnnamed()) {
                sawData = true;
                s.dataOffset = a.offset;
                if (a.IsResident()) {
                    s.dataKind = 1;
                    s.hasDataSize = true;
                    s.dataSize = a.valueLength;
                } else if (a.IsNonResident()) {
                    s.dataKind = 2;
                    s.hasDataSize = a.lowestVcn == 0;
                    s.dataSize = s.hasDataSize ? a.dataSize : 0;
                }
            }
            break;
        default:
            break;
        }
    }
    s.damaged = walk.Damaged();
    // $FILE_NAME times fill only the times that are still 0. The preferred name is chosen as
    // PreferredFileNameOffset orders them.
    const uint32_t at = s.modified && s.created && s.accessed ? 0 : PreferredFileNameOffset(s);
    if (at) {
        // A walk started at that offset returns just that attribute.
        NtfsAttributeWalk names(record, s.recordSize, at);
        NtfsAttribute fn;
        if (names.Next(fn) && fn.IsResident()) {
            TakeFileNameTimes(record + fn.valueOffset, fn.valueLength, s.modified, s.created, s.accessed);
            // A record without $STANDARD_INFORMATION still counts as having times once its name
            // supplied any.
            s.hasStandardInfo = s.hasStandardInfo || s.modified || s.created || s.accessed;
        }
    }
    return true;
}

bool ReadFileNameAt(const uint8_t *record, uint32_t recordSize, uint32_t attributeOffset,
                    char16_t name[kNtfsNameUnits], uint32_t &parent, uint32_t *length)
{
    // 0 is the summary's mark for an absent offset.
    if (attributeOffset == 0)
        return false;
    NtfsAttributeWalk walk(record, recordSize, attributeOffset);
    NtfsAttribute a;
    if (!walk.Next(a) || !ReadNtfsFileNameValue(record, a, name, parent))
        return false;
    if (length)
        *length = uint32_t(WideUnitsBeforeNul(name, record[a.valueOffset + 0x40]));
    return true;
}

uint32_t PreferredFileNameOffset(const NtfsRecordSummary &s)
{
    // POSIX names come first and DOS short names last, as in GetMftFileName.
    for (uint8_t ns : {kNtfsNamespacePosix, kNtfsNamespaceWin32, kNtfsNamespaceWin32AndDos, kNtfsNamespaceDos})
        if (s.fileNameOffset[ns])
            return s.fileNameOffset[ns];
    return 0;
}

bool ReadLeftOverFileName(const uint8_t *record, size_t length, char16_t name[kNtfsNameUnits], uint32_t &parent,
                          uint64_t &modified, uint64_t &created, uint64_t &accessed)
{
    if (!IsNtfsFileRecord(record, length) || length < 0x30)
        return false;
    const uint32_t size = ClampLength(length);
    ByteReader r(record, size);
    // Only records that are not in use and name a base record (extension records) are considered.
    if ((r.u16(0x16) & kNtfsRecordInUse) || (r.u64(0x20) & 0xFFFFFFFFFFFFull) == 0)
        return false;
    // Where the attributes end now: the removed attribute began there.
    uint32_t end = r.u16(0x14);
    NtfsAttributeWalk walk(record, size);
    NtfsAttribute a;
    while (walk.Next(a)) {
        if (a.type == kNtfsAttrFileName)
            return false;
        // With no attributes left, end stays at the first-attribute offset.
        end = a.offset + a.length;
    }
    // The walk must have stopped cleanly at an end marker exactly at end, with a whole resident
    // header's room left.
    if (walk.Damaged() || uint64_t(end) + 0x18 > size || r.u32(end) != kNtfsAttrEnd)
        return false;
    // The end marker covers the header's type and length; the rest of a resident unnamed header
    // and its value are left.
    const uint32_t valueLength = r.u32(end + 0x10);
    const uint16_t valueOffset = r.u16(end + 0x14);
    // The remains must look like an unnamed resident header with its value right after the
    // 0x18-byte header, and the value must fit the record.
    if (r.u8(end + 8) != 0 || r.u8(end + 9) != 0 || valueOffset != 0x18 || valueLength < 0x42 ||
        valueLength > 0x242 || uint64_t(end) + valueOffset + valueLength > size)
        return false;
    ByteReader v(record + end + valueOffset, valueLength);
    const uint32_t units = v.u8(0x40);
    // Namespaces above Win32 and DOS and empty names are rejected, and the name must fit the
    // value.
    if (units == 0 || v.u8(0x41) > kNtfsNamespaceWin32AndDos || 0x42u + 2u * units > valueLength)
        return false;
    for (uint32_t i = 0; i < units; ++i)
        if (v.u16(0x42 + 2 * i) == 0 || v.u16(0x42 + 2 * i) == u'/')
            return false;
    // A parent of 0 is rejected.
    if (v.u32(0) == 0)
        return false;
    for (uint32_t i = 0; i < units; ++i)
        name[i] = char16_t(v.u16(0x42 + 2 * i));
    name[units] = 0;
    parent = v.u32(0);
    // Unlike TakeFileNameTimes, these overwrite all three outputs.
    created = v.u64(0x08);
    modified = v.u64(0x10);
    accessed = v.u64(0x20);
    return true;
}

bool NtfsAttributeNameIs(const uint8_t *record, const NtfsAttribute &a, std::u16string_view name)
{
    // An empty name matches only an unnamed attribute; an invalid attribute never matches.
    if (!a.valid || a.nameLength != name.size())
        return false;
    // The reader is bounded to the name's bytes, which a valid attribute keeps inside the record.
    ByteReader r(record + a.nameOffset, 2u * size_t(a.nameLength));
    for (size_t i = 0; i < name.size(); ++i)
        if (r.u16(2 * i) != name[i])
            return false;
    return true;
}

uint32_t ReadNtfsAttributeName(const uint8_t *record, const NtfsAttribute &a, char16_t name[kNtfsNameUnits])
{
    // An invalid attribute yields an empty name. nameLength is one byte, so name[units] fits.
    const uint32_t units = a.valid ? a.nameLength : 0;
    ByteReader r(record + a.nameOffset, 2u * size_t(units));
    for (uint32_t i = 0; i < units; ++i)
        name[i] = char16_t(r.u16(2 * i));
    name[units] = 0;
    return units;
}
