/*
 * Tests FollowFatChain, which walks FAT cluster chains, together with the FatTableReader and FAT
 * block cache beneath it. The fixture writes a FAT of chosen entries into a fresh image and makes
 * it the working volume, so each case sets only the table and the first cluster. Follow walks into
 * a vector with an optional cluster cap. Cases cover end and bad markers, loops, entries past the
 * FAT or the volume, 12-bit packing, missing tables, cache block counts, threads, unreadable
 * sectors and sector numbers past 32 bits. Volumes made with mkfs.fat and mtools, and fixture
 * images, are checked against a Python reading and manifests.
 */
#include "support/FatTestSupport.h"
#include "engine/fat/FatChain.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

namespace {

using Chain = std::vector<uint32_t>;

// Builds on StateTest; the tests set the global SourceSelection, WorkingGeometry and
// WorkingFileSystem directly.
class FatChainTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Every bad-sector question gets answer 3. UnreadableFatSectorEndsTheChain depends on
        // unreadable FAT sectors being skipped this way.
        UiHooks().badSectorQuestion = [] { return 3; };   // skip all: unreadable sectors stay unread
    }

    // A FAT of fatSectors sectors at sector fatStart of a new image, holding the given entries,
    // made the working volume. The image ends after imageSectors sectors when that is not 0.
    void UseTable(unsigned width, uint32_t fatSectors, const std::map<uint32_t, uint32_t> &entries,
                  uint64_t fatStart = 8, uint64_t imageSectors = 0)
    {
        // width is in bits for FAT12 but in bytes (2 or 4) otherwise. Entries not given stay 0,
        // which the walk treats as free.
        QByteArray fat(int(fatSectors) * 512, '\0');
        for (const auto &[cluster, value] : entries) {
            if (width == 12) {
                // Two entries in three bytes: the even one low, the odd one high.
                const int at = int(cluster * 3 / 2);
                // Skips an entry whose two bytes would pass the FAT's end.
                if (at + 1 >= fat.size())
                    continue;  // an entry past the table is not written
                const uint16_t old = uint16_t(uint8_t(fat[at]) | (uint8_t(fat[at + 1]) << 8));
                const uint16_t both = cluster & 1 ? uint16_t((old & 0x000F) | (value << 4))
                                                  : uint16_t((old & 0xF000) | (value & 0xFFF));
                PutLe16(fat, at, both);
            } else if (width == 2)
                PutLe16(fat, int(cluster * 2), uint16_t(value));
            else
                PutLe32(fat, int(cluster * 4), value);
        }
        // The FAT follows fatStart zero sectors. Only one FAT copy is written, and nothing follows
        // it.
        QByteArray image(int(fatStart) * 512, '\0');
        image += fat;
        if (imageSectors)
            image.truncate(int(imageSectors) * 512);
        // Each call writes a new numbered file, so a test can call UseTable again without touching
        // an earlier image.
        const QString path = TempPath(QStringLiteral("fat-%1.img").arg(++images_));
        ASSERT_TRUE(WriteFileBytes(path, image));
        UseImageSource(path, 0, 0,
                       width == 12  ? QStringLiteral("FAT12")
                       : width == 2 ? QStringLiteral("FAT16")
                                    : QStringLiteral("FAT32"));
        WorkingFileSystem = SourceSelection.FileSystem;
        // Reset first, so fields from an earlier UseTable or loaded geometry do not carry over.
        WorkingGeometry = VolumeGeometry();
        WorkingGeometry.Fat1Lba = fatStart;
        WorkingGeometry.FatSectors = fatSectors;
        WorkingGeometry.SectorsPerCluster = 1;
        // With one sector per cluster, cluster c lies at ClusterBaseLba + c, so cluster 2 starts 2
        // × fatSectors after fatStart. For fatStart 8 and 4 FAT sectors, the base is 14 and
        // cluster 2 is at 16.
        WorkingGeometry.ClusterBaseLba = fatStart + 2 * fatSectors - 2;
    }

    // A limit of 0 walks with no cap.
    static Chain Follow(uint32_t first, uint32_t limit = 0)
    {
        Chain c;
        FollowFatChain(c, first, limit);
        return c;
    }

    int images_ = 0;
};

