/*
 * Reads VDI images. ParseVdiHeader checks the pre-header and header against the file's size. Open
 * loads the whole block map into map_ in host byte order and, for a differencing image, has
 * OpenParent search the image's folder for the file created with the parent UUID. Read maps each
 * block to file data, zeros or the parent through ReadMapped. geometry_ is stored before
 * OpenParent runs, because OpenParent reads parentUuid from it.
 */
#include "diskio/virtual/VdiImage.h"

#include "diskio/virtual/BackingDisk.h"
#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>
#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kVdiSignature = 0xBEDA107F;
constexpr uint32_t kOldVersion = 0x00000002;
// Block map entries that mark a block as unallocated or as all zeros; any other value is the
// block's index in the data area.
constexpr uint32_t kFreeBlock = 0xFFFFFFFF;
constexpr uint32_t kZeroBlock = 0xFFFFFFFE;
constexpr uint64_t kMaxBlockSize = uint64_t(1) << 30;

}  // namespace

int ParseVdiHeader(const uint8_t *data, size_t size, uint64_t fileSize, VdiGeometry *g)
{
    ByteReader r(data, size);
    const uint32_t signature = r.u32(64);
    const uint32_t version = r.u32(68);
    if (!r.ok() || signature != kVdiSignature)
        return VirtualNotThisFormat;
    // Only major version 1 is read; the value kOldVersion is recognised as VDI but refused, and
    // any other value counts as a different format.
    if (version >> 16 != 1)
        return version == kOldVersion ? VirtualUnusable : VirtualNotThisFormat;
    VdiGeometry out;
    out.headerBytes = r.u32(72);
    // A header of at least 400 bytes needs 472 bytes of buffer, a shorter one 456.
    const size_t headerEnd = 72 + (out.headerBytes >= 400 ? 400 : 384);
    if (!r.has(0, headerEnd) || out.headerBytes < 384)
        return VirtualUnusable;
    out.blockMapOffset = r.u32(340);
    out.dataOffset = r.u32(344);
    out.diskBytes = r.u64(368);
    out.blockSize = r.u32(376);
    out.extraBytes = r.u32(380);
    out.blocks = r.u32(384);
    out.type = r.u32(76);
    // r.at yields null when the bytes lie outside the buffer, and the arrays then keep their zero
    // values.
    if (const uint8_t *uuid = r.at(392, 16))
        std::memcpy(out.createUuid.data(), uuid, 16);
    if (const uint8_t *uuid = r.at(424, 16))
        std::memcpy(out.parentUuid.data(), uuid, 16);
    // The map must start past the header area and the data must start after the map. Example:
    // 1,000 blocks with the map at 512 need dataOffset >= 4,512. blocks is 64-bit, so blocks * 4
    // cannot overflow.
    if (out.blockMapOffset <= 455 || out.dataOffset < out.blockMapOffset + out.blocks * 4)
        return VirtualUnusable;
    // The block size is a shift, a mask and a divisor below.
    if (!std::has_single_bit(out.blockSize) || out.blockSize < 512 || out.blockSize > kMaxBlockSize)
        return VirtualUnusable;
    out.blockBits = uint32_t(std::countr_zero(out.blockSize));
    // The whole block map must lie inside the file; the subtraction runs only after blockMapOffset
    // <= fileSize is known.
    if (out.blockMapOffset > fileSize || out.blocks * 4 > fileSize - out.blockMapOffset)
        return VirtualUnusable;
    *g = out;
    return VirtualOpened;
}

VdiImage::VdiImage() = default;
VdiImage::~VdiImage() = default;

QStringList VdiImage::Files() const
{
    QStringList files = PathIfOpen(file_);
    if (parent_ && IsOpen())
        files << parent_->Files();
    return files;
}

