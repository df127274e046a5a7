#include "diskio/virtual/VirtualDiskFormats.h"

#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/QcowImage.h"
#include "diskio/virtual/QedImage.h"
#include "diskio/virtual/VdiImage.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VhdxImage.h"
#include "diskio/virtual/VmdkImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "platform/SharedState.h"

#include <array>

QString VirtualFilePath;
QString VboxFilePath;
int VirtualPathOpenResult = 0;

std::unique_ptr<VirtualDiskReader> NewVirtualDiskReader(VirtualDiskKind kind)
{
    switch (kind) {
    case VirtualDiskKind::Qcow:
        return std::make_unique<QcowImage>();
    case VirtualDiskKind::Qed:
        return std::make_unique<QedImage>();
    case VirtualDiskKind::Parallels:
        return std::make_unique<HdsImage>();
    case VirtualDiskKind::Vdi:
        return std::make_unique<VdiImage>();
    case VirtualDiskKind::Vhd:
        return std::make_unique<VhdImage>();
    case VirtualDiskKind::Vhdx:
        return std::make_unique<VhdxImage>();
    case VirtualDiskKind::Vmdk:
        return std::make_unique<VmdkImage>();
    }
    return nullptr;
}

QcowImage &QcowReader()
{
    static QcowImage reader;
    return reader;
}

QedImage &QedReader()
{
    static QedImage reader;
    return reader;
}

HdsImage &HdsReader()
{
    static HdsImage reader;
    return reader;
}

VdiImage &VdiReader()
{
    static VdiImage reader;
    return reader;
}

VhdImage &VhdGrandparentReader()
{
    static VhdImage reader;
    return reader;
}

VhdImage &VhdParentReader()
{
    static VhdImage reader(&VhdGrandparentReader());
    return reader;
}

VhdImage &VhdReader()
{
    static VhdImage reader(&VhdParentReader());
    return reader;
}

VhdxImage &VhdxReader()
{
    static VhdxImage reader;
    return reader;
}

VmdkImage &VmdkReader()
{
    static VmdkImage reader;
    return reader;
}

namespace {

template <class T, T &(*Get)()>
VirtualDiskReader &As()
{
    return Get();
}

const std::array<VirtualDiskFormat, 6> kProbed = {{
    {VirtualDiskKind::Qcow, "QCOW", &As<QcowImage, QcowReader>},
    {VirtualDiskKind::Qed, "QED", &As<QedImage, QedReader>},
    {VirtualDiskKind::Parallels, "Parallels", &As<HdsImage, HdsReader>},
    {VirtualDiskKind::Vdi, "VDI", &As<VdiImage, VdiReader>},
    {VirtualDiskKind::Vhd, "VHD", &As<VhdImage, VhdReader>},
    {VirtualDiskKind::Vhdx, "VHDX", &As<VhdxImage, VhdxReader>},
}};

}  // namespace

std::span<const VirtualDiskFormat> ProbedVirtualDiskFormats()
{
    return kProbed;
}

VirtualDiskReader &VirtualDiskReaderFor(char kind)
{
    for (const VirtualDiskFormat &f : kProbed)
        if (char(f.kind) == kind)
            return f.reader();
    return VmdkReader();
}

VirtualDiskProbe ProbeVirtualDisk(const QString &path)
{
    VirtualDiskProbe probe;
    bool first = true;
    for (const VirtualDiskFormat &f : kProbed) {
        // The process-wide reader may hold another file the user has open: it is not touched
        // unless the file is of its format.
        std::unique_ptr<VirtualDiskReader> trial = NewVirtualDiskReader(f.kind);
        const int result = trial->Open(path);
        trial.reset();
        // Only the first reader's 3 stops the probing: the file itself cannot be opened.
        if (result == VirtualCannotOpen && first) {
            probe.result = result;
            return probe;
        }
        first = false;
        if (result == VirtualOpened || result == VirtualUnusable) {
            probe.kind = char(f.kind);
            probe.result = f.reader().Open(path);
            return probe;
        }
    }
    probe.kind = char(VirtualDiskKind::Vmdk);
    probe.result = 0;
    return probe;
}

