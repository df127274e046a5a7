// The deleted-data scan of NTFS (NtfsDeletedScanThreadProc, declared in ScanWorkers.h): reads the
// MFT through MftRunList in large pieces and lists every named file and folder record, in use or
// deleted, under its parent. Folders and files whose parent is gone, and folders whose parents
// form a loop, hang under "Lost", so that the tree reaches every record found.
#pragma once

class AnalysisPage;

// The walk found no folder and no file: the user is told, formatted mode is set and the
// signature scan runs on the same worker thread.
int NtfsDeletedScanHandOver(AnalysisPage *page);
