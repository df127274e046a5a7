#include "diskio/virtual/VmdkImage.h"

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
constexpr uint32_t kMaxGtEntries = uint32_t(1) << 16;
constexpr uint64_t kMaxGdEntries = uint64_t(1) << 26;

// createTypes read through their extents.
bool HasReadPath(const QString &type)
{
    static const char *const types[] = {"monolithicSparse", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                                        "monolithicFlat", "vmfs", "flat"};
    for (const char *t : types)
        if (type == QLatin1String(t))
            return true;
    return false;
}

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

struct VmdkImage::Extent {
    enum Kind { Flat, Sparse, Zero, Missing } kind = Missing;
    uint64_t index = 0;
    uint64_t start = 0;       // first sector of the disk it holds
    uint64_t sectors = 0;
    uint64_t offset = 0;      // flat: sectors into the file
    VirtualFile file;
    VmdkSparseHeader header;
    uint64_t gdSector = 0;
    std::vector<uint32_t> directory;
};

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

bool CheckVmdkSparseGeometry(const VmdkSparseHeader &h)
{
    if (h.grainSize == 0 || h.grainSize > kMaxGrainSectors || h.gtEntries == 0 || h.gtEntries > kMaxGtEntries)
        return false;
    const uint64_t perTable = h.grainSize * h.gtEntries;
    const uint64_t tables = h.capacity / perTable + (h.capacity % perTable != 0);
    return h.capacity <= uint64_t(INT64_MAX) / 512 && tables <= kMaxGdEntries;
}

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
        } else if (line.startsWith("RW") || line.startsWith("RDONLY") || line.startsWith("NOACCESS")) {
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
            e.offset = after > 0 ? line.mid(after).trimmed().toULongLong() : 0;
            d.extents.push_back(e);
        }
    }
    return d;
}

VmdkImage::VmdkImage() = default;
VmdkImage::~VmdkImage() = default;

// Reads an extent's sparse header and grain directory. *usable is false when it has no usable
// grain directory; the result is 2 when its geometry is out of range.
int VmdkImage::OpenSparseExtent(Extent &e, bool *usable)
{
    *usable = false;
    uint8_t header[kVmdkSparseHeaderBytes] = {};
    if (!e.file.ReadAll(0, header, sizeof header) || !ParseVmdkSparseHeader(header, sizeof header, &e.header))
        return VirtualOpened;
    const VmdkSparseHeader &h = e.header;
    if (!CheckVmdkSparseGeometry(h))
        return VirtualUnusable;
    auto firstEntry = [&](uint64_t sector) {
        uint32_t v = 0;
        return sector != 0 && sector <= e.file.Size() / 512 && e.file.ReadAll(sector * 512, &v, 4)
               && qFromLittleEndian(v) != 0;
    };
    if (firstEntry(h.redundantGdOffset))
        e.gdSector = h.redundantGdOffset;
    else if (firstEntry(h.gdOffset))
        e.gdSector = h.gdOffset;
    else
        return VirtualOpened;
    const uint64_t perTable = h.grainSize * h.gtEntries;
    const uint64_t tables = h.capacity / perTable + (h.capacity % perTable != 0);
    if (tables * 4 > e.file.Size() - e.gdSector * 512)
        return VirtualUnusable;
    e.directory.resize(size_t(tables));
    if (!e.directory.empty() && !e.file.ReadAll(e.gdSector * 512, e.directory.data(), e.directory.size() * 4))
        return VirtualUnusable;
    for (uint32_t &v : e.directory)
        v = qFromLittleEndian(v);
    e.kind = Extent::Sparse;
    *usable = true;
    return VirtualOpened;
}

void VmdkImage::AddExtents(const VmdkDescriptor &descriptor, const QString &folder)
{
    for (const VmdkExtentLine &line : descriptor.extents) {
        auto e = std::make_unique<Extent>();
        e->index = extents_.size();
        e->start = totalSectors_;
        e->sectors = line.sectors;
        e->offset = line.offset;
        const QString type = line.type.toUpper();
        if (type == QLatin1String("ZERO")) {
            e->kind = Extent::Zero;
        } else if (e->file.Open(folder + line.fileName)) {
            e->kind = (type == QLatin1String("SPARSE") || type == QLatin1String("VMFSSPARSE")) ? Extent::Sparse
                                                                                                : Extent::Flat;
        }
        totalSectors_ = std::min<uint64_t>(uint64_t(INT64_MAX) / 512, totalSectors_ + line.sectors);
        extents_.push_back(std::move(e));
    }
}

