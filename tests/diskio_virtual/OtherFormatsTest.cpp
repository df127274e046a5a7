// One open disk per format: probing and opening a file of one format leaves the disks other
// formats' readers hold open and readable; only a second file of the same format replaces
// the first.
#include "VirtualTestSupport.h"

#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"

#include <QFile>
#include <vector>

namespace {

// Size and block size handed to BuildVhd for both files of the differencing chain: 4 << 20 is 4
// MiB, or 8192 sectors, so sector 5000 lies inside the disk, and a 64 KiB block holds 128 sectors,
// putting sectors 0 to 2 in block 0, 300 in block 2 and 5000 in block 39.
constexpr uint64_t kChainBytes = 4 << 20;
constexpr uint32_t kChainBlock = 64 << 10;

class OtherFormatsTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // GTEST_SKIP in SetUp stops the test before its body runs, so every test here may assume
        // these seven fixtures exist; compressed.qcow2 is checked only by the test that uses it.
        for (const char *name : {"disk.qcow2", "sparse.vmdk", "dynamic.vdi", "disk.qed", "disk.vhdx", "disk.parallels",
                                 "fixed.vhd"})
            if (!QFile::exists(VirtualFixture(QString::fromLatin1(name))))
                GTEST_SKIP() << "fixture missing: virtual/" << name;
    }

    // Opens path as the virtual path dialog does: the disk, or null.
    static SectorSource *Open(const QString &path, char *kind = nullptr)
    {
        // The opener always gets somewhere to write the kind and the reason, even when the caller
        // passes no kind; only the returned pointer tells success, and the reason is dropped.
        char k = 0;
        QString reason;
        SectorSource *disk = OpenVirtualDiskFile(path, &k, &reason);
        if (kind)
            *kind = k;
        return disk;
    }

    // The files of other formats, accepted or refused, each probed and opened.
    void OpenFilesOfOtherFormats(bool withVhd)
    {
        // Five formats other than QCOW2 and VHD; fixed.vhd is added only when the held disk is not
        // a VHD, since a second file of the held disk's own format would replace it.
        std::vector<QString> accepted = {VirtualFixture("sparse.vmdk"), VirtualFixture("dynamic.vdi"),
                                         VirtualFixture("disk.qed"), VirtualFixture("disk.vhdx"),
                                         VirtualFixture("disk.parallels")};
        if (withVhd)
            accepted.push_back(VirtualFixture("fixed.vhd"));
        for (const QString &path : accepted) {
            ASSERT_NE(ProbeVirtualDisk(path).kind, 0) << qPrintable(path);
            EXPECT_NE(Open(path), nullptr) << qPrintable(path);
        }
        // Refused: a file that is not there, one no reader recognises, a damaged VDI.
        QFile vdi(VirtualFixture("dynamic.vdi"));
        // The VDI fixture is read only for its first 256 bytes, which become short.vdi, a header
        // cut short.
        ASSERT_TRUE(vdi.open(QIODevice::ReadOnly));
        const QString refused[] = {TempPath(QStringLiteral("missing.vmdk")),
                                   WriteTemp(QStringLiteral("junk.img"), QByteArray(64 << 10, 'j')),
                                   WriteTemp(QStringLiteral("short.vdi"), vdi.read(256))};
        for (const QString &path : refused) {
            // The probe's answer is ignored: it runs so that refused probes, as well as accepted
            // ones, are shown to leave the held disk alone.
            ProbeVirtualDisk(path);
            EXPECT_EQ(Open(path), nullptr) << qPrintable(path);
        }
    }
};

TEST_F(OtherFormatsTest, AnOpenQcowDiskStillReadsAfterFilesOfOtherFormatsAreOpened)
{
    const QString qcow = VirtualFixture("disk.qcow2");
    char kind = 0;
    SectorSource *disk = Open(qcow, &kind);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(kind, 'C');
    OpenFilesOfOtherFormats(true);
    // The same pointer must still be the QCOW2 reader's disk, which shows no later open replaced
    // or closed it.
    ASSERT_EQ(OpenedVirtualDisk('C'), disk);
    ExpectSameSectors(*disk, qcow + QStringLiteral(".raw"));
}

TEST_F(OtherFormatsTest, AnOpenDifferencingVhdKeepsItsParentsWhileOtherFormatsAreOpened)
{
    // Sector 300 is in both maps, so the child's copy must win; sector 2 is in neither, so it must
    // read as zeros.
    const SectorMap base = SectorMap{{0, SectorBytes(0, 1)}, {300, SectorBytes(300, 1)}, {5000, SectorBytes(5000, 1)}};
    const SectorMap top = SectorMap{{1, SectorBytes(1, 2)}, {300, SectorBytes(300, 2)}};
    WriteTemp(QStringLiteral("base.vhd"), BuildVhd(kChainBytes, kChainBlock, 3, base));
    const QString child = WriteTemp(QStringLiteral("top.vhd"), BuildVhd(kChainBytes, kChainBlock, 4, top, "base.vhd"));
    char kind = 0;
    SectorSource *disk = Open(child, &kind);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(kind, 'H');
    OpenFilesOfOtherFormats(false);
    // A parent still attached shows the other formats' opens did not drop the child's chain.
    ASSERT_NE(VhdReader().Parent(), nullptr);
    std::vector<char> buf(512);
    for (uint64_t s : {0, 1, 2, 300, 5000}) {
        ASSERT_EQ(disk->Read(s, 1, buf.data()), SourceRead::Ok) << s;
        // Expected bytes come from the top map first, then the base, else 512 zero bytes; for
        // sector 5000 that is base's SectorBytes(5000, 1).
        const QByteArray want = top.count(s) ? top.at(s) : base.count(s) ? base.at(s) : QByteArray(512, '\0');
        EXPECT_EQ(QByteArray(buf.data(), 512), want) << "sector " << s;
    }
}

TEST_F(OtherFormatsTest, ASecondFileOfTheSameFormatReplacesTheFirst)
{
    ASSERT_NE(Open(VirtualFixture("disk.qcow2")), nullptr);
    const QString second = VirtualFixture("compressed.qcow2");
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/compressed.qcow2"));
    ASSERT_NE(Open(second), nullptr);
    // After the second open, the QCOW2 reader lists only the second file, so the first is no
    // longer held.
    EXPECT_EQ(VirtualDiskReaderFor('C').Files(), QStringList{second});
    ExpectSameSectors(*OpenedVirtualDisk('C'), second + QStringLiteral(".raw"));
}

}  // namespace
