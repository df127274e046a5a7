// The imaging copy: the selected sector range of the source into an image file set ("DiskImage0.dmg",
// "DiskImage1.dmg" ... with "bps.dmg" for sectors above 512 bytes) or onto another physical disk.
// The analysis page runs it as its imaging worker (DiskImageThreadProc, engine/ScanWorkers.h).
#pragma once
#include "diskio/FileSource.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

// The target the disk image page chose.
struct ImageTargetState {
    int32_t ImageTargetKind = 0;   // 0 image file set, 1 another physical disk
    QString ImageTargetPath;       // file set: the path of the set, ending in ".dmg"
    int32_t IsSplitImage = 0;      // file set: split into chunks (the writer's own choice)
    int32_t ImageTargetDisk = 0;   // disk: its number N, an entry of DeviceNameTable
    QString ImageTargetText;       // disk: "DiskN - model", shown as the current name
    FileId ImageTargetNode;        // disk: the device the user confirmed (all zero: not known)
    // A mapped run (RescueCopy.h) when MapPath is set: the map of what was read, resumed when it exists.
    QString MapPath;
    int32_t SingleFile = 0;        // file set: ImageTargetPath is the one raw image file, no chunks
    int32_t MapRetries = 0;        // mapped run: reads of each bad sector after the scrape
    int32_t Sparse = 0;            // mapped run: all-zero blocks left as holes
};
extern ImageTargetState ImageTarget;

// The path of the set for a typed target: a path ending in ".dmg" (not within its first three
// characters) as it stands, or an existing folder completed with "DiskImage.dmg". Empty when the
// text is neither (relative, or a missing folder, or a file without ".dmg").
QString CompleteImageTargetPath(const QString &typed);
// Chunk k of the set whose path is setPath: setPath without ".dmg", then k, then ".dmg".
QString ImageChunkFile(const QString &setPath, uint64_t k);
// The side file of the set: "bps.dmg" in its folder.
QString ImageSideFile(const QString &setPath);
// The chunks the copy of the selected range writes: 1 for a set that is not split.
uint64_t ImageChunksToWrite(uint64_t sectors, int sectorSize, bool split);
// Every file a copy of sectors into the set may write or remove: the side file, the chunks it
// writes and the older chunks of the same name that follow them.
QStringList ImageSetFiles(const QString &setPath, uint64_t sectors, int sectorSize, bool split);
// The first of files that exists and is not a regular file (a link, a folder, a device), or empty:
// the copy writes through none of them.
QString FirstNameNotRegularFile(const QStringList &files);

// The open chunk file of a file-set copy, or the target disk of a disk copy.
struct ImageChunk {
    int fd = -1;
    QString path;
    FileId id;
    ImageChunk() = default;
    ImageChunk(const ImageChunk &) = delete;
    ImageChunk &operator=(const ImageChunk &) = delete;
    ~ImageChunk() { Close(); }
    // False when the last writes could not be completed.
    bool Close();
};

// Writes one block at sector position of the current target: the open chunk (at position x
// SectorSize), or the target disk opened at the start of the run (WriteSectorsTo). 1 when
// written, 0 when not (errno tells why).
int WriteImageBlock(const void *buffer, uint32_t count, uint64_t position, const ImageChunk &chunk);

// Tests only: called before every chunk write with the chunk's path, the byte offset and the
// length; a nonzero errno makes that write fail with it (ENOSPC: the target is full).
using ImageWriteFault = std::function<int(const QString &path, uint64_t offset, size_t length)>;
void SetImageWriteFaultForTesting(ImageWriteFault fault);

// Progress of a mapped run.
struct RescueProgress {
    char pass = '?';               // '?' copying, '*' trimming, '/' scraping, '-' retrying, '+' done
    uint64_t position = 0;         // byte of the source
    uint64_t total = 0;            // bytes of the range
    uint64_t rescuedBytes = 0;
    uint64_t badBytes = 0;
    uint64_t badAreas = 0;
    uint64_t msSinceGoodRead = 0;
};

// How the copy talks to its page.
struct DiskImageHooks {
    // Polled after every block.
    std::function<bool()> stopRequested;
    // After every block: sectors written into the current target, the next sector of the
    // source, the current target name.
    std::function<void(uint64_t written, uint64_t sector, const QString &name)> progress;
    std::function<void(int percent)> progressBar;
    // A block could not be written: true ends the copy (Abort), false goes on without it.
    std::function<bool(const QString &target)> writeFailed;
    // Mapped runs: after every read.
    std::function<void(const RescueProgress &)> rescueProgress;
    // Tests: every read of a mapped run, bytes of the source and whether it gave them all.
    std::function<void(uint64_t pos, uint64_t size, bool ok)> readDone;
};

