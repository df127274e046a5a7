/*
 * Reads VHD images, fixed, dynamic and differencing. Open takes the footer from the end of the
 * file, or else from its start. A fixed image then reads straight through the file, while a
 * dynamic or differencing one parses its dynamic header and sets table_ to load block allocation
 * entries on demand. Read takes a sector number, and ReadBytes maps each block through table_ and,
 * for differencing images, through per-block sector bitmaps cached in bitmaps_. OpenParents is a
 * separate step after Open that finds, opens and checks the parent chain, and records which file
 * failed and why.
 */
#include "diskio/virtual/VhdImage.h"

#include "diskio/virtual/BackingDisk.h"
#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The table entry of a block the image does not hold.
constexpr uint32_t kAbsentBlock = 0xFFFFFFFF;
constexpr uint32_t kMaxBlockSize = uint32_t(1) << 30;
// When this many bitmaps are cached, the whole cache is emptied before another is added.
constexpr size_t kMaxCachedBitmaps = 256;

}  // namespace

bool ParseVhdFooter(const uint8_t *data, size_t size, VhdFooter *footer)
{
    ByteReader r(data, size);
    const uint8_t *cookie = r.at(0, 8);
    if (!cookie || std::memcmp(cookie, "conectix", 8) != 0)
        return false;
    VhdFooter out;
    // Footer fields are big-endian; the final r.ok() rejects truncated input, and *footer is
    // written only on success.
    out.dataOffset = r.u64be(16);
    out.currentSize = r.u64be(48);
    out.diskType = r.u32be(60);
    r.bytes(68, 16, out.uniqueId);
    if (!r.ok())
        return false;
    *footer = out;
    return true;
}

bool ParseVhdDynamicHeader(const uint8_t *data, size_t size, uint64_t fileSize, VhdDynamicHeader *header)
{
    ByteReader r(data, size);
    const uint8_t *cookie = r.at(0, 8);
    // The header is refused unless it has the "cxsparse" cookie and its full length.
    if (!cookie || std::memcmp(cookie, "cxsparse", 8) != 0 || !r.has(0, kVhdDynamicHeaderBytes))
        return false;
    VhdDynamicHeader out;
    out.tableOffset = r.u64be(16);
    out.maxTableEntries = r.u32be(28);
    out.blockSize = r.u32be(32);
    r.bytes(40, 16, out.parentUniqueId);
    // One bitmap bit per sector, whole bitmap bytes: the block size is a multiple of 4,096.
    if (out.blockSize == 0 || out.blockSize % 4096 != 0 || out.blockSize > kMaxBlockSize)
        return false;
    // The allocation table must lie inside the file; the subtraction runs only after tableOffset
    // <= fileSize is known.
    if (out.tableOffset > fileSize || uint64_t(out.maxTableEntries) * 4 > fileSize - out.tableOffset)
        return false;
    // The parent name is up to 256 big-endian UTF-16 units from offset 64, ending at the first
    // zero; 256 units with no zero are all kept.
    char16_t name[256];
    size_t length = 0;
    for (; length < 256; ++length) {
        name[length] = char16_t(r.u16be(64 + 2 * length));
        if (name[length] == 0)
            break;
    }
    out.parentName = QString(reinterpret_cast<const QChar *>(name), qsizetype(length));
    // Example: a 2 MiB block has 4,096 sectors and a 512-byte bitmap in one sector; a 4 MiB block
    // has a 1,024-byte bitmap, which rounds up to 2 sectors.
    out.sectorsPerBlock = out.blockSize / 512;
    out.bitmapBytes = out.blockSize / 4096;
    out.bitmapSectors = (out.bitmapBytes + 511) / 512;
    if (!r.ok())
        return false;
    *header = out;
    return true;
}

VhdImage::VhdImage() = default;
VhdImage::~VhdImage() = default;

