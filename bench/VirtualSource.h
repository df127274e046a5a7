// A virtual disk file as the driver's source.
#pragma once
#include <QString>

// When file is a virtual disk, as the virtual path dialog finds it (the probed readers, then
// the VMDK reader with a type it reads), opens it and makes it the source: 512-byte sectors,
// the whole disk selected. False, with the selection untouched, for any other file.
bool UseVirtualDisk(const QString &file);
