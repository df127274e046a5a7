/*
 * Exercises ReadPartitionTable on disk images that are built during the test with sfdisk, sgdisk
 * and the mkfs tools, written sector by sector by hand, or taken from fixtures described by
 * tab-separated manifests. Each test points drive 0 or an image-set folder at an image through the
 * shared SourceSelection and device overrides, reads a slot, and checks that slot of the global
 * DiskPartitionTable: partition count, file system names, indices and sector ranges. The fixture
 * records the tree items the reader inserts, so tests can also check item texts and that each
 * partition's TreeItem is the handle returned for it. Source settings must be in place before each
 * read, and a read must replace whatever an earlier disk left in the slot.
 */
#include "DiskImages.h"
#include "engine/PartitionTable.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <vector>

namespace {
// Device name put in slot 0's device entry when a test wants that slot read as physical drive 0
// rather than as a logical drive letter.
const char *const drive0 = "\\\\.\\PhysicalDrive0";

// One partition as ExpectSlot compares it; end is compared with EndSector and is usually start
// plus the sector count, one past the last sector.
struct Expected {
    QString name;
    uint64_t start;
    uint64_t end;
};

// The tab-separated records of a fixture manifest whose first field is kind.
QList<QStringList> ManifestRecords(const QString &manifest, const QString &kind)
{
    QList<QStringList> records;
    for (const QByteArray &line : ReadFileBytes(manifest).split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        // Requiring a second field drops blank lines, including the empty piece after the final
        // newline, and lines without a tab.
        if (fields.size() > 1 && fields[0] == kind)
            records << fields;
    }
    return records;
}

// Third field of the first record of the given kind whose second field is key, or an empty string
// when there is none, which toULongLong turns into 0.
QString ManifestValue(const QString &manifest, const QString &kind, const QString &key)
{
    for (const QStringList &r : ManifestRecords(manifest, kind))
        if (r.size() > 2 && r[1] == key)
            return r[2];
    return QString();
}

// What the table of a fixture disk must hold by its manifest: every partition with a FAT or
// NTFS volume; an MBR entry ends where the entry does, a GPT volume where its boot sector says.
std::vector<Expected> ManifestPartitions(const QString &image)
{
    const QString manifest = image + ".manifest.tsv";
    // A manifest with no table record yields an empty string here and is read as MBR.
    const bool gpt = ManifestRecords(manifest, "table").value(0).value(1) == "gpt";
    std::vector<Expected> parts;
    for (const QStringList &r : ManifestRecords(manifest, "part")) {
        // A part record needs seven fields: start in the third, sector count in the fourth, file
        // system in the sixth and a volume manifest path in the seventh; partitions with any other
        // file system, such as an extended entry, are not expected in the table.
        if (r.size() < 7 || !QStringList({"FAT16", "FAT32", "NTFS", "EXFAT"}).contains(r[5]))
            continue;
        const uint64_t start = r[2].toULongLong();
        uint64_t sectors = r[3].toULongLong();
        // For GPT the length comes from the volume manifest's total_sectors, found relative to the
        // image's folder; a missing value gives 0 and an end equal to the start.
        if (gpt)
            sectors = ManifestValue(QFileInfo(image).dir().filePath(r[6]), "geo", "total_sectors").toULongLong();
        parts.push_back({r[5], start, start + sectors});
    }
    return parts;
}

class PartitionTableTest : public StateTest {
protected:
    // Records the items ReadPartitionTable asks for; each gets a distinct handle.
    PartitionItemInserter Recorder()
    {
        // Each call appends the text and returns the address of the handles_ element at the item's
        // position, so the third item gets &handles_[2] and TreeItem can be compared by address.
        return [this](const QString &text) -> PartitionTreeItem {
            items_.push_back(text);
            return &handles_[items_.size() - 1];
        };
    }
    // Always hands over the recorder, even with insertItems 0, so tests can check that nothing was
    // recorded.
    int Read(int slot, int insertItems = 1) { return ReadPartitionTable(slot, 0, insertItems, Recorder()); }

