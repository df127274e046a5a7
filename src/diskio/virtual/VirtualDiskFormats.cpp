/*
 * Holds the table of seven formats, each pairing a kind letter with a function-local static
 * reader, a factory for private readers, an open function and a recognition test. On that table it
 * builds the open, probe and check sequence. OpenVirtualDisk tries fresh readers in table order,
 * and ProbeVirtualDisk uses it without parents to find the format, then opens the process-wide
 * reader of that format. CheckVirtualDisk turns that answer into a verdict, opening VHD parents or
 * handing the file to the VMDK reader, and OpenVirtualDiskFile chains these steps and wraps the
 * reader as a SectorSource. A state reset closes every reader and clears the globals.
 */
#include "diskio/virtual/VirtualDiskFormats.h"

#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/ParallelsBundle.h"
#include "diskio/virtual/QcowImage.h"
#include "diskio/virtual/QedImage.h"
#include "diskio/virtual/VdiImage.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VhdxImage.h"
#include "diskio/virtual/VmdkImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <array>

QString VirtualFilePath;
QString VboxFilePath;
int VirtualPathOpenResult = 0;

// Each reader is built on the first call; every later call returns the same object.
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

VhdImage &VhdReader()
{
    static VhdImage reader;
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

// Adapts a getter that returns a concrete reader type to the table's VirtualDiskReader& signature.
template <class T, T &(*Get)()>
VirtualDiskReader &As()
{
    return Get();
}

template <class T>
std::unique_ptr<VirtualDiskReader> Make()
{
    return std::make_unique<T>();
}

int PlainOpen(VirtualDiskReader &reader, const QString &path)
{
    return reader.Open(path);
}

int VhdOpen(VirtualDiskReader &reader, const QString &path)
{
    // Only the VHD row uses this function, and its readers come from Make<VhdImage> or VhdReader,
    // so the cast holds.
    return OpenVhdWithParents(static_cast<VhdImage &>(reader), path);
}

bool Recognises(const VirtualDiskReader &, int answer)
{
    // Answers 1 and 2 mean the file is in the format; 0 and 3 do not.
    return answer == VirtualOpened || answer == VirtualUnusable;
}

// A descriptor or a sparse extent; the VMDK reader's flat extents of any other file are not.
bool VmdkRecognises(const VirtualDiskReader &reader, int answer)
{
    // Used only in the VMDK row, so the cast holds.
    return Recognises(reader, answer) && static_cast<const VmdkImage &>(reader).Recognised();
}

// The order matters: OpenVirtualDisk tries the rows from top to bottom, and the VMDK row comes
// last because its reader also takes files no other format recognises.
const std::array<VirtualDiskFormat, 7> kFormats = {{
    {VirtualDiskKind::Qcow, "QCOW", &As<QcowImage, QcowReader>, &Make<QcowImage>, &PlainOpen, &Recognises},
    {VirtualDiskKind::Qed, "QED", &As<QedImage, QedReader>, &Make<QedImage>, &PlainOpen, &Recognises},
    {VirtualDiskKind::Parallels, "Parallels", &As<HdsImage, HdsReader>, &Make<HdsImage>, &PlainOpen, &Recognises},
    {VirtualDiskKind::Vdi, "VDI", &As<VdiImage, VdiReader>, &Make<VdiImage>, &PlainOpen, &Recognises},
    {VirtualDiskKind::Vhd, "VHD", &As<VhdImage, VhdReader>, &Make<VhdImage>, &VhdOpen, &Recognises},
    {VirtualDiskKind::Vhdx, "VHDX", &As<VhdxImage, VhdxReader>, &Make<VhdxImage>, &PlainOpen, &Recognises},
    {VirtualDiskKind::Vmdk, "VMDK", &As<VmdkImage, VmdkReader>, &Make<VmdkImage>, &PlainOpen, &VmdkRecognises},
}};

}  // namespace

std::span<const VirtualDiskFormat> ProbedVirtualDiskFormats()
{
    return kFormats;
}

VirtualDiskReader &VirtualDiskReaderFor(char kind)
{
    for (const VirtualDiskFormat &f : kFormats)
        if (char(f.kind) == kind)
            return f.reader();
    // Letters not in the table, 0 among them, fall through to VMDK.
    return VmdkReader();
}

VirtualDiskOpening OpenVirtualDisk(const QString &named, std::span<const VirtualDiskKind> kinds, bool withParents)
{
    // A Parallels bundle folder stands for its descriptor.
    const QString path = ParallelsDescriptorPath(named);
    VirtualDiskOpening opening;
    bool first = true;
    for (const VirtualDiskFormat &f : kFormats) {
        if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end())
            continue;
        std::unique_ptr<VirtualDiskReader> reader = f.make();
        // Without withParents, Open is called directly, so a VHD skips OpenVhdWithParents.
        const int answer = withParents ? f.open(*reader, path) : reader->Open(path);
        const bool recognised = f.recognises(*reader, answer);
        // Only the first reader's 3 stops the trying: the file itself cannot be opened.
        if (answer == VirtualCannotOpen && first) {
            opening.answer = answer;
            opening.reason = reader->Refusal();
            return opening;
        }
        // After the first reader tried, an answer of 3 counts like any unrecognised answer.
        first = false;
        // An unrecognised VMDK answer is still recorded, so a file no format recognised ends with
        // the VMDK reader's answer; with VMDK left out of kinds, kind stays 0.
        if (!recognised && f.kind != VirtualDiskKind::Vmdk)
            continue;
        opening.kind = char(f.kind);
        opening.answer = answer;
        opening.reason = reader->Refusal();
        opening.reader = std::move(reader);
        if (recognised)
            return opening;
    }
    return opening;
}

