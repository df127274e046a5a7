// The table of virtual disk formats: their letters and reader objects, in the order the virtual
// path dialog probes them, and the probing itself.
#pragma once
#include "diskio/virtual/VirtualDiskReader.h"

#include <QString>
#include <memory>
#include <span>

class HdsImage;
class QcowImage;
class QedImage;
class SectorSource;
class VdiImage;
class VhdImage;
class VhdxImage;
class VmdkImage;

struct VirtualDiskFormat {
    VirtualDiskKind kind;
    const char *name;
    VirtualDiskReader &(*reader)();
};

// Every format the dialog probes, in its order.
std::span<const VirtualDiskFormat> ProbedVirtualDiskFormats();
// The reader object of a kind letter; any letter the table does not hold stands for VMDK.
VirtualDiskReader &VirtualDiskReaderFor(char kind);

// A reader object of its own for kind, closed (a VHD one without parent objects).
std::unique_ptr<VirtualDiskReader> NewVirtualDiskReader(VirtualDiskKind kind);

// The process-wide reader objects: one open file per format.
QcowImage &QcowReader();
QedImage &QedReader();
HdsImage &HdsReader();
VdiImage &VdiReader();
// The VHD image object, and the objects of its parent and grandparent.
VhdImage &VhdReader();
VhdImage &VhdParentReader();
VhdImage &VhdGrandparentReader();
VhdxImage &VhdxReader();
VmdkImage &VmdkReader();

struct VirtualDiskProbe {
    char kind = 0;   // the letter of the reader that recognised the file, or 'N' when none did
    int result = 0;  // that reader's answer (0 with 'N'); 3 stops the probing, kind 0
};
// Tries path with a reader object of its own of each probed format in turn; the process-wide
// reader of the first format that answers 1 or 2 opens path and stays open, the others are
// left as they were. A file no reader recognises is left to the VMDK reader.
VirtualDiskProbe ProbeVirtualDisk(const QString &path);

// What the virtual path dialog makes of a probed file before it accepts it.
enum class VirtualCheck {
    Accepted,
    InUse,            // the file cannot be opened, or another program holds it for writing
    Corrupted,        // recognised but unusable, or a VMDK reader's file of no known kind
    ParentNotFound,   // a differencing VHD whose parent is not there
    ParentInUse,
    ParentCorrupted,
    NotValid,         // the VMDK reader's file, unusable
    WrongType,        // a VMDK of a type that is not read
};
// Checks path as probed (kind and answer of ProbeVirtualDisk): a VHD opens its parent objects,
// a file no other reader took is opened by the VMDK reader and its type must be one it reads.
VirtualCheck CheckVirtualDisk(const QString &path, char kind, int probeResult);

// Opens path as the virtual path dialog accepts a file: probed, then checked. The opened disk
// (VirtualFilePath := path, *kind := its reader's letter), or null with the reason: the
// reader's own when it gave one. A refused file closes only the reader it was opened with.
SectorSource *OpenVirtualDiskFile(const QString &path, char *kind, QString *reason);

// Closes every reader object.
void CloseVirtualDisks();
// Closes the reader object of kind (a VHD's with its parent objects); the others stay open.
void CloseVirtualDisk(char kind);

// Every file the virtual disk of kind reads from: VirtualFilePath and the files of its open
// reader (each VMDK extent, each VHD parent), each once.
QStringList VirtualDiskFiles(char kind);

// The virtual disk file the virtual path dialog chose (after a machine file was resolved), and
// the machine file chosen last. Both empty at start.
extern QString VirtualFilePath;
extern QString VboxFilePath;
// The answer of the last probe (VPath's OpenResult): 0 until a Browse stored one.
extern int VirtualPathOpenResult;
