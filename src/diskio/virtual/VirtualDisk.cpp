/*
 * Wraps the process-wide virtual disk readers as sources of 512-byte sectors. OpenedVirtualDisk
 * finds the reader for a kind letter and, when it is open, returns the one VirtualDiskSource kept
 * for that reader object in a static map, so repeated calls give the same pointer. A source's Read
 * clips the request at the disk's end and cuts it into pieces of at most 64 MiB. It turns each
 * sector into the reader's position unit and zero-fills whatever lies past the end or could not
 * come from a closed reader.
 */
#include "diskio/virtual/VirtualDisk.h"

#include "diskio/virtual/VirtualDiskFormats.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr uint32_t kSectorBytes = 512;
// 64 MiB in sectors: 67,108,864 / 512 = 131,072, so one piece's byte count, n * 512, fits the
// reader's uint32_t length.
constexpr uint32_t kMaxPieceSectors = (uint32_t(64) << 20) / kSectorBytes;

// An open reader as a source of 512-byte sectors. Requests are served whole: the reader cuts
// them at its own cluster and block boundaries.
class VirtualDiskSource : public SectorSource {
public:
    explicit VirtualDiskSource(VirtualDiskReader &reader) : reader_(reader) {}

    int SectorSize() const override { return int(kSectorBytes); }
    // Rounds down: a disk of 1,000 bytes has one sector, and its last 488 bytes are never served.
    uint64_t SectorCount() const override { return reader_.DiskBytes() / kSectorBytes; }

    SourceRead Read(uint64_t lba, uint32_t count, void *buffer) override
    {
        std::lock_guard lock(mutex_);
        char *dst = static_cast<char *>(buffer);
        const uint64_t total = SectorCount();
        // The sectors of the request that lie on the disk: with total 100, lba 98 and count 5,
        // inside is 2; an lba of 100 or more gives 0.
        const uint32_t inside = lba >= total ? 0 : uint32_t(std::min<uint64_t>(count, total - lba));
        // A closed reader fails any request that reaches the disk, while a request wholly past the
        // end reads nothing and is not a failure.
        bool ok = reader_.IsOpen() || inside == 0;
        for (uint32_t done = 0; done < inside && reader_.IsOpen();) {
            const uint32_t n = std::min(inside - done, kMaxPieceSectors);
            const uint64_t sector = lba + done;
            const uint64_t position = reader_.PositionInSectors() ? sector : sector * kSectorBytes;
            // A failed piece marks the whole request failed, yet the later pieces are still read.
            if (!reader_.Read(position, n * kSectorBytes, dst + size_t(done) * kSectorBytes))
                ok = false;
            done += n;
        }
        // If the reader is found closed, every sector inside the disk is zeroed, including pieces
        // that were already read.
        if (!reader_.IsOpen())
            std::memset(dst, 0, size_t(inside) * kSectorBytes);
        if (inside < count)
            std::memset(dst + size_t(inside) * kSectorBytes, 0, size_t(count - inside) * kSectorBytes);
        if (!ok)
            return SourceRead::Failed;
        // Failed wins over Short when both apply.
        return inside < count ? SourceRead::Short : SourceRead::Ok;
    }

private:
    VirtualDiskReader &reader_;
    std::mutex mutex_;
};

}  // namespace

// Sources are never removed from the map, so a returned pointer stays valid for the process's
// life, even after its reader closes.
SectorSource *OpenedVirtualDisk(char kind)
{
    static std::mutex mutex;
    static std::map<const VirtualDiskReader *, std::unique_ptr<VirtualDiskSource>> sources;
    VirtualDiskReader &reader = VirtualDiskReaderFor(kind);
    if (!reader.IsOpen())
        return nullptr;
    std::lock_guard lock(mutex);
    // For a reader seen for the first time, operator[] inserts an empty pointer, which is filled
    // below.
    std::unique_ptr<VirtualDiskSource> &source = sources[&reader];
    if (!source)
        source = std::make_unique<VirtualDiskSource>(reader);
    return source.get();
}
