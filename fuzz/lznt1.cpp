// The chunks of one compression unit of a compressed NTFS file.
#include "FuzzSupport.h"
#include "engine/ntfs/Lznt1.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 128 * 1024)
        return 0;
    // A unit of 16 clusters of 4,096 bytes, and one smaller than the input needs.
    std::vector<uint8_t> unit(16 * kLznt1ChunkBytes);
    DecompressLznt1(data, size, unit.data(), unit.size());
    std::vector<uint8_t> small(kLznt1ChunkBytes);
    DecompressLznt1(data, size, small.data(), small.size());
    return 0;
}
