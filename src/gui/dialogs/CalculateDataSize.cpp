/*
 * Counts the checked selection on a worker, started on the first show, while a 50 ms timer copies
 * the running totals into two labels. state_ goes from 0 to 1 at the start and to 2 when the
 * worker ends. It goes back to 0 when a finished run closes or Stop is confirmed. closed_ lets
 * Close act only once. asking_ stops the worker's end from closing the dialog while the Stop
 * question is open, and leaves that to OnOK.
 */
#include "gui/dialogs/CalculateDataSize.h"
#include "engine/Geometry.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/dialogs/DialogLook.h"

#include <QPointer>
#include <QShowEvent>
#include <QTimer>

CalculateDataSize::CalculateDataSize(QWidget *parent) : CDialog(parent)
{
    setWindowTitle(QStringLiteral(" Evaluating Volume Size"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setFixedSize(DialogUnits(0, 0, 236, 62).size());
    MakeFrame(this, DialogUnits(5, 11, 158, 45));
    MakeBlackBand(this, DialogUnits(5, 6, 158, 9));
    stop_ = Make<CHoverButton>(1, DialogUnits(170, 24, 50, 14));
    stop_->setText(QStringLiteral("&Stop"));
    cancel_ = Make<CHoverButton>(2, DialogUnits(169, 7, 50, 14));
    cancel_->setText(QStringLiteral("Cancel"));
    cancel_->hide();
    checking_ = Make<CLabel>(1053, DialogUnits(17, 19, 142, 9));
    checking_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    checking_->setText(QStringLiteral("Checking data volume selected..."));
    filesCaption_ = Make<CLabel>(1054, DialogUnits(9, 33, 65, 8));
    filesCaption_->setText(QStringLiteral("Total Files      :-"));
    bytesCaption_ = Make<CLabel>(1055, DialogUnits(9, 46, 65, 8));
    bytesCaption_->setText(QStringLiteral("Data Size       :-"));
    files_ = Make<CLabel>(1056, DialogUnits(79, 33, 71, 8));
    bytes_ = Make<CLabel>(1057, DialogUnits(79, 46, 71, 8));
    for (CLabel *label : {checking_, filesCaption_, bytesCaption_, files_, bytes_})
        label->setWordWrap(false);
    labelTimer_ = new QTimer(this);
    labelTimer_->setInterval(50);
    // The labels read the shared counters, so they show the worker's progress without any message
    // from it.
    connect(labelTimer_, &QTimer::timeout, this, [this] { UpdateLabels(); });
    connect(stop_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    OnInitDialog();
}

CalculateDataSize::~CalculateDataSize()
{
    // Never joined blindly on the GUI thread: asked to stop, then waited for in a local loop.
    if (worker_.IsRunning()) {
        worker_.Control().RequestStop();
        WaitForWorker(worker_);
    }
}

void CalculateDataSize::OnInitDialog()
{
    ApplyCommonLook(true);
    for (CLabel *label : {checking_, filesCaption_, bytesCaption_, bytes_, files_}) {
        ApplyMessageLabelFont(label, VerticalFactor());
        MakeBlackOnWhite(label);
    }
    stop_->LoadBitmaps(QStringLiteral("Stop-btn.bmp"), 4);
}

void CalculateDataSize::showEvent(QShowEvent *e)
{
    CDialog::showEvent(e);
    // After Close, closed_ stays true, so a later show never starts a second run.
    if (state_ == 0 && !closed_) {
        state_ = 1;
        Start();
    }
}

void CalculateDataSize::Start()
{
    // The selection and the file system kinds are copied into members for the worker. The counters
    // are cleared so the totals start at zero.
    TakeResultsSelection(selection_);
    fileSystem_ = SourceSelection.FileSystem;
    workingFileSystem_ = WorkingFileSystem;
    SelectionCounters.Clear();
    labelTimer_->start();
    // The worker's lambda uses raw this, which the destructor covers by stopping and waiting. The
    // end callback goes through self in case the dialog is gone.
    QPointer<CalculateDataSize> self(this);
    worker_.Start(
        [this] { ComputeSelectedDataSize(selection_, fileSystem_, workingFileSystem_); },
        [self] {
            if (self)
                self->OnWorkerDone();
        });
}

void CalculateDataSize::UpdateLabels()
{
    files_->setText(QString::number(SelectionCounters.FileCount.load()));
    bytes_->setText(DataSizeText(SelectionCounters.ByteCount.load()));
}

void CalculateDataSize::OnWorkerDone()
{
    // A run ended by a confirmed Stop has state_ 0 and is ignored here.
    if (closed_ || state_ != 1)
        return;
    state_ = 2;
    UpdateLabels();
    // A Stop question on screen closes the dialog itself after its answer.
    if (!asking_)
        Close();
}

void CalculateDataSize::Close()
{
    if (closed_)
        return;
    closed_ = true;
    labelTimer_->stop();
    UpdateLabels();
    // Only a finished run returns to 0; a stopped one is already 0.
    if (state_ == 2)
        state_ = 0;
    EndDialog(IDOK);
}

void CalculateDataSize::OnOK()
{
    if (asking_)
        return;
    // There is nothing to ask when no walk is running. A run still marked 1 whose worker has ended
    // is marked finished, then closed.
    if (state_ != 1 || !worker_.IsRunning()) {
        if (state_ == 1)
            state_ = 2;
        Close();
        return;
    }
    stop_->setEnabled(false);
    asking_ = true;
    const int answer = AskQuestion(QStringLiteral("Do you want to terminate this process."));
    asking_ = false;
    // On a No, Stop is enabled again. If the worker ended while the question was open,
    // OnWorkerDone left the closing to this branch.
    if (answer != 1) {
        stop_->setEnabled(true);
        if (state_ == 2)
            Close();
        return;
    }
    // Set before the stop, so the worker's end callback finds state_ 0 and returns.
    state_ = 0;
    worker_.Control().RequestStop();
    WaitForWorker(worker_);
    Close();
}

void CalculateDataSize::OnCancel()
{
    OnOK();
}
