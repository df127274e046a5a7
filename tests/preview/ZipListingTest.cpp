/*
 * Tests the ZIP listing code against archives built byte by byte in memory. buildZip writes stored
 * members, then a central directory and an end record; the fixture writes those bytes to a
 * temporary file and opens it through CZipFile, whose return code is 0 when listed, 1 for a
 * missing file and 2 for bytes it cannot list. Lower-level cases call ParseCentralDirectory,
 * ParseCentralDirectoryRecord, ReadLittleEndian and FindZipCentralDirectory directly on slices or
 * randomly damaged copies and check that results stay within the given bytes.
 */
#include "preview/ZipListing.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <random>

namespace {

// Appends v low byte first, the byte order of every ZIP field.
void put16(QByteArray &b, uint16_t v)
{
    b.append(char(v & 0xFF)).append(char(v >> 8));
}
void put32(QByteArray &b, uint32_t v)
{
    put16(b, uint16_t(v & 0xFFFF));
    put16(b, uint16_t(v >> 16));
}

// One member: name and data go into both headers, while extra and comment appear only in its
// central directory record.
struct Member {
    QByteArray name;
    QByteArray data;
    QByteArray extra;
    QByteArray comment;
};

// A stored (uncompressed) archive, as zip writes it.
QByteArray buildZip(const std::vector<Member> &members, const QByteArray &archiveComment = {})
{
    QByteArray out;
    std::vector<uint32_t> offsets;
    for (const Member &m : members) {
        // Records where this member's local header starts, for the central record's offset field.
        offsets.push_back(uint32_t(out.size()));
        // Local file header signature.
        put32(out, 0x04034b50);
        put16(out, 10);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x6000);   // 12:00
        // DOS date packing: years since 1980 in the top bits, then month shifted by 5, then day.
        put16(out, uint16_t(((2020 - 1980) << 9) | (5 << 5) | 17));
        put32(out, 0);
        put32(out, uint32_t(m.data.size()));
        put32(out, uint32_t(m.data.size()));
        put16(out, uint16_t(m.name.size()));
        put16(out, 0);
        out += m.name;
        out += m.data;
    }
    // The central directory starts right after the last member's data; the end record stores this
    // offset.
    const uint32_t directoryAt = uint32_t(out.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        // Central directory record signature; its fixed part is 46 bytes before the name.
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 10);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x6000);
        put16(out, uint16_t(((2020 - 1980) << 9) | (5 << 5) | 17));
        put32(out, 0);
        put32(out, uint32_t(m.data.size()));
        // The uncompressed size is written as the data size plus 7, unlike the local header, so a
        // test can tell the value came from the central record: "hello" lists as 12.
        put32(out, uint32_t(m.data.size() + 7));
        put16(out, uint16_t(m.name.size()));
        put16(out, uint16_t(m.extra.size()));
        put16(out, uint16_t(m.comment.size()));
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, offsets[i]);
        out += m.name;
        out += m.extra;
        out += m.comment;
    }
    const uint32_t directorySize = uint32_t(out.size()) - directoryAt;
    // End of central directory record signature; its count, size and offset fields come last, then
    // the comment length and comment.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint16_t(members.size()));
    put16(out, uint16_t(members.size()));
    put32(out, directorySize);
    put32(out, directoryAt);
    put16(out, uint16_t(archiveComment.size()));
    out += archiveComment;
    return out;
}

class ZipListingTest : public StateTest {
protected:
    // Resets the entries before setting the path so each call lists from scratch, and returns
    // OpenArchive's code.
    int list(const QByteArray &bytes, CZipFile &zip)
    {
        const QString path = TempPath(QStringLiteral("a.zip"));
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        zip.ResetEntries();
        zip.SetArchivePath(path);
        return zip.OpenArchive();
    }
};

