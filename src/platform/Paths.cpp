#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdlib.h>
#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

QString DataFolder()
{
    const QByteArray env = qgetenv("NORVANE_DATA_DIR");
    if (!env.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(env));
    QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir::cleanPath(base + QStringLiteral("/../share"));
}

namespace {
constexpr char kRunFolderPrefix[] = "norvane-";
constexpr int kRunFolderSuffix = 6;  // the characters mkdtemp puts in
// Folder levels removed below a run's folder; deeper ones stay.
constexpr int kMaxRemoveDepth = 64;

struct RunFolder {
    std::mutex mutex;
    QString path;      // empty until made
    int lockFd = -1;   // the folder, locked while the run lasts
};
RunFolder &runFolder()
{
    static RunFolder folder;
    return folder;
}

// Removes what the open folder dirFd holds, never following a link. True when it is empty.
bool RemoveContents(int dirFd, int depth)
{
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    bool empty = true;
    std::vector<QByteArray> names;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const QByteArray &name : names) {
        if (::unlinkat(dirFd, name.constData(), 0) == 0)
            continue;
        const int childFd = depth < kMaxRemoveDepth
            ? ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
            : -1;
        if (childFd < 0) {
            empty = false;
            continue;
        }
        const bool childEmpty = RemoveContents(childFd, depth + 1);
        ::close(childFd);
        if (!childEmpty || ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0)
            empty = false;
    }
    return empty;
}

// Removes the folder name of parentFd, opened as dirFd, with what it holds.
void RemoveFolderAt(int parentFd, const QByteArray &name, int dirFd)
{
    if (RemoveContents(dirFd, 0))
        ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR);
}

// The file in a run's folder that says a run made it.
constexpr char kRunMark[] = "norvane.lock";

bool WriteRunMark(int dirFd)
{
    const int fd = ::openat(dirFd, kRunMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    const bool ok = ::write(fd, pid.constData(), size_t(pid.size())) == pid.size();
    return ::close(fd) == 0 && ok;
}

// The folder carries the mark of a run of this user: a regular file, never a link.
bool HasRunMark(int dirFd)
{
    struct stat st {};
    return ::fstatat(dirFd, kRunMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && st.st_uid == ::geteuid();
}

bool IsRunFolderName(const QByteArray &name)
{
    const int prefix = int(sizeof kRunFolderPrefix) - 1;
    return name.size() == prefix + kRunFolderSuffix && name.startsWith(kRunFolderPrefix);
}
}

QString RunTempFolder()
{
    RunFolder &run = runFolder();
    std::lock_guard lock(run.mutex);
    if (!run.path.isEmpty())
        return run.path;
    QByteArray tmpl = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kRunFolderPrefix)
                                        + QString(kRunFolderSuffix, QLatin1Char('X')));
    // The lock tells later runs that this folder is in use, the mark that a run made it. A
    // folder that another run took (locked or removed) before it was locked is made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        QByteArray name = tmpl;
        char *made = mkdtemp(name.data());
        if (!made)
            break;
        const int fd = ::open(made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0 || st.st_uid != ::geteuid() || !WriteRunMark(fd)) {
            // Not a folder this run can keep: what it made there goes.
            ::unlinkat(fd, kRunMark, 0);
            ::rmdir(made);
            ::close(fd);
            continue;
        }
        run.lockFd = fd;
        run.path = QFile::decodeName(made);
        return run.path;
    }
    return QString();
}

void RemoveRunTempFolder()
{
    RunFolder &run = runFolder();
    std::lock_guard lock(run.mutex);
    if (run.path.isEmpty() || run.lockFd < 0)
        return;
    const QFileInfo info(run.path);
    const QByteArray parent = QFile::encodeName(info.path());
    const int parentFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd >= 0) {
        RemoveFolderAt(parentFd, QFile::encodeName(info.fileName()), run.lockFd);
        ::close(parentFd);
    }
    ::close(run.lockFd);
    run.lockFd = -1;
    run.path.clear();
}

void RemoveStaleRunFolders(const QString &base)
{
    const int baseFd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0)
        return;
    std::vector<QByteArray> names;
    if (const int listFd = ::dup(baseFd); listFd >= 0) {
        if (DIR *dir = ::fdopendir(listFd)) {
            while (const dirent *e = ::readdir(dir))
                if (IsRunFolderName(QByteArray(e->d_name)))
                    names.emplace_back(e->d_name);
            ::closedir(dir);
        } else {
            ::close(listFd);
        }
    }
    const QString own = [] {
        RunFolder &run = runFolder();
        std::lock_guard lock(run.mutex);
        return run.path;
    }();
    for (const QByteArray &name : names) {
        const int fd = ::openat(baseFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // Ours, made by a run, and no run holds it (a run's own lock is on another open of
        // the folder).
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && JoinPath(base, QFile::decodeName(name)) != own
            && HasRunMark(fd) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            RemoveFolderAt(baseFd, name, fd);
        ::close(fd);
    }
    ::close(baseFd);
}

QString JoinPath(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        return name;
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}
