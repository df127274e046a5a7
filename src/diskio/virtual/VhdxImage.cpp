/*
 * Opens a VHDX image read-only and maps its 512-byte sectors onto its own file or onto its
 * parent's. Open reads the file identifier and picks one of the two headers. It then parses the
 * region table to locate the block table and metadata, reads the metadata items and checks the
 * geometry they give; bat_ then reads the block table lazily in pieces. A differencing image opens
 * its parent through OpenParent, which accepts it only when its data write GUID matches the stored
 * linkage and its disk size matches. Read gives ReadMapped a lambda that turns each offset into
 * file data, zeros or a parent read, with SectorBit and its one-piece bitmap cache handling partly
 * present blocks.
 */
#include "diskio/virtual/VhdxImage.h"

#include "diskio/virtual/BackingDisk.h"
#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QFileInfo>
#include <QtEndian>
#include <bit>
#include <cstring>
#include <new>

namespace {

using Guid = uint8_t[16];

// GUIDs as stored: the first three fields little-endian.
constexpr Guid kBatRegion = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                             0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr Guid kMetadataRegion = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                  0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr Guid kFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                  0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr Guid kVirtualDiskSize = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                   0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
constexpr Guid kVirtualDiskId = {0xAB, 0x12, 0xCA, 0xBE, 0xE6, 0xB2, 0x23, 0x45,
                                 0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46};
constexpr Guid kLogicalSectorSize = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                     0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};
constexpr Guid kPhysicalSectorSize = {0xC7, 0x48, 0xA3, 0xCD, 0x5D, 0x44, 0x71, 0x44,
                                      0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56};
constexpr Guid kParentLocator = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                 0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

// The locator type of a VHDX parent.
constexpr Guid kVhdxLocatorType = {0xB7, 0xEF, 0x4A, 0xB0, 0x9E, 0xD1, 0x81, 0x4A,
                                   0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13};

// Upper bound on the region table's entry count; with 32-byte entries from offset 16, the loop
// touches at most 16 + 32 × 2047 = 65,520 bytes.
constexpr uint32_t kMaxRegions = 2047;
// The parent locator's fixed header, followed by count key/value entries of kLocatorEntryBytes
// each.
constexpr uint32_t kLocatorHeaderBytes = 20;
constexpr uint32_t kLocatorEntryBytes = 12;
// A sector bitmap block, and the piece of it read at once.
constexpr uint64_t kBitmapBlockBytes = uint64_t(1) << 20;
// A piece of 4,096 bytes holds the bits of 32,768 sectors.
constexpr size_t kBitmapPieceBytes = 4096;
constexpr uint32_t kMaxMetadataItems = 2047;
// Block sizes ComputeVhdxGeometry accepts: powers of two from 1 MiB to 256 MiB.
constexpr uint32_t kMinBlock = uint32_t(1) << 20;
constexpr uint32_t kMaxBlock = uint32_t(1) << 28;

// True only for a non-null pointer whose 16 bytes equal want; a null guid never matches.
bool Is(const uint8_t *guid, const Guid &want)
{
    return guid && std::memcmp(guid, want, 16) == 0;
}

// True when the reader can give length bytes at offset 0 and they equal text; shorter data fails.
bool Signature(ByteReader &r, const char *text, size_t length)
{
    const uint8_t *at = r.at(0, length);
    return at && std::memcmp(at, text, length) == 0;
}

}  // namespace

// Returns a default header, not valid, when the signature or the kept bytes are missing. Otherwise
// it reads the sequence, the log fields and the data write GUID and copies the kept bytes. The
// header is marked valid only when every read stayed in range and the version at offset 66 is 1.
VhdxHeader ParseVhdxHeader(const uint8_t *data, size_t size)
{
    ByteReader r(data, size);
    VhdxHeader h;
    if (!Signature(r, "head", 4) || !r.has(0, sizeof h.kept))
        return h;
    h.sequence = r.u64(8);
    const uint16_t version = r.u16(66);
    h.logLength = r.u32(68);
    h.logOffset = r.u64(72);
    r.bytes(32, 16, h.dataWriteGuid);
    r.bytes(0, sizeof h.kept, h.kept);
    h.valid = r.ok() && version == 1;
    return h;
}

