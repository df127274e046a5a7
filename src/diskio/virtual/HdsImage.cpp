/*
 * Reads Parallels disk images: either an XML bundle descriptor, handed to ParallelsBundle, or a
 * single image file whose header ParseHdsHeader checks and whose block table PagedTable loads
 * piece by piece. Open looks at the descriptor's first bytes to choose between the two, and
 * OpenFile turns an empty placeholder into the folder's other .hds file. Read maps each cluster
 * through the table, with zero entries reading as zeros. For .hds names, a read at offset 0
 * decides whether the data starts one sector late and keeps the answer in shift_, which later
 * mappings apply.
 */
#include "diskio/virtual/HdsImage.h"

#include "diskio/virtual/MappedRead.h"
#include "diskio/virtual/ParallelsBundle.h"
#include "platform/ByteReader.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>
#include <cstring>
#include <new>

namespace {

// Headers whose entry count is at or above this limit are refused.
constexpr uint32_t kMaxEntries = 0x40000000;
// Clusters up to 1 GiB.
constexpr uint32_t kMaxSectorsPerCluster = uint32_t(1) << 21;

bool HasHdsEnding(const QString &name)
{
    return name.endsWith(QLatin1String(".hds"), Qt::CaseInsensitive);
}

}  // namespace

// Returns NotThisFormat when neither signature matches. A short header, a version other than 2,
// counts out of range or a table that does not fit the file give Unusable.
int ParseHdsHeader(const uint8_t *data, size_t size, uint64_t fileSize, HdsGeometry *g)
{
    ByteReader r(data, size);
    const uint8_t *magic = r.at(0, 16);
    // The second signature is qemu's: table entries in clusters, the disk size in the header.
    const bool inClusters = magic && std::memcmp(magic, "WithouFreSpacExt", 16) == 0;
    if (!magic || (!inClusters && std::memcmp(magic, "WithoutFreeSpace", 16) != 0))
        return VirtualNotThisFormat;
    if (!r.has(0, kHdsHeaderBytes))
        return VirtualUnusable;
    HdsGeometry out;
    const uint32_t version = r.u32(16);
    out.sectorsPerCluster = r.u32(28);
    out.entries = r.u32(32);
    if (version != 2 || out.entries >= kMaxEntries)
        return VirtualUnusable;
    if (out.sectorsPerCluster == 0 || out.sectorsPerCluster > kMaxSectorsPerCluster)
        return VirtualUnusable;
    // Example: 1024 entries of 2048 sectors each make 2,097,152 sectors, which is 1 GiB.
    out.diskSectors = uint64_t(out.entries) * out.sectorsPerCluster;
    if (inClusters) {
        // Entries past the disk's size are never read.
        const uint64_t sectors = r.u64(36);
        if (sectors > out.diskSectors)
            return VirtualUnusable;
        // The entry count is rounded up: 5000 sectors at 2048 per cluster give 3 entries.
        // entryUnit then makes table entries count clusters.
        out.entries = uint32_t(sectors / out.sectorsPerCluster + (sectors % out.sectorsPerCluster != 0));
        out.diskSectors = sectors;
        out.entryUnit = out.sectorsPerCluster;
    }
    // The table of 4-byte entries follows the header and must lie wholly inside the file.
    if (fileSize < kHdsHeaderBytes || uint64_t(out.entries) * 4 > fileSize - kHdsHeaderBytes)
        return VirtualUnusable;
    *g = out;
    return VirtualOpened;
}

QString FindHdsFileInFolder(const QString &folder, const QString &skip)
{
    if (folder.isEmpty())
        return QString();
    const QFileInfo skipped(skip);
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    // Returns the first non-empty .hds file in name order, skipping skip by canonical path.
    for (const QFileInfo &info : entries) {
        if (!HasHdsEnding(info.fileName()) || info.size() == 0)
            continue;
        if (!skip.isEmpty() && info.canonicalFilePath() == skipped.canonicalFilePath())
            continue;
        return info.filePath();
    }
    return QString();
}

HdsImage::HdsImage() = default;
HdsImage::~HdsImage() = default;

int HdsImage::Open(const QString &path)
{
    Close();
    refusal_.clear();
    // A bundle's descriptor: an XML text, never an image file.
    const QString descriptor = ParallelsDescriptorPath(path);
    VirtualFile head;
    if (!head.Open(descriptor))
        return VirtualCannotOpen;
    char first[64] = {};
    const int64_t got = head.ReadAt(0, first, sizeof first);
    head.Close();
    // Up to the first 64 bytes are read and trimmed. Text that starts with '<' or the UTF-8 byte
    // order mark is taken as an XML descriptor.
    const QByteArray text = QByteArray(first, qsizetype(std::max<int64_t>(got, 0))).trimmed();
    if (text.startsWith('<') || text.startsWith("\xEF\xBB\xBF")) {
        auto bundle = std::make_unique<ParallelsBundle>();
        const int answer = bundle->Open(descriptor);
        refusal_ = bundle->Refusal();
        if (answer == VirtualOpened)
            bundle_ = std::move(bundle);
        // Any bundle answer other than NotThisFormat is final, and bundle_ is kept only when it
        // opened.
        if (answer != VirtualNotThisFormat)
            return answer;
    }
    return OpenFile(path, true);
}

int HdsImage::OpenBundlePart(const QString &path)
{
    const int answer = OpenFile(path, false);
    // Parts of a bundle never get the one-sector shift check.
    hdsName_ = false;
    return answer;
}

