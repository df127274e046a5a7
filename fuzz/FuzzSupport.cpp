/*
 * Serves each fuzz input as a disk. sourceBytes holds the input padded to whole 512-byte sectors,
 * and the single static BytesSource that FuzzSetUp installs reads sectors from it. FuzzSetUp does
 * not clear sourceBytes, so the bytes stay until UseBytesAsSource replaces them.
 */
#include "FuzzSupport.h"
#include "diskio/SectorReader.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <algorithm>
#include <cstring>

namespace {
std::vector<uint8_t> sourceBytes;

// The input as a disk: its bytes, then zeros.
class BytesSource : public SectorSource {
public:
    int SectorSize() const override { return 512; }
    uint64_t SectorCount() const override { return uint64_t(1) << 32; }
    SourceRead Read(uint64_t lba, uint32_t count, void *buffer) override
    {
        const size_t bytes = size_t(count) * 512;
        std::memset(buffer, 0, bytes);
        // Only sectors wholly inside sourceBytes are copied, and the buffer is already zeroed.
        // With 1,024 bytes, lba 1 with count 4 copies 512 bytes and leaves the rest zero, while
        // lba 2 gives only zeros.
        if (lba < sourceBytes.size() / 512) {
            const size_t at = size_t(lba) * 512;
            std::memcpy(buffer, sourceBytes.data() + at, std::min(bytes, sourceBytes.size() - at));
        }
        return SourceRead::Ok;
    }
};
}

void FuzzSetUp()
{
    static BytesSource source;
    ResetSharedState();
    SetVirtualDiskSourceForTesting(&source);
    UiHooks() = UiHookTable();
    UiHooks().badSectorQuestion = [] { return 3; };
    SourceSelection.SectorSize = 512;
    SourceSelection.IsVirtualDisk = 1;
}

void UseBytesAsSource(const uint8_t *data, size_t size)
{
    sourceBytes = WholeSectors(data, size);
}

std::vector<uint8_t> WholeSectors(const uint8_t *data, size_t size)
{
    // Rounds up to whole sectors, with one sector at least: 0 bytes give 512 and 700 give 1,024.
    // The copy is skipped when size is 0, so data may then be null.
    std::vector<uint8_t> out(std::max<size_t>(512, (size + 511) / 512 * 512), 0);
    if (size)
        std::memcpy(out.data(), data, size);
    return out;
}
