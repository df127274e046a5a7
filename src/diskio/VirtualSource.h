// A virtual disk file as the driver's source.
#pragma once
#include <QString>

enum class VirtualUse {
    NotVirtual,  // no reader recognises the file: it is read as a raw image
    Opened,      // the file is the source, through its reader
    Refused,     // a reader recognises it but cannot read it: an error, never a raw image
};

// When file is a virtual disk, as the virtual path dialog finds it (ProbeVirtualDisk, then the
// VMDK reader with a type it reads, a differencing VHD with its parents), opens it and makes it
// the source: 512-byte sectors,
// the whole disk selected. For any other file the selection is untouched; for a refused one
// *message says why.
VirtualUse UseVirtualDisk(const QString &file, QString *message);