int VhdImage::Open(const QString &path)
{
    Close();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    uint8_t footer[kVhdFooterBytes] = {};
    VhdFooter f;
    const uint64_t size = file_.Size();
    // The footer at the end is tried first; the copy at offset 0 is read only when that one fails.
    const bool atEnd = size >= kVhdFooterBytes && file_.ReadAll(size - kVhdFooterBytes, footer, sizeof footer)
                       && ParseVhdFooter(footer, sizeof footer, &f);
    if (!atEnd && !(file_.ReadAll(0, footer, sizeof footer) && ParseVhdFooter(footer, sizeof footer, &f))) {
        Close();
        return VirtualNotThisFormat;
    }
    auto refuse = [&] {
        Close();
        return int(VirtualUnusable);
    };
    // A fixed image needs nothing more, because ReadBytes reads its data straight from the file.
    if (f.diskType == kVhdFixed) {
        footer_ = f;
        return VirtualOpened;
    }
    if (f.diskType != kVhdDynamic && f.diskType != kVhdDifferencing)
        return refuse();
    uint8_t header[kVhdDynamicHeaderBytes] = {};
    VhdDynamicHeader h;
    // The dynamic header lies at the footer's data offset.
    if (f.dataOffset > size || !file_.ReadAll(f.dataOffset, header, sizeof header)
        || !ParseVhdDynamicHeader(header, sizeof header, size, &h))
        return refuse();
    try {
        // Entries past the disk's size are never read; the rest are read in pieces when asked for.
        const uint64_t needed = f.currentSize / h.blockSize + (f.currentSize % h.blockSize != 0);
        const uint64_t tableOffset = h.tableOffset;
        // The loader reads count 4-byte big-endian entries starting at tableOffset + first × 4.
        table_.Reset(std::min<uint64_t>(h.maxTableEntries, needed),
                     [this, tableOffset](uint64_t first, size_t count, std::vector<uint64_t> &e) {
                         std::vector<uint32_t> raw(count);
                         if (!file_.ReadAll(tableOffset + first * 4, raw.data(), count * 4))
                             return false;
                         for (size_t i = 0; i < count; ++i)
                             e[i] = qFromBigEndian(raw[i]);
                         return true;
                     });
    } catch (const std::bad_alloc &) {
        return refuse();
    }
    // footer_ and dynamic_ are stored only once everything has been accepted.
    footer_ = f;
    dynamic_ = h;
    return VirtualOpened;
}

const std::vector<uint8_t> *VhdImage::Bitmap(uint32_t block, uint32_t entry)
{
    // The bitmap lies in the block's first sectors (entry × 512) and is cached by block number; a
    // failed read caches nothing and returns null.
    if (auto it = bitmaps_.find(block); it != bitmaps_.end())
        return &it->second;
    if (bitmaps_.size() >= kMaxCachedBitmaps)
        bitmaps_.clear();
    std::vector<uint8_t> bits(size_t(dynamic_.bitmapBytes));
    if (!file_.ReadAll(uint64_t(entry) * 512, bits.data(), bits.size()))
        return nullptr;
    return &(bitmaps_[block] = std::move(bits));
}

