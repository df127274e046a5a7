/*
 * Fills a pie chart control with slices for the partitions of a disk, or for the used and free
 * space of a drive, and holds the space figures of the drive shown last. Both fillers clear the
 * chart first, then add percentage slices, then set a transparency of 40, so each call replaces
 * whatever the chart showed. VolumeSpaceBytes goes back to zero whenever the registered state
 * reset runs.
 */
#include "gui/pages/DriveCharts.h"
#include "engine/PartitionTable.h"
#include "platform/SharedState.h"
#include "gui/controls/CPieChartWnd.h"

#include <QColor>
#include <algorithm>
#include <cmath>

VolumeSpace VolumeSpaceBytes;

const QRgb PartitionSliceColours[26] = {
    qRgb(141, 199, 63), qRgb(255, 213, 5),   qRgb(157, 98, 197), qRgb(235, 8, 139),  qRgb(237, 37, 40),
    qRgb(10, 246, 255), qRgb(250, 85, 229),  qRgb(249, 150, 74), qRgb(50, 180, 232), qRgb(229, 15, 159),
    qRgb(0, 128, 64),   qRgb(128, 255, 128), qRgb(0, 255, 128),  qRgb(128, 255, 255), qRgb(0, 128, 255),
    qRgb(255, 128, 192), qRgb(255, 128, 255), qRgb(0, 255, 255), qRgb(0, 128, 192),  qRgb(128, 128, 192),
    qRgb(255, 0, 255),  qRgb(128, 64, 64),   qRgb(0, 0, 160),    qRgb(255, 128, 64), qRgb(0, 128, 128),
    qRgb(0, 128, 0),
};

namespace {
// The comma expression turns the registration into a bool, so it runs during static initialisation
// of a namespace-scope constant.
const bool registered = (RegisterStateReset([] { VolumeSpaceBytes = VolumeSpace(); }), true);
}

void FillPartitionChart(CPieChartWnd *chart, const DiskPartitionSlot &table, int64_t diskBytes, int32_t sectorSize,
                        int selected, int firstColour)
{
    if (!chart)
        return;
    chart->RemoveAllSlices();
    // The count is capped at PartitionEntryCount, so a larger PartitionCount cannot index past the
    // Partitions array.
    const uint32_t count = std::min<uint32_t>(table.PartitionCount, PartitionEntryCount);
    for (uint32_t i = 0; i < count; ++i) {
        const DiskPartitionEntry &e = table.Partitions[i];
        // A partition whose end is not past its start gets a zero share instead of a wrapped
        // unsigned length. Example: sectors 2048 to 206848 of 512 bytes on a
        // 1,000,204,886,016-byte disk give 104,857,600 bytes, about 0.0105 percent.
        const double sectors = e.EndSector > e.StartSector ? double(e.EndSector - e.StartSector) : 0.0;
        const double share = diskBytes > 0 ? sectors * double(sectorSize) * 100.0 / double(diskBytes) : 0.0;
        const QString label = (int(i) == selected ? QStringLiteral("Selected Partition %1")
                                                  : QStringLiteral("Partition %1"))
                                  .arg(i + 1);
        // The colour index wraps modulo 26. Example: firstColour 24 with partition index 3 gives
        // 27 % 26 = 1.
        chart->AddSlice(label, share, QColor(PartitionSliceColours[(uint32_t(firstColour) + i) % 26]));
    }
    chart->SetTransparency(40);
}

void FillVolumeSpaceChart(CPieChartWnd *chart, double capacity, double used, double free)
{
    if (!chart)
        return;
    chart->RemoveAllSlices();
    // Without a capacity there is nothing to divide: the chart stays empty.
    if (std::isfinite(capacity) && capacity > 0) {
        // Used is truncated and then raised by one, free is only truncated. Example: capacity 100,
        // used 37.6, free 62.4 give slices of 38 and 62.
        chart->AddSlice(QStringLiteral("Used Space"), std::trunc(used * 100.0 / capacity) + 1, QColor(110, 120, 253));
        chart->AddSlice(QStringLiteral("Free Space"), std::trunc(free * 100.0 / capacity), QColor(255, 123, 50));
    }
    chart->SetTransparency(40);
}
