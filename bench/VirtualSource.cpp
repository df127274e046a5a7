/*
 * Opens a virtual disk file through the reader its probe names and selects the whole disk in
 * 512-byte sectors. A VMDK is opened first so that damaged or flat ones are turned away. Every
 * refusal returns before the selection changes.
 */
#include "VirtualSource.h"

#include "diskio/SectorReader.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"
#include "platform/SharedState.h"

bool UseVirtualDisk(const QString &file)
{
    const VirtualDiskProbe probe = ProbeVirtualDisk(file);
    if (probe.kind == 0 || probe.result == VirtualUnusable)
        return false;
    if (probe.kind == char(VirtualDiskKind::Vmdk)) {
        VmdkImage &vmdk = VmdkReader();
        if (vmdk.Open(file) != VirtualOpened || vmdk.TypeText() == QLatin1String("Damaged")
            || vmdk.TypeText() == QLatin1String("flat")) {
            vmdk.Close();
            return false;
        }
    }
    // No opened reader for the probed kind leaves the selection as it was.
    SectorSource *source = OpenedVirtualDisk(probe.kind);
    if (!source)
        return false;
    VirtualFilePath = file;
    SourceSelection.IsImageSource = 0;
    SourceSelection.IsVirtualDisk = 1;
    SourceSelection.VirtualDiskKind = probe.kind;
    SourceSelection.SectorSize = 512;
    SourceSelection.PartitionStartLba = 0;
    SourceSelection.PartitionLastLba = source->SectorCount();
    DropSectorCache();
    return true;
}