// Formats a stored GUID as upper-case braced text: the first 4, 2 and 2 bytes through the reader's
// u32 and u16, zero-padded to 8, 4 and 4 hex digits, then bytes 8–9 and 10–15 as raw hex.
// OpenParent compares this text with a locator's linkage.
QString VhdxGuidText(const uint8_t guid[16])
{
    ByteReader r(guid, 16);
    return QStringLiteral("{%1-%2-%3-%4-%5}")
        .arg(r.u32(0), 8, 16, QLatin1Char('0'))
        .arg(r.u16(4), 4, 16, QLatin1Char('0'))
        .arg(r.u16(6), 4, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(guid) + 8, 2).toHex()),
             QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(guid) + 10, 6).toHex()))
        .toUpper();
}

// An empty linkage never matches; otherwise surrounding whitespace is dropped and case is ignored,
// so a lower-case linkage still matches VhdxGuidText's upper-case result.
bool VhdxLinkageNames(const QString &linkage, const QString &guidText)
{
    return !linkage.isEmpty() && linkage.trimmed().compare(guidText, Qt::CaseInsensitive) == 0;
}

// Of two valid headers the higher sequence wins; with equal sequences the first is used, but only
// when their kept bytes agree, else the image is unusable. With one valid header that one is used;
// with none the image is unusable.
int PickVhdxHeader(const VhdxHeader &first, const VhdxHeader &second, VhdxHeader *current)
{
    if (first.valid && second.valid) {
        if (first.sequence == second.sequence) {
            if (std::memcmp(first.kept, second.kept, sizeof first.kept) != 0)
                return VirtualUnusable;
            *current = first;
        } else {
            *current = first.sequence > second.sequence ? first : second;
        }
        return VirtualOpened;
    }
    if (!first.valid && !second.valid)
        return VirtualUnusable;
    *current = first.valid ? first : second;
    return VirtualOpened;
}

// Walks count 32-byte entries from offset 16. It keeps the block table and metadata regions, each
// required exactly once and lying inside the file. An unknown region is ignored unless bit 0 of
// its flags is set, which refuses the image.
int ParseVhdxRegionTable(const uint8_t *data, size_t size, uint64_t fileSize, VhdxRegions *regions)
{
    ByteReader r(data, size);
    if (!Signature(r, "regi", 4))
        return VirtualUnusable;
    const uint32_t count = r.u32(8);
    if (!r.ok() || count > kMaxRegions)
        return VirtualUnusable;
    VhdxRegions out;
    bool bat = false, metadata = false;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 16 + 32 * size_t(i);
        const uint8_t *guid = r.at(at, 16);
        const uint64_t offset = r.u64(at + 16);
        const uint32_t length = r.u32(at + 24);
        const uint32_t flags = r.u32(at + 28);
        if (!r.ok())
            return VirtualUnusable;
        // The offset is checked before fileSize - offset is taken, so nothing wraps; with fileSize
        // 1,000, offset 900 and length 200, 200 > 100 fails.
        const bool inside = offset <= fileSize && length <= fileSize - offset;
        if (Is(guid, kBatRegion)) {
            if (bat || !inside)
                return VirtualUnusable;
            bat = true;
            out.batOffset = offset;
            out.batLength = length;
        } else if (Is(guid, kMetadataRegion)) {
            if (metadata || !inside)
                return VirtualUnusable;
            metadata = true;
            out.metadataOffset = offset;
            out.metadataLength = length;
        } else if (flags & 1) {
            return VirtualUnusable;
        }
    }
    if (!bat || !metadata)
        return VirtualUnusable;
    *regions = out;
    return VirtualOpened;
}

