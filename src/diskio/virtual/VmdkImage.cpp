/*
 * Reads VMDK disks for the virtual disk reader. Open sorts the first file by its head bytes and
 * builds a list of extents ordered by start sector; each extent is a run of disk sectors backed by
 * a flat file range, a sparse file's grains, zeros, or nothing. Extent files live in files_, which
 * reopens them when needed, and each sparse file's grain directory is loaded once into sparse_
 * within one byte budget shared by the disk. Read turns a sector range into pieces through a map
 * callback given to ReadMapped. To do so it fetches grain tables through cache_, inflates
 * compressed grains into a one-grain buffer, and sends unwritten grains to the parent disk when a
 * delta link has one.
 */
#include "diskio/virtual/VmdkImage.h"

#include "diskio/virtual/BackingDisk.h"
#include "diskio/virtual/Decompress.h"
#include "diskio/virtual/MappedRead.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"

#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kMaxGrainSectors = uint64_t(1) << 16;   // 32 MiB grains
// Caps on a grain table's length and on the number of directory entries. With grains of at most
// 2^16 sectors, one table spans at most 2^32 sectors, so the products in CheckVmdkSparseGeometry
// cannot overflow.
constexpr uint32_t kMaxGtEntries = uint32_t(1) << 16;
constexpr uint64_t kMaxGdEntries = uint64_t(1) << 26;
// Sectors and offsets in sectors whose byte offsets fit a file offset.
constexpr uint64_t kMaxSectors = uint64_t(INT64_MAX) / 512;
// The file index of an extent with no file: a zero extent, one of a type not read, or one whose
// file could not be added.
constexpr size_t kNoFile = SIZE_MAX;
// Header flags bit for a stream whose grains are compressed, each one behind a grain marker.
constexpr uint32_t kCompressedGrainsFlag = uint32_t(1) << 16;
// A gdOffset meaning the directory's place is known only from the footer at the file's end.
constexpr uint64_t kGdAtEnd = ~uint64_t(0);

// Gives the text between the first double quote at or after from and the next double quote,
// decoded through the ANSI code page. It is empty when there are not two quotes, and *end is then
// left unchanged. For `RW 8 FLAT "a.vmdk" 0`, searching from the first quote gives a.vmdk and sets
// *end just past the closing quote, where the offset begins.
QString QuotedValue(const QByteArray &line, qsizetype from, qsizetype *end = nullptr)
{
    const qsizetype open = line.indexOf('"', from);
    const qsizetype close = open < 0 ? -1 : line.indexOf('"', open + 1);
    if (close < 0)
        return QString();
    if (end)
        *end = close + 1;
    const QByteArray value = line.mid(open + 1, close - open - 1);
    return AnsiToQString(value.constData(), size_t(value.size()));
}

}  // namespace

// One run of disk sectors. start is the running total of the sectors of earlier lines, so extents_
// is sorted by start and Read can find a sector's extent by binary search. Missing is the default
// kind, kept for extents whose file could not be added or whose type is not read.
struct VmdkImage::Extent {
    enum Kind { Flat, Sparse, Zero, Missing } kind = Missing;
    uint64_t start = 0;       // first sector of the disk it holds
    uint64_t sectors = 0;
    uint64_t offset = 0;      // flat: sectors into the file
    size_t file = kNoFile;    // index in files_
};

// A file read as a sparse extent, shared by every extent line naming it.
struct VmdkImage::SparseFile {
    // The header read at the file's start, with gdOffset replaced by the footer's value when it
    // was kGdAtEnd.
    VmdkSparseHeader header;
    // The sector the directory was read from, with the redundant copy preferred; 0 when neither
    // copy's first entry is non-zero.
    uint64_t gdSector = 0;
    bool usable = false;      // it has a grain directory
    // Grain table sectors in host byte order, one for each span of grainSize * gtEntries disk
    // sectors.
    std::vector<uint32_t> directory;
};

