/*
 * Tests the per-drive geometry cache: the values kept in named "DiskN" slots for slots 0 to 25,
 * the rebuild by CachePhysicalDiskGeometry, the image slot added by RegisterImageSlot, and the
 * helpers underneath. Each test maps physical drive names to sparse image files with
 * SetDeviceOverride, and may give them removable flags and model text through a fake sys-block
 * folder. It then rebuilds the cache and reads the values back through ReadGeometryValue. Some
 * tests also read partitions or sectors through the same overrides, tying the cache to the table
 * reader and the image source.
 */
#include "DiskImages.h"
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "engine/PartitionTable.h"
#include "platform/DeviceMap.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "support/TestSupport.h"

#include <QDir>

namespace {
QString driveName(int n)
{
    // Drive names use the Windows device form, and the overrides are keyed by these names.
    return QStringLiteral("\\\\.\\PhysicalDrive%1").arg(n);
}

class GeometryCacheTest : public StateTest {
protected:
    // A /sys/block stand-in for an image file: removable flag and model text.
    void FakeSysEntry(const QString &file, const QByteArray &removable, const QByteArray &model)
    {
        // The entry folder takes the image's file name; the stick test below expects removable
        // media only for the drive whose image carries an entry.
        const QString entry = TempPath("sys/") + file;
        ASSERT_TRUE(WriteFileBytes(entry + "/removable", removable));
        // A null model leaves out the model file, while an empty but non-null array writes an
        // empty one.
        if (!model.isNull()) {
            ASSERT_TRUE(WriteFileBytes(entry + "/device/model", model));
        }
        SetSysBlockFolder(TempPath("sys"));
    }
    QString Disk(const QString &name, uint64_t bytes)
    {
        const QString path = TempPath(name);
        EXPECT_TRUE(MakeSparseFile(path, bytes));
        return path;
    }
    QString Value(GeometryValue which, int slot) { return ReadGeometryValue(which, slot); }
};

TEST_F(GeometryCacheTest, CacheHoldsTheOverriddenDrivesOnly)
{
    // 64 MiB is 131072 sectors, and 131072 / 16065 (255 heads times 63 sectors) rounds down to the
    // 8 cylinders expected below.
    SetDeviceOverride(driveName(0), Disk("disk0.img", 64 << 20));
    SetDeviceOverride(driveName(2), Disk("stick.img", (uint64_t(3) << 40) + 4096));
    // Drive 10 is mapped, yet the rows below expect no Disk10 values, and the count of two slots
    // confirms it.
    SetDeviceOverride(driveName(10), Disk("disk10.img", 8 << 20));
    FakeSysEntry("stick.img", "1\n", "  Blank  \n");
    // Values of an older run.
    WriteRegistryString("QeltGeometry", "Disk7", "HDD");
    WriteRegistryString("QeltGeometry\\Model", "Disk5", "old");
    WriteRegistryString("QeltGeometry\\BytesPerSector", "Disk0", "4096");

    EXPECT_EQ(CachePhysicalDiskGeometry(), 1);

    const int64_t big = (int64_t(3) << 40) + 4096;
    struct Row {
        GeometryValue which;
        const char *disk0;
        QString disk2;
    };
    const Row rows[] = {
        {GeometryValue::Root, "HDD", "ZIP"},
        {GeometryValue::MediaType, "Fixed hard disk media", "Removable media other than floppy"},
        {GeometryValue::Cylinder, "8", QString::number(int32_t(uint32_t(big / 512 / 16065)))},
        {GeometryValue::Head, "255", "255"},
        {GeometryValue::SectorsPerTrack, "63", "63"},
        {GeometryValue::Size, "67108864", QString::number(big)},
        {GeometryValue::Model, "", "  Blank  "},
        {GeometryValue::BytesPerSector, "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(int(r.which));
        EXPECT_EQ(Value(r.which, 0), r.disk0);
        EXPECT_EQ(Value(r.which, 2), r.disk2);
        // Slot 1 had no override, so each of its values is empty.
        EXPECT_EQ(Value(r.which, 1), "");
        EXPECT_EQ(ReadGeometryValue(r.which, "Disk10"), "");
    }
    EXPECT_EQ(ReadGeometrySize("Disk2"), big);
    EXPECT_EQ(Value(GeometryValue::Root, 7), "");
    EXPECT_EQ(Value(GeometryValue::Model, 5), "");
    EXPECT_EQ(CountGeometrySlots(), 2);
    EXPECT_EQ(HighestGeometrySlot(), 2);
}

TEST_F(GeometryCacheTest, ListedDisksGetTheirPartitions)
{
    NV_REQUIRE_TOOLS("sfdisk", "mkfs.fat");
    const QString disk = Disk("disk0.img", 32 << 20);
    // One DOS partition of type 6 at sector 2048, 8192 sectors long; the FAT16 volume is then
    // written into exactly that range.
    ASSERT_TRUE(RunTool("sfdisk", {"-q", disk}, "label: dos\nstart=2048, size=8192, type=6\n"));
    ASSERT_TRUE(FormatVolume(disk, Volume::Fat16, 2048, 8192));
    const QString bare = Disk("disk1.img", 40 << 20);
    // The second disk has no partition table: a FAT32 volume fills all 81920 sectors (40 MiB) from
    // sector 0.
    ASSERT_TRUE(FormatVolume(bare, Volume::Fat32, 0, 81920));
    SetDeviceOverride(driveName(0), disk);
    SetDeviceOverride(driveName(1), bare);
    SetDeviceOverride(driveName(2), Disk("zeros.img", 1 << 20));
    ASSERT_EQ(CachePhysicalDiskGeometry(), 1);

    // As the source tree fills itself: every listed slot is read with its items.
    QStringList items;
    for (int n = 0; n < GeometrySlotCount; ++n) {
        if (ReadGeometryValue(GeometryValue::Root, n).isEmpty())
            continue;
        // The callback only records the text; returning no tree item is enough for the table to be
        // read.
        ReadPartitionTable(n, 0, 1, [&](const QString &text) -> PartitionTreeItem {
            items << QStringLiteral("Disk%1 ").arg(n) + text;
            return nullptr;
        });
    }
    EXPECT_EQ(items, QStringList({"Disk0 Partition - 1 ( FAT16 )", "Disk1 Partition - 1 ( FAT32 )"}));
    // 2048 + 8192 = 10240, so EndSector is the start plus the length.
    EXPECT_EQ(DiskPartitionTable[0].Partitions[0].EndSector, 10240u);
    EXPECT_EQ(DiskPartitionTable[1].Partitions[0].EndSector, 81920u);
    // The all-zero disk has a slot but no partitions.
    EXPECT_EQ(DiskPartitionTable[2].PartitionCount, 0u);
    EXPECT_EQ(ReadGeometrySize("Disk1"), 40 << 20);
}

TEST_F(GeometryCacheTest, ImageSlotFollowsTheDrivesUntilTheNextRebuild)
{
    SetDeviceOverride(driveName(0), Disk("disk0.img", 8 << 20));
    SetDeviceOverride(driveName(1), Disk("disk1.img", 8 << 20));
    ASSERT_EQ(CachePhysicalDiskGeometry(), 1);
    const int64_t total = int64_t(5) << 30;
    // Drives 0 and 1 take slots 0 and 1, so the image gets slot 2.
    EXPECT_EQ(RegisterImageSlot(total, 4096, "Disk Image"), 2);
    const std::pair<GeometryValue, QString> values[] = {
        {GeometryValue::Root, "Image"},
        {GeometryValue::Cylinder, QString::number(total / 4096 / 16065)},
        {GeometryValue::Head, "255"},
        {GeometryValue::SectorsPerTrack, "63"},
        {GeometryValue::BytesPerSector, "4096"},
        {GeometryValue::MediaType, "Image"},
        {GeometryValue::Model, "Disk Image"},
        {GeometryValue::Size, QString::number(total)},
    };
    for (const auto &[which, text] : values)
        EXPECT_EQ(ReadGeometryValue(which, "Disk2"), text);
    EXPECT_EQ(CountGeometrySlots(), 3);

    // A rebuild drops the image slot along with the other stale values.
    ASSERT_EQ(CachePhysicalDiskGeometry(), 1);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, 2), "");
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Model, 2), "");

    // With a gap among the drives the image takes the slot after the highest one.
    ClearDeviceOverrides();
    SetDeviceOverride(driveName(0), Disk("disk0.img", 8 << 20));
    SetDeviceOverride(driveName(2), Disk("disk2.img", 8 << 20));
    ASSERT_EQ(CachePhysicalDiskGeometry(), 1);
    // Drives 0 and 2 give slot 3 to the image rather than the free slot 1.
    EXPECT_EQ(RegisterImageSlot(512, 512, "Disk Image"), 3);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, 2), "HDD");

    // No slot past 25, and no slot for a sector size that cannot divide.
    WriteRegistryString("QeltGeometry", "Disk25", "Image");
    // With slot 25 taken there is no slot left for the image, and nothing is written to a slot 26.
    EXPECT_EQ(RegisterImageSlot(512, 512, "Disk Image"), -1);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, "Disk26"), "");
    WriteRegistryString("QeltGeometry", "Disk25", "");
    // A sector size of 0 is refused as well.
    EXPECT_EQ(RegisterImageSlot(512, 0, "Disk Image"), -1);
}

