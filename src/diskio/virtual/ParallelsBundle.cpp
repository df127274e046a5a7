/*
 * Reads a Parallels bundle as one disk. ParseParallelsDescriptor walks the descriptor XML,
 * collects each Storage element's start, end, file and image type, and checks that the parts run
 * from sector 0 to the disk size with no gap. Open builds one Part per entry and opens each
 * through OpenPart to record its size. It then passes each through Use, which keeps opened_ as the
 * at most kOpenParts parts left open, least recently used first. Read finds each sector's part
 * with PartAt, reopens it through Use when needed, and reads plain parts directly and expanding
 * parts through HdsImage.
 */
#include "diskio/virtual/ParallelsBundle.h"

#include "diskio/virtual/HdsImage.h"
#include "platform/ByteReader.h"

#include <QByteArray>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Limits on the descriptor: how deep path may grow, root included, and how many XML tokens are
// read in all.
constexpr int kMaxDepth = 32;
constexpr uint64_t kMaxTokens = uint64_t(1) << 20;
// Bounding counts by INT64_MAX / 512 keeps every sector count times 512 from wrapping, as in
// DiskBytes, OpenPart and Read.
constexpr uint64_t kMaxSectors = uint64_t(INT64_MAX) / 512;

// A decimal count of sectors; false when it is not one.
bool Sectors(const QString &text, uint64_t *value)
{
    bool ok = false;
    // Whitespace that XML indentation leaves around the number is dropped before it is converted.
    const qulonglong v = text.trimmed().toULongLong(&ok);
    if (!ok || v > kMaxSectors)
        return false;
    *value = v;
    return true;
}

}  // namespace

// One descriptor entry with the path built from it. entry.plain chooses which of hds and raw is
// used. bytes stays 0 until the first successful OpenPart.
struct ParallelsBundle::Part {
    ParallelsPart entry;
    QString path;
    uint64_t bytes = 0;                  // what the part's file holds, as found at Open
    std::unique_ptr<HdsImage> hds;       // an expanding part
    VirtualFile raw;                     // a plain part
    bool IsOpen() const;
};