int VmdkImage::Open(const QString &path)
{
    Close();
    auto first = std::make_unique<Extent>();
    if (!first->file.Open(path)) {
        typeText_ = QStringLiteral("Used");
        return VirtualCannotOpen;
    }
    try {
        char head[21] = {};
        const int64_t got = first->file.ReadAt(0, head, sizeof head);
        QByteArray text;
        for (int64_t i = 0; i < got; ++i)
            if (head[i] != 0)
                text += head[i];
        if (text == "# Disk DescriptorFile") {
            const uint64_t size = std::min(first->file.Size(), kVmdkMaxDescriptorBytes);
            QByteArray descriptor(qsizetype(size), '\0');
            if (!first->file.ReadAll(0, descriptor.data(), size_t(size)))
                return VirtualUnusable;
            first->file.Close();
            const VmdkDescriptor d = ParseVmdkDescriptor(descriptor);
            createType_ = typeText_ = d.createType;
            AddExtents(d, FolderOfPath(path));
            bool damaged = false;
            uint32_t gtEntries = 512;
            if (HasReadPath(createType_)) {
                // Extent sizes place every sector: none may be 0, and there must be one.
                if (extents_.empty())
                    return VirtualUnusable;
                for (const auto &extent : extents_) {
                    Extent &e = *extent;
                    if (e.sectors == 0) {
                        Close();
                        return VirtualUnusable;
                    }
                    bool usable = e.kind != Extent::Missing;
                    if (e.kind == Extent::Sparse) {
                        if (OpenSparseExtent(e, &usable) != VirtualOpened) {
                            Close();
                            return VirtualUnusable;
                        }
                        gtEntries = std::max(gtEntries, e.header.gtEntries);
                    }
                    if (!usable) {
                        e.kind = Extent::Missing;
                        damaged = true;
                    }
                }
            }
            if (damaged)
                typeText_ = QStringLiteral("Damaged");
            open_ = true;
            cache_.Reset(gtEntries);
            return VirtualOpened;
        }
        if (text.startsWith("KDMV")) {
            VmdkSparseHeader h;
            uint8_t header[kVmdkSparseHeaderBytes] = {};
            if (!first->file.ReadAll(0, header, sizeof header) || !ParseVmdkSparseHeader(header, sizeof header, &h))
                return VirtualUnusable;
            if (h.descriptorOffset == 0)
                return VirtualNotThisFormat;
            const uint64_t fileSectors = first->file.Size() / 512;
            if (h.descriptorOffset > fileSectors || h.descriptorSize > kVmdkMaxDescriptorBytes / 512)
                return VirtualUnusable;
            const uint64_t bytes = std::min(h.descriptorSize, fileSectors - h.descriptorOffset) * 512;
            QByteArray descriptor(qsizetype(bytes), '\0');
            if (!first->file.ReadAll(h.descriptorOffset * 512, descriptor.data(), size_t(bytes)))
                return VirtualUnusable;
            const VmdkDescriptor d = ParseVmdkDescriptor(descriptor);
            createType_ = typeText_ = d.createType;
            if (HasReadPath(createType_)) {
                bool usable = false;
                if (OpenSparseExtent(*first, &usable) != VirtualOpened)
                    return VirtualUnusable;
                if (!usable)
                    typeText_ = QStringLiteral("Damaged");
            }
            first->kind = first->kind == Extent::Sparse ? Extent::Sparse : Extent::Missing;
            first->sectors = h.capacity;
            totalSectors_ = h.capacity;
            extents_.push_back(std::move(first));
            open_ = true;
            cache_.Reset(std::max<size_t>(1, h.gtEntries));
            return VirtualOpened;
        }
        const QString name = QFileInfo(path).fileName();
        if (name.contains(QLatin1Char('.')) && !name.endsWith(QLatin1String(".vmdk"), Qt::CaseInsensitive))
            return VirtualUnusable;
        createType_ = typeText_ = QStringLiteral("flat");
        first->kind = Extent::Flat;
        first->sectors = first->file.Size() / 512;
        totalSectors_ = first->sectors;
        extents_.push_back(std::move(first));
        open_ = true;
        return VirtualOpened;
    } catch (const std::bad_alloc &) {
        Close();
        return VirtualUnusable;
    }
}

int VmdkImage::Read(uint64_t sector, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    if (!open_ || !HasReadPath(createType_) || sector > totalSectors_ || bytes / 512 > totalSectors_ - sector) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    // The extent that holds a sector: the last one starting at or before it.
    auto extentAt = [&](uint64_t s) -> Extent * {
        auto it = std::upper_bound(extents_.begin(), extents_.end(), s,
                                   [](uint64_t v, const std::unique_ptr<Extent> &e) { return v < e->start; });
        if (it == extents_.begin())
            return nullptr;
        Extent *e = std::prev(it)->get();
        return s - e->start < e->sectors ? e : nullptr;
    };
    auto map = [&](uint64_t off) {
        MappedPiece p;
        p.length = 512;
        const uint64_t s = off / 512;
        Extent *e = extentAt(s);
        if (!e)
            return p;
        const uint64_t inExtent = s - e->start;
        p.length = (e->sectors - inExtent) * 512;
        switch (e->kind) {
        case Extent::Zero:
            p.kind = MappedPiece::Zero;
            return p;
        case Extent::Missing:
            return p;
        case Extent::Flat:
            p.kind = MappedPiece::Data;
            p.file = &e->file;
            p.fileOffset = (e->offset + inExtent) * 512;
            return p;
        case Extent::Sparse:
            break;
        }
        const VmdkSparseHeader &h = e->header;
        const uint64_t perTable = h.grainSize * h.gtEntries;
        p.length = std::min(p.length, (h.grainSize - inExtent % h.grainSize) * 512);
        const uint64_t d = inExtent / perTable;
        if (d >= e->directory.size())
            return p;
        const uint32_t tableSector = e->directory[size_t(d)];
        if (tableSector == 0) {
            p.kind = MappedPiece::Zero;
            return p;
        }
        const uint64_t key = e->index << 40 | tableSector;
        const std::vector<uint64_t> *table = cache_.Get(key, [&](uint64_t, std::vector<uint64_t> &entries) {
            std::vector<uint32_t> raw(h.gtEntries);
            if (!e->file.ReadAll(uint64_t(tableSector) * 512, raw.data(), raw.size() * 4))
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
            p.kind = MappedPiece::Zero;
            return p;
        }
        p.kind = MappedPiece::Data;
        p.file = &e->file;
        p.fileOffset = (grain + inExtent % h.grainSize) * 512;
        return p;
    };
    return ReadMapped(sector * 512, bytes, dst, map) ? 1 : 0;
}

void VmdkImage::Close()
{
    open_ = false;
    extents_.clear();
    totalSectors_ = 0;
    createType_.clear();
    cache_.Clear();
}
