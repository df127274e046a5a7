// QCOW2 version 3 features, compressed clusters that cannot be inflated, and backing chains:
// what opens, what is refused, and the reason given.
#include "VirtualTestSupport.h"

#include "diskio/virtual/QcowImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"

#include <QFile>
#include <QtEndian>
#include <vector>

namespace {

class ChainTest : public StateTest {
protected:
    // A copy of a fixture in the test's folder, under name.
    QString Copy(const char *fixture, const QString &name) const
    {
        const QString to = TempPath(name);
        QFile::remove(to);
        EXPECT_TRUE(QFile::copy(VirtualFixture(QString::fromLatin1(fixture)), to));
        QFile(to).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return to;
    }
};

TEST_F(ChainTest, IncompatibleFeaturesOfVersion3)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/v3.qcow2"));
    const QByteArray v3 = ReadFileBytes(VirtualFixture("v3.qcow2"));
    ASSERT_EQ(qFromBigEndian<quint32>(v3.constData() + 4), 3u);
    ASSERT_GT(qFromBigEndian<quint32>(v3.constData() + 100), 104u);
    struct Case {
        uint64_t bits;
        int compressionType;
        int expected;
        const char *reason;
    } cases[] = {
        {1, -1, 1, ""},                      // dirty: read as it is
        {2, -1, 1, ""},                      // corrupt: read as it is
        {4, -1, 2, "external data file"},
        {16, -1, 2, "extended L2 entries"},
        {uint64_t(1) << 40, -1, 2, "unknown incompatible feature bit 40"},
        {8, 1, 1, ""},                       // zstd, nothing compressed
        {8, 5, 2, "compression type 5"},
    };
    for (const Case &c : cases) {
        QByteArray bytes = v3;
        qToBigEndian<quint64>(qFromBigEndian<quint64>(bytes.constData() + 72) | c.bits, bytes.data() + 72);
        if (c.compressionType >= 0)
            bytes[104] = char(c.compressionType);
        const QString path = WriteTemp(QStringLiteral("features.qcow2"), bytes);
        const VirtualDiskProbe probe = ProbeVirtualDisk(path);
        EXPECT_EQ(probe.kind, 'C') << c.bits;
        EXPECT_EQ(probe.result, c.expected) << c.bits;
        const QString reason = QcowReader().Refusal();
        if (c.expected == 2) {
            EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << qPrintable(reason);
            EXPECT_TRUE(reason.contains(path)) << qPrintable(reason);
            EXPECT_EQ(OpenedVirtualDisk('C'), nullptr);
        } else {
            EXPECT_TRUE(reason.isEmpty()) << qPrintable(reason);
            SectorSource *source = OpenedVirtualDisk('C');
            ASSERT_NE(source, nullptr);
            ExpectSameSectors(*source, VirtualFixture("v3.qcow2.raw"));
        }
        CloseVirtualDisks();
    }
}

// A compressed cluster whose stream is damaged fails, zeroed; the sectors around it still read.
TEST_F(ChainTest, ADamagedCompressedClusterFailsAlone)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/zstd.qcow2"));
    for (const char *name : {"zlib.qcow2", "zstd.qcow2"}) {
        const QString path = Copy(name, QString::fromLatin1(name));
        ASSERT_EQ(QcowReader().Open(path), 1);
        // The compressed cluster that holds the disk's first bytes.
        std::vector<char> buf(128 * 512);
        ASSERT_EQ(QcowReader().Read(0, uint32_t(buf.size()), buf.data()), 1);
        QcowReader().Close();
        QByteArray bytes = ReadFileBytes(path);
        const QByteArray raw = ReadFileBytes(VirtualFixture(QString::fromLatin1(name) + QStringLiteral(".raw")));
        // Damage the compressed stream of cluster 0: its L2 entry gives the offset.
        const uint64_t l1 = qFromBigEndian<quint64>(bytes.constData() + qFromBigEndian<quint64>(bytes.constData() + 40))
                            & 0x00FFFFFFFFFFFE00ull;
        const uint64_t entry = qFromBigEndian<quint64>(bytes.constData() + l1);
        ASSERT_TRUE(entry & (uint64_t(1) << 62)) << name;
        const uint64_t at = entry & ((uint64_t(1) << 54) - 1);
        for (int i = 0; i < 64; ++i)
            bytes[qsizetype(at) + 4 + i] = char(0xEE);
        ASSERT_TRUE(WriteFileBytes(path, bytes));
        ASSERT_EQ(QcowReader().Open(path), 1);
        SectorSource *source = OpenedVirtualDisk('C');
        std::vector<char> two(256 * 512, 'x');
        EXPECT_EQ(source->Read(0, 256, two.data()), SourceRead::Failed) << name;
        EXPECT_EQ(two[0], 0);
        EXPECT_EQ(QByteArray(two.data() + 128 * 512, 128 * 512), raw.mid(128 * 512, 128 * 512)) << name;
        EXPECT_EQ(source->Read(128, 128, two.data()), SourceRead::Ok);
        CloseVirtualDisks();
    }
}

TEST_F(ChainTest, ChainsThatCannotBeFollowedAreRefusedNamingTheFile)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/chain-top.qcow2"));
    // Alone, without the files it is backed by.
    const QString top = Copy("chain-top.qcow2", QStringLiteral("chain-top.qcow2"));
    const QString qed = Copy("over.qed", QStringLiteral("over.qed"));
    const QString delta = Copy("delta.vmdk", QStringLiteral("delta.vmdk"));
    // Backed by itself: the overlay's backing name is "disk.qcow2".
    const QString self = Copy("over-v2.qcow2", QStringLiteral("disk.qcow2"));
    struct Case {
        QString path;
        char kind;
        QString named;
    } cases[] = {
        {top, 'C', TempPath(QStringLiteral("chain-mid.qcow2"))},
        {qed, 'Q', TempPath(QStringLiteral("disk.qed"))},
        {delta, 'N', TempPath(QStringLiteral("sparse.vmdk"))},
        {self, 'C', QStringLiteral("part of its own chain")},
        {VirtualFixture("deep-17.qcow2"), 'C', VirtualFixture("deep-01.qcow2")},
    };
    for (const Case &c : cases) {
        VirtualDiskReader &reader = VirtualDiskReaderFor(c.kind);
        EXPECT_EQ(reader.Open(c.path), 2) << qPrintable(c.path);
        EXPECT_TRUE(reader.Refusal().contains(c.named)) << qPrintable(reader.Refusal());
        EXPECT_FALSE(reader.IsOpen());
        CloseVirtualDisks();
    }
    // Sixteen files are followed: the overlay and every file below it are its files.
    ASSERT_EQ(QcowReader().Open(VirtualFixture("deep-16.qcow2")), 1);
    EXPECT_EQ(QcowReader().Files().size(), 16);
    ExpectSameSectors(*OpenedVirtualDisk('C'), VirtualFixture("deep-16.qcow2.raw"));
    EXPECT_EQ(VirtualDiskFiles('C').size(), 16);
}

}  // namespace
