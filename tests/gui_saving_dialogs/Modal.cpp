/*
 * Clicks the centre of the dialog button whose object name is the numeric id, failing the test if
 * the button is absent, hidden or of zero size.
 */
#include "Modal.h"

#include <QAbstractButton>
#include <QTest>

void ClickControl(QWidget *dialog, int id)
{
    auto *button = dialog->findChild<QAbstractButton *>(QString::number(id));
    ASSERT_NE(button, nullptr) << "no button " << id;
    ASSERT_TRUE(button->isVisible()) << id;
    ASSERT_FALSE(button->size().isEmpty()) << id;
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}
