// The folders files are saved into: opened without following links, made with unique names.
#include "saving/SavingWalk.h"
#include "saving/Destination.h"
#include "saving/SafeName.h"
#include "saving/UniqueName.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


TargetFolder::~TargetFolder()
{
    if (fd_ >= 0 && owned_)
        ::close(fd_);
}

TargetFolder::TargetFolder(TargetFolder &&other) noexcept
    : fd_(other.fd_), owned_(other.owned_), path_(std::move(other.path_)), pathOf_(std::move(other.pathOf_))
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
        other.fd_ = -1;
    }
    return *this;
}

TargetFolder TargetFolder::Borrowed(int fd, std::function<QString()> path)
{
    TargetFolder folder;
    folder.fd_ = fd;
    folder.owned_ = false;
    folder.pathOf_ = std::move(path);
    return folder;
}

TargetFolder TargetFolder::OpenDestination(const QString &path)
{
    TargetFolder folder;
    folder.path_ = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(folder.path_))
        return folder;
    CreateMirrorFolder(folder.path_);
    folder.fd_ = ::open(QFile::encodeName(folder.path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