bool VhdImage::ReadBytes(uint64_t offset, uint64_t bytes, char *dst)
{
    // Fixed image: the disk offset is the file offset. A short read zero-fills the rest and
    // returns false.
    if (footer_.diskType == kVhdFixed) {
        const int64_t got = file_.ReadAt(offset, dst, size_t(bytes));
        if (got == int64_t(bytes))
            return true;
        const uint64_t kept = got > 0 ? uint64_t(got) : 0;
        std::memset(dst + kept, 0, size_t(bytes - kept));
        return false;
    }
    const VhdDynamicHeader &h = dynamic_;
    const bool differencing = footer_.diskType == kVhdDifferencing;
    const uint64_t blockBytes = h.blockSize;
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = BytesToUnitEnd(off, blockBytes);
        const uint64_t block = off / blockBytes;
        uint64_t value = 0;
        // An entry that cannot be loaded leaves the piece with only its length set.
        if (!table_.Get(block, &value))
            return p;
        const uint32_t entry = uint32_t(value);
        if (entry == kAbsentBlock) {
            // An absent block goes to the parent in a differencing image and reads as zeros
            // otherwise.
            p.kind = differencing ? MappedPiece::Parent : MappedPiece::Zero;
            return p;
        }
        const uint64_t s = (off % blockBytes) / 512;
        // The data follows the block's bitmap sectors. Example: entry 100, bitmapSectors 1 and
        // 1,536 bytes into the block give s = 3 and (100 + 1 + 3) × 512 = 53,248.
        const uint64_t dataOffset = (uint64_t(entry) + h.bitmapSectors + s) * 512 + off % 512;
        // A dynamic image has no bitmap to check, so the piece runs to the block's end.
        if (!differencing) {
            p.kind = MappedPiece::Data;
            p.file = &file_;
            p.fileOffset = dataOffset;
            return p;
        }
        const std::vector<uint8_t> *bits = Bitmap(uint32_t(block), entry);
        if (!bits)
            return p;
        // The run of sectors from s with the same bit: the child's (1) or the parent's (0).
        auto bit = [&](uint64_t sector) { return ((*bits)[size_t(sector / 8)] >> (7 - sector % 8)) & 1; };
        const int here = bit(s);
        uint64_t end = s + 1;
        while (end < h.sectorsPerBlock && bit(end) == here)
            ++end;
        // The length covers the run, less the part of the first sector before off. Example: s = 3,
        // end = 6 and off % 512 = 100 give 3 × 512 − 100 = 1,436.
        p.length = (end - s) * 512 - off % 512;
        if (here) {
            p.kind = MappedPiece::Data;
            p.file = &file_;
            p.fileOffset = dataOffset;
        } else {
            p.kind = MappedPiece::Parent;
        }
        return p;
    };
    auto fromParent = [&](uint64_t off, uint64_t n, char *to) {
        // Without an open parent the piece reads as zeros and the read fails.
        if (!parent_ || !parent_->IsOpen()) {
            std::memset(to, 0, size_t(n));
            return false;
        }
        // The parent's Read takes a sector number, not a byte offset.
        return parent_->Read(off / 512, uint32_t(n), to) != 0;
    };
    return ReadMapped(offset, bytes, dst, map, fromParent);
}

int VhdImage::Read(uint64_t sector, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    // Only the low 55 bits of the sector are kept, so that multiplying by 512 cannot exceed 64
    // bits. Example: sector 8 is byte 4,096.
    const uint64_t offset = (sector & ((uint64_t(1) << 55) - 1)) * 512;
    if (!IsOpen() || offset > footer_.currentSize || bytes > footer_.currentSize - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    return ReadBytes(offset, bytes, dst) ? 1 : 0;
}

QStringList VhdImage::Files() const
{
    QStringList files = PathIfOpen(file_);
    // The parent's files are added only for a differencing image whose parent has been opened.
    if (!files.isEmpty() && footer_.diskType == kVhdDifferencing && parent_)
        files += parent_->Files();
    return files;
}

void VhdImage::Close()
{
    // The parent is released and parentResult_ returned to Accepted, so a closed image reports no
    // chain failure.
    parent_.reset();
    parentResult_ = VhdChainResult::Accepted;
    file_.Close();
    footer_ = VhdFooter();
    dynamic_ = VhdDynamicHeader();
    table_.Clear();
    bitmaps_.clear();
}

QString FindVhdParent(const QString &parentName, const QString &childPath)
{
    QString name = parentName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.isEmpty())
        return QString();
    // The name as it stands, with slashes normalised, is tried first; then its last component is
    // tried in the child's folder.
    if (FileExists(name))
        return name;
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const QString last = name.mid(slash + 1);
    const QString folder = FolderOfPath(childPath);
    // With no folder and no slash there is no other place left to try.
    if (folder.isEmpty() && slash < 0)
        return QString();
    const QString candidate = folder + last;
    return FileExists(candidate) ? candidate : QString();
}

namespace {
// The top child's path while the parents of its chain are opened on this thread.
thread_local QString chainTop;
}  // namespace