// Links from → from+1 → … → from+count−1 → end. count must be at least 1, since 0 wraps the index
// of the last entry.
std::map<uint32_t, uint32_t> Linked(uint32_t from, uint32_t count, uint32_t end)
{
    std::map<uint32_t, uint32_t> m;
    for (uint32_t i = 0; i + 1 < count; ++i)
        m[from + i] = from + i + 1;
    m[from + count - 1] = end;
    return m;
}

// count consecutive cluster numbers starting at from.
Chain Range(uint32_t from, uint32_t count)
{
    Chain c(count);
    std::iota(c.begin(), c.end(), from);
    return c;
}

TEST_F(FatChainTest, ChainEnds)
{
    struct Case {
        const char *label;
        unsigned width;
        std::map<uint32_t, uint32_t> entries;
        uint32_t first;
        uint32_t limit;
        Chain expected;
    };
    // With 4 FAT sectors, FAT16 holds 1,024 entries and FAT32 512, so 1024 and 512 lie just past
    // the table. End markers, bad-cluster markers, 0, 1 and values past the table end the chain
    // without being added. A loop stops before the first repeat, and the first cluster is kept
    // even when it is 0 or past the FAT. FatDeletedDirectoryLimit caps these walks at 26 clusters,
    // and FAT32 values are masked to 28 bits.
    const Case cases[] = {
        {"FAT16 5 6 end", 2, {{5, 6}, {6, 0xFFFF}}, 5, 0, {5, 6}},
        {"FAT16 end 0xFFF8", 2, {{5, 0xFFF8}}, 5, 0, {5}},
        {"FAT16 bad cluster", 2, {{5, 6}, {6, 0xFFF7}}, 5, 0, {5, 6}},
        {"FAT16 bad cluster at once", 2, {{5, 0xFFF7}}, 5, 0, {5}},
        {"FAT16 free entry", 2, {{5, 6}, {6, 0}}, 5, 0, {5, 6}},
        {"FAT16 entry 1", 2, {{5, 1}}, 5, 0, {5}},
        {"FAT16 past the FAT", 2, {{5, 6}, {6, 1024}}, 5, 0, {5, 6}},
        {"FAT16 last entry of the FAT", 2, {{5, 1023}, {1023, 0xFFFF}}, 5, 0, {5, 1023}},
        {"FAT16 loop", 2, {{5, 6}, {6, 7}, {7, 5}}, 5, 0, {5, 6, 7}},
        {"FAT16 loop into the middle", 2, {{5, 6}, {6, 7}, {7, 8}, {8, 6}}, 5, 0, {5, 6, 7, 8}},
        {"FAT16 cluster pointing at itself", 2, {{5, 5}}, 5, 0, {5}},
        {"FAT16 first cluster 0", 2, {}, 0, 0, {0}},
        {"FAT16 first cluster past the FAT", 2, {}, 5000, 0, {5000}},
        {"FAT16 deleted directory of 40 clusters", 2, Linked(10, 40, 0xFFFF), 10, FatDeletedDirectoryLimit, Range(10, 26)},
        {"FAT16 whole 40 clusters", 2, Linked(10, 40, 0xFFFF), 10, 0, Range(10, 40)},
        {"FAT16 short walk of a short chain", 2, Linked(10, 3, 0xFFFF), 10, FatDeletedDirectoryLimit, Range(10, 3)},
        {"FAT32 end 0x0FFFFFFF", 4, {{5, 0x0FFFFFFF}}, 5, 0, {5}},
        {"FAT32 end 0x0FFFFFF8", 4, {{5, 6}, {6, 0x0FFFFFF8}}, 5, 0, {5, 6}},
        {"FAT32 entry 1", 4, {{5, 1}}, 5, 0, {5}},
        {"FAT32 bad cluster", 4, {{5, 6}, {6, 0x0FFFFFF7}}, 5, 0, {5, 6}},
        {"FAT32 reserved high bits", 4, {{5, 0xF0000006}, {6, 0xFFFFFFFF}}, 5, 0, {5, 6}},
        {"FAT32 past the FAT", 4, {{5, 6}, {6, 512}}, 5, 0, {5, 6}},
        {"FAT32 loop", 4, {{300, 301}, {301, 300}}, 300, 0, {300, 301}},
        {"FAT32 deleted directory", 4, Linked(100, 40, 0x0FFFFFFF), 100, FatDeletedDirectoryLimit, Range(100, 26)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        UseTable(c.width, 4, c.entries);
        EXPECT_EQ(Follow(c.first, c.limit), c.expected);
    }
}

TEST_F(FatChainTest, LongLoopKeepsEveryClusterOnce)
{
    // Clusters 2 .. 1001 in a ring: the chain is the ring, each cluster once.
    std::map<uint32_t, uint32_t> ring;
    // Clusters 2 to 1,001 form a ring, with 1,001 pointing back to 2.
    for (uint32_t c = 2; c <= 1001; ++c)
        ring[c] = c == 1001 ? 2 : c + 1;
    UseTable(4, 64, ring);
    EXPECT_EQ(Follow(2), Range(2, 1000));
    // Starting mid-ring still yields all 1,000 clusters once each.
    EXPECT_EQ(Follow(500).size(), 1000u);
    // A tail of 50 clusters into a ring of 7.
    std::map<uint32_t, uint32_t> rho = Linked(100, 57, 0);
    // Cluster 156 points back to 150, making a tail 100..149 of 50 clusters and a ring 150..156 of
    // 7, so the walk yields 100..156 once each.
    rho[156] = 150;
    UseTable(2, 4, rho);
    EXPECT_EQ(Follow(100), Range(100, 57));
}

TEST_F(FatChainTest, VolumeEndBoundsClusters)
{
    // 4 FAT sectors hold 1,024 FAT16 entries, so without a volume end both 99 and 100 lie inside.
    UseTable(2, 4, {{5, 99}, {99, 100}, {100, 0xFFFF}});
    EXPECT_EQ(Follow(5), (Chain{5, 99, 100}));
    // A range that ends after cluster 99: cluster 100 lies past the volume.
    SourceSelection.PartitionLastLba = WorkingGeometry.ClusterBaseLba + 2 + 98;
    // FatClusterEnd is an exclusive bound, taken here from the partition's last sector rather than
    // from the FAT size.
    EXPECT_EQ(FatClusterEnd(), 100u);
    EXPECT_EQ(Follow(5), (Chain{5, 99}));
}

// FAT12 entries of a byte and a half, even and odd, one across the first sector's end
// (cluster 341 lies in bytes 511 and 512); 0xFF8 and up end the chain, 0xFF7 is a bad cluster.
TEST_F(FatChainTest, Fat12EntriesOfTwelveBits)
{
    // 3 sectors = 1,536 bytes of 12-bit entries = 1,024 entries, so cluster 0x7FF (2,047) is past
    // the table. 0xFF7 after 11 is a bad-cluster marker and ends that chain.
    UseTable(12, 3, {{2, 3}, {3, 341}, {341, 342}, {342, 0x7FF}, {0x7FF, 0xFFF}, {10, 11}, {11, 0xFF7}});
    EXPECT_EQ(FatClusterEnd(), 1024u);
    EXPECT_EQ(Follow(2), (Chain{2, 3, 341, 342}));   // 0x7FF lies past the 1,024 entries
    EXPECT_EQ(Follow(10), (Chain{10, 11}));
    // 12 sectors give 6,144 bytes = 4,096 entries, so 0x7FF is inside, and the chain reaches it
    // before 0xFFF ends it.
    UseTable(12, 12, {{2, 3}, {3, 341}, {341, 342}, {342, 0x7FF}, {0x7FF, 0xFFF}});
    EXPECT_EQ(FatClusterEnd(), 4096u);
    EXPECT_EQ(Follow(2), (Chain{2, 3, 341, 342, 0x7FF}));
    // Reads entries directly, including odd entry 341, which straddles the boundary between the
    // first and second sectors.
    FatTableReader fat(12, WorkingGeometry.Fat1Lba, WorkingGeometry.FatSectors);
    uint32_t v = 0;
    ASSERT_TRUE(fat.Entry(341, v));
    EXPECT_EQ(v, 342u);
    ASSERT_TRUE(fat.Entry(0x7FF, v));
    EXPECT_EQ(v, 0xFFFu);
}

TEST_F(FatChainTest, OtherFileSystemsAndMissingFat)
{
    UseTable(2, 4, {{5, 6}, {6, 0xFFFF}});
    // NTFS, lower-case fat16 and the empty name do not resolve to a FAT kind, so no chain is
    // produced, not even the first cluster.
    for (const char *name : {"NTFS", "fat16", ""}) {
        WorkingFileSystem = FileSystemKindOf(QString::fromLatin1(name));
        EXPECT_TRUE(Follow(5).empty()) << name;
    }
    WorkingFileSystem = FileSystemKind::Fat16;
    // A FAT at sector 0, or of 0 sectors, counts as no table: the walk yields only the first
    // cluster.
    WorkingGeometry.Fat1Lba = 0;
    EXPECT_EQ(Follow(5), Chain{5});
    WorkingGeometry.Fat1Lba = 8;
    WorkingGeometry.FatSectors = 0;
    EXPECT_EQ(Follow(5), Chain{5});
    // Appending keeps what the list held.
    WorkingGeometry.FatSectors = 4;
    // The chain is appended after the 77 already in the list.
    Chain c{77};
    FollowFatChain(c, 5, 0);
    EXPECT_EQ(c, (Chain{77, 5, 6}));
}

TEST_F(FatChainTest, NodeListForm)
{
    UseTable(4, 4, Linked(10, 40, 0x0FFFFFFF));
    IntList list;
    // The linked-list overload follows the same rules and the same 26-cluster cap, and its count
    // tracks the nodes.
    FollowFatChain(list, 10, FatDeletedDirectoryLimit);
    Chain got;
    for (IntListNode *n = list.head; n; n = n->next)
        got.push_back(uint32_t(n->value));
    EXPECT_EQ(got, Range(10, 26));
    EXPECT_EQ(list.count, 26u);
}

TEST_F(FatChainTest, FatSectorsAreReadOnceInBlocks)
{
    // A chain through every cluster of a 2,000-sector FAT32 table in shuffled order.
    const uint32_t fatSectors = 2000, entries = fatSectors * 128;
    // 2,000 sectors × 128 four-byte entries = 256,000 entries. Clusters 2 to 255,999 are linked in
    // shuffled order, so the walk jumps across every FAT sector.
    Chain order = Range(2, entries - 2);
    std::mt19937 rng(12345);
    std::shuffle(order.begin(), order.end(), rng);
    std::map<uint32_t, uint32_t> table;
    for (size_t i = 0; i + 1 < order.size(); ++i)
        table[order[i]] = order[i + 1];
    table[order.back()] = 0x0FFFFFFF;
    UseTable(4, fatSectors, table, 100);
    const FatCacheCounters before = FatCacheStatistics();
    EXPECT_EQ(Follow(order[0]), order);
    const FatCacheCounters after = FatCacheStatistics();
    // (2000 + 255) / 256 = 8: the FAT is read in blocks of 256 sectors, each read once, with no
    // single-sector reads.
    EXPECT_EQ(after.blockReads - before.blockReads, (fatSectors + 255) / 256);
    EXPECT_EQ(after.sectorReads, before.sectorReads);
    // A second walk is served from the cache; a dropped cache reads again.
    EXPECT_EQ(Follow(order[0]), order);
    EXPECT_EQ(FatCacheStatistics().blockReads, after.blockReads);
    // Empties the cache, so the next walk, from order[1], reads all 8 blocks again.
    DropFatCache();
    EXPECT_EQ(Follow(order[1]), Chain(order.begin() + 1, order.end()));
    EXPECT_EQ(FatCacheStatistics().blockReads - after.blockReads, (fatSectors + 255) / 256);

    // Several threads at once share the blocks and agree.
    DropFatCache();
    // The cache was just dropped, so the four threads load blocks concurrently. Each walk from
    // order[t × 1000] must yield the rest of the shuffled chain.
    std::vector<Chain> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { FollowFatChain(results[t], order[t * 1000], 0); });
    for (std::thread &t : threads)
        t.join();
    for (size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t], Chain(order.begin() + long(t * 1000), order.end()));
}

