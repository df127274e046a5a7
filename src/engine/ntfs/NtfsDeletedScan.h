// The deleted-data scan of NTFS (NtfsDeletedScanThreadProc, declared in ScanWorkers.h): reads the
// MFT through MftRunList in large pieces and lists every named file and folder record, in use or
// deleted, under its parent. Folders and files whose parent is gone, and folders whose parents
// form a loop, hang under "Lost", so that the tree reaches every record found.
#pragma once
#include <atomic>

class AnalysisPage;

// Helper threads that read and parse the MFT ahead of the scan: -1 (the default) as the cores
// allow (MftWalkHelpers), else that many. The listing is the same with any number.
extern std::atomic<int> NtfsDeletedScanHelpers;
// The helpers the last walk ran with.
extern std::atomic<unsigned> NtfsDeletedScanHelpersRan;

// The walk found no folder and no file: the user is told, formatted mode is set and the
// signature scan runs on the same worker thread.
int NtfsDeletedScanHandOver(AnalysisPage *page);
