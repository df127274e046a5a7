// The FAT12, FAT16, FAT32 and NTFS volumes found on each disk: MBR, extended boot records and GPT.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

// The source tree's item of a partition, as the tree hands it out (opaque here).
using PartitionTreeItem = void *;

struct DiskPartitionEntry {
    uint32_t Index = 0;                 // position from 0
    PartitionTreeItem TreeItem = nullptr;
    uint64_t StartSector = 0;
    uint64_t EndSector = 0;             // one past the last sector
    uint32_t Number = 0;                // as the system numbers it: MBR slot 1-4, logical from 5, GPT entry + 1
};

constexpr int DiskSlotCount = 26;
constexpr int MaxRecordedPartitions = 26;   // the names hold 26
constexpr int PartitionEntryCount = 50;

struct DiskPartitionSlot {
    uint32_t PartitionCount = 0;
    QString FileSystemNames[MaxRecordedPartitions];   // "FAT12", "FAT16", "FAT32" or "NTFS"
    DiskPartitionEntry Partitions[PartitionEntryCount];
};

// One slot per disk number (Disk0 to Disk25 of the geometry cache).
extern DiskPartitionSlot DiskPartitionTable[DiskSlotCount];

// Inserts a partition item with this text under the tree's current disk or image item and
// returns it.
using PartitionItemInserter = std::function<PartitionTreeItem(const QString &text)>;

// Reads the partition table of slot's disk (DeviceNameTable[slot], or the image file set when
// SourceSelection.IsImageSource is set) starting with the sector at `sector`, and records its
// volumes in DiskPartitionTable[slot]. With insertItems 1 every recorded partition gets an item
// through insertItem (GPT partitions and a bare volume only when SelectedDriveLetter is 0).
// Returns 1 when that sector carries a boot signature, else 0. The count is what was recorded
// this time, 0 when nothing was recognised.
int ReadPartitionTable(int slot, uint64_t sector, int insertItems, const PartitionItemInserter &insertItem = {});

// The sectors of the disk the selected source reads (devicePath for a device or file): the opened
// virtual disk's, the image set's, or the device's or file's size; 0 when it is not known.
uint64_t SourceDiskSectors(const char *devicePath);
// A range's end cut at the end of its disk of diskSectors sectors (0: not known), whatever a
// boot sector, a table entry, a typed range or a log claims; never before start.
uint64_t CutAtDiskEnd(uint64_t start, uint64_t end, uint64_t diskSectors);

// "Partition - 2 ( NTFS )" for index 1.
QString PartitionItemText(uint32_t index, const QString &fileSystemName);
