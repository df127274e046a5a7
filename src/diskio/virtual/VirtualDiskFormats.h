// The table of virtual disk formats: their letters, reader objects, how each opens and
// recognises a file; the one function that opens a virtual disk file with them, and what the
// virtual path dialog and the source texts make of its answer.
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
    VirtualDiskReader &(*reader)();                       // the process-wide reader
    std::unique_ptr<VirtualDiskReader> (*make)();         // a reader of its own, closed
    // Opens path with a reader of the format: its answer (a VHD opens its parents too).
    int (*open)(VirtualDiskReader &reader, const QString &path);
    // Whether the reader recognised the file with that answer: 1 or 2 (a VMDK reader also takes
    // a file none recognises, as a flat extent, and does not recognise it).
    bool (*recognises)(const VirtualDiskReader &reader, int answer);
};

// Every format, in the order they are tried; VMDK last.
std::span<const VirtualDiskFormat> ProbedVirtualDiskFormats();
// The process-wide reader object of a kind letter; any letter the table does not hold stands
// for VMDK.
VirtualDiskReader &VirtualDiskReaderFor(char kind);

// The process-wide reader objects: one open file per format.
QcowImage &QcowReader();
QedImage &QedReader();
HdsImage &HdsReader();
VdiImage &VdiReader();
VhdImage &VhdReader();
VhdxImage &VhdxReader();
VmdkImage &VmdkReader();

// What OpenVirtualDisk found.
struct VirtualDiskOpening {
    // The format that recognised the file; 'N' also for a file none recognised that the VMDK
    // reader was tried on; 0 when the first reader tried cannot open it, or none recognised it.
    char kind = 0;
    // The answer of that reader (a VirtualOpenResult): for a file none recognised, the VMDK
    // reader's own (1: a flat extent, 2: a name that is not an extent's), else 0.
    int answer = VirtualNotThisFormat;
    // That reader, open when answer is 1; null when no reader was kept.
    std::unique_ptr<VirtualDiskReader> reader;
    // The reader's reason of a refusal; empty when it gave none.
    QString reason;
};
// The one way to open a virtual disk file: each format of kinds (every format when empty) tries
// path with a reader of its own, in the table's order, until one recognises it. Only the first
// reader's 3 stops the trying: the file itself cannot be opened. Without withParents a reader
// opens the file alone (a VHD leaves its parents closed). A Parallels bundle folder is opened as
// its DiskDescriptor.xml.
VirtualDiskOpening OpenVirtualDisk(const QString &path, std::span<const VirtualDiskKind> kinds = {},
                                   bool withParents = true);

struct VirtualDiskProbe {
    char kind = 0;   // the letter of the format that recognised the file, 'N' when none did
    int result = 0;  // the process-wide reader's answer (0 with 'N'); 3 stops the probing, kind 0
};
// Finds path's format (OpenVirtualDisk); the process-wide reader of that format opens path and
// stays open (a VHD without its parents: CheckVirtualDisk opens them), the others are left as
// they were. A VMDK, or a file no format recognises, is left to the VMDK reader of the check.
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