// Answers VirtualNotThisFormat until the root element is recognised, so other XML or an empty
// buffer is not claimed. Every later failure is a refusal with a reason.
int ParseParallelsDescriptor(const uint8_t *data, size_t size, ParallelsDescriptor *descriptor, QString *why)
{
    auto refuse = [&](const QString &reason) {
        if (why)
            *why = reason;
        return int(VirtualUnusable);
    };
    ByteReader r(data, size);
    // An empty buffer gives null here and is reported as another format.
    const uint8_t *bytes = size == 0 ? nullptr : r.at(0, size);
    if (!bytes)
        return VirtualNotThisFormat;
    // fromRawData wraps the caller's bytes without copying, so data must stay valid while xml is
    // read.
    QXmlStreamReader xml(QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(size)));
    // The root element names the format.
    uint64_t tokens = 0;
    // At most 63 tokens, such as the declaration, comments or whitespace, are skipped before the
    // root. The same counter then carries on into the main loop.
    while (!xml.atEnd() && !xml.isStartElement() && ++tokens < 64)
        xml.readNext();
    if (!xml.isStartElement() || xml.name() != QLatin1String("Parallels_disk_image"))
        return VirtualNotThisFormat;
    // The size bound is checked only after recognition, so an oversized descriptor is refused with
    // a reason rather than taken for another format.
    if (size > kParallelsMaxDescriptorBytes)
        return refuse(QStringLiteral("The Parallels disk descriptor is larger than 1 MiB."));

    ParallelsDescriptor out;
    bool sizeSeen = false;
    // path names the open elements, root first. at() compares only what follows the root, so
    // at({"StorageData", "Storage"}) matches that exact nesting under the root and nothing deeper.
    QStringList path{QStringLiteral("Parallels_disk_image")};
    QString text;
    ParallelsPart part;
    int images = 0;
    bool startSeen = false, endSeen = false;
    QString type;
    auto at = [&](std::initializer_list<const char *> names) {
        if (qsizetype(names.size()) != path.size() - 1)
            return false;
        qsizetype i = 1;
        for (const char *n : names)
            if (path[i++] != QLatin1String(n))
                return false;
        return true;
    };
    while (!xml.atEnd()) {
        if (++tokens > kMaxTokens)
            return refuse(QStringLiteral("The Parallels disk descriptor holds too many elements."));
        xml.readNext();
        if (xml.isStartElement()) {
            path << xml.name().toString();
            // text is cleared at every start and end tag, so at an end tag it holds only the
            // characters since the last tag.
            text.clear();
            if (path.size() > kMaxDepth)
                return refuse(QStringLiteral("The Parallels disk descriptor nests too deep."));
            // A new Storage resets all per-part state. The count is checked before the part is
            // stored, so no more than kParallelsMaxParts are kept.
            if (at({"StorageData", "Storage"})) {
                if (out.parts.size() >= kParallelsMaxParts)
                    return refuse(QStringLiteral("The Parallels disk has more than %1 parts.").arg(kParallelsMaxParts));
                part = ParallelsPart();
                images = 0;
                startSeen = endSeen = false;
                type.clear();
            } else if (at({"StorageData", "Storage", "Image"})) {
                // Each Image child is counted. More than one in a Storage means snapshots.
                ++images;
            }
        } else if (xml.isCharacters()) {
            // The cap applies to each value, not to the whole document.
            if (text.size() + xml.text().size() > 4096)
                return refuse(QStringLiteral("A value of the Parallels disk descriptor is too long."));
            text += xml.text();
        } else if (xml.isEndElement()) {
            // Values are taken at end tags, when their text is complete.
            if (at({"Disk_Parameters", "Disk_size"})) {
                if (!Sectors(text, &out.diskSectors))
                    return refuse(QStringLiteral("The Parallels disk size \"%1\" is no count of sectors.").arg(text.trimmed()));
                sizeSeen = true;
            } else if (at({"StorageData", "Storage", "Start"})) {
                if (!Sectors(text, &part.start))
                    return refuse(QStringLiteral("A part's start \"%1\" is no sector number.").arg(text.trimmed()));
                startSeen = true;
            } else if (at({"StorageData", "Storage", "End"})) {
                if (!Sectors(text, &part.end))
                    return refuse(QStringLiteral("A part's end \"%1\" is no sector number.").arg(text.trimmed()));
                endSeen = true;
            } else if (at({"StorageData", "Storage", "Image", "Type"})) {
                type = text.trimmed();
            } else if (at({"StorageData", "Storage", "Image", "File"})) {
                part.file = text.trimmed();
            } else if (at({"StorageData", "Storage"})) {
                // A closing Storage checks its part before storing it.
                if (images > 1)
                    return refuse(QStringLiteral("The Parallels disk holds snapshots, which are not read."));
                if (images == 0 || part.file.isEmpty() || !startSeen || !endSeen)
                    return refuse(QStringLiteral("A part of the Parallels disk has no file, start or end."));
                // A file must be a bare name in the bundle's folder. Separators, "." and ".." are
                // refused.
                if (part.file.contains(QLatin1Char('/')) || part.file.contains(QLatin1Char('\\'))
                    || part.file == QLatin1String(".") || part.file == QLatin1String(".."))
                    return refuse(QStringLiteral("The part \"%1\" is not a file of the bundle's folder.").arg(part.file));
                // An absent Type leaves type empty, and an empty type is refused like any unknown
                // one.
                if (type == QLatin1String("Plain"))
                    part.plain = true;
                else if (type != QLatin1String("Compressed"))
                    return refuse(QStringLiteral("The part %1 is of the type \"%2\", which is not read.").arg(part.file, type));
                out.parts.push_back(part);
            }
            // The loop stops once the root closes, so anything after the root element is not read.
            path.removeLast();
            text.clear();
            if (path.isEmpty())
                break;
        }
    }
    // Malformed XML, including a document cut off before its root closes, ends the loop with an
    // error reported here.
    if (xml.hasError())
        return refuse(QStringLiteral("The Parallels disk descriptor is damaged: %1.").arg(xml.errorString()));
    if (!sizeSeen || out.diskSectors == 0)
        return refuse(QStringLiteral("The Parallels disk descriptor gives no disk size."));
    if (out.parts.empty())
        return refuse(QStringLiteral("The Parallels disk descriptor lists no part."));
    // The parts cover the disk in order, each from where the one before ends.
    uint64_t next = 0;
    // For example, parts 0–1000 and 1000–3000 on a 3000-sector disk pass. A second start of 999 or
    // 1001, or a disk size of 4000, is refused.
    for (const ParallelsPart &p : out.parts) {
        if (p.start != next || p.end <= p.start)
            return refuse(QStringLiteral("The part %1 holds sectors %2 to %3, not from sector %4 on.")
                              .arg(p.file).arg(p.start).arg(p.end).arg(next));
        next = p.end;
    }
    if (next != out.diskSectors)
        return refuse(QStringLiteral("The parts end at sector %1, the disk at sector %2.").arg(next).arg(out.diskSectors));
    *descriptor = std::move(out);
    return VirtualOpened;
}

