/*
 * Shows the bad-sector question and stores the answer in BadSectorChoice. Through Choose, the four
 * buttons map to Retry 0, Skip 1, Retry All 2 and Skip All 3, and Choose then closes the dialog
 * with OnOK. RunBadSectorQuestion fills in the failing place from CurrentBadSectorPlace when it
 * names at least one sector, runs the dialog modally and returns Choice().
 */
#include "gui/dialogs/SectorsBadStatusAction.h"
#include "diskio/SectorReader.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/dialogs/DialogLook.h"
#include "platform/UiHooks.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>

SectorsBadStatusAction::SectorsBadStatusAction(QWidget *parent) : CDialog(parent)
{
    setFixedSize(DialogUnits(0, 0, 273, 85).size());
    auto *group = new QGroupBox(this);
    group->setGeometry(DialogUnits(6, 7, 201, 70));
    message_ = Make<CLabel>(1226, DialogUnits(40, 22, 164, 29));
    message_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    message_->setText(QStringLiteral("Error found while reading sector. This may be due to bad sectors. "
                                     "Please choose appropriate action.")
                      + QString(36, QLatin1Char(' ')));
    place_ = Make<CLabel>(1227, DialogUnits(40, 52, 164, 22));
    place_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture_ = Make<QLabel>(1172, DialogUnits(10, 17, 15, 13));
    retry_ = Make<CHoverButton>(1303, DialogUnits(214, 7, 50, 14));
    retryAll_ = Make<CHoverButton>(1302, DialogUnits(214, 26, 50, 14));
    skip_ = Make<CHoverButton>(1301, DialogUnits(214, 45, 50, 14));
    skipAll_ = Make<CHoverButton>(1300, DialogUnits(214, 64, 50, 14));
    retry_->setText(QStringLiteral("&Retry"));
    retryAll_->setText(QStringLiteral("Retry &All"));
    skip_->setText(QStringLiteral("&Skip"));
    skipAll_->setText(QStringLiteral("S&kip All"));
    // The numbers follow the choices, not the order the buttons are stacked in: Retry All is
    // placed second but is choice 2.
    connect(retry_, &QAbstractButton::clicked, this, [this] { Choose(0); });
    connect(skip_, &QAbstractButton::clicked, this, [this] { Choose(1); });
    connect(retryAll_, &QAbstractButton::clicked, this, [this] { Choose(2); });
    connect(skipAll_, &QAbstractButton::clicked, this, [this] { Choose(3); });
    OnInitDialog();
}

void SectorsBadStatusAction::OnInitDialog()
{
    ApplyCommonLook();
    ApplyMessageLabelFont(message_, VerticalFactor());
    ApplyMessageLabelFont(place_, VerticalFactor());
    retry_->LoadBitmaps(QStringLiteral("retry.bmp"), 3);
    retryAll_->LoadBitmaps(QStringLiteral("retryall.bmp"), 3);
    skip_->LoadBitmaps(QStringLiteral("skip.bmp"), 3);
    skipAll_->LoadBitmaps(QStringLiteral("skipall.bmp"), 3);
    picture_->setPixmap(LoadBitmapFile(QStringLiteral("Information.bmp")));
}

void SectorsBadStatusAction::SetPlace(uint64_t sector, uint32_t count, const QString &file)
{
    // More than one sector shows a range, otherwise a single number. Sector 100 with count 3 shows
    // "Sectors 100 to 102"; with count 1 it shows "Sector 100".
    QStringList lines{count > 1 ? QStringLiteral("Sectors %1 to %2").arg(sector).arg(sector + count - 1)
                                : QStringLiteral("Sector %1").arg(sector)};
    if (!file.isEmpty())
        lines << QuestionPathText(file);
    SetElidedLines(place_, lines);
}

void SectorsBadStatusAction::Choose(int choice)
{
    // The shared choice is set before OnOK ends the dialog, so it is in place when the modal run
    // returns.
    BadSectorChoice.store(choice);
    choice_ = choice;
    OnOK();
}

void SectorsBadStatusAction::keyPressEvent(QKeyEvent *e)
{
    // Enter ends the question like Esc: the previous answer stands.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // OnOK runs without Choose: choice_ stays -1 and BadSectorChoice keeps whatever it held
        // before.
        OnOK();
        return;
    }
    CDialog::keyPressEvent(e);
}

int RunBadSectorQuestion()
{
    SectorsBadStatusAction dialog;
    const BadSectorPlace place = CurrentBadSectorPlace();
    // With a count of 0 the place line stays empty.
    if (place.count > 0)
        dialog.SetPlace(place.sector, place.count, place.file);
    dialog.DoModal();
    return dialog.Choice();
}