TEST_F(GeometryCacheTest, SlotValuesFromAGeometry)
{
    struct Case {
        int64_t cylinders;
        uint32_t media;
        uint64_t bytes;
        const char *cylinderText;
        const char *sizeText;
        const char *root;
    };
    const Case cases[] = {
        // The cylinder value keeps its low 32 bits; the size comes from the full count.
        {0x100000005LL, FixedMedia, 0, "5", "35327308641569280", "HDD"},
        {0x80000000LL, RemovableMedia, 0, "-2147483648", "17663654300221440", "ZIP"},
        // A device's own byte count wins over the whole-cylinder product.
        {8, FixedMedia, 67109376, "8", "67109376", "HDD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cylinderText);
        DiskGeometry g;
        g.Cylinders = c.cylinders;
        g.MediaType = c.media;
        g.TracksPerCylinder = 255;
        g.SectorsPerTrack = 63;
        g.BytesPerSector = 512;
        g.DiskBytes = c.bytes;
        WriteDiskGeometrySlot(4, g, "");
        EXPECT_EQ(ReadGeometryValue(GeometryValue::Cylinder, 4), c.cylinderText);
        EXPECT_EQ(ReadGeometryValue(GeometryValue::Size, 4), c.sizeText);
        EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, 4), c.root);
    }
    // Slot numbers outside 0 to 25 write nothing, so only slot 4 is counted.
    WriteDiskGeometrySlot(26, DiskGeometry(), "x");
    WriteDiskGeometrySlot(-1, DiskGeometry(), "x");
    EXPECT_EQ(CountGeometrySlots(), 1);

    const std::pair<const char *, int64_t> numbers[] = {
        {"123", 123}, {"  -42x", -42}, {"", 0}, {"abc", 0}, {"+7", 7},
        {"9223372036854775807", INT64_MAX}, {"99999999999999999999", INT64_MAX},
    };
    for (const auto &[text, value] : numbers)
        EXPECT_EQ(ParseSignedDecimal(text), value) << text;
    EXPECT_EQ(GeometrySlotName(25), "Disk25");
    EXPECT_EQ(GeometrySlotName(26), "");
    // A name that is not an exact slot name reads as empty rather than as a path.
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Root, "Disk0/../x"), "");
}

