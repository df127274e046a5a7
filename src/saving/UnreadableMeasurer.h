// The bytes of found records on sectors the source's map marks not copied, measured on a thread
// of its own so that the thread showing the records never waits for a read.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

struct FileRecord;
struct FolderRecord;

// One record to measure: a file or a folder.
struct MeasuredRecord {
    const FileRecord *file = nullptr;
    const FolderRecord *folder = nullptr;
    bool operator==(const MeasuredRecord &o) const { return file == o.file && folder == o.folder; }
};

// Measures the records asked for, in the order asked, each once until Forget, and hands each
// result to measured on the measuring thread (which must not wait for the asking thread: hand it
// on with PostToGui, never CallOnGui). The records must stay listed until Forget or the
// destructor has returned.
// MappedUnreadableBytes of the file or the folder.
uint64_t MappedUnreadableBytes(const MeasuredRecord &record);

class UnreadableMeasurer {
public:
    using Measured = std::function<void(const MeasuredRecord &record, uint64_t bytes)>;
    // measure: the measure of one record (default MappedUnreadableBytes of the file or folder).
    explicit UnreadableMeasurer(Measured measured, std::function<uint64_t(const MeasuredRecord &)> measure = {});
    ~UnreadableMeasurer();
    UnreadableMeasurer(const UnreadableMeasurer &) = delete;
    UnreadableMeasurer &operator=(const UnreadableMeasurer &) = delete;

    // Queues a record not asked for since the last Forget; the thread starts on the first.
    void Ask(const MeasuredRecord &record);
    // Drops the queued records and waits for the one being measured (a map's areas not copied
    // are never read, so that is one record's walk); no result is handed on after it returns.
    void Forget();
    // Drops the queued records (they may be asked again); the one being measured still comes.
    void DropQueued();
    // Records queued or being measured.
    size_t Pending() const;

private:
    void Run();

    Measured measured_;
    std::function<uint64_t(const MeasuredRecord &)> measure_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<MeasuredRecord> queue_;
    std::unordered_set<const void *> asked_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};
