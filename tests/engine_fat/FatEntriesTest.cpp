/*
 * Tests the FAT directory-entry readers against entries built by hand, by mtools and from fixture
 * images. ShortEntry and NameEntries build the 32-byte entries of one name. The fixture's Layout
 * writes them into a temporary two-sector image and opens it as the shared image source. LongName
 * then asks ReadFatLongName for the name ending at the short entry. Tests that look behind a
 * sector boundary set WorkingGeometry and WorkingFileSystem after UseImageSource, or pass a
 * FatDirectoryLayout or callback that says which sector comes before. Each case checks the
 * returned "none" flag, the name text and, where the reader gives one, its length.
 */
#include "support/FatTestSupport.h"
#include "diskio/SectorReader.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectorySource.h"
#include "engine/fat/FatEntries.h"
#include "engine/Geometry.h"
#include "platform/CodePage.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <map>
#include <set>

namespace {

// Converts a zero-terminated UTF-16 buffer filled by a reader into a QString. With no length
// given, fromUtf16 stops at the first zero unit, so a buffer whose first unit is 0 becomes an
// empty string.
QString Wide(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Directory entries for a name: the long-name entries in disk order (last part first), then
// the short entry.
struct EntryOptions {
    bool deleted = false;          // every entry marked 0xE5
    bool wrongChecksum = false;    // the long-name entries name another short entry
    int badChecksumEntry = -1;     // this long-name entry (1 = nearest the short entry) differs
    // This long-name entry (1 = nearest the short entry) gets ordinal k + 3 instead of k; the 0x40
    // last mark is kept if it had one.
    int wrongOrdinalEntry = -1;
    // The entry with the highest ordinal, first on disk, is written without the 0x40 last mark.
    bool noLastMark = false;
};

// Builds one short entry: the 11 name bytes, the attribute byte, fixed time and date words, the
// size at 0x1C, and the cluster split into a high word at 0x14 and a low word at 0x1A. For
// example, 0x00012345 stores 0x0001 and 0x2345. Byte 0x0C, the case flags, stays zero unless a
// test sets it.
QByteArray ShortEntry(const QByteArray &name11, uint8_t attributes = 0x20, uint32_t cluster = 0x00012345,
                      uint32_t size = 4321)
{
    QByteArray e(32, '\0');
    for (int i = 0; i < 11; ++i)
        e[i] = name11[i];
    e[0x0B] = char(attributes);
    // ShortEntryFields reads 0x0E and 0x10 back as t2.high and t2.low.
    PutLe16(e, 0x0E, 0x6B21);   // 13:25:02
    PutLe16(e, 0x10, 0x5A83);   // 2025-04-03
    // Read back as t3.low; nothing fills a t3 time word, so t3.high is 0.
    PutLe16(e, 0x12, 0x5A84);
    PutLe16(e, 0x14, uint16_t(cluster >> 16));
    // 0x16 and 0x18 come back as t1.high and t1.low.
    PutLe16(e, 0x16, 0x6C42);
    PutLe16(e, 0x18, 0x5A85);
    PutLe16(e, 0x1A, uint16_t(cluster & 0xFFFF));
    PutLe32(e, 0x1C, size);
    return e;
}

// Builds the long-name entries of longName and then its short entry. The checksum comes from the
// live short entry. Ordinals run from count down to 1, so the entry holding the end of the name is
// first on disk and ordinal 1 sits right before the short entry. With the 27-unit name27, ordinal
// 3 holds unit 26, the 0 terminator and eleven 0xFFFF units.
QByteArray NameEntries(const QString &longName, const QByteArray &name11, const EntryOptions &o = {})
{
    QByteArray shortEntry = ShortEntry(name11);
    const uint8_t sum = FatShortNameChecksum(reinterpret_cast<const uint8_t *>(shortEntry.constData()));
    const int units = int(longName.size());
    // Rounds up to whole 13-unit entries: 13 gives 1, 26 gives 2, 27 gives 3 and 260 gives 20.
    const int count = (units + 12) / 13;
    QByteArray out;
    for (int k = count; k >= 1; --k) {
        QByteArray e(32, '\0');
        uint8_t seq = uint8_t(k);
        // Only the highest ordinal carries 0x40, unless noLastMark asks for none.
        if (k == count && !o.noLastMark)
            seq |= 0x40;
        // Replaces the low bits and keeps 0x40, so ordinal 1 becomes 4.
        if (k == o.wrongOrdinalEntry)
            seq = uint8_t((seq & 0x40) | (k + 3));
        // A deleted entry loses its whole ordinal byte to 0xE5. Only the checksum and the
        // characters still tie it to the name.
        e[0] = char(o.deleted ? 0xE5 : seq);
        e[0x0B] = 0x0F;
        // wrongChecksum moves every long entry's checksum off by one, so the entries name no short
        // entry here. badChecksumEntry flips bits in one entry only.
        uint8_t s = o.wrongChecksum ? uint8_t(sum + 1) : sum;
        if (k == o.badChecksumEntry)
            s = uint8_t(s ^ 0x5A);
        e[0x0D] = char(s);
        // Byte offsets of the 13 UTF-16 units of a long-name entry. Bytes 0x0B (attribute), 0x0D
        // (checksum) and 0x1A–0x1B (cluster) are not among them, and the cluster bytes stay zero.
        static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int i = 0; i < 13; ++i) {
            const int at = (k - 1) * 13 + i;
            // Units past the name are 0xFFFF except the unit right after its end, which is 0. A
            // name that fills its last entry exactly, like a 13- or 26-unit name, has no
            // terminator.
            uint16_t c = 0xFFFF;
            if (at < units)
                c = longName.at(at).unicode();
            else if (at == units)
                c = 0;
            PutLe16(e, offs[i], c);
        }
        out += e;
    }
    // The short entry is marked deleted only after the checksum was taken from its live first
    // byte. The stored checksum therefore matches the name as it was, not the 0xE5 bytes now on
    // disk.
    if (o.deleted)
        shortEntry[0] = char(0xE5);
    return out + shortEntry;
}

class FatEntriesTest : public StateTest {
protected:
    // Lays entries out so that the last one (the short entry) lands at byte shortPos of a
    // two-sector image, and points the source at the image.
    QByteArray Layout(const QByteArray &entries, int shortPos, const QByteArray &before = QByteArray())
    {
        // Two zeroed 512-byte sectors. begin puts the entries so they end at shortPos + 32. For
        // example, name27 takes 128 bytes, and shortPos 512 + 160 gives begin 512 + 64.
        QByteArray image(1024, '\0');
        const int begin = shortPos + 32 - int(entries.size());
        if (begin < 0) {
            ADD_FAILURE() << "entries do not fit";
            return image;
        }
        image.replace(begin, entries.size(), entries);
        // before goes directly in front of the entries, and only when it fits in the image;
        // otherwise it is left out.
        if (!before.isEmpty() && begin >= before.size())
            image.replace(begin - before.size(), before.size(), before);
        // A new numbered file for each call, so every case reads its own image.
        const QString path = TempPath(QStringLiteral("dir-%1.img").arg(++images_));
        EXPECT_TRUE(WriteFileBytes(path, image));
        UseImageSource(path, 0, 2, QStringLiteral("FAT16"));
        return image;
    }

