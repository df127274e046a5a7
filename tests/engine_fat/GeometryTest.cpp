/*
 * Checks LoadFileSystemGeometry against independent readings of the same FAT and NTFS volumes:
 * fsck.fat and ntfsinfo output, fixture manifests, and hand-built or byte-patched images. Each
 * case makes an image with mkfs.fat or mkntfs, may embed it at a sector offset in a larger file
 * through Place, and points the loader at it with UseImageSource. It then calls
 * LoadFileSystemGeometry and compares the shared SelectedGeometry as a Describe string.
 * SelectedGeometry is often seeded with Sentinel first, so a load that succeeds must keep the
 * other file system's fields, while a refused load must reset it to a default VolumeGeometry.
 */
#include "support/FatTestSupport.h"
#include "engine/Geometry.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFile>

namespace {

// Comparing the whole geometry as one string makes a failing EXPECT_EQ print every field of both
// sides, not just the first that differs.
QString Describe(const VolumeGeometry &g)
{
    return QStringLiteral("mftrec=%1 idxrec=%2 mft=%3 mirr=%4 spc=%5 fat=%6 root=%7 rootsec=%8 res=%9 base=%10 "
                          "fat1=%11 fat2=%12")
        .arg(g.SectorsPerMftRecord).arg(g.SectorsPerIndexRecord).arg(g.MftLba).arg(g.MftMirrorLba)
        .arg(g.SectorsPerCluster).arg(g.FatSectors).arg(g.RootDirStart).arg(g.RootDirSectors)
        .arg(g.ReservedSectors).arg(g.ClusterBaseLba).arg(g.Fat1Lba).arg(g.Fat2Lba);
}

// Values a load must leave alone on the other file system.
VolumeGeometry Sentinel()
{
    // SectorsPerCluster and ClusterBaseLba keep their defaults because both FAT and NTFS loads set
    // them, so they cannot mark untouched fields. Every other field gets its own odd value, so two
    // fields swapped by a load would also show.
    VolumeGeometry g;
    g.SectorsPerMftRecord = 7;
    g.SectorsPerIndexRecord = 9;
    g.MftLba = 11;
    g.MftMirrorLba = 13;
    g.FatSectors = 15;
    g.RootDirStart = 17;
    g.RootDirSectors = 19;
    g.ReservedSectors = 21;
    g.Fat1Lba = 23;
    g.Fat2Lba = 25;
    return g;
}

class GeometryTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // GTEST_SKIP in SetUp skips the test body when any of the four tools is missing, since the
        // tests build images with them or take expected values from their output.
        for (const char *tool : {"mkfs.fat", "fsck.fat", "mkntfs", "ntfsinfo"})
            if (!ToolExists(QString::fromLatin1(tool)))
                GTEST_SKIP() << tool << " is not installed";
    }

    // Creates a zero-filled file of kib KiB and formats it in place with mkfs.fat -F bits plus the
    // extra options. The checks are EXPECTs, so the path is returned even when formatting failed,
    // and the later load check reports it.
    QString MakeFat(const QString &name, int bits, qint64 kib, const QStringList &extra = {})
    {
        const QString path = TempPath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(kib * 1024));
        f.close();
        const ToolResult r = RunTool(QStringLiteral("mkfs.fat"),
                                     QStringList{QStringLiteral("-F"), QString::number(bits)} + extra + QStringList{path});
        EXPECT_TRUE(r.Ok()) << r.err.constData();
        return path;
    }

    // The NTFS counterpart of MakeFat: mib is shifted by 20 bits into bytes, so 32 gives 33554432
    // bytes, and the volume gets 512-byte sectors and clusterBytes per cluster. NtfsExpected
    // relies on the 512-byte sector size.
    QString MakeNtfs(const QString &name, qint64 mib, int clusterBytes)
    {
        const QString path = TempPath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(mib << 20));
        f.close();
        const ToolResult r = RunTool(QStringLiteral("mkntfs"), {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"),
                                                                QStringLiteral("-s"), QStringLiteral("512"), QStringLiteral("-c"),
                                                                QString::number(clusterBytes), path});
        EXPECT_TRUE(r.Ok()) << r.err.constData();
        return path;
    }

    // The image placed at sector start of a larger sparse file; the range ends with the volume.
    QString Place(const QString &image, uint64_t start, uint64_t *last, const QString &suffix = QStringLiteral(".disk"))
    {
        // *last is start plus the image's sector count, e.g. a 24 MiB image (49152 sectors) at
        // 2048 gives 51200; callers pass it to UseImageSource as the range end. At start 0 the
        // image itself is used and no copy is made.
        const uint64_t sectors = uint64_t(QFileInfo(image).size()) / 512;
        *last = start + sectors;
        if (start == 0)
            return image;
        const QString target = image + suffix;
        // The embedded copy goes to image plus suffix, so the bare image stays usable for ntfsinfo
        // and for later Place calls. The end passed reaches 64 sectors past the volume, beyond the
        // range handed to the loader.
        EXPECT_TRUE(EmbedImage(image, target, start, start + sectors + 64));
        return target;
    }

    // Builds the expected NTFS geometry from ntfsinfo on the bare image, shifted by start. Byte
    // sizes are divided by 512 into sector counts and cluster numbers become LBAs; e.g. 4096-byte
    // clusters give spc 8, and an mft_lcn of 4 at start 2048 would give MftLba 2048 + 32 = 2080.
    // The FAT-only fields stay at their defaults.
    VolumeGeometry NtfsExpected(const QString &image, uint64_t start)
    {
        const QHash<QString, qint64> info = NtfsInfoValues(image);
        EXPECT_EQ(info.value("sector_size"), 512);
        VolumeGeometry g;
        const uint32_t spc = uint32_t(info.value("cluster_size") / 512);
        g.SectorsPerCluster = spc;
        g.SectorsPerMftRecord = uint32_t(info.value("mft_record_size") / 512);
        g.SectorsPerIndexRecord = uint32_t(info.value("index_block_size") / 512);
        g.MftLba = start + uint64_t(info.value("mft_lcn")) * spc;
        g.MftMirrorLba = start + uint64_t(info.value("mirror_lcn")) * spc;
        g.ClusterBaseLba = start;
        // A zero cluster size or mirror cluster would make the expectation itself meaningless, so
        // it is flagged here rather than as a loader mismatch.
        EXPECT_GT(spc, 0u);
        EXPECT_GT(info.value("mirror_lcn"), 0);
        return g;
    }

    // Returns ntfs with its six FAT-only fields taken from rest. With Sentinel() as rest, it
    // describes what an NTFS load should leave behind: its own values plus the untouched
    // sentinels.
    static VolumeGeometry WithFatFieldsOf(VolumeGeometry ntfs, const VolumeGeometry &rest)
    {
        ntfs.FatSectors = rest.FatSectors;
        ntfs.RootDirStart = rest.RootDirStart;
        ntfs.RootDirSectors = rest.RootDirSectors;
        ntfs.ReservedSectors = rest.ReservedSectors;
        ntfs.Fat1Lba = rest.Fat1Lba;
        ntfs.Fat2Lba = rest.Fat2Lba;
        return ntfs;
    }
    // The reverse of WithFatFieldsOf: the four NTFS-only fields come from rest, so a FAT load is
    // expected to keep those sentinels.
    static VolumeGeometry WithNtfsFieldsOf(VolumeGeometry fat, const VolumeGeometry &rest)
    {
        fat.SectorsPerMftRecord = rest.SectorsPerMftRecord;
        fat.SectorsPerIndexRecord = rest.SectorsPerIndexRecord;
        fat.MftLba = rest.MftLba;
        fat.MftMirrorLba = rest.MftMirrorLba;
        return fat;
    }
};