namespace {

bool readVmdkType(const QString &type)
{
    static const char *const types[] = {"twoGbMaxExtentSparse", "twoGbMaxExtentFlat", "monolithicSparse",
                                        "monolithicFlat", "vmfs", "flat", "streamOptimized"};
    for (const char *t : types)
        if (type == QLatin1String(t))
            return true;
    return false;
}

}  // namespace

VirtualCheck CheckVirtualDisk(const QString &path, char kind, int probeResult)
{
    if (probeResult == VirtualCannotOpen)
        return VirtualCheck::InUse;
    switch (kind) {
    case char(VirtualDiskKind::Qcow):
    case char(VirtualDiskKind::Qed):
    case char(VirtualDiskKind::Parallels):
    case char(VirtualDiskKind::Vdi):
    case char(VirtualDiskKind::Vhdx):
        return probeResult == VirtualUnusable ? VirtualCheck::Corrupted : VirtualCheck::Accepted;
    case char(VirtualDiskKind::Vhd):
        if (probeResult == VirtualUnusable)
            return VirtualCheck::Corrupted;
        switch (OpenVhdParents(VhdReader(), VhdParentReader(), VhdGrandparentReader(), path)) {
        case VhdChainResult::Accepted: return VirtualCheck::Accepted;
        case VhdChainResult::ParentNotFound: return VirtualCheck::ParentNotFound;
        case VhdChainResult::ParentInUse: return VirtualCheck::ParentInUse;
        case VhdChainResult::ParentCorrupted: return VirtualCheck::ParentCorrupted;
        }
        return VirtualCheck::Accepted;
    default:
        break;
    }
    VmdkImage &vmdk = VmdkReader();
    switch (vmdk.Open(path)) {
    case VirtualCannotOpen: return VirtualCheck::InUse;
    case VirtualUnusable: return VirtualCheck::NotValid;
    case VirtualNotThisFormat: return VirtualCheck::Corrupted;
    default: break;
    }
    if (readVmdkType(vmdk.TypeText()))
        return VirtualCheck::Accepted;
    return vmdk.TypeText() == QLatin1String("Damaged") ? VirtualCheck::Corrupted : VirtualCheck::WrongType;
}

SectorSource *OpenVirtualDiskFile(const QString &path, char *kind, QString *reason)
{
    const VirtualDiskProbe probe = ProbeVirtualDisk(path);
    const VirtualCheck check = CheckVirtualDisk(path, probe.kind, probe.result);
    SectorSource *disk = check == VirtualCheck::Accepted ? OpenedVirtualDisk(probe.kind) : nullptr;
    if (!disk) {
        const QString why = probe.kind != 0 ? VirtualDiskReaderFor(probe.kind).Refusal() : QString();
        *reason = why.isEmpty() ? QStringLiteral("The virtual disk file %1 cannot be read.").arg(path) : why;
        if (probe.kind != 0)
            CloseVirtualDisk(probe.kind);
        return nullptr;
    }
    VirtualFilePath = path;
    *kind = probe.kind;
    return disk;
}

void CloseVirtualDisks()
{
    for (const VirtualDiskFormat &f : kProbed)
        f.reader().Close();
    VhdParentReader().Close();
    VhdGrandparentReader().Close();
    VmdkReader().Close();
}

void CloseVirtualDisk(char kind)
{
    VirtualDiskReaderFor(kind).Close();
    if (kind == char(VirtualDiskKind::Vhd)) {
        VhdParentReader().Close();
        VhdGrandparentReader().Close();
    }
}

QStringList VirtualDiskFiles(char kind)
{
    QStringList files;
    if (!VirtualFilePath.isEmpty())
        files << VirtualFilePath;
    for (const QString &f : VirtualDiskReaderFor(kind).Files())
        if (!files.contains(f))
            files << f;
    return files;
}

namespace {
const bool registered = (RegisterStateReset([] {
                             CloseVirtualDisks();
                             VirtualFilePath.clear();
                             VboxFilePath.clear();
                             VirtualPathOpenResult = 0;
                         }),
                         true);
}