// Reads the fields at fixed byte offsets after the magic through ByteReader, whose ok() fails when
// any read ran past size. *header is written only on success.
bool ParseVmdkSparseHeader(const uint8_t *data, size_t size, VmdkSparseHeader *header)
{
    ByteReader r(data, size);
    const uint8_t *magic = r.at(0, 4);
    if (!magic || std::memcmp(magic, "KDMV", 4) != 0)
        return false;
    VmdkSparseHeader h;
    h.flags = r.u32(8);
    h.capacity = r.u64(12);
    h.grainSize = r.u64(20);
    h.descriptorOffset = r.u64(28);
    h.descriptorSize = r.u64(36);
    h.gtEntries = r.u32(44);
    h.redundantGdOffset = r.u64(48);
    h.gdOffset = r.u64(56);
    if (!r.ok())
        return false;
    *header = h;
    return true;
}

// The grain's sector (lba) is at byte 0 and its compressed size at byte 8. *marker is written only
// when both fit in size.
bool ParseVmdkGrainMarker(const uint8_t *data, size_t size, VmdkGrainMarker *marker)
{
    ByteReader r(data, size);
    VmdkGrainMarker m;
    m.lba = r.u64(0);
    m.size = r.u32(8);
    if (!r.ok())
        return false;
    *marker = m;
    return true;
}

// Rejects a grain size or table length of 0 or above the caps, then counts the grain tables the
// capacity needs, rounding up. For example, a capacity of 2097152 sectors with 128-sector grains
// and 512 entries gives 65536 sectors per table and 32 tables.
bool CheckVmdkSparseGeometry(const VmdkSparseHeader &h)
{
    if (h.grainSize == 0 || h.grainSize > kMaxGrainSectors || h.gtEntries == 0 || h.gtEntries > kMaxGtEntries)
        return false;
    const uint64_t perTable = h.grainSize * h.gtEntries;
    const uint64_t tables = h.capacity / perTable + (h.capacity % perTable != 0);
    return h.capacity <= kMaxSectors && tables <= kMaxGdEntries;
}

VmdkHead ParseVmdkHead(const uint8_t *data, size_t size)
{
    // Zero bytes are dropped, so text equals the descriptor line only when the first
    // kVmdkHeadBytes bytes are exactly that line.
    QByteArray text;
    for (size_t i = 0; i < std::min(size, kVmdkHeadBytes); ++i)
        if (data[i] != 0)
            text += char(data[i]);
    if (text == "# Disk DescriptorFile")
        return VmdkHead::Descriptor;
    ByteReader r(data, size);
    // The SEsparse magic is compared as one 64-bit value; r.ok() rejects a head shorter than 8
    // bytes.
    if (r.u64(0) == 0xCAFEBABE && r.ok())
        return VmdkHead::SeSparse;
    if (const uint8_t *magic = r.at(0, 4); magic && std::memcmp(magic, "COWD", 4) == 0)
        return VmdkHead::Cowd;
    return text.startsWith("KDMV") ? VmdkHead::Sparse : VmdkHead::Other;
}

const char *UnreadVmdkHead(VmdkHead head)
{
    switch (head) {
    case VmdkHead::SeSparse: return "SEsparse";
    case VmdkHead::Cowd: return "COWD sparse";
    default: return nullptr;
    }
}

// An exact, case-sensitive match against the listed types; Read returns zeros for a disk of any
// other type.
bool IsReadVmdkType(const QString &createType)
{
    static const char *const types[] = {"monolithicSparse", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                                        "monolithicFlat", "vmfs", "flat", "streamOptimized"};
    for (const char *t : types)
        if (createType == QLatin1String(t))
            return true;
    return false;
}

// The type is compared upper-cased, so "flat" and "Flat" are both flat extents; an empty or
// unknown type is Unread.
VmdkExtentKind VmdkExtentKindOf(const QString &extentType)
{
    const QString type = extentType.toUpper();
    if (type == QLatin1String("ZERO"))
        return VmdkExtentKind::Zero;
    if (type == QLatin1String("SPARSE") || type == QLatin1String("VMFSSPARSE"))
        return VmdkExtentKind::Sparse;
    if (type == QLatin1String("FLAT") || type == QLatin1String("VMFS"))
        return VmdkExtentKind::Flat;
    return VmdkExtentKind::Unread;
}

