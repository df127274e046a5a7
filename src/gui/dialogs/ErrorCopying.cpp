/*
 * Shows the copy-error question with Skip, Skip All and Abort, and hands the answer to the saving
 * layer. The constructor places the controls in dialog units and wires each button to Choose;
 * OnInitDialog applies the fonts and bitmaps. RunCopyErrorQuestion builds the dialog, fills in the
 * path, runs it modally and returns Choice().
 */
#include "gui/dialogs/ErrorCopying.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/SavingQuestions.h"
#include "gui/dialogs/DialogLook.h"

ErrorCopying::ErrorCopying(QWidget *parent) : CDialog(parent)
{
    setFixedSize(DialogUnits(0, 0, 273, 85).size());
    MakeFrame(this, DialogUnits(6, 7, 201, 68));
    skip_ = Make<CHoverButton>(1305, DialogUnits(214, 10, 57, 16));
    skipAll_ = Make<CHoverButton>(1156, DialogUnits(214, 34, 57, 16));
    abort_ = Make<CHoverButton>(1306, DialogUnits(214, 58, 57, 16));
    skip_->setText(QStringLiteral("&Skip"));
    skipAll_->setText(QStringLiteral("S&kip All"));
    abort_->setText(QStringLiteral("&Abort"));
    message_ = Make<CLabel>(1151, DialogUnits(45, 23, 153, 37));
    message_->setText(QStringLiteral("Problem encountered while copying file. This may be due to insufficient "
                                     "space in destination. Please take appropriate action."));
    // The whole path needs the frame's width, in the regular weight.
    path_ = Make<CLabel>(1153, DialogUnits(10, 61, 193, 12));
    path_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture_ = Make<CBitmapStatic>(1304, DialogUnits(10, 17, 20, 20));
    connect(skip_, &QAbstractButton::clicked, this, [this] { Choose(CopyErrorSkip); });
    connect(skipAll_, &QAbstractButton::clicked, this, [this] { Choose(CopyErrorSkipAll); });
    connect(abort_, &QAbstractButton::clicked, this, [this] { Choose(CopyErrorAbort); });
    OnInitDialog();
}

void ErrorCopying::OnInitDialog()
{
    ApplyCommonLook();
    ApplyMessageLabelFont(message_, VerticalFactor());
    ApplyMessageLabelFont(path_, VerticalFactor());
    // This comes after ApplyMessageLabelFont, so that call's font does not replace the path's
    // regular weight.
    path_->SetFontBold(false);
    abort_->LoadBitmaps(QStringLiteral("abort.bmp"), 3);
    skip_->LoadBitmaps(QStringLiteral("skip.bmp"), 3);
    skipAll_->LoadBitmaps(QStringLiteral("skipall.bmp"), 3);
    picture_->SetBitmapFile(QStringLiteral("Information.bmp"));
}

void ErrorCopying::SetFilePath(const QString &path)
{
    SetElidedLines(path_, {path});
}

void ErrorCopying::Choose(int button)
{
    // Both choice_ and SetCopyErrorChoice get the button. Closing the dialog without a button
    // reaches neither, so Choice() stays -1.
    choice_ = button;
    SetCopyErrorChoice(button);
    EndDialog(IDOK);
}

int RunCopyErrorQuestion(const QString &path)
{
    // A fresh, parentless dialog is made for each question, so no answer from an earlier one
    // carries into Choice().
    ErrorCopying dialog;
    dialog.SetFilePath(path);
    dialog.DoModal();
    return dialog.Choice();
}
