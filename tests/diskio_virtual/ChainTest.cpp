// QCOW2 version 3 features, compressed clusters that cannot be inflated, and backing chains:
// what opens, what is refused, and the reason given.
#include "diskio/VirtualSource.h"
#include "VirtualTestSupport.h"

#include "diskio/SectorReader.h"
#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/QcowImage.h"
#include "diskio/virtual/VdiImage.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VhdxImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <cstring>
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

namespace {

// Through ReadSectors (as the imaging worker reads): a request over a cluster that cannot be
// inflated counts only that cluster's sectors as unread, and the rest of the request is data.
TEST_F(ChainTest, OnlyTheSectorsThatFailedAreCountedUnread)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/compressed.qcow2"));
    QByteArray bytes = ReadFileBytes(VirtualFixture("compressed.qcow2"));
    const QByteArray raw = ReadFileBytes(VirtualFixture("compressed.qcow2.raw"));
    const uint64_t l2 = qFromBigEndian<quint64>(bytes.constData() + qFromBigEndian<quint64>(bytes.constData() + 40))
                        & 0x00FFFFFFFFFFFE00ull;
    const uint64_t entry = qFromBigEndian<quint64>(bytes.constData() + l2 + 2 * 8);   // cluster 2
    ASSERT_TRUE(entry & (uint64_t(1) << 62));
    const uint64_t at = entry & ((uint64_t(1) << 54) - 1);
    for (int i = 0; i < 64; ++i)
        bytes[qsizetype(at) + 4 + i] = char(0xEE);
    ASSERT_EQ(ProbeVirtualDisk(WriteTemp(QStringLiteral("compressed.qcow2"), bytes)).result, 1);
    SourceSelection.IsImageSource = 0;
    SourceSelection.IsVirtualDisk = 1;
    SourceSelection.VirtualDiskKind = 'C';
    SourceSelection.SectorSize = 512;
    SourceSelection.PartitionStartLba = 0;
    SourceSelection.PartitionLastLba = OpenedVirtualDisk('C')->SectorCount();
    // Sectors 200 to 399: cluster 2 is sectors 256 to 383.
    std::vector<char> buf(200 * 512, 'x');
    const uint64_t before = UnreadSectorTally();
    EXPECT_EQ(ReadSectors("virtual", 200, 0, 200, buf.data()), 0);
    EXPECT_EQ(UnreadSectorTally() - before, 128u);
    EXPECT_EQ(QByteArray(buf.data(), 56 * 512), raw.mid(200 * 512, 56 * 512));
    EXPECT_EQ(QByteArray(buf.data() + 56 * 512, 128 * 512), QByteArray(128 * 512, '\0'));
    EXPECT_EQ(QByteArray(buf.data() + 184 * 512, 16 * 512), raw.mid(384 * 512, 16 * 512));
}

}  // namespace

namespace {

// A file a reader recognises but refuses is an error with the reader's reason, never a raw
// image; only a file no reader recognises is read raw.
TEST_F(ChainTest, TheDriverReadsRawOnlyWhatNoReaderRecognises)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/v3.qcow2"));
    QByteArray unknown = ReadFileBytes(VirtualFixture("v3.qcow2"));
    unknown[72 + 2] = char(unknown[72 + 2] | 1);   // incompatible feature bit 40
    QByteArray snapshot = ReadFileBytes(VirtualFixture("disk.qcow2"));
    qToBigEndian<quint32>(1, snapshot.data() + 60);
    struct Case {
        QString path;
        VirtualUse use;
        const char *reason;
    } cases[] = {
        {WriteTemp(QStringLiteral("unknown.qcow2"), unknown), VirtualUse::Refused, "unknown incompatible feature bit 40"},
        {WriteTemp(QStringLiteral("snapshot.qcow2"), snapshot), VirtualUse::Refused, "snapshots"},
        {Copy("chain-top.qcow2", QStringLiteral("top.qcow2")), VirtualUse::Refused, "chain-mid.qcow2"},
        {VirtualFixture("chain-top.qcow2"), VirtualUse::Opened, ""},
        {VirtualFixture("stream.vmdk"), VirtualUse::Opened, ""},
        {VirtualFixture("base.raw"), VirtualUse::NotVirtual, ""},
        {WriteTemp(QStringLiteral("plain"), QByteArray(8192, 'p')), VirtualUse::NotVirtual, ""},
    };
    for (const Case &c : cases) {
        QString message;
        EXPECT_EQ(UseVirtualDisk(c.path, &message), c.use) << qPrintable(c.path) << " " << qPrintable(message);
        EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << qPrintable(message);
        if (c.use == VirtualUse::Refused)
            EXPECT_TRUE(message.contains(c.path)) << qPrintable(message);
        CloseVirtualDisks();
    }
}

}  // namespace

