/*
 * Decides whether a recovery destination or an imaging target would write onto the source being
 * read, and prepares the destination folder. The source is described as SourceParts: its block
 * device, the regular files it reads (image chunks, virtual-disk files, a loop backing file) and
 * the loop devices those files back. These parts are rebuilt from SourceSelection for each check,
 * except that an imaging run keeps the set taken at its start. Devices are related through the
 * sysfs block tree (slaves, partition, loop backing_file) and mountinfo, and tests may replace
 * both of their paths. The file also holds the saving-run counters, a progress-launcher hook and
 * the texts for destination problems.
 */
#include "saving/Destination.h"
#include "diskio/DiskImage.h"
#include "engine/SizeText.h"
#include "platform/DeviceMap.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "platform/SharedState.h"
#include "saving/DataSize.h"
#include "saving/SavingQuestions.h"

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <vector>

QString SavingDestination;
std::atomic<uint64_t> CopiedBytes{0};

namespace {
// Guards both test overrides; an empty override means the system's own path.
std::mutex folderMutex;
QString sysDevBlockOverride;
QString mountInfoOverride;

std::mutex launcherMutex;
std::function<void()> &launcher()
{
    static std::function<void()> fn;
    return fn;
}

ImageSourceCheck makeImagingCheck();
// Registers the factory during static initialisation, so each imaging run gets its source check
// from makeImagingCheck.
const bool imagingChecked = (SetImageTargetSourceCheck(&makeImagingCheck), true);

const bool registered = (RegisterStateReset([] {
                             SavingDestination.clear();
                             CopiedBytes.store(0);
                             SetDeviceFoldersForTesting(QString(), QString());
                             SetSavingProgressLauncher(nullptr);
                         }),
                         true);

QString sysDevBlock()
{
    std::lock_guard lock(folderMutex);
    return sysDevBlockOverride.isEmpty() ? QStringLiteral("/sys/dev/block") : sysDevBlockOverride;
}

QString mountInfoFile()
{
    std::lock_guard lock(folderMutex);
    return mountInfoOverride.isEmpty() ? QStringLiteral("/proc/self/mountinfo") : mountInfoOverride;
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool statPath(const QString &path, struct stat *st)
{
    return ::stat(encoded(path).constData(), st) == 0;
}

bool isFolder(const QString &path)
{
    struct stat st {};
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}

QString readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Reads at most 4096 bytes and trims whitespace such as a trailing newline; a file that cannot
    // be opened gives empty text.
    return QString::fromLocal8Bit(f.read(4096)).trimmed();
}

// "major:minor" -> dev_t; 0 when the text is not one.
dev_t parseDevText(const QString &text)
{
    // colon <= 0 rejects text with no colon or an empty major; "8:1" gives makedev(8, 1), and a
    // part that does not parse gives 0.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return 0;
    bool okMajor = false, okMinor = false;
    const unsigned major = text.left(colon).toUInt(&okMajor);
    const unsigned minor = text.mid(colon + 1).toUInt(&okMinor);
    return okMajor && okMinor ? makedev(major, minor) : 0;
}

// The system's folder of a block device (resolved), or empty.
QString deviceFolder(dev_t dev)
{
    // The entries are named "major:minor"; canonicalFilePath follows the link and gives empty text
    // when it does not exist.
    const QString link = sysDevBlock() + QStringLiteral("/%1:%2").arg(major(dev)).arg(minor(dev));
    const QString resolved = QFileInfo(link).canonicalFilePath();
    return resolved.isEmpty() ? QString() : resolved;
}

// The whole disk a partition belongs to; 0 for a device that is not a partition.
dev_t wholeDiskOf(dev_t dev)
{
    const QString folder = deviceFolder(dev);
    // Only a partition's folder has a "partition" file; its parent folder is the whole disk, whose
    // "dev" file gives that disk's number.
    if (folder.isEmpty() || !QFileInfo::exists(folder + QStringLiteral("/partition")))
        return 0;
    return parseDevText(readSmallFile(QFileInfo(folder).path() + QStringLiteral("/dev")));
}

// dev and every block device it is built on (device mapper and md members, loop backing
// files' file systems), up to a bounded depth.
void collectLowerDevices(dev_t dev, int depth, QSet<dev_t> &out)
{
    // Stops at 0, at a device already collected (cycles), past depth 16, or once more than 256
    // devices are held.
    if (dev == 0 || out.contains(dev) || depth > 16 || out.size() > 256)
        return;
    out.insert(dev);
    const QString folder = deviceFolder(dev);
    if (folder.isEmpty())
        return;
    // Each entry of "slaves" is a device this one is built on, with its number in its "dev" file.
    const QStringList slaves = QDir(folder + QStringLiteral("/slaves")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &s : slaves)
        collectLowerDevices(parseDevText(readSmallFile(folder + QStringLiteral("/slaves/") + s + QStringLiteral("/dev"))),
                            depth + 1, out);
    const QString backing = readSmallFile(folder + QStringLiteral("/loop/backing_file"));
    if (!backing.isEmpty()) {
        struct stat st {};
        if (statPath(backing, &st)) {
            collectLowerDevices(st.st_dev, depth + 1, out);
            // The backing file's st_dev may not be a block device, so it is also mapped through
            // mountinfo; a result of 0 returns at once.
            collectLowerDevices(BlockDeviceOfFileSystem(st.st_dev), depth + 1, out);
        }
    }
}

struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey &o) const { return dev == o.dev && ino == o.ino; }
};

