// What an item of the source tree stands for, kept with the item. The texts are for people;
// the page reads these values instead of parsing texts back.
#pragma once
#include <QMetaType>
#include <QString>
#include <QTreeWidgetItem>
#include <cstdint>

enum class SourceItemKind {
    None,
    ThisPc,
    PhysicalDisks,
    LogicalDrives,
    DiskImages,
    Disk,            // a physical disk of the geometry cache
    UnreadableDisk,  // a whole disk that could not be opened
    Drive,           // a logical drive
    Image,           // a disk image file set
    Partition,       // a partition of a disk or an image (its parent item)
    VirtualDisks,    // the group that opens the virtual path dialog
    VirtualDisk,     // an opened virtual disk file
};

struct SourceItemData {
    SourceItemKind kind = SourceItemKind::None;
    int slot = -1;            // geometry slot of a disk or image (and of its partitions)
    int partition = -1;       // a partition's index in its slot's table
    char letter = 0;          // a logical drive's letter
    QString device;           // device path: the disk's or drive's device node
    QString mountPoint;       // a logical drive's mount point
    QString imageFolder;      // an image set's folder, ending in "/"
    int32_t sectorSize = 512; // bytes per sector of the disk, drive or image
    int32_t splitImage = 0;   // the image set has more than one chunk file
    int openError = 0;        // errno of an unreadable disk's open
    char virtualKind = 0;     // a virtual disk's reader letter (VirtualDiskKind)
};
Q_DECLARE_METATYPE(SourceItemData)

constexpr int SourceItemRole = Qt::UserRole + 1;

inline SourceItemData SourceItemOf(const QTreeWidgetItem *item)
{
    if (!item)
        return SourceItemData();
    return item->data(0, SourceItemRole).value<SourceItemData>();
}

inline void SetSourceItem(QTreeWidgetItem *item, const SourceItemData &data)
{
    item->setData(0, SourceItemRole, QVariant::fromValue(data));
}

inline SourceItemKind SourceKindOf(const QTreeWidgetItem *item)
{
    return SourceItemOf(item).kind;
}
