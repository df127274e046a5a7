// VHD chains and Parallels files written by the tests' own generator, read through the readers
// and compared sector by sector with what each layer holds.
#include "support/VirtualImages.h"
#include "VirtualTestSupport.h"

#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <vector>

namespace {

// The disk is 4 MiB, or 8192 sectors, split into 64 KiB blocks of 128 sectors each, so a run such
// as {0, 300} crosses the block ends at sectors 128 and 256.
constexpr uint64_t kDiskBytes = 4 << 20;
constexpr uint32_t kBlock = 64 << 10;
constexpr uint64_t kSectors = kDiskBytes / 512;

// Sectors of one layer: a few runs, crossing block ends, with the layer's salt.
SectorMap Layer(int salt, std::initializer_list<std::pair<uint64_t, uint64_t>> runs)
{
    // Each (first, count) pair adds sectors first to first + count - 1, filled with SectorBytes(s,
    // salt). Overlapping runs write the same bytes again, so order does not matter.
    SectorMap m;
    for (auto [first, count] : runs)
        for (uint64_t s = first; s < first + count; ++s)
            m[s] = SectorBytes(s, salt);
    return m;
}

// Each test builds its files under TempPath and reads them back through the shared readers,
// VhdReader() and HdsReader(), and OpenedVirtualDisk.
class GeneratedImageTest : public StateTest {
protected:
    // Reads every sector through the source and compares with the layers, the first layer
    // that holds a sector winning; sectors of no layer read as zeros.
    void ExpectLayers(SectorSource &source, const std::vector<const SectorMap *> &layers, uint64_t sectors = kSectors)
    {
        // Reads go in chunks of 64 sectors, so sectors must be a multiple of 64. The callers pass
        // 8192, 2048 and 64.
        ASSERT_EQ(source.SectorCount(), sectors);
        std::vector<char> buf(64 * 512);
        for (uint64_t lba = 0; lba < sectors; lba += 64) {
            // Only a Failed result stops the test; any other result is accepted as long as the
            // bytes match.
            ASSERT_NE(source.Read(lba, 64, buf.data()), SourceRead::Failed) << lba;
            for (uint64_t i = 0; i < 64; ++i) {
                QByteArray want(512, '\0');
                // The first layer in the list wins, so callers pass the child first. For example,
                // sector 105 is in top and middle, and top's bytes are expected.
                for (const SectorMap *layer : layers)
                    if (auto it = layer->find(lba + i); it != layer->end()) {
                        want = it->second;
                        break;
                    }
                ASSERT_EQ(QByteArray(buf.data() + i * 512, 512), want) << "sector " << lba + i;
            }
        }
    }
};

// In the three-level chain, sector 129 comes from top, 127 from middle and 110 from base. Sector
// 5000 is in no layer and reads as zeros.
TEST_F(GeneratedImageTest, DifferencingChainsOfTwoAndThreeLevels)
{
    const SectorMap base = Layer(1, {{0, 300}, {1000, 50}, {8000, 192}});
    const SectorMap middle = Layer(2, {{100, 10}, {127, 3}, {4000, 5}, {8100, 2}});
    const SectorMap top = Layer(3, {{5, 1}, {105, 2}, {129, 100}, {6000, 1}});
    // The parent names point elsewhere; the files are found beside the child by their names.
    WriteTemp("base.vhd", BuildVhd(kDiskBytes, kBlock, 3, base));
    // The disk type 3 makes a dynamic base and 4 makes a differencing child. The stored parent
    // paths point at folders that do not exist, so only the file name can lead back to TempPath.
    WriteTemp("middle.vhd", BuildVhd(kDiskBytes, kBlock, 4, middle, "C:\\vms\\old\\base.vhd"));
    const QString child = WriteTemp("top.vhd", BuildVhd(kDiskBytes, kBlock, 4, top, "D:\\elsewhere\\middle.vhd"));

    VhdImage &image = VhdReader();
    ASSERT_EQ(ProbeVirtualDisk(child).kind, 'H');
    ASSERT_EQ(OpenVhdParents(image, child), VhdChainResult::Accepted);
    // Both links must be present, which proves the grandparent was found through middle's parent
    // name.
    EXPECT_TRUE(VhdReader().Parent() && VhdReader().Parent()->Parent());
    ExpectLayers(*OpenedVirtualDisk('H'), {&top, &middle, &base});

    // Two levels: the middle file as the image.
    const QString two = TempPath("middle.vhd");
    // The same reader object is reopened on middle.vhd, replacing the three-level chain that was
    // open before.
    ASSERT_EQ(image.Open(two), 1);
    ASSERT_EQ(OpenVhdParents(image, two), VhdChainResult::Accepted);
    // With middle as the image, the chain has one parent and no grandparent.
    EXPECT_FALSE(VhdReader().Parent() && VhdReader().Parent()->Parent());
    ExpectLayers(*OpenedVirtualDisk('H'), {&middle, &base});
}

TEST_F(GeneratedImageTest, AGrandparentIsFoundBesideTheTopChildWhenTheParentLiesElsewhere)
{
    const SectorMap base = Layer(1, {{0, 300}});
    const SectorMap middle = Layer(2, {{100, 10}});
    const SectorMap top = Layer(3, {{5, 1}});
    WriteTemp("a/base.vhd", BuildVhd(kDiskBytes, kBlock, 3, base));
    // middle sits in b/ and names base.vhd, but base exists only in a/ beside top. The lookup must
    // therefore also search the top child's folder.
    const QString parent = WriteTemp("b/middle.vhd", BuildVhd(kDiskBytes, kBlock, 4, middle, "base.vhd"));
    const QString child = WriteTemp("a/top.vhd", BuildVhd(kDiskBytes, kBlock, 4, top, parent));
    ASSERT_EQ(VhdReader().Open(child), 1);
    ASSERT_EQ(OpenVhdParents(VhdReader(), child), VhdChainResult::Accepted);
    ASSERT_TRUE(VhdReader().Parent() && VhdReader().Parent()->Parent());
    ExpectLayers(*OpenedVirtualDisk('H'), {&top, &middle, &base});
}

// The child and middle are valid, but middle's parent is 4096 bytes of 'j'. The refusal reports
// that junk file, not middle.
TEST_F(GeneratedImageTest, ARefusedGrandparentIsTheFileNamed)
{
    const SectorMap some = Layer(1, {{0, 4}});
    const QString junk = WriteTemp("junk.vhd", QByteArray(4096, 'j'));
    WriteTemp("middle.vhd", BuildVhd(kDiskBytes, kBlock, 4, some, "junk.vhd"));
    const QString child = WriteTemp("top.vhd", BuildVhd(kDiskBytes, kBlock, 4, some, "middle.vhd"));
    ASSERT_EQ(VhdReader().Open(child), 1);
    EXPECT_EQ(OpenVhdParents(VhdReader(), child), VhdChainResult::ParentCorrupted);
    EXPECT_EQ(VhdReader().FailedParent(), junk);
    // A refusal anywhere in the chain leaves the child with no parent at all.
    EXPECT_EQ(VhdReader().Parent(), nullptr);
}

TEST_F(GeneratedImageTest, ASectorNoLayerHoldsFailsOnlyWhenTheChainEndsInADifferencingFile)
{
    const SectorMap a = Layer(1, {{0, 10}});
    const SectorMap b = Layer(2, {{300, 10}});
    const SectorMap c = Layer(3, {{600, 10}});
    // a is itself a differencing file whose parent is absent, yet the whole chain is still
    // accepted.
    WriteTemp("a.vhd", BuildVhd(kDiskBytes, kBlock, 4, a, "missing.vhd"));
    WriteTemp("b.vhd", BuildVhd(kDiskBytes, kBlock, 4, b, "a.vhd"));
    const QString child = WriteTemp("c.vhd", BuildVhd(kDiskBytes, kBlock, 4, c, "b.vhd"));
    ASSERT_EQ(VhdReader().Open(child), 1);
    ASSERT_EQ(OpenVhdParents(VhdReader(), child), VhdChainResult::Accepted);
    SectorSource *source = OpenedVirtualDisk('H');
    std::vector<char> buf(512);
    for (uint64_t s : {0, 300, 600})
        EXPECT_EQ(source->Read(s, 1, buf.data()), SourceRead::Ok) << s;
    // Sector 2000 is in no layer, and the chain ends in a differencing file with no parent, so the
    // read fails instead of returning zeros.
    EXPECT_EQ(source->Read(2000, 1, buf.data()), SourceRead::Failed);
}

TEST_F(GeneratedImageTest, ParentRuleAndRefusedParents)
{
    const SectorMap some = Layer(1, {{0, 4}});
    // A name with no folder finds the file beside the child; an empty name finds nothing.
    WriteTemp("p.vhd", BuildVhd(kDiskBytes, kBlock, 3, some));
    EXPECT_EQ(FindVhdParent("p.vhd", TempPath("child.vhd")), TempPath("p.vhd"));
    // A Windows path in the parent name is reduced to its file name, which is then looked up
    // beside the child.
    EXPECT_EQ(FindVhdParent("X:\\any\\p.vhd", TempPath("child.vhd")), TempPath("p.vhd"));
    // An absolute parent path that exists is used even when the child's folder does not exist.
    EXPECT_EQ(FindVhdParent(TempPath("p.vhd"), "/nowhere/child.vhd"), TempPath("p.vhd"));
    EXPECT_EQ(FindVhdParent("", TempPath("child.vhd")), QString());
    EXPECT_EQ(FindVhdParent("q.vhd", TempPath("child.vhd")), QString());

    struct Case {
        const char *parentName;
        QByteArray parentBytes;
        VhdChainResult expected;
    } cases[] = {
        {"", {}, VhdChainResult::ParentNotFound},
        {"gone.vhd", {}, VhdChainResult::ParentNotFound},
        {"junk.vhd", QByteArray(4096, 'j'), VhdChainResult::ParentCorrupted},
        {"type5.vhd", [&] {
             // Writes 5 into the big-endian disk-type field at offset 60, in both the footer copy
             // at the start and the one at the end, so neither copy can be used instead.
             QByteArray b = BuildVhd(kDiskBytes, kBlock, 3, some);
             for (qsizetype at : {qsizetype(0), b.size() - 512})
                 qToBigEndian<quint32>(5, b.data() + at + 60);
             return b;
         }(), VhdChainResult::ParentCorrupted},
        {"badblock.vhd", [&] {
             QByteArray b = BuildVhd(kDiskBytes, kBlock, 3, some);
             // The dynamic header begins at byte 512. Offset 32 within it is the block size, set
             // here to 1000.
             qToBigEndian<quint32>(1000, b.data() + 512 + 32);
             return b;
         }(), VhdChainResult::ParentCorrupted},
    };
    for (const Case &c : cases) {
        // Cases with empty bytes write no parent file, so the lookup finds nothing. child.vhd is
        // rewritten on each pass with the new parent name.
        if (!c.parentBytes.isEmpty())
            WriteTemp(c.parentName, c.parentBytes);
        const QString child = WriteTemp("child.vhd", BuildVhd(kDiskBytes, kBlock, 4, some, c.parentName));
        ASSERT_EQ(VhdReader().Open(child), 1);
        EXPECT_EQ(OpenVhdParents(VhdReader(), child), c.expected)
            << c.parentName;
        // A refused parent is never read: sectors the child lacks fail.
        EXPECT_EQ(VhdReader().Parent(), nullptr);
    }
    const QString locked = WriteTemp("lockedp.vhd", BuildVhd(kDiskBytes, kBlock, 3, some));
    const QString child = WriteTemp("child.vhd", BuildVhd(kDiskBytes, kBlock, 4, some, "lockedp.vhd"));
    ASSERT_EQ(VhdReader().Open(child), 1);
    // The lock is held until the end of the test, so opening the parent sees the file as in use.
    const HeldWriteLock hold(locked);
    EXPECT_EQ(OpenVhdParents(VhdReader(), child),
              VhdChainResult::ParentInUse);
}

TEST_F(GeneratedImageTest, DynamicVhdWithOnlyTheFooterCopyAndUnwrittenBlocks)
{
    const SectorMap some = Layer(4, {{10, 20}, {7000, 3}});
    // The final true argument builds the file with only the footer copy, as the test name says.
    const QString path = WriteTemp("copy.vhd", BuildVhd(kDiskBytes, kBlock, 3, some, QString(), true));
    ASSERT_EQ(VhdReader().Open(path), 1);
    ExpectLayers(*OpenedVirtualDisk('H'), {&some});
    // A block the table does not hold reads as zeros and succeeds.
    std::vector<char> buf(512, 'x');
    EXPECT_EQ(VhdReader().Read(3000, 512, buf.data()), 1);
    EXPECT_EQ(buf, std::vector<char>(512, 0));
}

TEST_F(GeneratedImageTest, ParallelsClustersAndUnallocatedOnes)
{
    SectorMap m = Layer(5, {{0, 1}, {40, 30}, {255, 2}, {1000, 8}});
    // Sector 0 ends with the boot signature bytes 0x55 0xAA, at the place the reader looks for
    // them.
    m[0][510] = char(0x55);
    m[0][511] = char(0xAA);
    const QString path = WriteTemp("disk.hds", BuildHds(32, 64, m));
    const VirtualDiskProbe probe = ProbeVirtualDisk(path);
    ASSERT_EQ(probe.kind, 'E');
    ASSERT_EQ(probe.result, 1);
    // 32 × 64 gives the 2048 sectors passed as the disk's sector count.
    ExpectLayers(*OpenedVirtualDisk('E'), {&m}, 32 * 64);
    EXPECT_FALSE(HdsReader().Shifted());
}

TEST_F(GeneratedImageTest, ParallelsDataOneSectorLate)
{
    SectorMap m = Layer(6, {{0, 80}});
    // Here the signature is in sector 1 and cleared from sector 0, so the reader takes the data as
    // starting one sector late.
    m[1][510] = char(0x55);
    m[1][511] = char(0xAA);
    m[0][510] = 0;
    const QString path = WriteTemp("late.hds", BuildHds(16, 8, m));
    ASSERT_EQ(HdsReader().Open(path), 1);
    std::vector<char> buf(512);
    ASSERT_EQ(HdsReader().Read(0, 512, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 512), m[1]);
    EXPECT_TRUE(HdsReader().Shifted());
    // The shift holds for the whole disk: byte offset 40 × 512 returns sector 41's bytes.
    ASSERT_EQ(HdsReader().Read(40 * 512, 512, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 512), m[41]);
    // The same bytes under another name are never shifted.
    const QString other = WriteTemp("late.img", BuildHds(16, 8, m));
    // Reopening the reader on the .img file leaves the data unshifted, so offset 0 returns sector
    // 0 even without the signature.
    ASSERT_EQ(HdsReader().Open(other), 1);
    ASSERT_EQ(HdsReader().Read(0, 512, buf.data()), 1);
    EXPECT_EQ(QByteArray(buf.data(), 512), m[0]);
}

TEST_F(GeneratedImageTest, AnEmptyFileStandsForTheFoldersHdsFile)
{
    // Alone in its folder, or with only empty ".hds" files: not this format, and no recursion.
    QDir(TempPath("")).mkpath("alone");
    const QString alone = WriteTemp("alone/disk.hds", QByteArray());
    // An empty .hds file with no data file beside it is refused with 0.
    EXPECT_EQ(HdsReader().Open(alone), 0);
    WriteTemp("alone/other.hds", QByteArray());
    // A second empty .hds does not help, and neither empty file is taken as the other's data file.
    EXPECT_EQ(HdsReader().Open(alone), 0);
    EXPECT_EQ(HdsReader().Open(TempPath("alone/other.hds")), 0);
    // With a data file beside it, the data file opens.
    const SectorMap m = Layer(7, {{3, 5}});
    WriteTemp("alone/zdata.hds", BuildHds(16, 4, m));
    const QString placeholder = WriteTemp("alone/disk.hdd", QByteArray());
    // The empty placeholder opens as zdata.hds, whose 16 × 4 = 64 sectors are then checked.
    EXPECT_EQ(HdsReader().Open(placeholder), 1);
    ExpectLayers(*OpenedVirtualDisk('E'), {&m}, 64);
}

}  // namespace
