/*
 * Shows the overwrite question with Yes, Skip and Rename, plus a check box that applies the answer
 * to all related items. The button's index (Yes 0, Skip 1, Rename 2) and the check box go through
 * OverwriteChoiceFor into both choice_ and ConflictChoice. Closing without a button goes through
 * OnOK or OnCancel, which store 1 in ConflictChoice directly and leave Choice() at -1.
 */
#include "gui/dialogs/FileReplaceOptions.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/SavingQuestions.h"
#include "gui/dialogs/DialogLook.h"

#include <QCheckBox>

FileReplaceOptions::FileReplaceOptions(QWidget *parent) : CDialog(parent)
{
    setFixedSize(DialogUnits(0, 0, 273, 105).size());
    MakeFrame(this, DialogUnits(6, 7, 204, 68));
    // The check box comes first in the tab order, so Enter alone answers nothing.
    forAll_ = Make<QCheckBox>(1010, DialogUnits(8, 82, 98, 10));
    forAll_->setText(QStringLiteral("Do this for all related items"));
    yes_ = Make<CHoverButton>(1308, DialogUnits(214, 10, 57, 16));
    skip_ = Make<CHoverButton>(1307, DialogUnits(214, 34, 57, 16));
    rename_ = Make<CHoverButton>(1152, DialogUnits(214, 58, 57, 16));
    yes_->setText(QStringLiteral("&Yes"));
    skip_->setText(QStringLiteral("&Skip"));
    rename_->setText(QStringLiteral("&Rename"));
    message_ = Make<CLabel>(1151, DialogUnits(47, 24, 155, 25));
    message_->setText(QStringLiteral("The destination already has this file. Please choose appropriate action."));
    // The whole path needs the frame's width, in the regular weight.
    path_ = Make<CLabel>(1153, DialogUnits(10, 51, 196, 20));
    path_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture_ = Make<CBitmapStatic>(1172, DialogUnits(10, 17, 20, 20));
    connect(yes_, &QAbstractButton::clicked, this, [this] { Choose(0); });
    connect(skip_, &QAbstractButton::clicked, this, [this] { Choose(1); });
    connect(rename_, &QAbstractButton::clicked, this, [this] { Choose(2); });
    OnInitDialog();
}

void FileReplaceOptions::OnInitDialog()
{
    ApplyCommonLook();
    ApplyMessageLabelFont(message_, VerticalFactor());
    ApplyMessageLabelFont(path_, VerticalFactor());
    path_->SetFontBold(false);
    yes_->LoadBitmaps(QStringLiteral("yes.bmp"), 3);
    skip_->LoadBitmaps(QStringLiteral("skip.bmp"), 3);
    rename_->LoadBitmaps(QStringLiteral("rename.bmp"), 3);
    picture_->SetBitmapFile(QStringLiteral("Question.bmp"));
    MakeBlackOnWhite(forAll_);
    // The check box takes the label look and is widened to its text; as it is not a QLabel,
    // FitWidthToText leaves its wrapping alone.
    FitWidthToText(forAll_);
    forAll_->setFocus();
}

// Shows two lines, each elided in the middle on its own, and puts the full text of both in the
// tooltip.
void FileReplaceOptions::SetFilePath(const QString &path)
{
    // The whole path at the destination: two files of one name in different folders differ.
    SetElidedLines(path_, {path, QStringLiteral("Yes overwrites this file.")});
}

void FileReplaceOptions::Choose(int button)
{
    choice_ = OverwriteChoiceFor(button, forAll_->isChecked());
    ConflictChoice.store(choice_);
    EndDialog(IDOK);
}

void FileReplaceOptions::TakeSafeAnswer()
{
    // This acts only when no button answered; after Choose, choice_ is set and ConflictChoice
    // keeps the button's answer.
    if (choice_ < 0)
        ConflictChoice.store(1);
}

void FileReplaceOptions::OnOK()
{
    TakeSafeAnswer();
    EndDialog(IDOK);
}

void FileReplaceOptions::OnCancel()
{
    TakeSafeAnswer();
    EndDialog(IDCANCEL);
}

int RunOverwriteQuestion(const QString &path)
{
    // The dialog lives on the stack for one question, so choice_ starts at -1 each time.
    FileReplaceOptions dialog;
    dialog.SetFilePath(path);
    dialog.DoModal();
    return dialog.Choice();
}
