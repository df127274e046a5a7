/*
 * Lets the user choose where an image of the selected source goes: onto another disk or into an
 * image file set. The constructor builds each control by its id, wires the signals and calls
 * InitDiskImagePage. That call draws the source chart, hides the file-target controls, and fills
 * the target list once the disks have been counted off the GUI thread. Start runs OnStartImaging:
 * it sizes the source from its LBA range, lets StartDiskTarget or StartFileTarget check the choice
 * and fill the shared ImageTarget state, then RunImaging hides the page while the analysis page
 * runs. The browse and run steps go through FolderChooser and AnalysisRunner, static hooks that
 * can be replaced.
 */
#include "gui/pages/DiskImagePage.h"
#include "gui/common/FileDialogs.h"
#include "gui/common/DiskCount.h"
#include "gui/common/AboutBox.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "diskio/DiskImage.h"
#include "diskio/GeometryCache.h"
#include "diskio/RescueCopy.h"
#include "engine/PartitionTable.h"
#include "engine/SizeText.h"
#include "gui/pages/DriveCharts.h"
#include "platform/SharedState.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CPieChartWnd.h"
#include "gui/controls/PageMenu.h"
#include "gui/controls/PageRect.h"
#include "saving/Destination.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>

using namespace DiskImageControl;

namespace {
// Menu commands turned off on this page by InitDiskImagePage; the menu handler acts only on exit,
// help and about.
constexpr int menuGreyed[] = {IdRecoverSelected, IdFormattedDataRecovery, IdSaveLog,   IdRecoveryFilter, IdLoadLog,
                              IdLargeIcons,      IdDetails,               IdSmallIcons, IdSearchData,     IdRenameData};

// One toolbar button: its control id, the bitmap it loads and its tooltip text. Entry i of
// toolButtons describes toolbar_[i].
struct ToolButton {
    int id;
    const char *bitmap;
    const char *tip;
};
// Index 4 (Help) is the only button enabled, the only one given true as the tooltip's second
// argument, and the only one connected in the constructor.
constexpr ToolButton toolButtons[5] = {
    {LoadLog, "Load-Recovery-tbar.bmp", "Load log"}, {SaveLog, "Save-Recovery-tbar.bmp", "Save Log"},
    {Settings, "recover-tbar.bmp", "Settings"},      {Search, "Search-tbar.bmp", "Search"},
    {Help, "Help-tbar.bmp", "Help"},
};

// The number after the first four characters of a slot name ("Disk2" -> 2), or -1.
// The first of files that exists (a file of an older set), or empty.
QString FirstExistingName(const QStringList &files)
{
    // exists() follows links, so a link whose target is gone reports false; isSymLink() still
    // counts such a link as an existing name.
    for (const QString &file : files)
        if (QFileInfo::exists(file) || QFileInfo(file).isSymLink())
            return file;
    return QString();
}

// A name of four characters or fewer leaves an empty string, toInt fails and the result is -1.
int slotNumber(const QString &slotName)
{
    bool ok = false;
    const int n = slotName.mid(4).toInt(&ok);
    return ok ? n : -1;
}

// Only slots 0 to 9 index the device name table; -1 from slotNumber or any other slot gives an
// empty path, which callers treat as a disk that can't be written.
QString devicePathOf(int slot)
{
    return slot >= 0 && slot < 10 ? QString::fromLatin1(SourceSelection.DeviceNameTable[slot]) : QString();
}
}

// A size of zero or below (unknown or unread) shows as "0" instead of being passed to
// CapacityText.
QString TargetDiskSizeText(int64_t bytes)
{
    return bytes > 0 ? CapacityText(uint64_t(bytes)) : QStringLiteral("0");
}

// The chooser is a function-local static returned by reference, so assigning to it replaces the
// folder dialog for every later Browse click.
std::function<QString(QWidget *)> &CreateDiskImage::FolderChooser()
{
    static std::function<QString(QWidget *)> chooser = [](QWidget *parent) {
        return ChooseFolder(parent, QString());
    };
    return chooser;
}