    void ExpectSlot(int slot, const std::vector<Expected> &expected)
    {
        const DiskPartitionSlot &s = DiskPartitionTable[slot];
        // Asserting the count first stops the loop from reading entries beyond those recorded.
        ASSERT_EQ(s.PartitionCount, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s.FileSystemNames[i], expected[i].name);
            // Index must equal the position in the slot, counting from 0 even where extended
            // entries were skipped.
            EXPECT_EQ(s.Partitions[i].Index, i);
            EXPECT_EQ(s.Partitions[i].StartSector, expected[i].start);
            EXPECT_EQ(s.Partitions[i].EndSector, expected[i].end);
        }
    }

    // Two primaries (small FAT16, FAT32) and an extended partition with an NTFS and a FAT16
    // logical partition.
    QString MakeMbrDisk(const QString &path)
    {
        // 64 << 20 bytes is 131072 sectors of 512 bytes, enough for the last logical partition
        // ending at sector 100352.
        EXPECT_TRUE(MakeSparseFile(path, 64 << 20));
        // Entry 3 is an extended partition from sector 79872 to 120832 holding both logical ones;
        // it has no volume and must not show up as a partition.
        const QByteArray script = "label: dos\nunit: sectors\n"
                                  "start=2048, size=8192, type=6\n"
                                  "start=10240, size=69632, type=c\n"
                                  "start=79872, size=40960, type=5\n"
                                  "start=81920, size=8192, type=7\n"
                                  "start=92160, size=8192, type=e\n";
        EXPECT_TRUE(RunTool("sfdisk", {"-q", path}, script));
        // Each volume is formatted at the same start and length as its entry.
        EXPECT_TRUE(FormatVolume(path, Volume::Fat16, 2048, 8192));
        EXPECT_TRUE(FormatVolume(path, Volume::Fat32, 10240, 69632));
        EXPECT_TRUE(FormatVolume(path, Volume::Ntfs, 81920, 8192));
        EXPECT_TRUE(FormatVolume(path, Volume::Fat16, 92160, 8192));
        return path;
    }

    std::vector<QString> items_;
    int handles_[64] = {};
};

TEST_F(PartitionTableTest, MbrWithLogicalPartitionsMatchesSfdisk)
{
    NV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
    const QString disk = MakeMbrDisk(TempPath("mbr.img"));
    UseDrive0(disk);

    // 1 means the table was read; tests that give no valid table expect 0.
    EXPECT_EQ(Read(0), 1);

    // sfdisk's own dump lists the extended entry too, so five entries are expected and the type 5
    // one is dropped before comparing; names are indexed by dump position, hence the unused empty
    // name.
    const QList<ToolPartition> dump = SfdiskDump(disk);
    ASSERT_EQ(dump.size(), 5);
    const QStringList names = {"FAT16", "FAT32", "", "NTFS", "FAT16"};
    std::vector<Expected> expected;
    for (int i = 0; i < dump.size(); ++i)
        if (dump[i].type != "5")
            expected.push_back({names[i], dump[i].start, dump[i].start + dump[i].sectors});
    ExpectSlot(0, expected);
    // Item texts count from 1 and follow table order, with the extended entry not numbered.
    EXPECT_EQ(items_, (std::vector<QString>{"Partition - 1 ( FAT16 )", "Partition - 2 ( FAT32 )",
                                            "Partition - 3 ( NTFS )", "Partition - 4 ( FAT16 )"}));
    // Each partition's TreeItem must be the handle the recorder returned for its item.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(DiskPartitionTable[0].Partitions[i].TreeItem, &handles_[i]);

    // Read again without items: the table is the same and the items are kept.
    EXPECT_EQ(ReadPartitionTable(0, 0, 0), 1);
    ExpectSlot(0, expected);
    EXPECT_EQ(DiskPartitionTable[0].Partitions[2].TreeItem, &handles_[2]);
    // The three-argument call passes no recorder, so items_ keeps the four texts from the first
    // read.
    EXPECT_EQ(items_.size(), 4u);
}

