/*
 * Runs the destination step of a save. OK prepares the typed folder and publishes it as
 * SavingDestination. It then runs the size dialog modally to fill SelectionCounters, refuses an
 * empty selection and asks when free space is short. Finally it hides the dialog and launches the
 * saving progress. Browse copies a chosen folder into the edit box, and Settings opens the filter
 * dialog modally.
 */
#include "gui/dialogs/DataCopyPath.h"
#include "gui/common/FileDialogs.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/DataSize.h"
#include "saving/Destination.h"
#include "gui/dialogs/CalculateDataSize.h"
#include "gui/dialogs/DataSavingSettings.h"
#include "gui/dialogs/DialogLook.h"

#include <QLineEdit>

DataCopyPath *LiveDataCopyPath = nullptr;

DataCopyPath::DataCopyPath(QWidget *parent) : CDialog(parent)
{
    setWindowTitle(QStringLiteral(" Data Recovery Path Selection"));
    setFixedSize(DialogUnits(0, 0, 345, 122).size());
    MakeFrame(this, DialogUnits(4, 33, 268, 51));
    MakeBlackBand(this, DialogUnits(3, 21, 268, 16), 1261);
    ok_ = Make<CHoverButton>(1, DialogUnits(281, 23, 57, 16));
    ok_->setText(QStringLiteral("&OK"));
    cancel_ = Make<CHoverButton>(2, DialogUnits(281, 45, 57, 16));
    cancel_->setText(QStringLiteral("&Cancel"));
    settings_ = Make<CHoverButton>(1019, DialogUnits(281, 67, 57, 17));
    settings_->setText(QStringLiteral("&Settings..."));
    edit_ = Make<QLineEdit>(1080, DialogUnits(11, 49, 234, 14));
    // OnOK cuts the text to the same 260 characters.
    edit_->setMaxLength(260);
    browse_ = Make<CHoverButton>(1003, DialogUnits(252, 48, 14, 16));
    browse_->setText(QStringLiteral("&Browse..."));
    title_ = Make<CLabel>(1091, DialogUnits(7, 24, 164, 10));
    title_->setWordWrap(false);
    title_->setText(QStringLiteral("Select Data Recovery Path "));
    note_ = Make<CLabel>(1221, DialogUnits(27, 106, 251, 10));
    note_->setWordWrap(false);
    note_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    note_->setText(QStringLiteral("Note : Please choose different data recovery path for recovery.  "));
    connect(ok_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    connect(browse_, &QAbstractButton::clicked, this, [this] { OnBrowse(); });
    connect(settings_, &QAbstractButton::clicked, this, [this] { OnSettings(); });
    ResetSavingRun();
    OnInitDialog();
}

void DataCopyPath::OnInitDialog()
{
    ApplyCommonLook(true);
    ApplyMessageLabelFont(note_, VerticalFactor());
    MakeBlackOnWhite(note_);
    // The note keeps its centre and grows to its text where the font is wider than the template's.
    const int needed = note_->fontMetrics().horizontalAdvance(note_->text()) + 4;
    if (needed > note_->width()) {
        const int centre = note_->geometry().center().x();
        const int w = qMin(needed, width());
        const int x = qBound(0, centre - w / 2, width() - w);
        note_->setGeometry(x, note_->y(), w, qMax(note_->height(), note_->fontMetrics().height()));
    }
    ApplyBoldTitleFont(title_);
    MakeWhiteOnBand(title_);
    LiveDataCopyPath = this;
    settings_->setEnabled(true);
    browse_->LoadBitmaps(QStringLiteral("browse.bmp"), 3);
    cancel_->LoadBitmaps(QStringLiteral("cancel.bmp"), 3);
    ok_->LoadBitmaps(QStringLiteral("ok.bmp"), 3);
    settings_->LoadBitmaps(QStringLiteral("Settings_btn.bmp"), 4);
    // A path can be typed as soon as the box opens.
    edit_->setFocus();
}

void DataCopyPath::OnBrowse()
{
    const QString folder = ChooseFolder(this, QString());
    if (folder.isEmpty())
        return;
    destination_ = folder;
    edit_->setText(folder);
}

void DataCopyPath::OnSettings()
{
    DataSavingSettings settings;
    settings.DoModal();
}

void DataCopyPath::OnOK()
{
    // The edit box is read again here, so typed text wins over an earlier Browse.
    destination_ = edit_->text().left(260);
    QString folder;
    // The prepared folder replaces the typed path. On any problem the message is shown and the
    // dialog stays open.
    const DestinationProblem problem = PrepareDestinationFolder(destination_, &folder);
    if (problem != DestinationProblem::None) {
        ShowInformation(DestinationProblemText(problem));
        return;
    }
    destination_ = folder;
    SavingDestination = folder;

    {
        // The inner scope destroys the size dialog, which stops and waits for its worker, before
        // the counters are read.
        CalculateDataSize size;
        size.DoModal();
    }
    const int32_t files = SelectionCounters.FileCount.load();
    const uint64_t bytes = SelectionCounters.ByteCount.load();
    // An empty selection still ends the dialog with OK, but no save starts.
    if (files <= 0) {
        ShowInformation(QStringLiteral("You have not selected any file/folder."));
        CDialog::OnOK();
        return;
    }
    // Declining the free-space question keeps the dialog open so another folder can be chosen.
    if (NeedsFreeSpaceQuestion(GetFreeDiskBytes(destination_), bytes) && AskQuestion(FreeSpaceQuestionText(bytes)) != 1)
        return;
    // The dialog is hidden while the progress launches and is ended afterwards.
    hide();
    LaunchSavingProgress();
    CDialog::OnOK();
}
