/*
 * Checks two things: how source text is parsed into a file and a partition number, and how
 * `OpenSourceName` and `UseSourceVolume` turn a parsed source into the shared `SourceSelection`.
 * The parse test is a plain table: text that does not start with the lower-case "disk:" prefix is
 * taken whole as the file with partition 0. The open tests run on a fresh `StateTest` state and
 * reset `SourceSelection` before each case. They cover a raw image, an image-set folder, an empty
 * folder, a missing path, a virtual disk refused from its header, and a numbered partition of an
 * MBR disk fixture whose expected values come from its tab-separated manifest.
 */
#include "diskio/SourceName.h"
#include "diskio/ImageSet.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/FileSystemKind.h"
#include "engine/SourceVolume.h"
#include "platform/SharedState.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QtEndian>

namespace {

TEST(SourceNameParse, FormsOfTheSourceText)
{
    // Each row gives the text, whether parsing must succeed, and the file and partition it must
    // yield; the last two are ignored when parsing is refused.
    struct Case {
        const char *text;
        bool ok;
        const char *file;
        int partition;
    } cases[] = {
        {"/images/fat32.img", true, "/images/fat32.img", 0},
        {"/dev/sdb", true, "/dev/sdb", 0},
        {"relative/set", true, "relative/set", 0},
        {"disk:/dev/sdb:2", true, "/dev/sdb", 2},
        {"disk:/tmp/a:b.img:12", true, "/tmp/a:b.img", 12},   // the last colon ends the file
        {"disk:x:1", true, "x", 1},
        {"disk:/dev/sdb:0", false, "", 0},
        {"disk:/dev/sdb:-1", false, "", 0},
        {"disk:/dev/sdb:", false, "", 0},
        {"disk:/dev/sdb:two", false, "", 0},
        {"disk::3", false, "", 0},
        {"disk:7", false, "", 0},
        {"Disk:/dev/sdb:2", true, "Disk:/dev/sdb:2", 0},      // the prefix is lower case
    };
    // For a refused text only the return value is compared, so whatever `named` holds after a
    // failure is never relied on.
    for (const Case &c : cases) {
        SourceName named;
        // For example, "disk:/tmp/a:b.img:12" is split at its last colon, giving the file
        // "/tmp/a:b.img" and partition 12. Partition numbers of 0 or below, an empty file, and a
        // missing or non-numeric number all fail, so partitions count from 1.
        EXPECT_EQ(ParseSourceName(QString::fromLatin1(c.text), named), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(named.file, QString::fromLatin1(c.file)) << c.text;
        EXPECT_EQ(named.partition, c.partition) << c.text;
    }
}

// Adds nothing to `StateTest`; each test starts from the shared state that `StateTest` sets up.
class SourceNameOpen : public StateTest {};

// Each kind of source selects its whole extent in its sector size; what cannot be read is an
// error naming it, and a recognised but refused virtual disk is never read raw.
TEST_F(SourceNameOpen, EachKindOfSourceOrItsRefusal)
{
    // One hundred 512-byte sectors, so the expected extent is 100.
    const QString image = WriteTemp(QStringLiteral("raw.img"), QByteArray(100 * 512, 'r'));
    const QString folder = TempPath(QStringLiteral("set"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The set folder holds only chunk 0, named by `ImageChunkPath`, with 40 sectors; the set's
    // extent is therefore 40 and it is flagged as an image source.
    ASSERT_TRUE(WriteFileBytes(ImageChunkPath(folder + QLatin1Char('/'), 0), QByteArray(40 * 512, 'c')));
    const QString empty = TempPath(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(empty));

    // `sectors` is the expected `PartitionLastLba`, `imageSource` the expected `IsImageSource`,
    // and `error` a piece the error text must contain.
    struct Case {
        QString file;
        bool ok;
        uint64_t sectors;
        int imageSource;
        const char *error;
    } cases[] = {
        {image, true, 100, 0, ""},
        {folder, true, 40, 1, ""},
        {empty, false, 0, 0, "no disk image in"},
        {TempPath(QStringLiteral("missing.img")), false, 0, 0, "no image or block device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.file));
        // Resets the selection so that flags set by one case, such as `IsImageSource`, cannot make
        // the next case pass.
        SourceSelection = SourceSelectionState();
        QString error;
        EXPECT_EQ(OpenSourceName(SourceName{c.file, 0}, FileSystemKind::Fat32, &error), c.ok) << qPrintable(error);
        // For successful cases `error` is "", which every string contains, so this check only has
        // force when the open fails.
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << qPrintable(error);
        if (!c.ok)
            continue;
        EXPECT_EQ(SourceSelection.PartitionStartLba, 0u);
        // The last LBA equals the sector count while the start is 0, so the selection spans the
        // whole file: for the raw image that is the range [0, 100).
        EXPECT_EQ(uint64_t(SourceSelection.PartitionLastLba), c.sectors);
        EXPECT_EQ(SourceSelection.SectorSize, 512);
        EXPECT_EQ(SourceSelection.IsImageSource, c.imageSource);
        EXPECT_EQ(SourceSelection.IsVirtualDisk, 0);
        EXPECT_EQ(SourceSelection.FileSystem, FileSystemKind::Fat32);
    }
}

TEST_F(SourceNameOpen, ARefusedVirtualDiskIsAnErrorNotARawImage)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    QByteArray snapshot = ReadFileBytes(FixturePath(QStringLiteral("virtual/disk.qcow2")));
    // Overwrites the 32-bit big-endian field at byte 60 of a copy of the fixture's header with 1;
    // this is enough for the opener to recognise the file but refuse it.
    qToBigEndian<quint32>(1, snapshot.data() + 60);
    const QString refused = WriteTemp(QStringLiteral("snapshot.qcow2"), snapshot);
    QString error;
    // The refusal is reported as an error that names the file, and opening fails, rather than the
    // file being used as a raw image.
    EXPECT_FALSE(UseSourceVolume(refused, QString(), &error));
    EXPECT_TRUE(error.contains(refused)) << qPrintable(error);

    error.clear();
    // The untouched fixture opens as a virtual disk; `CloseVirtualDisks` releases it so it does
    // not stay open for later tests.
    ASSERT_TRUE(UseSourceVolume(FixturePath(QStringLiteral("virtual/disk.qcow2")), QString(), &error)) << qPrintable(error);
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 1);
    CloseVirtualDisks();
}

// "disk:<file>:<n>": the n-th partition of the table, with the file system the table names.
TEST_F(SourceNameOpen, APartitionOfADiskImage)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("disk-mbr.img"));
    const QString disk = FixturePath(QStringLiteral("disk-mbr.img"));
    QString error;
    // "NTFS" is passed as the file system, yet the selection is compared with the type the
    // manifest gives for partition 2, so the partition table's type takes precedence over the
    // passed name.
    ASSERT_TRUE(UseSourceVolume(QStringLiteral("disk:%1:2").arg(disk), QStringLiteral("NTFS"), &error)) << qPrintable(error);
    QByteArray start, type;
    // The manifest next to the fixture is tab-separated: rows for partitions start with "part",
    // then the number, the start LBA in column 2, and the file-system name in column 5.
    for (const QByteArray &line : ReadFileBytes(disk + QStringLiteral(".manifest.tsv")).split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        // The size check skips short lines, including the empty one after the final newline.
        if (f.size() >= 6 && f[0] == "part" && f[1] == "2")
            start = f[2], type = f[5];
    }
    EXPECT_EQ(QByteArray::number(qulonglong(SourceSelection.PartitionStartLba)), start);
    EXPECT_EQ(FileSystemKindName(SourceSelection.FileSystem).toLatin1(), type);

    // Partition 40 parses but is not in the table, so the error comes from the open; partition 0
    // is refused earlier, by the parse, which is why its error starts with "not a source:".
    EXPECT_FALSE(UseSourceVolume(QStringLiteral("disk:%1:40").arg(disk), QString(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("has no partition 40"))) << qPrintable(error);
    EXPECT_FALSE(UseSourceVolume(QStringLiteral("disk:%1:0").arg(disk), QString(), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("not a source:"))) << qPrintable(error);
}

}  // namespace