// What the current source is made of.
struct SourceParts {
    dev_t blockDevice = 0;        // the source's block device, when it is one
    std::vector<FileKey> files;   // the regular files it reads
    std::vector<dev_t> loops;     // the loop devices those files back
};

void addFile(SourceParts &parts, const QString &path)
{
    struct stat st {};
    if (!path.isEmpty() && statPath(path, &st) && S_ISREG(st.st_mode))
        parts.files.push_back({st.st_dev, st.st_ino});
}

SourceParts sourcePartsWithoutLoops()
{
    SourceParts parts;
    const SourceSelectionState &src = SourceSelection;
    // addFile keeps only paths that are regular files.
    if (src.IsVirtualDisk) {
        addFile(parts, src.SelectedSourcePath);
        for (const QString &file : VirtualDiskFiles(src.VirtualDiskKind))
            addFile(parts, file);
        return parts;
    }
    if (src.IsImageSource) {
        addFile(parts, QDir(src.ImageFolder).filePath(QStringLiteral("bps.dmg")));
        // The chunks are numbered from 0 without gaps; a set has at most a few thousand.
        for (int i = 0; i < 65536; ++i) {
            const QString chunk = QDir(src.ImageFolder).filePath(QStringLiteral("DiskImage%1.dmg").arg(i));
            struct stat st {};
            if (!statPath(chunk, &st))
                break;
            if (S_ISREG(st.st_mode))
                parts.files.push_back({st.st_dev, st.st_ino});
            if (!src.IsSplitImage)
                break;
        }
        return parts;
    }
    const QString device = ResolveDevicePath(QString::fromLatin1(src.CurrentDevicePath()));
    struct stat st {};
    if (device.isEmpty() || !statPath(device, &st))
        return parts;
    // A block source keeps its device number and, when it is a loop device, its backing file; a
    // regular-file source is kept as a file.
    if (S_ISBLK(st.st_mode)) {
        parts.blockDevice = st.st_rdev;
        const QString folder = deviceFolder(st.st_rdev);
        if (!folder.isEmpty())
            addFile(parts, readSmallFile(folder + QStringLiteral("/loop/backing_file")));
    } else if (S_ISREG(st.st_mode)) {
        parts.files.push_back({st.st_dev, st.st_ino});
    }
    return parts;
}

// The source's parts with the loop devices its files back: writing through one of them, or
// through a file system mounted from one, writes the source.
SourceParts currentSourceParts()
{
    SourceParts parts = sourcePartsWithoutLoops();
    if (parts.files.empty())
        return parts;
    // A loop device backed by one of the source's files also exposes the source, unless it is the
    // source's own device, already held in blockDevice.
    for (const LoopBacking &b : LoopBackings(sysDevBlock()))
        if (b.loop != parts.blockDevice &&
            std::find(parts.files.begin(), parts.files.end(), FileKey{b.fileDev, b.fileIno}) != parts.files.end())
            parts.loops.push_back(b.loop);
    return parts;
}