// Walks the text one line at a time, each line keeping its newline. It stops before the line that
// would bring the zero bytes seen to four, and drops that line whole. Zero bytes are removed from
// the lines kept before their keys are matched. Keys must start the line, so indented lines are
// ignored.
VmdkDescriptor ParseVmdkDescriptor(const QByteArray &text)
{
    VmdkDescriptor d;
    int zeros = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = text.indexOf('\n', pos);
        end = end < 0 ? text.size() : end + 1;
        QByteArray line = text.mid(pos, end - pos);
        pos = end;
        const qsizetype lineZeros = line.count('\0');
        if (zeros + lineZeros >= 4)
            break;
        zeros += int(lineZeros);
        line.replace('\0', QByteArray());
        if (line.startsWith("createType")) {
            d.createType = QuotedValue(line, 0);
        } else if (line.startsWith("parentFileNameHint")) {
            d.parentFileNameHint = QuotedValue(line, 0);
        } else if (line.startsWith("parentCID")) {
            // The parent CID is taken after the first '=', trimmed and lower-cased, so it compares
            // with "ffffffff" in OpenParent.
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                d.parentCid = QString::fromLatin1(line.mid(eq + 1).trimmed()).toLower();
        } else if (line.startsWith("RW") || line.startsWith("RDONLY") || line.startsWith("NOACCESS")) {
            // The words before the first quote are the access, the size in sectors and the type;
            // the file name is quoted, and the offset in sectors follows it. For example, `RW 2048
            // FLAT "a-flat.vmdk" 0` gives RW, 2048, FLAT, a-flat.vmdk and 0. A missing word reads
            // as empty or 0.
            const qsizetype quote = line.indexOf('"');
            if (quote < 0)
                continue;
            const QList<QByteArray> words = line.left(quote).simplified().split(' ');
            VmdkExtentLine e;
            e.access = QString::fromLatin1(words.value(0));
            e.sectors = words.value(1).toULongLong();
            e.type = QString::fromLatin1(words.value(2));
            qsizetype after = 0;
            e.fileName = QuotedValue(line, quote, &after);
            // after stays 0 when the name has no closing quote, and the offset is then 0.
            e.offset = after > 0 ? line.mid(after).trimmed().toULongLong() : 0;
            d.extents.push_back(e);
        }
    }
    return d;
}

VmdkImage::VmdkImage() = default;
VmdkImage::~VmdkImage() = default;

// The grain directory of each file read as a sparse extent, once per file: its header, geometry
// and directory size within the budget, then the directory. 2 when a geometry is out of range or
// the directories exceed the budget; *damaged when a file has no usable directory.
int VmdkImage::LoadDirectories(bool *damaged)
{
    // sparse_ has one slot per file index. A slot is filled the first time a sparse extent names
    // that file, so a file named by several lines is read once.
    sparse_.clear();
    sparse_.resize(files_.Count());
    uint64_t budget = 0;
    for (Extent &e : extents_) {
        if (e.kind != Extent::Sparse)
            continue;
        if (!sparse_[e.file]) {
            auto sf = std::make_unique<SparseFile>();
            const VirtualFile *file = files_.Get(e.file);
            uint8_t header[kVmdkSparseHeaderBytes] = {};
            if (file && file->ReadAll(0, header, sizeof header)
                && ParseVmdkSparseHeader(header, sizeof header, &sf->header)) {
                // A stream whose directory comes last: the footer, a copy of the header, names it.
                VmdkSparseHeader footer;
                // The footer is read from 1024 bytes before the end, and only its gdOffset is
                // taken. If it cannot be read, firstEntry rejects kGdAtEnd because that value lies
                // past the file.
                if (sf->header.gdOffset == kGdAtEnd && file->Size() >= 1024
                    && file->ReadAll(file->Size() - 1024, header, sizeof header)
                    && ParseVmdkSparseHeader(header, sizeof header, &footer))
                    sf->header.gdOffset = footer.gdOffset;
                const VmdkSparseHeader &h = sf->header;
                // An out-of-range geometry refuses the whole disk. A file that merely cannot be
                // read becomes a missing extent instead.
                if (!CheckVmdkSparseGeometry(h))
                    return VirtualUnusable;
                const uint64_t fileSectors = file->Size() / 512;
                // A directory copy is accepted only when it starts inside the file and its first
                // entry is non-zero.
                auto firstEntry = [&](uint64_t sector) {
                    uint32_t v = 0;
                    return sector != 0 && sector < fileSectors && file->ReadAll(sector * 512, &v, 4)
                           && qFromLittleEndian(v) != 0;
                };
                if (firstEntry(h.redundantGdOffset))
                    sf->gdSector = h.redundantGdOffset;
                else if (firstEntry(h.gdOffset))
                    sf->gdSector = h.gdOffset;
                if (sf->gdSector != 0) {
                    const uint64_t perTable = h.grainSize * h.gtEntries;
                    const uint64_t bytes = (h.capacity / perTable + (h.capacity % perTable != 0)) * 4;
                    // Both checks come before any allocation: the directory must fit between its
                    // sector and the file's end, and within what is left of the budget. budget
                    // never passes kVmdkDirectoryBudget, so the subtraction cannot wrap. For
                    // example, 32 tables take 128 bytes.
                    if (bytes > file->Size() - sf->gdSector * 512 || bytes > kVmdkDirectoryBudget - budget)
                        return VirtualUnusable;
                    budget += bytes;
                    sf->directory.resize(size_t(bytes / 4));
                    if (!file->ReadAll(sf->gdSector * 512, sf->directory.data(), bytes))
                        return VirtualUnusable;
                    for (uint32_t &v : sf->directory)
                        v = qFromLittleEndian(v);
                    sf->usable = true;
                }
            }
            sparse_[e.file] = std::move(sf);
        }
        // Every extent on a file without a usable directory becomes Missing, so Read never
        // dereferences sparse_ for it.
        if (!sparse_[e.file]->usable) {
            e.kind = Extent::Missing;
            *damaged = true;
        }
    }
    directoryBytes_ = budget;
    return VirtualOpened;
}

