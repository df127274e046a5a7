// Disk image file sets: the chunk files "DiskImage<n>.dmg" of 0x80000000 bytes each (one file
// when the set is not split) and the side file "bps.dmg" that gives their sector size. Shared
// by the reader and the imaging writer.
#pragma once
#include "diskio/FileSource.h"
#include "diskio/SectorSource.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// The sector size of an image folder: 512 without "bps.dmg", else the value it holds.
// Returns false and sets error when the side file is unreadable or names an unsupported size.
bool ReadImageSectorSize(const QString &folder, int *size, QString *error);
// The chunk files of the set in folder from number 0 on, as far as they exist, at most
// maxChunks: counted with stat, never opened (a chunk that is not a regular file counts no bytes).
struct ImageChunkCount {
    int chunks = 0;
    uint64_t bytes = 0;
};
ImageChunkCount CountImageChunks(const QString &folder, int maxChunks);
// Sectors per chunk file of an image set: 0x80000000 / sectorSize (0 for unsupported sizes).
uint64_t ImageChunkSectors(int sectorSize);
// Tests only: chunks of this many sectors for the reader and the writer; 0 restores the real size.
void SetImageChunkSectorsForTesting(uint64_t sectors);
// The path of chunk number of the set in folder.
QString ImageChunkPath(const QString &folder, uint64_t number);
// Turns an image sector number into its chunk path (in SourceSelection.ImageFolder) and the
// sector number inside that chunk. Returns 0 when SourceSelection.SectorSize is not supported.
int GetSplitImageChunk(QString *pathOut, uint64_t *lba);

// The image file set in a folder, with the chunk last read kept open.
class ImageSetSource final : public SectorSource {
public:
    // sectorSize must be supported (IsSupportedSectorSize).
    ImageSetSource(const QString &folder, int sectorSize, bool split);

    int SectorSize() const override { return sectorSize_; }
    // The sectors of the chunks present from the first one on.
    uint64_t SectorCount() const override;
    // Never asks: a missing chunk or a read past a chunk's end fails at once.
    SourceRead Read(uint64_t lba, uint32_t count, void *buffer) override;

    // Called (with no lock held) when a chunk is missing or a request starts past the end of
    // a chunk that has another after it (past the last chunk's end nothing is asked: those
    // sectors do not exist): asks the bad-sector question as it stands and answers whether to retry.
    using AskRetry = std::function<bool()>;
    // The reader's read: a missing chunk is looked for once more and a chunk read past its end
    // reopened once when askRetry says so; a chunk that cannot be opened fails and leaves its
    // part of the buffer as it was; every other failed part reads as zeros.
    SourceRead ReadAsking(uint64_t lba, uint32_t count, char *buffer, const AskRetry &askRetry);

    const QString &Folder() const { return folder_; }
    bool IsSplit() const { return split_; }
    // Closes the open chunk.
    void DropCache();

private:
    using FilePtr = std::shared_ptr<FileSource>;
    FilePtr kept(uint64_t number) const;
    void keep(const FilePtr &f, uint64_t number);
    void close(FilePtr &f);
    SourceRead reopenPastEnd(FilePtr &f, const QString &path, uint64_t number, uint64_t lbaInChunk, bool &reopened,
                             const AskRetry &askRetry);
    SourceRead readAcross(FilePtr file, char *buf, uint64_t lbaInChunk, uint32_t count, uint64_t lba,
                          const AskRetry &askRetry);

    const QString folder_;
    const int sectorSize_;
    const bool split_;
    mutable std::mutex mutex_;
    FilePtr chunk_;
    uint64_t chunkNumber_ = 0;
};
