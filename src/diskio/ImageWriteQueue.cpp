/*
 * Writes image data on a background thread from a fixed pool of page buffers. A caller takes a
 * buffer with Acquire, fills it and passes it to Submit, which gives it a sequence number. run
 * joins adjacent writes to the same file into one pwritev call and returns each buffer to the pool
 * when its write is done. It moves done_ forward, and with syncBehind it pushes written ranges
 * into writeback window by window. On failure it records the job and either keeps the remaining
 * jobs until Resume or Drop, or discards them. All shared state is guarded by mutex_ and signalled
 * through changed_.
 */
#include "diskio/ImageWriteQueue.h"
#include "platform/PageBuffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A batch ends at 64 jobs or 32 MiB, whichever comes first.
constexpr size_t kMaxJoined = 64;                            // writes joined into one call
constexpr size_t kMaxJoinedBytes = size_t(32) << 20;
// Dirty bytes per file gathered before they are handed to writeback; behind waits only when more
// than 4 windows are in flight.
constexpr uint64_t kWindowBytes = uint64_t(32) << 20;        // handed to writeback at a time
constexpr size_t kWindowsInWriteback = 4;

bool writeAll(int fd, const uint8_t *data, size_t len, uint64_t offset, int *error)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pwrite(fd, data + done, len - done, off_t(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *error = r == 0 ? ENOSPC : errno;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

} // namespace

ImageWriteQueue::ImageWriteQueue(int count, size_t bytes, bool syncBehind, bool holdOnFailure)
    : bytes_(bytes), syncBehind_(syncBehind), hold_(holdOnFailure)
{
    // At least one buffer even for a count of 0 or below, so Acquire can return.
    for (int i = 0; i < std::max(count, 1); ++i) {
        buffers_.push_back(std::make_unique<PageBuffer>(bytes));
        free_.push_back(buffers_.back()->data());
    }
    // Started last, after the pool and flags it reads are in place.
    thread_ = std::thread([this] { run(); });
}

ImageWriteQueue::~ImageWriteQueue()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // A failed queue is never written again, so queued jobs are released; otherwise the thread
        // writes out everything queued before it returns.
        if (failure_.failed) {
            for (const Job &j : jobs_)
                freeLocked(j.buffer);
            jobs_.clear();
        }
    }
    changed_.notify_all();
    thread_.join();
}

void ImageWriteQueue::freeLocked(uint8_t *buffer)
{
    if (buffer)
        free_.push_back(buffer);
}

uint8_t *ImageWriteQueue::Acquire()
{
    std::unique_lock lock(mutex_);
    // With hold on and a failure pending, it returns null instead of waiting for a buffer that may
    // never come back.
    changed_.wait(lock, [this] { return !free_.empty() || (hold_ && failure_.failed); });
    if (free_.empty())
        return nullptr;
    uint8_t *b = free_.back();
    free_.pop_back();
    return b;
}

void ImageWriteQueue::Release(uint8_t *buffer)
{
    {
        std::lock_guard lock(mutex_);
        freeLocked(buffer);
    }
    changed_.notify_all();
}

uint64_t ImageWriteQueue::Submit(uint8_t *buffer, const uint8_t *data, int fd, uint64_t offset, size_t len)
{
    std::lock_guard lock(mutex_);
    const uint64_t number = next_++;
    // Without hold, every write after a failure is dropped, but it still uses up a number.
    if (failure_.failed && !hold_)
        freeLocked(buffer);   // dropped with the writes after the failure
    else
        jobs_.push_back({number, buffer, len ? data : nullptr, fd, offset, data ? len : 0});
    changed_.notify_all();
    return number;
}

uint64_t ImageWriteQueue::Done() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

void ImageWriteQueue::Wait()
{
    std::unique_lock lock(mutex_);
    // The second wait matters when a failure appears while the batch is still being handed back:
    // the jobs are only back in the queue once busy_ is false.
    changed_.wait(lock, [this] { return (jobs_.empty() && !busy_) || failure_.failed; });
    // A failure the writer is still handing back: its jobs are put back first.
    changed_.wait(lock, [this] { return !busy_; });
}

ImageWriteQueue::Failure ImageWriteQueue::Failed() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

void ImageWriteQueue::Resume()
{
    {
        std::lock_guard lock(mutex_);
        if (!failure_.failed)
            return;
        // Skips the failed job, so Done() counts past it; held jobs after it are written once the
        // failure is cleared.
        done_ = std::max(done_, failure_.number + 1);
        failure_ = Failure();
    }
    changed_.notify_all();
}

void ImageWriteQueue::Drop()
{
    {
        std::lock_guard lock(mutex_);
        for (const Job &j : jobs_)
            freeLocked(j.buffer);
        jobs_.clear();
        // Every number handed out counts as done, so anything waiting on Done() sees the queue as
        // empty.
        done_ = next_;
        failure_ = Failure();
    }
    changed_.notify_all();
}