TEST_F(ZipListingTest, ListsEveryEntryWithItsFields)
{
    CZipFile zip;
    const QByteArray bytes = buildZip({{"readme.txt", "hello", "", "a comment"},
                                       {"docs/b.bin", QByteArray(300, 'x'), QByteArray("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9), ""}},
                                      "archive comment");
    ASSERT_EQ(list(bytes, zip), 0);
    ASSERT_EQ(zip.GetEntryCount(), 2u);
    EXPECT_EQ(zip.GetEntry(0)->NameText(), QStringLiteral("readme.txt"));
    EXPECT_EQ(zip.GetEntry(0)->compressedSize, 5u);
    EXPECT_EQ(zip.GetEntry(0)->uncompressedSize, 12u);
    EXPECT_EQ(zip.GetEntry(0)->comment, QByteArray("a comment"));
    EXPECT_EQ(zip.GetEntry(1)->NameText(), QStringLiteral("docs/b.bin"));
    EXPECT_EQ(zip.GetEntry(1)->modifiedDate, uint16_t(((2020 - 1980) << 9) | (5 << 5) | 17));
    EXPECT_EQ(zip.GetEntry(1)->modifiedTime, 0x6000);
    EXPECT_EQ(zip.GetEntry(2), nullptr);
}

TEST_F(ZipListingTest, MemberHoldingTheSignatureDoesNotConfuseTheListing)
{
    CZipFile zip;
    // The member data begins with the central record signature and carries 60 more bytes, enough
    // to pass for a whole 46-byte record if the listing scanned for signatures.
    QByteArray fake("PK\x01\x02", 4);
    fake += QByteArray(60, 'z');
    ASSERT_EQ(list(buildZip({{"trap.bin", fake, "", ""}, {"next.txt", "n", "", ""}}), zip), 0);
    ASSERT_EQ(zip.GetEntryCount(), 2u);
    EXPECT_EQ(zip.GetEntry(0)->NameText(), QStringLiteral("trap.bin"));
    EXPECT_EQ(zip.GetEntry(1)->NameText(), QStringLiteral("next.txt"));
}

TEST_F(ZipListingTest, RefusesWhatIsNotAListableArchive)
{
    CZipFile zip;
    EXPECT_EQ(list(QByteArray(), zip), 2);
    EXPECT_EQ(list(QByteArray("PK"), zip), 2);
    EXPECT_EQ(list(QByteArray("not a zip at all"), zip), 2);
    QByteArray bytes = buildZip({{"a.txt", "aaaa", "", ""}});
    // Dropping 10 bytes cuts the 22-byte end record, so no directory can be located.
    EXPECT_EQ(list(bytes.left(bytes.size() - 10), zip), 2);   // end record cut
    zip.ResetEntries();
    zip.SetArchivePath(TempPath(QStringLiteral("missing.zip")));
    EXPECT_EQ(zip.OpenArchive(), 1);
    zip.ResetEntries();
    // A second call after ResetEntries still reports the missing file.
    EXPECT_EQ(zip.OpenArchive(), 1);
    // A directory offset past its end record.
    QByteArray bad = buildZip({{"a.txt", "aaaa", "", ""}});
    // Here the archive is 112 bytes: a 39-byte member, a 51-byte directory and a 22-byte end
    // record. size - 6 is the low byte of the directory offset, so the offset becomes at least
    // 0xF0 = 240, past the end.
    bad[bad.size() - 6] = char(0xF0);
    EXPECT_EQ(list(bad, zip), 2);
}

TEST(ZipParseTest, RecordsThatRunPastTheDataEndTheWalk)
{
    QByteArray bytes = buildZip({{"one.txt", "1", "", ""}, {"two.txt", "2", "", ""}});
    const int directoryAt = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    QByteArray dir = bytes.mid(directoryAt);
    // Keeps only the central records, from the first central signature up to the end record.
    dir.truncate(dir.indexOf(QByteArray("PK\x05\x06", 4)));
    CZipFile zip;
    // Cutting 3 bytes leaves the second record incomplete, so the walk stops after the first.
    zip.ParseCentralDirectory(reinterpret_cast<const uint8_t *>(dir.constData()), size_t(dir.size()) - 3);
    EXPECT_EQ(zip.GetEntryCount(), 1u);
    ZipEntry e;
    EXPECT_EQ(CZipFile::ParseCentralDirectoryRecord(reinterpret_cast<const uint8_t *>(dir.constData()),
                                                    size_t(dir.size()), 0, &e),
              46u + 7u);
    // 40 bytes cannot hold the 46-byte fixed part, so the record is refused with 0.
    EXPECT_EQ(CZipFile::ParseCentralDirectoryRecord(reinterpret_cast<const uint8_t *>(dir.constData()), 40, 0, &e), 0u);
    // Reading 24 bits from offset 0 takes three bytes, low first: 0x030201.
    EXPECT_EQ(CZipFile::ReadLittleEndian(reinterpret_cast<const uint8_t *>("\x01\x02\x03\x04"), 4, 0, 24), 0x030201u);
    // Four bytes from offset 2 would reach past the 4-byte buffer, so the result is 0.
    EXPECT_EQ(CZipFile::ReadLittleEndian(reinterpret_cast<const uint8_t *>("\x01\x02\x03\x04"), 4, 2, 32), 0u);
    // A width of 12 bits also yields 0.
    EXPECT_EQ(CZipFile::ReadLittleEndian(reinterpret_cast<const uint8_t *>("\x01\x02\x03\x04"), 4, 0, 12), 0u);
}

TEST(ZipParseTest, DamagedArchivesNeverReadOutsideTheirBytes)
{
    const QByteArray good = buildZip({{"a.txt", "alpha", "", "c"}, {"b.txt", "beta", "xx", ""}}, "end");
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        QByteArray b = good;
        // One to eight bytes are overwritten with random values.
        const int flips = 1 + int(rng() % 8);
        for (int f = 0; f < flips; ++f)
            b[int(rng() % uint32_t(b.size()))] = char(rng());
        // Then the copy is cut to any length from 0 to its full size.
        b.truncate(int(rng() % uint32_t(b.size() + 1)));
        ZipDirectoryPlace place;
        const auto *data = reinterpret_cast<const uint8_t *>(b.constData());
        if (FindZipCentralDirectory(data, size_t(b.size()), uint64_t(b.size()), &place)) {
            // Any directory place found must lie wholly within the damaged bytes.
            ASSERT_LE(place.offset + place.size, uint64_t(b.size()));
        }
        CZipFile zip;
        zip.ParseCentralDirectory(data, size_t(b.size()));
        for (size_t i = 0; i < zip.GetEntryCount(); ++i)
            ASSERT_LE(size_t(zip.GetEntry(i)->name.size()), size_t(b.size()));
    }
}

} // namespace
