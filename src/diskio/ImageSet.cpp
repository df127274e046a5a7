/*
 * Reads a disk image stored either as one file or as numbered 2 GiB chunk files in a folder, with
 * the sector size taken from an optional side file. ImageSetSource turns a sector number into a
 * chunk number and an offset within that chunk. It keeps the last chunk opened in a mutex-guarded
 * shared pointer, so repeated reads reuse it. A read that runs past the end of a chunk goes
 * through reopenPastEnd: it asks the caller's retry question and reopens the file at most once per
 * request. A request that crosses a chunk boundary is split into two passes by readAcross.
 */
#include "diskio/ImageSet.h"
#include "platform/ByteReader.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 2 GiB per chunk; at 512 bytes per sector that is 4,194,304 sectors.
constexpr uint64_t kChunkBytes = 0x80000000u;
// More chunks than any set holds (2 PiB at 512 bytes a sector): bounds SectorCount's walk.
constexpr uint64_t kMaxChunks = uint64_t(1) << 20;

// Zero means no override; ImageChunkSectors then uses the real chunk size.
std::atomic<uint64_t> chunkSectorsForTesting{0};
const bool registered = (RegisterStateReset([] { chunkSectorsForTesting.store(0); }), true);

bool beyondEnd(uint64_t lbaInChunk, int sectorSize, int64_t fileSize)
{
    // A negative size, as when the size cannot be read, counts as past the end.
    return fileSize < 0 || lbaInChunk > uint64_t(fileSize) / uint64_t(sectorSize);
}

// One read of a chunk; a read that reaches the end of the file zero-fills the rest.
SourceRead readRun(FileSource &f, char *dst, size_t bytes, uint64_t off)
{
    const int64_t r = f.ReadBytes(off, bytes, dst);
    if (r < 0)
        return SourceRead::Failed;
    if (size_t(r) < bytes) {
        // The part past end of file is zeroed, so a short chunk reads as zeros instead of stale
        // bytes.
        std::memset(dst + r, 0, bytes - size_t(r));
        return SourceRead::Short;
    }
    return SourceRead::Ok;
}

