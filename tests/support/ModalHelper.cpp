/*
 * Answers Qt dialogs in GUI tests. File dialogs are filled and accepted, buttons are clicked by
 * their numeric object name, and question boxes are found by polling.
 */
#include "support/ModalHelper.h"
#include "gui/common/MessageBoxes.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

void ChooseInFileDialog(QFileDialog *dialog, const QString &path)
{
    const QFileInfo info(path);
    // Without the name field the test fails, and reject ends the modal loop the caller is waiting
    // in.
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!name) {
        ADD_FAILURE() << "the file dialog has no name field";
        dialog->reject();
        return;
    }
    dialog->setDirectory(info.absolutePath());
    name->setText(info.fileName());
    QMetaObject::invokeMethod(dialog, "accept");
}

void AnswerFileDialog(const QString &path, int timeoutMs)
{
    AnswerModal<QFileDialog>([path](QFileDialog *dialog) { ChooseInFileDialog(dialog, path); }, timeoutMs);
}

void ClickId(QWidget *dialog, int id)
{
    auto *button = dialog->findChild<QAbstractButton *>(QString::number(id));
    // Each ASSERT_* returns early on failure, so a hidden or zero-sized button is never clicked.
    ASSERT_NE(button, nullptr) << "no button " << id;
    ASSERT_TRUE(button->isVisible());
    ASSERT_FALSE(button->size().isEmpty());
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

void AnswerQuestion(int id, QString *text, std::function<void()> before)
{
    // The timer polls every 10 ms with no deadline and stops at the first visible question box. If
    // that box has no button with this id, it stays open.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [=] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<ViewQuestionMsg *>(w);
            if (!box || !box->isVisible())
                continue;
            timer->stop();
            timer->deleteLater();
            if (text)
                *text = box->MessageText;
            if (before)
                before();
            if (auto *button = box->findChild<QAbstractButton *>(QString::number(id)))
                button->click();
            return;
        }
    });
    timer->start();
}