    // ReadFatLongName on the sector holding shortPos.
    bool LongName(const QByteArray &image, int shortPos, QString *name)
    {
        // Eight spare units, all preset to 0x7777. Any unit the reader does not write stays
        // non-zero, so Wide only stops at a zero the reader wrote. The length check below then
        // catches any name longer than FatLongNameMax.
        char16_t buf[FatLongNameBufferUnits + 8];
        for (char16_t &c : buf)
            c = 0x7777;
        // The reader gets only the bytes of the sector holding the short entry, the entry's offset
        // in it and the sector number. Anything earlier must come through the open source.
        const int sector = shortPos / 512;
        const bool none = ReadFatLongName(image.constData() + sector * 512, buf, uint16_t(shortPos % 512), uint64_t(sector));
        *name = Wide(buf);
        EXPECT_LE(name->size(), int(FatLongNameMax));
        return none;
    }

    // Counts images so each Layout call writes a new file.
    int images_ = 0;
};

TEST_F(FatEntriesTest, LongNameCases)
{
    // Each case places one name so that its short entry lands at shortPos in the two-sector image.
    // none is the expected "no long name" result.
    const QByteArray short11("LONGNA~1TXT", 11);
    const QString name27 = QStringLiteral("abcdefghijklmnopqrstuvwxyz0");
    const QString exactly13 = QStringLiteral("Thirteen_char");
    const QString exactly26 = QStringLiteral("ABCDEFGHIJKLMnopqrstuvwxyz");
    const QString deleted26 = QStringLiteral("ABCDEFGHIJKLMnopqrstuv.txt");
    const QByteArray noExtension("LONGNA~1   ", 11);
    QString long260;
    for (int i = 0; i < 260; ++i)
        long260 += QChar(u'a' + i % 26);
    EntryOptions deleted;
    deleted.deleted = true;
    EntryOptions orphan;
    orphan.wrongChecksum = true;
    EntryOptions secondDiffers;
    secondDiffers.badChecksumEntry = 2;
    EntryOptions firstOrdinal;
    firstOrdinal.wrongOrdinalEntry = 1;
    EntryOptions thirdOrdinal;
    thirdOrdinal.wrongOrdinalEntry = 3;
    EntryOptions deletedOrphan = deleted;
    deletedOrphan.wrongChecksum = true;

    struct Case {
        const char *label;
        QByteArray entries;
        int shortPos;
        bool none;
        QString expected;
    };
    // Worked layouts: "split over the sector boundary" puts name27's 128 bytes at 448, so ordinals
    // 3 and 2 lie in sector 0 and ordinal 1 and the short entry in sector 1. With shortPos 512,
    // all three long entries lie in sector 0. The 260-unit name needs 20 long entries plus the
    // short entry, 672 bytes ending at 1024, and only its first 255 units are expected. For
    // deleted names, a 26-unit name is accepted when it ends with the short entry's extension or
    // the short entry has none. Deleted long entries that share one checksum are accepted even if
    // it is not the short entry's.
    const Case cases[] = {
        {"exactly 13 characters, no terminator", NameEntries(exactly13, short11), 512 + 64, false, exactly13},
        {"exactly 26 characters", NameEntries(exactly26, short11), 512 + 96, false, exactly26},
        {"27 characters with terminator", NameEntries(name27, short11), 512 + 160, false, name27},
        {"accented and Greek", NameEntries(QStringLiteral("Résumé Ελληνικά.txt"), short11), 512 + 96, false,
         QStringLiteral("Résumé Ελληνικά.txt")},
        {"short entry at offset 0, name in the sector before", NameEntries(name27, short11), 512, false, name27},
        {"name split over the sector boundary", NameEntries(name27, short11), 512 + 32, false, name27},
        {"short entry at offset 0 of sector 0", NameEntries(exactly13, short11).right(32), 0, true, QString()},
        {"no long-name entries", ShortEntry(short11), 512 + 64, true, QString()},
        {"orphaned long-name entries (checksum of another entry)", NameEntries(name27, short11, orphan), 512 + 128, true,
         QString()},
        {"second entry of another name", NameEntries(name27, short11, secondDiffers), 512 + 128, true, QString()},
        {"first entry does not carry ordinal 1", NameEntries(name27, short11, firstOrdinal), 512 + 128, true, QString()},
        {"third entry out of order", NameEntries(name27, short11, thirdOrdinal), 512 + 128, true, QString()},
        {"deleted name", NameEntries(name27, short11, deleted), 512 + 128, false, name27},
        {"deleted name of exactly 26 characters", NameEntries(deleted26, short11, deleted), 512 + 128, false, deleted26},
        {"deleted name of exactly 26 characters, no extension", NameEntries(exactly26, noExtension, deleted), 512 + 128,
         false, exactly26},
        {"deleted head of a name whose last entry another name took", NameEntries(deleted26, short11, deleted).mid(32),
         512 + 128, true, QString()},
        {"deleted 26 characters that do not end with the extension", NameEntries(exactly26, short11, deleted), 512 + 128,
         true, QString()},
        {"deleted entries keep one checksum", NameEntries(name27, short11, deletedOrphan), 512 + 128, false, name27},
        {"255 characters at most", NameEntries(long260, short11), 1024 - 32, false, long260.left(255)},
    };
    // Each case is read twice: once through the sector reader, and once with the whole 1024-byte
    // image as one run in default order. The run reader also reports the length.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray image = Layout(c.entries, c.shortPos);
        QString name;
        EXPECT_EQ(LongName(image, c.shortPos, &name), c.none);
        EXPECT_EQ(name, c.expected);
        // The whole image as one run gives the same name and its length.
        char16_t buf[FatLongNameBufferUnits];
        // Preset to 999 so a length the reader never writes fails the comparison.
        unsigned length = 999;
        // The run starts at sector 0 and the short entry's offset is counted from the run's start,
        // so sector boundaries inside the image are not boundaries here.
        const bool none = ReadFatLongNameInRun(reinterpret_cast<const uint8_t *>(image.constData()),
                                               size_t(image.size()), size_t(c.shortPos), 0, FatDirectoryLayout(), buf,
                                               &length);
        EXPECT_EQ(none, c.none);
        EXPECT_EQ(Wide(buf), c.expected);
        EXPECT_EQ(length, unsigned(c.expected.size()));
    }
}