// Matches each 32-byte entry from offset 32 against the known items; an unknown item with flag bit
// 2 set refuses the image, other unknown items are skipped. A known item may appear only once,
// with at least its minimum length, inside regionLength; all but the parent locator are required.
// The virtual disk id is only checked, never stored.
int ParseVhdxMetadataTable(const uint8_t *data, size_t size, uint32_t regionLength, VhdxMetadataItems *items)
{
    ByteReader r(data, size);
    if (!Signature(r, "metadata", 8))
        return VirtualUnusable;
    const uint16_t count = r.u16(10);
    if (!r.ok() || count > kMaxMetadataItems)
        return VirtualUnusable;
    VhdxMetadataItems out;
    // One row per known item: where its offset goes (null when only presence is checked), its
    // smallest length, whether it may be absent, where its length goes, and whether it was already
    // seen.
    struct Known {
        const Guid *guid;
        uint32_t *offset;
        uint32_t minLength;
        bool optional = false;
        uint32_t *length = nullptr;
        bool seen = false;
    } known[] = {
        {&kFileParameters, &out.fileParameters, 8},
        {&kVirtualDiskSize, &out.virtualDiskSize, 8},
        {&kVirtualDiskId, nullptr, 16},
        {&kLogicalSectorSize, &out.logicalSectorSize, 4},
        {&kPhysicalSectorSize, &out.physicalSectorSize, 4},
        {&kParentLocator, &out.parentLocator, kLocatorHeaderBytes, true, &out.parentLocatorLength},
    };
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 32 + 32 * size_t(i);
        const uint8_t *guid = r.at(at, 16);
        const uint32_t offset = r.u32(at + 16);
        const uint32_t length = r.u32(at + 20);
        const uint32_t flags = r.u32(at + 24);
        if (!r.ok())
            return VirtualUnusable;
        Known *item = nullptr;
        for (Known &k : known)
            if (Is(guid, *k.guid))
                item = &k;
        if (!item) {
            if (flags & 4)
                return VirtualUnusable;
            continue;
        }
        // Each known item once, its value inside the region.
        if (item->seen || length < item->minLength || offset > regionLength || length > regionLength - offset)
            return VirtualUnusable;
        item->seen = true;
        if (item->offset)
            *item->offset = offset;
        if (item->length)
            *item->length = length;
    }
    for (const Known &k : known)
        if (!k.seen && !k.optional)
            return VirtualUnusable;
    *items = out;
    return VirtualOpened;
}

// Reads the type at offset 0 and the entry count at 18, then count 12-byte entries from offset 20.
// Each entry gives the offsets and byte lengths of a key and a value within the locator data. Keys
// and values are read as little-endian UTF-16. The five known keys fill their fields, others are
// ignored, and a repeated key overwrites the earlier value.
int ParseVhdxParentLocator(const uint8_t *data, size_t size, VhdxParentLocator *locator)
{
    ByteReader r(data, size);
    const uint8_t *type = r.at(0, 16);
    const uint16_t count = r.u16(18);
    // r.ok() is tested first, so size is at least 20 when the subtraction runs; 80 bytes allow at
    // most (80 − 20) / 12 = 5 entries.
    if (!r.ok() || !Is(type, kVhdxLocatorType) || count > (size - kLocatorHeaderBytes) / kLocatorEntryBytes)
        return VirtualUnusable;
    // Builds bytes/2 code units from little-endian byte pairs; odd lengths are refused before it
    // is called.
    auto text = [](const uint8_t *at, uint16_t bytes) {
        QString s(bytes / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < s.size(); ++i)
            s[i] = QChar(char16_t(at[2 * i] | at[2 * i + 1] << 8));
        return s;
    };
    VhdxParentLocator out;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = kLocatorHeaderBytes + kLocatorEntryBytes * size_t(i);
        const uint32_t keyOffset = r.u32(at), valueOffset = r.u32(at + 4);
        const uint16_t keyLength = r.u16(at + 8), valueLength = r.u16(at + 10);
        const uint8_t *key = r.at(keyOffset, keyLength);
        const uint8_t *value = r.at(valueOffset, valueLength);
        // A key or value outside the data makes r.ok() false and refuses the locator.
        if (!r.ok() || keyLength % 2 || valueLength % 2)
            return VirtualUnusable;
        const QString k = text(key, keyLength);
        QString *slot = k == QLatin1String("relative_path")         ? &out.relativePath
                        : k == QLatin1String("volume_path")         ? &out.volumePath
                        : k == QLatin1String("absolute_win32_path") ? &out.absolutePath
                        : k == QLatin1String("parent_linkage")      ? &out.parentLinkage
                        : k == QLatin1String("parent_linkage2")     ? &out.parentLinkage2
                                                                     : nullptr;
        if (slot)
            *slot = text(value, valueLength);
    }
    *locator = out;
    return VirtualOpened;
}