TEST_F(FatChainTest, UnreadableFatSectorEndsTheChain)
{
    // The image ends inside the second block of the FAT: FAT sectors 260 and up cannot be read.
    UseTable(4, 300, {{10, 33000}, {33000, 34000}, {34000, 35000}, {35000, 0x0FFFFFFF}}, 8, 8 + 260);
    const FatCacheCounters before = FatCacheStatistics();
    EXPECT_EQ(Follow(10), (Chain{10, 33000, 34000}));
    const FatCacheCounters after = FatCacheStatistics();
    // The first 256-sector block reads whole. The second fails and is retried one sector at a
    // time, giving 300 − 256 = 44 sector reads.
    EXPECT_EQ(after.blockReads - before.blockReads, 2u);
    EXPECT_EQ(after.sectorReads - before.sectorReads, 300u - 256u);
    FatTableReader reader(4, 8, 300);
    uint32_t v = 0;
    EXPECT_TRUE(reader.Entry(33000, v));
    EXPECT_EQ(v, 34000u);
    EXPECT_FALSE(reader.Entry(34000, v));
    // 300 × 128 is the first entry past the table.
    EXPECT_FALSE(reader.Entry(300 * 128, v));
}

TEST_F(FatChainTest, TableAboveTwoTebibytes)
{
    // 2^32 + 100 sectors of 512 bytes puts the FAT beyond 2 TiB, so its sector number must not be
    // cut to 32 bits.
    const uint64_t fatStart = (uint64_t(1) << 32) + 100;
    QByteArray fat(4 * 512, '\0');
    PutLe32(fat, 5 * 4, 6);
    PutLe32(fat, 6 * 4, 0x0FFFFFFF);
    const QString path = TempPath(QStringLiteral("far-fat.img"));
    QFile f(path);
    // The file is sized to hold the FAT plus 8 sectors, and only the FAT bytes are then written at
    // their offset.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(qint64((fatStart + 8) * 512)));
    f.close();
    ASSERT_TRUE(PatchFile(path, qint64(fatStart * 512), fat));
    UseImageSource(path, 0, 0, QStringLiteral("FAT32"));
    WorkingFileSystem = FileSystemKind::Fat32;
    WorkingGeometry.Fat1Lba = fatStart;
    WorkingGeometry.FatSectors = 4;
    WorkingGeometry.SectorsPerCluster = 8;
    WorkingGeometry.ClusterBaseLba = fatStart + 8;
    EXPECT_EQ(Follow(5), (Chain{5, 6}));
}

