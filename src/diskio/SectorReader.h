// The one path through which the source is read, and its writing counterpart for imaging.
#pragma once
#include "diskio/ImageSet.h"
#include "diskio/FileSource.h"
#include "diskio/SectorSource.h"

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct stat;

// Reads count sectors of SourceSelection.SectorSize bytes from the 64-bit sector number
// lbaHigh:lbaLow. Nonzero on success, 0 on failure (any part of the request that could not be
// read; failed sectors may have been zero-filled).
int ReadSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, void *buffer);
// Writes count sectors onto an imaging target, in blocks of 40 sectors and a remainder; a run
// that fails is written again sector by sector. Nonzero when every sector was written.
int WriteSectors(const char *devicePath, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count, const void *data);

// WriteSectors onto a target opened once for a whole run (fd open for writing; path and id
// name it for the test hooks and the read-ahead).
int WriteSectorsTo(int fd, const QString &path, const FileId &id, uint64_t lba, uint32_t count, const void *data);

// True when node (as fstat or stat gave it) is the file or device id names: block and character
// devices by their device number, other files by device and inode.
bool SameNode(const FileId &id, const struct stat &node);

// Holds the calling thread's device reads on the device deviceName stands for when the pin is
// made: while the pin lives, requests of this thread naming deviceName read that device, even
// when the name comes to stand for another one.
class SourceDevicePin {
public:
    explicit SourceDevicePin(const char *deviceName);
    ~SourceDevicePin();
    SourceDevicePin(const SourceDevicePin &) = delete;
    SourceDevicePin &operator=(const SourceDevicePin &) = delete;
    // The device could be opened.
    bool Held() const { return device_ != nullptr; }
    // Of the held device.
    FileId Id() const;
    // The name stands for another device now, or for none (also when the device it stood for
    // when it was first opened is not the one it stands for at the pin).
    bool Moved() const;

private:
    std::shared_ptr<FileSource> device_;
    std::string name_;
};

// Lets helper threads of one scan read as the thread that makes it reads: through the device
// that thread has pinned, but never asking the bad-sector question. A helper's request that
// fails fails at once (its sectors as the failed read left them, counted on the helper's own
// tally), for the scan's own thread to read again.
class SectorReadShare {
public:
    SectorReadShare();
    SectorReadShare(const SectorReadShare &) = delete;
    SectorReadShare &operator=(const SectorReadShare &) = delete;

    // On a helper thread: its reads are made as the share says while the scope lives.
    class Scope {
    public:
        explicit Scope(const SectorReadShare &share);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        bool pinned_ = false;
    };

private:
    std::shared_ptr<FileSource> device_;
    std::string name_;
};

// The sectors the calling thread's requests could not read so far (zero-filled, or left as the
// failed read left them), counted by ReadSectors. Take the difference around a request.
uint64_t UnreadSectorTally();

// While it lives, collects which sectors the calling thread's requests could not read (those
// UnreadSectorTally counts), in the requests' sector numbers. Logs nest: an outer one gets the
// inner one's sectors when it ends. Past kMaxRuns separate runs every sector counts as unread.
class UnreadSectorLog {
public:
    UnreadSectorLog();
    ~UnreadSectorLog();
    UnreadSectorLog(const UnreadSectorLog &) = delete;
    UnreadSectorLog &operator=(const UnreadSectorLog &) = delete;

    // How many sectors of [lba, lba + count) could not be read.
    uint64_t Unread(uint64_t lba, uint64_t count) const;
    bool Empty() const { return runs_.empty() && !overflow_; }
    // The reader's own note of unread sectors.
    void Add(uint64_t first, uint64_t count);

private:
    static constexpr size_t kMaxRuns = 4096;
    struct Run {
        uint64_t first;
        uint64_t count;
    };
    std::vector<Run> runs_;
    bool overflow_ = false;
    UnreadSectorLog *outer_ = nullptr;
};

// ReadSectors on the current source (the device entry of SourceSelection.CurrentDiskIndex).
int ReadSourceSectors(uint64_t lba, uint32_t count, void *buffer);
// The bytes of one sector of the current source (SourceSelection.SectorSize), 512 for a size no
// reader takes.
size_t SourceSectorBytes();

// The answer to the bad-sector question: 0 Retry, 1 Skip, 2 Retry All, 3 Skip All.
// Shared by every reading thread; the source page's Next sets it back to 0.
extern std::atomic<int> BadSectorChoice;
// On Retry, how many times a device sector that fails is read again on its own before it is
// zeroed: 1, as the bad-sector question's Retry does (the command line's --retry sets more).
extern std::atomic<int> BadSectorRereads;

// The map of an image source (RescueMap.h): every sector it does not mark copied ('+') reads as
// unreadable: zeros, counted by UnreadSectorTally, never asked about. By default the map beside
// the source: "DiskImage.map" in an image folder, FILE.map beside an image file (one that is not
// a map is not used). path, when not empty, names the map instead; imageStart is the byte of the
// map's positions where the image starts (0: the image is the whole source).
void SetSourceMapFile(const QString &path, uint64_t imageStart = 0);
// The map the reads of the current source follow, or empty.
QString SourceMapFile();
// The sectors of [lba, lba + count) of the current source that its map marks not copied (they
// read as unreadable); 0 without a map.
uint64_t MapUnreadSectors(uint64_t lba, uint64_t count);

// Drops the read-ahead blocks and the open image chunk (the device handle stays). Changes of
// the source (path, image folder, sector size, image flags) drop them on their own.
void DropSectorCache();

// Tests only: called before every system read and write of the sector reader and of every file
// source with the file's path, byte offset and length; returning true makes that call fail
// with EIO.
using SectorIoFault = std::function<bool(const QString &path, uint64_t offset, size_t length, bool write)>;
void SetSectorIoFaultForTesting(SectorIoFault fault);

// Tests only: serves the reads of virtual disks from source (null: the open virtual disk again).
void SetVirtualDiskSourceForTesting(SectorSource *source);
