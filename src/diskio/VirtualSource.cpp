/*
 * Decides whether a file is a virtual disk and, if so, makes it the driver's source.
 * UseVirtualDisk probes the file, then applies checks for particular formats: a VMDK must reopen
 * with a type that is read and not flat or damaged, and a differencing VHD must have its parents
 * opened. Each refusal after a successful probe goes through one lambda, which closes the probed
 * reader before reporting why. On success it writes the shared SourceSelection fields and drops
 * the sector cache, so nothing read from the previous source is served again.
 */
#include "diskio/VirtualSource.h"

#include "diskio/SectorReader.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"
#include "platform/SharedState.h"

namespace {

// Finds the display name of a probed kind in the list of probed formats; a kind that is not listed
// falls back to "VMDK".
const char *FormatName(char kind)
{
    for (const VirtualDiskFormat &f : ProbedVirtualDiskFormats())
        if (char(f.kind) == kind)
            return f.name;
    return "VMDK";
}

// Why the parents of a differencing VHD are refused, for the text of the refusal.
QString VhdParentRefusal(VhdChainResult result, const QString &file)
{
    const VhdImage &vhd = VhdReader();
    // Names the parent that failed when one was recorded, else the overlay's own parent name; a
    // recorded reason is appended in parentheses.
    const QString parent = vhd.FailedParent().isEmpty() ? vhd.ParentName() : vhd.FailedParent();
    const QString why = vhd.FailedParentReason().isEmpty() ? QString() : QStringLiteral(" (%1)").arg(vhd.FailedParentReason());
    switch (result) {
    case VhdChainResult::ParentNotFound:
        return QStringLiteral("%1: the parent file \"%2\" of the differencing VHD is not found").arg(file, parent);
    case VhdChainResult::ParentInUse:
        return QStringLiteral("%1: the parent file \"%2\" of the differencing VHD cannot be opened, or another "
                              "program holds it for writing%3").arg(file, parent, why);
    // Any other chain result, such as an unreadable parent, gets the generic "cannot be read"
    // text.
    default:
        return QStringLiteral("%1: the parent file \"%2\" of the differencing VHD cannot be read%3").arg(file, parent, why);
    }
}

}  // namespace

VirtualUse UseVirtualDisk(const QString &file, QString *message)
{
    const VirtualDiskProbe probe = ProbeVirtualDisk(file);
    auto refuse = [&](const QString &reason) {
        // Kind 0 means the probe opened nothing, so there is no reader to close.
        if (probe.kind != 0)
            CloseVirtualDisk(probe.kind);
        *message = reason;
        return VirtualUse::Refused;
    };
    if (probe.kind == 0)
        return refuse(QStringLiteral("%1 cannot be opened, or another program holds it for writing").arg(file));
    if (probe.result == VirtualUnusable) {
        const QString why = VirtualDiskReaderFor(probe.kind).Refusal();
        return refuse(why.isEmpty() ? QStringLiteral("%1: a %2 file that cannot be read").arg(file, QLatin1String(FormatName(probe.kind)))
                                    : why);
    }
    if (probe.kind == char(VirtualDiskKind::Vmdk)) {
        VmdkImage &vmdk = VmdkReader();
        const int result = vmdk.Open(file);
        // A file the VMDK reader takes only as a flat extent of its own is no VMDK file.
        if (result == VirtualNotThisFormat || (result == VirtualOpened && vmdk.TypeText() == QLatin1String("flat"))
            || (result == VirtualUnusable && vmdk.TypeText().isEmpty() && vmdk.Refusal().isEmpty())) {
            // The reader is closed here without a message, because NotVirtual leaves the selection
            // untouched and the caller reads the file as a raw image.
            vmdk.Close();
            return VirtualUse::NotVirtual;
        }
        // A VMDK whose type is "Damaged" is refused even when Open reported success.
        if (result != VirtualOpened || vmdk.TypeText() == QLatin1String("Damaged")) {
            const QString why = vmdk.Refusal();
            return refuse(why.isEmpty() ? QStringLiteral("%1: a damaged VMDK file").arg(file) : why);
        }
        if (!IsReadVmdkType(vmdk.TypeText()))
            return refuse(QStringLiteral("%1: a VMDK file of type \"%2\", which is not read").arg(file, vmdk.TypeText()));
    }
    if (probe.kind == char(VirtualDiskKind::Vhd)) {
        // A differencing file reads what it does not hold from its parents.
        const VhdChainResult chain = OpenVhdParents(VhdReader(), file);
        if (chain != VhdChainResult::Accepted)
            return refuse(VhdParentRefusal(chain, file));
    }
    // A null sector source is refused as an unreadable file.
    SectorSource *source = OpenedVirtualDisk(probe.kind);
    if (!source)
        return refuse(QStringLiteral("%1 cannot be read").arg(file));
    VirtualFilePath = file;
    SourceSelection.IsImageSource = 0;
    SourceSelection.IsVirtualDisk = 1;
    SourceSelection.VirtualDiskKind = probe.kind;
    SourceSelection.SectorSize = 512;
    // The whole disk is selected: from sector 0, bounded by the reader's sector count.
    SourceSelection.PartitionStartLba = 0;
    SourceSelection.PartitionLastLba = source->SectorCount();
    // Without this, sectors cached from the earlier source could be returned for the new one.
    DropSectorCache();
    return VirtualUse::Opened;
}