namespace {

// Sparse files of 512 MiB whose whole-file table is as long as the file allows: the table is
// bounded by the disk size it describes, and read in pieces as sectors are read.
TEST_F(ChainTest, WholeFileTablesAreReadInPieces)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/v3.qcow2"));
    constexpr qint64 kFileBytes = qint64(512) << 20;
    auto sparse = [&](const QString &name, const QByteArray &head) {
        const QString path = WriteTemp(name, head);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite) && f.resize(kFileBytes));
        return path;
    };
    std::vector<char> buf(4096);

    // QCOW2: an L1 table of the whole file for a 40 MiB disk, which needs one entry.
    QByteArray qcow = ReadFileBytes(VirtualFixture("v3.qcow2"));
    const uint64_t l1Offset = qFromBigEndian<quint64>(qcow.constData() + 40);
    qToBigEndian<quint32>(quint32((kFileBytes - qint64(l1Offset)) / 8), qcow.data() + 36);
    const QString qcowPath = sparse(QStringLiteral("l1.qcow2"), qcow);
    ASSERT_EQ(QcowReader().Open(qcowPath), 1);
    EXPECT_EQ(QcowReader().Geometry().l1Entries, 1u);
    EXPECT_EQ(QcowReader().Read(0, 4096, buf.data()), 1);
    EXPECT_EQ(QcowReader().CachedL1Pieces(), 1u);
    QcowReader().Close();

    // Parallels: a table of the whole file, read a piece at a time.
    SectorMap m;
    m[40] = SectorBytes(40, 2);
    QByteArray hds = BuildHds(16, 8, m);
    qToLittleEndian<quint32>(quint32((kFileBytes - 64) / 4), hds.data() + 32);
    const QString hdsPath = sparse(QStringLiteral("big.parallels"), hds);
    ASSERT_EQ(HdsReader().Open(hdsPath), 1);
    EXPECT_EQ(HdsReader().TablePieces(), 0u);
    ASSERT_EQ(HdsReader().Read(40 * 512, 512, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 512), m[40]);
    ASSERT_EQ(HdsReader().Read(HdsReader().DiskBytes() - 4096, 4096, buf.data()), 1);
    EXPECT_EQ(HdsReader().TablePieces(), 2u);
    HdsReader().Close();
}

