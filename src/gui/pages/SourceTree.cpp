// The source tree's fill, its click rules and the information panel of the source page.
#include "diskio/GeometryCache.h"
#include "gui/common/FileDialogs.h"
#include "diskio/SectorReader.h"
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/PartitionTable.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/SizeText.h"
#include "gui/dialogs/VirtualDiskDialog.h"
#include "gui/pages/SourcePage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/DeviceLabels.h"
#include "gui/controls/CPieChartWnd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStorageInfo>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

// Fills the source page's tree with group items, logical drives, physical disk slots, disk images
// and virtual disks, each tagged with a SourceItemData, and turns clicks and arrow keys on those
// items into the shared SourceSelection state and the information panel. A hit first goes through
// SetSelectionTexts, which records the selected texts and the source and partition items.
// ApplySelectionRules then dispatches by item kind to SelectDiskLevel, SelectDrive or
// SelectPartition, or opens the image-folder or virtual-disk chooser. ReadSlotPartitions fills
// DiskPartitionTable for a slot with the selection swapped in and restores it afterwards, so
// reading a table never changes what is selected. Slot 0 is shared: choosing a drive reads its
// boot sector into slot 0, and slotZeroServesDrive_ marks that the disk's own table must be read
// again before its chart is drawn.
QString ImageItemText;

