#include "diskio/virtual/VirtualDiskFormats.h"

#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/QcowImage.h"
#include "diskio/virtual/QedImage.h"
#include "diskio/virtual/VdiImage.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VhdxImage.h"
#include "diskio/virtual/VmdkImage.h"
#include "platform/SharedState.h"

#include <array>

QString VirtualFilePath;
QString VboxFilePath;
int VirtualPathOpenResult = 0;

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
        VirtualDiskReader &reader = f.reader();
        const int result = reader.Open(path);
        // Only the first reader's 3 stops the probing: the file itself cannot be opened.
        if (result == VirtualCannotOpen && first) {
            probe.result = result;
            return probe;
        }
        first = false;
        if (result == VirtualOpened || result == VirtualUnusable) {
            probe.kind = char(f.kind);
            probe.result = result;
            return probe;
        }
        reader.Close();
    }
    probe.kind = char(VirtualDiskKind::Vmdk);
    probe.result = 0;
    return probe;
}

void CloseVirtualDisks()
{
    for (const VirtualDiskFormat &f : kProbed)
        f.reader().Close();
    VhdParentReader().Close();
    VhdGrandparentReader().Close();
    VmdkReader().Close();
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