// A file system (by its st_dev) lies on the source's block device or on a loop device of its files.
bool onSourceDevice(dev_t fsDev, const SourceParts &parts)
{
    // fs is 0 when no block device is found, and fsDev itself is then compared.
    const dev_t fs = BlockDeviceOfFileSystem(fsDev);
    std::vector<dev_t> devices = parts.loops;
    if (parts.blockDevice != 0)
        devices.push_back(parts.blockDevice);
    for (const dev_t d : devices)
        if (fsDev == d || BlockDevicesOverlap(fs ? fs : fsDev, d))
            return true;
    return false;
}

bool nodeHoldsSource(const struct stat &st, const SourceParts &parts);
}

void SetDeviceFoldersForTesting(const QString &sysDevBlockFolder, const QString &mountInfo)
{
    std::lock_guard lock(folderMutex);
    sysDevBlockOverride = sysDevBlockFolder;
    mountInfoOverride = mountInfo;
}

void ResetSavingRun()
{
    SelectionCounters.Clear();
    CopiedBytes.store(0);
    ConflictChoice.store(0);
}

QString NearestExistingFolder(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return QString();
    QString p = QDir::cleanPath(path);
    // Climbs toward "/" one component at a time, for at most 4096 steps; a relative path gives
    // empty text.
    for (int guard = 0; guard < 4096; ++guard) {
        if (isFolder(p))
            return p;
        if (p == QLatin1String("/"))
            return QString();
        p = QFileInfo(p).path();
    }
    return QString();
}

uint64_t GetFreeDiskBytes(const QString &path)
{
    const QString folder = NearestExistingFolder(path);
    if (folder.isEmpty())
        return 0;
    struct statvfs vfs {};
    if (::statvfs(encoded(folder).constData(), &vfs) != 0)
        return 0;
    // f_frsize is the unit of the block counts, and f_bsize is used when it is 0; f_bavail counts
    // the blocks free to unprivileged users. Any failure gives 0.
    const unsigned long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    return uint64_t(vfs.f_bavail) * uint64_t(unit);
}

bool CreateMirrorFolder(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    const QString clean = QDir::cleanPath(path);
    if (isFolder(clean))
        return true;
    // Creates the missing components in turn and fails on an existing non-folder. A failed mkdir
    // is accepted when the folder exists by then, for example when another process created it.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString &part : parts) {
        prefix += QLatin1Char('/') + part;
        struct stat st {};
        if (statPath(prefix, &st)) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        if (::mkdir(encoded(prefix).constData(), 0777) != 0 && !isFolder(prefix))
            return false;
    }
    return isFolder(clean);
}

dev_t BlockDeviceOfFileSystem(dev_t fsDev)
{
    // A number with its own sysfs entry is already a block device.
    if (!deviceFolder(fsDev).isEmpty())
        return fsDev;
    // File systems with anonymous numbers: the device node their mount names.
    QFile f(mountInfoFile());
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray all = f.read(16 << 20);
    for (const QByteArray &line : all.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Field 2 is major:minor, and the mount source is the second field after the "-"
        // separator. dash < 6 requires the six fixed fields before it.
        const int dash = int(fields.indexOf("-"));
        if (dash < 6 || dash + 2 >= fields.size())
            continue;
        if (parseDevText(QString::fromLatin1(fields[2])) != fsDev)
            continue;
        const QString source = UnescapeMountField(fields[dash + 2]);
        struct stat st {};
        // Only a source that is an absolute path to a block node counts.
        if (source.startsWith(QLatin1Char('/')) && statPath(source, &st) && S_ISBLK(st.st_mode))
            return st.st_rdev;
    }
    return 0;
}

bool BlockDevicesOverlap(dev_t destDev, dev_t sourceDev)
{
    if (destDev == 0 || sourceDev == 0)
        return false;
    QSet<dev_t> lower;
    // Every device the destination is built on. It matches when one of them is the source, a
    // partition of a whole-disk source, or the disk holding a partition source.
    collectLowerDevices(destDev, 0, lower);
    const dev_t sourceDisk = wholeDiskOf(sourceDev);
    for (const dev_t d : lower) {
        if (d == sourceDev)
            return true;
        // A partition of a whole-disk source.
        if (wholeDiskOf(d) == sourceDev)
            return true;
        // The disk that holds a partition source, written as a whole.
        if (sourceDisk != 0 && d == sourceDisk)
            return true;
    }
    return false;
}

