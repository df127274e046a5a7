// A file a virtual disk reader reads: opened read-only, read with pread.
#pragma once
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class VirtualFile {
public:
    VirtualFile() = default;
    ~VirtualFile() { Close(); }
    VirtualFile(const VirtualFile &) = delete;
    VirtualFile &operator=(const VirtualFile &) = delete;
    VirtualFile(VirtualFile &&other) noexcept { *this = static_cast<VirtualFile &&>(other); }
    VirtualFile &operator=(VirtualFile &&other) noexcept;

    // Opens path read-only, without waiting. False when it cannot be opened, is not a regular
    // file or block device (a FIFO, a terminal, a folder), or another program holds a write lock
    // on it.
    bool Open(const QString &path);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Size() const { return size_; }
    const QString &Path() const { return path_; }
    // The file's device and inode numbers while it is open.
    uint64_t Device() const { return device_; }
    uint64_t Inode() const { return inode_; }
    // Reads length bytes at offset: the bytes read (fewer only at the end of the file), or -1.
    int64_t ReadAt(uint64_t offset, void *buffer, size_t length) const;
    // Reads exactly length bytes at offset.
    bool ReadAll(uint64_t offset, void *buffer, size_t length) const
    {
        return ReadAt(offset, buffer, length) == int64_t(length);
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    QString path_;
};

// The files one disk reads from, opened when they are read; only the few used last stay open,
// so that a disk of any number of files reads within a few descriptors. A file is known by the
// identity it had when added: one replaced since fails its reads.
class VirtualFileSet {
public:
    static constexpr size_t kDefaultMaxOpen = 8;
    explicit VirtualFileSet(size_t maxOpen = kDefaultMaxOpen) : maxOpen_(maxOpen < 2 ? 2 : maxOpen) {}

    // Opens path to check it: the index of its file, the same index for every path naming a
    // file already added; -1 when it cannot be opened (VirtualFile::Open).
    int64_t Add(const QString &path);
    size_t Count() const { return entries_.size(); }
    // Every file's path, in the order added.
    QStringList Paths() const;
    // The file, open; null when it cannot be opened again or is no longer the same file. The
    // file stays open at least until the call after the next: the previous file survives one
    // more Get.
    const VirtualFile *Get(size_t index);
    size_t OpenFiles() const { return open_.size(); }
    void Clear();

private:
    struct Entry {
        QString path;
        uint64_t device = 0;
        uint64_t inode = 0;
        std::unique_ptr<VirtualFile> file;
    };
    void MakeRoom();

    size_t maxOpen_;
    std::vector<Entry> entries_;
    std::map<std::pair<uint64_t, uint64_t>, size_t> byIdentity_;
    std::vector<size_t> open_;  // open files, the most recently used last
};

// The path of a file as a list: empty when it is closed.
inline QStringList PathIfOpen(const VirtualFile &file)
{
    return file.IsOpen() ? QStringList{file.Path()} : QStringList();
}

// The folder of a path, with its final "/"; empty when the path has no "/".
QString FolderOfPath(const QString &path);
// The path names a file that exists (not a folder).
bool FileExists(const QString &path);