VhdChainResult VhdImage::OpenParents(const QString &childPath)
{
    parent_.reset();
    parentResult_ = VhdChainResult::Accepted;
    failedParent_.clear();
    failedParentReason_.clear();
    // An image that is not differencing has no chain, and is Accepted.
    if (!IsOpen() || footer_.diskType != kVhdDifferencing)
        return parentResult_;
    // answer records the failing file and reason alongside the result, and returns it.
    auto answer = [this](VhdChainResult result, const QString &file, const QString &reason) {
        failedParent_ = file;
        failedParentReason_ = reason;
        return parentResult_ = result;
    };
    // Parents are looked for beside the top child, as its users keep them; further down the
    // chain, beside their own child too.
    const bool top = BackingChainDepth() == 0;
    struct TopGuard {
        bool set;
        ~TopGuard()
        {
            if (set)
                chainTop.clear();
        }
    } guard{top};
    if (top)
        chainTop = childPath;
    QString path = FindVhdParent(dynamic_.parentName, chainTop);
    if (path.isEmpty() && !top)
        path = FindVhdParent(dynamic_.parentName, childPath);
    // Only the top child reports a missing parent; a deeper call returns Accepted and leaves
    // parent_ empty.
    if (path.isEmpty())
        return top ? answer(VhdChainResult::ParentNotFound, dynamic_.parentName, QString())
                   : parentResult_;
    const VirtualDiskKind vhd = VirtualDiskKind::Vhd;
    // Only a VHD is accepted as a parent.
    VirtualDiskOpening parent = OpenBackingFile(file_, path, {&vhd, 1});
    if (parent.answer == VirtualOpened && parent.kind == char(vhd)) {
        // The disk the child was made from: the unique id it names (when it names one), its size.
        const VhdImage &opened = static_cast<const VhdImage &>(*parent.reader);
        static constexpr uint8_t kNone[16] = {};
        const uint8_t *named = dynamic_.parentUniqueId;
        if (std::memcmp(named, kNone, 16) != 0 && std::memcmp(named, opened.UniqueId(), 16) != 0)
            return answer(VhdChainResult::ParentCorrupted, path,
                          QStringLiteral("its unique id %1 is not the id %2 that %3 names")
                              .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(opened.UniqueId()), 16).toHex()),
                                   QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(named), 16).toHex()),
                                   file_.Path()));
        // The parent must hold a disk of the same size as the child.
        if (opened.DiskBytes() != DiskBytes())
            return answer(VhdChainResult::ParentCorrupted, path,
                          QStringLiteral("it holds a disk of %1 bytes, %2 one of %3 bytes")
                              .arg(opened.DiskBytes()).arg(file_.Path()).arg(DiskBytes()));
        // Ownership of the checked reader moves into parent_; a reader refused above is freed when
        // parent goes out of scope.
        parent_.reset(static_cast<VhdImage *>(parent.reader.release()));
        return parentResult_;
    }
    // A parent that cannot be opened is reported as in use, with the reason the opening gave.
    if (parent.answer == VirtualCannotOpen)
        return answer(VhdChainResult::ParentInUse, path, parent.reason);
    // A grandparent refused refuses the chain, in use or not; the file named is the one that failed.
    if (parent.kind == char(vhd) && parent.reader) {
        const VhdImage &opened = static_cast<const VhdImage &>(*parent.reader);
        if (opened.ParentResult() != VhdChainResult::Accepted) {
            // A grandparent in use stays in use; any other grandparent failure becomes
            // ParentCorrupted.
            const VhdChainResult result = opened.ParentResult() == VhdChainResult::ParentInUse
                                              ? VhdChainResult::ParentInUse
                                              : VhdChainResult::ParentCorrupted;
            return answer(result, opened.FailedParent(), opened.FailedParentReason());
        }
    }
    // Any other failure to open the parent counts as a corrupted chain.
    return answer(VhdChainResult::ParentCorrupted, path, parent.reason);
}

VhdChainResult OpenVhdParents(VhdImage &image, const QString &virtualFilePath)
{
    return image.OpenParents(virtualFilePath);
}

int OpenVhdWithParents(VhdImage &image, const QString &path)
{
    const int answer = image.Open(path);
    if (answer != VirtualOpened)
        return answer;
    // Any chain result other than Accepted is reported as VirtualUnusable.
    return image.OpenParents(path) == VhdChainResult::Accepted ? VirtualOpened : VirtualUnusable;
}
