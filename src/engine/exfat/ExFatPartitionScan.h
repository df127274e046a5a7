// exFAT volumes found by the partition search: their boot sectors (or backups) in the range,
// each kept as a partition record, and the choice of one of them.
#pragma once
#include "engine/exfat/ExFatBootSector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct PartitionRecord;

// A boot sector (main or backup) at sector t of the search.
struct ExFatBootFound {
    uint64_t sector = 0;
    ExFatBootSector boot;
};

// The exFAT boot sector in a sector of the search (sectorBytes long), by its name and values.
bool ParseExFatBootCandidate(const uint8_t *sector, size_t sectorBytes, uint64_t t, ExFatBootFound &out);

// Adds a partition record ("EXFAT") for every volume the boot sectors found stand for: a boot
// sector 12 sectors after another of the same volume is its backup; a backup alone stands for
// the volume 12 sectors before it when its root directory is found there. PartitionRecordCount
// counts them.
void AddExFatPartitions(const std::vector<ExFatBootFound> &found);

// The geometry of a found exFAT volume into SelectedGeometry, and "EXFAT" as the file system.
void SelectExFatPartition(const PartitionRecord &record);
