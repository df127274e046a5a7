// Virtual disk files in forms the readers do not read, made in the test from a few bytes or by
// qemu-img: each is refused with its reason and its path, never read as a raw image, and
// norvane images none of them.
#include "VirtualTestSupport.h"
#include "TestPaths.h"

#include "diskio/VirtualSource.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

namespace {

class RefusedFormsTest : public StateTest {
protected:
    QList<QPair<QString, QString>> Environment() const
    {
        return {{QStringLiteral("XDG_CONFIG_HOME"), TempPath(QStringLiteral("config"))}};
    }
    static bool HaveQemuImg() { return RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("--version")}).Ok(); }
};

// The first bytes of an SEsparse extent: its 64-bit magic, version 2.1, 1 GiB, 4 KiB grains.
QByteArray SeSparseHead()
{
    QByteArray head(1 << 20, '\0');
    qToLittleEndian<quint64>(0xCAFEBABE, head.data());
    qToLittleEndian<quint64>(0x200000001, head.data() + 8);
    qToLittleEndian<quint64>(uint64_t(1) << 21, head.data() + 16);
    qToLittleEndian<quint64>(8, head.data() + 24);
    return head;
}

// A hosted sparse extent of the older kind, "COWD", version 1.
QByteArray CowdHead()
{
    QByteArray head(1 << 20, '\0');
    std::memcpy(head.data(), "COWD", 4);
    qToLittleEndian<quint32>(1, head.data() + 4);
    qToLittleEndian<quint32>(2048, head.data() + 12);
    return head;
}

TEST_F(RefusedFormsTest, VmdkFormsNotReadAreRefusedWithTheirReason)
{
    WriteTemp(QStringLiteral("any-flat.vmdk"), QByteArray(16 * 512, 'f'));
    struct Case {
        QString path;
        const char *reason;
    } cases[] = {
        {WriteTemp(QStringLiteral("disk-sesparse.vmdk"), SeSparseHead()), "SEsparse"},
        {WriteTemp(QStringLiteral("old.vmdk"), CowdHead()), "COWD"},
        {WriteTemp(QStringLiteral("se.vmdk"), VmdkDescriptorText(QStringLiteral("seSparse"),
                                                                 {QStringLiteral("RW 2097152 SESPARSE \"disk-sesparse.vmdk\"")})),
         "seSparse"},
        // A type the disk is read as, over an extent of a kind that is not read.
        {WriteTemp(QStringLiteral("mixed.vmdk"), VmdkDescriptorText(QStringLiteral("monolithicFlat"),
                                                                    {QStringLiteral("RW 2097152 SESPARSE \"disk-sesparse.vmdk\"")})),
         "SESPARSE"},
        {WriteTemp(QStringLiteral("rdm.vmdk"), VmdkDescriptorText(QStringLiteral("vmfs"),
                                                                  {QStringLiteral("RW 16 VMFSRDM \"any-flat.vmdk\"")})),
         "VMFSRDM"},
        // A flat extent whose file is an SEsparse one.
        {WriteTemp(QStringLiteral("flat-over-se.vmdk"), VmdkDescriptorText(QStringLiteral("monolithicFlat"),
                                                                           {QStringLiteral("RW 2048 FLAT \"disk-sesparse.vmdk\" 0")})),
         "SEsparse"},
    };
    for (const Case &c : cases) {
        QString message;
        EXPECT_EQ(UseVirtualDisk(c.path, &message), VirtualUse::Refused) << qPrintable(c.path) << " " << qPrintable(message);
        EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << qPrintable(message);
        EXPECT_TRUE(message.contains(QFileInfo(c.path).fileName())) << qPrintable(message);
        CloseVirtualDisks();
        // The virtual path dialog refuses them too.
        const VirtualDiskProbe probe = ProbeVirtualDisk(c.path);
        EXPECT_NE(CheckVirtualDisk(c.path, probe.kind, probe.result), VirtualCheck::Accepted) << qPrintable(c.path);
        CloseVirtualDisks();
    }
    // A plain file named .vmdk is still a flat extent, read as it is.
    QString message;
    EXPECT_EQ(UseVirtualDisk(TempPath(QStringLiteral("any-flat.vmdk")), &message), VirtualUse::NotVirtual) << qPrintable(message);
}

