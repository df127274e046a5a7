/*
 * Opens the volume a source text names and, for a partition source, moves the source selection to
 * that partition's sector range and file system as read from drive 0's partition table.
 */
#include "engine/SourceVolume.h"
#include "engine/PartitionTable.h"
#include "engine/FileSystemKind.h"
#include "platform/SharedState.h"

bool SelectSourcePartition(const SourceName &source, QString *error)
{
    ReadPartitionTable(0, 0, 0);
    const DiskPartitionSlot &slot = DiskPartitionTable[0];
    uint32_t index = 0;
    // The search is bounded by both the slot's partition count and the table's entry count.
    while (index < slot.PartitionCount && index < uint32_t(PartitionEntryCount) &&
           slot.Partitions[index].Number != uint32_t(source.partition))
        ++index;
    // Partition numbers below 1 fail even when the table holds such a number.
    if (source.partition < 1 || index >= slot.PartitionCount || index >= uint32_t(PartitionEntryCount)) {
        *error = QStringLiteral("%1 has no partition %2").arg(source.file).arg(source.partition);
        return false;
    }
    SourceSelection.PartitionStartLba = slot.Partitions[index].StartSector;
    SourceSelection.PartitionLastLba = slot.Partitions[index].EndSector;
    // Only the first MaxRecordedPartitions entries carry a name; otherwise the selected file
    // system stays as it was.
    if (index < uint32_t(MaxRecordedPartitions) && !slot.FileSystemNames[index].isEmpty())
        SourceSelection.FileSystem = FileSystemKindOf(slot.FileSystemNames[index]);
    return true;
}

bool UseSourceVolume(const QString &text, const QString &fileSystem, QString *error)
{
    SourceName source;
    if (!ParseSourceName(text, source)) {
        *error = QStringLiteral("not a source: %1 (an image, or disk:<file>:<n>)").arg(text);
        return false;
    }
    if (!OpenSourceName(source, FileSystemKindOf(fileSystem), error))
        return false;
    // Partition 0 means the whole source, with no table lookup.
    return source.partition == 0 || SelectSourcePartition(source, error);
}