// One mkfs.fat volume. bits selects FAT16 or FAT32 and kib sets the image size. extra adds
// mkfs.fat options such as -s for sectors per cluster, -R for reserved sectors and -r for root
// entries. start is the sector at which Place embeds the volume.
struct FatCase {
    const char *label;
    int bits;
    qint64 kib;
    QStringList extra;
    uint64_t start;
};

TEST_F(GeometryTest, FatVolumesMatchFsck)
{
    // The cases vary cluster size, reserved sectors and root size, and put volumes at sectors 0,
    // 63 and 2048, so every computed LBA must include the partition start.
    const FatCase cases[] = {
        {"fat16", 16, 32768, {}, 0},
        {"fat16-s16-at2048", 16, 65536, {QStringLiteral("-s"), QStringLiteral("16")}, 2048},
        {"fat16-r1-at63", 16, 20480, {QStringLiteral("-R"), QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("224")}, 63},
        {"fat32-s1", 32, 70000, {QStringLiteral("-s"), QStringLiteral("1")}, 0},
        {"fat32-s2-at2048", 32, 70000, {QStringLiteral("-s"), QStringLiteral("2")}, 2048},
    };
    for (const FatCase &c : cases) {
        SCOPED_TRACE(c.label);
        const QString image = MakeFat(QString::fromLatin1(c.label) + QStringLiteral(".img"), c.bits, c.kib, c.extra);
        const QHash<QString, qint64> fsck = FsckFatValues(image);
        // Without these keys FatGeometryFromFsck would have nothing real to compare against, so
        // the whole test stops here rather than reporting a misleading mismatch.
        ASSERT_TRUE(fsck.contains("fat1_sector") && fsck.contains("data_sector")) << "fsck.fat gave no values";
        uint64_t last = 0;
        const QString disk = Place(image, c.start, &last);
        // The file-system name follows c.bits. FailedLoadsLeaveNoGeometryBehind shows that a name
        // not matching the volume makes the load fail.
        UseImageSource(disk, c.start, last, c.bits == 16 ? QStringLiteral("FAT16") : QStringLiteral("FAT32"));
        SelectedGeometry = Sentinel();
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        // The expectation is computed for the same start, so a loader that dropped the offset
        // would be off by c.start in every LBA.
        VolumeGeometry expected = WithNtfsFieldsOf(FatGeometryFromFsck(fsck, c.start, c.bits == 32), Sentinel());
        EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));
    }
}