// The parent of a differencing image: the ".vdi" file beside it created with the UUID it names.
int VdiImage::OpenParent(const QString &path)
{
    const QByteArray wanted(reinterpret_cast<const char *>(geometry_.parentUuid.data()), 16);
    // The hex UUID is used only in the refusal message.
    const QString uuid = QString::fromLatin1(wanted.toHex());
    const QFileInfo self(path);
    // A path with no folder searches the working folder. Files come in name order, so the first
    // match in that order wins.
    const QFileInfoList entries =
        QDir(FolderOfPath(path).isEmpty() ? QStringLiteral(".") : FolderOfPath(path))
            .entryInfoList({QStringLiteral("*.vdi"), QStringLiteral("*.VDI")}, QDir::Files, QDir::Name);
    for (const QFileInfo &info : entries) {
        // The image itself is skipped, compared by canonical path.
        if (info.canonicalFilePath() == self.canonicalFilePath())
            continue;
        VirtualFile candidate;
        uint8_t header[kVdiHeaderEnd] = {};
        VdiGeometry g;
        if (!candidate.Open(info.filePath()))
            continue;
        const int64_t got = candidate.ReadAt(0, header, sizeof header);
        // A file whose header does not parse or whose creation UUID differs is skipped without a
        // message.
        if (ParseVdiHeader(header, got > 0 ? size_t(got) : 0, candidate.Size(), &g) != VirtualOpened
            || g.createUuid != geometry_.parentUuid)
            continue;
        QString message;
        // candidate only identified the file; OpenBackingDisk opens it again as "vdi", and
        // candidate closes when the loop turns.
        parent_ = OpenBackingDisk(file_, info.filePath(), QStringLiteral("vdi"), &message);
        if (!parent_)
            return Refuse(VirtualUnusable, QStringLiteral("%1: %2").arg(path, message));
        return VirtualOpened;
    }
    return Refuse(VirtualUnusable,
                  QStringLiteral("%1: its parent, the VDI file with UUID %2, is not in its folder.").arg(path, uuid));
}

int VdiImage::Open(const QString &path)
{
    Close();
    refusal_.clear();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    uint8_t header[kVdiHeaderEnd] = {};
    const int64_t got = file_.ReadAt(0, header, sizeof header);
    VdiGeometry g;
    const int result = ParseVdiHeader(header, got > 0 ? size_t(got) : 0, file_.Size(), &g);
    if (result != VirtualOpened)
        return result;
    try {
        map_.resize(size_t(g.blocks));
        // A map of zero blocks reads nothing.
        if (!map_.empty() && !file_.ReadAll(g.blockMapOffset, map_.data(), map_.size() * 4)) {
            map_.clear();
            return VirtualUnusable;
        }
        for (uint32_t &e : map_)
            e = qFromLittleEndian(e);
    } catch (const std::bad_alloc &) {
        map_.clear();
        return VirtualUnusable;
    }
    geometry_ = g;
    // A parent that cannot be found or opened closes this image too, so no half-open differencing
    // image is left.
    if (g.type == kVdiDifferencing) {
        if (const int parent = OpenParent(path); parent != VirtualOpened) {
            Close();
            return parent;
        }
    }
    return VirtualOpened;
}

int VdiImage::Read(uint64_t offset, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    // An out-of-range request zero-fills the buffer and returns 0.
    if (!IsOpen() || offset > geometry_.diskBytes || bytes > geometry_.diskBytes - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    const VdiGeometry &g = geometry_;
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = BytesToUnitEnd(off, g.blockSize);
        const uint64_t block = off >> g.blockBits;
        // A block beyond the map leaves the piece with only its length set.
        if (block >= map_.size())
            return p;
        const uint32_t entry = map_[size_t(block)];
        if (entry == kFreeBlock || entry == kZeroBlock) {
            // A free block goes to the parent only when there is one; otherwise it reads as zeros,
            // as a zero block does.
            p.kind = entry == kFreeBlock && parent_ ? MappedPiece::Parent : MappedPiece::Zero;
            return p;
        }
        // Each block is its extra bytes, then its data.
        uint64_t start = 0;
        // The data starts at dataOffset + entry × (extra + blockSize) + extra. Example: 1 MiB
        // blocks, 0 extra bytes, dataOffset 2,097,152 and entry 3 give 5,242,880. On overflow the
        // piece keeps only its length.
        if (__builtin_mul_overflow(uint64_t(entry), g.extraBytes + g.blockSize, &start)
            || __builtin_add_overflow(start, g.dataOffset + g.extraBytes, &start))
            return p;
        MapData(p, &file_, start, off & (g.blockSize - 1));
        return p;
    };
    auto parent = [&](uint64_t off, uint64_t n, char *to) { return ReadBacking(*parent_, off, n, to); };
    return ReadMapped(offset, bytes, dst, map, parent) ? 1 : 0;
}

void VdiImage::Close()
{
    file_.Close();
    map_.clear();
    map_.shrink_to_fit();
    // The parent is released and the geometry reset, so DiskBytes reports 0 afterwards.
    parent_.reset();
    geometry_ = VdiGeometry();
}
