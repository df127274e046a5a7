// A differencing VHD over a dynamic parent qemu-img wrote, named as a source text: read in
// process, by nv_bench and by norvane, it gives the child's sectors where its bitmaps have them
// and the parent's everywhere else, as the virtual path dialog's path does.
#include "VirtualTestSupport.h"
#include "TestPaths.h"

#include "diskio/SectorReader.h"
#include "diskio/SourceName.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/FileSystemKind.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFileInfo>
#include <vector>

namespace {

class VhdChildSourceTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        NV_REQUIRE_FIXTURE(QStringLiteral("virtual/dynamic.vhd"));
        parent = VirtualFixture("dynamic.vhd");
        const QByteArray raw = ReadFileBytes(parent + QStringLiteral(".raw"));
        // Runs inside blocks of the child, across their ends, and one block alone.
        for (auto [first, count] : {std::pair<uint64_t, uint64_t>{0, 1}, {5, 3}, {120, 20}, {4000, 1}, {20000, 256}})
            for (uint64_t s = first; s < first + count; ++s)
                child[s] = SectorBytes(s, 7);
        // The parent's bytes, the child's sectors over them.
        expected = raw;
        for (const auto &[s, bytes] : child)
            expected.replace(qsizetype(s * 512), 512, bytes);
        // The parent named by its full path, as a child written on another machine is not.
        childPath = WriteTemp("child.vhd", BuildVhd(uint64_t(raw.size()), 64 << 10, 4, child,
                                                    QDir::toNativeSeparators(parent)));
    }

    // Every sector of the source against the expected bytes.
    void ExpectChildOverParent(SectorSource &source)
    {
        ASSERT_EQ(source.SectorCount() * 512, uint64_t(expected.size()));
        std::vector<char> buf(2048 * 512);
        for (uint64_t lba = 0; lba < source.SectorCount(); lba += 2048) {
            ASSERT_EQ(source.Read(lba, 2048, buf.data()), SourceRead::Ok) << lba;
            ASSERT_EQ(QByteArray(buf.data(), qsizetype(buf.size())), expected.mid(qsizetype(lba * 512), qsizetype(buf.size())))
                << "sectors from " << lba;
        }
    }

    // The programs keep their settings in a folder of the test's own.
    QList<QPair<QString, QString>> Environment() const
    {
        return {{QStringLiteral("TZ"), QStringLiteral("UTC")}, {QStringLiteral("XDG_CONFIG_HOME"), TempPath(QStringLiteral("config"))}};
    }

    QString parent, childPath;
    SectorMap child;
    QByteArray expected;
};

TEST_F(VhdChildSourceTest, TheDialogsPathReadsTheChildOverItsParent)
{
    char kind = 0;
    QString reason;
    SectorSource *disk = OpenVirtualDiskFile(childPath, &kind, &reason);
    ASSERT_NE(disk, nullptr) << qPrintable(reason);
    EXPECT_EQ(kind, 'H');
    ExpectChildOverParent(*disk);
}

TEST_F(VhdChildSourceTest, ASourceTextOpensTheParentAndNoSectorIsUnread)
{
    QString error;
    ASSERT_TRUE(OpenSourceName(SourceName{childPath, 0}, FileSystemKind::Other, &error)) << qPrintable(error);
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 1);
    EXPECT_EQ(VirtualDiskFiles('H'), (QStringList{childPath, parent}));
    ExpectChildOverParent(*OpenedVirtualDisk('H'));
    // Through ReadSectors, as the imaging copy and the scans read.
    const uint64_t before = UnreadSectorTally();
    QByteArray got(expected.size(), 'x');
    for (qsizetype at = 0; at < got.size(); at += 2048 * 512)
        ASSERT_NE(ReadSourceSectors(uint64_t(at / 512), 2048, got.data() + at), 0) << at;
    EXPECT_EQ(UnreadSectorTally(), before);
    EXPECT_TRUE(got == expected);
}

