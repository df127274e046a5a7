// The folders files are saved into: opened without following links, made with unique names.
#include "saving/SavingWalk.h"
#include "saving/Destination.h"
#include "saving/SafeName.h"
#include "saving/UniqueName.h"
#include "diskio/FileSource.h"
#include "engine/exfat/ExFatBootSector.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>


TargetFolder::~TargetFolder()
{
    if (fd_ >= 0 && owned_)
        ::close(fd_);
}

TargetFolder::TargetFolder(TargetFolder &&other) noexcept
    : fd_(other.fd_), owned_(other.owned_), path_(std::move(other.path_)), pathOf_(std::move(other.pathOf_)),
      names_(other.names_)
{
    other.fd_ = -1;
}

TargetFolder &TargetFolder::operator=(TargetFolder &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0 && owned_)
            ::close(fd_);
        fd_ = other.fd_;
        owned_ = other.owned_;
        path_ = std::move(other.path_);
        pathOf_ = std::move(other.pathOf_);
        names_ = other.names_;
        other.fd_ = -1;
    }
    return *this;
}

TargetFolder TargetFolder::Borrowed(int fd, std::function<QString()> path, DestinationNames names)
{
    TargetFolder folder;
    folder.fd_ = fd;
    folder.names_ = names;
    folder.owned_ = false;
    folder.pathOf_ = std::move(path);
    return folder;
}

namespace {
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExFatMagic = 0x2011BAB0;
constexpr long kFuseMagic = 0x65735546;

// The device a FUSE block mount of device number dev reads (its source in mountinfo), or empty.
QByteArray FuseBlockSource(dev_t dev)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    const QByteArray id = QByteArray::number(major(dev)) + ':' + QByteArray::number(minor(dev));
    // A /proc file has no size, so the lines are read until none comes; at most 100,000.
    for (int n = 0; n < 100000; ++n) {
        const QByteArray line = info.readLine(8192);
        if (line.isEmpty())
            break;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (fields.size() > 2 && fields.at(2) == id && dash > 0 && dash + 2 < fields.size() &&
            fields.at(dash + 1) == "fuseblk")
            return fields.at(dash + 2);
    }
    return {};
}

// Whether the block device a FUSE mount reads begins with an exFAT boot sector.
bool FuseBlockIsExFat(dev_t dev)
{
    const QByteArray source = FuseBlockSource(dev);
    if (!source.startsWith('/'))
        return false;
    struct stat st {};
    const int fd = OpenSourceFile(QFile::decodeName(source), &st);
    if (fd < 0)
        return false;
    uint8_t sector[512];
    const bool read = S_ISBLK(st.st_mode) && ::pread(fd, sector, sizeof sector, 0) == ssize_t(sizeof sector);
    ::close(fd);
    ExFatBootSector boot;
    return read && ParseExFatBootSector(sector, sizeof sector, boot) == ExFatBootStatus::Ok;
}
}  // namespace

DestinationNames DestinationNamesOf(int folderFd)
{
    struct statfs fs {};
    if (folderFd < 0 || ::fstatfs(folderFd, &fs) != 0)
        return DestinationNames::Any;
    if (fs.f_type == kMsdosMagic || fs.f_type == kExFatMagic)
        return DestinationNames::Windows;
    // FUSE: exfat-fuse and ntfs-3g are both "fuseblk"; only an exFAT volume underneath is known.
    struct stat st {};
    if (fs.f_type == kFuseMagic && ::fstat(folderFd, &st) == 0 && FuseBlockIsExFat(st.st_dev))
        return DestinationNames::Windows;
    return DestinationNames::Any;
}

TargetFolder TargetFolder::OpenDestination(const QString &path)
{
    TargetFolder folder;
    folder.path_ = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(folder.path_))
        return folder;
    CreateMirrorFolder(folder.path_);
    folder.fd_ = ::open(QFile::encodeName(folder.path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder.names_ = DestinationNamesOf(folder.fd_);
    return folder;
}

namespace {
constexpr int kFolderCandidates = 10000;
}

int MakeChildFolder(int parentFd, const QString &name, QString *taken)
{
    if (parentFd < 0)
        return -1;
    // A name taken by something that is not a folder (a file, a link) gives the folder a free name.
    for (int n = -1; n < kFolderCandidates; ++n) {
        const QString candidate = n < 0 ? name : NumberedName(name, n);
        const QByteArray bytes = NameBytes(candidate);
        if (bytes.size() > kMaxSafeNameBytes)
            break;
        const bool made = ::mkdirat(parentFd, bytes.constData(), 0777) == 0;
        if (!made && errno != EEXIST)
            return -1;
        // Two folders of the source never share one folder of the run.
        if (!made && SaverSteps::MadeByThisRun(parentFd, bytes))
            continue;
        const int fd = ::openat(parentFd, bytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (made)
                SaverSteps::RememberRunTarget(fd);
            if (taken)
                *taken = candidate;
            return fd;
        }
        if (errno != ENOTDIR && errno != ELOOP)
            return -1;
    }
    return -1;
}

TargetFolder TargetFolder::Child(const QString &name) const
{
    TargetFolder child;
    QString taken = name;
    child.fd_ = MakeChildFolder(fd_, name, &taken);
    child.path_ = PathOf(taken);
    child.names_ = names_;
    return child;
}

QString TargetFolder::PathOf(const QString &name) const
{
    const QString path = Path();
    // One allocation: a deep folder's path is long.
    QString full;
    full.reserve(path.size() + 1 + name.size());
    full += path;
    if (path != QLatin1String("/"))
        full += QLatin1Char('/');
    full += name;
    return full;
}

namespace {
std::atomic<uint64_t> targetPathsMade{0};
}

uint64_t SavingTargetPathsMadeForTesting()
{
    return targetPathsMade.load();
}

const QString &TargetPathOf(const TargetFolder &folder, const QString &name, QString *path)
{
    if (path->isEmpty()) {
        *path = folder.PathOf(name);
        targetPathsMade.fetch_add(1, std::memory_order_relaxed);
    }
    return *path;
}
