// The imaging worker's end message and mapped-run progress texts (the worker itself is DiskImageThreadProc, ScanWorkers.h).
#pragma once
#include "diskio/DiskImage.h"

#include <QString>

// "Disk Image created successfully." or "Disk Image creation aborted.", followed by what went
// wrong: unreadable and unwritten sectors, a full target, a chunk that could not be created.
QString DiskImageEndMessage(const DiskImageResult &result);

// The page's note after a mapped run that ended with bad areas or sectors not read yet: where the
// folders and files on them are shown; empty for any other run.
QString DiskImageBadAreaNote(const DiskImageResult &result);

// A mapped run's pass: "copying", "trimming", "scraping", "retrying" or "finished".
QString RescuePassName(char pass);
// The analysis page's line of a mapped run (AnalysisControl::RescueLine): the pass, the bytes
// rescued, the bad areas and their bytes, the seconds since the last good read.
QString RescueProgressText(const RescueProgress &progress);