TEST_F(FatChainTest, RandomTablesGiveCleanChains)
{
    // A fixed seed makes any failing table repeat.
    std::mt19937 rng(777);
    for (unsigned width : {2u, 4u}) {
        for (int round = 0; round < 4; ++round) {
            const uint32_t fatSectors = 8;
            // 8 sectors give 2,048 FAT16 or 1,024 FAT32 entries.
            const uint32_t entries = fatSectors * 512 / width;
            std::map<uint32_t, uint32_t> table;
            for (uint32_t c = 0; c < entries; ++c) {
                const uint32_t r = rng();
                // Mostly links inside the table, some ends, free entries and wild values.
                switch (r % 8) {
                case 0: table[c] = width == 2 ? 0xFFFF : 0x0FFFFFFF; break;
                // Wild values: any 16 bits for FAT16 and up to 29 bits for FAT32, often past the
                // table or in the marker range.
                case 1: table[c] = width == 2 ? (r >> 3) & 0xFFFF : r >> 3; break;
                case 2: table[c] = 0; break;
                // Most entries link to a cluster inside the table, 2 to entries − 1.
                default: table[c] = 2 + (r >> 3) % (entries - 2); break;
                }
            }
            UseTable(width, fatSectors, table);
            const uint32_t end = FatClusterEnd();
            // No volume end is set, so the FAT size alone bounds the clusters.
            ASSERT_EQ(end, entries);
            // Starting clusters step by 3 up to past the table's end; odd ones use the
            // deleted-directory cap.
            for (uint32_t first = 0; first < entries + 4; first += 3) {
                const Chain c = Follow(first, (first & 1) ? FatDeletedDirectoryLimit : 0);
                ASSERT_FALSE(c.empty());
                EXPECT_EQ(c[0], first);
                // Clusters after the first are distinct and lie in 2 to end − 1, so at most end −
                // 2 of them follow the first.
                EXPECT_LE(c.size(), size_t(end - 2) + 1);
                std::set<uint32_t> seen(c.begin(), c.end());
                EXPECT_EQ(seen.size(), c.size()) << "a cluster repeats";
                for (size_t i = 1; i < c.size(); ++i) {
                    EXPECT_GE(c[i], 2u);
                    EXPECT_LT(c[i], end);
                    // Each link must match the table entry masked to 28 bits, which is how FAT32
                    // entries are read.
                    EXPECT_EQ(table[c[i - 1]] & 0x0FFFFFFF, c[i]);
                }
                if (first & 1) {
                    EXPECT_LE(c.size(), size_t(FatDeletedDirectoryClusters));
                }
            }
        }
    }
}

