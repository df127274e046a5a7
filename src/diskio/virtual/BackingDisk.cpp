/*
 * Opens and reads the backing files of overlay disks. OpenBackingDisk resolves the recorded name
 * against the overlay's folder. It turns the recorded format name into a list of formats to try
 * and opens the file through OpenInChain. OpenInChain finds loops and too-deep chains with a
 * thread-local stack of (device, inode) pairs; ChainStep pushes the overlay's pair for as long as
 * its backing file is opening. A file that no format recognises is wrapped in RawBackingDisk.
 * ReadBacking reads from whatever reader results, splitting requests into whole sectors and
 * filling zeros past the backing disk's end.
 */
#include "diskio/virtual/BackingDisk.h"

#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A raw file as a disk: its bytes, zeros past its end.
class RawBackingDisk : public VirtualDiskReader {
public:
    int Open(const QString &path) override { return file_.Open(path) ? VirtualOpened : VirtualCannotOpen; }
    // The buffer is zeroed first, so bytes past the file's end read as zeros. The call returns 0
    // only when the file is not open or the read fails; a request wholly past the end returns 1
    // with all zeros.
    int Read(uint64_t offset, uint32_t bytes, void *buffer) override
    {
        char *dst = static_cast<char *>(buffer);
        std::memset(dst, 0, bytes);
        if (!file_.IsOpen())
            return 0;
        if (offset >= file_.Size())
            return 1;
        // Example: for a 4096-byte file, offset 3584 and bytes 1024, n is 512, and the other 512
        // bytes stay zero.
        const size_t n = size_t(std::min<uint64_t>(bytes, file_.Size() - offset));
        return file_.ReadAll(offset, dst, n) ? 1 : 0;
    }
    void Close() override { file_.Close(); }
    bool IsOpen() const override { return file_.IsOpen(); }
    // Offsets given to Read are byte offsets, so ReadBacking passes byte positions to this reader.
    bool PositionInSectors() const override { return false; }
    // The size is rounded down to whole sectors. A 1000-byte file is a 512-byte disk, so
    // ReadBacking returns zeros for its last 488 bytes.
    uint64_t DiskBytes() const override { return file_.Size() / 512 * 512; }
    QStringList Files() const override { return PathIfOpen(file_); }

private:
    VirtualFile file_;
};

// The files of the chain being opened on this thread, the overlay nearest the top first.
thread_local std::vector<std::pair<uint64_t, uint64_t>> openingChain;

struct ChainStep {
    // Each pair is pushed on construction and popped on destruction, so the stack follows the
    // nesting of opens even when a function returns early.
    explicit ChainStep(const VirtualFile &f) { openingChain.emplace_back(f.Device(), f.Inode()); }
    ~ChainStep() { openingChain.pop_back(); }
};

}  // namespace

QString BackingFilePath(const QString &name, const QString &overlayPath)
{
    if (name.isEmpty())
        return QString();
    // An absolute name is used as given; any other name is joined to the overlay's folder.
    if (QDir::isAbsolutePath(name))
        return name;
    return FolderOfPath(overlayPath) + name;
}

// The chain checks of path below overlay, then open() with overlay on the chain.
template <class Open>
VirtualDiskOpening OpenInChain(const VirtualFile &overlay, const QString &path, Open open)
{
    auto refuse = [](int answer, const QString &why) {
        VirtualDiskOpening opening;
        opening.answer = answer;
        opening.reason = why;
        return opening;
    };
    // The path is opened only to learn its device and inode, and it is closed before open() runs.
    VirtualFile probe;
    if (!probe.Open(path))
        return refuse(VirtualCannotOpen, QStringLiteral("The backing file %1 cannot be opened.").arg(path));
    // The overlay goes on the stack before the loop check, so a backing file that is its own
    // overlay is found. The overlay stays on the stack while open() runs, so nested backing opens
    // see it too.
    const ChainStep step(overlay);
    const std::pair<uint64_t, uint64_t> id(probe.Device(), probe.Inode());
    if (std::find(openingChain.begin(), openingChain.end(), id) != openingChain.end())
        return refuse(VirtualUnusable, QStringLiteral("The backing file %1 is part of its own chain.").arg(path));
    // After the push, the stack holds one entry per overlay in the chain. The backing file of the
    // 16th nested overlay is therefore refused when the limit is 16.
    if (int(openingChain.size()) >= kMaxBackingDepth)
        return refuse(VirtualUnusable,
                      QStringLiteral("The backing chain is deeper than %1 files at %2.").arg(kMaxBackingDepth).arg(path));
    probe.Close();
    return open();
}

VirtualDiskOpening OpenBackingFile(const VirtualFile &overlay, const QString &path,
                                   std::span<const VirtualDiskKind> kinds)
{
    // Performs the same chain checks as OpenBackingDisk, but with the list of formats chosen by
    // the caller and with no raw fallback.
    return OpenInChain(overlay, path, [&] { return OpenVirtualDisk(path, kinds); });
}

int BackingChainDepth()
{
    // Each nested OpenInChain adds one entry while it runs.
    return int(openingChain.size());
}