TEST_F(PartitionTableTest, GptSkipsUnusedEntriesAndKeepsSectorsAbove32Bits)
{
    NV_REQUIRE_TOOLS("sgdisk", "mkfs.fat", "mkntfs");
    const QString disk = TempPath("gpt.img");
    // 2^32 + 2048 sectors, a start that does not fit in 32 bits; the sparse 3 TiB disk holds
    // 6442450944 sectors.
    const uint64_t high = (uint64_t(1) << 32) + 2048;
    ASSERT_TRUE(MakeSparseFile(disk, uint64_t(3) << 40));
    // Entry 2 stays unused between the EFI system partition and the others.
    ASSERT_TRUE(RunTool("sgdisk", {"-o", "-n", "1:2048:+34M", "-t", "1:ef00", "-n", "3:75776:+4M", "-t", "3:0700",
                                   "-n", QStringLiteral("4:%1:+4M").arg(high), "-t", "4:0700", disk}));
    const QList<ToolPartition> listed = SgdiskList(disk);
    ASSERT_EQ(listed.size(), 3);
    ASSERT_TRUE(FormatVolume(disk, Volume::Fat32, listed[0].start, listed[0].sectors));
    ASSERT_TRUE(FormatVolume(disk, Volume::Ntfs, listed[1].start, listed[1].sectors));
    ASSERT_TRUE(FormatVolume(disk, Volume::Fat16, listed[2].start, listed[2].sectors));
    // The high partition's start is checked before the reader runs, so a wrong layout fails here
    // and not in ExpectSlot.
    ASSERT_EQ(listed[2].start, high);
    // The small FAT16 volume keeps its size in the 16-bit field only.
    const QByteArray boot = GetBytes(disk, high * 512, 512);
    // Bytes 0x20 to 0x23 are the FAT 32-bit total sector count; with them zero, the reader only
    // gets the end right by falling back to the 16-bit field at 0x13.
    ASSERT_EQ(boot.mid(0x20, 4), QByteArray(4, '\0'));
    UseDrive0(disk);

    EXPECT_EQ(Read(0), 1);
    // FAT volumes fill their partitions; NTFS leaves its last sector to the backup boot sector.
    ExpectSlot(0, {{"FAT32", listed[0].start, listed[0].start + listed[0].sectors},
                   {"NTFS", listed[1].start, listed[1].start + listed[1].sectors - 1},
                   {"FAT16", high, high + listed[2].sectors}});
    EXPECT_EQ(items_.size(), 3u);

    // A logical drive's scratch use of the table inserts no GPT items.
    items_.clear();
    // A drive letter makes the read serve a logical drive, even though Read still passes
    // insertItems 1 and the recorder.
    SourceSelection.SelectedDriveLetter = 'C';
    EXPECT_EQ(Read(0), 1);
    EXPECT_EQ(DiskPartitionTable[0].PartitionCount, 3u);
    EXPECT_TRUE(items_.empty());
    // The first read's handle is not kept: TreeItem is reset to null, unlike the MBR re-read
    // without items.
    EXPECT_EQ(DiskPartitionTable[0].Partitions[0].TreeItem, nullptr);
}

