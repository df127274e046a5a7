// Worker threads with a pause gate and a stop request, in place of suspending or killing threads.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The cores this process may run on (its affinity: a process bound to two cores has two), at
// least 1.
unsigned UsableCores();

// Thrown at a checkpoint once a stop was requested; the worker's entry catches it.
struct WorkerStopped {};

class WorkerControl {
public:
    void Pause();
    void Resume();
    void RequestStop();
    bool IsPaused() const;
    bool StopRequested() const;
    // True while the worker waits in the pause gate (its lists are consistent there).
    bool IsParked() const;
    // Waits while paused; throws WorkerStopped when a stop was requested. Without a pause or a
    // stop asked it is one relaxed load, so it may stand at every record.
    void Checkpoint()
    {
        if (attention_.load(std::memory_order_relaxed))
            Attend();
    }

private:
    void Attend();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Set while a pause or a stop is asked: the checkpoint takes the lock only then.
    std::atomic<bool> attention_{false};
    bool paused_ = false;
    bool stop_ = false;
    bool parked_ = false;
};

class WorkerThread {
public:
    using Body = std::function<void()>;
    WorkerThread() = default;
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;
    // Requests a stop, opens the gate and joins.
    ~WorkerThread();

    // Starts the body on a new thread. onFinished runs on the GUI thread after the body ended
    // (normally or through a stop). A thread that is still running is stopped and joined first.
    void Start(Body body, std::function<void()> onFinished = {});
    bool IsRunning() const;
    WorkerControl &Control() { return *control_; }
    // Calls fn on the GUI thread once the body has ended (at once when it already has).
    void WhenFinished(std::function<void()> fn);
    // Stops the worker and joins it. Only for threads that are not the GUI thread, or for
    // workers known to be at their end.
    void StopAndJoin();
    // Blocks until the body has ended, then joins; never asks for a stop. False when timeoutMs
    // (>= 0) passed first, or at once when called on the worker's own thread.
    bool JoinWhenEnded(int timeoutMs);

private:
    std::shared_ptr<WorkerControl> control_ = std::make_shared<WorkerControl>();
    std::thread thread_;
    mutable std::mutex mutex_;
    bool running_ = false;
    std::condition_variable ended_;
    std::vector<std::function<void()>> waiters_;
};

namespace worker_detail {
extern constinit thread_local WorkerControl *current;
}
// The checkpoint of the calling worker thread; nothing on other threads.
inline void WorkerCheckpoint()
{
    if (WorkerControl *control = worker_detail::current)
        control->Checkpoint();
}
// The control of the calling worker thread, or null.
WorkerControl *CurrentWorkerControl();

// Waits until the worker has ended; it never stops it (callers that want it to end early call
// Control().RequestStop() first). On the GUI thread it runs a local event loop, so the GUI
// thread keeps serving the worker's queued and blocking calls; elsewhere it blocks and then
// joins (JoinWhenEnded). Returns false when timeoutMs (>= 0) passed first.
bool WaitForWorker(WorkerThread &worker, int timeoutMs = -1);