TEST_F(FatEntriesTest, LongNameStopsAtTheEntryMarkedLast)
{
    const QByteArray shortA("FIRST   TXT", 11), shortB("SECOND~1TXT", 11);
    // Leftover long-name entries with the same checksum lie in front of a complete 13-unit name.
    QByteArray leftovers = NameEntries(QStringLiteral("Leftover part of an old name"), shortB);
    // Drops the leftover name's short entry, so its long entries, which carry shortB's checksum,
    // sit directly in front of the new name's single long entry.
    leftovers.chop(32);
    const QByteArray entries = NameEntries(QStringLiteral("Second name.x"), shortB);
    // The 13-unit name has one long entry marked last; the reader must stop there and not take the
    // leftovers in front of it as more of the name.
    const QByteArray image = Layout(leftovers + entries, 512 + 256);
    QString name;
    EXPECT_FALSE(LongName(image, 512 + 256, &name));
    EXPECT_EQ(name, QStringLiteral("Second name.x"));

    // A live name whose entry marked last is missing is cut off: not used.
    EntryOptions unmarked;
    // A 13-unit name whose only long entry lacks 0x40. Layout puts an unrelated short entry right
    // before it at 512, so nothing before it marks it as the start.
    unmarked.noLastMark = true;
    const QByteArray image2 = Layout(NameEntries(QStringLiteral("Thirteen_char"), shortA, unmarked), 512 + 64,
                                     ShortEntry(QByteArray("OTHER   TXT", 11)));
    EXPECT_TRUE(LongName(image2, 512 + 64, &name));
    EXPECT_EQ(name, QString());
}

// Directory sectors that are not adjacent on disk. The layout from the cluster chain, not disk
// order, decides which sector the reader steps back into.
TEST_F(FatEntriesTest, LongNamesInFragmentedDirectories)
{
    const QByteArray short11("LONGNA~1TXT", 11);
    const QString name27 = QStringLiteral("abcdefghijklmnopqrstuvwxyz0");
    QString long260;
    for (int i = 0; i < 260; ++i)
        long260 += QChar(u'A' + i % 26);
    QByteArray image(16 * 512, '\0');
    // Writes bytes at a byte offset within a sector of the 16-sector image.
    auto put = [&](int sector, int offset, const QByteArray &bytes) { image.replace(sector * 512 + offset, bytes.size(), bytes); };
    // Rewrites the image and reopens it. The geometry uses one sector per cluster based at 0, so
    // the cluster numbers in the chains below are sector numbers.
    auto use = [&] {
        const QString path = TempPath(QStringLiteral("frag-dir-%1.img").arg(++images_));
        EXPECT_TRUE(WriteFileBytes(path, image));
        UseImageSource(path, 0, 16, QStringLiteral("FAT32"));
        WorkingFileSystem = FileSystemKind::Fat32;
        WorkingGeometry = VolumeGeometry();
        WorkingGeometry.SectorsPerCluster = 1;
        WorkingGeometry.ClusterBaseLba = 0;   // cluster c is sector c
    };
    char16_t buf[FatLongNameBufferUnits];

    // Directory clusters 5 then 2: the name of the first entry of cluster 2 starts in cluster 5;
    // sector 1, the one before on the disk, holds entries of another name.
    const QByteArray entries = NameEntries(name27, short11);
    // name27's three long entries end cluster 5 and its short entry starts cluster 2.
    put(5, 512 - 96, entries.left(96));
    put(2, 0, entries.right(32));
    QByteArray other = NameEntries(QStringLiteral("Another name entirely.txt"), QByteArray("ANOTHE~1TXT", 11));
    other.chop(32);
    // Sector 1, the disk neighbour of sector 2, ends with long entries of another name whose
    // checksum does not match.
    put(1, 512 - int(other.size()), other);
    use();
    const std::vector<uint32_t> chain{5, 2};
    const uint8_t *sector2 = reinterpret_cast<const uint8_t *>(image.constData()) + 2 * 512;
    // With chain {5, 2}, the sector before sector 2 is 5, so the name is found. Without a layout,
    // the reader steps back to sector 1 and finds only the other name's entries.
    EXPECT_FALSE(ReadFatLongName(sector2, buf, 0, 2, FatDirectoryLayout::Clusters(chain, WorkingGeometry)));
    EXPECT_EQ(Wide(buf), name27);
    EXPECT_TRUE(ReadFatLongName(sector2, buf, 0, 2));
    EXPECT_EQ(buf[0], 0);

    // One-sector clusters 7, 3, 9: a name of 20 entries spread over all three.
    image.fill('\0');
    // 20 long entries plus the short entry, 21 × 32 = 672 bytes: 3 entries at the end of cluster
    // 7, 16 filling cluster 3, and the last long entry plus the short entry at the start of
    // cluster 9.
    const QByteArray longEntries = NameEntries(long260, short11);
    ASSERT_EQ(longEntries.size(), 21 * 32);
    put(7, 512 - 96, longEntries.left(96));
    put(3, 0, longEntries.mid(96, 512));
    put(9, 0, longEntries.right(64));
    use();
    const std::vector<uint32_t> chain2{7, 3, 9};
    const FatDirectoryLayout layout = FatDirectoryLayout::Clusters(chain2, WorkingGeometry);
    // The short entry is at offset 32 of sector 9, so the reader crosses back two boundaries, 9 to
    // 3 and 3 to 7, and returns the first 255 units.
    EXPECT_FALSE(ReadFatLongName(image.constData() + 9 * 512, buf, 32, 9, layout));
    EXPECT_EQ(Wide(buf), long260.left(255));
    uint64_t before = 0;
    // SectorBefore answers from the chain: 3 follows 7, 7 is the chain's first sector and has
    // nothing before it, and 12 is not in the chain.
    EXPECT_TRUE(layout.SectorBefore(3, before));
    EXPECT_EQ(before, 7u);
    EXPECT_FALSE(layout.SectorBefore(7, before));
    EXPECT_FALSE(layout.SectorBefore(12, before));

    // The FAT16 root: nothing lies before its first sector.
    image.fill('\0');
    put(3, 512 - 96, entries.left(96));
    put(4, 0, entries.right(32));
    use();
    // Consecutive(4) makes sector 4 the first root sector, so the entries in sector 3 are not
    // read. Consecutive(3) lets the reader step back into sector 3.
    EXPECT_TRUE(ReadFatLongName(image.constData() + 4 * 512, buf, 0, 4, FatDirectoryLayout::Consecutive(4)));
    EXPECT_FALSE(ReadFatLongName(image.constData() + 4 * 512, buf, 0, 4, FatDirectoryLayout::Consecutive(3)));
    EXPECT_EQ(Wide(buf), name27);
}