TEST_F(PartitionTableTest, VolumesWithoutPartitionTable)
{
    NV_REQUIRE_TOOLS("mkfs.fat", "mkntfs");
    struct Case {
        const char *file;
        Volume kind;
        uint64_t sectors;
        const char *name;
        uint64_t end;
    };
    // Whole-disk volumes start at sector 0; FAT ends at the sector count and NTFS one sector
    // earlier, as in the GPT test.
    const Case cases[] = {
        {"stick32.img", Volume::Fat32, 81920, "FAT32", 81920},
        {"small16.img", Volume::Fat16, 8192, "FAT16", 8192},   // size at 0x13
        {"vol.img", Volume::Ntfs, 8192, "NTFS", 8191},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = TempPath(c.file);
        ASSERT_TRUE(MakeSparseFile(path, c.sectors * 512));
        ASSERT_TRUE(FormatVolume(path, c.kind, 0, c.sectors));
        // As a physical disk.
        UseDrive0(path);
        items_.clear();
        // Clearing the letter and naming drive 0 in the device entry makes slot 0 a physical disk
        // again after the previous case's logical drive.
        SourceSelection.SelectedDriveLetter = 0;
        SourceSelection.SetDeviceEntry(0, drive0);
        EXPECT_EQ(Read(0), 1);
        ExpectSlot(0, {{c.name, 0, c.end}});
        // A whole-disk volume still gets one item, its text built by PartitionItemText for index
        // 0.
        EXPECT_EQ(items_, std::vector<QString>{PartitionItemText(0, c.name)});
        // As a logical drive: slot 0 serves it, without items.
        LogicalDrive d;
        d.letter = 'E';
        d.device = path;
        // The override maps letter E to the image, so the logical path reads the same file.
        SetLogicalDrivesOverride({d});
        SourceSelection.SelectedDriveLetter = 'E';
        SourceSelection.SetDeviceEntry(0, "\\\\.\\E:");
        items_.clear();
        // insertItems 0 here; the expected table is the same as for the physical read.
        EXPECT_EQ(Read(0, 0), 1);
        ExpectSlot(0, {{c.name, 0, c.end}});
        EXPECT_TRUE(items_.empty());
    }
}