bool missing(const QString &path)
{
    struct stat st {};
    // Only ENOENT and ENOTDIR count as missing; any other stat error goes on to the open, and
    // fails there if it must.
    return ::stat(QFile::encodeName(path).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

uint64_t ImageChunkSectors(int sectorSize)
{
    if (!IsSupportedSectorSize(sectorSize))
        return 0;
    if (const uint64_t testing = chunkSectorsForTesting.load())
        return testing;
    return kChunkBytes / uint64_t(sectorSize);
}

void SetImageChunkSectorsForTesting(uint64_t sectors)
{
    chunkSectorsForTesting.store(sectors);
}

QString ImageChunkPath(const QString &folder, uint64_t number)
{
    return JoinPath(folder, QStringLiteral("DiskImage%1.dmg").arg(number));
}

int GetSplitImageChunk(QString *pathOut, uint64_t *lba)
{
    const uint64_t chunkSectors = ImageChunkSectors(SourceSelection.SectorSize);
    if (chunkSectors == 0)
        return 0;
    // For example, with 4,194,304 sectors per chunk, sector 5,000,000 lies in chunk 1 at sector
    // 805,696.
    const uint64_t number = *lba / chunkSectors;
    *lba %= chunkSectors;
    *pathOut = ImageChunkPath(SourceSelection.ImageFolder, number);
    return 1;
}

bool ReadImageSectorSize(const QString &folder, int *size, QString *error)
{
    const QString path = JoinPath(folder, QStringLiteral("bps.dmg"));
    auto refuse = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    // A set without the side file has 512-byte sectors; this is not an error.
    if (!QFile::exists(path)) {
        if (size)
            *size = 512;
        return true;
    }
    struct stat st {};
    const int fd = OpenSourceFile(path, &st);
    if (fd < 0)
        return refuse(QStringLiteral("The file \"%1\" cannot be read.").arg(path));
    uint8_t bytes[4] = {};
    ssize_t got = 0;
    // Retries on EINTR, so a signal during the read is not reported as damage.
    do
        got = ::pread(fd, bytes, sizeof bytes, 0);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0)
        return refuse(QStringLiteral("The file \"%1\" cannot be read.").arg(path));
    if (got != 4)
        return refuse(QStringLiteral("The file \"%1\" is damaged: it holds fewer than 4 bytes.").arg(path));
    // The first four bytes, decoded by ByteReader::u32, must be one of the supported sizes.
    const qint32 value = qint32(ByteReader(bytes, sizeof bytes).u32(0));
    if (!IsSupportedSectorSize(value))
        return refuse(QStringLiteral("The disk image in \"%1\" gives a sector size of %2 bytes. Only 512, 1024, "
                                     "2048 and 4096 bytes per sector are supported.")
                          .arg(folder)
                          .arg(value));
    if (size)
        *size = value;
    return true;
}

ImageChunkCount CountImageChunks(const QString &folder, int maxChunks)
{
    ImageChunkCount count;
    // Stops at the first number that does not exist, so chunks after a gap are not counted.
    for (; count.chunks < maxChunks; ++count.chunks) {
        struct stat st {};
        if (::stat(QFile::encodeName(ImageChunkPath(folder, uint64_t(count.chunks))).constData(), &st) != 0)
            break;
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            count.bytes += uint64_t(st.st_size);
    }
    return count;
}

ImageSetSource::ImageSetSource(const QString &folder, int sectorSize, bool split)
    : folder_(folder), sectorSize_(IsSupportedSectorSize(sectorSize) ? sectorSize : 512), split_(split)
{
}

uint64_t ImageSetSource::SectorCount() const
{
    uint64_t bytes = 0;
    // A set that is not split has only chunk 0; a split set is walked until a chunk is missing or
    // short.
    for (uint64_t n = 0; n < (split_ ? kMaxChunks : 1); ++n) {
        struct stat st {};
        if (::stat(QFile::encodeName(ImageChunkPath(folder_, n)).constData(), &st) != 0 || st.st_size < 0)
            break;
        const uint64_t size = uint64_t(st.st_size);
        if (!split_)
            return size / uint64_t(sectorSize_);
        // A chunk shorter than the full size must be the last one, so the walk ends there.
        bytes += std::min<uint64_t>(size, kChunkBytes);
        if (size < kChunkBytes)
            break;
    }
    return bytes / uint64_t(sectorSize_);
}

SourceRead ImageSetSource::Read(uint64_t lba, uint32_t count, void *buffer)
{
    char *buf = static_cast<char *>(buffer);
    // Zeroed first, so a part whose chunk cannot be opened reads as zeros in this path.
    std::memset(buf, 0, size_t(count) * size_t(sectorSize_));
    // The retry question always answers no, so nothing is asked and nothing is reopened.
    return ReadAsking(lba, count, buf, [] { return false; });
}

void ImageSetSource::DropCache()
{
    std::lock_guard lock(mutex_);
    chunk_.reset();
}

ImageSetSource::FilePtr ImageSetSource::kept(uint64_t number) const
{
    std::lock_guard lock(mutex_);
    // Returns the kept chunk only when its number matches, so the caller opens any other chunk
    // itself.
    return chunk_ && chunkNumber_ == number ? chunk_ : nullptr;
}

void ImageSetSource::keep(const FilePtr &f, uint64_t number)
{
    std::lock_guard lock(mutex_);
    chunk_ = f;
    chunkNumber_ = number;
}

void ImageSetSource::close(FilePtr &f)
{
    {
        std::lock_guard lock(mutex_);
        // Drops the cache only if it still holds this same file; another chunk kept meanwhile
        // stays open.
        if (chunk_ == f)
            chunk_.reset();
    }
    f.reset();
}

// While lbaInChunk lies past the end of chunk f: the question, then for Retry (once a request)
// the chunk opened afresh. Ok when f now reaches lbaInChunk, Short when the answer skips,
// Failed when the chunk cannot be opened again. Past the end of the set's last chunk the
// sectors do not exist: Short at once, without the question.
SourceRead ImageSetSource::reopenPastEnd(FilePtr &f, const QString &path, uint64_t number, uint64_t lbaInChunk,
                                         bool &reopened, const AskRetry &askRetry)
{
    if (!beyondEnd(lbaInChunk, sectorSize_, f->Size()))
        return SourceRead::Ok;
    // With no next chunk, the sectors past this end do not exist, so the question is not asked.
    if (!split_ || number + 1 >= kMaxChunks || missing(ImageChunkPath(folder_, number + 1)))
        return SourceRead::Short;
    // Loops because a reopened file may still be too short. The shared reopened flag makes the
    // second pass end with Short, which bounds the request to one reopen.
    while (beyondEnd(lbaInChunk, sectorSize_, f->Size())) {
        const bool retry = askRetry();
        close(f);
        if (!retry || reopened)
            return SourceRead::Short;
        reopened = true;
        f = FileSource::Open(path, sectorSize_);
        if (!f)
            return SourceRead::Failed;
        keep(f, number);
    }
    return SourceRead::Ok;
}

// A request of a split set that reaches the end of its chunk: the rest of this chunk, then the
// start of the next one. Fails when any part could not be read.
SourceRead ImageSetSource::readAcross(FilePtr file, char *buf, uint64_t lbaInChunk, uint32_t count, uint64_t lba,
                                      const AskRetry &askRetry)
{
    const uint64_t chunkSectors = ImageChunkSectors(sectorSize_);
    // The sectors left in the current chunk. For example, at in-chunk sector 4,194,300 of
    // 4,194,304 with count 8, the first pass reads 4 and the second reads 4 from sector 0 of the
    // next chunk.
    const uint32_t first = uint32_t(chunkSectors - lbaInChunk);
    struct Pass {
        uint64_t number;
        uint64_t lbaInChunk;
        uint32_t count;
        char *dst;
        FilePtr file;
    };
    Pass passes[2] = {
        {lba / chunkSectors, lbaInChunk, first, buf, std::move(file)},
        {(lba + first) / chunkSectors, (lba + first) % chunkSectors, count - first,
         buf + size_t(first) * size_t(sectorSize_), nullptr},
    };
    bool reopened = false;
    SourceRead result = SourceRead::Ok;
    // The first failure is kept, but Failed replaces an earlier Short, so an unopenable part
    // dominates the result.
    auto fail = [&result](SourceRead r) {
        if (result == SourceRead::Ok || r == SourceRead::Failed)
            result = r;
    };
    for (Pass &p : passes) {
        if (p.count == 0)
            continue;
        const QString path = ImageChunkPath(folder_, p.number);
        const size_t bytes = size_t(p.count) * size_t(sectorSize_);
        FilePtr f = p.file;
        // The first pass reuses the caller's file; the second tries the kept chunk before opening
        // its own.
        if (!f)
            f = kept(p.number);
        if (!f)
            f = FileSource::Open(path, sectorSize_);
        if (!f) {
            fail(SourceRead::Failed);
            continue;
        }
        keep(f, p.number);
        // The same reopened flag serves both passes, so the whole request reopens at most once.
        const SourceRead opened = reopenPastEnd(f, path, p.number, p.lbaInChunk, reopened, askRetry);
        if (opened != SourceRead::Ok) {
            if (opened == SourceRead::Short)
                std::memset(p.dst, 0, bytes);
            fail(opened);
            continue;
        }
        const SourceRead r = readRun(*f, p.dst, bytes, SectorByteOffset(p.lbaInChunk, sectorSize_));
        if (r != SourceRead::Ok)
            fail(r);
    }
    return result;
}

SourceRead ImageSetSource::ReadAsking(uint64_t lba, uint32_t count, char *buf, const AskRetry &askRetry)
{
    const uint64_t chunkSectors = ImageChunkSectors(sectorSize_);
    const size_t bytes = size_t(count) * size_t(sectorSize_);
    bool retried = false;
    bool reopened = false;
    for (;;) {
        const uint64_t number = split_ ? lba / chunkSectors : 0;
        const uint64_t lbaInChunk = split_ ? lba % chunkSectors : lba;
        FilePtr f = kept(number);
        QString path;
        if (f) {
            path = f->Path();
        } else {
            // A different chunk is needed, so the one kept is closed before this one is opened.
            DropCache();
            path = ImageChunkPath(folder_, number);
            if (missing(path)) {
                // askRetry is called before retried is checked, so the question is asked on each
                // miss, but only the first yes leads to another look.
                if (askRetry() && !retried) {
                    retried = true;
                    continue;
                }
                std::memset(buf, 0, bytes);
                return SourceRead::Failed;
            }
            f = FileSource::Open(path, sectorSize_);
            if (!f)
                return SourceRead::Failed;
            keep(f, number);
        }
        const SourceRead opened = reopenPastEnd(f, path, number, lbaInChunk, reopened, askRetry);
        if (opened != SourceRead::Ok) {
            if (opened == SourceRead::Short)
                std::memset(buf, 0, bytes);
            return opened;
        }
        // Using >= means a request that ends exactly at the chunk end also goes through
        // readAcross; its empty second pass is then skipped.
        if (split_ && lbaInChunk + count >= chunkSectors)
            return readAcross(std::move(f), buf, lbaInChunk, count, lba, askRetry);
        return readRun(*f, buf, bytes, SectorByteOffset(lbaInChunk, sectorSize_));
    }
}