// The geometry a fixture manifest's geo lines describe for the volume at sector start.
bool GeometryFromManifest(const Manifest &m, uint64_t start, VolumeGeometry *g)
{
    // Manifest geo values are strings, each parsed with toLongLong, so a missing or non-numeric
    // value becomes 0.
    QHash<QString, qint64> v;
    for (auto it = m.geo.begin(); it != m.geo.end(); ++it)
        v.insert(it.key(), it.value().toLongLong());
    if (m.fileSystem == QLatin1String("NTFS")) {
        // The manifest gives sectors per cluster directly, unlike ntfsinfo's cluster bytes. Record
        // sizes are still bytes divided by 512, and each LBA is start plus the cluster number
        // times spc.
        const uint32_t spc = uint32_t(v.value("sectors_per_cluster"));
        *g = VolumeGeometry();
        g->SectorsPerCluster = spc;
        g->SectorsPerMftRecord = uint32_t(v.value("mft_record_size") / 512);
        g->SectorsPerIndexRecord = uint32_t(v.value("index_record_size") / 512);
        g->MftLba = start + uint64_t(v.value("mft_lcn")) * spc;
        g->MftMirrorLba = start + uint64_t(v.value("mftmirr_lcn")) * spc;
        g->ClusterBaseLba = start;
        // A missing sectors_per_cluster reads as 0, and false then makes the caller skip the
        // volume instead of comparing against a geometry with no cluster size.
        return spc != 0;
    }
    // Any other file system has no expected geometry here, and the caller skips it.
    if (m.fileSystem != QLatin1String("FAT16") && m.fileSystem != QLatin1String("FAT32"))
        return false;
    *g = FatGeometryFromFsck(v, start, m.fileSystem == QLatin1String("FAT32"));
    // These check FatGeometryFromFsck's result against the manifest's own FAT2 and cluster-0
    // sectors, since the rest of the FAT expectation is derived by that helper rather than read
    // from the manifest.
    EXPECT_EQ(g->Fat2Lba, start + uint64_t(v.value("fat2_sector")));
    EXPECT_EQ(g->ClusterBaseLba, start + uint64_t(v.value("cluster0_sector")));
    return true;
}

TEST_F(GeometryTest, FixtureVolumesMatchTheirManifests)
{
    // Counts the volumes compared, so a run with no fixture images is reported as skipped rather
    // than passing with nothing checked.
    int checked = 0;
    // The volume images themselves, and the same volumes inside the disk images.
    for (const char *name : {"fat16.img", "fat16-large.img", "fat32.img", "ntfs-main.img", "ntfs-edit.img"}) {
        const QString image = FixturePath(QString::fromLatin1(name));
        Manifest m;
        VolumeGeometry expected;
        // Fixtures that are absent, have no manifest, or name a file system GeometryFromManifest
        // does not handle are skipped one at a time.
        if (!QFile::exists(image) || !ReadManifest(image + QStringLiteral(".manifest.tsv"), m)
            || !GeometryFromManifest(m, 0, &expected))
            continue;
        SCOPED_TRACE(name);
        ++checked;
        // The range end is the image's size in sectors, so the whole file is the volume.
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), m.fileSystem);
        // Reset to a default value rather than Sentinel, because the manifest expectation also
        // holds defaults in the other file system's fields.
        SelectedGeometry = VolumeGeometry();
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));
    }
    for (const char *name : {"disk-mbr.img", "disk-gpt.img", "disk-mbr-types.img"}) {
        const QString image = FixturePath(QString::fromLatin1(name));
        Manifest disk;
        if (!QFile::exists(image) || !ReadManifest(image + QStringLiteral(".manifest.tsv"), disk))
            continue;
        // Each partition's expected geometry comes from the manifest of its volume image, shifted
        // by the partition's start sector within the disk image.
        for (const ManifestPartition &p : disk.partitions) {
            Manifest volume;
            VolumeGeometry expected;
            // A manifest name of "-" marks a partition with no volume manifest.
            if (p.manifest == QLatin1String("-") || !ReadManifest(FixturePath(p.manifest), volume)
                || !GeometryFromManifest(volume, p.start, &expected))
                continue;
            SCOPED_TRACE(QStringLiteral("%1 at %2").arg(QString::fromLatin1(name)).arg(p.start).toStdString());
            ++checked;
            // The range is the partition's own extent, from start to start + sectors.
            UseImageSource(image, p.start, p.start + p.sectors, p.fileSystem);
            SelectedGeometry = VolumeGeometry();
            ASSERT_EQ(LoadFileSystemGeometry(), 1);
            EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));
            // The primary boot sector is the one read: a range starting one sector later holds none.
            UseImageSource(image, p.start + 1, p.start + p.sectors, p.fileSystem);
            EXPECT_EQ(LoadFileSystemGeometry(), 0);
        }
    }
    if (checked == 0)
        GTEST_SKIP() << "no fixture images in " << qPrintable(FixturePath(QString()));
}

// One mkntfs volume. clusterBytes goes to mkntfs -c, mib is the image size, and start is the
// sector Place embeds at. The 64 KiB clusters at sector 63 combine the largest cluster here with
// an unaligned start.
struct NtfsCase {
    const char *label;
    int clusterBytes;
    qint64 mib;
    uint64_t start;
};

TEST_F(GeometryTest, NtfsVolumesMatchNtfsinfo)
{
    const NtfsCase cases[] = {
        {"ntfs-4k", 4096, 32, 0},
        {"ntfs-512-at2048", 512, 24, 2048},
        {"ntfs-64k-at63", 65536, 64, 63},
    };
    for (const NtfsCase &c : cases) {
        SCOPED_TRACE(c.label);
        const QString image = MakeNtfs(QString::fromLatin1(c.label) + QStringLiteral(".img"), c.mib, c.clusterBytes);
        // The expectation is taken from the bare image before Place, with start added
        // arithmetically, since ntfsinfo reads the image on its own.
        const VolumeGeometry expected = WithFatFieldsOf(NtfsExpected(image, c.start), Sentinel());
        uint64_t last = 0;
        UseImageSource(Place(image, c.start, &last), c.start, last, QStringLiteral("NTFS"));
        SelectedGeometry = Sentinel();
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));
    }
}