std::unique_ptr<VirtualDiskReader> OpenBackingDisk(const VirtualFile &overlay, const QString &name,
                                                   const QString &format, QString *message)
{
    const QString path = BackingFilePath(name, overlay.Path());
    auto refuse = [&](const QString &why) {
        *message = why;
        return std::unique_ptr<VirtualDiskReader>();
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("The backing file of %1 has no name.").arg(overlay.Path()));
    // A raw file: its bytes, zeros past its end.
    auto raw = [&] {
        VirtualDiskOpening opening;
        auto disk = std::make_unique<RawBackingDisk>();
        opening.answer = disk->Open(path);
        if (opening.answer == VirtualOpened)
            opening.reader = std::move(disk);
        else
            opening.reason = QStringLiteral("The backing file %1 cannot be opened.").arg(path);
        return opening;
    };
    // The format name is compared in lowercase. An empty or unknown name leaves kinds empty, so
    // every format is probed.
    const QString f = format.toLower();
    static const struct {
        const char *name;
        VirtualDiskKind kind;
    } named[] = {{"qcow", VirtualDiskKind::Qcow}, {"qcow2", VirtualDiskKind::Qcow}, {"qed", VirtualDiskKind::Qed},
                 {"vmdk", VirtualDiskKind::Vmdk}, {"vpc", VirtualDiskKind::Vhd}, {"vhdx", VirtualDiskKind::Vhdx},
                 {"vdi", VirtualDiskKind::Vdi}, {"parallels", VirtualDiskKind::Parallels}};
    std::span<const VirtualDiskKind> kinds;   // empty: every format
    for (const auto &n : named)
        if (f == QLatin1String(n.name))
            kinds = {&n.kind, 1};
    const bool probing = kinds.empty();
    VirtualDiskOpening opening = OpenInChain(overlay, path, [&] {
        // "raw" skips probing altogether.
        if (f == QLatin1String("raw"))
            return raw();
        VirtualDiskOpening found = OpenVirtualDisk(path, kinds);
        // A file no format recognises (not a VMDK file either, when the formats were probed) is raw.
        const bool flat = found.kind == char(VirtualDiskKind::Vmdk) && found.answer == VirtualOpened
                          && static_cast<VmdkImage &>(*found.reader).TypeText() == QLatin1String("flat");
        // When "vmdk" was named explicitly, a flat extent keeps its VMDK reader instead of
        // becoming raw.
        if (found.answer == VirtualNotThisFormat || (flat && probing))
            return raw();
        return found;
    });
    // A damaged VMDK that opened is still refused; its reader is destroyed with opening.
    if (opening.answer == VirtualOpened && opening.kind == char(VirtualDiskKind::Vmdk)
        && static_cast<VmdkImage &>(*opening.reader).TypeText() == QLatin1String("Damaged"))
        return refuse(QStringLiteral("The backing file %1 is damaged.").arg(path));
    if (opening.answer == VirtualOpened)
        return std::move(opening.reader);
    // The reason given by the chain checks or the reader is used when there is one.
    return refuse(opening.reason.isEmpty() ? QStringLiteral("The backing file %1 cannot be read.").arg(path)
                                           : opening.reason);
}

bool ReadBacking(VirtualDiskReader &backing, uint64_t offset, uint64_t bytes, char *dst)
{
    const uint64_t size = backing.DiskBytes();
    // inside is the part of the request that lies on the backing disk. For a 1 MiB disk, offset 1
    // MiB − 512 and 2048 bytes, inside is 512 and the last 1536 bytes are zeroed.
    const uint64_t inside = offset >= size ? 0 : std::min(bytes, size - offset);
    if (inside < bytes)
        std::memset(dst + inside, 0, size_t(bytes - inside));
    bool ok = true;
    // Requests of whole sectors; an odd tail is read through a sector of its own.
    for (uint64_t done = 0; done < inside;) {
        const uint64_t at = offset + done;
        // Each request is capped at 32 MiB, so its byte count fits Read's 32-bit parameter.
        const uint64_t n = std::min<uint64_t>(inside - done, uint64_t(32) << 20);
        if (at % 512 == 0 && n % 512 == 0) {
            // Readers that position in sectors get at / 512; the others get the byte offset.
            const uint64_t position = backing.PositionInSectors() ? at / 512 : at;
            if (!backing.Read(position, uint32_t(n), dst + done))
                ok = false;
            done += n;
            continue;
        }
        char sector[512];
        // An unaligned piece reads its whole containing sector and copies the part needed. For
        // example, at byte 700, first is 512 and at most 324 bytes are taken, up to the end of
        // that sector.
        const uint64_t first = at / 512 * 512;
        const uint64_t position = backing.PositionInSectors() ? first / 512 : first;
        const uint64_t take = std::min<uint64_t>(n, 512 - (at - first));
        // A failed piece clears ok but the loop goes on, so the remaining pieces are still read.
        if (!backing.Read(position, 512, sector))
            ok = false;
        std::memcpy(dst + done, sector + (at - first), size_t(take));
        done += take;
    }
    return ok;
}
