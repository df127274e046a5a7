#include "preview/ZipListing.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"

#include <QFile>

namespace {
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kDirectoryHeader = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxTail = kEndRecordSize + 0xFFFF + 20;   // record, longest comment, ZIP64 locator

// The field's bytes up to its length or a zero byte inside it.
QByteArray fieldCopy(const uint8_t *p, size_t length)
{
    size_t n = 0;
    while (n < length && p[n] != 0)
        ++n;
    return QByteArray(reinterpret_cast<const char *>(p), qsizetype(n));
}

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
    if (width != 8 && width != 16 && width != 24 && width != 32)
        return 0;
    ByteReader r(data, size);
    const uint32_t v = uint32_t(r.uN(position, size_t(width / 8)));
    return r.ok() ? v : 0;
}

size_t CZipFile::ParseCentralDirectoryRecord(const uint8_t *data, size_t size, size_t position, ZipEntry *e)
{
    ByteReader all(data, size);
    ByteReader r = all.sub(position, size - std::min(position, size));
    if (r.u32(0) != kDirectoryHeader || !r.has(0, 46))
        return 0;
    const size_t nameLength = r.u16(28);
    const size_t extraLength = r.u16(30);
    const size_t commentLength = r.u16(32);
    const size_t total = 46 + nameLength + extraLength + commentLength;
    if (!r.has(0, total))
        return 0;
    e->signature = r.u32(0);
    e->versionMadeBy = r.u16(4);
    e->versionNeeded = r.u16(6);
    e->flags = r.u16(8);
    e->method = r.u16(10);
    e->modifiedTime = r.u16(12);
    e->modifiedDate = r.u16(14);
    e->crc32 = r.u32(16);
    e->compressedSize = r.u32(20);
    e->uncompressedSize = r.u32(24);
    e->nameLength = uint16_t(nameLength);
    e->extraLength = uint16_t(extraLength);
    e->commentLength = uint16_t(commentLength);
    e->diskNumber = r.u16(34);
    e->internalAttributes = r.u16(36);
    e->externalAttributes = r.u32(38);
    e->localHeaderOffset = r.u32(42);
    e->name = fieldCopy(r.at(46, nameLength), nameLength);
    e->extra = fieldCopy(r.at(46 + nameLength, extraLength), extraLength);
    e->comment = fieldCopy(r.at(46 + nameLength + extraLength, commentLength), commentLength);
    return total;
}

void CZipFile::ParseCentralDirectory(const uint8_t *data, size_t size)
{
    size_t position = 0;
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
    if (tailSize < kEndRecordSize || tailSize > fileSize)
        return false;
    ByteReader r(tail, tailSize);
    const uint64_t tailStart = fileSize - tailSize;
    // The last record whose comment ends at the end of the file; else the last one that fits.
    size_t found = SIZE_MAX;
    for (size_t pos = tailSize - kEndRecordSize + 1; pos-- > 0;) {
        if (r.u32(pos) != kEndRecord)
            continue;
        if (pos + kEndRecordSize + r.u16(pos + 20) == tailSize) {
            found = pos;
            break;
        }
        if (found == SIZE_MAX)
            found = pos;
    }
    if (found == SIZE_MAX)
        return false;
    const uint64_t endRecordAt = tailStart + found;
    uint64_t size = r.u32(found + 12);
    uint64_t offset = r.u32(found + 16);
    uint64_t directoryEnd = endRecordAt;
    if ((size == 0xFFFFFFFF || offset == 0xFFFFFFFF) && found >= 20 && r.u32(found - 20) == kZip64Locator) {
        // ZIP64: the locator names the ZIP64 end record, which must lie in the tail read.
        const uint64_t recordAt = r.u64(found - 20 + 8);
        if (recordAt < tailStart || recordAt - tailStart + 56 > found - 20)
            return false;
        const size_t at = size_t(recordAt - tailStart);
        if (r.u32(at) != kZip64EndRecord)
            return false;
        size = r.u64(at + 40);
        offset = r.u64(at + 48);
        directoryEnd = recordAt;
    }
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
        || CZipFile::ReadLittleEndian(reinterpret_cast<const uint8_t *>(head.constData()), 4, 0, 32) != kLocalHeader)
        return 2;
    const uint64_t tailSize = std::min<uint64_t>(fileSize, kMaxTail);
    QByteArray tail;
    if (!readAt(file, fileSize - tailSize, tailSize, &tail))
        return 2;
    ZipDirectoryPlace place;
    if (!FindZipCentralDirectory(reinterpret_cast<const uint8_t *>(tail.constData()), size_t(tail.size()), fileSize,
                                 &place)
        || place.size > kMaxZipDirectoryBytes)
        return 2;
    QByteArray directory;
    if (!readAt(file, place.offset, place.size, &directory))
        return 2;
    ParseCentralDirectory(reinterpret_cast<const uint8_t *>(directory.constData()), size_t(directory.size()));
    return 0;
}