// Checks the block size, a logical sector size of 512 and a non-zero disk size that fits in int64,
// then derives the geometry. chunkRatio is how many data blocks one sector bitmap block covers:
// with 32 MiB blocks, 2^23 × 512 / 2^25 = 128. The block table places one bitmap entry after every
// chunkRatio data entries.
int ComputeVhdxGeometry(const uint8_t fileParameters[8], uint64_t diskBytes, uint32_t logicalSectorSize,
                        uint32_t batLength, VhdxGeometry *geometry)
{
    ByteReader r(fileParameters, 8);
    const uint32_t blockSize = r.u32(0);
    const uint32_t flags = r.u32(4);
    if (!std::has_single_bit(blockSize) || blockSize < kMinBlock || blockSize > kMaxBlock)
        return VirtualUnusable;
    // 4,096-byte logical sectors would need the 512-byte sector numbers mapped onto them.
    if (logicalSectorSize != 512)
        return VirtualUnusable;
    if (diskBytes == 0 || diskBytes > uint64_t(INT64_MAX))
        return VirtualUnusable;
    VhdxGeometry g;
    g.diskBytes = diskBytes;
    g.blockSize = blockSize;
    g.logicalSectorSize = logicalSectorSize;
    g.chunkRatio = (uint64_t(1) << 23) * logicalSectorSize / blockSize;
    // Rounds up: a 100 MiB disk in 32 MiB blocks gives 3 + 1 = 4 data blocks.
    g.dataBlocks = diskBytes / blockSize + (diskBytes % blockSize != 0);
    g.differencing = (flags & 2) != 0;
    // A differencing table covers whole chunks, each with its bitmap entry; otherwise only the
    // bitmap entries between data entries count. With 300 data blocks and ratio 128 that is 3 ×
    // 129 = 387, or 300 + 299 / 128 = 302. dataBlocks is at least 1, so dataBlocks − 1 cannot
    // wrap.
    g.batEntries = g.differencing ? (g.dataBlocks + g.chunkRatio - 1) / g.chunkRatio * (g.chunkRatio + 1)
                                  : g.dataBlocks + (g.dataBlocks - 1) / g.chunkRatio;
    // The block table region must hold 8 bytes for each needed entry.
    if (batLength / 8 < g.batEntries)
        return VirtualUnusable;
    *geometry = g;
    return VirtualOpened;
}