enum class DiskImageEnd {
    Completed,        // the range was walked to its end
    Stopped,          // the user stopped the page
    Aborted,          // a write failure answered with Abort
    TargetFull,       // the target has no space left
    NotCreated,       // a chunk or the side file could not be created
    NoTarget,         // the target disk does not exist or cannot be opened
    NotRegularFile,   // a chunk or side file name is a link, a folder or a device: left alone
    TargetIsSource,   // the opened target is, or holds, the source: nothing written to it
    TargetChanged,    // the target disk is no longer the device the user confirmed
    SourceChanged,    // the source's device name stands for another device now
    NoSpace,          // the target's free space cannot hold the image: nothing written
    MapUnusable,      // the map cannot be read, is not a map, or does not fit the source or image
};

struct DiskImageResult {
    DiskImageEnd end = DiskImageEnd::Completed;
    uint64_t sectors = 0;          // sectors of the range
    uint64_t copied = 0;           // sectors walked
    uint64_t unread = 0;           // sectors that could not be read: written as zeros
    uint64_t unwritten = 0;        // sectors of blocks that could not be written
    uint64_t chunks = 0;           // chunk files opened
    QString failedPath;            // the file or disk of a NotCreated, TargetFull or NoTarget end
    int error = 0;                 // errno of that end
    // Mapped runs: bytes of the range as the map stands at the end.
    bool mapped = false;
    bool resumed = false;          // the run went on from an existing map
    uint64_t rescuedBytes = 0;     // '+'
    uint64_t badBytes = 0;         // '-'
    uint64_t badAreas = 0;
    uint64_t pendingBytes = 0;     // not tried, trimmed or scraped yet (a stopped run)
    QString detail;                // MapUnusable: why
    uint64_t needBytes = 0;        // NoSpace: bytes the image needs, and the free bytes
    uint64_t freeBytes = 0;
};


// The file or device a device name ("\\.\PhysicalDrive2") stands for now; all zero when none.
FileId DeviceNodeOf(const QString &deviceName);

// Whether an opened target (a chunk, the side file, the target disk; as fstat gives it) is, or
// holds, the source being imaged. The saving side installs the full check, made once per run
// from the source as it stands at the start; without it the run compares with the source
// device it reads.
using ImageSourceCheck = std::function<bool(const struct stat &node)>;
using ImageSourceCheckMaker = ImageSourceCheck (*)();
void SetImageTargetSourceCheck(ImageSourceCheckMaker maker);

// What the copies share of the target's files (DiskImage.cpp).
// The source as a run sees it at its start: the device it reads and the installed full check.
struct ImageSourceGuard {
    FileId device;
    ImageSourceCheck check;
    bool holds(const struct stat &node) const;
};
ImageSourceGuard MakeImageSourceGuard(const FileId &device);
// Opens a chunk, image file or side file for writing, never through a link nor a file of the
// source; truncate: from its start. -1 with the end set in result.
int OpenImageTargetFile(const QString &path, bool exclusive, bool truncate, const ImageSourceGuard &guard,
                        DiskImageResult &result);
// The side file "bps.dmg" of a set written for sectors above 512 bytes (removed otherwise).
bool WriteImageSideFile(const QString &setPath, int sectorSize, const ImageSourceGuard &guard, DiskImageResult &result);
// Removes the chunks of an older set after the written ones.
void RemoveOlderImageChunks(const QString &setPath, bool split, uint64_t written, const ImageSourceGuard &guard);
// Sets the end, path and errno of a result.
void SetImageEnd(DiskImageResult &result, DiskImageEnd end, const QString &path, int error);
bool IsTargetFullError(int error);

// Copies SourceSelection's range [PartitionStartLba, PartitionLastLba) onto ImageTarget.
// Targets are never opened through a link; a name that is not a regular file, or a target that
// is the source, ends the run before anything is written to it. A disk target is opened once
// (O_EXCL) and must be ImageTargetNode when that is known; a device source is read from the
// device its name stood for at the start, and the run ends when the name moves.
// Every end (also a stop that unwinds from a checkpoint) leaves no older chunk after the new ones.
// A non-split set removes the older chunks of the same name after chunk 0; a split set removes
// the chunk after its last. Unreadable sectors are written as zeros.
// With ImageTarget.MapPath set, the mapped run of RescueCopy.h instead.
DiskImageResult CopyDiskImage(const DiskImageHooks &hooks);
