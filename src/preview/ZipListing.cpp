/*
 * Lists a ZIP archive's entries by reading only the end of the file and its central directory.
 * OpenArchive checks the local-header signature at offset 0 and reads up to kMaxTail bytes from
 * the end. FindZipCentralDirectory finds the end record in those bytes, following the ZIP64
 * locator when a 32-bit field is saturated, and gives the directory's offset and size. That
 * directory, if no larger than kMaxZipDirectoryBytes, is read whole, and ParseCentralDirectory
 * appends one ZipEntry per record to entries_. SetArchivePath must come first, and OpenArchive
 * never clears entries_; ResetEntries empties both the entries and the path.
 */
#include "preview/ZipListing.h"
#include "engine/ZipRecords.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"

#include <QFile>

namespace {
// The end record, its longest comment and the ZIP64 locator before it.
constexpr size_t kMaxTail = kZipEndRecordBytes + 0xFFFF + kZip64LocatorBytes;

// The field's bytes up to its length or a zero byte inside it.
QByteArray fieldCopy(const uint8_t *p, size_t length)
{
    // Stops at the first zero byte, so a name holding "a", a zero byte and "b" gives "a"; a length
    // of 0 gives an empty array.
    size_t n = 0;
    while (n < length && p[n] != 0)
        ++n;
    return QByteArray(reinterpret_cast<const char *>(p), qsizetype(n));
}

// True only when exactly length bytes came back; a failed seek or a file that ends early gives
// false, and *out may then hold a partial read.
bool readAt(QFile &file, uint64_t offset, uint64_t length, QByteArray *out)
{
    if (!file.seek(qint64(offset)))
        return false;
    *out = file.read(qint64(length));
    return uint64_t(out->size()) == length;
}
} // namespace

QString ZipEntry::NameText() const
{
    // Bit 11 (0x0800) of the general-purpose flags marks a UTF-8 name.
    if (flags & 0x0800)
        return QString::fromUtf8(name);
    return AnsiToQString(name.constData(), size_t(name.size()));
}

void CZipFile::ResetEntries()
{
    entries_.clear();
    path_.clear();
}

uint32_t CZipFile::ReadLittleEndian(const uint8_t *data, size_t size, size_t position, int width)
{
    // Only whole bytes, 1 to 4 of them (width / 8); for example, bytes 01 02 03 04 at width 32
    // give 0x04030201.
    if (width != 8 && width != 16 && width != 24 && width != 32)
        return 0;
    ByteReader r(data, size);
    const uint32_t v = uint32_t(r.uN(position, size_t(width / 8)));
    // A read past size leaves the reader not ok, and the value is then replaced by 0.
    return r.ok() ? v : 0;
}

size_t CZipFile::ParseCentralDirectoryRecord(const uint8_t *data, size_t size, size_t position, ZipEntry *e)
{
    ByteReader all(data, size);
    // min(position, size) keeps the length from wrapping when position lies past the end; the
    // sub-reader then holds no bytes and the header parse fails.
    ByteReader r = all.sub(position, size - std::min(position, size));
    ZipDirectoryHeader h;
    if (!ParseZipDirectoryHeader(r, &h))
        return 0;
    const size_t nameLength = h.nameLength;
    const size_t extraLength = h.extraLength;
    const size_t commentLength = h.commentLength;
    const size_t total = h.Bytes();
    // The fixed header parsed, but the name, extra and comment may still run past data; the whole
    // record must fit before any of them is copied.
    if (!r.has(0, total))
        return 0;
    // Copies only the fixed fields into the entry's base part; the three arrays are filled below.
    static_cast<ZipDirectoryHeader &>(*e) = h;
    // The fixed header is 46 bytes, and the variable fields follow it in the order name, extra,
    // comment.
    e->name = fieldCopy(r.at(46, nameLength), nameLength);
    e->extra = fieldCopy(r.at(46 + nameLength, extraLength), extraLength);
    e->comment = fieldCopy(r.at(46 + nameLength + extraLength, commentLength), commentLength);
    return total;
}

void CZipFile::ParseCentralDirectory(const uint8_t *data, size_t size)
{
    size_t position = 0;
    // Each record advances position by its own length, and 0 ends the walk, so a bad record cannot
    // loop forever.
    while (position < size) {
        auto entry = std::make_unique<ZipEntry>();
        const size_t used = ParseCentralDirectoryRecord(data, size, position, entry.get());
        if (used == 0)
            break;
        entries_.push_back(std::move(entry));
        position += used;
    }
}