// Closes anything open first. Returns VirtualCannotOpen when the file will not open and
// VirtualNotThisFormat without the identifier. A later failure returns VirtualUnusable or the
// parent's code, and closes the file again.
int VhdxImage::Open(const QString &path)
{
    Close();
    refusal_.clear();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    char ident[10] = {};
    if (!file_.ReadAll(0, ident, sizeof ident) || std::memcmp(ident, "vhdxfile", 8) != 0) {
        Close();
        return VirtualNotThisFormat;
    }
    // Each refusal after this point closes the file and resets state before returning
    // VirtualUnusable.
    auto refuse = [&] {
        Close();
        return int(VirtualUnusable);
    };
    try {
        std::vector<uint8_t> buf(kVhdxTableBytes);
        VhdxHeader headers[2];
        // A short or failed read gives a header that is not valid rather than an error, so
        // PickVhdxHeader can still use the other one.
        for (int i = 0; i < 2; ++i) {
            const int64_t got = file_.ReadAt(kVhdxHeaderOffsets[i], buf.data(), kVhdxHeaderBytes);
            headers[i] = ParseVhdxHeader(buf.data(), got > 0 ? size_t(got) : 0);
        }
        VhdxHeader current;
        if (PickVhdxHeader(headers[0], headers[1], &current) != VirtualOpened)
            return refuse();
        int64_t got = file_.ReadAt(kVhdxRegionTableOffset, buf.data(), buf.size());
        VhdxRegions regions;
        if (ParseVhdxRegionTable(buf.data(), got > 0 ? size_t(got) : 0, file_.Size(), &regions) != VirtualOpened)
            return refuse();
        // Reads at most one table buffer of the metadata region; item values are still checked
        // against the full region length.
        got = file_.ReadAt(regions.metadataOffset, buf.data(), std::min<size_t>(buf.size(), regions.metadataLength));
        VhdxMetadataItems items;
        if (ParseVhdxMetadataTable(buf.data(), got > 0 ? size_t(got) : 0, regions.metadataLength, &items)
            != VirtualOpened)
            return refuse();
        uint8_t parameters[8], size[8], logical[4], physical[4];
        // Metadata item offsets are relative to the start of the metadata region.
        const uint64_t base = regions.metadataOffset;
        if (!file_.ReadAll(base + items.fileParameters, parameters, 8) || !file_.ReadAll(base + items.virtualDiskSize, size, 8)
            || !file_.ReadAll(base + items.logicalSectorSize, logical, 4)
            || !file_.ReadAll(base + items.physicalSectorSize, physical, 4))
            return refuse();
        VhdxGeometry g;
        if (ComputeVhdxGeometry(parameters, qFromLittleEndian<quint64>(size), qFromLittleEndian<quint32>(logical),
                                regions.batLength, &g)
            != VirtualOpened)
            return refuse();
        // Only the entries the disk's size needs, read in pieces when asked for.
        const uint64_t batOffset = regions.batOffset;
        // The loader reads count 8-byte entries starting at entry first and converts them from
        // little-endian in place; a short read reports failure.
        bat_.Reset(g.batEntries, [this, batOffset](uint64_t first, size_t count, std::vector<uint64_t> &e) {
            if (!file_.ReadAll(batOffset + first * 8, e.data(), count * 8))
                return false;
            for (size_t i = 0; i < count; ++i)
                e[i] = qFromLittleEndian(e[i]);
            return true;
        });
        // Set before OpenParent, which compares the parent's disk size with geometry_.diskBytes.
        geometry_ = g;
        dataWriteGuid_ = VhdxGuidText(current.dataWriteGuid);
        // A differencing image whose parent is refused is closed, so an open differencing image
        // always has parent_.
        if (g.differencing) {
            if (items.parentLocator == 0) {
                refusal_ = QStringLiteral("The differencing file %1 names no parent.").arg(path);
                return refuse();
            }
            const int parent = OpenParent(base + items.parentLocator, items.parentLocatorLength);
            if (parent != VirtualOpened) {
                Close();
                return parent;
            }
        }
    } catch (const std::bad_alloc &) {
        // An allocation failure anywhere in the block is refused like damaged data.
        return refuse();
    }
    return VirtualOpened;
}

