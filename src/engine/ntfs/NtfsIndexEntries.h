// The entries of an NTFS directory index buffer ("INDX", fixed up) that name directories.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

struct NtfsIndexDirectoryEntry {
    uint32_t record = 0;      // low 32 bits of the entry's file reference
    uint32_t parent = 0;      // low 32 bits of its parent reference
    uint64_t created = 0;
    std::u16string_view name; // inside the buffer
};

// Walks the entries from the header's entry offset (0x18) + 0x18 while an entry's fixed part
// (0x52 bytes) lies inside the buffer, and calls visit for each whose $FILE_NAME flags carry the
// directory bit (0x10000000). A directory entry with an empty name, a name reaching past the
// buffer or a length shorter than its key (0x52 + 2 x name units: entries never overlap, so a
// buffer of n bytes names fewer than n / 0x54 directories) ends the walk, and so does an entry
// length of 0 or one that leaves the buffer.
void WalkIndexDirectoryEntries(const uint8_t *buffer, size_t length,
                               const std::function<void(const NtfsIndexDirectoryEntry &)> &visit);
