// A disk's first sectors: the MBR, the chain of extended boot records and a GPT.
#include "FuzzSupport.h"
#include "engine/PartitionTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 1024 * 1024)
        return 0;
    UseBytesAsSource(data, size);
    ReadPartitionTable(0, 0, 0);
    return 0;
}