// One extent of a split sparse disk qemu-img wrote, named alone: it has no descriptor of its own,
// so it is refused and named, not read as raw; its descriptor opens the disk.
TEST_F(RefusedFormsTest, AnExtentOfASplitSparseDiskIsRefusedAlone)
{
    if (!HaveQemuImg())
        GTEST_SKIP() << "qemu-img is not installed";
    const QString disk = TempPath(QStringLiteral("split.vmdk"));
    ASSERT_TRUE(RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                                        QStringLiteral("vmdk"), QStringLiteral("-o"),
                                                        QStringLiteral("subformat=twoGbMaxExtentSparse"), disk,
                                                        QStringLiteral("64M")}).Ok());
    const QString extent = TempPath(QStringLiteral("split-s001.vmdk"));
    ASSERT_TRUE(QFileInfo::exists(extent));
    QString message;
    EXPECT_EQ(UseVirtualDisk(extent, &message), VirtualUse::Refused) << qPrintable(message);
    EXPECT_TRUE(message.contains(QStringLiteral("split-s001.vmdk"))) << qPrintable(message);
    CloseVirtualDisks();
    EXPECT_EQ(UseVirtualDisk(disk, &message), VirtualUse::Opened) << qPrintable(message);
}

// norvane refuses to image an SEsparse file: exit 2, the reason, nothing written.
TEST_F(RefusedFormsTest, NorvaneImagesNoSeSparseFile)
{
    const QString norvane = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    if (!QFileInfo(norvane).isExecutable())
        GTEST_SKIP() << "norvane is not built";
    const QString source = WriteTemp(QStringLiteral("disk-sesparse.vmdk"), SeSparseHead());
    const QString folder = TempPath(QStringLiteral("set"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const ProgramResult r = RunProgram(norvane, {QStringLiteral("image"), source, folder}, Environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err.constData();
    EXPECT_TRUE(r.err.contains("SEsparse")) << r.err.constData();
    EXPECT_FALSE(r.out.contains("successfully")) << r.out.constData();
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

}  // namespace

namespace {

// A QCOW2 file qemu-img wrote, its disk size raised past what its L1 table covers (a file of
// well under a MiB claiming 1 PiB): refused, as qemu-img refuses it, by the reader, the source
// texts and norvane; sizes the table covers still open.
TEST_F(RefusedFormsTest, AQcow2WhoseL1TableCannotCoverItsSizeIsRefused)
{
    if (!HaveQemuImg())
        GTEST_SKIP() << "qemu-img is not installed";
    const QString made = TempPath(QStringLiteral("made.qcow2"));
    ASSERT_TRUE(RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                                        QStringLiteral("qcow2"), made, QStringLiteral("64M")}).Ok());
    const QByteArray bytes = ReadFileBytes(made);
    const uint64_t clusterBytes = uint64_t(1) << qFromBigEndian<quint32>(bytes.constData() + 20);
    const uint64_t l1Entries = qFromBigEndian<quint32>(bytes.constData() + 36);
    const uint64_t covered = l1Entries * (clusterBytes / 8) * clusterBytes;
    auto withSize = [&](const QString &name, uint64_t size) {
        QByteArray b = bytes;
        qToBigEndian<quint64>(size, b.data() + 24);
        return WriteTemp(name, b);
    };
    struct Case {
        QString path;
        bool opens;
    } cases[] = {
        {withSize(QStringLiteral("pib.qcow2"), uint64_t(1) << 50), false},
        {withSize(QStringLiteral("one-past.qcow2"), covered + 512), false},
        {withSize(QStringLiteral("covered.qcow2"), covered), true},
        {withSize(QStringLiteral("smaller.qcow2"), 1 << 20), true},
    };
    for (const Case &c : cases) {
        // qemu-img agrees.
        EXPECT_EQ(RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("info"), c.path}).Ok(), c.opens) << qPrintable(c.path);
        QString message;
        EXPECT_EQ(UseVirtualDisk(c.path, &message), c.opens ? VirtualUse::Opened : VirtualUse::Refused)
            << qPrintable(c.path) << " " << qPrintable(message);
        if (!c.opens) {
            EXPECT_TRUE(message.contains(QStringLiteral("L1 table"))) << qPrintable(message);
            EXPECT_TRUE(message.contains(c.path)) << qPrintable(message);
        }
        CloseVirtualDisks();
    }
    const QString norvane = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    if (!QFileInfo(norvane).isExecutable())
        GTEST_SKIP() << "norvane is not built";
    const QString folder = TempPath(QStringLiteral("set"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const ProgramResult r = RunProgram(norvane, {QStringLiteral("image"), cases[0].path, folder}, Environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err.constData();
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

}  // namespace