TEST_F(FatEntriesTest, LongNameRejectsBadPositions)
{
    // "abc" takes one long entry, so the long entry sits at 32 and the short entry at 64 of sector
    // 0.
    const QByteArray image = Layout(NameEntries(QStringLiteral("abc"), QByteArray("ABC     TXT", 11)), 64);
    char16_t buf[FatLongNameBufferUnits];
    buf[0] = u'x';
    // An offset that is not a multiple of 32 is refused, and the buffer is still cleared; it was
    // set to 'x' first to show that.
    EXPECT_TRUE(ReadFatLongName(image.constData(), buf, 65, 0));
    EXPECT_EQ(buf[0], 0);
    // Offset 512 lies past the sector.
    EXPECT_TRUE(ReadFatLongName(image.constData(), buf, 512, 0));
    const FatDirectoryLayout diskOrder;
    // In a 96-byte run, offset 96 leaves no room for a 32-byte entry. Offset 64 is the real short
    // entry.
    EXPECT_TRUE(ReadFatLongNameInRun(reinterpret_cast<const uint8_t *>(image.constData()), 96, 96, 0, diskOrder, buf));
    EXPECT_FALSE(ReadFatLongNameInRun(reinterpret_cast<const uint8_t *>(image.constData()), 96, 64, 0, diskOrder, buf));
    EXPECT_EQ(Wide(buf), QStringLiteral("abc"));
}

// The pure reader: the sector before comes from the caller's bytes, no source is open.
TEST_F(FatEntriesTest, LongNameFromBytesThroughTheCallback)
{
    const QString name27 = QStringLiteral("abcdefghijklmnopqrstuvwxyz0");
    const QByteArray entries = NameEntries(name27, QByteArray("LONGNA~1TXT", 11));
    QByteArray before(512, '\0'), cluster(2048, '\0');
    before.replace(512 - 96, 96, entries.left(96));
    cluster.replace(0, 32, entries.right(32));
    const auto *clusterBytes = reinterpret_cast<const uint8_t *>(cluster.constData());
    char16_t buf[FatLongNameBufferUnits];

    std::vector<uint64_t> asked;
    // Records each sector the reader asks about and answers with the bytes and number of the
    // sector in front of it.
    auto sectorBefore = [&](uint64_t sector, FatDirSector &out) {
        asked.push_back(sector);
        out.data = reinterpret_cast<const uint8_t *>(before.constData());
        out.bytes = size_t(before.size());
        out.number = 41;
        return true;
    };
    // The short entry starts the 2048-byte run at sector 77. The reader asks once, with 77, and
    // the 96 bytes at the end of the answer complete name27.
    EXPECT_FALSE(ReadFatLongNameInRun(clusterBytes, size_t(cluster.size()), 0, 77, sectorBefore, buf));
    EXPECT_EQ(Wide(buf), name27);
    EXPECT_EQ(asked, std::vector<uint64_t>{77});

    // No callback: a cluster read on its own has nothing before it.
    EXPECT_TRUE(ReadFatLongNameInRun(clusterBytes, size_t(cluster.size()), 0, 77, nullptr, buf));
    // With no callback, the reader still writes an empty name.
    EXPECT_EQ(buf[0], 0);
    // A sector before of a size that is not a whole number of entries is not used.
    auto ragged = [&](uint64_t, FatDirSector &out) {
        out.data = reinterpret_cast<const uint8_t *>(before.constData());
        // 500 bytes is not a whole number of 32-byte entries.
        out.bytes = 500;
        return true;
    };
    EXPECT_TRUE(ReadFatLongNameInRun(clusterBytes, size_t(cluster.size()), 0, 77, ragged, buf));
    EXPECT_EQ(buf[0], 0);

    // A directory cluster begins with "." and "..".
    QByteArray dots(64, ' ');
    // Only bytes 0, 32 and 33 are dots; the rest of each 11-byte name field is spaces, as in the
    // "." and ".." entries.
    dots[0] = '.';
    dots[32] = '.';
    dots[33] = '.';
    const auto *dotBytes = reinterpret_cast<const uint8_t *>(dots.constData());
    // 64 bytes hold both entries. 34 bytes cover the second entry's first two bytes but not the
    // whole entry, and the check fails.
    EXPECT_TRUE(FatBeginsWithDotPair(dotBytes, 64));
    EXPECT_FALSE(FatBeginsWithDotPair(dotBytes, 34));
    dots[33] = 'X';
    EXPECT_FALSE(FatBeginsWithDotPair(dotBytes, 64));
}