// The extents of a descriptor, their files added to the set. False when the sizes or offsets
// do not fit in file offsets.
bool VmdkImage::AddExtents(const VmdkDescriptor &descriptor, const QString &folder)
{
    for (const VmdkExtentLine &line : descriptor.extents) {
        // These comparisons cannot overflow. They keep the running total, and each extent's offset
        // plus size, at most kMaxSectors, so every sector times 512 fits a file offset.
        if (line.sectors > kMaxSectors - totalSectors_ || line.offset > kMaxSectors - line.sectors)
            return false;
        Extent e;
        e.start = totalSectors_;
        e.sectors = line.sectors;
        e.offset = line.offset;
        const VmdkExtentKind kind = VmdkExtentKindOf(line.type);
        // Zero lines and unread lines get no file. A file that cannot be added leaves the extent
        // Missing with kNoFile. File names are joined to the descriptor's folder.
        if (kind == VmdkExtentKind::Zero || kind == VmdkExtentKind::Unread) {
            e.kind = kind == VmdkExtentKind::Zero ? Extent::Zero : Extent::Missing;
        } else if (const int64_t file = files_.Add(folder + line.fileName); file >= 0) {
            e.file = size_t(file);
            e.kind = kind == VmdkExtentKind::Sparse ? Extent::Sparse : Extent::Flat;
        }
        // The total grows even for Missing extents, so later extents keep their disk positions.
        totalSectors_ += line.sectors;
        extents_.push_back(e);
    }
    return true;
}

// 2 with the reason when an extent line is of a type that is not read, or its file (a sparse
// one, or a flat one from its start) is an extent of a kind that is not read.
int VmdkImage::RefuseUnreadExtents(const VmdkDescriptor &d)
{
    // The first line of an unread type refuses the disk, naming the opened file, which is the
    // first path added.
    for (const VmdkExtentLine &line : d.extents)
        if (VmdkExtentKindOf(line.type) == VmdkExtentKind::Unread)
            return Refuse(VirtualUnusable, QStringLiteral("%1: a VMDK extent of type \"%2\", which is not read")
                                               .arg(files_.Paths().value(0), line.type));
    // Each file's head is read once. A flat extent at a non-zero offset is passed over without
    // marking its file, so a later extent that reads that file from its start is still checked.
    std::vector<bool> seen(files_.Count(), false);
    for (const Extent &e : extents_) {
        if (e.file == kNoFile || seen[e.file] || (e.kind == Extent::Flat && e.offset != 0))
            continue;
        seen[e.file] = true;
        const VirtualFile *file = files_.Get(e.file);
        uint8_t head[kVmdkHeadBytes] = {};
        const int64_t got = file ? file->ReadAt(0, head, sizeof head) : -1;
        if (const char *kind = UnreadVmdkHead(ParseVmdkHead(head, size_t(std::max<int64_t>(got, 0)))))
            return Refuse(VirtualUnusable, QStringLiteral("%1: its extent %2 is a VMDK extent of the %3 kind, which is not read")
                                               .arg(files_.Paths().value(0), file->Path(), QLatin1String(kind)));
    }
    return VirtualOpened;
}

