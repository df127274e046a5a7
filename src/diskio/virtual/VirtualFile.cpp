/*
 * Wraps a read-only descriptor of an image file or block device together with its size and
 * identity (device and inode), and keeps a set of such files with a cap on how many descriptors
 * are open at once. Open refuses a file whose size cannot be found or on which another open file
 * holds a write lock. ReadAt loops over pread, retrying on interruption and stopping at end of
 * file. VirtualFileSet keeps each added file as an entry, with no two entries for the same
 * identity, and keeps the open entries in least-recently-used order. Get reopens a closed entry by
 * its path and refuses it if its identity has changed, and MakeRoom closes the oldest open file
 * before another opens.
 */
#include "diskio/virtual/VirtualFile.h"
#include "diskio/FileSource.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another open file description holds a write lock somewhere in the file: the file is in use
// for writing, as a file shared for reading only would refuse to open.
bool LockedForWriting(int fd)
{
    // Asks about open file description locks first. A probe with F_RDLCK over the whole file
    // (l_len 0 runs to end of file) conflicts only with write locks, so only those are reported.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK)
        return true;
    // Classic POSIX record locks over the whole file; F_GETLK does not report locks that this
    // process holds.
    struct flock posix {};
    posix.l_type = F_RDLCK;
    posix.l_whence = SEEK_SET;
    return ::fcntl(fd, F_GETLK, &posix) == 0 && posix.l_type != F_UNLCK;
}

}  // namespace

VirtualFile &VirtualFile::operator=(VirtualFile &&other) noexcept
{
    // The moved-from object is left with no descriptor and size 0, so its Close does nothing.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        size_ = other.size_;
        device_ = other.device_;
        inode_ = other.inode_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
        other.size_ = 0;
    }
    return *this;
}

bool VirtualFile::Open(const QString &path)
{
    Close();
    struct stat st {};
    const int fd = OpenSourceFile(path, &st);
    if (fd < 0)
        return false;
    uint64_t size = 0;
    bool usable = true;
    // A regular file's size comes from stat; for anything else, such as a block device, the kernel
    // is asked for the size in bytes.
    if (S_ISREG(st.st_mode))
        size = uint64_t(st.st_size);
    else
        usable = ::ioctl(fd, BLKGETSIZE64, &size) == 0;
    // Close has already run, so a refused file leaves this object closed.
    if (!usable || LockedForWriting(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = size;
    device_ = uint64_t(st.st_dev);
    inode_ = uint64_t(st.st_ino);
    path_ = path;
    return true;
}

void VirtualFile::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    size_ = 0;
    device_ = inode_ = 0;
    path_.clear();
}

int64_t VirtualFile::ReadAt(uint64_t offset, void *buffer, size_t length) const
{
    // Refuses ranges whose end would pass INT64_MAX, so off_t and the int64_t result cannot
    // overflow.
    if (fd_ < 0 || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset)
        return -1;
    char *dst = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t r = ::pread(fd_, dst + done, length - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // At end of file the count comes back short rather than as an error; callers compare it
        // with length.
        if (r == 0)
            break;
        done += size_t(r);
    }
    return int64_t(done);
}

int64_t VirtualFileSet::Add(const QString &path)
{
    auto file = std::make_unique<VirtualFile>();
    if (!file->Open(path))
        return -1;
    const std::pair<uint64_t, uint64_t> identity{file->Device(), file->Inode()};
    // The same file reached through another path returns the existing index, and the newly opened
    // object is dropped.
    if (auto it = byIdentity_.find(identity); it != byIdentity_.end())
        return int64_t(it->second);
    // Makes room before the new index joins open_.
    MakeRoom();
    const size_t index = entries_.size();
    Entry e;
    e.path = path;
    e.device = identity.first;
    e.inode = identity.second;
    e.file = std::move(file);
    entries_.push_back(std::move(e));
    byIdentity_.emplace(identity, index);
    open_.push_back(index);
    return int64_t(index);
}

void VirtualFileSet::MakeRoom()
{
    // The least recently used file closes before another opens, so that the descriptors stay few.
    if (open_.size() >= maxOpen_) {
        // open_.front() is the least recently used entry, since Get moves each used index to the
        // back.
        entries_[open_.front()].file->Close();
        open_.erase(open_.begin());
    }
}

QStringList VirtualFileSet::Paths() const
{
    QStringList paths;
    for (const Entry &e : entries_)
        paths << e.path;
    return paths;
}

const VirtualFile *VirtualFileSet::Get(size_t index)
{
    if (index >= entries_.size())
        return nullptr;
    Entry &e = entries_[index];
    if (e.file->IsOpen()) {
        // Moves the index to the back: with open_ {2,5,7}, Get(5) leaves {2,7,5}.
        const auto at = std::find(open_.begin(), open_.end(), index);
        if (at + 1 != open_.end())
            std::rotate(at, at + 1, open_.end());
        return e.file.get();
    }
    MakeRoom();
    if (!e.file->Open(e.path))
        return nullptr;
    // If the path now names another file, it is refused rather than read as the old one.
    if (e.file->Device() != e.device || e.file->Inode() != e.inode) {
        e.file->Close();
        return nullptr;
    }
    open_.push_back(index);
    return e.file.get();
}

void VirtualFileSet::Clear()
{
    // Indices handed out earlier now yield null from Get.
    entries_.clear();
    byIdentity_.clear();
    open_.clear();
}

QString FolderOfPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // Keeps the trailing slash: "a/b/c.vhd" gives "a/b/", and a path without a slash gives an
    // empty string.
    return slash < 0 ? QString() : path.left(slash + 1);
}

bool FileExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // A directory does not count as a file.
    return info.exists() && !info.isDir();
}
