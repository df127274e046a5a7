// A file a virtual disk reader reads: opened read-only, read with pread.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>

class VirtualFile {
public:
    VirtualFile() = default;
    ~VirtualFile() { Close(); }
    VirtualFile(const VirtualFile &) = delete;
    VirtualFile &operator=(const VirtualFile &) = delete;
    VirtualFile(VirtualFile &&other) noexcept { *this = static_cast<VirtualFile &&>(other); }
    VirtualFile &operator=(VirtualFile &&other) noexcept;

    // Opens path read-only. False when it cannot be opened, is not a regular file or block
    // device, or another program holds a write lock on it.
    bool Open(const QString &path);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Size() const { return size_; }
    const QString &Path() const { return path_; }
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
    QString path_;
};

// The folder of a path, with its final "/"; empty when the path has no "/".
QString FolderOfPath(const QString &path);
// The path names a file that exists (not a folder).
bool FileExists(const QString &path);
