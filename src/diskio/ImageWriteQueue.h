// The writes of an imaging run on a thread of their own: the run reads its next request into a
// buffer of a small ring while the writer puts the last ones into the image's files, writes that
// follow one another in a file joined into one call. With syncBehind, each file's written bytes
// are handed to the system's writeback as they come, the oldest of a few waited for and dropped
// from the page cache: a sync then finds little left, and the reads never wait for the disk.
// Writes are done in the order they were queued.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PageBuffer;

class ImageWriteQueue {
public:
    // count buffers of bytes each (page-aligned). holdOnFailure: a failed write holds the writes
    // queued after it until Resume or Drop; otherwise they are dropped at once.
    ImageWriteQueue(int count, size_t bytes, bool syncBehind, bool holdOnFailure);
    // Writes what is queued (unless a failure drops it) and ends the thread.
    ~ImageWriteQueue();
    ImageWriteQueue(const ImageWriteQueue &) = delete;
    ImageWriteQueue &operator=(const ImageWriteQueue &) = delete;

    size_t BufferBytes() const { return bytes_; }
    // A free buffer, waiting for one; null while a failure holds the queue.
    uint8_t *Acquire();
    // Gives back a buffer of Acquire that is not queued.
    void Release(uint8_t *buffer);
    // Queues the len bytes at data to be written at offset of fd, then buffer (from Acquire, or
    // null) given back; no data: nothing written, a place in the order only. The write's number,
    // from 0.
    uint64_t Submit(uint8_t *buffer, const uint8_t *data, int fd, uint64_t offset, size_t len);
    // The writes done: each one numbered below it is in its file (or was dropped after a failure).
    uint64_t Done() const;
    // Waits until every queued write is done, or a failure holds the queue.
    void Wait();

    struct Failure {
        bool failed = false;
        uint64_t number = 0;   // the write that failed
        int error = 0;
        int fd = -1;
        size_t len = 0;
    };
    // The first failure not yet resumed.
    Failure Failed() const;
    // Goes on after the held failure: its write is given up, the ones after it are written.
    void Resume();
    // Gives up the failed write and every write queued after it.
    void Drop();

private:
    struct Job {
        uint64_t number;
        uint8_t *buffer;
        const uint8_t *data;
        int fd;
        uint64_t offset;
        size_t len;
    };
    struct FileWindow {
        int fd;
        uint64_t lo = 0, hi = 0, bytes = 0;                      // written since the last hand-off
        std::deque<std::pair<uint64_t, uint64_t>> handedOff;   // in writeback, oldest first
    };
    void run();
    // Writes the jobs (one file, one after another); the index of the first that failed, with
    // errno, or jobs.size().
    size_t write(const std::vector<Job> &jobs, int *error);
    void behind(const Job &job);
    void freeLocked(uint8_t *buffer);

    const size_t bytes_;
    const bool syncBehind_;
    const bool hold_;
    std::vector<std::unique_ptr<PageBuffer>> buffers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t *> free_;
    std::deque<Job> jobs_;
    uint64_t next_ = 0;   // the next write's number
    uint64_t done_ = 0;
    bool busy_ = false;   // the writer holds jobs taken from the queue
    bool quit_ = false;
    Failure failure_;
    std::vector<FileWindow> windows_;   // the writer's own
    std::thread thread_;
};
