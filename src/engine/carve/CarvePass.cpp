#include "engine/carve/CarvePass.h"

#include "platform/PageBuffer.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace {

// Small enough that a block read stays in the processor's cache while its sectors are tested.
constexpr size_t kBlockBytes = size_t(1) << 20;
// A buffer larger than this is given back after the file it held.
constexpr size_t kKeptBytes = size_t(16) << 20;

// The first candidate sector at or after s.
uint64_t Aligned(const CarveRange &range, uint64_t s)
{
    if (s <= range.alignBase)
        return range.alignBase;
    const uint64_t a = range.alignSectors ? range.alignSectors : 1;
    return range.alignBase + (s - range.alignBase + a - 1) / a * a;
}

}  // namespace

CarveCounts CarveSectors(const CarveRange &range, CarveRead read, FunctionRef<void(const CarvedFile &)> found,
                         CarveProgress progress)
{
    CarveCounts counts;
    const size_t sectorBytes = std::max<uint32_t>(range.sectorBytes, 1);
    if (range.endSector <= range.firstSector)
        return counts;
    // A range smaller than a block takes a buffer of its own size.
    const uint64_t blockSectors =
        std::min(std::max<uint64_t>(1, kBlockBytes / sectorBytes), range.endSector - range.firstSector);
    const uint64_t maxSectors = kMaxCarvedBytes / sectorBytes;
    const uint64_t step = range.alignSectors ? range.alignSectors : 1;
    PageBuffer block(size_t(blockSectors) * sectorBytes);
    PageBuffer big;
    uint64_t s = range.firstSector;
    while (s < range.endSector) {
        if (progress && !progress(s - range.firstSector)) {
            counts.stopped = true;
            return counts;
        }
        const uint64_t count = std::min(blockSectors, range.endSector - s);
        read(s, uint32_t(count), block.data());
        const uint64_t blockEnd = s + count;
        uint64_t next = blockEnd;
        for (uint64_t k = Aligned(range, s); k < blockEnd; k += step) {
            const size_t offset = size_t(k - s) * sectorBytes;
            const size_t avail = size_t(blockEnd - k) * sectorBytes;
            // The row whose signature the sector starts with, then the rows without one.
            const CarveType *signedType = MatchCarveSignature(block.data() + offset, avail);
            counts.candidates += signedType != nullptr;
            const std::span<const CarveType> content = CarveContentTypes();
            const uint8_t *span = block.data() + offset;
            size_t spanBytes = avail;
            bool final = blockEnd == range.endSector || spanBytes >= kMaxCarvedBytes;
            bool inBig = false;
            const CarveType *type = nullptr;
            CarveVerdict v;
            for (size_t t = signedType ? 0 : 1; t <= content.size() && !type; ++t) {
                const CarveType *tried = t == 0 ? signedType : &content[t - 1];
                for (;;) {
                    v = tried->validate(ByteReader(span, spanBytes), final);
                    if (v.kind != CarveVerdict::NeedMore)
                        break;
                    uint64_t want = (std::min(v.length, kMaxCarvedBytes) + sectorBytes - 1) / sectorBytes;
                    if (final || want * sectorBytes <= spanBytes) {
                        v = CarveVerdict::Fail();
                        break;
                    }
                    want = std::min(want, maxSectors);
                    if (want >= range.endSector - k) {
                        want = range.endSector - k;
                        final = true;
                    }
                    if (want >= maxSectors)
                        final = true;
                    const size_t have = spanBytes;
                    if (!inBig) {
                        big.Resize(size_t(want) * sectorBytes);
                        std::memcpy(big.data(), span, have);
                        inBig = true;
                    } else {
                        big.Resize(size_t(want) * sectorBytes);
                    }
                    read(k + have / sectorBytes, uint32_t(want - have / sectorBytes), big.data() + have);
                    span = big.data();
                    spanBytes = big.size();
                    if (progress && !progress(s - range.firstSector)) {
                        counts.stopped = true;
                        return counts;
                    }
                }
                if ((v.kind == CarveVerdict::Whole || v.kind == CarveVerdict::Partial) && v.length > 0 &&
                    v.length <= spanBytes)
                    type = tried;
            }
            if (big.capacity() > kKeptBytes)
                big.Release();
            if (!type)
                continue;
            CarvedFile file;
            file.sector = k;
            file.bytes = v.length;
            file.folder = v.folder ? v.folder : type->folder;
            file.extension = v.extension ? v.extension : type->extension;
            file.partial = v.kind == CarveVerdict::Partial;
            file.taken = v.taken;
            ++counts.files;
            counts.partial += file.partial;
            found(file);
            // Past the file: the next candidate is the first aligned sector after its end.
            const uint64_t fileEnd = k + (v.length + sectorBytes - 1) / sectorBytes;
            const uint64_t after = Aligned(range, fileEnd);
            if (after >= blockEnd) {
                next = after;
                break;
            }
            k = after - step;
        }
        s = next;
    }
    if (progress)
        progress(range.endSector - range.firstSector);
    return counts;
}

QString CarvedFileName(const CarvedFile &file, uint64_t firstSector)
{
    return QStringLiteral("f%1%2.%3")
        .arg(file.sector - firstSector)
        .arg(file.partial ? QStringLiteral("_partial") : QString())
        .arg(QLatin1String(file.extension));
}