// The disk a delta link names as its parent, opened when the descriptor has one.
int VmdkImage::OpenParent(const VmdkDescriptor &d, size_t file)
{
    // There is no parent when the CID is empty or "ffffffff". A parent CID with no file name hint
    // refuses the disk; otherwise OpenBackingDisk looks for the hint starting from this disk's own
    // file.
    if (d.parentCid.isEmpty() || d.parentCid == QLatin1String("ffffffff"))
        return VirtualOpened;
    const VirtualFile *own = files_.Get(file);
    if (!own)
        return VirtualCannotOpen;
    QString message;
    if (d.parentFileNameHint.isEmpty())
        message = QStringLiteral("The parent of %1 has no name.").arg(own->Path());
    else
        parent_ = OpenBackingDisk(*own, d.parentFileNameHint, QString(), &message);
    if (!parent_)
        return Refuse(VirtualUnusable, QStringLiteral("%1: %2").arg(own->Path(), message));
    return VirtualOpened;
}

// A compressed grain at sector of the file, inflated: its marker, then its zlib stream.
const uint8_t *VmdkImage::InflatedGrain(size_t fileIndex, uint64_t sector, uint64_t grainBytes)
{
    // The file index occupies the top 16 bits and the sector the bits below, so grain_ caches only
    // the last grain inflated. A key of 0 never counts as cached.
    const uint64_t key = (uint64_t(fileIndex) << 48) ^ sector;
    if (grainKey_ == key && key != 0 && !grain_.empty())
        return grain_.data();
    // Cleared before reading, so a failed read cannot leave the key matching a grain_ that holds
    // partial data.
    grainKey_ = 0;
    const VirtualFile *file = files_.Get(fileIndex);
    if (!file || sector >= file->Size() / 512)
        return nullptr;
    uint8_t head[kVmdkGrainMarkerBytes];
    VmdkGrainMarker marker;
    if (!file->ReadAll(sector * 512, head, sizeof head) || !ParseVmdkGrainMarker(head, sizeof head, &marker))
        return nullptr;
    // A stream no larger than twice the grain, inside the file.
    const uint64_t from = sector * 512 + kVmdkGrainMarkerBytes;
    // For a 128-sector grain (65536 bytes), a stream of up to 135168 bytes is accepted. The check
    // comes before compressed_ is resized.
    if (marker.size == 0 || marker.size > grainBytes * 2 + 4096 || marker.size > file->Size() - from)
        return nullptr;
    compressed_.resize(marker.size);
    grain_.resize(size_t(grainBytes));
    if (!file->ReadAll(from, compressed_.data(), compressed_.size())
        || !InflateInto(compressed_, grain_, DeflateWrapping::Zlib))
        return nullptr;
    grainKey_ = key;
    // The pointer holds this grain only until a call for another grain refills grain_.
    return grain_.data();
}

int VmdkImage::Open(const QString &path)
{
    // Close first, so every Open starts from released state. refusal_, typeText_ and recognised_
    // are reset here because Release keeps them.
    Close();
    refusal_.clear();
    typeText_.clear();
    recognised_ = false;
    int result = VirtualUnusable;
    // OpenFile allocates from sizes read from the file; running out of memory refuses the disk
    // instead of throwing.
    try {
        result = OpenFile(path);
    } catch (const std::bad_alloc &) {
        result = VirtualUnusable;
    }
    // On any failure the partial files, extents, directories and parent are released, while
    // createType_ and typeText_ stay for the caller.
    if (!open_)
        Release();
    return result;
}

