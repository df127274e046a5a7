// The "Drive Information" charts of the source page and the disk image page: the partitions of
// a disk, and the used and free space of a logical drive.
#pragma once
#include <QRgb>
#include <cstdint>

class CPieChartWnd;
struct DiskPartitionSlot;

// Capacity, used and free bytes of the logical drive shown last (the disk image page's chart).
struct VolumeSpace {
    double capacity = 0;
    double used = 0;
    double free = 0;
};
extern VolumeSpace VolumeSpaceBytes;
// The colour of partition slice i (i below 26; further partitions reuse the table).
extern const QRgb PartitionSliceColours[26];

// One slice per partition of table: its share of diskBytes, "Partition n" or "Selected
// Partition n" for selected (-1 selects none), colours from PartitionSliceColours[firstColour]
// on, wrapping after the last.
void FillPartitionChart(CPieChartWnd *chart, const DiskPartitionSlot &table, int64_t diskBytes, int32_t sectorSize,
                        int selected, int firstColour);
// "Used Space" and "Free Space" of a capacity; an empty chart without a capacity.
void FillVolumeSpaceChart(CPieChartWnd *chart, double capacity, double used, double free);