size_t ImageWriteQueue::write(const std::vector<Job> &jobs, int *error)
{
    // Jobs in a batch are contiguous in one file, so a single pwritev at the first offset covers
    // them all.
    if (jobs.size() > 1) {
        iovec iov[kMaxJoined];
        size_t total = 0;
        for (size_t i = 0; i < jobs.size(); ++i) {
            iov[i].iov_base = const_cast<uint8_t *>(jobs[i].data);
            iov[i].iov_len = jobs[i].len;
            total += jobs[i].len;
        }
        const ssize_t r = ::pwritev(jobs[0].fd, iov, int(jobs.size()), off_t(jobs[0].offset));
        if (r == ssize_t(total))
            return jobs.size();
        // A part written, or an error: each write again on its own, to find the one that fails.
    }
    // Writing from the first job again is harmless because pwrite targets fixed offsets; the index
    // returned is the first job that fails.
    for (size_t i = 0; i < jobs.size(); ++i)
        if (!writeAll(jobs[i].fd, jobs[i].data, jobs[i].len, jobs[i].offset, error))
            return i;
    return jobs.size();
}

void ImageWriteQueue::behind(const Job &job)
{
    // One window per file descriptor.
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const FileWindow &w) { return w.fd == job.fd; });
    if (it == windows_.end()) {
        windows_.push_back(FileWindow{job.fd});
        it = windows_.end() - 1;
    }
    FileWindow &w = *it;
    const uint64_t end = job.offset + job.len;
    // A window that has been reset (bytes 0) starts over at this job's range.
    w.lo = w.bytes ? std::min(w.lo, job.offset) : job.offset;
    w.hi = w.bytes ? std::max(w.hi, end) : end;
    w.bytes += job.len;
    if (w.bytes < kWindowBytes)
        return;
    // This window to writeback now; the oldest of those handed off before waited for (on this
    // thread) and dropped from the page cache: the image's dirty pages stay within a few windows,
    // enough of them in writeback to keep the disk busy.
    ::sync_file_range(job.fd, off_t(w.lo), off_t(w.hi - w.lo), SYNC_FILE_RANGE_WRITE);
    w.handedOff.emplace_back(w.lo, w.hi);
    if (w.handedOff.size() > kWindowsInWriteback) {
        const auto [lo, hi] = w.handedOff.front();
        w.handedOff.pop_front();
        ::sync_file_range(job.fd, off_t(lo), off_t(hi - lo),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(job.fd, off_t(lo), off_t(hi - lo), POSIX_FADV_DONTNEED);
    }
    // The next window starts empty; its range is set by the next job.
    w.bytes = 0;
}

void ImageWriteQueue::run()
{
    std::vector<Job> batch;
    for (;;) {
        batch.clear();
        {
            std::unique_lock lock(mutex_);
            // Wakes for work only while nothing has failed. On quit, it wakes once the queue is
            // empty or has failed.
            changed_.wait(lock, [this] { return (!jobs_.empty() && !failure_.failed) || (quit_ && (jobs_.empty() || failure_.failed)); });
            if (jobs_.empty() || failure_.failed)
                return;
            size_t joined = 0;
            do {
                const Job &next = jobs_.front();
                if (!batch.empty()) {
                    const Job &last = batch.back();
                    // Joins only adjacent ranges of the same file with data, within the limits; a
                    // job without data always stands alone.
                    if (!next.data || !last.data || next.fd != last.fd || next.offset != last.offset + last.len
                        || batch.size() >= kMaxJoined || joined + next.len > kMaxJoinedBytes)
                        break;
                }
                joined += next.len;
                batch.push_back(next);
                jobs_.pop_front();
            } while (!jobs_.empty());
            busy_ = true;
        }
        int error = 0;
        // A batch led by a job without data is a single marker job, so it counts as written in
        // full.
        const size_t failedAt = batch[0].data ? write(batch, &error) : batch.size();
        if (syncBehind_)
            for (size_t i = 0; i < failedAt; ++i)
                if (batch[i].data)
                    behind(batch[i]);
        {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < failedAt; ++i) {
                freeLocked(batch[i].buffer);
                // done_ moves forward job by job through the ones written, in number order.
                done_ = batch[i].number + 1;
            }
            if (failedAt < batch.size()) {
                const Job &bad = batch[failedAt];
                // done_ stops at the failed job. Its buffer is released, and the later jobs of the
                // batch go back to the front of the queue in their original order.
                failure_ = Failure{true, bad.number, error, bad.fd, bad.len};
                done_ = bad.number;
                freeLocked(bad.buffer);
                for (size_t i = batch.size(); i-- > failedAt + 1;)
                    jobs_.push_front(batch[i]);
                // Without hold, the failure drops all queued work and its buffers return to the
                // pool.
                if (!hold_) {
                    for (const Job &j : jobs_)
                        freeLocked(j.buffer);
                    jobs_.clear();
                }
            }
            busy_ = false;
        }
        changed_.notify_all();
    }
}