TEST_F(GeometryTest, VolumesBeyondTwoTebibytes)
{
    // Sector numbers above 2^32 must survive every step of the load.
    const uint64_t start = (uint64_t(1) << 32) + 2048;
    // start is 2^32 + 2048 = 4294969344 sectors, a byte offset just over 2 TiB. A sector number
    // cut to 32 bits would land at sector 2048 instead.
    const QString fat = MakeFat(QStringLiteral("far32.img"), 32, 70000, {QStringLiteral("-s"), QStringLiteral("1")});
    // Both Place calls reuse last, and each call overwrites it with the end of the new volume.
    uint64_t last = 0;
    UseImageSource(Place(fat, start, &last), start, last, QStringLiteral("FAT32"));
    SelectedGeometry = VolumeGeometry();
    ASSERT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(Describe(SelectedGeometry), Describe(FatGeometryFromFsck(FsckFatValues(fat), start, true)));

    const QString ntfs = MakeNtfs(QStringLiteral("far.ntfs"), 16, 4096);
    // As in NtfsVolumesMatchNtfsinfo, ntfsinfo reads the bare image and start is added
    // arithmetically.
    const VolumeGeometry expected = NtfsExpected(ntfs, start);
    UseImageSource(Place(ntfs, start, &last), start, last, QStringLiteral("NTFS"));
    SelectedGeometry = VolumeGeometry();
    ASSERT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));

    // With the primary boot sector gone, the backup in the partition's last sector serves.
    const QString damaged = Place(ntfs, start, &last, QStringLiteral(".damaged"));
    // The damaged copy is its own file, named with the .damaged suffix, so the intact embedded
    // copy is untouched. start * 512 is the primary's byte offset, over 2 TiB, computed in 64
    // bits.
    ASSERT_TRUE(PatchFile(damaged, qint64(start * 512), QByteArray(512, '\0')));
    // The range ends with the volume, so the range's last sector is the backup boot sector, and
    // the geometry must still equal expected.
    UseImageSource(damaged, start, last, QStringLiteral("NTFS"));
    SelectedGeometry = VolumeGeometry();
    ASSERT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));
}

TEST_F(GeometryTest, Fat16RemovableMediaLoadsAndMissingSignatureIsRejected)
{
    // Media byte 0xF0: both FATs begin with it.
    const QString removable = MakeFat(QStringLiteral("f0.img"), 16, 20480, {QStringLiteral("-M"), QStringLiteral("0xF0")});
    // Offset 0x15 of a FAT boot sector is the media descriptor. This confirms mkfs.fat applied -M
    // before the loader is tested.
    ASSERT_EQ(uint8_t(ReadFileAt(removable, 0x15, 1).at(0)), 0xF0);
    // 40960 sectors is the full size of the 20480 KiB image.
    UseImageSource(removable, 0, 40960, QStringLiteral("FAT16"));
    SelectedGeometry = Sentinel();
    EXPECT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(Describe(SelectedGeometry), Describe(WithNtfsFieldsOf(FatGeometryFromFsck(FsckFatValues(removable), 0, false),
                                                                    Sentinel())));

    const QString unsigned16 = MakeFat(QStringLiteral("nosig.img"), 16, 20480);
    // Zeroes the 0x55AA boot signature at offset 0x1FE of an otherwise normal FAT16 volume.
    ASSERT_TRUE(PatchFile(unsigned16, 0x1FE, QByteArray(2, '\0')));
    UseImageSource(unsigned16, 0, 40960, QStringLiteral("FAT16"));
    SelectedGeometry = Sentinel();
    EXPECT_EQ(LoadFileSystemGeometry(), 0);
    // A refused load resets SelectedGeometry to default values, wiping the sentinels too. A
    // successful load keeps the other file system's fields instead.
    EXPECT_EQ(Describe(SelectedGeometry), Describe(VolumeGeometry()));
}

