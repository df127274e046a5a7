#include "saving/UnreadableMeasurer.h"
#include "diskio/SectorReader.h"
#include "saving/FolderExtents.h"
#include "saving/SavingWalk.h"

UnreadableMeasurer::UnreadableMeasurer(Measured measured, std::function<uint64_t(const MeasuredRecord &)> measure)
    : measured_(std::move(measured)), measure_(std::move(measure))
{
    if (!measure_)
        measure_ = [](const MeasuredRecord &r) { return MappedUnreadableBytes(r); };
}

uint64_t MappedUnreadableBytes(const MeasuredRecord &record)
{
    if (record.file)
        return MappedUnreadableBytes(*record.file);
    return record.folder ? MappedUnreadableBytes(*record.folder) : 0;
}

UnreadableMeasurer::~UnreadableMeasurer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void UnreadableMeasurer::Ask(const MeasuredRecord &record)
{
    const void *key = record.file ? static_cast<const void *>(record.file) : static_cast<const void *>(record.folder);
    if (!key)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || !asked_.insert(key).second)
            return;
        queue_.push_back(record);
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

void UnreadableMeasurer::Forget()
{
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.clear();
    asked_.clear();
    idle_.wait(lock, [this] { return !busy_; });
}

void UnreadableMeasurer::DropQueued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const MeasuredRecord &r : queue_)
        asked_.erase(r.file ? static_cast<const void *>(r.file) : static_cast<const void *>(r.folder));
    queue_.clear();
}

size_t UnreadableMeasurer::Pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
}

void UnreadableMeasurer::Run()
{
    // Reads never ask the bad-sector question here: it waits for the GUI thread, which may be
    // waiting in Forget for this thread. A failed read counts as unread.
    const SectorReadShare share;
    const SectorReadShare::Scope quiet(share);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        const MeasuredRecord record = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const uint64_t bytes = measure_(record);
        measured_(record, bytes);
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}
