/*
 * Saves and loads analysis logs. Saving takes the header on the GUI thread, then a worker thread
 * runs the file dialog through CallOnGui, asks before replacing a file and writes the log. The
 * page is held by QPointer so that the end callback repaints it only while it lives. Loading reads
 * a log's header and checks the log's source against the current selection. It then restores the
 * header into the shared state, sets the window title and opens the analysis pages. Each refusal
 * goes through giveUp, which clears LoadLogMode.
 */
#include "gui/dialogs/AnalysisLogCommands.h"
#include "gui/common/FileDialogs.h"
#include "gui/common/PageFlow.h"
#include "diskio/GeometryCache.h"
#include "engine/AnalysisLog.h"
#include "platform/DeviceMap.h"
#include "platform/GuiCall.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

namespace {
const QString logFilter = QStringLiteral("*.kvtl");
const QString noPath = QStringLiteral("You have not selected any path. Please try again.");
const QString properDevice = QStringLiteral("Please select proper device.");

void SaveLogThreadProc(const QPointer<QWidget> &startingPage, const AnalysisLogHeader &header)
{
    QString chosen;
    bool accepted = false;
    // chosen and accepted are captured by reference and read once this call returns.
    CallOnGui([&] {
        // data() is null once the page is destroyed, and the dialog then has no parent.
        QFileDialog dialog(startingPage.data(), QString(), QString(), logFilter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The file written is named from the choice; the question is asked about that file.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        FitFileDialogColumns(dialog);
        accepted = dialog.exec() == QDialog::Accepted;
        if (accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().constFirst();
    });
    if (!accepted)
        return;
    // A choice with no file-name part, such as a path ending in a separator, counts as no path.
    if (chosen.isEmpty() || QFileInfo(chosen).fileName().isEmpty()) {
        ShowInformation(noPath);
        return;
    }
    const QString path = AnalysisLogSavePath(chosen);
    // Only an answer of 1 lets an existing file be replaced. Any other answer drops the save
    // without a message.
    if (QFileInfo::exists(path)
        && AskQuestion(QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(path)) != 1)
        return;
    QString error;
    // The writer is handed WorkerCheckpoint to call while it writes. On failure, the error text it
    // filled in is shown.
    if (!WriteAnalysisLog(path, header, &error, [] { WorkerCheckpoint(); }))
        ShowInformation(error);
}

// The disk the log was made of must be here: a disk log's slot must hold a disk of the stored
// model (the selected image, for an image slot), a drive log's letter must be listed. The image
// flag follows the kind of source.
bool logSourcePresent(const AnalysisLogHeader &h)
{
    // s is a reference, so the flag writes below change the shared SourceSelection.
    SourceSelectionState &s = SourceSelection;
    // A nonzero letter marks a drive log, and it is compared after narrowing to char.
    if (h.driveLetter != 0) {
        for (const LogicalDrive &d : LogicalDrives())
            if (d.letter == char(h.driveLetter)) {
                s.IsImageSource = 0;
                s.IsVirtualDisk = 0;
                return true;
            }
        return false;
    }
    // Otherwise the log names a disk slot, whose cached geometry must have a root and the stored
    // model.
    const int slot = h.diskIndex;
    const QString root = ReadGeometryValue(GeometryValue::Root, slot);
    if (root.isEmpty() || ReadGeometryValue(GeometryValue::Model, slot) != h.diskModel)
        return false;
    // An image slot matches only the image source now selected, and the flags are left as they
    // are.
    if (root == QLatin1String(ImageMarker))
        return s.IsImageSource != 0 && s.CurrentDiskIndex == slot;
    // A physical slot must be below PhysicalDriveCount, and its device path must resolve.
    if (slot >= PhysicalDriveCount
        || ResolveDevicePath(QStringLiteral("\\\\.\\PhysicalDrive%1").arg(slot)).isEmpty())
        return false;
    s.IsImageSource = 0;
    s.IsVirtualDisk = 0;
    return true;
}
}

void StartSaveLog(QWidget *startingPage)
{
    if (SaveLogRunning())
        return;
    // TreeMode changes to 5 before the header is captured.
    const uint16_t kind = WizardModes.TreeMode == 2 ? 0 : 1;
    if (kind == 1)
        WizardModes.TreeMode = 5;
    // The header is taken now, on the GUI thread, with the lists the page shows.
    AnalysisLogHeader header = CaptureAnalysisLogHeader(kind, uint32_t(WizardModes.CurrentPartitionKey));
    QPointer<QWidget> page = startingPage;
    // The header is moved into the lambda, so the thread owns its copy.
    SaveLogThread().Start([page, header = std::move(header)] { SaveLogThreadProc(page, header); },
                          [page] {
                              if (page)
                                  page->update();
                          });
}

int LoadAnalysisLog(QWidget *sourcePage, const std::function<void()> &showSource)
{
    // giveUp returns 0, the same as success, so only LoadLogMode tells a refusal apart.
    auto giveUp = [] {
        WizardModes.LoadLogMode = 0;
        return 0;
    };
    QFileDialog dialog(sourcePage, QString(), QString(), logFilter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    FitFileDialogColumns(dialog);
    if (dialog.exec() != QDialog::Accepted)
        return giveUp();
    // Linux names are case-sensitive: the log is opened under the name chosen.
    const QString path = dialog.selectedFiles().isEmpty() ? QString() : dialog.selectedFiles().constFirst();
    if (path.isEmpty()) {
        ShowInformation(noPath);
        return giveUp();
    }
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    QString error;
    if (!ReadAnalysisLogHeader(path, &header, &layout, &error)) {
        ShowInformation(error);
        return giveUp();
    }
    // A log of a virtual disk file opens that file again as the source; any other log needs
    // its disk selected.
    if (!header.virtualFile.isEmpty()) {
        if (!OpenAnalysisLogSource(header, &error)) {
            ShowInformation(error);
            return giveUp();
        }
    } else if (header.diskModel != SourceSelection.SelectedDiskModel || !logSourcePresent(header)) {
        ShowInformation(properDevice);
        return giveUp();
    }
    // Both checks run only after the source is settled. Either failure shows its message and gives
    // up.
    if (!AnalysisLogFitsSource(header, SourceSelection.SectorSize, &error) ||
        !AnalysisLogVolumeFits(path, header, &error)) {
        ShowInformation(error);
        return giveUp();
    }
    if (!header.virtualFile.isEmpty() && showSource)
        showSource();
    RestoreAnalysisLogHeader(header);
    WizardModes.CurrentPartitionKey = int32_t(header.currentPartitionKey);
    // The layout's list offset and the path are kept in the shared state.
    LogListOffset = layout.listOffset;
    LogFilePath = path;

    // Resetting to the base title first keeps repeated loads from stacking suffixes.
    ProgramIdentity.WindowTitle = ProgramIdentity.BaseWindowTitle;
    if (sourcePage)
        sourcePage->hide();
    // Partition mode wins over FormattedMode (recovery mode 3, then 2, otherwise 1). Only
    // partition mode also opens the partition list after the analysis page.
    if (WizardModes.PartitionMode) {
        WizardModes.SelectedRecoveryMode = 3;
        ProgramIdentity.WindowTitle += QStringLiteral(" - Partition Data Recovery");
        OpenPage(WizardPage::Analysis);
        OpenPage(WizardPage::PartitionList);
    } else {
        if (WizardModes.FormattedMode) {
            WizardModes.SelectedRecoveryMode = 2;
            ProgramIdentity.WindowTitle += QStringLiteral(" - Formatted Data Recovery");
        } else {
            WizardModes.SelectedRecoveryMode = 1;
            ProgramIdentity.WindowTitle += QStringLiteral(" - Deleted Data Recovery");
        }
        OpenPage(WizardPage::Analysis);
    }
    if (sourcePage)
        sourcePage->show();
    // Set on every successful load, whichever branch ran.
    WizardModes.TreeMode = 1;
    return 0;
}
