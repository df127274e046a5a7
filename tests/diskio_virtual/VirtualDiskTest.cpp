// The virtual disk readers on files made by qemu-img and qemu-io (tests/fixtures/build_virtual.py):
// every sector read through the reader equals the raw image's.
#include "VirtualTestSupport.h"

#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"

#include <QFile>
#include <cstring>
#include <vector>

namespace {

struct FormatCase {
    const char *file;
    char kind;
};

class VirtualFormatTest : public StateTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(VirtualFormatTest, EverySectorEqualsTheRawImage)
{
    const FormatCase c = GetParam();
    const QString path = VirtualFixture(c.file);
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/") + c.file);
    const VirtualDiskProbe probe = ProbeVirtualDisk(path);
    ASSERT_EQ(probe.kind, c.kind);
    if (c.kind == 'N') {
        ASSERT_EQ(VmdkReader().Open(path), 1);
        EXPECT_NE(VmdkReader().TypeText(), QStringLiteral("Damaged"));
    } else {
        ASSERT_EQ(probe.result, 1);
    }
    SectorSource *source = OpenedVirtualDisk(c.kind);
    ASSERT_NE(source, nullptr);
    ExpectSameSectors(*source, path + QStringLiteral(".raw"));
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualFormatTest,
                         ::testing::Values(FormatCase{"disk.qcow", 'C'}, FormatCase{"disk.qcow2", 'C'},
                                           FormatCase{"disk.qed", 'Q'}, FormatCase{"dynamic.vdi", 'D'},
                                           FormatCase{"static.vdi", 'D'}, FormatCase{"fixed.vhd", 'H'},
                                           FormatCase{"dynamic.vhd", 'H'}, FormatCase{"disk.vhdx", 'X'},
                                           FormatCase{"sparse.vmdk", 'N'}, FormatCase{"flat.vmdk", 'N'},
                                           FormatCase{"split-sparse.vmdk", 'N'}, FormatCase{"split-flat.vmdk", 'N'}),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

class VirtualReaderTest : public StateTest {};

TEST_F(VirtualReaderTest, RequestsPastTheDiskEndAreShortAndZeroed)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    ASSERT_EQ(ProbeVirtualDisk(VirtualFixture("disk.qcow2")).result, 1);
    SectorSource *source = OpenedVirtualDisk('C');
    ASSERT_NE(source, nullptr);
    const uint64_t last = source->SectorCount() - 1;
    std::vector<char> buf(4 * 512, 'x');
    EXPECT_EQ(source->Read(last, 4, buf.data()), SourceRead::Short);
    EXPECT_EQ(buf[600], 0);
    EXPECT_EQ(source->Read(last + 10, 1, buf.data()), SourceRead::Short);
    EXPECT_EQ(source->Read(last, 1, buf.data()), SourceRead::Ok);
    // The byte reader itself: a read ending at the disk's end succeeds, one byte further fails.
    VirtualDiskReader &reader = VirtualDiskReaderFor('C');
    EXPECT_EQ(reader.Read(last * 512, 512, buf.data()), 1);
    EXPECT_EQ(reader.Read(last * 512 + 1, 512, buf.data()), 0);
    CloseVirtualDisks();
    EXPECT_EQ(OpenedVirtualDisk('C'), nullptr);
}

TEST_F(VirtualReaderTest, ProbingStopsAtAFileThatCannotBeOpened)
{
    const VirtualDiskProbe missing = ProbeVirtualDisk(TempPath("missing.vdi"));
    EXPECT_EQ(missing.result, 3);
    EXPECT_EQ(missing.kind, 0);
    // A file another program holds a write lock on is refused as in use.
    const QString locked = TempPath("locked.qcow2");
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    ASSERT_TRUE(QFile::copy(VirtualFixture("disk.qcow2"), locked));
    {
        const HeldWriteLock hold(locked);
        EXPECT_EQ(ProbeVirtualDisk(locked).result, 3);
    }
    EXPECT_EQ(ProbeVirtualDisk(locked).result, 1);
}

TEST(ClusterTableCacheTest, TheLeastRecentlyUsedTableIsReplacedAndLoadedAgain)
{
    ClusterTableCache cache;
    cache.Reset(4, 3 * 4 * sizeof(uint64_t));
    std::vector<uint64_t> loads;
    auto load = [&](uint64_t key, std::vector<uint64_t> &e) {
        loads.push_back(key);
        for (uint64_t &v : e)
            v = key;
        return key != 99;
    };
    for (uint64_t key : {1, 2, 3, 1, 4, 1, 2})
        ASSERT_NE(cache.Get(key, load), nullptr);
    // 2 was the oldest when 4 came, so it is loaded again; 1 stayed.
    EXPECT_EQ(loads, (std::vector<uint64_t>{1, 2, 3, 4, 2}));
    EXPECT_EQ(cache.Tables(), 3u);
    EXPECT_EQ((*cache.Get(4, load))[3], 4u);
    EXPECT_EQ(cache.Get(99, load), nullptr);
    EXPECT_EQ(cache.Get(99, load), nullptr);
}

}  // namespace