// Partitions on an 8 MiB disk laid out by hand; the file systems are real where named.
TEST_F(PartitionTableTest, BootSectorDecidesBeforeTheTypeByte)
{
    NV_REQUIRE_TOOLS("mkfs.fat", "mkntfs");
    // Index into kinds below; Nothing maps to Fat16 there but is never formatted.
    enum Content { Nothing, Fat16, Fat32, Ntfs, ExFat };
    struct Part {
        uint8_t type;
        uint32_t start;
        uint32_t count;
        Content content;
    };
    struct Case {
        const char *what;
        std::vector<Part> parts;
        uint8_t sig510, sig511;
        int result;
        // Names pair with the parts in order and parts past the last name are expected absent, so
        // each case keeps its dropped entries last.
        std::vector<const char *> names;
    };
    // Boot sectors win over type bytes: FAT32 under 07 and NTFS under 83 are found, while 07 or 83
    // with no volume counts for nothing; an unformatted 06 or 0B counts as FAT16 or FAT32 by its
    // type byte alone. One damaged signature byte still allows the read, two return 0, and an
    // entry starting at 900000 lies past the 163840-sector disk.
    const Case cases[] = {
        {"FAT32 with type 07", {{0x07, 2048, 69632, Fat32}}, 0x55, 0xAA, 1, {"FAT32"}},
        {"NTFS with type 83", {{0x83, 2048, 4096, Ntfs}}, 0x55, 0xAA, 1, {"NTFS"}},
        {"type 83 with nothing", {{0x83, 2048, 4096, Nothing}}, 0x55, 0xAA, 1, {}},
        {"exFAT with type 07", {{0x07, 2048, 4096, ExFat}}, 0x55, 0xAA, 1, {"EXFAT"}},
        {"type 07 unformatted", {{0x07, 2048, 4096, Nothing}}, 0x55, 0xAA, 1, {}},
        {"type 06 unformatted", {{0x06, 2048, 4096, Nothing}}, 0x55, 0xAA, 1, {"FAT16"}},
        {"FAT16 with type 0c", {{0x0C, 2048, 8192, Fat16}, {0x0B, 10240, 2048, Nothing}}, 0x55, 0xAA, 1, {"FAT16", "FAT32"}},
        {"damaged byte 511", {{0x06, 2048, 8192, Fat16}}, 0x55, 0x00, 1, {"FAT16"}},
        {"damaged byte 510", {{0x06, 2048, 8192, Fat16}}, 0x00, 0xAA, 1, {"FAT16"}},
        {"no signature", {{0x06, 2048, 8192, Fat16}}, 0x00, 0x00, 0, {}},
        {"entry past the disk", {{0x06, 2048, 8192, Fat16}, {0x0C, 900000, 100, Nothing}}, 0x55, 0xAA, 1, {"FAT16"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = TempPath(QStringLiteral("case%1.img").arg(n++));
        // 80 << 20 bytes is 163840 sectors, room for the FAT32 case ending at 71680.
        ASSERT_TRUE(MakeSparseFile(path, 80 << 20));
        QByteArray mbr = EmptyTableSector();
        for (size_t k = 0; k < c.parts.size(); ++k)
            SetTableEntry(mbr, int(k), c.parts[k].type, c.parts[k].start, c.parts[k].count);
        mbr[510] = char(c.sig510);
        mbr[511] = char(c.sig511);
        std::vector<Expected> expected;
        for (const Part &p : c.parts) {
            static const Volume kinds[] = {Volume::Fat16, Volume::Fat16, Volume::Fat32, Volume::Ntfs, Volume::ExFat};
            if (p.content != Nothing) {
                // Each volume is formatted in place before the table sector is written.
                ASSERT_TRUE(FormatVolume(path, kinds[p.content], p.start, p.count));
            }
            if (expected.size() < c.names.size())
                expected.push_back({c.names[expected.size()], p.start, uint64_t(p.start) + p.count});
        }
        // The hand-made table goes in last, over whatever sector 0 held.
        ASSERT_TRUE(PutBytes(path, 0, mbr));
        UseDrive0(path);
        // A previous disk's table must not survive in the slot.
        DiskPartitionTable[0].PartitionCount = 7;
        EXPECT_EQ(Read(0), c.result);
        ExpectSlot(0, expected);
    }
}

TEST_F(PartitionTableTest, DiskOfZerosHasNoPartitions)
{
    NV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
    const QString disk = MakeMbrDisk(TempPath("mbr.img"));
    const QString zeros = TempPath("zeros.img");
    ASSERT_TRUE(MakeSparseFile(zeros, 16 << 20));
    UseDrive0(disk);
    // The MBR disk fills the slot first, so the zero disk's read must clear four recorded
    // partitions.
    ASSERT_EQ(Read(0), 1);
    ASSERT_EQ(DiskPartitionTable[0].PartitionCount, 4u);
    UseDrive0(zeros);
    // A disk of zeros has no table signature and returns 0.
    EXPECT_EQ(Read(0), 0);
    EXPECT_EQ(DiskPartitionTable[0].PartitionCount, 0u);
    // An empty file and a missing device read nothing either.
    const QString empty = TempPath("empty.img");
    ASSERT_TRUE(MakeSparseFile(empty, 0));
    UseDrive0(empty);
    EXPECT_EQ(Read(0), 0);
    // Drive 0 now has no device; slot 0 is expected to read nothing even though another drive name
    // has an image.
    UseDrive0(QString());
    SetDeviceOverride("\\\\.\\PhysicalDrive1", zeros);
    EXPECT_EQ(Read(0), 0);
    EXPECT_EQ(DiskPartitionTable[0].PartitionCount, 0u);
}

TEST_F(PartitionTableTest, MalformedGptHeadersFailCleanly)
{
    NV_REQUIRE_TOOLS("sgdisk", "mkfs.fat");
    const QString base = TempPath("gpt.img");
    ASSERT_TRUE(MakeSparseFile(base, 16 << 20));
    ASSERT_TRUE(RunTool("sgdisk", {"-o", "-n", "1:2048:+4M", "-t", "1:0700", base}));
    ASSERT_TRUE(FormatVolume(base, Volume::Fat16, 2048, 8192));
    // The first 34 sectors hold the protective MBR, the GPT header at byte 512 and the entry array
    // from byte 1024; each case edits a copy of them.
    const QByteArray original = GetBytes(base, 0, 34 * 512);
    ASSERT_EQ(original.mid(512, 8), QByteArray("EFI PART"));

    // Little-endian encoding of v in width bytes, as GPT and MBR fields store them.
    auto le = [](uint64_t v, int width) {
        QByteArray b;
        for (int i = 0; i < width; ++i)
            b.append(char((v >> (8 * i)) & 0xFF));
        return b;
    };
    const int header = 512, entries = 1024;
    struct Case {
        const char *what;
        int at;             // byte offset in the first 34 sectors
        QByteArray bytes;   // written there
        uint32_t count;
    };
    // Header offsets 0x50 and 0x54 are the entry count and entry size, 0x1BE + 8 is the first MBR
    // entry's start, which points at the header, and entry offset 0x20 is the first LBA, with the
    // type GUID in the first 16 bytes. A rejected header or first entry still returns 1 with no
    // partitions, while a type GUID with only its first half zero still counts.
    const Case cases[] = {
        {"as made", 0, {}, 1},
        {"entry size huge", header + 0x54, le(0xFFFFFFF0u, 4), 0},
        {"entry size past the sector", header + 0x54, le(4096, 4), 0},
        {"entry size not a multiple of 8", header + 0x54, le(132, 4), 0},
        {"entry size too small", header + 0x54, le(64, 4), 0},
        {"entry count huge", header + 0x50, le(0x7FFFFFFFu, 4), 0},
        {"entry count above the bound", header + 0x50, le(1025, 4), 0},
        {"entry count 0", header + 0x50, le(0, 4), 0},
        {"header past the disk", 0x1BE + 8, le(0xFFFFFFF0u, 4), 0},
        {"entry starts past the disk", entries + 0x20, le(uint64_t(1) << 40, 8), 0},
        {"entry starts at sector 0", entries + 0x20, le(0, 8), 0},
        {"first entry unused", entries, QByteArray(16, '\0'), 0},
        {"type GUID with a zero half", entries, QByteArray(8, '\0'), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray head = original;
        // An empty replacement leaves the head unchanged, giving the as-made baseline.
        head.replace(c.at, c.bytes.size(), c.bytes);
        const QString path = TempPath("bad.img");
        // QFile::copy fails onto an existing file, so the previous case's copy is removed first.
        ASSERT_TRUE(QFile::remove(path) || !QFile::exists(path));
        ASSERT_TRUE(QFile::copy(base, path));
        ASSERT_TRUE(PutBytes(path, 0, head));
        UseDrive0(path);
        // The MBR signature stays intact, so the read succeeds even when the GPT yields nothing.
        EXPECT_EQ(Read(0), 1);
        EXPECT_EQ(DiskPartitionTable[0].PartitionCount, c.count);
    }
}

// Extended boot records laid out by hand on a 1 MiB disk; logical partitions of type 06 without
// a file system count by their type byte.
TEST_F(PartitionTableTest, ExtendedChainsThatLoopOrLeaveTheDiskEnd)
{
    struct Ebr {
        uint32_t at;       // relative to the extended partition
        uint32_t link;     // 0 = no link entry
        bool linkToZero;   // a link entry whose start is 0
    };
    struct Case {
        const char *what;
        uint32_t base;
        std::vector<Ebr> chain;
        uint32_t count;
    };
    std::vector<Ebr> longChain;
    for (uint32_t i = 0; i < 60; ++i)
        longChain.push_back({i * 20, i + 1 < 60 ? (i + 1) * 20 : 0, false});
    // On a 2048-sector disk each record's first entry is a type 06 logical partition 2 sectors
    // into the record, and counts include the primary at sector 10: a plain chain gives 3, a link
    // back to a record already seen stops the chain, a link or extended start past the disk is
    // ignored, an extended partition at sector 0 leaves only the primary, and sixty records are
    // cut at MaxRecordedPartitions.
    const Case cases[] = {
        {"plain chain", 100, {{0, 40, false}, {40, 0, false}}, 3},
        {"links to itself", 100, {{0, 0, true}}, 2},
        {"two records in a loop", 100, {{0, 40, false}, {40, 0, true}}, 3},
        {"link past the disk", 100, {{0, 0xFFFFFF00u, false}}, 2},
        {"extended partition at the MBR", 0, {}, 1},
        {"extended partition past the disk", 0xFFFFFFF0u, {}, 1},
        {"sixty records", 100, longChain, MaxRecordedPartitions},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = TempPath("chain.img");
        ASSERT_TRUE(MakeSparseFile(path, 1 << 20));
        QByteArray mbr = EmptyTableSector();
        SetTableEntry(mbr, 0, 0x06, 10, 5);
        // The extended partition starts at base and spans 1800 sectors; link starts are relative
        // to it.
        SetTableEntry(mbr, 1, 0x05, c.base, 1800);
        ASSERT_TRUE(PutBytes(path, 0, mbr));
        for (const Ebr &e : c.chain) {
            QByteArray ebr = EmptyTableSector();
            SetTableEntry(ebr, 0, 0x06, 2, 8);
            // A link of 0 is only written when linkToZero asks for it, since 0 otherwise means no
            // link entry.
            if (e.link || e.linkToZero)
                SetTableEntry(ebr, 1, 0x05, e.link, 10);
            ASSERT_TRUE(PutBytes(path, uint64_t(c.base + e.at) * 512, ebr));
        }
        UseDrive0(path);
        EXPECT_EQ(Read(0), 1);
        EXPECT_EQ(DiskPartitionTable[0].PartitionCount, c.count);
        if (c.what == std::string("plain chain"))
            ExpectSlot(0, {{"FAT16", 10, 15}, {"FAT16", 102, 110}, {"FAT16", 142, 150}});
    }
}

TEST_F(PartitionTableTest, FixtureDisksMatchTheirManifests)
{
    const char *disks[] = {"disk-mbr.img", "disk-gpt.img", "disk-mbr-types.img", "disk-exfat.img", "disk-zero.img"};
    // Every fixture must be present before any is read.
    for (const char *disk : disks)
        NV_REQUIRE_FIXTURE(disk);
    for (const char *disk : disks) {
        SCOPED_TRACE(disk);
        const QString image = FixturePath(disk);
        const std::vector<Expected> expected = ManifestPartitions(image);
        UseDrive0(image);
        items_.clear();
        // The all-zero fixture has no table and returns 0, so its manifest's expected list must be
        // empty.
        EXPECT_EQ(Read(0), QByteArray(disk) == "disk-zero.img" ? 0 : 1);
        ExpectSlot(0, expected);
        // Every expected partition must also get exactly one item.
        EXPECT_EQ(items_.size(), expected.size());
    }
    // These guards make sure the manifests actually yield partitions, so the loop cannot pass with
    // empty expectations.
    EXPECT_EQ(ManifestPartitions(FixturePath("disk-mbr.img")).size(), 4u);
    EXPECT_EQ(ManifestPartitions(FixturePath("disk-gpt.img")).size(), 3u);
}

TEST_F(PartitionTableTest, ImageSetIsReadForAnySlot)
{
    NV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
    const QString folder = TempPath("set");
    ASSERT_TRUE(QDir().mkpath(folder));
    MakeMbrDisk(folder + "/DiskImage0.dmg");
    // In image-set mode slot 12 is read from DiskImage0.dmg in ImageFolder, given here with a
    // trailing slash.
    SourceSelection.IsImageSource = 1;
    SourceSelection.ImageFolder = folder + "/";
    EXPECT_EQ(Read(12), 1);
    EXPECT_EQ(DiskPartitionTable[12].PartitionCount, 4u);
    // Index 2 is the NTFS logical partition, third once the extended entry is skipped.
    EXPECT_EQ(DiskPartitionTable[12].FileSystemNames[2], "NTFS");
    // Without the image set, slots past the device table have no device.
    SourceSelection.IsImageSource = 0;
    EXPECT_EQ(Read(12), 0);
    EXPECT_EQ(DiskPartitionTable[12].PartitionCount, 0u);
    EXPECT_EQ(Read(26), 0);
    // A negative slot reads nothing as well.
    EXPECT_EQ(Read(-1), 0);
}

// Volumes whose boot sector or table entry claims more sectors than the disk holds (a FAT32 of
// 2^22 or 2^32 - 1 sectors, an NTFS of 2^40, an MBR entry of 2^32 - 1 sectors on a 40 MiB
// disk, also in an image set): each range ends at the end of the disk.
TEST_F(PartitionTableTest, VolumesClaimingMoreThanTheDiskEndWithIt)
{
    NV_REQUIRE_FIXTURE("fat32.img");
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    NV_REQUIRE_FIXTURE("disk-mbr.img");
    // Same little-endian encoding as in the GPT test.
    auto le = [](uint64_t v, int n) {
        QByteArray b(n, 0);
        for (int i = 0; i < n; ++i)
            b[i] = char(v >> (8 * i));
        return b;
    };
    // 0x20 is the FAT32 32-bit total sector count, 0x28 the NTFS 64-bit one, and 0x1BE + 12 the
    // first MBR entry's sector count; the MBR case has no file system and checks only the end.
    struct Case {
        const char *name;
        const char *fixture;
        uint64_t offset;
        QByteArray bytes;
        const char *fileSystem;
        uint64_t start;
    } cases[] = {
        {"FAT32 of 2^22 sectors", "fat32.img", 0x20, le(uint64_t(1) << 22, 4), "FAT32", 0},
        {"FAT32 of 2^32 - 1 sectors", "fat32.img", 0x20, le(0xFFFFFFFFu, 4), "FAT32", 0},
        {"NTFS of 2^40 sectors", "ntfs-main.img", 0x28, le(uint64_t(1) << 40, 8), "NTFS", 0},
        {"NTFS of 2^64 - 1 sectors", "ntfs-main.img", 0x28, le(UINT64_MAX, 8), "NTFS", 0},
        {"MBR entry of 2^32 - 1 sectors", "disk-mbr.img", 0x1BE + 12, le(0xFFFFFFFFu, 4), nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs once with the copy as drive 0 and once as DiskImage0.dmg of an image set,
        // each in its own folder.
        for (int imageSet = 0; imageSet < 2; ++imageSet) {
            const QString folder = TempPath(QStringLiteral("crafted%1/").arg(imageSet));
            QDir().mkpath(folder);
            const QString path = folder + (imageSet ? "DiskImage0.dmg" : "crafted.img");
            // Removed first because QFile::copy will not overwrite.
            QFile::remove(path);
            ASSERT_TRUE(QFile::copy(FixturePath(c.fixture), path));
            ASSERT_TRUE(PutBytes(path, c.offset, c.bytes));
            // The disk ends at the file size in whole sectors, the bound every range must respect.
            const uint64_t diskSectors = uint64_t(QFileInfo(path).size()) / 512;
            SourceSelection.IsImageSource = imageSet;
            SourceSelection.IsSplitImage = 0;
            SourceSelection.ImageFolder = folder;
            UseDrive0(path);
            // Letter cleared and drive 0 named so slot 0 reads as a physical disk in both modes.
            SourceSelection.SelectedDriveLetter = 0;
            SourceSelection.SetDeviceEntry(0, drive0);
            items_.clear();
            EXPECT_EQ(Read(0), 1);
            const DiskPartitionSlot &slot = DiskPartitionTable[0];
            ASSERT_GE(slot.PartitionCount, 1u);
            if (c.fileSystem) {
                EXPECT_EQ(slot.FileSystemNames[0], c.fileSystem);
                EXPECT_EQ(slot.Partitions[0].StartSector, c.start);
            }
            EXPECT_EQ(slot.Partitions[0].EndSector, diskSectors);
            // Not only the crafted first range: every partition must end within the disk.
            for (uint32_t i = 0; i < slot.PartitionCount; ++i)
                EXPECT_LE(slot.Partitions[i].EndSector, diskSectors) << i;
        }
    }
    // IsImageSource goes back to 0 so code that runs later does not keep reading the image set.
    SourceSelection.IsImageSource = 0;
}
}
