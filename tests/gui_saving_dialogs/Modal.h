// Answers the modal windows a test's own call opens, from a timer of the event loop.
#pragma once
#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>

// Runs act once on the next visible modal window of type T. When none shows within the bound
// the test fails and the active modal window is closed.
template <class T> void WhenModal(std::function<void(T *)> act, int timeoutMs = 30000)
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

// Clicks the button with the numeric id, which must be visible and drawn.
void ClickControl(QWidget *dialog, int id);
