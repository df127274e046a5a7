// Answers modal windows from a timer while the test's own call runs their modal loop (GUI tests).
#pragma once
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>

// The next visible modal window of type T: act runs on it once, from the event loop. When no
// such window shows within the bound, the test fails and the active modal window is closed.
template <class T>
void AnswerModal(std::function<void(T *)> act, int timeoutMs = 30000)
{
    auto *timer = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, act] {
        QWidget *w = QApplication::activeModalWidget();
        if (T *box = qobject_cast<T *>(w); box && box->isVisible()) {
            timer->stop();
            timer->deleteLater();
            act(box);
            return;
        }
        if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " appeared";
            if (w)
                w->close();
        }
    });
    timer->start(10);
}

// Chooses path (a file, or a folder in a folder dialog) in an open file dialog and accepts it.
// The name goes into the dialog's name field itself: selectFile leaves that field as it is while
// it has the focus, which comes when the window turns active, and the dialog then answers with
// the folder it shows.
void ChooseInFileDialog(QFileDialog *dialog, const QString &path);
// The next modal file dialog answered with ChooseInFileDialog.
void AnswerFileDialog(const QString &path, int timeoutMs = 30000);

// Clicks the child with the given numeric id.
void ClickId(QWidget *dialog, int id);

// Answers the next question box by clicking the button with the given id; before runs first,
// while the box is open, and text receives the question.
void AnswerQuestion(int id, QString *text = nullptr, std::function<void()> before = {});
