// The deleted-data scan of NTFS (NtfsDeletedScanThreadProc, declared in ScanWorkers.h): reads the
// MFT through MftRunList in large pieces and lists every named file and folder record, in use or
// deleted, under its parent. Folders and files whose parent is gone, and folders whose parents
// form a loop, hang under "Lost", so that the tree reaches every record found.
#pragma once

class AnalysisPage;

// The walk found no folder and no file: the volume goes to the signature scan. Until that scan
// exists the page is told that the scan has finished, with empty lists.
int NtfsDeletedScanHandOver(AnalysisPage *page);