// Reads at most kVhdxTableBytes of the locator and finds the parent file. It opens the file
// through OpenBackingDisk and keeps it only when it is a VHDX whose data write GUID matches either
// linkage and whose disk size equals this one's. Each refusal passes Refuse a message naming the
// files.
int VhdxImage::OpenParent(uint64_t offset, uint32_t length)
{
    const QString child = file_.Path();
    std::vector<uint8_t> value(std::min<uint32_t>(length, kVhdxTableBytes));
    VhdxParentLocator locator;
    if (!file_.ReadAll(offset, value.data(), value.size())
        || ParseVhdxParentLocator(value.data(), value.size(), &locator) != VirtualOpened)
        return Refuse(VirtualUnusable, QStringLiteral("The parent locator of %1 is damaged.").arg(child));
    // The relative path first, then the absolute ones; Windows separators read as "/". When none
    // is there, the parent's file name in the child's folder.
    QString first;
    QString found;
    // For each name in turn, its path through BackingFilePath is tested and then its last part
    // beside the child; the first existing file wins. first keeps the first candidate, for the
    // message when nothing exists.
    for (QString name : {locator.relativePath, locator.absolutePath, locator.volumePath}) {
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (name.startsWith(QLatin1String("./")))
            name.remove(0, 2);
        if (name.isEmpty())
            continue;
        const QString path = BackingFilePath(name, child);
        if (first.isEmpty())
            first = path;
        if (found.isEmpty() && QFileInfo(path).isFile())
            found = path;
        // lastIndexOf gives -1 without a slash, so mid(0) keeps the whole name.
        const QString beside = BackingFilePath(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1), child);
        if (found.isEmpty() && QFileInfo(beside).isFile())
            found = beside;
    }
    if (first.isEmpty())
        return Refuse(VirtualUnusable, QStringLiteral("The parent locator of %1 names no file.").arg(child));
    // Parents are files: a name that leads to nothing else is not opened.
    if (found.isEmpty())
        return Refuse(VirtualUnusable, QStringLiteral("The parent file %1 of %2 cannot be found.").arg(first, child));
    QString message;
    parent_ = OpenBackingDisk(file_, found, QStringLiteral("vhdx"), &message);
    // OpenBackingDisk may yield a reader of another format; only a VhdxImage is kept, since the
    // checks below need its data write GUID.
    if (parent_ && !dynamic_cast<VhdxImage *>(parent_.get())) {
        parent_.reset();
        message = QStringLiteral("The parent file %1 of %2 is no VHDX file.").arg(found, child);
    }
    if (!parent_)
        return Refuse(VirtualUnusable, message);
    // The parent is the disk the child was made from: its data write GUID is the linkage, its
    // size the child's.
    const auto *vhdx = static_cast<const VhdxImage *>(parent_.get());
    // Without parent_linkage the parent cannot be matched and is refused; parent_linkage2 is only
    // a second text to match.
    if (locator.parentLinkage.isEmpty())
        message = QStringLiteral("The parent locator of %1 holds no parent linkage to check its parent file %2 by.")
                      .arg(child, found);
    else if (!VhdxLinkageNames(locator.parentLinkage, vhdx->DataWriteGuid())
             && !VhdxLinkageNames(locator.parentLinkage2, vhdx->DataWriteGuid()))
        message = QStringLiteral("The parent file %1 of %2 is not the disk it was made from: its data write GUID %3 "
                                 "is not the parent linkage %4.")
                      .arg(found, child, vhdx->DataWriteGuid(), locator.parentLinkage.trimmed());
    else if (vhdx->DiskBytes() != geometry_.diskBytes)
        message = QStringLiteral("The parent file %1 of %2 holds a disk of %3 bytes, the differencing file one of %4 bytes.")
                      .arg(found, child).arg(vhdx->DiskBytes()).arg(geometry_.diskBytes);
    else
        return VirtualOpened;
    // Dropped so that a refused parent is never read.
    parent_.reset();
    return Refuse(VirtualUnusable, message);
}

// The child's path first, then its parent's chain, and the chain only while this image is open.
QStringList VhdxImage::Files() const
{
    QStringList files = PathIfOpen(file_);
    if (parent_ && IsOpen())
        files << parent_->Files();
    return files;
}

// Reads the bit of sector in its chunk's sector bitmap. One 4,096-byte piece is cached, keyed by
// chunk and piece. The key is cleared before reloading, so a failed read never leaves stale bits.
// Returns false when the bitmap entry is not in state 6 or cannot be read. For bit 40,000 this
// gives byte 5,000, which is piece 1, byte 904 in it, bit 0.
bool VhdxImage::SectorBit(uint64_t chunk, uint64_t sector, bool *set)
{
    const VhdxGeometry &g = geometry_;
    // A chunk spans chunkRatio × blockSize / 512 = 2^23 sectors, one bit each.
    const uint64_t bit = sector % (g.chunkRatio * (g.blockSize / 512));
    const uint64_t piece = bit / 8 / kBitmapPieceBytes;
    if (chunk != bitmapChunk_ || piece != bitmapPiece_) {
        bitmapChunk_ = UINT64_MAX;
        uint64_t entry = 0;
        // The bitmap entry follows its chunk's data entries: with ratio 128, chunk 0's is entry
        // 128 and chunk 1's is entry 257.
        const uint64_t index = (chunk + 1) * (g.chunkRatio + 1) - 1;
        if (!bat_.Get(index, &entry) || (entry & 7) != 6)
            return false;
        bitmap_.resize(kBitmapPieceBytes);
        // Masking off the low 20 bits leaves the file offset, a multiple of 1 MiB.
        const uint64_t at = (entry & ~uint64_t(0xFFFFF)) + piece * kBitmapPieceBytes;
        if (piece * kBitmapPieceBytes >= kBitmapBlockBytes || !file_.ReadAll(at, bitmap_.data(), bitmap_.size()))
            return false;
        bitmapChunk_ = chunk;
        bitmapPiece_ = piece;
    }
    const uint64_t byte = bit / 8 % kBitmapPieceBytes;
    *set = (bitmap_[size_t(byte)] >> (bit % 8)) & 1;
    return true;
}

