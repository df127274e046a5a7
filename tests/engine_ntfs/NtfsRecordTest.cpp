/*
 * Tests the readers of raw NTFS records: record size, update sequence fixup, attribute walking,
 * $STANDARD_INFORMATION times, $FILE_NAME choice by namespace, $DATA and its runs, attribute
 * lists, $I30 index values, index buffer parents and directory entry walks. Records are built with
 * RecordBuilder, optionally protected with a fixup array. They are then read by single finders or
 * by ReadAll, which calls every reader on a buffer exactly the record's size. The malformed and
 * random cases damage a built record. They check which values stop being found and, under the
 * address sanitizer, that no reader goes past the buffer.
 */
#include "support/NtfsTestSupport.h"
#include "engine/ntfs/NtfsIndexEntries.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"

#include <functional>

namespace {

const std::u16string kName = u"report.doc";

// A directory-less file record: $STANDARD_INFORMATION, a Win32 $FILE_NAME, a non-resident $DATA.
Bytes PlainRecord(RecordBuilder &r)
{
    // The times come back as created 100, modified 200, accessed 300.
    r.StandardInfo(100, 200, 300);
    r.FileName(kName, 77, kNtfsNamespaceWin32);
    // The data size 60000 is what GetDataAttributeSize reports back.
    r.NonResident(kNtfsAttrData, {0x21, 0x10, 0x00, 0x01, 0x00}, 0, 15, 60000);
    return r.Finish();
}

// Results of ReadAll: the int fields hold each reader's return code, 0 where a value is not found,
// as the malformed cases expect.
struct Everything {
    uint32_t size = 0;
    int times = 0, name = 0, fixedName = 0, mftName = 0, dataKind = 0, dataSize = 0, fixedDataSize = 0;
    uint64_t modified = 0, created = 0, accessed = 0, size64 = 0;
    uint32_t parent = 0, refs = 0, rootParent = 0;
    char16_t nameText[kNtfsNameUnits] = {};
    NtfsRunsEnd runs = NtfsRunsEnd::Complete;
    size_t runCount = 0;
    bool summary = false;
};

// Calls every reader of this layer on a buffer of exactly the record's size (so the address
// sanitizer sees any read past it).
Everything ReadAll(const Bytes &record)
{
    Everything e;
    const uint8_t *p = record.data();
    const size_t n = record.size();
    e.size = NtfsRecordSize(p, n);
    {
        // Fixup writes into its buffer, so it works on a copy and the later readers see the record
        // unchanged.
        Bytes copy = record;
        ApplyNtfsFixup(copy.data(), copy.size());
    }
    NtfsAttributeWalk walk(p, uint32_t(n));
    NtfsAttribute a;
    // Walks every attribute only so the sanitizer sees the reads.
    while (walk.Next(a)) {
    }
    e.times = GetStandardInfoTimes(p, uint32_t(n), 0, e.modified, e.created, e.accessed);
    // All four namespace values are tried; a hit in any one sets name.
    for (uint8_t ns = 0; ns < 4; ++ns) {
        e.name |= FindFileNameAttribute(p, n, e.nameText, e.parent, e.modified, e.created, e.accessed, ns);
        e.fixedName |= FindFileNameAttributeFixedSize(p, n, e.nameText, e.parent, e.modified, e.created,
                                                      e.accessed, ns);
    }
    {
        // GetMftFileName takes a writable buffer, so it gets a copy of its own.
        Bytes copy = record;
        char16_t name[kNtfsNameUnits];
        uint32_t parent = 0;
        e.mftName = GetMftFileName(copy.data(), copy.size(), e.modified, e.created, e.accessed, parent, name);
    }
    uint32_t offset = 0;
    e.dataKind = FindDataAttribute(p, n, offset);
    e.dataSize = GetDataAttributeSize(p, n, e.size64);
    e.fixedDataSize = GetDataAttributeSizeFixedSize(p, n, e.size64);
    uint32_t refs[kExtensionRecordCapacity];
    // Collects at most kExtensionRecordCapacity references, with the count in e.refs.
    CollectAttributeListRefsInto(p, n, refs, e.refs, kExtensionRecordCapacity);
    // These return values go unchecked; the calls are there for the sanitizer.
    FindI30IndexRoot(p, kNtfsAttrIndexRoot, uint32_t(n));
    FindI30IndexAllocation(p, kNtfsAttrIndexAllocation, uint32_t(n));
    e.rootParent = GetI30RootParentRecord(p, n);
    GetI30AllocationLcn(p, n);
    uint32_t parent = 0;
    uint64_t vcn = 0;
    GetIndxParentRecord(p, n, parent, vcn);
    NtfsRecordSummary s;
    e.summary = SummarizeMftRecord(p, n, s);
    char16_t name[kNtfsNameUnits];
    ReadFileNameAt(p, uint32_t(n), PreferredFileNameOffset(s), name, parent);
    NtfsAttribute data;
    if (FindNtfsAttribute(p, uint32_t(n), kNtfsAttrData, true, data)) {
        NtfsRunList list;
        // runs records how decoding ended, runCount how many runs it produced.
        e.runs = DecodeAttributeRuns(p, data, list, 0, 8);
        e.runCount = list.Count();
    }
    // Only a resident list: a non-resident one would be read from the source.
    NtfsAttribute list;
    if (FindNtfsAttribute(p, uint32_t(n), kNtfsAttrAttributeList, false, list) && list.IsResident()) {
        std::vector<NtfsAttributeListEntry> entries;
        ReadAttributeListEntries(p, uint32_t(n), "", 0, 8, entries);
    }
    return e;
}

// As the cases show: a multiple of 512 up to 16384 is taken, any other value gives 1024, and the
// result never exceeds the buffer. For example, 0x0C00 gives 3072, 0x0300 gives 1024, and 0x4200
// (16896) gives 1024.
TEST(NtfsRecord, RecordSizeRule)
{
    struct Case {
        uint16_t field;
        size_t length;
        uint32_t expected;
    } cases[] = {
        {0x0C00, 4096, 3072}, {0x0300, 4096, 1024}, {0x8000, 4096, 1024}, {0x0400, 4096, 1024},
        {0x4000, 16384, 16384}, {0x4200, 20000, 1024}, {0x0200, 4096, 512}, {0x0000, 4096, 1024},
        {0x1000, 1024, 1024},   // never more than the buffer
        {0x0400, 600, 600},
    };
    for (const Case &c : cases) {
        Bytes b(c.length, 0);
        std::copy_n("FILE", 4, b.begin());
        Put16(b, 0x1C, c.field);
        EXPECT_EQ(NtfsRecordSize(b.data(), b.size()), c.expected) << std::hex << c.field;
    }
    Bytes tiny(0x1D, 0);
    // The size field at 0x1C needs 0x1E bytes, so a 0x1D-byte buffer gives 0.
    EXPECT_EQ(NtfsRecordSize(tiny.data(), tiny.size()), 0u);
}

TEST(NtfsRecord, FixupRestoresEverySectorOfARecord)
{
    for (uint32_t size : {1024u, 4096u}) {
        RecordBuilder r(size);
        r.StandardInfo(1, 2, 3);
        // Resident data across the block ends.
        Bytes value(size - 0x100);
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = uint8_t(i * 7 + 1);
        r.Resident(kNtfsAttrData, value);
        const Bytes plain = r.Finish();
        // The check value 0x1234 lands in the last two bytes of every 512-byte block, as the loop
        // below confirms.
        Bytes disk = r.FinishProtected(0x1234);
        for (uint32_t k = 0; k < size / 512; ++k)
            EXPECT_EQ(Get16(disk.data() + k * 512 + 510), 0x1234);
        EXPECT_EQ(ApplyNtfsFixup(disk.data(), disk.size()), NtfsFixup::Applied) << size;
        // Everything but the array itself is as before.
        Bytes expected = plain;
        // The array at 0x30 holds the check value plus 2 bytes per block, so 1024 bytes give 2 *
        // (2 + 1) = 6; these are taken from the disk copy.
        std::copy_n(disk.begin() + 0x30, 2 * (size / 512 + 1), expected.begin() + 0x30);
        EXPECT_EQ(disk, expected) << size;
    }
}

TEST(NtfsRecord, FixupCases)
{
    auto indexBuffer = [](uint32_t bytes, uint16_t entries) {
        // An INDX buffer with the array offset 0x28 at byte 4 and the entry count at 6; bytes from
        // 0x40 on follow their position, so restored block ends can be told apart.
        Bytes b(bytes, 0);
        std::copy_n("INDX", 4, b.begin());
        Put16(b, 4, 0x28);
        Put16(b, 6, entries);
        for (size_t i = 0x40; i < b.size(); ++i)
            b[i] = uint8_t(i);
        return b;
    };
    struct Case {
        const char *what;
        std::function<Bytes()> make;
        std::function<void(Bytes &)> damage;
        NtfsFixup expected;
        uint32_t restoredBlocks;  // blocks whose last bytes must equal the plain buffer's
    };
    const std::vector<Case> cases = {
        {"index buffer of 8 sectors, 9 entries", [&] { return indexBuffer(4096, 9); }, nullptr, NtfsFixup::Applied, 8},
        {"index buffer, 3 entries over 8 sectors", [&] { return indexBuffer(4096, 3); }, nullptr,
         NtfsFixup::Applied, 2},
        {"a torn block", [&] { return indexBuffer(4096, 9); }, [](Bytes &b) { Put16(b, 3 * 512 + 510, 0x9999); },
         NtfsFixup::Mismatch, 8},
        {"array past the buffer", [&] { return indexBuffer(1024, 3); }, [](Bytes &b) { Put16(b, 4, 1022); },
         NtfsFixup::NotApplied, 0},
        {"array entries beyond the buffer's end",
         [&] { return indexBuffer(1024, 3); }, [](Bytes &b) { Put16(b, 4, 1018); Put16(b, 6, 40); },
         NtfsFixup::Mismatch, 0},
        {"one entry only", [&] { return indexBuffer(1024, 1); }, nullptr, NtfsFixup::NotApplied, 0},
        {"no entries", [&] { return indexBuffer(1024, 0); }, nullptr, NtfsFixup::NotApplied, 0},
        {"FILE record read into half its size",
         [] {
             RecordBuilder r(1024);
             r.StandardInfo(1, 2, 3);
             Bytes b = r.Finish();
             return b;
         },
         [](Bytes &b) { b.resize(512); }, NtfsFixup::Mismatch, 1},
    };
    for (const Case &c : cases) {
        Bytes plain = c.make();
        const uint16_t arrayAt = Get16(plain.data() + 4);
        const uint16_t entries = Get16(plain.data() + 6);
        Bytes disk = plain;
        if (entries >= 2 && arrayAt + 2u * entries <= disk.size())
            Protect(disk, arrayAt, std::min<uint32_t>(entries - 1, uint32_t(disk.size() / 512)), 0x0042);
        if (c.damage)
            c.damage(disk);
        if (disk.size() < plain.size())
            plain.resize(disk.size());
        const Bytes before = disk;
        EXPECT_EQ(ApplyNtfsFixup(disk.data(), disk.size()), c.expected) << c.what;
        if (c.expected == NtfsFixup::NotApplied) {
            // NotApplied must leave the buffer untouched.
            EXPECT_EQ(disk, before) << c.what;
        }
        for (uint32_t k = 0; k < c.restoredBlocks; ++k)
            EXPECT_EQ(Get16(disk.data() + k * 512 + 510), Get16(plain.data() + k * 512 + 510))
                << c.what << " block " << k;
    }
    uint8_t small[6] = {'I', 'N', 'D', 'X', 0, 0};
    // Six bytes end before the entry count at offset 6.
    EXPECT_EQ(ApplyNtfsFixup(small, sizeof small), NtfsFixup::NotApplied);
    // A null buffer is refused whatever size is given.
    EXPECT_EQ(ApplyNtfsFixup(nullptr, 1024), NtfsFixup::NotApplied);
}

TEST(NtfsRecord, FindersOnAWellFormedRecord)
{
    RecordBuilder r;
    const Bytes rec = PlainRecord(r);
    const Everything e = ReadAll(rec);
    EXPECT_EQ(e.size, 1024u);
    EXPECT_EQ(e.times, 1);
    EXPECT_EQ(e.created, 100u);
    EXPECT_EQ(e.modified, 200u);
    EXPECT_EQ(e.accessed, 300u);
    EXPECT_EQ(e.name, 1);
    EXPECT_EQ(Utf16ToQString(e.nameText), QString::fromUtf16(kName.c_str()));
    EXPECT_EQ(e.parent, 77u);
    EXPECT_EQ(e.mftName, 1);
    // 2 is the kind the finders return for this non-resident $DATA, as in the named-stream test.
    EXPECT_EQ(e.dataKind, 2);
    EXPECT_EQ(e.dataSize, 1);
    EXPECT_EQ(e.size64, 60000u);
    EXPECT_EQ(e.runs, NtfsRunsEnd::Complete);
    EXPECT_EQ(e.runCount, 1u);
    EXPECT_TRUE(e.summary);
}

TEST(NtfsRecord, NamespaceOrder)
{
    struct Case {
        std::vector<std::pair<std::u16string, uint8_t>> names;
        std::u16string expected;
    } cases[] = {
        {{{u"REPORT~1.DOC", kNtfsNamespaceDos}}, u"REPORT~1.DOC"},
        {{{u"win32 name.doc", kNtfsNamespaceWin32}, {u"posix:name", kNtfsNamespacePosix}}, u"posix:name"},
        {{{u"SHORT.TXT", kNtfsNamespaceDos}, {u"both.txt", kNtfsNamespaceWin32AndDos}}, u"both.txt"},
        {{{u"SHORT.TXT", kNtfsNamespaceDos}, {u"Long Name.txt", kNtfsNamespaceWin32}}, u"Long Name.txt"},
    };
    for (const Case &c : cases) {
        RecordBuilder r;
        r.StandardInfo(1, 2, 3);
        for (const auto &[name, ns] : c.names)
            r.FileName(name, 5, ns);
        Bytes rec = r.FinishProtected();
        uint64_t m = 0, cr = 0, a = 0;
        uint32_t parent = 0;
        char16_t name[kNtfsNameUnits];
        EXPECT_EQ(GetMftFileName(rec.data(), rec.size(), m, cr, a, parent, name), 1);
        EXPECT_EQ(std::u16string(name), c.expected);
        EXPECT_EQ(parent, 5u);
        NtfsRecordSummary s;
        ASSERT_TRUE(SummarizeMftRecord(rec.data(), rec.size(), s));
        // The summary's preferred offset picks the same name as GetMftFileName.
        ASSERT_TRUE(ReadFileNameAt(rec.data(), s.recordSize, PreferredFileNameOffset(s), name, parent));
        EXPECT_EQ(std::u16string(name), c.expected);
    }
}

TEST(NtfsRecord, RootDirectoryOwnRecordAndMissingName)
{
    RecordBuilder root(1024, 3, 5);
    root.StandardInfo(1, 2, 3);
    root.FileName(u".", 5, kNtfsNamespaceWin32AndDos);
    Bytes rec = root.FinishProtected();
    uint64_t m = 0, c = 0, a = 0;
    uint32_t parent = 99;
    char16_t name[kNtfsNameUnits];
    // The record's own number and its name's parent are both 5, and GetMftFileName returns 0 for
    // it.
    EXPECT_EQ(GetMftFileName(rec.data(), rec.size(), m, c, a, parent, name), 0);

    RecordBuilder none;
    none.StandardInfo(1, 2, 3);
    rec = none.FinishProtected();
    // name and parent still hold earlier values; with no $FILE_NAME the call returns 1 but empties
    // name and zeroes parent.
    name[0] = u'x';
    EXPECT_EQ(GetMftFileName(rec.data(), rec.size(), m, c, a, parent, name), 1);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(parent, 0u);
}

TEST(NtfsRecord, NamedStreamsArePassedOver)
{
    RecordBuilder r;
    r.StandardInfo(1, 2, 3);
    r.FileName(kName, 5, kNtfsNamespaceWin32);
    // The named "secret" stream comes first, so every finder must pass over it to the unnamed
    // $DATA.
    r.Resident(kNtfsAttrData, Bytes(40, 'x'), u"secret");
    // NonResident returns the attribute's offset, which the finders must report.
    const uint32_t unnamed = r.NonResident(kNtfsAttrData, {0x11, 0x01, 0x20, 0x00}, 0, 0, 3000);
    const Bytes rec = r.Finish();
    uint32_t offset = 0;
    EXPECT_EQ(FindDataAttribute(rec.data(), rec.size(), offset), 2);
    EXPECT_EQ(offset, unnamed);
    uint64_t size = 0;
    EXPECT_EQ(GetDataAttributeSize(rec.data(), rec.size(), size), 1);
    EXPECT_EQ(size, 3000u);
    NtfsRecordSummary s;
    ASSERT_TRUE(SummarizeMftRecord(rec.data(), rec.size(), s));
    EXPECT_EQ(s.dataKind, 2);
    EXPECT_EQ(s.dataOffset, unnamed);
    EXPECT_EQ(s.dataSize, 3000u);

    // A later extent (lowest VCN not 0) carries no size.
    RecordBuilder ext;
    ext.NonResident(kNtfsAttrData, {0x11, 0x01, 0x20, 0x00}, 40, 40, 0);
    const Bytes extension = ext.Finish();
    EXPECT_EQ(GetDataAttributeSizeFixedSize(extension.data(), extension.size(), size), 0);
}

TEST(NtfsRecord, AttributeListRefs)
{
    Bytes list;
    for (uint32_t i = 0; i < 60; ++i) {
        // Entries 0 and 1 have types 0x10 and 0x30; the other 58 have 0x80. Their record numbers
        // run from 100 to 159.
        const Bytes e = AttributeListEntry(i < 2 ? 0x10 + 0x20 * i : 0x80, 100 + i);
        list.insert(list.end(), e.begin(), e.end());
    }
    RecordBuilder r(4096);
    r.StandardInfo(1, 2, 3);
    r.Resident(kNtfsAttrAttributeList, list);
    const Bytes rec = r.Finish();

    // A reference already in slot 0 stays; new ones follow it until capacity, slot i holding 100 +
    // i - 1.
    ExtensionRecordRefs[0] = 9;
    ExtensionRecordCount = 1;
    CollectAttributeListRefs(rec.data(), rec.size());
    ASSERT_EQ(ExtensionRecordCount, kExtensionRecordCapacity);
    EXPECT_EQ(ExtensionRecordRefs[0], 9u);
    for (uint32_t i = 1; i < kExtensionRecordCapacity; ++i)
        EXPECT_EQ(ExtensionRecordRefs[i], 100 + i - 1);

    std::vector<NtfsAttributeListEntry> entries;
    ASSERT_TRUE(ReadAttributeListEntries(rec.data(), uint32_t(rec.size()), "", 0, 8, entries));
    ASSERT_EQ(entries.size(), 60u);
    EXPECT_EQ(entries[1].type, 0x30u);
    EXPECT_EQ(entries[59].record, 159u);

    // An entry shorter than its fixed part, or reaching past the value, ends the list.
    for (uint16_t badLength : {uint16_t(0), uint16_t(0x10), uint16_t(0xFFFF)}) {
        Bytes damaged = list;
        // Entry 3 starts at 3 * 0x20; its length at +4 is overwritten, so only entries 0 to 2
        // count.
        Put16(damaged, 3 * 0x20 + 4, badLength);
        RecordBuilder d(4096);
        d.Resident(kNtfsAttrAttributeList, damaged);
        const Bytes drec = d.Finish();
        uint32_t refs[kExtensionRecordCapacity];
        uint32_t count = 0;
        CollectAttributeListRefsInto(drec.data(), drec.size(), refs, count, kExtensionRecordCapacity);
        EXPECT_EQ(count, 3u) << badLength;
    }
}

// Index root of a directory whose first entry names a child whose parent is the directory.
Bytes DirectoryRecord(uint32_t own, bool empty)
{
    Bytes value(0x20, 0);
    Put32(value, 0, 0x30);
    Put32(value, 4, 1);
    Put32(value, 8, 4096);
    value[12] = 1;
    Put32(value, 0x10, 0x10);  // first entry, from the index header
    Bytes entry;
    if (!empty) {
        // The key is a $FILE_NAME value whose parent is own, which GetI30RootParentRecord reads
        // back.
        const Bytes key = FileNameValue(u"child.txt", own, kNtfsNamespaceWin32);
        // Entry: 0x10-byte header, key, then 6 bytes of padding; reference 70 at 0, entry length
        // at 8, key length at 10.
        entry.assign(0x10 + key.size() + 6, 0);
        Put64(entry, 0, 70);
        Put16(entry, 8, uint16_t(entry.size()));
        Put16(entry, 10, uint16_t(key.size()));
        std::copy(key.begin(), key.end(), entry.begin() + 0x10);
    }
    // The closing entry of 0x10 bytes, with flag 0x02 at offset 12.
    Bytes end(0x10, 0);
    Put16(end, 8, 0x10);
    Put16(end, 12, 0x02);
    entry.insert(entry.end(), end.begin(), end.end());
    // Both sizes count the 0x10-byte header plus every entry.
    Put32(value, 0x14, uint32_t(0x10 + entry.size()));
    Put32(value, 0x18, uint32_t(0x10 + entry.size()));
    value.insert(value.end(), entry.begin(), entry.end());
    RecordBuilder r(1024, 3, own);
    r.StandardInfo(1, 2, 3);
    r.FileName(u"Folder", 5, kNtfsNamespaceWin32);
    r.Resident(kNtfsAttrIndexRoot, value, u"$I30");
    // The $I30 allocation whose run is read back below as LCN 0x40.
    r.NonResident(kNtfsAttrIndexAllocation, {0x11, 0x01, 0x40, 0x00}, 0, 0, 4096, u"$I30");
    return r.Finish();
}

TEST(NtfsRecord, DirectoryIndexValues)
{
    const Bytes dir = DirectoryRecord(40, false);
    EXPECT_NE(FindI30IndexRoot(dir.data(), kNtfsAttrIndexRoot, uint32_t(dir.size())), 0u);
    EXPECT_NE(FindI30IndexAllocation(dir.data(), kNtfsAttrIndexAllocation, uint32_t(dir.size())), 0u);
    EXPECT_EQ(GetI30RootParentRecord(dir.data(), dir.size()), 40u);
    EXPECT_EQ(GetI30AllocationLcn(dir.data(), dir.size()), 0x40u);
    const Bytes emptyDir = DirectoryRecord(41, true);
    // With only the closing entry there is no child to read a parent from, so 0.
    EXPECT_EQ(GetI30RootParentRecord(emptyDir.data(), emptyDir.size()), 0u);

    RecordBuilder plain;
    const Bytes file = PlainRecord(plain);
    EXPECT_EQ(FindI30IndexRoot(file.data(), kNtfsAttrIndexRoot, uint32_t(file.size())), 0u);
    EXPECT_EQ(GetI30AllocationLcn(file.data(), file.size()), 0u);
}

TEST(NtfsRecord, IndexBufferParent)
{
    struct Case {
        uint32_t entriesOffset, allocated, parent;
        int expected;
    } cases[] = {
        {0x28, 0xFE8, 40, 1},          // entry at 0x40, parent at 0x50
        {0x28, 0xFE8, 4, 0},           // below 5
        {0x28, 0xFE8, 0xFFFFFFFF, 0},  // no parent
        {0x28, 0x10000, 40, 0},        // allocated size + 0x18 above 65,536
        {0x1D0, 0xFE8, 40, 1},         // parent at 0x1F8, inside the first 512 bytes
        {0x1D8, 0xFE8, 40, 0},         // parent at 0x200: beyond them
        {0x28, 0x08, 40, 0},           // beyond the entries
        {0xFFFFFFF0, 0xFE8, 40, 0},    // offset that wraps
    };
    for (const Case &c : cases) {
        Bytes b(4096, 0);
        std::copy_n("INDX", 4, b.begin());
        Put64(b, 0x10, 7);
        Put32(b, 0x18, c.entriesOffset);
        Put32(b, 0x20, c.allocated);
        // The parent goes at 0x28 + entriesOffset, so 0x50 for the first case; it is written only
        // inside the buffer, so the wrapping offset writes nothing.
        const uint64_t at = 0x28 + uint64_t(c.entriesOffset);
        if (at + 4 <= b.size())
            Put32(b, size_t(at), c.parent);
        uint32_t parent = 0;
        uint64_t vcn = 0;
        EXPECT_EQ(GetIndxParentRecord(b.data(), b.size(), parent, vcn), c.expected) << std::hex << c.entriesOffset;
        // The VCN at 0x10 is reported even when no parent is found.
        EXPECT_EQ(vcn, 7u);
        if (c.expected) {
            EXPECT_EQ(parent, c.parent);
        }
    }
    uint32_t parent = 0;
    uint64_t vcn = 0;
    Bytes tiny(0x20, 0);
    // A 0x20-byte buffer ends before the allocated size at 0x20.
    EXPECT_EQ(GetIndxParentRecord(tiny.data(), tiny.size(), parent, vcn), 0);
}

// Malformed records: each damage makes the value it touches "not found", and nothing reads
// outside the buffer (run under the address sanitizer).
TEST(NtfsRecord, MalformedRecordsFailCleanly)
{
    struct Layout {
        Bytes rec;
        uint32_t info, name, data, list;
    };
    auto make = [] {
        RecordBuilder r;
        Layout l;
        // Each builder call returns its attribute's offset, which the damage lambdas use.
        l.info = r.StandardInfo(100, 200, 300);
        l.name = r.FileName(kName, 77, kNtfsNamespaceWin32);
        Bytes entry(0x20, 0);
        Put32(entry, 0, 0x80);
        Put16(entry, 4, 0x20);
        Put64(entry, 0x10, 90);
        l.list = r.Resident(kNtfsAttrAttributeList, entry);
        l.data = r.NonResident(kNtfsAttrData, {0x21, 0x10, 0x00, 0x01, 0x00}, 0, 15, 60000);
        l.rec = r.Finish();
        return l;
    };
    struct Expect {
        int times, name, dataKind, dataSize;
        uint32_t refs;
        NtfsRunsEnd runs;
        size_t runCount;
    };
    // good: every value found; nothing: none found, with no runs decoded.
    const Expect good{1, 1, 2, 1, 1, NtfsRunsEnd::Complete, 1};
    const Expect nothing{0, 0, 0, 0, 0, NtfsRunsEnd::Complete, 0};
    struct Case {
        const char *what;
        std::function<void(Layout &)> damage;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"intact", [](Layout &) {}, good},
        {"first attribute offset past the record", [](Layout &l) { Put16(l.rec, 0x14, 0x3FE); }, nothing},
        {"first attribute offset inside the header", [](Layout &l) { Put16(l.rec, 0x14, 0x08); }, nothing},
        {"first attribute length 0", [](Layout &l) { Put32(l.rec, l.info + 4, 0); }, nothing},
        {"attribute length below the header", [](Layout &l) { Put32(l.rec, l.info + 4, 8); }, nothing},
        {"attribute length past the buffer", [](Layout &l) { Put32(l.rec, l.info + 4, 0x10000); }, nothing},
        {"attribute length 0xFFFFFFFF", [](Layout &l) { Put32(l.rec, l.name + 4, 0xFFFFFFFF); },
         {1, 0, 0, 0, 0, NtfsRunsEnd::Complete, 0}},
        {"value offset past the attribute", [](Layout &l) { Put16(l.rec, l.info + 0x14, 0x200); },
         {0, 1, 2, 1, 1, NtfsRunsEnd::Complete, 1}},
        {"value length past the attribute", [](Layout &l) { Put32(l.rec, l.name + 0x10, 0xFFFFFFF0); },
         {1, 0, 2, 1, 1, NtfsRunsEnd::Complete, 1}},
        {"attribute name past the attribute", [](Layout &l) { l.rec[l.name + 9] = 200; },
         {1, 0, 2, 1, 1, NtfsRunsEnd::Complete, 1}},
        {"file name length past the value", [](Layout &l) { l.rec[l.name + 0x18 + 0x40] = 200; },
         {1, 0, 2, 1, 1, NtfsRunsEnd::Complete, 1}},
        {"file name value shorter than its header", [](Layout &l) { Put32(l.rec, l.name + 0x10, 0x30); },
         {1, 0, 2, 1, 1, NtfsRunsEnd::Complete, 1}},
        {"attribute list entry of length 0", [](Layout &l) { Put16(l.rec, l.list + 0x18 + 4, 0); },
         {1, 1, 2, 1, 0, NtfsRunsEnd::Complete, 1}},
        {"attribute list entry past the value", [](Layout &l) { Put16(l.rec, l.list + 0x18 + 4, 0x400); },
         {1, 1, 2, 1, 0, NtfsRunsEnd::Complete, 1}},
        {"mapping pairs offset past the attribute", [](Layout &l) { Put16(l.rec, l.data + 0x20, 0x3000); },
         good},  // the pairs are looked for at 0x40, where they are
        {"non-resident header shorter than its fields", [](Layout &l) { Put32(l.rec, l.data + 4, 0x20); },
         {1, 1, 0, 0, 1, NtfsRunsEnd::Complete, 0}},
        {"run list running off the end",
         [](Layout &l) {
             const uint32_t at = l.data + 0x40;
             // This sets the run header at +4 of the pairs to 0x44, so its 8 field bytes run past
             // the shortened attribute.
             l.rec[at + 4] = 0x44;  // a second pair of 8 field bytes, cut by the attribute's end
             const uint32_t length = 0x48;
             Put32(l.rec, l.data + 4, length);
             l.rec[l.data + length] = 0xFF;  // the end marker right behind
             for (int i = 1; i < 8; ++i)
                 l.rec[l.data + length + i] = 0xFF;
         },
         {1, 1, 2, 1, 1, NtfsRunsEnd::Malformed, 1}},
        {"run with a 9-byte length", [](Layout &l) { l.rec[l.data + 0x40] = 0x19; },
         {1, 1, 2, 1, 1, NtfsRunsEnd::Malformed, 0}},
        {"non-resident flag of 7", [](Layout &l) { l.rec[l.data + 8] = 7; },
         {1, 1, 0, 0, 1, NtfsRunsEnd::Complete, 0}},
        {"no end marker: attributes up to the end",
         [](Layout &l) {
             // The dword at this offset is overwritten with type 0x100, whose length runs to the
             // buffer's end.
             const uint32_t end = Get16(l.rec.data() + 0x18) - 8;
             Put32(l.rec, end, 0x100);
             Put32(l.rec, end + 4, uint32_t(l.rec.size() - end));
         },
         good},
        {"type at the last 4 bytes", [](Layout &l) {
             // This leaves 4 bytes at the end, holding only a type with no room for its length.
             const uint32_t end = Get16(l.rec.data() + 0x18) - 8;
             Put32(l.rec, end, 0x100);
             Put32(l.rec, end + 4, uint32_t(l.rec.size() - 4 - end));
             Put32(l.rec, uint32_t(l.rec.size() - 4), 0x40);
         },
         good},
        {"record cut to 0x40 bytes", [](Layout &l) { l.rec.resize(0x40); }, nothing},
        {"record cut inside $FILE_NAME", [](Layout &l) { l.rec.resize(l.name + 0x30); },
         {1, 0, 0, 0, 0, NtfsRunsEnd::Complete, 0}},
        {"record cut to 3 bytes", [](Layout &l) { l.rec.resize(3); }, nothing},
    };
    for (const Case &c : cases) {
        Layout l = make();
        c.damage(l);
        const Everything e = ReadAll(l.rec);
        EXPECT_EQ(e.times, c.expect.times) << c.what;
        EXPECT_EQ(e.name, c.expect.name) << c.what;
        // The fixed-size variants must agree with the plain readers' expectations.
        EXPECT_EQ(e.fixedName, c.expect.name) << c.what;
        EXPECT_EQ(e.dataKind, c.expect.dataKind) << c.what;
        EXPECT_EQ(e.fixedDataSize, c.expect.dataSize) << c.what;
        EXPECT_EQ(e.refs, c.expect.refs) << c.what;
        EXPECT_EQ(e.runs, c.expect.runs) << c.what;
        EXPECT_EQ(e.runCount, c.expect.runCount) << c.what;
    }
}