// An independent reading of a volume's FAT: the chain of a root directory entry.
const char *const ChainScript = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
bps = struct.unpack_from('<H', d, 11)[0]; spc = d[13]; res = struct.unpack_from('<H', d, 14)[0]; nf = d[16]
ent = struct.unpack_from('<H', d, 17)[0]; f16 = struct.unpack_from('<H', d, 22)[0]; f32 = struct.unpack_from('<I', d, 36)[0]
fat32 = f16 == 0
fsz = f32 if fat32 else f16
fat = d[res * bps:(res + fsz) * bps]
data = res + nf * fsz + (ent * 32 + bps - 1) // bps
def nxt(c):
    return struct.unpack_from('<I', fat, c * 4)[0] & 0x0FFFFFFF if fat32 else struct.unpack_from('<H', fat, c * 2)[0]
def chain(c):
    out = [c]
    while True:
        v = nxt(c)
        if v < 2 or v >= (0x0FFFFFF7 if fat32 else 0xFFF7):
            return out
        out.append(v)
        c = v
if fat32:
    root = b''.join(d[(data + (c - 2) * spc) * bps:(data + (c - 1) * spc) * bps] for c in chain(struct.unpack_from('<I', d, 44)[0]))
else:
    start = (res + nf * fsz) * bps
    root = d[start:start + ent * 32]
