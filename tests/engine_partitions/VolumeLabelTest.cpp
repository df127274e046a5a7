/*
 * Checks volume label extraction: FatDirectoryLabel and ExFatDirectoryLabel on root directory
 * bytes built in memory, and ReadSelectedVolumeLabel on fixture volume images used as whole disks,
 * with shared state reset before each image.
 */
#include "engine/VolumeLabel.h"
#include "platform/SharedState.h"
#include "support/TestSupport.h"

#include <QByteArray>

namespace {

// A 32-byte FAT directory entry with an 11-byte space-padded name and the attribute byte at offset
// 11; 0x08 marks a volume label.
QByteArray Entry(const char name[11], uint8_t attributes)
{
    QByteArray e(32, 0);
    e.replace(0, 11, QByteArray(name, 11));
    e[11] = char(attributes);
    return e;
}

// An exFAT volume label entry: type 0x83, character count at byte 1, UTF-16LE characters from byte
// 2; at most 15 fit in the entry.
QByteArray ExFatLabelEntry(const QString &label, int count)
{
    QByteArray e(32, 0);
    e[0] = char(0x83);
    e[1] = char(count);
    for (int i = 0; i < label.size() && 2 + 2 * i + 1 < 32; ++i) {
        e[2 + 2 * i] = char(label[i].unicode() & 0xFF);
        e[3 + 2 * i] = char(label[i].unicode() >> 8);
    }
    return e;
}

TEST(VolumeLabel, FatRootEntries)
{
    // Long-name entries (0x0F) and deleted ones (first byte 0xE5) are skipped, a first byte 0x05
    // reads as 0xE5, a zero first byte ends the scan, trailing spaces are trimmed, and a partial
    // entry gives no label.
    struct Case {
        QByteArray dir;
        const char *label;
    } cases[] = {
        {Entry("PHOTOS     ", 0x08), "PHOTOS"},
        {Entry("A       TXT", 0x20) + Entry("BACKUP 2024", 0x08), "BACKUP 2024"},
        {Entry("Axxxxxxxxxx", 0x0F) + Entry("\xe5OLD       ", 0x08) + Entry("NEW        ", 0x08), "NEW"},
        {Entry("\x05" "BC        ", 0x08), "\xe5" "BC"},
        {QByteArray(32, 0) + Entry("LATE       ", 0x08), ""},   // after the end mark
        {Entry("SHORT", 0x08).left(20), ""},                     // a cut entry
        {QByteArray(), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FatDirectoryLabel(reinterpret_cast<const uint8_t *>(c.dir.constData()), size_t(c.dir.size())),
                  QString::fromLatin1(c.label))
            << c.label;
}

TEST(VolumeLabel, ExFatRootEntries)
{
    QByteArray bitmap(32, 0);
    bitmap[0] = char(0x81);
    // The 0x81 bitmap entry is skipped; the count is capped at 11, and a count of 0, an earlier
    // zero entry or a cut entry gives no label.
    struct Case {
        QByteArray dir;
        QString label;
    } cases[] = {
        {bitmap + ExFatLabelEntry(QStringLiteral("Fotos ü"), 7), QStringLiteral("Fotos ü")},
        {ExFatLabelEntry(QStringLiteral("ABCDEFGHIJK"), 200), QStringLiteral("ABCDEFGHIJK")},   // at most 11
        {ExFatLabelEntry(QStringLiteral("AB"), 0), QString()},
        {QByteArray(32, 0) + ExFatLabelEntry(QStringLiteral("X"), 1), QString()},
        {ExFatLabelEntry(QStringLiteral("ABC"), 3).left(5), QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExFatDirectoryLabel(reinterpret_cast<const uint8_t *>(c.dir.constData()), size_t(c.dir.size())), c.label)
            << qPrintable(c.label);
}

class VolumeLabelOfImage : public StateTest {};

TEST_F(VolumeLabelOfImage, TheLabelEachVolumeHolds)
{
    // An all-zero image holds no volume, so both file system readings give an empty label.
    const QString zeros = WriteTemp(QStringLiteral("zeros.img"), QByteArray(1 << 20, 0));
    struct Case {
        QString image;
        const char *fileSystem;
        const char *label;
    } cases[] = {
        {FixturePath(QStringLiteral("fat16.img")), "FAT16", "FIXFAT16"},
        {FixturePath(QStringLiteral("fat32.img")), "FAT32", "FIXFAT32"},
        {FixturePath(QStringLiteral("ntfs-main.img")), "NTFS", "FIXNTFS"},
        {FixturePath(QStringLiteral("exfat.img")), "EXFAT", "FIXEXFAT"},
        {zeros, "NTFS", ""},
        {zeros, "FAT32", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.image));
        if (!QFile::exists(c.image))
            GTEST_SKIP() << "fixture missing: " << qPrintable(c.image);
        // Each image starts from reset shared state so the previous volume's selection cannot leak
        // in.
        ResetSharedState();
        UseWholeImageAsDisk(c.image, QString::fromLatin1(c.fileSystem));
        EXPECT_EQ(ReadSelectedVolumeLabel(), QString::fromLatin1(c.label));
    }
}

}  // namespace