// FatHoldsDirectoryEntries must tell directory entries from file contents by their bytes alone.
TEST_F(FatEntriesTest, DirectoryEntriesAreToldFromFileData)
{
    const QByteArray names = NameEntries(QStringLiteral("A long name of a file.txt"), "ALONGN~1TXT");
    QByteArray deleted = ShortEntry("XDELETEDTXT");
    deleted[0] = char(0xE5);
    // NameEntries leaves bytes 0x1A–0x1B of a long entry zero. Setting one of them is what this
    // row tests.
    QByteArray lfnWithCluster = names.left(32);
    lfnWithCluster[0x1A] = 1;
    // 512 bytes of repeated ASCII text.
    const QByteArray text = QByteArray("The quick brown fox jumps over the lazy dog, again. ").repeated(20).left(512);
    const struct {
        const char *what;
        QByteArray bytes;
        bool entries;
    } rows[] = {
        {"entries, then the end", names + ShortEntry("README  TXT") + deleted + QByteArray(64, '\0'), true},
        {"a folder's first entries", QByteArray(".          ") + char(0x10) + QByteArray(20, '\0') +
                                         QByteArray("..         ") + char(0x10) + QByteArray(20, '\0'), true},
        {"all zeros", QByteArray(512, '\0'), true},
        {"text", text, false},
        {"entries, then text", names + text.left(64), false},
        {"a lower-case short name", ShortEntry("readme  txt"), false},
        {"a long-name entry naming a cluster", lfnWithCluster, false},
        {"attribute bits above 0x20", ShortEntry("README  TXT", 0x40), false},
        {"a control byte in the name", ShortEntry(QByteArray("READ\x01E  TXT", 11)), false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The length is cut down to whole 32-byte entries before the check.
        EXPECT_EQ(FatHoldsDirectoryEntries(reinterpret_cast<const uint8_t *>(r.bytes.constData()),
                                           size_t(r.bytes.size()) / 32 * 32),
                  r.entries);
    }
}

// IsValidRecoveredName returns 1 for names it accepts and 0 for names it refuses. In these cases
// it refuses ?, ", \, /, *, <, > and |, and code units below 32, and accepts bytes and units from
// 0x80 up, the colon and other punctuation.
TEST_F(FatEntriesTest, NameValidity)
{
    struct Case {
        QString name;
        int valid;
    };
    const Case cases[] = {
        {QString(), 1},
        {QStringLiteral("plain.txt"), 1},
        {QStringLiteral("C:colon"), 1},
        {QStringLiteral("Résumé.txt"), 1},               // U+00E9: accented names are kept
        {QString(QChar(0x80)) + QStringLiteral("x"), 1},
        {QString(QChar(0xFF)), 1},
        {QStringLiteral("Привет"), 1},
        {QStringLiteral("日本語"), 1},
        {QStringLiteral("what?"), 0},
        {QStringLiteral("a\"b"), 0},
        {QStringLiteral("a\\b"), 0},
        {QStringLiteral("a/b"), 0},
        {QStringLiteral("a*b"), 0},
        {QStringLiteral("a<b"), 0},
        {QStringLiteral("a>b"), 0},
        {QStringLiteral("a|b"), 0},
        {QStringLiteral("tab\there"), 0},
        {QString(QChar(1)), 0},
        {QString(QChar(31)), 0},
        {QStringLiteral(" space and ~!@#$%^&()_+={}[];',."), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(IsValidRecoveredName(c.name), c.valid);
        // The same name as a char16_t string with an explicit length, passed both as a
        // zero-terminated pointer and as a string_view.
        const std::u16string wide(reinterpret_cast<const char16_t *>(c.name.utf16()), size_t(c.name.size()));
        EXPECT_EQ(IsValidRecoveredName(wide.c_str()), c.valid);
        EXPECT_EQ(IsValidRecoveredName(std::u16string_view(wide)), c.valid);
        // Names that fit in Latin-1 are also checked as a byte string.
        bool ansiOnly = true;
        for (QChar ch : c.name)
            ansiOnly = ansiOnly && ch.unicode() < 0x100;
        if (ansiOnly) {
            const QByteArray bytes = c.name.toLatin1();
            EXPECT_EQ(IsValidRecoveredName(bytes.constData()), c.valid);
        }
    }
    EXPECT_EQ(IsValidRecoveredName("\xE9t\xE9"), 1);
    // A null char pointer counts as valid. A string_view with an embedded 0 byte does not.
    EXPECT_EQ(IsValidRecoveredName(static_cast<const char *>(nullptr)), 1);
    EXPECT_EQ(IsValidRecoveredName(std::string_view("a\0b", 3)), 0);
}

// BuildFatShortName turns the 11 name bytes into "name.ext" in an ansi and a wide form. As the
// cases show, a leading 0xE5 appears as '_' with deleted set, blanks in either part are dropped,
// and a blank first extension byte drops the whole extension. Flag 0x08 lower-cases the name part
// and 0x10 the extension. The wide form converts bytes 0x80 and up through the code page, for
// example 0xC9 to É.
TEST_F(FatEntriesTest, ShortNames)
{
    struct Case {
        QByteArray raw;
        const char *ansi;
        QString wide;
        bool deleted;
        uint8_t caseFlags = 0;   // byte 0x0C
    };
    const Case cases[] = {
        {QByteArray("\xE5README TXT", 11), "_README.TXT", QStringLiteral("_README.TXT"), true},
        {QByteArray("A B     TXT", 11), "AB.TXT", QStringLiteral("AB.TXT"), false},
        {QByteArray("NOEXT      ", 11), "NOEXT", QStringLiteral("NOEXT"), false},
        {QByteArray("NAME     XY", 11), "NAME", QStringLiteral("NAME"), false},   // blank first extension byte
        {QByteArray("CAF\xC9    TXT", 11), "CAF\xC9.TXT", QStringLiteral("CAFÉ.TXT"), false},
        {QByteArray("\x80\x9F      A B", 11), "\x80\x9F.AB", QStringLiteral("€Ÿ.AB"), false},
        {QByteArray("        TXT", 11), ".TXT", QStringLiteral(".TXT"), false},
        {QByteArray("           ", 11), "", QString(), false},
        // Lower-case flags: 0x08 the name part, 0x10 the extension; the other bits are not case.
        {QByteArray("PAPER   PDF", 11), "paper.pdf", QStringLiteral("paper.pdf"), false, 0x18},
        {QByteArray("PAPER   PDF", 11), "paper.PDF", QStringLiteral("paper.PDF"), false, 0x08},
        {QByteArray("PAPER   PDF", 11), "PAPER.pdf", QStringLiteral("PAPER.pdf"), false, 0x10},
        {QByteArray("PAPER   PDF", 11), "PAPER.PDF", QStringLiteral("PAPER.PDF"), false, 0x07},
        {QByteArray("\xE5" "APER   PDF", 11), "_aper.pdf", QStringLiteral("_aper.pdf"), true, 0x18},
        {QByteArray("CAF\xC9_1  TXT", 11), "caf\xE9_1.txt", QStringLiteral("café_1.txt"), false, 0x18},
        {QByteArray("\x8A\x9F      A B", 11), "\x9A\xFF.ab", QStringLiteral("šÿ.ab"), false, 0x18},
        {QByteArray("NOEXT      ", 11), "noext", QStringLiteral("noext"), false, 0x18},
        // Characters the name check refuses, in either part; a blank first extension byte
        // leaves the extension out, and its characters with it.
        {QByteArray("WHAT?   TXT", 11), "WHAT?.TXT", QStringLiteral("WHAT?.TXT"), false},
        {QByteArray("NAME    T*T", 11), "name.t*t", QStringLiteral("name.t*t"), false, 0x18},
        {QByteArray("TAB\x09    TXT", 11), "TAB\x09.TXT", QStringLiteral("TAB\t.TXT"), false},
        {QByteArray("NAME     <|", 11), "NAME", QStringLiteral("NAME"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ansi);
        FatShortName n;
        QByteArray entry = ShortEntry(c.raw);
        // Case flags go into byte 0x0C, which ShortEntry leaves zero.
        entry[0x0C] = char(c.caseFlags);
        BuildFatShortName(reinterpret_cast<const uint8_t *>(entry.constData()), n);
        EXPECT_STREQ(n.ansi, c.ansi);
        EXPECT_EQ(Wide(n.wide), c.wide);
        // length counts the ansi bytes, including a tab.
        EXPECT_EQ(n.length, uint8_t(std::strlen(c.ansi)));
        EXPECT_EQ(n.deleted, c.deleted);
        // valid and wideValid match what IsValidRecoveredName says of the built ansi and wide
        // forms.
        EXPECT_EQ(n.valid, IsValidRecoveredName(std::string_view(n.ansi, n.length)) != 0);
        EXPECT_EQ(n.wideValid, IsValidRecoveredName(std::u16string_view(n.wide, n.length)) != 0);
        EXPECT_EQ(n.valid, IsValidRecoveredName(c.wide) != 0);
    }
}

// Decodes an entry built with attribute 0x10 (a directory), cluster 0x00012345 and size 77.
TEST_F(FatEntriesTest, ShortEntryFields)
{
    const QByteArray e = ShortEntry(QByteArray("DIR        ", 11), 0x10, 0x00012345, 77);
    const FatShortEntry s = DecodeFatShortEntry(reinterpret_cast<const uint8_t *>(e.constData()));
    EXPECT_TRUE(s.IsDirectory());
    EXPECT_FALSE(s.IsLongName());
    // FirstCluster joins the high word at 0x14 and the low word at 0x1A; clusterLow alone is
    // 0x2345.
    EXPECT_EQ(s.FirstCluster(), 0x00012345u);
    EXPECT_EQ(s.clusterLow, 0x2345);
    EXPECT_EQ(s.size, 77u);
    // Times pairs each date word (low) with its time word (high). t1 is 0x18/0x16, t2 is
    // 0x10/0x0E, and t3 is the date at 0x12 with no time word, so its high is 0.
    const RecordTimes t = s.Times();
    EXPECT_EQ(t.t1.low, 0x5A85u);
    EXPECT_EQ(t.t1.high, 0x6C42u);
    EXPECT_EQ(t.t2.low, 0x5A83u);
    EXPECT_EQ(t.t2.high, 0x6B21u);
    EXPECT_EQ(t.t3.low, 0x5A84u);
    EXPECT_EQ(t.t3.high, 0u);
}

// A directory walk as the scans make it, over a volume made by mtools.
struct FoundName {
    // The name as the walk reports it: the long name, or the short name if there is none.
    QString name;
    bool deleted;
    // Orders by name and then by deleted, so the set can hold a live and a deleted entry of the
    // same name.
    bool operator<(const FoundName &o) const { return name != o.name ? name < o.name : deleted < o.deleted; }
    bool operator==(const FoundName &o) const { return name == o.name && deleted == o.deleted; }
};
// Google Test uses PrintTo to show FoundName values in failure messages.
void PrintTo(const FoundName &n, std::ostream *os)
{
    *os << (n.deleted ? "deleted " : "") << '"' << n.name.toStdString() << '"';
}

// Collects what one directory walk finds.
struct WalkResult {
    std::set<FoundName> names;
    int crossings = 0;   // long names read partly from the sector before
    // Live subdirectories by name, with their first cluster, so the test can walk into them.
    std::map<QString, uint32_t> folders;
};

// Reads count sectors from first and visits each 32-byte entry. It skips long-name entries,
// entries with attribute bit 0x08 and the dot entries, and looks up the long name of every other
// short entry through the layout.
void WalkSectors(uint64_t first, uint32_t count, const FatDirectoryLayout &layout, WalkResult &r)
{
    std::vector<uint8_t> buf(size_t(count) * 512);
    // ASSERT in a void helper returns from the helper only; the calling test goes on.
    ASSERT_NE(ReadSourceSectors(first, count, buf.data()), 0);
    for (uint32_t s = 0; s < count; ++s) {
        const uint8_t *sector = buf.data() + size_t(s) * 512;
        for (unsigned off = 0; off < 512; off += 32) {
            const uint8_t *e = sector + off;
            // A zero first byte ends this call, including its remaining sectors. WalkDirectory
            // still calls it for the chain's next clusters.
            if (e[0] == 0)
                return;
            if (e[0x0B] == FatAttrLongName || (e[0x0B] & 0x08) || (e[0] == '.' && e[3] == ' '))
                continue;
            FatShortName shortName;
            BuildFatShortName(e, shortName);
            char16_t name[FatLongNameBufferUnits];
            const bool none = ReadFatLongName(sector, name, uint16_t(off), first + s, layout);
            const QString text = none ? Wide(shortName.wide) : Wide(name);
            // A long name found for an entry at offset 0 must have been read from the sector
            // before, so it counts as a crossing.
            if (!none && off == 0)
                ++r.crossings;
            r.names.insert({text, shortName.deleted});
            const FatShortEntry fields = DecodeFatShortEntry(e);
            // Deleted folders are not recorded, so they are never walked into.
            if (fields.IsDirectory() && !shortName.deleted)
                r.folders[text] = fields.FirstCluster();
        }
    }
}

// Follows the FAT chain from cluster and walks each cluster's sectors in chain order, using a
// layout built from the same chain. Cluster c starts at ClusterBaseLba + c × SectorsPerCluster.
void WalkDirectory(uint32_t cluster, WalkResult &r)
{
    std::vector<uint32_t> chain;
    FollowFatChain(chain, cluster, 0);
    const FatDirectoryLayout layout = FatDirectoryLayout::Clusters(chain, WorkingGeometry);
    for (uint32_t c : chain)
        WalkSectors(WorkingGeometry.ClusterBaseLba + uint64_t(c) * WorkingGeometry.SectorsPerCluster,
                    WorkingGeometry.SectorsPerCluster, layout, r);
}

TEST_F(FatEntriesTest, NamesWrittenByMtools)
{
    // Skips the whole test when any of the four tools is missing.
    for (const char *tool : {"mkfs.fat", "mcopy", "mmd", "mdel"})
        if (!ToolExists(QString::fromLatin1(tool)))
            GTEST_SKIP() << tool << " is not installed";
    // home is the working directory for each mtools call. stage holds the source files, each named
    // as it should appear on the volume.
    const QString home = TempPath(QStringLiteral("home"));
    QDir().mkpath(home);
    const QString stage = TempPath(QStringLiteral("stage"));
    QDir().mkpath(stage);
    // Accented, Greek and Japanese names, a 13- and a 26-unit name, an all-caps short-form name
    // and a 255-unit name (251 + 4).
    QStringList rootNames = {
        QStringLiteral("Résumé très long nom.txt"),
        QStringLiteral("Thirteen_char"),
        QStringLiteral("ABCDEFGHIJKLMnopqrstuvwxyz"),
        QStringLiteral("Ελληνικά.txt"),
        QStringLiteral("日本語のファイル.txt"),
        QStringLiteral("UPPER.TXT"),
        QString(251, QLatin1Char('N')) + QStringLiteral(".txt"),
    };
    // 24 filler names add root entries, so at least one long name is expected to cross a sector
    // boundary.
    for (int i = 0; i < 24; ++i)
        rootNames << QStringLiteral("Filler name number %1.txt").arg(i, 2, 10, QLatin1Char('0'));
    const QStringList folderNames = {QStringLiteral("Déjà vu, encore.doc"), QStringLiteral("Ünïcödé ñame.bin"),
                                     QStringLiteral("plain")};
    // Copied among the other names and then removed with mdel, so its entries stay in the root
    // marked deleted.
    const QString doomed = QStringLiteral("Supprimé avec un nom très long.txt");
    const QString folder = QStringLiteral("Dossier été");

    // The same steps for a FAT16 image of 20 MiB and a FAT32 image of 40 MiB.
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        const QString image = TempPath(QStringLiteral("names%1.img").arg(bits));
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(bits == 16 ? 20 << 20 : 40 << 20));
        f.close();
        ASSERT_TRUE(RunTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QString::number(bits), QStringLiteral("-n"),
                                                         QStringLiteral("NAMES"), image})
                        .Ok());
        // Writes each name as a staged file containing its UTF-8 bytes, then copies all of them
        // with one mcopy call into target.
        auto copy = [&](const QStringList &names, const QString &target) {
            QStringList args = {QStringLiteral("-i"), image};
            for (const QString &n : names) {
                const QString src = stage + QLatin1Char('/') + n;
                EXPECT_TRUE(WriteFileBytes(src, n.toUtf8()));
                args << src;
            }
            args << target;
            const ToolResult r = RunTool(QStringLiteral("mcopy"), args, home);
            EXPECT_TRUE(r.Ok()) << r.err.constData();
        };
        // doomed is inserted after the first three names, so its deleted entries lie among live
        // ones.
        copy(rootNames.mid(0, 3) + QStringList{doomed} + rootNames.mid(3), QStringLiteral("::/"));
        ASSERT_TRUE(RunTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/") + folder}, home).Ok());
        copy(folderNames, QStringLiteral("::/") + folder + QLatin1Char('/'));
        ASSERT_TRUE(RunTool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::/") + doomed}, home).Ok());

        // The whole image file is the source: its size in 512-byte sectors.
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), bits == 16 ? QStringLiteral("FAT16") : QStringLiteral("FAT32"));
        // The volume's geometry is loaded from the image and copied into the working state that
        // the walk helpers use.
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        WorkingGeometry = SelectedGeometry;
        WorkingFileSystem = SourceSelection.FileSystem;

        WalkResult root;
        // The FAT16 root is a run of consecutive sectors. For FAT32, RootDirStart is passed on as
        // the root's first cluster.
        if (bits == 16)
            WalkSectors(WorkingGeometry.RootDirStart, WorkingGeometry.RootDirSectors,
                        FatDirectoryLayout::Consecutive(WorkingGeometry.RootDirStart), root);
        else
            WalkDirectory(uint32_t(WorkingGeometry.RootDirStart), root);
        // Expected: every root name live, doomed deleted, and the folder made by mmd.
        std::set<FoundName> expected;
        for (const QString &n : rootNames)
            expected.insert({n, false});
        expected.insert({doomed, true});
        expected.insert({folder, false});
        EXPECT_EQ(root.names, expected);
        // Checks that the filler names did push a long name across a boundary, so the cross-sector
        // path was tested.
        EXPECT_GE(root.crossings, 1) << "no long name crossed a sector boundary";
        for (const FoundName &n : root.names)
            EXPECT_EQ(IsValidRecoveredName(n.name), 1) << n.name.toStdString();

        // The folder must be found live exactly once to be walked.
        ASSERT_EQ(root.folders.count(folder), 1u);
        WalkResult sub;
        WalkDirectory(root.folders[folder], sub);
        std::set<FoundName> expectedSub;
        for (const QString &n : folderNames)
            expectedSub.insert({n, false});   // "plain" is a short entry with the lower-case flags
        EXPECT_EQ(sub.names, expectedSub);
    }
}

