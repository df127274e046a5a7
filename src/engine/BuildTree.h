// Folder and file records made from the candidates of the signature scans.
#pragma once
#include <cstdint>

class AnalysisPage;

// Turns every folder candidate (and on NTFS every file candidate) into a record, consuming the
// candidate lists from their heads, after the "Lost" placeholders; then sends the folders of
// key whose parent is missing under "Lost". The FAT form (SourceSelection.FileSystem
// "FAT12", "FAT16" or "FAT32") names the folders "Dir" + the folder count; the NTFS form keeps
// the names found. A stop leaves the candidates not reached in their lists and goes on with
// the next step. An NTFS partition search (WizardModes.PartitionMode) with candidates keeps
// them instead and builds the record lists anew from all of them, so that every file system
// found can be chosen in turn. Worker thread.
void BuildTreeFromCandidates(AnalysisPage *page, int key);
