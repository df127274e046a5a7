// The imaging worker's end message (the worker itself is DiskImageThreadProc, ScanWorkers.h).
#pragma once
#include "diskio/DiskImage.h"

#include <QString>

// "Disk Image created successfully." or "Disk Image creation aborted.", followed by what went
// wrong: unreadable and unwritten sectors, a full target, a chunk that could not be created.
QString DiskImageEndMessage(const DiskImageResult &result);