// A folder without a descriptor is returned unchanged, as is a plain file path.
QString ParallelsDescriptorPath(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return path;
    const QString descriptor = info.absoluteFilePath() + QLatin1Char('/') + QLatin1String(kParallelsDescriptorName);
    return QFileInfo(descriptor).isFile() ? descriptor : path;
}

bool ParallelsBundle::Part::IsOpen() const
{
    return entry.plain ? raw.IsOpen() : hds && hds->IsOpen();
}

ParallelsBundle::ParallelsBundle() = default;
ParallelsBundle::~ParallelsBundle() = default;

// Close comes first, so a failed Open leaves no parts or state from an earlier disk.
int ParallelsBundle::Open(const QString &path)
{
    Close();
    refusal_.clear();
    VirtualFile file;
    if (!file.Open(path))
        return VirtualCannotOpen;
    // A descriptor larger than the bound is still read far enough to be recognised and refused.
    QByteArray text(qsizetype(std::min<uint64_t>(file.Size(), kParallelsMaxDescriptorBytes + 1)), '\0');
    // The buffer is sized from the file's own size, so a short read means the file changed or
    // cannot be read, and it is not claimed.
    if (!file.ReadAll(0, text.data(), size_t(text.size())))
        return VirtualNotThisFormat;
    ParallelsDescriptor d;
    QString why;
    const int parsed = ParseParallelsDescriptor(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), &d, &why);
    if (parsed != VirtualOpened)
        return parsed == VirtualUnusable ? Refuse(VirtualUnusable, QStringLiteral("%1: %2").arg(path, why)) : parsed;
    // Building the Part objects and vectors can throw bad_alloc, which is turned into a refusal.
    try {
        descriptor_ = path;
        const QString folder = FolderOfPath(path);
        for (const ParallelsPart &p : d.parts) {
            auto part = std::make_unique<Part>();
            part->entry = p;
            // FolderOfPath's result is joined to the name directly; no separator is added here.
            part->path = folder + p.file;
            parts_.push_back(std::move(part));
        }
        // Every part opens and holds its sectors; only the last few stay open.
        for (size_t i = 0; i < parts_.size(); ++i) {
            // Every part is opened once so its size is recorded and checked. Use then closes all
            // but the latest kOpenParts. With 20 parts, parts 12 to 19 stay open after Open.
            if (OpenPart(i, &why) != VirtualOpened) {
                Close();
                return Refuse(VirtualUnusable, QStringLiteral("%1: %2").arg(path, why));
            }
            Use(i);
        }
    } catch (const std::bad_alloc &) {
        Close();
        return Refuse(VirtualUnusable, QStringLiteral("%1: out of memory.").arg(path));
    }
    // The size and the open flag are set only after every part has passed.
    diskSectors_ = d.diskSectors;
    open_ = true;
    return VirtualOpened;
}

// Opens part index; at Open its size is taken, later it must be the same.
int ParallelsBundle::OpenPart(size_t index, QString *why)
{
    // part.bytes is 0 only at the first open. Later calls from Use compare against it.
    Part &part = *parts_[index];
    // Both handles are closed on failure, so IsOpen is false and a later Use tries the part again.
    auto refuse = [&](const QString &reason) {
        if (why)
            *why = reason;
        part.raw.Close();
        if (part.hds)
            part.hds->Close();
        return int(VirtualUnusable);
    };
    // Existence is checked first so a missing part gets its own message.
    if (!FileExists(part.path))
        return refuse(QStringLiteral("the part %1 of the disk is missing.").arg(part.path));
    uint64_t bytes = 0;
    if (part.entry.plain) {
        if (!part.raw.Open(part.path))
            return refuse(QStringLiteral("the part %1 of the disk cannot be opened.").arg(part.path));
        // A plain part counts only whole sectors. For example, a file of 1000 bytes holds 512.
        bytes = part.raw.Size() / 512 * 512;
    } else {
        if (!part.hds)
            part.hds = std::make_unique<HdsImage>();
        const int answer = part.hds->OpenBundlePart(part.path);
        if (answer != VirtualOpened)
            return refuse(answer == VirtualCannotOpen ? QStringLiteral("the part %1 of the disk cannot be opened.").arg(part.path)
                                                      : QStringLiteral("the part %1 of the disk is no Parallels image that can be read.")
                                                            .arg(part.path));
        // An expanding part is measured by the disk size its header gives, not by its file size.
        bytes = part.hds->DiskBytes();
    }
    // For example, start 100 and end 300 need 200 × 512 = 102400 bytes. A larger part is accepted,
    // and the extra is not read.
    const uint64_t needed = (part.entry.end - part.entry.start) * 512;
    if (bytes < needed)
        return refuse(QStringLiteral("the part %1 holds %2 bytes, fewer than the %3 bytes of its sectors %4 to %5.")
                          .arg(part.path).arg(bytes).arg(needed).arg(part.entry.start).arg(part.entry.end));
    // A part that reopens with another size is refused, so reads from it come back as zeros.
    if (part.bytes != 0 && bytes != part.bytes)
        return refuse(QStringLiteral("the part %1 has changed since the disk was opened.").arg(part.path));
    part.bytes = bytes;
    return VirtualOpened;
}

