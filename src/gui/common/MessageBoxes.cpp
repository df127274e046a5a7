/*
 * Builds the program's message box and yes/no box, a system message box, and the exit path. Both
 * custom boxes lay out fixed controls in dialog units. On their first show they set the message
 * text and font, then grow the label, frame and box so the wrapped text fits. MessageText, and
 * DefaultNo for the question box, must be set before the box is shown, because OnInitDialog is the
 * only place they are read. ConfirmExit asks with the question box and, on Yes, ends the process
 * through TerminateApplication.
 */
#include "gui/common/MessageBoxes.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <cstdlib>

namespace {
// With CustomizeWindowHint, only the hints listed here apply: a title bar, a system menu and a
// close button, with no minimise or maximise button.
constexpr Qt::WindowFlags boxFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
    | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// The frame drawn around text and picture; kept beneath the other controls.
QGroupBox *addGroupFrame(CDialog *box, const QRect &rect)
{
    auto *group = new QGroupBox(box->ClientArea());
    group->setGeometry(rect);
    group->lower();
    return group;
}

// A text longer than its label: the label, its frame and the box grow down to it, as far as
// the screen lets them, so that no line is cut at the bottom.
void growToText(CDialog *box, QLabel *text, QGroupBox *frame)
{
    text->setWordWrap(true);
    // With word wrap on, heightForWidth gives the height the text needs at the label's width, and
    // grow is the shortfall.
    const int grow = text->heightForWidth(text->width()) - text->height();
    if (grow <= 0)
        return;
    const QScreen *screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    // Leaves 40 pixels spare below the box, and allows the full shortfall when there is no screen.
    // Example: a shortfall of 50, an available height of 1000 and a box of 700 give a room of 260,
    // so all three grow by 50.
    const int room = screen ? screen->availableGeometry().height() - box->height() - 40 : grow;
    // Clamped to 0 when the box already fills the screen.
    const int by = qMax(0, qMin(grow, room));
    text->resize(text->width(), text->height() + by);
    frame->resize(frame->width(), frame->height() + by);
    box->setFixedSize(box->width(), box->height() + by);
}
}

ViewMsgBox::ViewMsgBox(QWidget *parent) : CDialog(parent)
{
    setWindowFlags(boxFlags | Qt::WindowStaysOnTopHint);
    setFixedSize(DialogUnits(0, 0, 273, 85).size());
    ok_ = Make<CHoverButton>(IDOK, DialogUnits(214, 59, 57, 16));
    ok_->setText(QStringLiteral("&OK"));
    // Hidden and never focused, so only OK shows; a click on it still runs OnCancel.
    auto *cancel = Make<QPushButton>(IDCANCEL, DialogUnits(1, 96, 6, 6));
    cancel->setText(QStringLiteral("Cancel"));
    cancel->setAutoDefault(false);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->hide();
    text_ = Make<CLabel>(1039, DialogUnits(47, 23, 159, 50));
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture_ = Make<CBitmapStatic>(1172, DialogUnits(10, 17, 15, 13));
    frame_ = addGroupFrame(this, DialogUnits(6, 7, 204, 70));
    connect(ok_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

void ViewMsgBox::showEvent(QShowEvent *e)
{
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void ViewMsgBox::OnInitDialog()
{
    // The text and font are set before growToText, so the measurement uses the final text and
    // font.
    SetStaticText(text_, MessageText);
    ApplyCommonLook();
    ApplyMessageLabelFont(text_, VerticalFactor());
    growToText(this, text_, frame_);
    picture_->SetBitmapFile(QStringLiteral("Information.bmp"));
    ok_->LoadBitmaps(QStringLiteral("ok.bmp"), 3);
}

ViewQuestionMsg::ViewQuestionMsg(QWidget *parent) : CDialog(parent)
{
    setWindowFlags(boxFlags);
    setFixedSize(DialogUnits(0, 0, 273, 85).size());
    yes_ = Make<CHoverButton>(IDOK, DialogUnits(214, 21, 57, 16));
    yes_->setText(QStringLiteral("&Yes"));
    no_ = Make<CHoverButton>(IDCANCEL, DialogUnits(214, 46, 57, 16));
    no_->setText(QStringLiteral("&No"));
    text_ = Make<CLabel>(1039, DialogUnits(47, 24, 159, 45));
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture_ = Make<CBitmapStatic>(1172, DialogUnits(10, 17, 15, 13));
    frame_ = addGroupFrame(this, DialogUnits(6, 7, 204, 70));
    connect(yes_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(no_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

void ViewQuestionMsg::showEvent(QShowEvent *e)
{
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void ViewQuestionMsg::OnInitDialog()
{
    SetStaticText(text_, MessageText);
    ApplyCommonLook();
    ApplyMessageLabelFont(text_, VerticalFactor());
    growToText(this, text_, frame_);
    picture_->SetBitmapFile(QStringLiteral("Question.bmp"));
    yes_->LoadBitmaps(QStringLiteral("Yes.bmp"), 3);
    no_->LoadBitmaps(QStringLiteral("no.bmp"), 3);
    // With DefaultNo set, the focus starts on No, in line with OnEnterKey, which then cancels.
    if (DefaultNo)
        no_->setFocus();
}

void ViewQuestionMsg::OnEnterKey()
{
    // Enter answers No when DefaultNo is set, and Yes otherwise.
    if (DefaultNo)
        OnCancel();
    else
        OnOK();
}

void ShowSystemMessageBox(const QString &text, SystemBoxIcon icon)
{
    // Any icon other than Error or Information shows no icon.
    const QMessageBox::Icon qtIcon = icon == SystemBoxIcon::Error ? QMessageBox::Critical
        : icon == SystemBoxIcon::Information                     ? QMessageBox::Information
                                                                  : QMessageBox::NoIcon;
    QMessageBox box(qtIcon, ProgramIdentity.ProgramCaption, StaticControlText(text), QMessageBox::Ok);
    // Plain text, so the message is never read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

void ConfirmExit()
{
    ViewQuestionMsg box;
    box.MessageText = QStringLiteral("Do you want to exit.");
    // Only Yes ends the program; No or closing the box just returns.
    if (box.DoModal() == IDOK)
        TerminateApplication();
}

void TerminateApplication()
{
    // What previews wrote goes with the run.
    RemoveRunTempFolder();
    // std::_Exit ends the process at once, with no static destructors, atexit handlers or stream
    // flushing, so the temporary folder has to be removed before this call.
    std::_Exit(0);
}
