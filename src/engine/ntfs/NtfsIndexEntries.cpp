/*
 * Walks the entries of an index buffer the caller has already fixed up and hands each entry marked
 * as a directory to visit. Each name is copied into one vector that is reused for every entry, so
 * the view in the entry is only valid during that visit call.
 */
#include "engine/ntfs/NtfsIndexEntries.h"
#include "platform/ByteReader.h"

#include <vector>

void WalkIndexDirectoryEntries(const uint8_t *buffer, size_t length,
                               const std::function<void(const NtfsIndexDirectoryEntry &)> &visit)
{
    ByteReader r(buffer, length);
    // Entry offsets count from the index header at 0x18. A header that cannot be read ends the
    // walk before any entry is visited.
    uint64_t at = uint64_t(r.u32(0x18)) + 0x18;
    if (!r.ok())
        return;
    std::vector<char16_t> units;
    // 0x52 is the 0x10-byte entry header plus the 0x42-byte fixed part of the $FILE_NAME key.
    while (at + 0x52 <= length) {
        // The key's 32-bit flags lie at 0x48. The word at 0x4A is their upper half, so 0x1000
        // there is flag 0x10000000.
        if (r.u16(size_t(at) + 0x4A) & 0x1000) {
            const uint8_t nameLength = r.u8(size_t(at) + 0x50);
            const uint8_t *name = nameLength ? r.at(size_t(at) + 0x52, size_t(nameLength) * 2) : nullptr;
            // An entry holds its whole key: entries cannot overlap.
            if (!name || r.u16(size_t(at) + 8) < 0x52u + 2u * nameLength)
                return;
            units.resize(nameLength);
            for (size_t i = 0; i < nameLength; ++i)
                units[i] = char16_t(name[2 * i] | (name[2 * i + 1] << 8));
            NtfsIndexDirectoryEntry e;
            e.record = r.u32(size_t(at));
            e.parent = r.u32(size_t(at) + 0x10);
            e.created = r.u64(size_t(at) + 0x18);
            e.name = std::u16string_view(units.data(), units.size());
            visit(e);
        }
        const uint16_t entryLength = r.u16(size_t(at) + 8);
        // A length of 0 would never move the cursor, so it ends the walk.
        if (entryLength == 0)
            return;
        at += entryLength;
    }
}
