#include "support/ModalHelper.h"

#include <QAbstractButton>
#include <QTest>

void ClickId(QWidget *dialog, int id)
{
    auto *button = dialog->findChild<QAbstractButton *>(QString::number(id));
    ASSERT_NE(button, nullptr) << "no button " << id;
    ASSERT_TRUE(button->isVisible());
    ASSERT_FALSE(button->size().isEmpty());
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}