TEST_F(GeometryCacheTest, DriveQueries)
{
    // Three whole cylinders plus 100 bytes: the cylinder count rounds down to 3, while DiskBytes
    // keeps the extra 100.
    const QString file = Disk("disk.img", 16065 * 512 * 3 + 100);
    DiskGeometry g;
    ASSERT_TRUE(QueryDriveGeometry(file, &g));
    EXPECT_EQ(g.Cylinders, 3);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.MediaType, FixedMedia);
    EXPECT_EQ(g.DiskBytes, uint64_t(16065 * 512 * 3 + 100));

    EXPECT_FALSE(QueryDriveGeometry(TempPath("missing.img"), &g));
    EXPECT_FALSE(QueryDriveGeometry(TempPath(""), &g));                 // a folder
    EXPECT_FALSE(QueryDriveGeometry(Disk("empty.img", 0), &g));        // no medium
    // A drive number the test did not set up has no device, whatever disks the machine has.
    SetDeviceOverride(driveName(0), file);
    EXPECT_TRUE(QueryDriveGeometry(driveName(0), &g));
    // Drive 3 has no override, so the query fails even on a machine that has such a drive.
    EXPECT_FALSE(QueryDriveGeometry(driveName(3), &g));

    SetDeviceOverride(driveName(0), file);
    // The model bytes are Latin-1 with a trailing space and newline. The expected text keeps the
    // space, drops the newline and decodes the byte 0xE9 as é.
    FakeSysEntry("disk.img", "0\n", QByteArray("Caf\xE9 Disk \n", 11));
    QString model = "stale";
    EXPECT_EQ(GetDriveProductId(0, model), 0u);
    EXPECT_EQ(model, QString::fromUtf8("Café Disk "));
    // A failed lookup returns nonzero and empties the model instead of leaving the previous text.
    EXPECT_NE(GetDriveProductId(1, model), 0u);
    EXPECT_EQ(model, "");
}
}

