// The destination of a saving run: checking and creating the folder the user typed, its free
// space, the refusal of a destination on the source itself, and the state of one run.
#pragma once
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <sys/types.h>

// The destination folder of the saving run, as the destination dialog's OK took it (absolute,
// cleaned). The saving walk reads it while the dialog waits hidden.
extern QString SavingDestination;
// Bytes written so far in the saving run, plus the sizes of files skipped by the overwrite answer;
// saturates at UINT64_MAX like the selected byte count.
extern std::atomic<uint64_t> CopiedBytes;

// The start of one saving run: the selection counters, CopiedBytes and ConflictChoice := 0.
void ResetSavingRun();

// The path itself when it is a folder, else the nearest of its parent folders that exists;
// empty when the path is not absolute or nothing of it exists.
QString NearestExistingFolder(const QString &path);
// The bytes the destination's file system has free for this program (statvfs of the nearest
// existing folder); 0 when that cannot be told, so that callers ask their space question.
uint64_t GetFreeDiskBytes(const QString &path);

// Creates the missing folders of an absolute path, from the root down, and nothing else:
// existing folders are left as they are. True when the path is a folder afterwards (a path
// below an existing file cannot be created; the file stays untouched).
bool CreateMirrorFolder(const QString &path);

enum class DestinationProblem {
    None,
    Empty,          // nothing typed
    NotAbsolute,    // a relative path: never taken
    OnSource,       // on the source being recovered
    NotCreated,     // does not exist as a folder and could not be created
    InSourceFolder, // in (or below) a folder of the source's own files (DestinationInSourceFolder)
};
// Checks the typed text and creates the folder when it is missing. On None, *folder is the
// cleaned absolute path. The source check runs before anything is created.
DestinationProblem PrepareDestinationFolder(const QString &typed, QString *folder);
// The information box text of a problem (empty for None).
QString DestinationProblemText(DestinationProblem problem);

// The free-space question is asked when the free space is not larger than the selection.
inline bool NeedsFreeSpaceQuestion(uint64_t freeBytes, uint64_t selectedBytes)
{
    return freeBytes <= selectedBytes;
}
// The free-space question for a selection of bytes.
QString FreeSpaceQuestionText(uint64_t bytes);

// True when writing below folder could overwrite the source being recovered: the folder's file
// system lies on the source device, on a partition of a whole-disk source, on the disk that
// holds a partition source, or on a device stacked on any of them (device mapper, md, a loop
// file). Image-file sources (image sets, virtual disks, devices mapped to regular files) never
// refuse a folder: their files are protected one by one (IsSourceFile).
bool DestinationOnSource(const QString &folder);
// True when path (not followed when it is a link) is one of the source's own files or device
// nodes: an image chunk, its side file, a virtual disk's files (VirtualFilePath, each VMDK
// extent, each VHD parent), the file a device name maps to, the backing file of a loop source,
// or the source's block device.
bool IsSourceFile(const QString &path);
// True when folder is, or lies below, a folder whose files make up a source of more than one
// file, found by their names (an image set's folder, the folders of a virtual disk's parents
// and extents): saved files there could take those names and join the source.
bool DestinationInSourceFolder(const QString &folder);

// The relation of two block devices through the system's device folders: true when a file
// system on destDev can write onto sourceDev (the same device, partition and disk, stacked).
bool BlockDevicesOverlap(dev_t destDev, dev_t sourceDev);
// The block device that holds the file system of a folder's st_dev: st_dev itself for a block
// file system, or the mount's device node for file systems with anonymous numbers (FUSE,
// btrfs). 0 when none is known.
dev_t BlockDeviceOfFileSystem(dev_t fsDev);

// The imaging target disk named by deviceName ("\\.\PhysicalDrive2") holds the source: it is the
// source device, the disk of a partition or drive source, a disk below a device the source is
// stacked on (device mapper, md, loop), or the disk of the file system that holds the source's
// image or backing files. A device name mapped to a regular file holds the source when it is one
// of the source's files or lies on a file system of the source device.
bool TargetDiskHoldsSource(const QString &deviceName);
// The same for an opened imaging target as fstat gives it (a disk, an image chunk, the side
// file): a regular file holds the source when it is one of the source's files or lies on a file
// system of the source device. The imaging copy checks every target it opens with this.
bool TargetNodeHoldsSource(const struct stat &node);
// A file system on the target disk (the disk, a partition of it, a device stacked on it) is mounted.
bool TargetDiskMounted(const QString &deviceName);
// Writing or removing these files (an image set's chunks and side file, all in one folder) could
// overwrite the source: the folder lies on the source, or one of them is a source file.
bool ImageFilesOnSource(const QStringList &paths);

// Tests: the system folders read (/sys/dev/block and /proc/self/mountinfo); empty restores them.
void SetDeviceFoldersForTesting(const QString &sysDevBlock, const QString &mountInfo);

// The saving progress page, installed by its own code; until then the launcher does nothing.
void SetSavingProgressLauncher(std::function<void()> launcher);
// Runs the saving progress page modally (GUI thread).
void LaunchSavingProgress();
