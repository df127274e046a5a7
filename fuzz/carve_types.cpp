// The validators of the files found by their content, each on the bytes after the first two of
// the input (byte 0 picks the row of the type table, 255 the last, bit 0 of byte 1 says whether
// the span is final), alone and after a window of half the bytes in the same try; then the search
// for a JPEG's second piece over the input (its first half the head, the bytes after it the
// range), then the carving pass over the input as a range of sectors.
#include "FuzzSupport.h"
#include "engine/carve/CarvePass.h"
#include "engine/carve/JpegPieces.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size < 2 || size > 1024 * 1024)
        return 0;
    const auto types = CarveTypes();
    const CarveType &type = types[data[0] == 255 ? types.size() - 1 : data[0] % types.size()];
    const CarveVerdict v = type.validate(ByteReader(data + 2, size - 2), data[1] & 1);
    if ((v.kind == CarveVerdict::Whole || v.kind == CarveVerdict::Partial) && v.length > size - 2)
        __builtin_trap();
    // The same try offered a smaller window first, as the pass does: the validator may go on from
    // where that one left it, and must give what one call over the whole window gives.
    {
        const uint64_t id = NewCarveTry();
        SetCarveTry(id, type.validate);
        const CarveVerdict first = type.validate(ByteReader(data + 2, (size - 2) / 2), false);
        SetCarveTry(0, nullptr);
        if (first.kind == CarveVerdict::NeedMore) {
            SetCarveTry(id, type.validate);
            const CarveVerdict again = type.validate(ByteReader(data + 2, size - 2), data[1] & 1);
            SetCarveTry(0, nullptr);
            if (again.kind != v.kind || again.length != v.length)
                __builtin_trap();
        }
    }
    const std::vector<uint8_t> sectors = WholeSectors(data + 2, size - 2);
    {
        const uint64_t available = sectors.size();
        JpegPieceLimits limits;
        limits.cluster = 512 << (data[1] >> 6 & 1);
        limits.available = available;
        limits.maxBytes = available;
        auto readAt = [&](uint64_t offset, uint64_t bytes, uint8_t *out) {
            if (offset > available || bytes > available - offset)
                __builtin_trap();
            std::memcpy(out, sectors.data() + offset, size_t(bytes));
            return true;
        };
        std::vector<uint8_t> work;
        const size_t half = sectors.size() / 2;
        const JpegPieces p = FindJpegSecondPiece(ByteReader(sectors.data(), half), half, limits, readAt, work);
        if (p.kind == JpegPieces::Found && (p.bytes <= p.headBytes || p.headBytes > half ||
                                            p.headBytes + p.gapBytes + (p.bytes - p.headBytes) > available))
            __builtin_trap();
    }
    CarveRange range;
    range.endSector = sectors.size() / 512;
    range.alignSectors = 1 + (data[1] >> 7);
    auto read = [&](uint64_t sector, uint32_t count, void *buffer) {
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *out = static_cast<uint8_t *>(buffer) + size_t(i) * 512;
            if (sector + i < range.endSector)
                std::memcpy(out, sectors.data() + (sector + i) * 512, 512);
            else
                std::memset(out, 0, 512);
        }
        return true;
    };
    CarveSectors(range, read, [&](const CarvedFile &f) {
        if (f.bytes == 0 || f.sector >= range.endSector)
            __builtin_trap();
    }, nullptr);
    return 0;
}
