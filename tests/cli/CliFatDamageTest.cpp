// The command-line program on FAT volumes with damaged FATs.
#include "TestPaths.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QString>

namespace {

ProgramResult RunNorvane(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
}

uint32_t Le(const QByteArray &b, int at, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

class CliFatDamageTest : public StateTest {};

TEST_F(CliFatDamageTest, AFirstFatEntryWithoutTheMediaByteIsReadWithAWarning)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16.img"));
    QByteArray bytes = ReadFileBytes(FixturePath(QStringLiteral("fat16.img")));
    const uint32_t reserved = Le(bytes, 0x0E, 2), fatSectors = Le(bytes, 0x16, 2);
    for (uint32_t fat : {reserved, reserved + fatSectors})
        bytes.replace(qsizetype(fat) * 512, 2, QByteArray(2, '\xFF'));
    const QString patched = WriteTemp(QStringLiteral("entry0.img"), bytes);
    const ProgramResult r = RunNorvane({QStringLiteral("list"), patched});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_FALSE(r.out.isEmpty());
    EXPECT_TRUE(r.err.contains(QStringLiteral("%1: Its first FAT entry is damaged: it does not hold the media byte of its "
                                              "boot sector. The rest of its FATs checks out and is read.")
                                   .arg(patched)
                                   .toUtf8()))
        << r.err.constData();
}

TEST_F(CliFatDamageTest, TheFormattedScanReadsAFat32WhoseFatsAreZeroedFromItsBootSector)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    QByteArray bytes = ReadFileBytes(FixturePath(QStringLiteral("fat32.img")));
    const uint32_t reserved = Le(bytes, 0x0E, 2), fatSectors = Le(bytes, 0x24, 4);
    bytes.replace(qsizetype(reserved) * 512, qsizetype(fatSectors) * 2 * 512,
                  QByteArray(qsizetype(fatSectors) * 2 * 512, '\0'));
    const QString wiped = WriteTemp(QStringLiteral("wiped.img"), bytes);
    const ProgramResult deleted = RunNorvane({QStringLiteral("list"), wiped});
    EXPECT_EQ(deleted.exitCode, 2);
    EXPECT_TRUE(deleted.err.contains("Neither of its FATs begins with the media byte of its boot sector."))
        << deleted.err.constData();
    const ProgramResult formatted = RunNorvane({QStringLiteral("list"), QStringLiteral("--formatted"), wiped});
    EXPECT_EQ(formatted.exitCode, 0) << formatted.err.constData();
    EXPECT_FALSE(formatted.err.contains("media byte")) << formatted.err.constData();
    EXPECT_TRUE(formatted.out.contains("Dir")) << formatted.out.left(2000).constData();
}

} // namespace
