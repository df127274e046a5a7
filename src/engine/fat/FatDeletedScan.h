// The deleted-data scan of FAT16 and FAT32 (FatDeletedScanThreadProc, declared in ScanWorkers.h):
// reads the root directory and then every folder found, live or deleted, entry by entry, and
// lists each file and folder under the folder it was found in. Everything found inside a
// deleted folder is marked deleted.
//
// Folders are read from a work queue, each first cluster once, so every folder found is read
// whatever its cluster number, and a directory that lists one of its ancestors cannot make the
// walk run forever. A deleted folder whose clusters were freed is read from consecutive clusters
// (only free ones, while they hold directory entries, never into another directory's first
// cluster, at most a directory's largest size). A deleted folder whose first cluster now holds
// another folder is listed empty, under an id above every cluster number. Long names are
// assembled along the directory's own chain.
#pragma once

class AnalysisPage;

// The walk found no folder and no file: the user is told, and the formatted scan runs on the
// same worker thread.
int FatDeletedScanHandOver(AnalysisPage *page);
