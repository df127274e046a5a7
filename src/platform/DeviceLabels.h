// Volume labels as the system knows them (udev's /dev/disk/by-label).
#pragma once
#include <QString>
#include <cstdint>

// The label udev gives a device ("\x20" escapes decoded), or empty.
QString DeviceVolumeLabel(const QString &device);
// The partition device of the whole disk disk whose first sector (in 512-byte units, as the
// kernel counts) is startSector, or empty (a disk image, or no such partition).
QString PartitionDeviceAt(const QString &disk, uint64_t startSector);
