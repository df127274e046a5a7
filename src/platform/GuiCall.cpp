#include "platform/GuiCall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {
// The calls waiting for the GUI thread, in the order they were posted. Each call is handed over
// under this lock (so that the thread sanitizer sees the hand-off, which it cannot see inside
// Qt's event queue); Qt only wakes the GUI thread, once per call, to run the oldest one.
struct GuiQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
};

GuiQueue &Queue()
{
    static GuiQueue queue;
    return queue;
}

// Runs the oldest queued call on the GUI thread. It is woken by name, so that the wake-up
// carries no object built by the posting thread: what crosses is only the queue, under its lock.
class GuiWake : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void RunOldest()
    {
        std::function<void()> fn;
        {
            GuiQueue &q = Queue();
            std::lock_guard lock(q.mutex);
            if (q.calls.empty())
                return;
            fn = std::move(q.calls.front());
            q.calls.pop_front();
        }
        fn();
    }
};

// The wake-up object of the application's thread (made once, by the first poster).
GuiWake *Wake(QCoreApplication *app)
{
    static GuiWake *wake = [app] {
        auto *w = new GuiWake;
        w->moveToThread(app->thread());
        return w;
    }();
    return wake;
}
}

bool IsGuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    {
        GuiQueue &q = Queue();
        std::lock_guard lock(q.mutex);
        q.calls.push_back(std::move(fn));
    }
    QMetaObject::invokeMethod(Wake(app), "RunOldest", Qt::QueuedConnection);
}

void CallOnGui(const std::function<void()> &fn)
{
    if (IsGuiThread()) {
        fn();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    PostToGui([&fn, done] {
        // Set even when fn throws, so that the caller never waits for ever.
        struct Signal {
            Done &d;
            ~Signal()
            {
                {
                    std::lock_guard lock(d.mutex);
                    d.done = true;
                }
                d.cv.notify_all();
            }
        } signal{*done};
        fn();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

#include "GuiCall.moc"