// Random damage: every reader on thousands of mutated records, for the address sanitizer.
TEST(NtfsRecord, RandomDamageNeverReadsOutside)
{
    // The directory record gives the index readers something to parse.
    const Bytes base = DirectoryRecord(40, false);
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 4000; ++round) {
        Bytes rec = base;
        // One to eight random bytes are overwritten; every fifth round also cuts the record
        // shorter.
        const int flips = 1 + int(next() % 8);
        for (int i = 0; i < flips; ++i)
            rec[next() % rec.size()] = uint8_t(next());
        if (round % 5 == 0)
            rec.resize(next() % rec.size());
        ReadAll(rec);
    }
    SUCCEED();
}

} // namespace

// Directory entries of an index buffer each hold their whole key: entries that overlap (one every
// 4 bytes, about 16,000 in 64 KiB) end the walk, real ones all come.
TEST(NtfsIndexEntries, EntriesShorterThanTheirKeyEndTheWalk)
{
    auto count = [](const Bytes &b) {
        size_t n = 0;
        WalkIndexDirectoryEntries(b.data(), b.size(), [&n](const NtfsIndexDirectoryEntry &) { ++n; });
        return n;
    };
    Bytes dense(65536, 0);
    std::memcpy(dense.data(), "INDX", 4);
    Put32(dense, 0x18, 0x28);
    for (size_t at = 0x40; at + 4 <= dense.size(); at += 4) {
        // length 4 at +8, name length 4 at +0x50, the directory flag at +0x4A
        dense[at] = 0x04;
        dense[at + 3] = 0x10;
    }
    // Each 4-byte entry claims a key longer than itself, so the walk stops before reporting any.
    EXPECT_EQ(count(dense), 0u);

    // Real entries: the key (0x42 + 2 x name units) after the 0x10-byte header, 8-byte aligned.
    Bytes real(4096, 0);
    std::memcpy(real.data(), "INDX", 4);
    Put32(real, 0x18, 0x28);
    size_t at = 0x40;
    for (int i = 0; i < 20; ++i) {
        const std::u16string name = u"folder " + std::u16string(1, char16_t(u'A' + i));
        // The entry length rounds 0x52 + 2 * units up to 8. "folder A" has 8 units: 0x52 + 16 =
        // 0x62, rounded to 0x68.
        const uint16_t length = uint16_t((0x52 + 2 * name.size() + 7) & ~size_t(7));
        Put64(real, at, 100 + i);
        Put16(real, at + 8, length);
        // The key length is 0x42 + 16 = 0x52 for 8 units, within the 0x68-byte entry.
        Put16(real, at + 10, uint16_t(0x42 + 2 * name.size()));
        Put64(real, at + 0x10, 5);
        Put32(real, at + 0x48, 0x10000000);
        real[at + 0x50] = uint8_t(name.size());
        for (size_t k = 0; k < name.size(); ++k)
            Put16(real, at + 0x52 + 2 * k, uint16_t(name[k]));
        at += length;
    }
    // All 20 entries come back.
    EXPECT_EQ(count(real), 20u);
}