// Checks each directory entry listed in a fixture's manifest: its long name, raw short name,
// cluster, kind, size and times. Fixtures with no image or manifest are skipped.
TEST_F(FatEntriesTest, FixtureNamesMatchTheirManifests)
{
    int checked = 0;
    for (const char *file : {"fat16.img", "fat16-large.img", "fat32.img"}) {
        const QString image = FixturePath(QString::fromLatin1(file));
        Manifest m;
        if (!QFile::exists(image) || !ReadManifest(image + QStringLiteral(".manifest.tsv"), m))
            continue;
        SCOPED_TRACE(file);
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), m.fileSystem);
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        WorkingGeometry = SelectedGeometry;
        WorkingFileSystem = FileSystemKindOf(m.fileSystem);
        // Directory clusters come from the manifest's extent ranges, keyed by path.
        std::map<QString, std::vector<uint32_t>> chains;
        for (const ManifestEntry &e : m.entries)
            if (e.kind == QLatin1String("d"))
                chains[e.path] = ExpandRanges(e.extent);
        for (const ManifestEntry &e : m.entries) {
            if (!e.notes.contains(QStringLiteral("dirent")))
                continue;
            // The directory's clusters as the manifest gives them; the FAT16 root and deleted
            // folders lie in consecutive sectors.
            QString parent = e.path.left(e.path.lastIndexOf(QLatin1Char('/')));
            if (parent.isEmpty())
                parent = QStringLiteral("/");
            // operator[] inserts an empty chain for a parent with no directory entry in the
            // manifest. Such a parent gets a Consecutive layout if it is the root, or the default
            // layout otherwise.
            const std::vector<uint32_t> &chain = chains[parent];
            FatDirectoryLayout layout;
            if (!chain.empty())
                layout = FatDirectoryLayout::Clusters(chain, WorkingGeometry);
            else if (parent == QLatin1String("/"))
                layout = FatDirectoryLayout::Consecutive(WorkingGeometry.RootDirStart);
            SCOPED_TRACE(e.path.toStdString());
            ++checked;
            // dirent is the short entry's byte offset in the image. For example, 1056 gives sector
            // 2, offset 32.
            const qint64 dirent = e.notes.value(QStringLiteral("dirent")).toLongLong();
            uint8_t sector[512];
            ASSERT_NE(ReadSourceSectors(uint64_t(dirent / 512), 1, sector), 0);
            const unsigned off = unsigned(dirent % 512);
            char16_t name[FatLongNameBufferUnits];
            const bool none = ReadFatLongName(sector, name, uint16_t(off), uint64_t(dirent / 512), layout);
            const QString base = e.path.mid(e.path.lastIndexOf(QLatin1Char('/')) + 1);
            // An lfn count above 0 means the entry has a long name that must equal the path's last
            // part; otherwise the reader must report none and an empty name.
            if (e.notes.value(QStringLiteral("lfn")).toInt() > 0) {
                EXPECT_FALSE(none);
                EXPECT_EQ(Wide(name), base);
            } else {
                EXPECT_TRUE(none);
                EXPECT_EQ(name[0], 0);
            }
            FatShortName shortName;
            BuildFatShortName(sector + off, shortName);
            EXPECT_EQ(shortName.deleted, e.deleted);
            // The manifest gives the 11 raw name bytes in hex, compared byte for byte.
            const QByteArray raw = QByteArray::fromHex(e.notes.value(QStringLiteral("short")).toLatin1());
            EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(sector + off), 11), raw);
            const FatShortEntry fields = DecodeFatShortEntry(sector + off);
            EXPECT_EQ(fields.FirstCluster(), e.id);
            EXPECT_EQ(fields.IsDirectory(), e.kind == QLatin1String("d"));
            if (e.kind == QLatin1String("f")) {
                EXPECT_EQ(qint64(fields.size), e.size);
            }
            EXPECT_EQ(IsValidRecoveredName(base), 1);
            const RecordTimes t = fields.Times();
            // Splits a DOS date into year-1980 (bits 9 and up), month (bits 5–8) and day (bits
            // 0–4), and a time into hours, minutes and 2-second units. For example, date 0x5A83
            // and time 0x6B21 give 2025-04-03 13:25:02.
            auto dosTime = [](uint32_t date, uint32_t time) {
                return QString::asprintf("%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980, (date >> 5) & 15, date & 31,
                                         time >> 11, (time >> 5) & 63, (time & 31) * 2);
            };
            EXPECT_EQ(dosTime(t.t1.low, t.t1.high), e.mtime);
            // Creation is compared to the minute and access by date only, since t3 has no time
            // word.
            EXPECT_EQ(dosTime(t.t2.low, t.t2.high).left(16), e.notes.value(QStringLiteral("created")).left(16));
            EXPECT_EQ(dosTime(t.t3.low, 0).left(10), e.notes.value(QStringLiteral("accessed")));
        }
    }
    // The test counts as skipped when no fixture had an entry to check.
    if (checked == 0)
        GTEST_SKIP() << "no FAT fixture images";
}