TEST_F(GeometryTest, Fat32BackupBootSector)
{
    // Each case picks the damage to apply, and result is the expected return value. On success the
    // geometry must equal the undamaged one, whichever boot sector supplied it.
    struct Damage {
        const char *label;
        bool zeroPrimary;
        bool corruptPrimaryFatSize;   // signature intact, FAT2 check fails
        bool zeroBackup;
        int result;
        bool damageFat2 = false;   // FAT2's first sector overwritten
    };
    // A zeroed or inconsistent primary is recovered from the backup and fails only when the backup
    // is zeroed too. Damage to FAT2's first sector changes no outcome here: each such case loads
    // or fails just as its boot-sector damage alone would.
    const Damage cases[] = {
        {"primary zeroed", true, false, false, 1},
        {"primary points at no FAT2", false, true, false, 1},
        {"both damaged", true, false, true, 0},
        {"bad FAT size, no backup", false, true, true, 0},
        {"FAT2's first sector damaged", false, false, false, 1, true},
        {"FAT2's first sector damaged, no backup", false, false, true, 1, true},
        {"FAT2's first sector damaged, bad FAT size in the primary", false, true, false, 1, true},
        {"FAT2's first sector damaged, bad FAT size, no backup", false, true, true, 0, true},
    };
    const QString pristine = MakeFat(QStringLiteral("bk32.img"), 32, 34000, {QStringLiteral("-s"), QStringLiteral("1")});
    // Expected values come from fsck.fat on the pristine image, and each case then patches a fresh
    // byte copy of it.
    const VolumeGeometry expected = FatGeometryFromFsck(FsckFatValues(pristine), 0, true);
    const QByteArray original = ReadFileBytes(pristine);
    int n = 0;
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.label);
        const QString image = TempPath(QStringLiteral("bk32-damaged-%1.img").arg(++n));
        ASSERT_TRUE(WriteFileBytes(image, original));
        if (d.zeroPrimary) {
            ASSERT_TRUE(PatchFile(image, 0, QByteArray(512, '\0')));
        }
        if (d.corruptPrimaryFatSize) {
            QByteArray v(4, '\0');
            // Offset 0x24 holds the 32-bit sectors-per-FAT field of a FAT32 boot sector. Adding 3
            // moves the computed FAT2 start three sectors past the real one while the signature
            // stays intact.
            PutLe32(v, 0, expected.FatSectors + 3);
            ASSERT_TRUE(PatchFile(image, 0x24, v));
        }
        if (d.zeroBackup) {
            // The backup boot sector is taken to be sector 6, where mkfs.fat usually writes it.
            ASSERT_TRUE(PatchFile(image, 6 * 512, QByteArray(512, '\0')));
        }
        if (d.damageFat2) {
            // Filled with 0x5A rather than zeros, so FAT2's first bytes do not hold the media
            // byte.
            ASSERT_TRUE(PatchFile(image, qint64(expected.Fat2Lba) * 512, QByteArray(512, '\x5A')));
        }
        UseImageSource(image, 0, uint64_t(original.size() / 512), QStringLiteral("FAT32"));
        SelectedGeometry = Sentinel();
        EXPECT_EQ(LoadFileSystemGeometry(), d.result);
        if (d.result) {
            EXPECT_EQ(Describe(SelectedGeometry), Describe(WithNtfsFieldsOf(expected, Sentinel())));
        } else {
            EXPECT_EQ(Describe(SelectedGeometry), Describe(VolumeGeometry()));
        }
    }
}

TEST_F(GeometryTest, Fat32SectorsPerFatAbove65535)
{
    // A boot sector of a real volume with a 70,000-sector FAT, and the FAT2 media byte where
    // the full 32-bit size puts it (a 16-bit size would look at sector 32 + 4,464).
    const QString small = MakeFat(QStringLiteral("src32.img"), 32, 70000, {QStringLiteral("-s"), QStringLiteral("1")});
    // A boot sector from a real FAT32 volume, patched to 4 sectors per cluster at 0x0D, 32
    // reserved sectors at 0x0E and 70000 sectors per FAT at 0x24.
    QByteArray boot = ReadFileAt(small, 0, 512);
    boot[0x0D] = 4;
    const uint32_t fat = 70000, reserved = 32;
    PutLe16(boot, 0x0E, reserved);
    PutLe32(boot, 0x24, fat);
    const QString image = TempPath(QStringLiteral("bigfat.img"));
    QFile f(image);
    // The file holds the reserved sectors, both FATs and 4096 more sectors: (32 + 140000 + 4096) *
    // 512 bytes, all zero until patched.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(qint64(reserved + 2 * fat + 4096) * 512));
    f.close();
    ASSERT_TRUE(PatchFile(image, 0, boot));
    // Only FAT2 gets media bytes, at sector 32 + 70000 = 70032. FAT1 stays zero, so the load can
    // succeed only if FAT2 is found at the full 32-bit offset.
    ASSERT_TRUE(PatchFile(image, qint64(reserved + fat) * 512, QByteArray("\xF8\xFF\xFF\x0F", 4)));
    UseImageSource(image, 0, 0, QStringLiteral("FAT32"));
    ASSERT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(SelectedGeometry.FatSectors, fat);
    EXPECT_EQ(SelectedGeometry.Fat1Lba, reserved);
    EXPECT_EQ(SelectedGeometry.Fat2Lba, uint64_t(reserved + fat));
    // Clusters are numbered from 2, so the base is the data start minus two clusters: 32 + 140000
    // - 2 * 4 = 140024.
    EXPECT_EQ(SelectedGeometry.ClusterBaseLba, uint64_t(reserved) + 2 * uint64_t(fat) - 2 * 4);
    EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 4u);
}