bool DestinationOnSource(const QString &folder)
{
    const SourceParts parts = currentSourceParts();
    // With neither a block device nor a loop device, no file system can lie on the source; a
    // source made only of files is checked by DestinationInSourceFolder.
    if (parts.blockDevice == 0 && parts.loops.empty())
        return false;
    const QString existing = NearestExistingFolder(folder);
    struct stat st {};
    // The nearest existing folder decides, since the destination may not exist yet.
    return !existing.isEmpty() && statPath(existing, &st) && onSourceDevice(st.st_dev, parts);
}

namespace {
// A path as the system names it once its links are followed: the nearest existing folder's
// canonical path with the rest of the path after it.
QString CanonicalFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    const QString existing = NearestExistingFolder(clean);
    if (existing.isEmpty())
        return clean;
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // For example, "/a/link/new", where "/a/link" exists and resolves to "/b/c", gives "/b/c/new".
    return QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + clean.mid(existing.size()));
}

// The folders whose files make up the source when it is more than one file, found by their
// names: an image set's folder, the folders of a virtual disk's files (parents, extents).
QStringList sourceSetFolders()
{
    const SourceSelectionState &src = SourceSelection;
    QStringList folders;
    if (src.IsImageSource && !src.ImageFolder.isEmpty()) {
        folders << src.ImageFolder;
    } else if (src.IsVirtualDisk) {
        QStringList files = VirtualDiskFiles(src.VirtualDiskKind);
        files << src.SelectedSourcePath;
        files.removeAll(QString());
        files.removeDuplicates();
        // A virtual disk made of one file has no set of files to keep apart.
        if (files.size() > 1)
            for (const QString &f : files)
                folders << QFileInfo(f).absolutePath();
    }
    for (QString &f : folders)
        f = CanonicalFolder(f);
    folders.removeDuplicates();
    return folders;
}
}

bool DestinationInSourceFolder(const QString &folder)
{
    const QString dest = CanonicalFolder(folder);
    for (const QString &f : sourceSetFolders())
        if (dest == f || dest.startsWith(f == QLatin1String("/") ? f : f + QLatin1Char('/')))
            return true;
    return false;
}

bool IsSourceFile(const QString &path)
{
    struct stat st {};
    // lstat, so a link to a source file does not itself count as one.
    if (::lstat(encoded(path).constData(), &st) != 0)
        return false;
    const SourceParts parts = currentSourceParts();
    if (S_ISBLK(st.st_mode))
        return (parts.blockDevice != 0 && st.st_rdev == parts.blockDevice) ||
               std::find(parts.loops.begin(), parts.loops.end(), st.st_rdev) != parts.loops.end();
    if (!S_ISREG(st.st_mode))
        return false;
    const FileKey key{st.st_dev, st.st_ino};
    for (const FileKey &f : parts.files)
        if (f == key)
            return true;
    return false;
}

namespace {
// The node a device name stands for, followed: a block device or a regular file.
bool statDevice(const QString &deviceName, struct stat *st)
{
    const QString path = ResolveDevicePath(deviceName);
    return !path.isEmpty() && statPath(path, st);
}
}

bool TargetDiskHoldsSource(const QString &deviceName)
{
    struct stat st {};
    return statDevice(deviceName, &st) && TargetNodeHoldsSource(st);
}

bool TargetNodeHoldsSource(const struct stat &st)
{
    return nodeHoldsSource(st, currentSourceParts());
}

