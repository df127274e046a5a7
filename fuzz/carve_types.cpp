// The validators of the files found by their content, each on the bytes after the first two of
// the input (byte 0 picks the row of the type table, 255 the last, bit 0 of byte 1 says whether
// the span is final), then the carving pass over the input as a range of sectors.
#include "FuzzSupport.h"
#include "engine/carve/CarvePass.h"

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
    const std::vector<uint8_t> sectors = WholeSectors(data + 2, size - 2);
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