TEST_F(GeometryTest, NtfsBootSectorChecks)
{
    const QString pristine = MakeNtfs(QStringLiteral("chk.ntfs"), 32, 4096);
    const VolumeGeometry expected = NtfsExpected(pristine, 0);
    // 4096-byte clusters over 512-byte sectors give 8 sectors per cluster, which the 0x01-at-0x40
    // case relies on.
    ASSERT_EQ(expected.SectorsPerCluster, 8u);
    const QByteArray original = ReadFileBytes(pristine);
    const qint64 backup = original.size() - 512;
    ASSERT_EQ(original.mid(0, 512), original.mid(backup, 512)) << "mkntfs puts the backup in the last sector";

    // offset is the byte patched within a boot sector, primary and backup choose which copies get
    // value, result is the expected return, and mftRecordSectors is the expected
    // SectorsPerMftRecord.
    struct Patch {
        const char *label;
        int offset;
        QByteArray value;
        bool primary, backup;
        int result;
        uint32_t mftRecordSectors;
    };
    const QByteArray one("\x01\0\0\0", 4), two("\x02\0\0\0", 4), spc3("\x03", 1);
    // Offset 0x40 holds clusters per MFT record. A negative byte such as 0xF6 (-10) means 2^10 =
    // 1024 bytes, or 2 sectors. 0x01 means one cluster, or 8 sectors. 0x02 means 8192 bytes and is
    // refused. Where only the primary is bad, the backup supplies the 2 sectors the table expects.
    const Patch cases[] = {
        {"0xF6 at 0x40", 0x40, QByteArray("\xF6\0\0\0", 4), true, true, 1, 2},
        {"0x01 at 0x40 with 8 sectors per cluster", 0x40, one, true, true, 1, 8},
        {"0x02 at 0x40 in the primary, backup intact", 0x40, two, true, false, 1, 2},
        {"0x02 at 0x40 in both copies", 0x40, two, true, true, 0, 0},
        {"3 sectors per cluster in the primary", 0x0D, spc3, true, false, 1, 2},
        {"3 sectors per cluster in both", 0x0D, spc3, true, true, 0, 0},
        {"primary without signature", 0x1FE, QByteArray(2, '\0'), true, false, 1, 2},
        {"no signature anywhere", 0x1FE, QByteArray(2, '\0'), true, true, 0, 0},
    };
    int n = 0;
    for (const Patch &p : cases) {
        SCOPED_TRACE(p.label);
        const QString image = TempPath(QStringLiteral("chk-patched-%1.ntfs").arg(++n));
        ASSERT_TRUE(WriteFileBytes(image, original));
        if (p.primary) {
            ASSERT_TRUE(PatchFile(image, p.offset, p.value));
        }
        if (p.backup) {
            ASSERT_TRUE(PatchFile(image, backup + p.offset, p.value));
        }
        UseImageSource(image, 0, uint64_t(original.size() / 512), QStringLiteral("NTFS"));
        SelectedGeometry = Sentinel();
        // ASSERT rather than EXPECT, since a wrong result makes the geometry check below
        // meaningless.
        ASSERT_EQ(LoadFileSystemGeometry(), p.result);
        if (p.result) {
            VolumeGeometry want = WithFatFieldsOf(expected, Sentinel());
            // Only SectorsPerMftRecord varies between cases, and everything else must match
            // ntfsinfo.
            want.SectorsPerMftRecord = p.mftRecordSectors;
            EXPECT_EQ(Describe(SelectedGeometry), Describe(want));
        } else {
            EXPECT_EQ(Describe(SelectedGeometry), Describe(VolumeGeometry()));
        }
    }
}

TEST_F(GeometryTest, NtfsBackupIsThePartitionsLastSector)
{
    const QString image = MakeNtfs(QStringLiteral("last.ntfs"), 16, 4096);
    const VolumeGeometry expected = NtfsExpected(image, 0);
    const uint64_t sectors = uint64_t(QFileInfo(image).size() / 512);
    ASSERT_TRUE(PatchFile(image, 0, QByteArray(512, '\0')));
    UseImageSource(image, 0, sectors, QStringLiteral("NTFS"));
    ASSERT_EQ(LoadFileSystemGeometry(), 1);
    EXPECT_EQ(Describe(SelectedGeometry), Describe(expected));
    // A range one sector longer has its last sector past the volume: no backup there.
    UseImageSource(image, 0, sectors + 1, QStringLiteral("NTFS"));
    EXPECT_EQ(LoadFileSystemGeometry(), 0);
}

