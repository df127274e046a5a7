// The table of virtual disk formats: their letters and reader objects, in the order the virtual
// path dialog probes them, and the probing itself.
#pragma once
#include "diskio/virtual/VirtualDiskReader.h"

#include <QString>
#include <span>

class HdsImage;
class QcowImage;
class QedImage;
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

// The process-wide reader objects.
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
// Opens path with each probed reader in turn, closing the ones that answer 0; a reader that
// answers 1 or 2 stays open. A file no reader recognises is left to the VMDK reader.
VirtualDiskProbe ProbeVirtualDisk(const QString &path);

// Closes every reader object.
void CloseVirtualDisks();

// Every file the virtual disk of kind reads from: VirtualFilePath and the files of its open
// reader (each VMDK extent, each VHD parent), each once.
QStringList VirtualDiskFiles(char kind);

// The virtual disk file the virtual path dialog chose (after a machine file was resolved), and
// the machine file chosen last. Both empty at start.
extern QString VirtualFilePath;
extern QString VboxFilePath;
// The answer of the last probe (VPath's OpenResult): 0 until a Browse stored one.
extern int VirtualPathOpenResult;
