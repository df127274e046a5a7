/*
 * Runs bodies on std::threads with a cooperative pause gate and stop request. WorkerControl keeps
 * its flags under a mutex and mirrors "something asked" in attention_, so Checkpoint costs one
 * load. Attend parks the worker while it is paused and throws WorkerStopped on a stop, which the
 * thread lambda catches. WorkerThread makes a new control for each Start and keeps running_ and
 * the finish callbacks under its own mutex. When the body ends, it clears running_, wakes
 * JoinWhenEnded and posts the callbacks to the GUI thread. WaitForWorker picks between a blocking
 * join and a local event loop, depending on the calling thread.
 */
#include "platform/Worker.h"
#include "platform/GuiCall.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <sched.h>

namespace worker_detail {
// Set by the thread lambda for the body's lifetime and null on every other thread, so
// WorkerCheckpoint elsewhere does nothing.
constinit thread_local WorkerControl *current = nullptr;
}
using worker_detail::current;

void WorkerControl::Pause()
{
    std::lock_guard lock(mutex_);
    paused_ = true;
    attention_.store(true);
}

void WorkerControl::Resume()
{
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
        // Attention stays raised only while a stop is still pending, so checkpoints keep throwing
        // after a resume.
        attention_.store(stop_);
    }
    cv_.notify_all();
}

void WorkerControl::RequestStop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        attention_.store(true);
    }
    cv_.notify_all();
}

bool WorkerControl::IsPaused() const
{
    std::lock_guard lock(mutex_);
    return paused_;
}

bool WorkerControl::StopRequested() const
{
    std::lock_guard lock(mutex_);
    return stop_;
}

bool WorkerControl::IsParked() const
{
    std::lock_guard lock(mutex_);
    return parked_;
}

void WorkerControl::Attend()
{
    // The lock orders what the pause or stop wrote before its flag.
    std::unique_lock lock(mutex_);
    if (paused_ && !stop_) {
        parked_ = true;
        // parked_ is true only while waiting here. The predicate covers spurious wake-ups, and a
        // stop also opens the gate.
        cv_.wait(lock, [this] { return !paused_ || stop_; });
        parked_ = false;
    }
    if (stop_)
        throw WorkerStopped{};
}

WorkerControl *CurrentWorkerControl()
{
    return current;
}

WorkerThread::~WorkerThread()
{
    StopAndJoin();
}

void WorkerThread::StopAndJoin()
{
    // The stop also releases a parked worker, because Attend's wait accepts stop_.
    control_->RequestStop();
    if (thread_.joinable()) {
        // Joining the calling thread itself would throw, so a worker stopping its own WorkerThread
        // detaches instead.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void WorkerThread::Start(Body body, std::function<void()> onFinished)
{
    StopAndJoin();
    // A fresh control per run means the previous run's stop flag does not carry over. The lambda
    // holds its own shared_ptr to it.
    control_ = std::make_shared<WorkerControl>();
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        waiters_.clear();
        if (onFinished)
            waiters_.push_back(std::move(onFinished));
    }
    thread_ = std::thread([this, control = control_, body = std::move(body)] {
        current = control.get();
        try {
            body();
        } catch (const WorkerStopped &) {
        }
        current = nullptr;
        std::vector<std::function<void()>> waiters;
        {
            // running_ is cleared and the waiters are taken in one locked step. A WhenFinished
            // call before it is queued here, and one after it posts directly, so every callback is
            // posted exactly once.
            std::lock_guard lock(mutex_);
            running_ = false;
            waiters.swap(waiters_);
        }
        ended_.notify_all();
        // The callbacks are posted, not called, so they run on the GUI thread after this lambda
        // has moved on.
        for (auto &w : waiters)
            PostToGui(std::move(w));
    });
}

bool WorkerThread::IsRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

void WorkerThread::WhenFinished(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            waiters_.push_back(std::move(fn));
            return;
        }
    }
    PostToGui(std::move(fn));
}

bool WorkerThread::JoinWhenEnded(int timeoutMs)
{
    if (thread_.get_id() == std::this_thread::get_id())
        return false;
    {
        std::unique_lock lock(mutex_);
        const auto ended = [this] { return !running_; };
        // A negative timeout waits without limit.
        if (timeoutMs < 0)
            ended_.wait(lock, ended);
        else if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended))
            return false;
    }
    // The join is still needed after running_ turns false, because the thread may still be posting
    // its callbacks.
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool WaitForWorker(WorkerThread &worker, int timeoutMs)
{
    // Only the GUI thread must keep serving; other threads simply block.
    if (!IsGuiThread())
        return worker.JoinWhenEnded(timeoutMs);
    if (!worker.IsRunning())
        return true;
    QEventLoop loop;
    // done and guard are shared with the posted callback, which may run after this function
    // returned on a timeout. The QPointer then finds the loop gone and skips quit.
    auto done = std::make_shared<std::atomic<bool>>(false);
    QPointer<QEventLoop> guard(&loop);
    worker.WhenFinished([done, guard] {
        done->store(true);
        if (guard)
            guard->quit();
    });
    QTimer timer;
    if (timeoutMs >= 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
    }
    if (!done->load())
        loop.exec();
    // True if the callback ran, or if the body had already ended while its callback was still
    // queued when the timer fired.
    return done->load() || !worker.IsRunning();
}

// Counts the CPUs in this process's affinity mask. If that call fails, it falls back to
// hardware_concurrency, raised to 1 because that may report 0.
unsigned UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