// Fifty rounds of noise over 8 sectors. Every reader is called at every entry position. Only the
// bounds are checked: a name no longer than FatLongNameMax, an empty name whenever none is
// reported, and a short name of at most 12 bytes.
TEST_F(FatEntriesTest, MalformedSectorsGiveCleanResults)
{
    // Pseudo-random directory sectors, half of their entries claiming to be long-name entries.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // A xorshift64 generator with shifts 13, 7 and 17 and a fixed seed, so every run sees the same
    // images.
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    QByteArray image(8 * 512, '\0');
    for (int round = 0; round < 50; ++round) {
        for (char &c : image)
            c = char(next());
        // About half the entries get attribute 0x0F, and about one in eight a 0xE5 first byte, so
        // the long-name and deleted paths are reached often.
        for (int e = 0; e < image.size(); e += 32) {
            if (next() & 1)
                image[e + 11] = 0x0F;
            if ((next() & 7) == 0)
                image[e] = char(0xE5);
        }
        const QString path = TempPath(QStringLiteral("noise-%1.img").arg(round));
        ASSERT_TRUE(WriteFileBytes(path, image));
        UseImageSource(path, 0, 8, QStringLiteral("FAT16"));
        for (int sector = 0; sector < 8; ++sector) {
            const uint8_t *s = reinterpret_cast<const uint8_t *>(image.constData()) + sector * 512;
            for (unsigned off = 0; off < 512; off += 32) {
                char16_t name[FatLongNameBufferUnits];
                const bool none = ReadFatLongName(s, name, uint16_t(off), uint64_t(sector));
                const size_t len = std::char_traits<char16_t>::length(name);
                EXPECT_LE(len, size_t(FatLongNameMax));
                if (none) {
                    EXPECT_EQ(len, 0u);
                }
                // The results are not checked; the calls only have to return on these inputs.
                IsValidRecoveredName(name);
                FatShortName shortName;
                BuildFatShortName(s + off, shortName);
                EXPECT_LE(shortName.length, 12);
                IsValidRecoveredName(shortName.ansi);
            }
            char16_t name[FatLongNameBufferUnits];
            // The whole image as one run, from each sector's start. Its result is not checked
            // either.
            ReadFatLongNameInRun(reinterpret_cast<const uint8_t *>(image.constData()), size_t(image.size()),
                                 size_t(sector) * 512, 0, FatDirectoryLayout(), name);
        }
    }
}

} // namespace
