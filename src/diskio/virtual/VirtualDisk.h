// The virtual disk the virtual path dialog opened, as a source of 512-byte sectors.
#pragma once
#include "diskio/SectorSource.h"

// The open reader that kind names (SourceSelection.VirtualDiskKind), or null when none is open.
SectorSource *OpenedVirtualDisk(char kind);