int VmdkImage::OpenFile(const QString &path)
{
    // A path that cannot be opened read-only, for instance one under another program's write lock,
    // is reported as "Used".
    const int64_t first = files_.Add(path);
    if (first < 0) {
        typeText_ = QStringLiteral("Used");
        return VirtualCannotOpen;
    }
    const VirtualFile *file = files_.Get(size_t(first));
    if (!file)
        return VirtualCannotOpen;
    uint8_t head[kVmdkHeadBytes] = {};
    // A short or failed read leaves the rest of head zero, and got is clamped to 0, which gives
    // Other.
    const int64_t got = file->ReadAt(0, head, sizeof head);
    const VmdkHead kind = ParseVmdkHead(head, size_t(std::max<int64_t>(got, 0)));
    recognised_ = kind != VmdkHead::Other;
    if (const char *unread = UnreadVmdkHead(kind))
        return Refuse(VirtualUnusable, QStringLiteral("%1: a VMDK extent of the %2 kind, which is not read").arg(path, QLatin1String(unread)));
    if (kind == VmdkHead::Descriptor) {
        // At most kVmdkMaxDescriptorBytes of the file is parsed as the descriptor.
        const uint64_t size = std::min(file->Size(), kVmdkMaxDescriptorBytes);
        QByteArray descriptor(qsizetype(size), '\0');
        if (!file->ReadAll(0, descriptor.data(), size_t(size)))
            return VirtualUnusable;
        const VmdkDescriptor d = ParseVmdkDescriptor(descriptor);
        createType_ = typeText_ = d.createType;
        // Extents are added for any create type, so a disk of an unread type still opens and lists
        // its files, while Read returns zeros for it.
        if (!AddExtents(d, FolderOfPath(path)))
            return VirtualUnusable;
        bool damaged = false;
        // The largest grain table length among the sparse files, never below 512, is passed to
        // cache_.Reset.
        uint32_t gtEntries = 512;
        if (IsReadVmdkType(createType_)) {
            // Extent sizes place every sector: none may be 0, and there must be one.
            if (extents_.empty())
                return VirtualUnusable;
            if (RefuseUnreadExtents(d) != VirtualOpened)
                return VirtualUnusable;
            for (const Extent &e : extents_)
                if (e.sectors == 0)
                    return VirtualUnusable;
            if (LoadDirectories(&damaged) != VirtualOpened)
                return VirtualUnusable;
            for (const auto &sf : sparse_)
                if (sf)
                    gtEntries = std::max(gtEntries, sf->header.gtEntries);
            // A later extent that is missing fails only its own reads; without the first there
            // is no disk.
            if (extents_.front().kind == Extent::Missing)
                damaged = true;
        }
        if (damaged)
            typeText_ = QStringLiteral("Damaged");
        // The parent is opened only after the extents check out; if it fails, the whole Open
        // fails.
        if (const int parent = OpenParent(d, size_t(first)); parent != VirtualOpened)
            return parent;
        open_ = true;
        cache_.Reset(gtEntries);
        return VirtualOpened;
    }
    if (kind == VmdkHead::Sparse) {
        VmdkSparseHeader h;
        uint8_t header[kVmdkSparseHeaderBytes] = {};
        if (!file->ReadAll(0, header, sizeof header) || !ParseVmdkSparseHeader(header, sizeof header, &h))
            return VirtualUnusable;
        // An extent of a split disk: the disk is its descriptor file's.
        if (h.descriptorOffset == 0)
            return Refuse(VirtualUnusable, QStringLiteral("%1: a sparse extent of a split VMDK disk without a descriptor "
                                                          "of its own; open the disk's descriptor file").arg(path));
        // The embedded descriptor must start within the file and be at most
        // kVmdkMaxDescriptorBytes long; bytes is cut to the sectors the file actually has after
        // that start.
        const uint64_t fileSectors = file->Size() / 512;
        if (h.descriptorOffset > fileSectors || h.descriptorSize > kVmdkMaxDescriptorBytes / 512
            || h.capacity > kMaxSectors)
            return VirtualUnusable;
        const uint64_t bytes = std::min(h.descriptorSize, fileSectors - h.descriptorOffset) * 512;
        QByteArray descriptor(qsizetype(bytes), '\0');
        if (!file->ReadAll(h.descriptorOffset * 512, descriptor.data(), size_t(bytes)))
            return VirtualUnusable;
        const VmdkDescriptor d = ParseVmdkDescriptor(descriptor);
        createType_ = typeText_ = d.createType;
        // One extent covers the whole capacity from sector 0. Its kind stays Missing unless the
        // embedded create type is read.
        Extent e;
        e.sectors = h.capacity;
        e.file = size_t(first);
        extents_.push_back(e);
        if (IsReadVmdkType(createType_)) {
            bool damaged = false;
            extents_.front().kind = Extent::Sparse;
            if (LoadDirectories(&damaged) != VirtualOpened)
                return VirtualUnusable;
            if (damaged)
                typeText_ = QStringLiteral("Damaged");
        }
        totalSectors_ = h.capacity;
        if (const int parent = OpenParent(d, size_t(first)); parent != VirtualOpened)
            return parent;
        open_ = true;
        // When the create type is not read, LoadDirectories never checked gtEntries, so at least 1
        // is passed.
        cache_.Reset(std::max<size_t>(1, h.gtEntries));
        return VirtualOpened;
    }
    // Any other file is taken as a raw flat extent, but only when its name has no extension or
    // ends in .vmdk. Other files are refused without a message.
    const QString name = QFileInfo(path).fileName();
    if (name.contains(QLatin1Char('.')) && !name.endsWith(QLatin1String(".vmdk"), Qt::CaseInsensitive))
        return VirtualUnusable;
    createType_ = typeText_ = QStringLiteral("flat");
    Extent e;
    e.kind = Extent::Flat;
    // A trailing partial sector is not part of the disk: a 1000-byte file gives one sector.
    e.sectors = file->Size() / 512;
    e.file = size_t(first);
    extents_.push_back(e);
    totalSectors_ = e.sectors;
    open_ = true;
    return VirtualOpened;
}

