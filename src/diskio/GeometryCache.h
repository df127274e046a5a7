// The geometry cache: what the pages know of the physical disks and of opened image sets, kept
// as text values in the settings store under "QeltGeometry" (value names "Disk" + slot).
#pragma once
#include <QString>
#include <cstdint>

constexpr uint32_t RemovableMedia = 11;
constexpr uint32_t FixedMedia = 12;
constexpr int GeometrySlotCount = 26;
constexpr int PhysicalDriveCount = 10;

struct DiskGeometry {
    int64_t Cylinders = 0;
    uint32_t MediaType = 0;
    uint32_t TracksPerCylinder = 0;
    uint32_t SectorsPerTrack = 0;
    uint32_t BytesPerSector = 0;
    // The device's size in bytes. Linux has no CHS: the cylinders are derived from this with
    // 255 heads and 63 sectors per track, and the cached Size is this, not the cylinder product.
    uint64_t DiskBytes = 0;
};

// Size and logical sector size of a block device or image file (a regular file has 512-byte
// sectors). Opens the path read-only without waiting (OpenSourceFile). False when it cannot be
// opened or is neither.
bool QueryDeviceSize(const QString &path, uint64_t *bytes, uint32_t *sectorSize);
// The geometry of a device name ("\\.\PhysicalDrive0") or path. False when it cannot be opened
// or has no medium (size 0).
bool QueryDriveGeometry(const QString &devicePath, DiskGeometry *out);
// The model text of physical drive driveNumber, blanks kept; out is emptied first.
// 0 when the drive opened (out may stay empty), else an errno value.
uint32_t GetDriveProductId(int driveNumber, QString &out);
// Wipes the cache and writes the slots of physical drives 0 to 9. Returns 1 (the settings store
// always gives a key; nothing here ends the process).
int CachePhysicalDiskGeometry();

// The subkeys of the cache; Root is the key itself.
enum class GeometryValue { Root, MediaType, Cylinder, Head, SectorsPerTrack, Size, Model, BytesPerSector };

extern const char *const HddMarker;            // "HDD"
extern const char *const RemovableMarker;      // "ZIP"
extern const char *const ImageMarker;          // "Image"
extern const char *const FixedMediaText;       // "Fixed hard disk media"
extern const char *const RemovableMediaText;   // "Removable media other than floppy"

// "Disk3" for 3; empty outside 0 to 25.
QString GeometrySlotName(int slot);
// A value of the slot with this value name ("Disk3"); empty when missing.
QString ReadGeometryValue(GeometryValue which, const QString &valueName);
QString ReadGeometryValue(GeometryValue which, int slot);
// The Size value as a signed 64-bit decimal, 0 when missing.
int64_t ReadGeometrySize(const QString &valueName);
// Slots 0 to 25 whose root value is not empty: their number, and the highest (-1 for none).
int CountGeometrySlots();
int HighestGeometrySlot();

// Writes one physical-disk slot (root, MediaType, Cylinder, Head, SectorsPerTrack, Size, and
// Model when not empty). Slots outside 0 to 25 are ignored.
void WriteDiskGeometrySlot(int slot, const DiskGeometry &geometry, const QString &model);
// Registers an opened image set as the slot after the highest used one (the count of used
// slots when the drives have no gap) and returns it; -1 when all 26 slots are taken or the
// sector size is not positive. The caller then sets SelectedSourcePath to "Disk" + slot.
int RegisterImageSlot(int64_t totalBytes, int32_t sectorSize, const QString &model);
// The same for an opened virtual disk file: 512-byte sectors, media type "Virtual File".
int RegisterVirtualDiskSlot(int64_t totalBytes, const QString &model);

// Leading blanks, an optional sign, then digits up to the first other character; 0 for none.
int64_t ParseSignedDecimal(const QString &text);

// Tests point the /sys/block lookups (model, removable flag) at a folder of their own; an empty
// folder restores /sys/block.
void SetSysBlockFolder(const QString &folder);