namespace {

// Eight disks with a gap at 5: an image set takes slot 9, after every listed disk, never the
// gap or the count of disks, and reads its own file.
TEST_F(GeometryCacheTest, ImageSlotPassesEveryListedDisk)
{
    for (int n : {0, 1, 2, 3, 4, 6, 7, 8}) {
        const QString disk = Disk(QStringLiteral("disk%1.img").arg(n), 1 << 20);
        // Each disk's bytes differ ('a' + n), so a read can show which file it came from.
        ASSERT_TRUE(WriteFileBytes(disk, QByteArray(512, char('a' + n))));
        SetDeviceOverride(driveName(n), disk);
    }
    ASSERT_EQ(CachePhysicalDiskGeometry(), 1);
    EXPECT_EQ(CountGeometrySlots(), 8);
    const int slot = RegisterImageSlot(512, 512, "Disk Image");
    // Slot 9 follows the highest disk, 8, although there are only eight disks and slot 5 is free.
    EXPECT_EQ(slot, 9);
    EXPECT_EQ(Value(GeometryValue::Root, 5), "");
    EXPECT_EQ(Value(GeometryValue::Root, 8), "HDD");
    EXPECT_EQ(Value(GeometryValue::Root, 9), "Image");

    ASSERT_TRUE(WriteFileBytes(TempPath("set/DiskImage0.dmg"), QByteArray(512, 'i')));
    // These fields send source reads to the image set in ImageFolder for the image's slot instead
    // of to a drive.
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 0;
    SourceSelection.ImageFolder = TempPath("set/");
    SourceSelection.CurrentDiskIndex = int16_t(slot);
    SourceSelection.PartitionLastLba = 0;
    QByteArray sector(512, '\0');
    ASSERT_NE(ReadSourceSectors(0, 1, sector.data()), 0);
    // The bytes 'i' come only from the image file, so the read did not go to any drive.
    EXPECT_EQ(sector, QByteArray(512, 'i'));
}

}  // namespace