for want in sys.argv[2:]:
    for i in range(0, len(root), 32):
        e = root[i:i + 32]
        if e[0] == 0:
            print('-')
            break
        if e[11] != 0x0F and e[:11] == want.encode():
            c = struct.unpack_from('<H', e, 20)[0] << 16 | struct.unpack_from('<H', e, 26)[0]
            print(' '.join(map(str, chain(c))))
            break
)PY";

// Prefers /usr/bin/python3 and otherwise leaves the lookup to PATH.
QString Python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
}

TEST_F(FatChainTest, FragmentedFilesMatchAnIndependentReading)
{
    for (const char *tool : {"mkfs.fat", "mcopy", "mdel", "python3"})
        if (!ToolExists(QString::fromLatin1(tool)))
            GTEST_SKIP() << tool << " is not installed";
    // Created once and passed to every mcopy and mdel run.
    const QString home = TempPath(QStringLiteral("home"));
    QDir().mkpath(home);
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        const QString image = TempPath(QStringLiteral("frag%1.img").arg(bits));
        QFile f(image);
        // 20 MiB for FAT16 and 40 MiB for FAT32.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(bits == 16 ? 20 << 20 : 40 << 20));
        f.close();
        ASSERT_TRUE(RunTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QString::number(bits), image}).Ok());
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), bits == 16 ? QStringLiteral("FAT16") : QStringLiteral("FAT32"));
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        // Cluster size in bytes, used to size the files to whole clusters.
        const int cluster = int(SelectedGeometry.SectorsPerCluster) * 512;

        // Writes a file of exactly clusters clusters of 'x' and copies it into the root directory.
        auto put = [&](const QString &name, int clusters) {
            const QString src = TempPath(name);
            ASSERT_TRUE(WriteFileBytes(src, QByteArray(clusters * cluster, 'x')));
            const ToolResult r = RunTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, src, QStringLiteral("::/")}, home);
            ASSERT_TRUE(r.Ok()) << r.err.constData();
        };
        auto del = [&](const QString &name) {
            ASSERT_TRUE(RunTool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::/") + name}, home).Ok());
            if (bits == 32) {
                // Clear the next-free hint so the next file takes the lowest free clusters.
                const QByteArray boot = ReadFileAt(image, 0, 512);
                // The FSInfo sector number sits at 0x30 of the boot sector; setting its next-free
                // field at 0x1EC to 0xFFFFFFFF leaves no hint.
                const int fsinfo = uint8_t(boot[0x30]) | (uint8_t(boot[0x31]) << 8);
                ASSERT_TRUE(PatchFile(image, fsinfo * 512 + 0x1EC, QByteArray(4, char(0xFF))));
            }
        };
        // a(3), b(2), c(3), d(4) and g(1) fill clusters in order. Deleting b and d leaves holes of
        // 2 and 4, so e's 11 clusters take 2 + 4 and then 5 after g, making three pieces.
        put(QStringLiteral("a.bin"), 3);
        put(QStringLiteral("b.bin"), 2);
        put(QStringLiteral("c.bin"), 3);
        put(QStringLiteral("d.bin"), 4);
        put(QStringLiteral("g.bin"), 1);
        del(QStringLiteral("b.bin"));
        del(QStringLiteral("d.bin"));
        put(QStringLiteral("e.bin"), 11);

        // Selected again after the writes, so the geometry is loaded from the image as the tools
        // left it.
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), bits == 16 ? QStringLiteral("FAT16") : QStringLiteral("FAT32"));
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        WorkingGeometry = SelectedGeometry;
        WorkingFileSystem = SourceSelection.FileSystem;
        // Short names as stored in the directory: an 8-character base and a 3-character extension,
        // both padded with spaces.
        const QStringList shortNames = {QStringLiteral("E       BIN"), QStringLiteral("A       BIN"),
                                        QStringLiteral("C       BIN"), QStringLiteral("G       BIN")};
        // The script prints one line per name: the chain's clusters, or - if the directory ends
        // before the name is found.
        const ToolResult r = RunTool(Python(), QStringList{QStringLiteral("-c"), QString::fromLatin1(ChainScript), image} + shortNames);
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        ASSERT_EQ(lines.size(), shortNames.size());
        for (int k = 0; k < shortNames.size(); ++k) {
            const QString &shortName = shortNames[k];
            SCOPED_TRACE(shortName.toStdString());
            Chain expected;
            for (const QByteArray &n : lines[k].split(' '))
                if (n != "-")
                    expected.push_back(n.toUInt());
            // A - line leaves the list empty and fails here.
            ASSERT_FALSE(expected.empty());
            // The walk from the first cluster must match the independently read chain exactly.
            EXPECT_EQ(Follow(expected[0]), expected);
            if (shortName.startsWith(QLatin1Char('E'))) {
                EXPECT_EQ(expected.size(), 11u);
                int pieces = 1;
                for (size_t i = 1; i < expected.size(); ++i)
                    pieces += expected[i] != expected[i - 1] + 1;
                EXPECT_EQ(pieces, 3) << "e.bin should fill both holes and go on after g.bin";
            }
        }
    }
}

TEST_F(FatChainTest, FixtureChainsMatchTheirManifests)
{
    int checked = 0;
    for (const char *file : {"fat16.img", "fat16-large.img", "fat32.img"}) {
        const QString image = FixturePath(QString::fromLatin1(file));
        Manifest m;
        // An image or manifest that is not present is skipped; the test is skipped only when none
        // is checked.
        if (!QFile::exists(image) || !ReadManifest(image + QStringLiteral(".manifest.tsv"), m))
            continue;
        SCOPED_TRACE(file);
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), m.fileSystem);
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        WorkingGeometry = SelectedGeometry;
        WorkingFileSystem = FileSystemKindOf(m.fileSystem);
        for (const ManifestEntry &e : m.entries) {
            // Entries with extent - have no clusters to compare.
            if (e.extent == QLatin1String("-"))
                continue;
            SCOPED_TRACE(e.path.toStdString());
            ++checked;
            // e.id is the first cluster, and ExpandRanges turns the manifest's ranges into the
            // expected cluster list.
            EXPECT_EQ(Follow(e.id), ExpandRanges(e.extent));
        }
    }
    if (checked == 0)
        GTEST_SKIP() << "no FAT fixture images";
}

} // namespace