int VmdkImage::Read(uint64_t sector, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    // Out-of-range requests and unread types are zero-filled and return 0. For example, with 2048
    // sectors, sector 2040 with 4096 bytes (8 sectors) passes, but 4608 bytes (9 sectors) is
    // refused.
    if (!open_ || !IsReadVmdkType(createType_) || sector > totalSectors_ || bytes / 512 > totalSectors_ - sector) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    // The extent that holds a sector: the last one starting at or before it.
    auto extentAt = [&](uint64_t s) -> Extent * {
        // upper_bound finds the first extent starting after s. Its predecessor is the last extent
        // starting at or before s, and s must fall inside that extent's length.
        auto it = std::upper_bound(extents_.begin(), extents_.end(), s,
                                   [](uint64_t v, const Extent &e) { return v < e.start; });
        if (it == extents_.begin())
            return nullptr;
        Extent *e = &*std::prev(it);
        return s - e->start < e->sectors ? e : nullptr;
    };
    // Every piece names a file through files_.Get, which keeps the previous piece's file open.
    auto map = [&](uint64_t off) {
        // A piece keeps its default kind when nothing can be read there. Its length is the number
        // of bytes it covers from off.
        MappedPiece p;
        p.length = 512;
        const uint64_t s = off / 512;
        Extent *e = extentAt(s);
        if (!e)
            return p;
        const uint64_t inExtent = s - e->start;
        // A piece runs to the end of its extent; a sparse piece is then also cut at its grain's
        // end.
        p.length = (e->sectors - inExtent) * 512;
        switch (e->kind) {
        case Extent::Zero:
            p.kind = MappedPiece::Zero;
            return p;
        case Extent::Missing:
            return p;
        case Extent::Flat:
            p.file = files_.Get(e->file);
            if (p.file) {
                p.kind = MappedPiece::Data;
                p.fileOffset = (e->offset + inExtent) * 512;
            }
            return p;
        case Extent::Sparse:
            break;
        }
        const SparseFile &sf = *sparse_[e->file];
        const VmdkSparseHeader &h = sf.header;
        const uint64_t perTable = h.grainSize * h.gtEntries;
        // For example, with 128-sector grains, inExtent 300 lies 44 sectors into its grain, so the
        // piece is cut to 84 sectors.
        p.length = std::min(p.length, (h.grainSize - inExtent % h.grainSize) * 512);
        // d picks the grain table. For example, with 128-sector grains and 512 entries, inExtent
        // 70000 gives d = 1, entry (70000 - 65536) / 128 = 34, and 112 sectors into the grain.
        const uint64_t d = inExtent / perTable;
        if (d >= sf.directory.size())
            return p;
        const uint32_t tableSector = sf.directory[size_t(d)];
        // With no table, the whole span is unwritten: it reads from the parent when there is one,
        // otherwise as zeros.
        if (tableSector == 0) {
            p.kind = parent_ ? MappedPiece::Parent : MappedPiece::Zero;
            return p;
        }
        // Tables are keyed by the file index in the upper bits and the table sector in the low 32
        // bits, so equal sectors in different files do not collide.
        const uint64_t key = uint64_t(e->file) << 32 | tableSector;
        // On a miss, the loader reads gtEntries little-endian 32-bit entries at the table's sector
        // and widens them. A failed read returns null, and the piece keeps its default kind.
        const std::vector<uint64_t> *table = cache_.Get(key, [&](uint64_t, std::vector<uint64_t> &entries) {
            const VirtualFile *file = files_.Get(e->file);
            std::vector<uint32_t> raw(h.gtEntries);
            if (!file || !file->ReadAll(uint64_t(tableSector) * 512, raw.data(), raw.size() * 4))
                return false;
            entries.assign(raw.size(), 0);
            for (size_t i = 0; i < raw.size(); ++i)
                entries[i] = qFromLittleEndian(raw[i]);
            return true;
        });
        if (!table)
            return p;
        const uint64_t grain = (*table)[size_t((inExtent % perTable) / h.grainSize)];
        // 0: never written; 1: a zeroed grain.
        if (grain <= 1) {
            p.kind = grain == 0 && parent_ ? MappedPiece::Parent : MappedPiece::Zero;
            return p;
        }
        // The piece points into the inflated grain at the sector's offset. Its length was already
        // cut to the grain's end, so it stays inside grain_.
        if (h.flags & kCompressedGrainsFlag) {
            if (const uint8_t *g = InflatedGrain(e->file, grain, h.grainSize * 512)) {
                p.kind = MappedPiece::Memory;
                p.memory = g + (inExtent % h.grainSize) * 512;
            }
            return p;
        }
        // An uncompressed grain is read in place; the table entry is the grain's first sector in
        // the file.
        p.file = files_.Get(e->file);
        if (p.file) {
            p.kind = MappedPiece::Data;
            p.fileOffset = (grain + inExtent % h.grainSize) * 512;
        }
        return p;
    };
    // Parent pieces are read through ReadBacking from parent_; map produces them only when parent_
    // is set.
    auto parent = [&](uint64_t off, uint64_t n, char *to) { return ReadBacking(*parent_, off, n, to); };
    // ReadMapped's true becomes 1 and its false 0.
    return ReadMapped(sector * 512, bytes, dst, map, parent) ? 1 : 0;
}

QStringList VmdkImage::Files() const
{
    // The parent's files follow this disk's own, so a chain lists every file it reads.
    QStringList files = open_ ? files_.Paths() : QStringList();
    if (open_ && parent_)
        files << parent_->Files();
    return files;
}


// Frees every per-disk resource, with shrink_to_fit returning the buffers' memory. It keeps open_,
// createType_, typeText_ and recognised_, so a failed Open can still report what it found.
void VmdkImage::Release()
{
    extents_.clear();
    extents_.shrink_to_fit();
    sparse_.clear();
    files_.Clear();
    directoryBytes_ = 0;
    totalSectors_ = 0;
    cache_.Clear();
    parent_.reset();
    grain_.clear();
    grain_.shrink_to_fit();
    compressed_.clear();
    compressed_.shrink_to_fit();
    grainKey_ = 0;
}

void VmdkImage::Close()
{
    // Beyond Release, Close also clears open_ and createType_.
    open_ = false;
    Release();
    createType_.clear();
}