VirtualDiskProbe ProbeVirtualDisk(const QString &path)
{
    // Every format but VMDK, each file alone: the check opens parents and VMDK files once.
    static constexpr VirtualDiskKind probed[] = {VirtualDiskKind::Qcow, VirtualDiskKind::Qed,
                                                 VirtualDiskKind::Parallels, VirtualDiskKind::Vdi,
                                                 VirtualDiskKind::Vhd, VirtualDiskKind::Vhdx};
    // VMDK is not in probed, so kind 0 means the first reader answered 3 or none of the six
    // recognised the file.
    VirtualDiskOpening opening = OpenVirtualDisk(path, probed, false);
    VirtualDiskProbe probe;
    if (opening.kind == 0) {
        if (opening.answer == VirtualCannotOpen) {
            probe.result = VirtualCannotOpen;
            return probe;
        }
        // The result stays 0; the VMDK reader opens the file later, in CheckVirtualDisk.
        probe.kind = char(VirtualDiskKind::Vmdk);
        return probe;
    }
    // Drops the private reader before the process-wide reader opens the same path.
    opening.reader.reset();
    // The process-wide reader may hold another file the user has open: only the one of the
    // file's format is opened again.
    probe.kind = opening.kind;
    // The result is the process-wide reader's own answer, which CheckVirtualDisk then judges.
    probe.result = VirtualDiskReaderFor(opening.kind).Open(path);
    return probe;
}

VirtualCheck CheckVirtualDisk(const QString &path, char kind, int probeResult)
{
    // An answer of 3 means the file is in use, whatever the kind.
    if (probeResult == VirtualCannotOpen)
        return VirtualCheck::InUse;
    switch (kind) {
    case char(VirtualDiskKind::Qcow):
    case char(VirtualDiskKind::Qed):
    case char(VirtualDiskKind::Parallels):
    case char(VirtualDiskKind::Vdi):
    case char(VirtualDiskKind::Vhdx):
        // These formats need no further step: an answer of 2 means corrupted, and any other answer
        // is accepted.
        return probeResult == VirtualUnusable ? VirtualCheck::Corrupted : VirtualCheck::Accepted;
    case char(VirtualDiskKind::Vhd):
        if (probeResult == VirtualUnusable)
            return VirtualCheck::Corrupted;
        // Opens the parents on the process-wide VHD reader that the probe left open.
        switch (OpenVhdParents(VhdReader(), path)) {
        case VhdChainResult::Accepted: return VirtualCheck::Accepted;
        case VhdChainResult::ParentNotFound: return VirtualCheck::ParentNotFound;
        case VhdChainResult::ParentInUse: return VirtualCheck::ParentInUse;
        case VhdChainResult::ParentCorrupted: return VirtualCheck::ParentCorrupted;
        }
        return VirtualCheck::Accepted;
    default:
        break;
    }
    // Reached with kind 'N', because a probe answer of 3 has already returned.
    VmdkImage &vmdk = VmdkReader();
    switch (vmdk.Open(path)) {
    case VirtualCannotOpen: return VirtualCheck::InUse;
    case VirtualUnusable: return VirtualCheck::NotValid;
    // From the VMDK reader, an answer of 2 means not valid, while 0 maps to Corrupted.
    case VirtualNotThisFormat: return VirtualCheck::Corrupted;
    default: break;
    }
    // An opened VMDK is accepted only when its type is one that is read; the type "Damaged" counts
    // as corrupted, and any other type as the wrong type.
    if (IsReadVmdkType(vmdk.TypeText()))
        return VirtualCheck::Accepted;
    return vmdk.TypeText() == QLatin1String("Damaged") ? VirtualCheck::Corrupted : VirtualCheck::WrongType;
}

SectorSource *OpenVirtualDiskFile(const QString &path, char *kind, QString *reason)
{
    const VirtualDiskProbe probe = ProbeVirtualDisk(path);
    const VirtualCheck check = CheckVirtualDisk(path, probe.kind, probe.result);
    // OpenedVirtualDisk also gives null when that kind's reader is not open.
    SectorSource *disk = check == VirtualCheck::Accepted ? OpenedVirtualDisk(probe.kind) : nullptr;
    if (!disk) {
        const QString why = probe.kind != 0 ? VirtualDiskReaderFor(probe.kind).Refusal() : QString();
        *reason = why.isEmpty() ? QStringLiteral("The virtual disk file %1 cannot be read.").arg(path) : why;
        // Closes only the reader of the probed kind, so the files of other readers stay open.
        if (probe.kind != 0)
            CloseVirtualDisk(probe.kind);
        return nullptr;
    }
    // Set only when a disk was opened.
    VirtualFilePath = path;
    *kind = probe.kind;
    return disk;
}

void CloseVirtualDisks()
{
    for (const VirtualDiskFormat &f : kFormats)
        f.reader().Close();
}

void CloseVirtualDisk(char kind)
{
    VirtualDiskReaderFor(kind).Close();
}

QStringList VirtualDiskFiles(char kind)
{
    QStringList files;
    if (!VirtualFilePath.isEmpty())
        files << VirtualFilePath;
    // The contains check lists each path once, even when a reader's Files repeats VirtualFilePath.
    for (const QString &f : VirtualDiskReaderFor(kind).Files())
        if (!files.contains(f))
            files << f;
    return files;
}

namespace {
// Registered during static initialisation; every state reset then puts the readers and globals
// back to their start values.
const bool registered = (RegisterStateReset([] {
                             CloseVirtualDisks();
                             VirtualFilePath.clear();
                             VboxFilePath.clear();
                             VirtualPathOpenResult = 0;
                         }),
                         true);
}
