// The sources the driver takes: an image file or a block device, or "disk:<file>:<n>", the n-th
// partition (from 1, in the order of the source tree) of a whole-disk image or block device. A
// block device (a loop device made by "losetup -b 4096", say) is read in its own logical sector
// size, an image file in 512-byte sectors. A virtual disk file (as the virtual path dialog finds
// it) is read through its reader, whole or by partition alike. A disk image folder (DiskImage0.dmg,
// further chunks, bps.dmg) is opened as the source page opens it, whole or by partition.
#pragma once
#include <QString>
#include <cstdint>

struct BenchSource {
    QString file;            // the image file
    int partition = 0;       // 0: the whole file is the volume
};

// Splits a source argument; false for a malformed "disk:" form.
bool ParseBenchSource(const QString &argument, BenchSource &out);

// Points physical drive 0 at the source's file or device (in its sector size), or opens a file as
// a virtual disk,
// and the selection at its
// volume: the whole file, or the partition's range and file system from the disk's partition
// table. fileSystem is used for a whole file (and for a partition the table gives no name for).
// False, with a message on stderr, when the file or the partition is missing.
bool UseBenchSource(const QString &argument, const char *fileSystem);