TEST_F(VhdChildSourceTest, ASourceTextWithoutItsParentIsRefused)
{
    const QString alone = WriteTemp("alone.vhd", BuildVhd(uint64_t(expected.size()), 64 << 10, 4, child, "gone.vhd"));
    QString error;
    EXPECT_FALSE(OpenSourceName(SourceName{alone, 0}, FileSystemKind::Other, &error));
    EXPECT_TRUE(error.contains(alone)) << qPrintable(error);
    EXPECT_TRUE(error.contains(QLatin1String("gone.vhd"))) << qPrintable(error);
    EXPECT_EQ(OpenedVirtualDisk('H'), nullptr);
}

// A parent whose unique id is not the one the child names, or whose disk is of another size, is
// not the disk the child was made from: the child is refused, naming both files.
TEST_F(VhdChildSourceTest, AParentOfAnotherIdentityOrSizeIsRefused)
{
    const QByteArray parentBytes = ReadFileBytes(parent);
    const QByteArray parentId = parentBytes.right(512).mid(68, 16);
    // The child's dynamic header follows its footer's copy; the parent's id at its byte 40.
    auto naming = [&](const QByteArray &id, uint64_t size) {
        QByteArray b = BuildVhd(size, 64 << 10, 4, child, QDir::toNativeSeparators(parent));
        b.replace(512 + 40, 16, id);
        return b;
    };
    QByteArray otherId = parentId;
    otherId[0] = char(otherId[0] ^ 0x5A);
    const uint64_t size = uint64_t(expected.size());
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *reason;
    } cases[] = {
        {"same.vhd", naming(parentId, size), nullptr},
        {"other-id.vhd", naming(otherId, size), "unique id"},
        {"other-size.vhd", naming(parentId, size * 2), "bytes"},
    };
    for (const Case &c : cases) {
        const QString path = WriteTemp(QLatin1String(c.name), c.bytes);
        QString error;
        const bool opened = OpenSourceName(SourceName{path, 0}, FileSystemKind::Other, &error);
        EXPECT_EQ(opened, c.reason == nullptr) << c.name << " " << qPrintable(error);
        if (c.reason) {
            EXPECT_TRUE(error.contains(path)) << qPrintable(error);
            EXPECT_TRUE(error.contains(parent)) << qPrintable(error);
            EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << qPrintable(error);
            EXPECT_EQ(OpenedVirtualDisk('H'), nullptr);
        }
        CloseVirtualDisks();
    }
}

TEST_F(VhdChildSourceTest, NvBenchReadsEverySector)
{
    const QString bench = QStringLiteral(NV_BUILD_DIR "/bin/nv_bench");
    if (!QFileInfo(bench).isExecutable())
        GTEST_SKIP() << "nv_bench is not built";
    const ProgramResult r =
        RunProgram(bench, {QStringLiteral("read"), childPath, QStringLiteral("64"), QStringLiteral("2048")}, Environment());
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    const QByteArray bytes = "bytes=" + QByteArray::number(expected.size());
    int lines = 0;
    for (const QByteArray &line : r.out.split('\n')) {
        if (!line.startsWith("read\t"))
            continue;
        ++lines;
        EXPECT_TRUE(line.contains(bytes)) << line.constData();
        EXPECT_TRUE(line.endsWith("\tfailed=0")) << line.constData();
    }
    EXPECT_EQ(lines, 2) << r.out.constData();
}

TEST_F(VhdChildSourceTest, NorvaneImageCopiesTheSameBytes)
{
    const QString norvane = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    if (!QFileInfo(norvane).isExecutable())
        GTEST_SKIP() << "norvane is not built";
    const QString folder = TempPath(QStringLiteral("set"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const ProgramResult r = RunProgram(norvane, {QStringLiteral("image"), childPath, folder}, Environment());
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    EXPECT_FALSE(r.err.contains("could not be read")) << r.err.constData();
    EXPECT_FALSE(r.out.contains("could not be read")) << r.out.constData();
    EXPECT_TRUE(ReadFileBytes(folder + QStringLiteral("/DiskImage0.dmg")) == expected);
}

}  // namespace
