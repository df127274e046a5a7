// The validator of SQLite databases.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <string_view>

using namespace CarveSpan;

// ---- SQLite ---------------------------------------------------------------------------------

CarveVerdict ValidateSqlite(ByteReader r, bool final)
{
    if (!r.has(0, 101))
        return Short(r, 101, final);
    if (!At(r, 0, std::string_view("SQLite format 3\0", 16)))
        return CarveVerdict::Fail();
    uint32_t pageSize = r.u16be(16);
    if (pageSize == 1)
        pageSize = 65536;
    const uint32_t pages = r.u32be(28);
    const uint8_t page1 = r.u8(100);
    if (pageSize < 512 || (pageSize & (pageSize - 1)) || r.u8(18) < 1 || r.u8(18) > 2 || r.u8(19) < 1 ||
        r.u8(19) > 2 || r.u8(21) != 64 || r.u8(22) != 32 || r.u8(23) != 32 || pages == 0 ||
        r.u32be(24) != r.u32be(92) || r.u32be(44) > 4 || r.u32be(56) > 3 || !(page1 == 0x0D || page1 == 0x05))
        return CarveVerdict::Fail();
    const uint64_t end = uint64_t(pageSize) * pages;
    if (end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    return Done(r, end, final);
}
