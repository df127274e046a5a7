// A device or image file as a source of sectors: opened read-only, the handle kept while the
// object lives, with read-ahead blocks of its own behind its own lock.
#pragma once
#include "diskio/SectorSource.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

struct stat;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    bool operator==(const FileId &) const = default;
};

class FileSource final : public SectorSource {
public:
    // Opens path read-only; null when it cannot be opened.
    static std::shared_ptr<FileSource> Open(const QString &path, int sectorSize);
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;
    ~FileSource() override;

    int SectorSize() const override;
    uint64_t SectorCount() const override;
    // Through the read-ahead; sectors that cannot be read and the part past the end are zeros.
    SourceRead Read(uint64_t lba, uint32_t count, void *buffer) override;

    const QString &Path() const { return path_; }
    const FileId &Id() const { return id_; }
    // Bytes: of a regular file as it was at the open, of a block device its size.
    int64_t Size() const { return size_; }
    // Changes the size of the sectors Read and SectorCount count in; drops the read-ahead.
    void SetSectorSize(int sectorSize);

    // len bytes at off, through the read-ahead when the request is small and continues the
    // previous one or falls in a block already read: the bytes read (fewer only at the end of
    // the file), or -1. A failed read-ahead reads the request as asked.
    int64_t ReadBytes(uint64_t off, size_t len, char *dst);
    // len bytes at off straight from the file.
    int64_t ReadBytesDirect(uint64_t off, size_t len, char *dst) const;
    void DropCache();

private:
    struct Block;
    FileSource() = default;
    Block &blockFor(uint64_t index);
    int64_t cachedRead(char *dst, size_t len, uint64_t off);
    bool holds(uint64_t off) const;
    void dropLocked();

    int fd_ = -1;
    QString path_;
    int64_t size_ = 0;
    FileId id_;
    int sectorSize_ = 512;
    mutable std::mutex mutex_;
    std::unique_ptr<Block[]> blocks_;
    Block *last_ = nullptr;     // the block the last cached request ended in
    uint64_t tick_ = 0;
    uint64_t lastEnd_ = UINT64_MAX;   // where the last request ended
};

// Opens path read-only without waiting (a FIFO would wait for a writer), only when it is a
// regular file or a block device, and makes the descriptor blocking again: the descriptor, with
// its fstat in *st, or -1.
int OpenSourceFile(const QString &path, struct stat *st);

// The byte offset of a sector; saturates so that a read refuses it instead of wrapping.
uint64_t SectorByteOffset(uint64_t lba, int sectorSize);

// Drops the read-ahead blocks of every open file source, or only of those on file id.
void DropFileSourceCaches();
void DropFileSourceCachesOf(const FileId &id);

// The test hook of SetSectorIoFaultForTesting (SectorReader.h): true when it makes this system
// read or write fail.
bool SectorIoFaultFires(const QString &path, uint64_t offset, size_t length, bool write);