// Same pattern as FolderChooser. The default opens the analysis page, and RunImaging ignores its
// int result.
std::function<int()> &CreateDiskImage::AnalysisRunner()
{
    static std::function<int()> runner = [] { return OpenPage(WizardPage::Analysis); };
    return runner;
}

// ImageTarget.ImageTargetKind starts at 0 (file target) whenever the page is built.
// InitDiskImagePage runs last because it uses every control made here.
CreateDiskImage::CreateDiskImage(QWidget *parent) : CDialog(parent)
{
    SetMenu(CreateMenu133(this));
    // Each menu action carries its command id in its data; OnMenuCommand switches on it.
    connect(GetMenu(), &QMenuBar::triggered, this, [this](QAction *a) { OnMenuCommand(a->data().toInt()); });
    ImageTarget.ImageTargetKind = 0;

    typeLabel_ = Make<QLabel>(TypeLabel);
    typeLabel_->setText(QStringLiteral("Disk Image Type :"));
    type_ = Make<QComboBox>(TypeCombo);
    type_->addItems({QStringLiteral("Disk"), QStringLiteral("Image")});
    targetLabel_ = Make<QLabel>(TargetLabel);
    targets_ = Make<QComboBox>(TargetCombo);
    path_ = Make<QLineEdit>(PathEdit);
    browse_ = Make<CHoverButton>(Browse);
    multifile_ = Make<QCheckBox>(Multifile);
    multifileLabel_ = Make<QLabel>(MultifileLabel);
    multifileLabel_->setText(QStringLiteral("Multifile (Split file in 2gb chunks)"));
    sparse_ = Make<QCheckBox>(Sparse);
    sparseLabel_ = Make<QLabel>(SparseLabel);
    sparseLabel_->setText(QStringLiteral("Sparse (Leave holes for all-zero blocks)"));
    modelLabel_ = Make<QLabel>(ModelLabel);
    modelLabel_->setText(QStringLiteral("Model Number :"));
    model_ = Make<QLabel>(ModelValue);
    sizeLabel_ = Make<QLabel>(SizeLabel);
    sizeLabel_->setText(QStringLiteral("Disk Size :"));
    size_ = Make<QLabel>(SizeValue);
    start_ = Make<CHoverButton>(Start);
    back_ = Make<CHoverButton>(Back);
    for (int i = 0; i < 5; ++i)
        toolbar_[i] = Make<CHoverButton>(toolButtons[i].id);
    picture_ = Make<CBitmapStatic>(StepPicture);
    typeHelp_ = Make<QLabel>(TypeHelp);
    typeHelp_->setText(
        QStringLiteral("Select Disk Image Type : Selected device to disk or Selected device to Image."));
    typeHelp_->setWordWrap(true);
    multifileHelp_ = Make<QLabel>(MultifileHelp);
    multifileHelp_->setText(QStringLiteral(
        "Multifile : This option will take the image size in 2gb chunks. This is only when disk image type is Image."));
    multifileHelp_->setWordWrap(true);
    Make<QWidget>(Cancel)->hide();
    // The chart is not made by id: it is created straight in the client area and placed by
    // PlaceControls.
    chart_ = new CPieChartWnd(ClientArea());

    connect(type_, &QComboBox::currentIndexChanged, this, [this] { OnImageTypeChanged(); });
    connect(targets_, &QComboBox::currentIndexChanged, this, [this] { ShowTargetDiskInfo(targets_->currentText()); });
    connect(browse_, &QAbstractButton::clicked, this, [this] { OnBrowseImageTarget(); });
    connect(start_, &QAbstractButton::clicked, this, [this] { OnStartImaging(); });
    connect(back_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    connect(toolbar_[4], &QAbstractButton::clicked, this, [] { OpenHelpPage(); });
    InitDiskImagePage();
}

void CreateDiskImage::InitDiskImagePage()
{
    ApplyCommonLook();
    setWindowIcon(ProgramIcon());
    setMinimumSize(280, 250);
    setGeometry(WizardPageRect(PrimaryDesktopRect(), QSize(280, 250)));

    // Source chart.
    chart_->SetTitle(QStringLiteral("Drive Information"));
    chart_->SetBackgroundColor(Qt::white);
    // A chosen drive letter shows used and free space of that volume; with none, the chart shows
    // the partitions of the current disk with the selected one marked.
    if (SourceSelection.SelectedDriveLetter != 0)
        ShowDriveSpaceChart(VolumeSpaceBytes.capacity, VolumeSpaceBytes.used, VolumeSpaceBytes.free);
    else
        ShowPartitionChart(SourceSelection.CurrentDiskIndex, SourceSelection.SelectedPartitionIndex);

    picture_->SetBitmapFile(QStringLiteral("Step-2.bmp"));
    browse_->LoadBitmaps(QStringLiteral("browse.bmp"), 3);
    start_->LoadBitmaps(QStringLiteral("Next-btn.bmp"), 4);
    back_->LoadBitmaps(QStringLiteral("Back-btn.bmp"), 4);
    start_->setText(QStringLiteral("Start"));
    back_->setText(QStringLiteral("&Back"));
    for (int i = 0; i < 5; ++i) {
        toolbar_[i]->LoadBitmaps(QString::fromLatin1(toolButtons[i].bitmap), 4);
        toolbar_[i]->SetToolTipText(QString::fromLatin1(toolButtons[i].tip), toolButtons[i].id == Help);
        toolbar_[i]->setEnabled(toolButtons[i].id == Help);
    }
    QFont caption(QStringLiteral("Arial"));
    caption.setBold(true);
    caption.setPixelSize(IsLargeDesktop() ? 18 : 14);
    for (QLabel *l : {typeLabel_, targetLabel_, modelLabel_, sizeLabel_})
        l->setFont(caption);

    WizardModes.TreeMode = 4;
    // addItems already left index 0 ("Disk") selected before the signal was connected, so this
    // emits nothing. The hides below therefore set by hand the state OnImageTypeChanged would give
    // for Disk.
    type_->setCurrentIndex(0);
    multifile_->hide();
    multifileLabel_->hide();
    sparse_->hide();
    sparseLabel_->hide();
    browse_->hide();
    path_->hide();
    targetLabel_->setText(QStringLiteral("Target Disk :"));
    for (int id : menuGreyed)
        EnableMenuCommand(GetMenu(), id, false);
    // The disks are counted off the GUI thread: the page takes input meanwhile. No disk is
    // chosen for the user: the one to be overwritten is picked by hand.
    targets_->setPlaceholderText(CountingDisksText());
    // The combo stays disabled until counting ends, so no target can be picked from an empty list.
    targets_->setEnabled(false);
    ShowTargetDiskInfo(QString());
    // Runs when counting ends. The list is filled from the cache without recounting, and
    // disksCounted_ records that the list is ready.
    CountDisksOffGui(this, diskCount_, [this] {
        targets_->setPlaceholderText(QString());
        FillTargetDiskList(false);
        // addItem on an empty combo selects its first item; index -1 undoes that so that no disk
        // to overwrite is preselected.
        targets_->setCurrentIndex(-1);
        targets_->setEnabled(true);
        ShowTargetDiskInfo(QString());
        disksCounted_ = true;
    });
    PlaceControls();
}

// Lays everything out from the client size; called at init and on every resize. Example for an
// 800-pixel-wide client: fieldWidth is 240, labelWidth is at least 128, and left is at least 48 or
// the picture's right edge plus 16.
void CreateDiskImage::PlaceControls()
{
    const QWidget *client = ClientArea();
    const int w = client->width();
    const int h = client->height();
    const int m = 8;
    int x = m;
    for (CHoverButton *b : toolbar_) {
        b->move(x, 6);
        x += b->width() + 8;
    }
    // The content starts below the toolbar, treated as at least 30 px tall: 6 + 30 + 12 = 48 px at
    // least.
    const int top = 6 + qMax(30, toolbar_[0]->height()) + 12;
    picture_->move(m, top);
    const int left = qMax(m + picture_->width() + 16, int(w * 0.06));
    int labelWidth = int(w * 0.16);
    for (QLabel *l : {typeLabel_, targetLabel_, modelLabel_, sizeLabel_})
        labelWidth = qMax(labelWidth, l->sizeHint().width());
    const int fieldX = left + labelWidth + 8;
    const int fieldWidth = int(w * 0.30);
    const int row = qMax(26, int(32 * VerticalFactor()));
    int y = top + 10;
    typeLabel_->setGeometry(left, y, labelWidth, row - 4);
    type_->setGeometry(fieldX, y, fieldWidth, row - 4);
    y += row + 6;
    targetLabel_->setGeometry(left, y, labelWidth, row - 4);
    targets_->setGeometry(fieldX, y, fieldWidth, row - 4);
    // The path edit shares the target combo's row; only one of them is visible for a given type.
    // The edit stops 40 px short so the browse button fits at fieldX + fieldWidth - 34.
    path_->setGeometry(fieldX, y, fieldWidth - 40, row - 4);
    browse_->move(fieldX + fieldWidth - 34, y);
    y += row + 6;
    // The multifile box shares the model row; OnImageTypeChanged shows only one set for a type.
    multifile_->setGeometry(fieldX, y, 20, row - 4);
    multifileLabel_->setGeometry(fieldX + 22, y, fieldWidth, row - 4);
    modelLabel_->setGeometry(left, y, labelWidth, row - 4);
    model_->setGeometry(fieldX, y, fieldWidth, row - 4);
    y += row;
    sizeLabel_->setGeometry(left, y, labelWidth, row - 4);
    size_->setGeometry(fieldX, y, fieldWidth, row - 4);
    // File targets: in the row the disk's size leaves free.
    sparse_->setGeometry(fieldX, y, 20, row - 4);
    sparseLabel_->setGeometry(fieldX + 22, y, fieldWidth, row - 4);
    y += row + 16;
    typeHelp_->setGeometry(left, y, labelWidth + fieldWidth, 2 * row);
    y += 2 * row;
    multifileHelp_->setGeometry(left, y, labelWidth + fieldWidth, 2 * row);
    const int chartX = fieldX + fieldWidth + 24;
    // The chart sits right of the fields and is kept at least 60 px in each direction, even in a
    // narrow window.
    chart_->setGeometry(chartX, top, qMax(60, w - chartX - m), qMax(60, int(h * 0.55)));

    // Before its bitmap gives the button a size, a fallback is used: w/10 by h/35, e.g. 80 by 17
    // in an 800 by 600 client.
    const QSize startSize = start_->size().isEmpty() ? QSize(qMax(1, w / 10), qMax(1, h / 35)) : start_->size();
    const QSize backSize = back_->size().isEmpty() ? startSize : back_->size();
    start_->setGeometry(w - m - startSize.width(), h - m - startSize.height(), startSize.width(), startSize.height());
    // Back is placed 10 px left of Start, on the same top edge.
    back_->setGeometry(start_->x() - 10 - backSize.width(), start_->y(), backSize.width(), backSize.height());
}

void CreateDiskImage::resizeEvent(QResizeEvent *e)
{
    CDialog::resizeEvent(e);
    PlaceControls();
}

QStringList CreateDiskImage::TargetDisks() const
{
    QStringList names;
    for (int i = 0; i < targets_->count(); ++i)
        names << targets_->itemText(i);
    return names;
}

// With recount, the physical disk geometry cache is rebuilt first. The device node of each listed
// slot is saved under the slot index so StartDiskTarget can detect that the device behind a slot
// has changed.
void CreateDiskImage::FillTargetDiskList(bool recount)
{
    if (recount)
        CachePhysicalDiskGeometry();
    targets_->clear();
    listedNodes_.clear();
    for (int j = 0; j < GeometrySlotCount; ++j) {
        const QString name = GeometrySlotName(j);
        // Slots with no root value are empty; the slot equal to the source path is never a target.
        if (ReadGeometryValue(GeometryValue::Root, name).isEmpty() || name == SourceSelection.SelectedSourcePath)
            continue;
        // Only a device entry can be written, and never a disk that holds the source.
        const QString device = devicePathOf(j);
        if (device.isEmpty() || TargetDiskHoldsSource(device))
            continue;
        targets_->addItem(name);
        listedNodes_.insert(j, DeviceNodeOf(device));
    }
}

// The value name is rebuilt as "Disk" plus the slot number, so a name whose number doesn't parse
// reads the values of "Disk-1".
void CreateDiskImage::ShowTargetDiskInfo(const QString &slotName)
{
    if (slotName.isEmpty()) {
        model_->clear();
        size_->clear();
        return;
    }
    const QString valueName = QStringLiteral("Disk%1").arg(slotNumber(slotName));
    model_->setText(ReadGeometryValue(GeometryValue::Model, valueName));
    size_->setText(TargetDiskSizeText(ReadGeometrySize(valueName)));
}

void CreateDiskImage::ShowPartitionChart(int diskSlot, int selectedPartition)
{
    // Slots outside the partition table leave the chart as it is.
    if (diskSlot < 0 || diskSlot >= DiskSlotCount)
        return;
    FillPartitionChart(chart_, DiskPartitionTable[diskSlot], ReadGeometrySize(SourceSelection.SelectedSourcePath),
                       SourceSelection.SectorSize, selectedPartition, 4);
}

void CreateDiskImage::ShowDriveSpaceChart(double capacity, double used, double free)
{
    FillVolumeSpaceChart(chart_, capacity, used, free);
}

void CreateDiskImage::OnImageTypeChanged()
{
    // The two widget groups below are shown in opposite ways: file-target controls for Image, disk
    // model, size and target list for Disk.
    const bool disk = type_->currentText() == QLatin1String("Disk");
    for (QWidget *wid : {static_cast<QWidget *>(multifile_), static_cast<QWidget *>(multifileLabel_),
                         static_cast<QWidget *>(sparse_), static_cast<QWidget *>(sparseLabel_),
                         static_cast<QWidget *>(browse_), static_cast<QWidget *>(path_)})
        wid->setVisible(!disk);
    for (QWidget *wid : {static_cast<QWidget *>(modelLabel_), static_cast<QWidget *>(model_),
                         static_cast<QWidget *>(sizeLabel_), static_cast<QWidget *>(size_),
                         static_cast<QWidget *>(targets_)})
        wid->setVisible(disk);
    if (disk) {
        ShowTargetDiskInfo(targets_->currentText());
        targetLabel_->setText(QStringLiteral("Target Disk : "));
    } else {
        targetLabel_->setText(QStringLiteral("Target Image :"));
    }
}

void CreateDiskImage::OnBrowseImageTarget()
{
    // A cancelled chooser returns empty and leaves the path unchanged. Otherwise the target is
    // always DiskImage.dmg inside the cleaned folder.
    const QString folder = FolderChooser()(this);
    if (folder.isEmpty())
        return;
    path_->setText(QDir(QDir::cleanPath(folder)).filePath(QStringLiteral("DiskImage.dmg")));
}

void CreateDiskImage::ShowMessage(const QString &text)
{
    ViewMsgBox box;
    box.MessageText = text;
    box.DoModal();
}

bool CreateDiskImage::Ask(const QString &text, bool defaultNo)
{
    ViewQuestionMsg box;
    box.MessageText = text;
    box.DefaultNo = defaultNo;
    // Only an IDOK result counts as yes.
    return box.DoModal() == IDOK;
}

void CreateDiskImage::OnStartImaging()
{
    const SourceSelectionState &s = SourceSelection;
    // The span is last LBA minus start LBA, or 0 when last is not above start. Example: 2048 to
    // 206848 with 512-byte sectors gives 204800 sectors and 104857600 bytes.
    const uint64_t sectors = s.PartitionLastLba > s.PartitionStartLba ? s.PartitionLastLba - s.PartitionStartLba : 0;
    const uint64_t sourceBytes = sectors * uint64_t(s.SectorSize);
    const bool started = type_->currentText() == QLatin1String("Disk") ? StartDiskTarget(sourceBytes)
                                                                       : StartFileTarget(sourceBytes);
    if (started)
        RunImaging();
}

bool CreateDiskImage::StartDiskTarget(uint64_t sourceBytes)
{
    // The checks run in order: a disk is chosen, it is still the disk that was listed, it doesn't
    // hold the source, it isn't mounted, it has room, and the user confirms. Each failing check
    // returns false with no imaging.
    const QString target = targets_->currentText();
    if (target.isEmpty()) {
        ShowMessage(QStringLiteral("Please choose target disk."));
        return false;
    }
    const int disk = slotNumber(target);
    const QString device = devicePathOf(disk);
    // The disk shown must still be the one the slot stands for.
    const FileId node = DeviceNodeOf(device);
    // A default FileId means the device is gone. A slot missing from listedNodes_ also yields the
    // default and so never matches.
    if (node == FileId() || node != listedNodes_.value(disk)) {
        ShowMessage(QStringLiteral("The list of disks has changed since it was shown (a disk was attached or "
                                   "removed). Please choose the target disk again."));
        // Remember the chosen name, relist, and reselect it; findText gives -1 when the name is
        // gone, which leaves no disk chosen.
        const QString current = targets_->currentText();
        FillTargetDiskList();
        targets_->setCurrentIndex(targets_->findText(current));
        ShowTargetDiskInfo(targets_->currentText());
        return false;
    }
    if (TargetDiskHoldsSource(device)) {
        ShowMessage(QStringLiteral("The target disk holds the source being imaged: writing onto it would destroy "
                                   "the data being copied. Please choose another target disk."));
        return false;
    }
    if (TargetDiskMounted(device)) {
        ShowMessage(QStringLiteral("A file system of the target disk is in use (mounted). Please unmount it, or "
                                   "choose another target disk."));
        return false;
    }
    const int64_t targetBytes = ReadGeometrySize(target);
    // An unknown size (0 or below) or a source not smaller than the disk only asks; the user may
    // continue anyway.
    if (targetBytes <= 0 || sourceBytes >= uint64_t(targetBytes)) {
        if (!Ask(QStringLiteral("Destination does not contain adequate space. Do you want to continue.")))
            return false;
    }
    const QString model = model_->text();
    ImageTarget.ImageTargetKind = 1;
    ImageTarget.Sparse = 0;
    ImageTarget.ImageTargetDisk = disk;
    ImageTarget.ImageTargetText = target + QStringLiteral(" - ") + model;
    ImageTarget.ImageTargetNode = node;
    // Enter alone answers No; the disk is named by its model and size too.
    return Ask(QStringLiteral("All data will be lost in Target Disk -\r\n") + target + QStringLiteral(" - ") + model
                   + QStringLiteral(" - ") + size_->text()
                   + QStringLiteral("\r\n\r\nAre you sure you want to continue ?\r\n"),
               true);
}

bool CreateDiskImage::StartFileTarget(uint64_t sourceBytes)
{
    ImageTarget.ImageTargetKind = 0;
    // An empty completed path, or one whose folder isn't a directory, stops here.
    const QString setPath = CompleteImageTargetPath(path_->text());
    if (setPath.isEmpty() || !QFileInfo(QFileInfo(setPath).path()).isDir()) {
        ShowMessage(QStringLiteral("Target path does not exist. Please choose correct path."));
        return false;
    }
    // The completed name is written back so the field shows the path actually used.
    path_->setText(setPath);
    const bool split = multifile_->isChecked();
    // Bytes go back to whole sectors for ImageSetFiles, which lists the chunk names for a split or
    // single-file set.
    const uint64_t sectors = sourceBytes / uint64_t(SourceSelection.SectorSize);
    const QStringList files = ImageSetFiles(setPath, sectors, SourceSelection.SectorSize, split);
    // Any name in the set that exists as something other than a regular file stops the start.
    if (const QString bad = FirstNameNotRegularFile(files); !bad.isEmpty()) {
        ShowMessage(QStringLiteral("\"%1\" is not a regular file (a link, a folder or a device); the image is "
                                   "never written through it. Please remove it or choose another folder.")
                        .arg(bad));
        return false;
    }
    if (ImageFilesOnSource(files)) {
        ShowMessage(QStringLiteral("The target path is on the source being imaged: writing the image there could "
                                   "overwrite the data being copied. Please choose a path on another drive."));
        return false;
    }
    // A set with the map of a copy of this source goes on where it stopped, when the user says so.
    const QString map = RescueMapPathFor(setPath, false);
    const QString folder = QDir::toNativeSeparators(QFileInfo(setPath).path());
    // The question is asked only when chunk 0 exists and the map fits this selection; && stops
    // before Ask otherwise.
    const bool resume = QFileInfo::exists(ImageChunkFile(setPath, 0)) && RescueMapFitsSelection(map)
                        && Ask(QStringLiteral("An image set of this name with the map of an earlier copy of this "
                                              "source lies in\n%1\nDo you want to resume it?")
                                   .arg(folder));
    // An older set of the same name is the user's: replaced only when the user says so.
    if (const QString existing = FirstExistingName(files + QStringList{map}); !resume && !existing.isEmpty()) {
        if (!Ask(QStringLiteral("An image set of this name already exists in\n%1\nDo you want to replace it?")
                     .arg(folder)))
            return false;
    }
    // A sparse image takes only the blocks that are not all zero: its size is known at the end
    // only, and a target that fills ends the copy with its map kept.
    const bool sparse = sparse_->isChecked();
    // Only a non-sparse image is checked against free space, and only by asking; a source of equal
    // or greater size than the free bytes triggers the question.
    if (!sparse && sourceBytes >= GetFreeDiskBytes(setPath)) {
        if (!Ask(QStringLiteral("Destination does not contain adequate space. Do you want to continue.")))
            return false;
    }
    ImageTarget.ImageTargetPath = setPath;
    ImageTarget.IsSplitImage = split ? 1 : 0;
    ImageTarget.Sparse = sparse ? 1 : 0;
    // A set replaced starts with a new map.
    if (!resume)
        QFile::remove(map);
    // The map path is stored both when resuming and when starting fresh.
    ImageTarget.MapPath = map;
    return true;
}

// The page stays hidden while the runner runs and shows again once it returns; an empty runner
// just hides and shows the page.
void CreateDiskImage::RunImaging()
{
    hide();
    if (auto &run = AnalysisRunner())
        run();
    show();
}

// Other ids, including the greyed commands, are ignored.
void CreateDiskImage::OnMenuCommand(int id)
{
    switch (id) {
    case IdExit: ConfirmExit(); break;
    case IdViewHelp: OpenHelpPage(); break;
    case IdAbout: ShowAboutBox(); break;
    default: break;
    }
}

void CreateDiskImage::keyPressEvent(QKeyEvent *e)
{
    // F1 opens help; every other key goes to CDialog.
    if (e->key() == Qt::Key_F1) {
        OpenHelpPage();
        return;
    }
    CDialog::keyPressEvent(e);
}

void CreateDiskImage::closeEvent(QCloseEvent *e)
{
    // The close request itself is always refused; ConfirmExit decides whether the program ends.
    e->ignore();
    ConfirmExit();
}
