// A source named by a text, as the command line and the bench driver take it: an image file or a
// block device, a disk image folder (DiskImage0.dmg, further chunks, bps.dmg), a virtual disk file,
// or "disk:<file or device>:<n>", partition n of one of them, numbered as the system numbers
// them (MBR slots 1-4, logical partitions from 5, GPT entries from 1). A block device (a loop
// device made by "losetup -b 4096", say) is read in its own logical sector size, an image file in
// 512-byte sectors; a virtual disk through its reader. A file a virtual-disk reader recognises but
// refuses is an error, never read as a raw image.
#pragma once
#include "platform/SharedState.h"

#include <QString>

struct SourceName {
    QString file;       // the file, device or folder
    int partition = 0;  // 0: the whole of it is the volume
};

// Splits a source text; false for a malformed "disk:" form.
bool ParseSourceName(const QString &text, SourceName &out);

// Makes physical drive 0 the source's file, device, image folder or virtual disk and selects the
// whole of it, with fileSystem as the selection's file system. The partition is not applied (the
// partition table is read above this layer: SelectSourcePartition). False with the reason in
// *error when the file is missing, no image or block device, or a refused virtual disk.
bool OpenSourceName(const SourceName &source, FileSystemKind fileSystem, QString *error);