// sector is a 512-byte sector number. A request not wholly inside the disk, or on a closed image,
// is zero-filled and returns 0. Otherwise ReadMapped walks the range, calling map for each piece
// and parent for pieces held by the parent, and 1 is returned when it succeeds.
int VhdxImage::Read(uint64_t sector, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    const VhdxGeometry &g = geometry_;
    // sector is checked first, so sector × 512 never exceeds the disk size in the subtraction; a 1
    // MiB disk accepts sector 2,048 only with 0 bytes.
    if (!IsOpen() || sector > g.diskBytes / 512 || bytes > g.diskBytes - sector * 512) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = BytesToUnitEnd(off, g.blockSize);
        const uint64_t block = off / g.blockSize;
        // Skips one bitmap entry per chunkRatio blocks: with ratio 128, block 130 is entry 131.
        const uint64_t index = block + block / g.chunkRatio;
        uint64_t entry = 0;
        if (index >= g.batEntries || !bat_.Get(index, &entry))
            return p;
        const uint64_t data = entry & ~uint64_t(0xFFFFF);
        // The low 3 bits pick the case: 6 maps file data, 0 reads the parent or gives zeros, 7
        // splits the block by the sector bitmap, 4 leaves the piece as constructed, and any other
        // state gives zeros.
        switch (entry & 7) {
        case 6:
            MapData(p, &file_, data, off % g.blockSize);
            break;
        case 0:
            p.kind = g.differencing ? MappedPiece::Parent : MappedPiece::Zero;
            break;
        case 7: {
            // Present in part: the sector bitmap tells the child's sectors from the parent's;
            // a run of equal bits is one piece.
            bool set = false;
            // Outside a differencing image, or when the bitmap cannot be read, the piece stays as
            // constructed.
            if (!g.differencing || !SectorBit(block / g.chunkRatio, off / 512, &set))
                break;
            // run counts bytes from the start of off's sector, and subtracting off % 512 measures
            // the piece from off. With off 1,000 and three equal bits, run is 1,536 and the piece
            // is 1,048 bytes.
            uint64_t run = 512;
            for (bool next = false; run < p.length && SectorBit(block / g.chunkRatio, off / 512 + run / 512, &next)
                                    && next == set;)
                run += 512;
            p.length = std::min(p.length, run - off % 512);
            if (set)
                MapData(p, &file_, data, off % g.blockSize);
            else
                p.kind = MappedPiece::Parent;
            break;
        }
        case 4:
            break;  // not defined
        default:
            p.kind = MappedPiece::Zero;
        }
        return p;
    };
    // Pieces mapped to the parent fail when there is none.
    auto parent = [&](uint64_t off, uint64_t n, char *to) { return parent_ && ReadBacking(*parent_, off, n, to); };
    return ReadMapped(sector * 512, bytes, dst, map, parent) ? 1 : 0;
}

// Resets everything Open set, including the bitmap cache key, so a reopened image reloads its
// bitmap.
void VhdxImage::Close()
{
    file_.Close();
    bat_.Clear();
    geometry_ = VhdxGeometry();
    dataWriteGuid_.clear();
    parent_.reset();
    bitmap_.clear();
    bitmapChunk_ = UINT64_MAX;
    bitmapPiece_ = UINT64_MAX;
}