// Part index, open, as the most recently used; the least recently used beyond kOpenParts closed.
ParallelsBundle::Part *ParallelsBundle::Use(size_t index)
{
    Part &part = *parts_[index];
    // Only a closed part is reopened. If that fails, null is returned and opened_ is left as it
    // was.
    if (!part.IsOpen() && OpenPart(index, nullptr) != VirtualOpened)
        return nullptr;
    // Any earlier entry for index is removed before it is appended, so opened_ holds no
    // duplicates.
    opened_.erase(std::remove(opened_.begin(), opened_.end(), index), opened_.end());
    opened_.push_back(index);
    // Parts are evicted from the front, the least recently used. The index just appended is last,
    // so it survives. Only the file handles close; the Part and its HdsImage object stay.
    while (opened_.size() > kOpenParts) {
        Part &old = *parts_[opened_.front()];
        old.raw.Close();
        if (old.hds)
            old.hds->Close();
        opened_.erase(opened_.begin());
    }
    return &part;
}

size_t ParallelsBundle::PartAt(uint64_t sector) const
{
    // Needs parts_ sorted by start, as the descriptor check ensures. upper_bound finds the first
    // part starting after sector, and the one before it holds the sector. With starts 0 and 1000,
    // sector 999 gives 0 and sector 1000 gives 1.
    auto it = std::upper_bound(parts_.begin(), parts_.end(), sector,
                               [](uint64_t s, const std::unique_ptr<Part> &p) { return s < p->entry.start; });
    return it == parts_.begin() ? 0 : size_t(it - parts_.begin() - 1);
}

int ParallelsBundle::Read(uint64_t offset, uint32_t bytes, void *buffer)
{
    char *dst = static_cast<char *>(buffer);
    // Offsets must fall on a sector; bytes need not. A request outside the disk zeroes the buffer
    // and returns 0.
    if (!open_ || offset % 512 != 0 || offset > DiskBytes() || bytes > DiskBytes() - offset) {
        std::memset(dst, 0, bytes);
        return 0;
    }
    bool ok = true;
    uint64_t done = 0;
    while (done < bytes) {
        const uint64_t at = offset + done;
        const size_t index = PartAt(at / 512);
        const ParallelsPart &entry = parts_[index]->entry;
        const uint64_t within = at - entry.start * 512;
        // Each step stops at the current part's end, so a request across parts is split. If part 0
        // ends at byte 512000, a 4096-byte read at 510976 takes 1024 bytes from part 0, then 3072
        // from part 1 at within 0.
        const uint32_t n = uint32_t(std::min<uint64_t>(bytes - done, entry.end * 512 - at));
        // Use may close other parts' handles. The pointer stays valid because parts_ owns each
        // Part through a unique_ptr.
        Part *part = Use(index);
        bool got = false;
        if (part && part->entry.plain)
            got = part->raw.ReadAll(within, dst + done, n);
        else if (part)
            got = part->hds->Read(within, n, dst + done) != 0;
        // A failed step is zeroed and the loop goes on; the result is 0 if any step failed.
        if (!got) {
            std::memset(dst + done, 0, n);
            ok = false;
        }
        done += n;
    }
    return ok ? 1 : 0;
}

uint64_t ParallelsBundle::RunBytes(uint64_t byteOffset) const
{
    if (!open_ || byteOffset >= DiskBytes())
        return 512;
    const ParallelsPart &entry = parts_[PartAt(byteOffset / 512)]->entry;
    const uint64_t toEnd = entry.end * 512 - byteOffset;
    // A plain part counts as one run to its end, at least 512 bytes. An expanding part reports one
    // sector, since its mapping is not looked up here.
    return entry.plain ? std::max<uint64_t>(toEnd, 512) : 512;
}

QStringList ParallelsBundle::Files() const
{
    QStringList files;
    if (!open_)
        return files;
    // Entries naming the same file are listed once.
    files << descriptor_;
    for (const auto &p : parts_)
        if (!files.contains(p->path))
            files << p->path;
    return files;
}

void ParallelsBundle::Close()
{
    // Clearing parts_ destroys every Part together with its file objects.
    open_ = false;
    parts_.clear();
    opened_.clear();
    descriptor_.clear();
    diskSectors_ = 0;
}