namespace {
bool nodeHoldsSource(const struct stat &st, const SourceParts &parts)
{
    if (S_ISREG(st.st_mode)) {
        const FileKey key{st.st_dev, st.st_ino};
        if (std::find(parts.files.begin(), parts.files.end(), key) != parts.files.end())
            return true;
        // A file on a file system of the source device, or of a loop device of its files.
        return onSourceDevice(st.st_dev, parts);
    }
    if (!S_ISBLK(st.st_mode))
        return false;
    const dev_t target = st.st_rdev;
    // The source on the disk (the disk, a partition of it, a device stacked on it), or the disk
    // below a device the source stacks on.
    if (parts.blockDevice != 0
        && (BlockDevicesOverlap(target, parts.blockDevice) || BlockDevicesOverlap(parts.blockDevice, target)))
        return true;
    for (const dev_t loop : parts.loops)
        if (BlockDevicesOverlap(target, loop) || BlockDevicesOverlap(loop, target))
            return true;
    // Image files, virtual disks and loop backing files kept on a file system of the disk.
    for (const FileKey &f : parts.files) {
        // A file's st_dev is first mapped to the block device its file system is mounted from.
        const dev_t fs = BlockDeviceOfFileSystem(f.dev);
        if (fs != 0 && (fs == target || BlockDevicesOverlap(fs, target)))
            return true;
    }
    return false;
}

// The check of one imaging run: the source's parts as they stand at its start.
ImageSourceCheck makeImagingCheck()
{
    // The shared snapshot lives as long as any copy of the check, so later changes to the
    // selection do not alter a running imaging run.
    auto parts = std::make_shared<const SourceParts>(currentSourceParts());
    return [parts](const struct stat &node) { return nodeHoldsSource(node, *parts); };
}
}

bool TargetDiskMounted(const QString &deviceName)
{
    struct stat st {};
    if (!statDevice(deviceName, &st) || !S_ISBLK(st.st_mode))
        return false;
    QFile f(mountInfoFile());
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.read(16 << 20);
    for (const QByteArray &line : all.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3)
            continue;
        const dev_t mounted = parseDevText(QString::fromLatin1(fields[2]));
        if (mounted == 0)
            continue;
        // The target counts as mounted when a mounted file system's block device is the target or
        // lies on it.
        const dev_t fs = BlockDeviceOfFileSystem(mounted);
        if (fs != 0 && (fs == st.st_rdev || BlockDevicesOverlap(fs, st.st_rdev)))
            return true;
    }
    return false;
}

bool ImageFilesOnSource(const QStringList &paths)
{
    if (paths.isEmpty())
        return false;
    // Only the first path's folder is tested for lying on the source; each path is then tested for
    // being one of the source's files.
    if (DestinationOnSource(QFileInfo(paths.first()).path()))
        return true;
    for (const QString &p : paths)
        if (IsSourceFile(p))
            return true;
    return false;
}

DestinationProblem PrepareDestinationFolder(const QString &typed, QString *folder)
{
    if (typed.isEmpty())
        return DestinationProblem::Empty;
    if (!QDir::isAbsolutePath(typed))
        return DestinationProblem::NotAbsolute;
    const QString clean = QDir::cleanPath(typed);
    // The source checks run before any folder is created; *folder is set only when every check
    // passes.
    if (DestinationOnSource(clean))
        return DestinationProblem::OnSource;
    if (DestinationInSourceFolder(clean))
        return DestinationProblem::InSourceFolder;
    if (!isFolder(clean) && !CreateMirrorFolder(clean))
        return DestinationProblem::NotCreated;
    if (folder)
        *folder = clean;
    return DestinationProblem::None;
}

QString DestinationProblemText(DestinationProblem problem)
{
    switch (problem) {
    case DestinationProblem::None:
        return QString();
    case DestinationProblem::OnSource:
        return QStringLiteral("The selected Data Recovery path is on the drive being recovered. "
                              "Saving there could overwrite the deleted data that is still to be read. "
                              "Please select a path on another drive.");
    case DestinationProblem::InSourceFolder:
        return QStringLiteral("The selected Data Recovery path holds the files of the source being recovered. "
                              "Saved files could take their names and join them. "
                              "Please select a path outside that folder.");
    // Empty, NotAbsolute, NotCreated and any other problem share this text.
    default:
        return QStringLiteral("Please select Data Recovery path.");
    }
}

QString FreeSpaceQuestionText(uint64_t bytes)
{
    return QStringLiteral("Insufficient free space on destination drive. ")
        + QStringLiteral("Selected file/folder requires ") + FoundSizeText(bytes)
        + QStringLiteral(" of free space. Press Yes if you want continue with it.");
}

void SetSavingProgressLauncher(std::function<void()> fn)
{
    std::lock_guard lock(launcherMutex);
    launcher() = std::move(fn);
}

void LaunchSavingProgress()
{
    // The launcher is copied under the lock and called outside it, so it may call
    // SetSavingProgressLauncher without deadlocking.
    std::function<void()> fn;
    {
        std::lock_guard lock(launcherMutex);
        fn = launcher();
    }
    if (fn)
        fn();
}