// VHD and VHDX block tables as large as a 512 MiB file allows, for disks that large: nothing of
// the table is read at open, and what is read is a piece per place read.
TEST_F(ChainTest, VhdAndVhdxTablesAsLargeAsTheFileAreReadInPieces)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.vhdx"));
    constexpr qint64 kFileBytes = qint64(512) << 20;
    std::vector<char> buf(4096);
    auto sparseWith = [&](const QString &name, const std::vector<std::pair<qint64, QByteArray>> &pieces) {
        const QString path = TempPath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(kFileBytes));
        for (const auto &[at, bytes] : pieces)
            EXPECT_TRUE(f.seek(at) && f.write(bytes) == bytes.size());
        return path;
    };

    // VHD: 4 KiB blocks, a table of the whole file, and a disk of as many blocks.
    SectorMap m;
    m[40] = SectorBytes(40, 2);
    QByteArray vhd = BuildVhd(1 << 20, 4096, 3, m);
    const uint64_t dynamicAt = qFromBigEndian<quint64>(vhd.constData() + 16);
    const uint64_t tableAt = qFromBigEndian<quint64>(vhd.constData() + dynamicAt + 16);
    const uint64_t entries = (uint64_t(kFileBytes) - 512 - tableAt) / 4;
    QByteArray footer = vhd.left(512);
    qToBigEndian<quint64>(entries * 4096, footer.data() + 48);
    vhd.replace(0, 512, footer);
    qToBigEndian<quint32>(quint32(entries), vhd.data() + dynamicAt + 28);
    // The table's last piece says "absent".
    const uint64_t lastPiece = (entries - 1) / 4096 * 4096;
    const QString vhdPath = sparseWith(QStringLiteral("big.vhd"), {{0, vhd},
                                                                  {qint64(tableAt + lastPiece * 4), QByteArray(qsizetype(entries - lastPiece) * 4, char(0xFF))},
                                                                  {kFileBytes - 512, footer}});
    VhdImage vhdImage;
    ASSERT_EQ(vhdImage.Open(vhdPath), 1);
    EXPECT_EQ(vhdImage.DiskBytes(), entries * 4096);
    EXPECT_EQ(vhdImage.TableEntries(), entries);
    EXPECT_EQ(vhdImage.TablePieces(), 0u);
    ASSERT_EQ(vhdImage.Read(40, 512, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 512), m[40]);
    ASSERT_EQ(vhdImage.Read(vhdImage.DiskBytes() / 512 - 8, 4096, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 4096), QByteArray(4096, '\0'));
    EXPECT_EQ(vhdImage.TablePieces(), 2u);

    // VHDX: the qemu-img file's table region grown to the end of the file, and a disk whose
    // table needs all of it.
    static const uint8_t batGuid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                        0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
    static const uint8_t sizeGuid[16] = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                         0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
    static const uint8_t metadataGuid[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                             0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
    QByteArray vhdx = ReadFileBytes(VirtualFixture("disk.vhdx"));
    VhdxImage plain;
    ASSERT_EQ(plain.Open(VirtualFixture("disk.vhdx")), 1);
    const VhdxGeometry small = plain.Geometry();
    plain.Close();
    uint64_t batAt = 0, metadataAt = 0;
    for (uint32_t i = 0; i < qFromLittleEndian<quint32>(vhdx.constData() + 0x30008); ++i) {
        char *e = vhdx.data() + 0x30010 + 32 * i;
        if (std::memcmp(e, batGuid, 16) == 0) {
            batAt = qFromLittleEndian<quint64>(e + 16);
            qToLittleEndian<quint32>(quint32(uint64_t(kFileBytes) - batAt) / (1 << 20) * (1 << 20), e + 24);
        }
        if (std::memcmp(e, metadataGuid, 16) == 0)
            metadataAt = qFromLittleEndian<quint64>(e + 16);
    }
    ASSERT_NE(batAt, 0u);
    ASSERT_NE(metadataAt, 0u);
    const uint64_t batEntries = (uint64_t(kFileBytes) - batAt) / (1 << 20) * (1 << 20) / 8;
    const uint64_t blocks = batEntries - batEntries / (small.chunkRatio + 1) - 1;
    ASSERT_LE(blocks + (blocks - 1) / small.chunkRatio, batEntries);
    const char *table = vhdx.constData() + metadataAt;
    for (uint16_t i = 0; i < qFromLittleEndian<quint16>(table + 10); ++i)
        if (std::memcmp(table + 32 + 32 * i, sizeGuid, 16) == 0)
            qToLittleEndian<quint64>(blocks * small.blockSize,
                                     vhdx.data() + metadataAt + qFromLittleEndian<quint32>(table + 32 + 32 * i + 16));
    const QString vhdxPath = sparseWith(QStringLiteral("big.vhdx"), {{0, vhdx}});
    VhdxImage big;
    ASSERT_EQ(big.Open(vhdxPath), 1);
    EXPECT_EQ(big.DiskBytes(), blocks * small.blockSize);
    EXPECT_GE(big.Geometry().batEntries * 8, uint64_t(kFileBytes) / 2);
    EXPECT_EQ(big.TablePieces(), 0u);
    const QByteArray raw = ReadFileBytes(VirtualFixture("disk.vhdx.raw"));
    ASSERT_EQ(big.Read(5 * 2048, 4096, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 4096), raw.mid(5 << 20, 4096));
    ASSERT_EQ(big.Read(big.DiskBytes() / 512 - 8, 4096, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 4096), QByteArray(4096, '\0'));
    EXPECT_EQ(big.TablePieces(), 2u);
}