TEST_F(GeometryTest, NtfsMftAndMirror)
{
    const QString pristine = MakeNtfs(QStringLiteral("mft.ntfs"), 32, 4096);
    const VolumeGeometry expected = NtfsExpected(pristine, 0);
    const QByteArray original = ReadFileBytes(pristine);
    // Both LBAs must begin with a FILE record in the pristine image; otherwise zeroing them would
    // test nothing.
    ASSERT_EQ(original.mid(qint64(expected.MftLba) * 512, 4), QByteArray("FILE"));
    ASSERT_EQ(original.mid(qint64(expected.MftMirrorLba) * 512, 4), QByteArray("FILE"));
    struct Case {
        const char *label;
        bool zeroMft, zeroMirror;
        int result;
    };
    // With one copy unreadable the volume still loads, and the geometry reports 0 for the LBA that
    // lost its FILE record; with both gone the load fails.
    const Case cases[] = {
        {"$MFT unreadable, mirror intact", true, false, 1},
        {"mirror unreadable", false, true, 1},
        {"both gone", true, true, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString image = TempPath(QStringLiteral("mft-patched-%1.ntfs").arg(++n));
        ASSERT_TRUE(WriteFileBytes(image, original));
        if (c.zeroMft) {
            ASSERT_TRUE(PatchFile(image, qint64(expected.MftLba) * 512, QByteArray(512, '\0')));
        }
        if (c.zeroMirror) {
            ASSERT_TRUE(PatchFile(image, qint64(expected.MftMirrorLba) * 512, QByteArray(512, '\0')));
        }
        UseImageSource(image, 0, uint64_t(original.size() / 512), QStringLiteral("NTFS"));
        SelectedGeometry = Sentinel();
        ASSERT_EQ(LoadFileSystemGeometry(), c.result);
        if (c.result) {
            VolumeGeometry want = WithFatFieldsOf(expected, Sentinel());
            if (c.zeroMft)
                want.MftLba = 0;
            if (c.zeroMirror)
                want.MftMirrorLba = 0;
            EXPECT_EQ(Describe(SelectedGeometry), Describe(want));
        } else {
            EXPECT_EQ(Describe(SelectedGeometry), Describe(VolumeGeometry()));
        }
    }
}

// An NTFS volume that cannot be read names its reason: what its boot sector gives, or where its
// $MFT lies; a copy that is sound still loads.
TEST_F(GeometryTest, NtfsRefusalsNameTheirReason)
{
    const QString pristine = MakeNtfs(QStringLiteral("why.ntfs"), 32, 4096);
    const VolumeGeometry expected = NtfsExpected(pristine, 0);
    const QByteArray original = ReadFileBytes(pristine);
    const qint64 backup = original.size() - 512;
    // Little-endian encoder for patch values that keeps the low bytes of v, e.g. le(4096, 2) gives
    // bytes 00 10.
    const auto le = [](uint64_t v, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out.append(char((v >> (8 * i)) & 0xFF));
        return out;
    };
    struct Case {
        const char *label;
        int offset;   // -1: the first sector of the $MFT and of its mirror zeroed
        QByteArray value;
        bool backupToo;
        bool loads;
        const char *reason;
    };
    // Patches go to both boot sectors unless backupToo is false, so the backup cannot mask them.
    // 0xF3 at 0x0D is read as a shift: 2^13 = 8192 sectors, or 4 MiB. Two clusters per record are
    // 2 * 8 * 512 = 8192 bytes. Offsets 0x30 and 0x38 hold the $MFT and mirror cluster numbers. An
    // empty reason expects no refusal text, even for the failing no-signature case.
    const Case cases[] = {
        {"as made", 0x0D, le(8, 1), true, true, ""},
        {"3 sectors per cluster", 0x0D, le(3, 1), true, false,
         "Its boot sector gives 3 sectors per cluster; an NTFS cluster is a power of two sectors of at most 2 MiB."},
        {"4 MiB clusters", 0x0D, le(0xF3, 1), true, false,
         "Its boot sector gives 8192 sectors per cluster; an NTFS cluster is a power of two sectors of at most 2 MiB."},
        {"MFT records of two clusters", 0x40, le(2, 1), true, false,
         "Its boot sector gives MFT records of 8192 bytes; an NTFS volume has records of 512, 1024, 2048, 3072 or "
         "4096 bytes in whole sectors."},
        {"4096-byte sectors", 0x0B, le(4096, 2), true, false,
         "The volume has 4096-byte sectors and the source is read in 512-byte sectors."},
        {"4096-byte sectors in the primary only", 0x0B, le(4096, 2), false, true, ""},
        {"768-byte sectors", 0x0B, le(768, 2), true, false,
         "Its boot sector gives 768 bytes per sector; an NTFS volume has 512, 1024, 2048 or 4096."},
        {"$MFT and mirror past the volume", 0x30, le(0x7FFFFFFF, 8) + le(0x7FFFFFFF, 8), true, false,
         "Its boot sector places the $MFT at cluster 2147483647, outside the volume."},
        {"no FILE record at the $MFT or its mirror", -1, QByteArray(), false, false,
         "Neither its $MFT nor its $MFTMirr begins with a FILE record."},
        {"no signature anywhere", 0x1FE, QByteArray(2, '\0'), true, false, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString image = TempPath(QStringLiteral("why-patched-%1.ntfs").arg(++n));
        ASSERT_TRUE(WriteFileBytes(image, original));
        if (c.offset >= 0) {
            ASSERT_TRUE(PatchFile(image, c.offset, c.value));
            if (c.backupToo) {
                ASSERT_TRUE(PatchFile(image, backup + c.offset, c.value));
            }
        } else {
            ASSERT_TRUE(PatchFile(image, qint64(expected.MftLba) * 512, QByteArray(512, '\0')));
            ASSERT_TRUE(PatchFile(image, qint64(expected.MftMirrorLba) * 512, QByteArray(512, '\0')));
        }
        UseImageSource(image, 0, uint64_t(original.size() / 512), QStringLiteral("NTFS"));
        // EXPECT rather than ASSERT, so the refusal text is still compared when the result is
        // wrong.
        EXPECT_EQ(LoadFileSystemGeometry(), c.loads ? 1 : 0);
        // The cases with empty reasons that follow failing cases show that a successful load
        // clears the previous refusal text.
        EXPECT_EQ(FileSystemGeometryRefusal(), QString::fromLatin1(c.reason));
        if (c.loads) {
            EXPECT_EQ(SelectedGeometry.MftLba, expected.MftLba);
        }
    }
}

// A FAT whose first entry lost the media byte loads with a warning when the rest of it checks
// out; the formatted scan, which needs no FAT, takes a volume from its boot sector alone.
TEST_F(GeometryTest, AFirstFatEntryWithoutTheMediaByte)
{
    // damage picks what is overwritten in both FATs, formatted turns on the formatted scan for
    // this load, result is the expected return, and warned says whether the damaged-entry warning
    // is expected.
    struct Case {
        const char *label;
        int bits;
        qint64 kib;
        int damage;   // 0: entry 0 of both FATs; 1: entries 0 and 1 of both; 2: both FATs zeroed
        bool formatted;
        int result;
        bool warned;
    };
    // Damage to entry 0 alone loads with a warning at every FAT width. Losing entry 1 too, or
    // zeroing both FATs, is refused unless the formatted scan is on, and then the volume loads
    // without a warning.
    const Case cases[] = {
        {"FAT12", 12, 2048, 0, false, 1, true},
        {"FAT16", 16, 20000, 0, false, 1, true},
        {"FAT32", 32, 34000, 0, false, 1, true},
        {"FAT32, entry 1 gone too", 32, 34000, 1, false, 0, false},
        {"FAT16, entry 1 gone too", 16, 20000, 1, false, 0, false},
        {"FAT32, FATs zeroed", 32, 34000, 2, false, 0, false},
        {"FAT32, FATs zeroed, formatted scan", 32, 34000, 2, true, 1, false},
        {"FAT16, FATs zeroed, formatted scan", 16, 20000, 2, true, 1, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString image = MakeFat(QStringLiteral("media-%1.img").arg(++n), c.bits, c.kib,
                                      {QStringLiteral("-s"), QStringLiteral("1")});
        const VolumeGeometry expected = FatGeometryFromFsck(FsckFatValues(image), 0, c.bits == 32);
        // Entry 0 as FF bytes; entry 1 zeroed as well (FAT12: both in three bytes).
        const int width = c.bits == 32 ? 4 : 2;
        // Both FATs are patched the same way, with FAT2 found at Fat1Lba + FatSectors.
        for (uint64_t fat : {expected.Fat1Lba, expected.Fat1Lba + expected.FatSectors}) {
            const qint64 at = qint64(fat) * 512;
            if (c.damage == 2)
                ASSERT_TRUE(PatchFile(image, at, QByteArray(qint64(expected.FatSectors) * 512, '\0')));
            else if (c.bits == 12)
                ASSERT_TRUE(PatchFile(image, at, c.damage ? QByteArray(3, '\0') : QByteArray(1, '\xFF')));
            else if (c.damage)
                ASSERT_TRUE(PatchFile(image, at, QByteArray(2 * width, '\0')));
            else
                ASSERT_TRUE(PatchFile(image, at, QByteArray(width, '\xFF')));
        }
        // kib * 2 converts KiB to 512-byte sectors, e.g. 20000 KiB gives 40000. The name is built
        // from bits, so the FAT12 images load as "FAT12".
        UseImageSource(image, 0, uint64_t(c.kib * 2), QStringLiteral("FAT") + QString::number(c.bits));
        // WizardModes is shared state. It is set only around this load and put back to 0 at once,
        // so later cases and tests run without the formatted scan.
        WizardModes.FormattedMode = c.formatted ? 1 : 0;
        EXPECT_EQ(LoadFileSystemGeometry(), c.result);
        WizardModes.FormattedMode = 0;
        if (c.result) {
            EXPECT_EQ(SelectedGeometry.Fat1Lba, expected.Fat1Lba);
            EXPECT_EQ(SelectedGeometry.FatSectors, expected.FatSectors);
            EXPECT_EQ(SelectedGeometry.ClusterBaseLba, expected.ClusterBaseLba);
            EXPECT_EQ(SelectedGeometry.RootDirStart, expected.RootDirStart);
        } else {
            // Every refused case here expects this text, including zeroed FATs without the
            // formatted scan.
            EXPECT_EQ(FileSystemGeometryRefusal(),
                      QStringLiteral("Neither of its FATs begins with the media byte of its boot sector."));
        }
        if (c.warned)
            EXPECT_EQ(FileSystemGeometryWarning(),
                      QStringLiteral("Its first FAT entry is damaged: it does not hold the media byte of its boot "
                                     "sector. The rest of its FATs checks out and is read."));
        else
            EXPECT_TRUE(FileSystemGeometryWarning().isEmpty());
    }
}

TEST_F(GeometryTest, FailedLoadsLeaveNoGeometryBehind)
{
    const QString fat32 = MakeFat(QStringLiteral("ok32.img"), 32, 70000);
    const QString blank = TempPath(QStringLiteral("blank.img"));
    // 1 MiB of zeros holds no boot sector for any file system.
    ASSERT_TRUE(WriteFileBytes(blank, QByteArray(1 << 20, '\0')));
    struct Case {
        const char *label;
        const QString *image;
        QString fileSystem;
    };
    // A FAT32 volume named as FAT12, in lower case, with an unknown or empty name, or read as NTFS
    // must fail, as must a blank disk under any name and an image that does not exist.
    const Case cases[] = {
        {"FAT12", &fat32, QStringLiteral("FAT12")},
        {"lower case", &fat32, QStringLiteral("fat32")},
        {"unknown", &fat32, QStringLiteral("UNKNOWN")},
        {"empty name", &fat32, QString()},
        {"FAT32 on a blank disk", &blank, QStringLiteral("FAT32")},
        {"FAT16 on a blank disk", &blank, QStringLiteral("FAT16")},
        {"NTFS on a blank disk", &blank, QStringLiteral("NTFS")},
        {"NTFS on a FAT32 volume", &fat32, QStringLiteral("NTFS")},
        {"missing image", nullptr, QStringLiteral("FAT32")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case first does a good FAT32 load (70000 KiB is 140000 sectors), so
        // SelectedGeometry holds real values that the failed load must then clear.
        UseImageSource(fat32, 0, 140000, QStringLiteral("FAT32"));
        ASSERT_EQ(LoadFileSystemGeometry(), 1);
        ASSERT_NE(SelectedGeometry.SectorsPerCluster, 0u);
        // The missing-image case uses a TempPath name for a file that is never created.
        UseImageSource(c.image ? *c.image : TempPath(QStringLiteral("nowhere.img")), 0, 2048, c.fileSystem);
        EXPECT_EQ(LoadFileSystemGeometry(), 0);
        EXPECT_EQ(Describe(SelectedGeometry), Describe(VolumeGeometry()));
    }
}

} // namespace
