// The analysis workers. Each runs on the analysis worker thread with the page that started it
// (see Analysis.h for what a worker may do with the page) and ends by setting its finishing
// flag and calling page->Repaint().
#pragma once

class AnalysisPage;

// Deleted-data scan of NTFS: finishes with StopRequested.
int NtfsDeletedScanThreadProc(AnalysisPage *page);
// Deleted-data scan of FAT16 and FAT32: finishes with StopRequested.
int FatDeletedScanThreadProc(AnalysisPage *page);
// Formatted scan of FAT: finishes with ScanDone, or ScanImpossible on 0 sectors per cluster.
int FatFormattedScanThreadProc(AnalysisPage *page);
// Partition search on FAT: the first pass finishes with PartitionPassDone; the second hands
// over to FatFormattedScanThreadProc.
int FatPartitionScanThreadProc(AnalysisPage *page);
// NTFS signature scan: PartitionPassDone in partition mode, ScanDone otherwise.
int NtfsCarvingThreadProc(AnalysisPage *page);
// Second pass of the NTFS partition search: finishes with ScanDone.
int NtfsPartitionPassThreadProc(AnalysisPage *page);
// Deleted-data scan of exFAT (also the second pass of the partition search on a found exFAT
// volume): finishes with StopRequested, in partition mode with ScanDone.
int ExFatDeletedScanThreadProc(AnalysisPage *page);
// Formatted scan of exFAT: finishes with ScanDone, or ScanImpossible on a volume it cannot read.
int ExFatFormattedScanThreadProc(AnalysisPage *page);
// The partition list's "Files by content": the content pass over the searched range;
// finishes with ScanDone.
int FilesByContentThreadProc(AnalysisPage *page);
// Imaging: finishes with ImageDone.
int DiskImageThreadProc(AnalysisPage *page);
