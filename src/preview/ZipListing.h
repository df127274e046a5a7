// The entries of a ZIP archive, read from its central directory: the end-of-central-directory
// record at the end of the file (or its ZIP64 form) gives the directory's place and size, and
// only the directory is read into memory.
#pragma once
#include "engine/ZipRecords.h"
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One central-directory file header: its fixed fields as the record parser gives them, then
// copies of the name, extra field and comment (each up to its length or a zero byte inside it).
struct ZipEntry : ZipDirectoryHeader {
    QByteArray name;
    QByteArray extra;
    QByteArray comment;

    // The name as text: UTF-8 when the entry says so (flag bit 11), else the ANSI code page.
    QString NameText() const;
};

// Longest central directory read into memory.
inline constexpr uint64_t kMaxZipDirectoryBytes = uint64_t(64) << 20;

class CZipFile {
public:
    virtual ~CZipFile() = default;
    void SetArchivePath(const QString &path) { path_ = path; }
    // Deletes the entries and empties the path.
    void ResetEntries();
    // 0 listed, 1 the file cannot be opened, 2 not a ZIP archive (no local header at its start,
    // no usable end-of-central-directory record, or a directory out of bounds or too large).
    int OpenArchive();
    // Parses the central-directory records one after another from the start of data; the walk
    // ends at the first position without the signature or with a record that does not fit.
    void ParseCentralDirectory(const uint8_t *data, size_t size);
    // Bytes the record at position takes (46 + name + extra + comment), or 0 when there is no
    // record there or it runs past the end of data.
    static size_t ParseCentralDirectoryRecord(const uint8_t *data, size_t size, size_t position, ZipEntry *entry);
    // Least significant byte first; width 8, 16, 24 or 32 bits; 0 for any other width or a
    // value past the end.
    static uint32_t ReadLittleEndian(const uint8_t *data, size_t size, size_t position, int width);
    size_t GetEntryCount() const { return entries_.size(); }
    const ZipEntry *GetEntry(size_t index) const { return index < entries_.size() ? entries_[index].get() : nullptr; }

private:
    QString path_;
    std::vector<std::unique_ptr<ZipEntry>> entries_;
};

// Where the central directory lies, from the last bytes of an archive of fileSize bytes
// (tail holds the file's final tailSize bytes). False when no consistent record is found.
struct ZipDirectoryPlace {
    uint64_t offset = 0;
    uint64_t size = 0;
};
bool FindZipCentralDirectory(const uint8_t *tail, size_t tailSize, uint64_t fileSize, ZipDirectoryPlace *place);