bool FindZipCentralDirectory(const uint8_t *tail, size_t tailSize, uint64_t fileSize, ZipDirectoryPlace *place)
{
    // The tail must hold at least one end record, and a tail longer than the file would make
    // tailStart wrap.
    if (tailSize < kZipEndRecordBytes || tailSize > fileSize)
        return false;
    ByteReader r(tail, tailSize);
    const uint64_t tailStart = fileSize - tailSize;
    // The last record whose comment ends at the end of the file; else the last one that fits.
    size_t found = SIZE_MAX;
    ZipEndRecord record, last;
    // pos runs from tailSize - kZipEndRecordBytes down to 0; testing pos-- > 0 visits pos 0
    // without the unsigned counter wrapping. When tailSize equals kZipEndRecordBytes, only pos 0
    // is tried.
    for (size_t pos = tailSize - kZipEndRecordBytes + 1; pos-- > 0;) {
        if (!ParseZipEndRecord(r.sub(pos, tailSize - pos), &last))
            continue;
        // A record whose Bytes() (fixed part plus comment) ends exactly at the tail's end is taken
        // at once. Otherwise the first match seen, which is the last in the file, is kept as the
        // fallback.
        if (pos + last.Bytes() == tailSize) {
            found = pos;
            record = last;
            break;
        }
        if (found == SIZE_MAX) {
            found = pos;
            record = last;
        }
    }
    if (found == SIZE_MAX)
        return false;
    const uint64_t endRecordAt = tailStart + found;
    uint64_t size = record.directoryBytes;
    uint64_t offset = record.directoryOffset;
    uint64_t directoryEnd = endRecordAt;
    Zip64Locator locator;
    // Either 32-bit field at 0xFFFFFFFF points to ZIP64 values, and the locator sits just before
    // the end record, so found must leave room for it. When no locator parses, the 32-bit values
    // are used as they stand.
    if ((size == 0xFFFFFFFF || offset == 0xFFFFFFFF) && found >= kZip64LocatorBytes
        && ParseZip64Locator(r.sub(found - kZip64LocatorBytes, kZip64LocatorBytes), &locator)) {
        // ZIP64: the locator names the ZIP64 end record, which must lie in the tail read.
        const uint64_t recordAt = locator.recordOffset;
        // The ZIP64 record must start inside the tail and end before the locator; the subtraction
        // runs only after recordAt >= tailStart is known. For example, tailStart 1000 and recordAt
        // 1010 give at 10, which needs 10 + kZip64EndRecordBytes <= found - kZip64LocatorBytes.
        if (recordAt < tailStart || recordAt - tailStart + kZip64EndRecordBytes > found - kZip64LocatorBytes)
            return false;
        const size_t at = size_t(recordAt - tailStart);
        Zip64EndRecord zip64;
        if (!ParseZip64EndRecord(r.sub(at, tailSize - at), &zip64))
            return false;
        size = zip64.directoryBytes;
        offset = zip64.directoryOffset;
        // With ZIP64 the directory must end before the ZIP64 record rather than the classic one.
        directoryEnd = recordAt;
    }
    // The directory must lie wholly before the record that names it. Testing size > end - offset
    // after offset <= end avoids overflowing offset + size; r.ok() rejects any read on the reader
    // that went out of range.
    if (!r.ok() || offset > directoryEnd || size > directoryEnd - offset)
        return false;
    place->offset = offset;
    place->size = size;
    return true;
}

int CZipFile::OpenArchive()
{
    if (path_.isEmpty())
        return 1;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const uint64_t fileSize = uint64_t(file.size());
    QByteArray head;
    if (fileSize < 4 || !readAt(file, 0, 4, &head)
        || CZipFile::ReadLittleEndian(reinterpret_cast<const uint8_t *>(head.constData()), 4, 0, 32)
               != kZipLocalHeaderSignature)
        return 2;
    // A file smaller than kMaxTail is read whole as its tail.
    const uint64_t tailSize = std::min<uint64_t>(fileSize, kMaxTail);
    QByteArray tail;
    if (!readAt(file, fileSize - tailSize, tailSize, &tail))
        return 2;
    ZipDirectoryPlace place;
    // A directory larger than kMaxZipDirectoryBytes counts as not an archive (2) instead of being
    // read.
    if (!FindZipCentralDirectory(reinterpret_cast<const uint8_t *>(tail.constData()), size_t(tail.size()), fileSize,
                                 &place)
        || place.size > kMaxZipDirectoryBytes)
        return 2;
    QByteArray directory;
    if (!readAt(file, place.offset, place.size, &directory))
        return 2;
    // A record that fails to parse ends the walk, but the open still returns 0 with the entries
    // parsed before it.
    ParseCentralDirectory(reinterpret_cast<const uint8_t *>(directory.constData()), size_t(directory.size()));
    return 0;
}
