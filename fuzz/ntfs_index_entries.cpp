// An NTFS directory index buffer ("INDX") after its fix-up, walked for directory entries.
#include "FuzzSupport.h"
#include "engine/ntfs/NtfsIndexEntries.h"
#include "engine/ntfs/NtfsRecord.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 64 * 1024)
        return 0;
    std::vector<uint8_t> buffer(data, data + size);
    // The fix-up runs only on a whole number of 512-byte sectors, at least one. Inputs of any
    // other size are walked unchanged.
    if (buffer.size() >= 512 && buffer.size() % 512 == 0)
        ApplyNtfsFixup(buffer.data(), buffer.size());
    size_t units = 0;
    WalkIndexDirectoryEntries(buffer.data(), buffer.size(), [&units](const NtfsIndexDirectoryEntry &e) {
        // Reads every unit of each name the walk yields, counting the nonzero ones.
        for (char16_t c : e.name)
            units += c != 0;
    });
    return units == size_t(-1);
}