namespace {
// The comma expression calls RegisterStateReset and then yields true, so the registration can
// initialise a const at static initialisation; the registered callback empties ImageItemText
// whenever the reset runs.
const bool registered = (RegisterStateReset([] {
                             ImageItemText.clear();
                         }),
                         true);

// Chunk files looked for in an image folder (2 GiB each: 128 TiB in all).
constexpr int maxImageChunks = 65536;

// Builds the Windows-style name of disk n; for example n = 2 gives \\.\PhysicalDrive2.
// PopulateSourceTree passes it to ResolveDevicePath to get the real device path.
QString physicalDriveName(int n)
{
    return QStringLiteral("\\\\.\\PhysicalDrive%1").arg(n);
}

// errno of opening path for reading, 0 when it opens.
int openError(const QString &path)
{
    // An empty path reports ENOENT without calling open.
    if (path.isEmpty())
        return ENOENT;
    // The descriptor only probes whether the path can be read and is closed at once; errno is
    // returned straight after the failed call, before anything else can change it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Only these two errors count as an access problem; any other error, such as ENOENT, makes
// AccessProblem return an empty text and keeps a disk out of the unreadable list.
bool isAccessError(int error)
{
    return error == EACCES || error == EPERM;
}


// Falls back to 512 when the size query fails or reports a sector size that IsSupportedSectorSize
// rejects. When bytes is given it receives the reported byte size, which stays 0 unless
// QueryDeviceSize sets it.
int32_t deviceSectorSize(const QString &path, uint64_t *bytes = nullptr)
{
    uint64_t size = 0;
    uint32_t sector = 512;
    if (!QueryDeviceSize(path, &size, &sector) || !IsSupportedSectorSize(sector))
        sector = 512;
    if (bytes)
        *bytes = size;
    return int32_t(sector);
}

// For example "/data/img" becomes "/data/img/", so chunk file names can be appended directly.
QString folderWithSlash(const QString &folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// Selecting one of these groups shows no disk (ShowDiskInformation(-1)); ThisPc is not among them
// because SetSelectionTexts already refuses it.
bool isGroup(SourceItemKind kind)
{
    return kind == SourceItemKind::PhysicalDisks || kind == SourceItemKind::LogicalDrives
        || kind == SourceItemKind::DiskImages || kind == SourceItemKind::VirtualDisks;
}
}

// Returned by reference, so a caller can assign another chooser. The default opens a folder
// dialog; OpenImageFolder treats an empty result as cancelled.
std::function<QString(QWidget *)> &DeletedFilesRecovery::ImageFolderChooser()
{
    static std::function<QString(QWidget *)> chooser = [](QWidget *parent) {
        return ChooseFolder(parent, QStringLiteral("Select Folder of Image File"));
    };
    return chooser;
}

// Reports true only when the VPath dialog ends with IDOK; OpenVirtualDisk then reads
// SourceSelection.VirtualDiskKind and VirtualFilePath for the chosen file.
std::function<bool(QWidget *)> &DeletedFilesRecovery::VirtualDiskChooser()
{
    static std::function<bool(QWidget *)> chooser = [](QWidget *parent) {
        VPath dialog(parent);
        return dialog.DoModal() == IDOK;
    };
    return chooser;
}

void DeletedFilesRecovery::PopulateSourceTree()
{
    // The group items know what they are.
    const std::pair<QTreeWidgetItem *, SourceItemKind> groups[] = {
        {tree_->ThisPcItem, SourceItemKind::ThisPc},
        {tree_->RootItem, SourceItemKind::PhysicalDisks},
        {tree_->LogicalDrivesItem, SourceItemKind::LogicalDrives},
        {tree_->DiskImageItem, SourceItemKind::DiskImages},
        {tree_->VirtualDiskItem, SourceItemKind::VirtualDisks},
    };
    // A group item the tree does not have is null and is skipped, so the fill still works without
    // it.
    for (const auto &[item, kind] : groups) {
        if (!item)
            continue;
        SourceItemData d;
        d.kind = kind;
        SetSourceItem(item, d);
    }

    // Logical drives, with letters from C:.
    for (const LogicalDrive &drive : LogicalDrives()) {
        // Drives without a letter are skipped, and so are all drives when the tree has no
        // logical-drives group.
        if (!drive.letter || !tree_->LogicalDrivesItem)
            continue;
        const QString label = DeviceVolumeLabel(drive.device);
        const QString text = (label.isEmpty() ? QStringLiteral("Local Disk") : label) + QStringLiteral(" (")
            + QLatin1Char(drive.letter) + QStringLiteral(":)");
        QTreeWidgetItem *item = tree_->InsertChildItem(tree_->LogicalDrivesItem, text, 1);
        SourceItemData d;
        d.kind = SourceItemKind::Drive;
        d.letter = drive.letter;
        d.device = drive.device;
        d.mountPoint = drive.mountPoint;
        d.sectorSize = deviceSectorSize(drive.device);
        SetSourceItem(item, d);
    }

    // Physical disks: the geometry cache was rebuilt (DiskCounter, off the GUI thread), which
    // also dropped earlier image slots.
    for (QTreeWidgetItem *&item : slotItems_)
        item = nullptr;
    // Whole-disk devices are matched to slot n by index, and only for n below both
    // PhysicalDriveCount and the list's size.
    const QStringList disks = WholeDiskDevices();
    for (int n = 0; n < GeometrySlotCount; ++n) {
        const QString name = GeometrySlotName(n);
        // An empty Root value means the geometry cache holds no disk in slot n.
        if (ReadGeometryValue(GeometryValue::Root, n).isEmpty()) {
            // A disk the user may not open is listed, so that choosing it can say why.
            if (n < PhysicalDriveCount && n < disks.size()) {
                const int error = openError(disks[n]);
                if (isAccessError(error)) {
                    QTreeWidgetItem *item = tree_->InsertDiskItem(name, 1);
                    SourceItemData d;
                    d.kind = SourceItemKind::UnreadableDisk;
                    d.slot = n;
                    d.device = disks[n];
                    d.openError = error;
                    SetSourceItem(item, d);
                }
            }
            // A slot with no geometry gets an item only when opening it failed with an access
            // error; every other empty slot is left out.
            continue;
        }
        QTreeWidgetItem *item = tree_->InsertDiskItem(name, 1);
        SourceItemData d;
        d.kind = SourceItemKind::Disk;
        d.slot = n;
        // The device path comes from the slot's PhysicalDrive name, not from disks[n].
        d.device = ResolveDevicePath(physicalDriveName(n));
        d.sectorSize = deviceSectorSize(d.device);
        SetSourceItem(item, d);
        // slotItems_ maps a slot to its tree item; ShowDiskPartitionChart uses it for the slot's
        // sector size and to read slot 0 again.
        slotItems_[n] = item;
        // With the disk item as parent, this read also inserts the disk's partitions as its
        // children.
        ReadSlotPartitions(d, n, item);
        item->setExpanded(true);
    }
    if (tree_->LogicalDrivesItem)
        tree_->LogicalDrivesItem->setExpanded(true);
    if (tree_->RootItem)
        tree_->RootItem->setExpanded(true);
}

// Disks, images and virtual disks are addressed by CurrentDiskIndex = slot, with device entry 0
// set to the fixed PhysicalDrive0 name. A drive instead sets its letter and a per-letter entry,
// with disk index 0. IsVirtualDisk is written only in the virtual-disk case, so callers set it for
// the other kinds. Any other kind leaves the state untouched.
void DeletedFilesRecovery::ApplySource(const SourceItemData &data)
{
    SourceSelectionState &s = SourceSelection;
    switch (data.kind) {
    case SourceItemKind::Disk:
    case SourceItemKind::UnreadableDisk:
        s.IsImageSource = 0;
        s.SectorSize = data.sectorSize;
        s.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
        s.SelectedDriveLetter = 0;
        s.CurrentDiskIndex = int16_t(data.slot);
        break;
    case SourceItemKind::Image:
        s.IsImageSource = 1;
        s.ImageFolder = data.imageFolder;
        s.IsSplitImage = data.splitImage;
        s.SectorSize = data.sectorSize;
        s.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
        s.SelectedDriveLetter = 0;
        s.CurrentDiskIndex = int16_t(data.slot);
        break;
    case SourceItemKind::VirtualDisk:
        // Read through the reader of its kind, in 512-byte sectors.
        s.IsImageSource = 0;
        s.IsVirtualDisk = 1;
        s.VirtualDiskKind = data.virtualKind;
        s.SectorSize = 512;
        s.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
        s.SelectedDriveLetter = 0;
        s.CurrentDiskIndex = int16_t(data.slot);
        break;
    case SourceItemKind::Drive: {
        s.IsImageSource = 0;
        s.SectorSize = data.sectorSize;
        s.SelectedDriveLetter = data.letter;
        // Appending the char and ':' gives, for letter 'D', the entry \\.\D:.
        const QByteArray entry = QByteArray("\\\\.\\") + data.letter + ':';
        s.SetDeviceEntry(0, entry.constData());
        s.CurrentDiskIndex = 0;
        break;
    }
    default:
        break;
    }
}

// Returns ReadPartitionTable's result, or 0 for a slot out of range. With a parent, the inserter
// adds one child per partition, and each entry that received a TreeItem is then tagged as a
// Partition with its index. Without a parent, nothing is inserted and only
// DiskPartitionTable[slot] is refreshed.
int DeletedFilesRecovery::ReadSlotPartitions(const SourceItemData &data, int slot, QTreeWidgetItem *parent)
{
    if (slot < 0 || slot >= DiskSlotCount)
        return 0;
    const SourceSelectionState saved = SourceSelection;
    ApplySource(data);
    SourceSelection.PartitionLastLba = 0;
    SourceSelection.IsVirtualDisk = data.kind == SourceItemKind::VirtualDisk ? 1 : 0;
    PartitionItemInserter insert;
    if (parent)
        insert = [this, parent](const QString &text) -> PartitionTreeItem {
            return tree_->InsertChildItem(parent, text, 1);
        };
    const int result = ReadPartitionTable(slot, 0, parent ? 1 : 0, insert);
    if (parent) {
        const DiskPartitionSlot &table = DiskPartitionTable[slot];
        // The count is capped at PartitionEntryCount, so a larger recorded count still walks only
        // that many entries.
        const uint32_t count = qMin<uint32_t>(table.PartitionCount, PartitionEntryCount);
        for (uint32_t i = 0; i < count; ++i) {
            auto *item = static_cast<QTreeWidgetItem *>(table.Partitions[i].TreeItem);
            if (!item)
                continue;
            SourceItemData p;
            p.kind = SourceItemKind::Partition;
            p.slot = slot;
            p.partition = int(i);
            SetSourceItem(item, p);
        }
    }
    // The whole selection is restored; only DiskPartitionTable[slot] keeps what this read wrote.
    SourceSelection = saved;
    return result;
}

// Produces a message only for disks, unreadable disks and drives whose opening fails with EACCES
// or EPERM; otherwise the result is empty. An unreadable disk reuses the errno stored when the
// tree was filled and opens the device again only if that value is 0.
QString DeletedFilesRecovery::AccessProblem(const SourceItemData &data) const
{
    int error = 0;
    switch (data.kind) {
    case SourceItemKind::UnreadableDisk:
        error = data.openError ? data.openError : openError(data.device);
        break;
    case SourceItemKind::Disk:
    case SourceItemKind::Drive:
        error = openError(data.device);
        break;
    default:
        return QString();
    }
    if (!isAccessError(error))
        return QString();
    const QString what = data.kind == SourceItemKind::Drive
        ? QStringLiteral("The drive %1: (%2)").arg(QLatin1Char(data.letter)).arg(data.device)
        : QStringLiteral("The disk %1").arg(data.device);
    return SourceOpenProblemText(what, error);
}

// Builds "<what> cannot be opened: <strerror text>." and adds a hint for EACCES or EPERM; any
// other error gets no hint. The strerror text is converted from the local 8-bit encoding.
QString SourceOpenProblemText(const QString &what, int error)
{
    QString text = what + QStringLiteral(" cannot be opened: %1.").arg(QString::fromLocal8Bit(std::strerror(error)));
    if (error == EACCES)
        text += QStringLiteral(" Reading disks needs root rights or membership of the disk group.");
    else if (error == EPERM)
        text += QStringLiteral(" The system refuses to let it be read, even with root rights (it may be locked, "
                               "or protected by a security policy).");
    return text;
}

void DeletedFilesRecovery::ShowUnreadableItem(const QString &firstLine, const QString &reason)
{
    reasonShown_ = !reason.isEmpty();
    if (reasonShown_)
        SetLines({firstLine, reason}, {1192, 1195});
    else
        SetLines({firstLine}, {1192});
    if (chart_) {
        chart_->RemoveAllSlices();
        chart_->update();
    }
}

// Writes the selected item's data back into SourceSelection, so the device entry and sector size
// match that item again; nothing happens when no source item is selected.
void DeletedFilesRecovery::SetDevicePathFromSelection()
{
    if (sourceItem_)
        ApplySource(SourceItemOf(sourceItem_));
}

void DeletedFilesRecovery::FocusTree(QTreeWidgetItem *caret)
{
    // A null caret leaves the current item as it is.
    tree_->setFocus();
    if (caret)
        tree_->setCurrentItem(caret);
}

// Only the texts, the image flag and the two item pointers are reset; the sector size, LBA range
// and disk index stay as they were.
void DeletedFilesRecovery::ClearSelection()
{
    SourceSelection.SelectedSourcePath.clear();
    SourceSelection.SelectedPartitionText.clear();
    SourceSelection.IsImageSource = 0;
    sourceItem_ = nullptr;
    partitionItem_ = nullptr;
}

bool DeletedFilesRecovery::SetSelectionTexts(QTreeWidgetItem *item, unsigned hitFlags)
{
    // Only hits on the label, the icon or the area right of the item count; any other hit returns
    // false and changes nothing.
    if (!(hitFlags & (TreeHitOnItemLabel | TreeHitOnItemIcon | TreeHitOnItemRight)))
        return false;
    const SourceItemKind kind = SourceKindOf(item);
    if (item->text(0).isEmpty() || kind == SourceItemKind::ThisPc || kind == SourceItemKind::None)
        return false;
    SourceSelectionState &s = SourceSelection;
    s.SelectedSourcePath = item->text(0);
    s.SelectedPartitionText.clear();
    sourceItem_ = item;
    partitionItem_ = nullptr;
    // For a partition, the source path and sourceItem_ come from its parent disk, and the
    // partition's own text is stored on its own.
    if (kind == SourceItemKind::Partition && item->parent()) {
        s.SelectedPartitionText = item->text(0);
        s.SelectedSourcePath = item->parent()->text(0);
        sourceItem_ = item->parent();
        partitionItem_ = item;
    }
    // Taken from the source item, so a partition of an image also counts as an image source.
    s.IsImageSource = SourceKindOf(sourceItem_) == SourceItemKind::Image ? 1 : 0;
    return true;
}

void DeletedFilesRecovery::ApplySelectionRules(QTreeWidgetItem *item)
{
    // While the disks are counted the cache is being rebuilt: nothing is chosen yet.
    if (!treeBuilt_)
        return;
    // The unreadable-report state is reset before every dispatch, so a message from an earlier
    // item does not carry over to this one.
    unreadableByKeys_ = nullptr;
    unreadableProblem_.clear();
    reasonShown_ = false;
    switch (SourceKindOf(item)) {
    case SourceItemKind::PhysicalDisks:
    case SourceItemKind::LogicalDrives:
    case SourceItemKind::Disk:
    case SourceItemKind::UnreadableDisk:
    case SourceItemKind::Image:
    case SourceItemKind::VirtualDisk:
        SelectDiskLevel(item);
        break;
    case SourceItemKind::Drive:
        SelectDrive(item);
        break;
    case SourceItemKind::VirtualDisks:
        OpenVirtualDisk();
        break;
    case SourceItemKind::Partition:
        SelectPartition(item);
        break;
    case SourceItemKind::DiskImages:
        OpenImageFolder();
        break;
    default:
        break;
    }
}

// The byKeys_ flag is true only for the duration of the dispatch, so the rules reached from it can
// tell a key move from a click. For the two chooser groups the texts are still recorded, but no
// dialog opens.
void DeletedFilesRecovery::OnArrowTarget(QTreeWidgetItem *item)
{
    // The keys select what they move onto as a click on its label does; the folder browser of
    // "Disk Image" opens only for a click.
    if (!SetSelectionTexts(item, TreeHitOnItemLabel))
        return;
    if (SourceKindOf(item) != SourceItemKind::DiskImages && SourceKindOf(item) != SourceItemKind::VirtualDisks) {
        byKeys_ = true;
        ApplySelectionRules(item);
        byKeys_ = false;
    }
}

// Partition-level state (virtual flag, file system, range and partition index) is cleared first,
// so a group item leaves no range behind. Unreadable disks are reported instead of selected. Every
// other disk is applied and its geometry read from the cache.
void DeletedFilesRecovery::SelectDiskLevel(QTreeWidgetItem *item)
{
    SourceSelectionState &s = SourceSelection;
    s.IsVirtualDisk = 0;
    s.FileSystem = FileSystemKind::Other;
    s.PartitionStartLba = 0;
    s.PartitionLastLba = 0;
    s.SelectedPartitionIndex = -1;
    const SourceItemData data = SourceItemOf(item);
    if (isGroup(data.kind)) {
        ShowDiskInformation(-1);
        FocusTree(item);
        return;
    }
    if (data.kind == SourceItemKind::UnreadableDisk) {
        ClearSelection();
        ReportUnreadable(item, QStringLiteral("Physical Disk Number : %1").arg(data.slot), AccessProblem(data));
        return;
    }
    ApplySource(data);
    const QString name = GeometrySlotName(data.slot);
    if (data.kind == SourceItemKind::Image || data.kind == SourceItemKind::VirtualDisk)
        s.SelectedSourcePath = name;
    // A media type starting with "Virtual File" marks the slot as virtual, whatever ApplySource
    // wrote.
    s.IsVirtualDisk = ReadGeometryValue(GeometryValue::MediaType, name).startsWith(QLatin1String("Virtual File")) ? 1 : 0;
    const int64_t size = ReadGeometrySize(name);
    // For example, 500107862016 bytes at 512 bytes per sector gives 976773168 sectors; the value
    // is 0 when either the size or the sector size is unknown.
    s.PartitionLastLba = s.SectorSize > 0 && size > 0 ? uint64_t(size / s.SectorSize) : 0;
    // An image of the disk starts at its sector 0, with the partition table.
    s.PartitionStartLba = WizardModes.CreateImageMode ? 0 : 63;
    s.FileSystem = FileSystemKind::Other;
    ShowDiskInformation(data.slot);
    // So does a search on a disk that is one volume from its sector 0 (the table is the disk's
    // own again once its panel is shown).
    if (data.slot >= 0 && data.slot < DiskSlotCount && DiskPartitionTable[data.slot].PartitionCount > 0
        && DiskPartitionTable[data.slot].Partitions[0].StartSector == 0 && s.PartitionStartLba != 0) {
        s.PartitionStartLba = 0;
        WriteRangeFields(true);
    }
    FocusTree(item);
}

// The access check comes first, and a refused drive clears the selection. Reading with no parent
// puts the drive's boot sector into slot 0 in place of the slot-0 disk's table;
// slotZeroServesDrive_ marks this, so ShowDiskPartitionChart reads the disk again later.
void DeletedFilesRecovery::SelectDrive(QTreeWidgetItem *item)
{
    SourceSelectionState &s = SourceSelection;
    const SourceItemData data = SourceItemOf(item);
    if (const QString problem = AccessProblem(data); !problem.isEmpty()) {
        ClearSelection();
        ReportUnreadable(item, QStringLiteral("Volume Name : ") + item->text(0), problem);
        return;
    }
    ApplySource(data);
    s.PartitionLastLba = 0;
    // Slot 0 serves the drive for a moment: its first sector is a bare boot sector.
    ReadSlotPartitions(data, 0, nullptr);
    slotZeroServesDrive_ = true;
    const DiskPartitionSlot &slot0 = DiskPartitionTable[0];
    if (slot0.PartitionCount > 0) {
        // The range and file system come from the first entry recorded for the drive.
        s.PartitionStartLba = slot0.Partitions[0].StartSector;
        s.PartitionLastLba = slot0.Partitions[0].EndSector;
        s.FileSystem = FileSystemKindOf(slot0.FileSystemNames[0]);
    } else {
        // Not a volume the scans know: the whole drive, of no known file system.
        uint64_t bytes = 0;
        deviceSectorSize(data.device, &bytes);
        s.PartitionStartLba = 0;
        // For example, a 32017047552-byte device at 512 bytes per sector gives a last LBA of
        // 62533296; the result is 0 when the size query failed.
        s.PartitionLastLba = s.SectorSize > 0 ? bytes / uint64_t(s.SectorSize) : 0;
        s.FileSystem = FileSystemKind::Other;
    }
    ShowVolumeInformation(s.SelectedSourcePath);
    FocusTree(item);
}

void DeletedFilesRecovery::SelectPartition(QTreeWidgetItem *item)
{
    SourceSelectionState &s = SourceSelection;
    QTreeWidgetItem *parent = item->parent();
    const SourceItemData source = SourceItemOf(parent);
    // Only partitions under a disk, an image or a virtual disk are handled; any other parent
    // returns without change.
    if (source.kind != SourceItemKind::Disk && source.kind != SourceItemKind::Image
        && source.kind != SourceItemKind::VirtualDisk)
        return;
    const int slot = source.slot;
    const QString name = GeometrySlotName(slot);
    s.IsVirtualDisk = ReadGeometryValue(GeometryValue::MediaType, name).startsWith(QLatin1String("Virtual File")) ? 1 : 0;
    // For images and virtual disks, the source path becomes the slot's geometry name rather than
    // the parent's text set by SetSelectionTexts.
    if (source.kind == SourceItemKind::Image || source.kind == SourceItemKind::VirtualDisk)
        s.SelectedSourcePath = name;
    // ApplySource leaves IsVirtualDisk alone for disks and images, so the value read from the
    // media type above survives; for a virtual disk it is set to 1.
    ApplySource(source);
    s.PartitionLastLba = 0;
    ReadSlotPartitions(source, slot, nullptr);
    // Reading slot 0 again put the disk's own table back, so slot 0 no longer holds the drive's
    // boot sector.
    if (slot == 0)
        slotZeroServesDrive_ = false;
    const DiskPartitionSlot &table = DiskPartitionTable[slot];
    const uint32_t count = qMin<uint32_t>(table.PartitionCount, MaxRecordedPartitions);
    int found = -1;
    // The partition is found by matching the stored TreeItem pointer; an item with no matching
    // entry returns and leaves the range cleared.
    for (uint32_t i = 0; i < count; ++i)
        if (table.Partitions[i].TreeItem == item) {
            found = int(i);
            break;
        }
    if (found < 0)
        return;
    const DiskPartitionEntry &entry = table.Partitions[found];
    s.CurrentDiskIndex = int16_t(slot);
    s.SelectedDiskNumber = uint16_t(slot);
    s.PartitionStartLba = entry.StartSector;
    s.PartitionLastLba = entry.EndSector;
    s.FileSystem = FileSystemKindOf(table.FileSystemNames[found]);
    s.SelectedPartitionIndex = int16_t(found);
    ShowPartitionInformation();
    FocusTree(item);
}

// Requires DiskImage0.dmg in the chosen folder, reads the image's sector size, counts its chunks
// up to maxImageChunks, registers a slot, then inserts the item and selects it. Each refusal
// focuses the physical-disks item, clears the selection, shows any non-empty message and leaves
// the panel's disk lines unchanged.
void DeletedFilesRecovery::OpenImageFolder()
{
    SourceSelectionState &s = SourceSelection;
    auto refuse = [this](const QString &text) {
        FocusTree(tree_->RootItem);
        ClearSelection();
        if (!text.isEmpty())
            ShowMessage(text);
        ShowDiskInformation(-1);
    };
    const QString chosen = ImageFolderChooser()(tree_);
    if (chosen.isEmpty() || !tree_->DiskImageItem) {
        refuse(QString());
        return;
    }
    // cleanPath drops any trailing slash and folderWithSlash adds exactly one, so "/data/img/"
    // gives the first chunk "/data/img/DiskImage0.dmg".
    const QString folder = folderWithSlash(QDir::cleanPath(chosen));
    const QString firstChunk = folder + QStringLiteral("DiskImage0.dmg");
    if (!QFileInfo(firstChunk).isFile()) {
        refuse(QStringLiteral("Image path not found. Please specify image path."));
        return;
    }
    int sectorSize = 512;
    QString error;
    if (!ReadImageSectorSize(folder, &sectorSize, &error)) {
        refuse(error);
        return;
    }

    const ImageChunkCount counted = CountImageChunks(folder, maxImageChunks);
    const uint64_t total = counted.bytes;
    const int chunks = counted.chunks;

    // The next free slot after every listed disk and image; none past the 26 of the table.
    const QString model = s.SelectedSourcePath.isEmpty() ? QStringLiteral("Disk Image") : s.SelectedSourcePath;
    // The size is capped at INT64_MAX because the slot takes a signed byte count.
    const int slot = RegisterImageSlot(int64_t(qMin<uint64_t>(total, uint64_t(INT64_MAX))), sectorSize, model);
    if (slot < 0 || slot >= DiskSlotCount) {
        refuse(QStringLiteral("No further disk image can be opened: all %1 disk slots are in use.").arg(DiskSlotCount));
        return;
    }

    SourceItemData data;
    data.kind = SourceItemKind::Image;
    data.slot = slot;
    data.device = firstChunk;
    data.imageFolder = folder;
    data.sectorSize = sectorSize;
    // The image counts as split only when more than one chunk was found.
    data.splitImage = chunks > 1 ? 1 : 0;
    // Keeps the first chunk's path; the state reset registered above clears it.
    ImageItemText = firstChunk;
    QTreeWidgetItem *item = tree_->InsertChildItem(tree_->DiskImageItem, firstChunk, 1);
    SetSourceItem(item, data);
    tree_->ImageItem = item;
    slotItems_[slot] = item;
    ReadSlotPartitions(data, slot, item);
    item->setExpanded(true);
    tree_->DiskImageItem->setExpanded(true);

    // The new image is the selection now, as a click on it would make it.
    SetSelectionTexts(item, TreeHitOnItemLabel);
    SelectDiskLevel(item);
}

// Runs the chooser, gets the reader for the chosen format, drops any earlier item of that format,
// registers a slot sized from the reader and adds the new item. Failures refuse as OpenImageFolder
// does. Items are dropped before the slot is registered, so a failed registration leaves no item
// of that format.
void DeletedFilesRecovery::OpenVirtualDisk()
{
    auto refuse = [this](const QString &text) {
        FocusTree(tree_->RootItem);
        ClearSelection();
        if (!text.isEmpty())
            ShowMessage(text);
        ShowDiskInformation(-1);
    };
    if (!tree_->VirtualDiskItem || !VirtualDiskChooser()(tree_)) {
        refuse(QString());
        return;
    }
    const char kind = SourceSelection.VirtualDiskKind;
    SectorSource *disk = OpenedVirtualDisk(kind);
    if (!disk) {
        refuse(QStringLiteral("The virtual disk file %1 cannot be read.").arg(VirtualFilePath));
        return;
    }
    DropVirtualDiskItems(kind);
    // The reader counts 512-byte sectors; for example 2097152 sectors give 1073741824 bytes.
    const uint64_t bytes = disk->SectorCount() * 512;
    const int slot = RegisterVirtualDiskSlot(int64_t(qMin<uint64_t>(bytes, uint64_t(INT64_MAX))), VirtualFilePath);
    if (slot < 0 || slot >= DiskSlotCount) {
        refuse(QStringLiteral("No further disk image can be opened: all %1 disk slots are in use.").arg(DiskSlotCount));
        return;
    }
    AddVirtualDiskItem(kind, slot);
}

// Selects the tree item of the current virtual disk, found by matching format and file path. When
// no item matches, the items of that format are replaced by a new item on the current slot, which
// AddVirtualDiskItem selects itself.
void DeletedFilesRecovery::ShowSelectedVirtualDisk()
{
    const SourceSelectionState &s = SourceSelection;
    const int slot = s.CurrentDiskIndex;
    if (!tree_->VirtualDiskItem || !s.IsVirtualDisk || slot < 0 || slot >= DiskSlotCount || VirtualFilePath.isEmpty())
        return;
    const char kind = s.VirtualDiskKind;
    QTreeWidgetItem *shown = nullptr;
    for (int i = 0; i < tree_->VirtualDiskItem->childCount() && !shown; ++i) {
        QTreeWidgetItem *item = tree_->VirtualDiskItem->child(i);
        const SourceItemData data = SourceItemOf(item);
        if (data.virtualKind == kind && data.device == VirtualFilePath)
            shown = item;
    }
    if (!shown) {
        DropVirtualDiskItems(kind);
        AddVirtualDiskItem(kind, slot);
        return;
    }
    SetSelectionTexts(shown, TreeHitOnItemLabel);
    SelectDiskLevel(shown);
}

// Assumes VirtualDiskItem is non-null, which both callers check first.
void DeletedFilesRecovery::DropVirtualDiskItems(char kind)
{
    // One reader object per format: a file of the same format opened again replaces the
    // earlier one, whose item goes.
    for (int i = tree_->VirtualDiskItem->childCount() - 1; i >= 0; --i) {
        // Children are walked backwards because deleting one shifts the indexes of the children
        // after it.
        QTreeWidgetItem *old = tree_->VirtualDiskItem->child(i);
        const SourceItemData oldData = SourceItemOf(old);
        if (oldData.virtualKind != kind)
            continue;
        if (oldData.slot >= 0 && oldData.slot < DiskSlotCount) {
            slotItems_[oldData.slot] = nullptr;
            // The slot's partition count is zeroed so its old table is not shown again.
            DiskPartitionTable[oldData.slot].PartitionCount = 0;
        }
        // sourceItem_ is reset if it pointed at the deleted item, so it cannot refer to freed
        // memory.
        if (sourceItem_ == old) {
            sourceItem_ = nullptr;
            partitionItem_ = nullptr;
        }
        delete old;
    }
}

// Virtual disks always use 512-byte sectors, as ApplySource does. The new item is filled with its
// partitions and then selected, as a click on its label would select it.
void DeletedFilesRecovery::AddVirtualDiskItem(char kind, int slot)
{
    SourceItemData data;
    data.kind = SourceItemKind::VirtualDisk;
    data.slot = slot;
    data.device = VirtualFilePath;
    data.sectorSize = 512;
    data.virtualKind = kind;
    QTreeWidgetItem *item = tree_->InsertChildItem(tree_->VirtualDiskItem, VirtualFilePath, 1);
    SetSourceItem(item, data);
    slotItems_[slot] = item;
    ReadSlotPartitions(data, slot, item);
    item->setExpanded(true);
    tree_->VirtualDiskItem->setExpanded(true);
    SetSelectionTexts(item, TreeHitOnItemLabel);
    SelectDiskLevel(item);
}

// Texts pair with ids in order, and extra entries on either side are ignored. Each panel line is
// visible exactly when its id is listed, so {1192, 1195} shows two lines and hides 1197 and the
// rest. Controls are placed again only after initialisation.
void DeletedFilesRecovery::SetLines(const QStringList &texts, const QList<int> &shownIds)
{
    for (int i = 0; i < shownIds.size() && i < texts.size(); ++i)
        if (QLabel *line = PanelLine(shownIds[i]))
            line->setText(texts[i]);
    for (int id : SourcePageControl::PanelLines)
        PanelLine(id)->setVisible(shownIds.contains(id));
    if (initialised_)
        PlaceControls();
}

// Does nothing outside range mode. With no known file system and comboAlways false, the combo is
// left as it is. With comboAlways true, it goes blank (index -1) unless CreateImageMode is 1, in
// which case it shows the index for Other.
void DeletedFilesRecovery::WriteRangeFields(bool comboAlways)
{
    if (!WizardModes.RangeMode)
        return;
    startEdit_->setText(QString::number(qulonglong(SourceSelection.PartitionStartLba)));
    endEdit_->setText(QString::number(qulonglong(SourceSelection.PartitionLastLba)));
    const FileSystemKind fs = SelectedFileSystemKind();
    // No file system shows "UNKNOWN" only when asked to.
    if (fs != FileSystemKind::Other || comboAlways)
        fileSystemCombo_->setCurrentIndex(fs == FileSystemKind::Other && WizardModes.CreateImageMode != 1
                                              ? -1 : FileSystemChoiceIndex(fs));
    EnableRangeControls();
}

void DeletedFilesRecovery::ShowDiskInformation(int n)
{
    if (n == -2) {
        chart_ = new CPieChartWnd(ClientArea());
        chart_->setObjectName(QStringLiteral("chart"));
        chart_->SetTitle(QStringLiteral("Drive Information"));
        chart_->SetBackgroundColor(Qt::white);
        chart_->SetInclination(60);
        chart_->SetDepth(15);
        chart_->SetColors(QColor(163, 221, 239), QColor(163, 221, 239));
        chart_->show();
        for (int id : {1198, 1199, 1200})
            PanelLine(id)->hide();
        return;
    }
    if (n < 0 || n >= GeometrySlotCount)
        return;
    const QString name = GeometrySlotName(n);
    // A negative cached size is shown as 0 bytes.
    const QString model = ReadGeometryValue(GeometryValue::Model, n);
    SetLines({QStringLiteral("Physical Disk Number : %1").arg(n), QStringLiteral("Model   : ") + model,
              QStringLiteral("Media Type   : ") + ReadGeometryValue(GeometryValue::MediaType, n),
              QStringLiteral("Disk Size  : ") + CapacityText(uint64_t(qMax<int64_t>(0, ReadGeometrySize(name))))},
             {1192, 1195, 1197, 1201});
    SourceSelection.SelectedDiskModel = model;
    WriteRangeFields(true);
    SetDevicePathFromSelection();
    ShowDiskPartitionChart(SourceSelection.CurrentDiskIndex, -1);
}

// Works only for a selected drive whose letter is still listed. The file system is the one
// SelectDrive recorded in slot 0, else the mount's type in upper case; with no name at all the
// panel stays as it was. The space figures come from the mount point, and an unmounted or unready
// volume shows zeros.
void DeletedFilesRecovery::ShowVolumeInformation(const QString &itemText)
{
    const SourceItemData data = SourceItemOf(sourceItem_);
    if (data.kind != SourceItemKind::Drive)
        return;
    LogicalDrive drive;
    bool listed = false;
    for (const LogicalDrive &d : LogicalDrives())
        if (d.letter == data.letter) {
            drive = d;
            listed = true;
        }
    if (!listed)
        return;
    const DiskPartitionSlot &slot0 = DiskPartitionTable[0];
    QString fileSystem = slot0.PartitionCount > 0 ? slot0.FileSystemNames[0] : drive.fsType.toUpper();
    if (fileSystem.isEmpty())
        return;

    double capacity = 0;
    double free = 0;
    if (!drive.mountPoint.isEmpty()) {
        const QStorageInfo info(drive.mountPoint);
        if (info.isValid() && info.isReady()) {
            capacity = double(qMax<qint64>(0, info.bytesTotal()));
            free = double(qMax<qint64>(0, info.bytesFree()));
        }
    }
    // Used space never goes negative, even when the free figure exceeds the capacity.
    const double used = qMax(0.0, capacity - free);
    SourceSelection.SectorSize = deviceSectorSize(drive.device);

    // The last four characters are dropped, so "Data (D:)" becomes "Data ".
    SetLines({QStringLiteral("Volume Name : ") + itemText.left(qMax<qsizetype>(0, itemText.size() - 4)),
              QStringLiteral("File System : ") + FileSystemDisplayName(fileSystem),
              QStringLiteral("Capacity : ") + CapacityText(uint64_t(capacity)),
              QStringLiteral("Used Space : ") + CapacityText(uint64_t(used)),
              QStringLiteral("Free Space : ") + CapacityText(uint64_t(free))},
             {1192, 1195, 1197, 1198, 1199});
    WriteRangeFields(false);
    VolumeSpaceBytes = VolumeSpace{capacity, used, free};
    ShowVolumeSpaceChart(capacity, used, free);
}

// Shows the partition that SelectPartition chose, and returns without change when its slot or
// index is out of range.
void DeletedFilesRecovery::ShowPartitionInformation()
{
    const SourceItemData source = SourceItemOf(sourceItem_);
    const int slot = source.slot;
    if (slot < 0 || slot >= DiskSlotCount)
        return;
    SourceSelection.CurrentDiskIndex = int16_t(slot);
    const int i = SourceSelection.SelectedPartitionIndex;
    const DiskPartitionSlot &table = DiskPartitionTable[slot];
    if (i < 0 || uint32_t(i) >= qMin<uint32_t>(table.PartitionCount, MaxRecordedPartitions))
        return;
    const DiskPartitionEntry &entry = table.Partitions[i];
    // The size is End minus Start, or 0 when End is not after Start; for example start 2048, end
    // 206848 and 512-byte sectors give 204800 sectors, or 104857600 bytes.
    const uint64_t sectors = entry.EndSector > entry.StartSector ? entry.EndSector - entry.StartSector : 0;
    SetLines({QStringLiteral("Partition Type   : ") + FileSystemDisplayName(table.FileSystemNames[i]),
              QStringLiteral("Start Sector     : %1").arg(qulonglong(entry.StartSector)),
              QStringLiteral("End Sector       : %1").arg(qulonglong(entry.EndSector)),
              QStringLiteral("Partition Size   : ") + CapacityText(sectors * uint64_t(SourceSelection.SectorSize))},
             {1192, 1195, 1197, 1201});
    WriteRangeFields(false);
    ShowDiskPartitionChart(slot, i);
}

// Does nothing without a chart or with a slot out of range. The sector size comes from the slot's
// own item when it has one, else from the selection.
void DeletedFilesRecovery::ShowDiskPartitionChart(int slot, int selected)
{
    if (!chart_ || slot < 0 || slot >= DiskSlotCount)
        return;
    // Slot 0 may still hold the boot sector of a logical drive: read its own disk again.
    if (selected == -1 && slot == 0 && slotZeroServesDrive_ && slotItems_[0]) {
        ReadSlotPartitions(SourceItemOf(slotItems_[0]), 0, nullptr);
        slotZeroServesDrive_ = false;
    }
    const int64_t size = ReadGeometrySize(GeometrySlotName(slot));
    const int32_t sectorSize = slotItems_[slot] ? SourceItemOf(slotItems_[slot]).sectorSize : SourceSelection.SectorSize;
    FillPartitionChart(chart_, DiskPartitionTable[slot], size, sectorSize, selected, 0);
}

void DeletedFilesRecovery::ShowVolumeSpaceChart(double capacity, double used, double free)
{
    // Hands the three figures straight to the chart, which ShowVolumeInformation has just stored
    // in VolumeSpaceBytes as well.
    FillVolumeSpaceChart(chart_, capacity, used, free);
}