bool HdsImage::IsOpen() const
{
    // With a bundle open, these members forward to it.
    return bundle_ ? bundle_->IsOpen() : file_.IsOpen();
}

uint64_t HdsImage::DiskBytes() const
{
    return bundle_ ? bundle_->DiskBytes() : geometry_.diskSectors * 512;
}

uint64_t HdsImage::RunBytes(uint64_t byteOffset) const
{
    return bundle_ ? bundle_->RunBytes(byteOffset) : VirtualDiskReader::RunBytes(byteOffset);
}

QStringList HdsImage::Files() const
{
    return bundle_ ? bundle_->Files() : PathIfOpen(file_);
}

int HdsImage::OpenFile(const QString &path, bool searchFolder)
{
    Close();
    if (!file_.Open(path))
        return VirtualCannotOpen;
    if (file_.Size() == 0) {
        // An empty placeholder: the data lies in the folder's ".hds" file. That file is never
        // this one and never empty, and it is not searched for again.
        Close();
        const QString folder = FolderOfPath(path);
        const QString data = searchFolder ? FindHdsFileInFolder(folder, path) : QString();
        // The nested call passes false, so the search happens at most once.
        return data.isEmpty() ? int(VirtualNotThisFormat) : OpenFile(data, false);
    }
    uint8_t header[kHdsHeaderBytes] = {};
    const int64_t got = file_.ReadAt(0, header, sizeof header);
    HdsGeometry g;
    // After a short read only the bytes actually read are passed, so the size check in
    // ParseHdsHeader refuses it.
    const int result = ParseHdsHeader(header, got > 0 ? size_t(got) : 0, file_.Size(), &g);
    if (result != VirtualOpened) {
        Close();
        return result;
    }
    try {
        // Read in pieces when asked for.
        table_.Reset(g.entries, [this](uint64_t first, size_t count, std::vector<uint64_t> &e) {
            // Entries are 32-bit little-endian values after the header; piece 1 starts at
            // kHdsHeaderBytes + 4096 × 4.
            std::vector<uint32_t> raw(count);
            if (!file_.ReadAll(kHdsHeaderBytes + first * 4, raw.data(), count * 4))
                return false;
            for (size_t i = 0; i < count; ++i)
                e[i] = qFromLittleEndian(raw[i]);
            return true;
        });
    } catch (const std::bad_alloc &) {
        // An allocation failure while setting up the table refuses the file instead of ending the
        // program.
        Close();
        return VirtualUnusable;
    }
    geometry_ = g;
    hdsName_ = HasHdsEnding(path);
    return VirtualOpened;
}

bool HdsImage::ReadMappedBytes(uint64_t offset, uint64_t bytes, char *dst)
{
    const uint64_t clusterBytes = uint64_t(geometry_.sectorsPerCluster) * 512;
    auto map = [&](uint64_t off) {
        MappedPiece p;
        // Each piece runs to the end of its cluster. An entry that cannot be read returns the
        // piece with only its length set.
        p.length = BytesToUnitEnd(off, clusterBytes);
        const uint64_t cluster = off / clusterBytes;
        uint64_t value = 0;
        if (!table_.Get(cluster, &value))
            return p;
        const uint32_t entry = uint32_t(value);
        if (entry == 0) {
            p.kind = MappedPiece::Zero;
            return p;
        }
        p.kind = MappedPiece::Data;
        p.file = &file_;
        // Example: with entry 10, entryUnit 1, shift_ set and 700 bytes into the cluster,
        // fileOffset is (10 + 1) × 512 + 700 = 6332.
        p.fileOffset = (uint64_t(entry) * geometry_.entryUnit + (shift_ ? 1 : 0)) * 512 + off % clusterBytes;
        return p;
    };
    return ReadMapped(offset, bytes, dst, map);
}

int HdsImage::Read(uint64_t offset, uint32_t bytes, void *buffer)
{
    if (bundle_)
        return bundle_->Read(offset, bytes, buffer);
    char *dst = static_cast<char *>(buffer);
    // A request reaching past the disk is zeroed and fails. Comparing bytes with DiskBytes() −
    // offset avoids overflow.
    if (!IsOpen() || offset > DiskBytes() || bytes > DiskBytes() - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    if (offset == 0 && hdsName_ && bytes >= 512) {
        // Data that starts one sector late shows in the first sector: no boot signature there,
        // one in the next.
        shift_ = false;
        char first[1024];
        // When sector 0 lacks 0x55 at byte 510, the sector after the start of the first cluster is
        // read into first[512..1023]. A 0x55 0xAA signature at its end turns the shift on.
        if (ReadMappedBytes(0, 512, first) && uint8_t(first[510]) != 0x55) {
            const uint64_t clusterBytes = uint64_t(geometry_.sectorsPerCluster) * 512;
            uint64_t value = 0;
            const uint32_t entry = table_.Get(0, &value) ? uint32_t(value) : 0;
            if (entry != 0 && clusterBytes >= 512
                && file_.ReadAll((uint64_t(entry) + 1) * 512, first + 512, 512) && uint8_t(first[1022]) == 0x55
                && uint8_t(first[1023]) == 0xAA)
                shift_ = true;
        }
    }
    return ReadMappedBytes(offset, bytes, dst) ? 1 : 0;
}

void HdsImage::Close()
{
    // Every field is reset, the bundle included, so the next Open starts clean.
    bundle_.reset();
    file_.Close();
    table_.Clear();
    geometry_ = HdsGeometry();
    hdsName_ = false;
    shift_ = false;
}
