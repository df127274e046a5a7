// Maps the device names the program uses ("\\.\PhysicalDriveN", "\\.\C:") to Linux paths.
#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <sys/types.h>
#include <vector>

struct LogicalDrive {
    char letter = 0;      // 'C' upward
    QString device;       // device node, or an image file in tests
    QString mountPoint;
    QString fsType;       // as the kernel names it (vfat, ntfs, ntfs3, fuseblk, ext4 ...)
};

// Whole-disk block devices in the order that gives their physical drive numbers.
QStringList WholeDiskDevices();
// Kernel names of whole disks ("sdb", "loop3") in drive-number order: real disks first, then loop
// devices, each in natural order (sda < sdb < sdaa, loop2 < loop10).
QStringList OrderWholeDiskNames(QStringList names);
// Mounted block-device file systems with their letters.
QList<LogicalDrive> LogicalDrives();

// The path a device name stands for: "\\.\PhysicalDrive3" -> the fourth whole disk, "\\.\D:" -> the
// device of drive D, anything else unchanged. Empty when the name has no device behind it.
QString ResolveDevicePath(const QString &deviceName);

// Tests point device names at image files. An override replaces the whole list of its kind:
// once any physical drive is overridden, drives without an override have no device.
void SetDeviceOverride(const QString &deviceName, const QString &path);
// Tests list logical drives of their own.
void SetLogicalDrivesOverride(const QList<LogicalDrive> &drives);
void ClearDeviceOverrides();
// Counts the changes of the overrides, so that a kept handle can tell that its name may now
// stand for another file.
uint64_t DeviceMapGeneration();

// A field of /proc/self/mountinfo with the kernel's octal escapes ("\040") undone.
QString UnescapeMountField(const QByteArray &field);

// A loop device and the identity of its backing file.
struct LoopBacking {
    dev_t loop = 0;
    dev_t fileDev = 0;
    ino_t fileIno = 0;
};
// The loop devices with a backing file that exists, from a folder laid out as /sys/dev/block
// ("major:minor" entries, a loop device's with loop/backing_file). At most 8192 entries are read.
std::vector<LoopBacking> LoopBackings(const QString &sysDevBlock);

// "\\.\PhysicalDrive3" -> 3, or -1.
int PhysicalDriveNumber(const QString &deviceName);
// "\\.\D:" -> 'D', or 0.
char LogicalDriveLetter(const QString &deviceName);