// A 64 TB VHDX as qemu-img makes it opens, and reads at both ends.
TEST_F(ChainTest, ASixtyFourTerabyteVhdxOpens)
{
    const QString path = TempPath(QStringLiteral("64t.vhdx"));
    if (!RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                                 QStringLiteral("vhdx"), path, QStringLiteral("64T")})
             .Ok())
        GTEST_SKIP() << "qemu-img cannot make the file";
    VhdxImage image;
    ASSERT_EQ(image.Open(path), 1) << qPrintable(image.Refusal());
    EXPECT_EQ(image.DiskBytes(), uint64_t(64) << 40);
    EXPECT_EQ(image.TablePieces(), 0u);
    std::vector<char> buf(4096, 'x');
    for (uint64_t sector : {uint64_t(0), image.DiskBytes() / 512 - 8}) {
        ASSERT_EQ(image.Read(sector, 4096, buf.data()), 1) << sector;
        EXPECT_EQ(QByteArray(buf.data(), 4096), QByteArray(4096, '\0'));
    }
    EXPECT_EQ(image.TablePieces(), 2u);
}

}  // namespace

namespace {

// A differencing VDI (made from a qemu-img file: its type, a new UUID, its parent's UUID, and
// every other block left to the parent) reads its free blocks from the parent beside it.
TEST_F(ChainTest, DifferencingVdiReadsFreeBlocksFromItsParent)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/dynamic.vdi"));
    const QByteArray parent = ReadFileBytes(VirtualFixture("dynamic.vdi"));
    QByteArray child = parent;
    qToLittleEndian<quint32>(kVdiDifferencing, child.data() + 76);
    child[392] = char(child[392] ^ 0x5A);                  // its own creation UUID
    std::memcpy(child.data() + 424, parent.constData() + 392, 16);
    const uint32_t mapOffset = qFromLittleEndian<quint32>(parent.constData() + 340);
    const uint32_t blocks = qFromLittleEndian<quint32>(parent.constData() + 384);
    for (uint32_t b = 1; b < blocks; b += 2)
        qToLittleEndian<quint32>(0xFFFFFFFF, child.data() + mapOffset + b * 4);
    QDir().mkpath(TempPath(QStringLiteral("pair")));
    WriteTemp(QStringLiteral("pair/parent.vdi"), parent);
    const QString path = WriteTemp(QStringLiteral("pair/child.vdi"), child);
    ASSERT_EQ(VdiReader().Open(path), 1) << qPrintable(VdiReader().Refusal());
    EXPECT_EQ(VdiReader().Files(), QStringList({path, TempPath(QStringLiteral("pair/parent.vdi"))}));
    ExpectSameSectors(*OpenedVirtualDisk('D'), VirtualFixture("dynamic.vdi.raw"));
    VdiReader().Close();

    // Without its parent: refused, naming the UUID it looks for.
    const QString alone = WriteTemp(QStringLiteral("child.vdi"), child);
    EXPECT_EQ(VdiReader().Open(alone), 2);
    EXPECT_TRUE(VdiReader().Refusal().contains(QString::fromLatin1(parent.mid(392, 16).toHex())))
        << qPrintable(VdiReader().Refusal());
    EXPECT_FALSE(VdiReader().IsOpen());
}

}  // namespace
