// Imaging maps: the input as a mapfile (its image start comment too), and what the parser kept
// written and read again; the input as a map's side file of its image start.
#include "FuzzSupport.h"
#include "diskio/RescueMap.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 256 * 1024)
        return 0;
    uint64_t start = 0;
    if (ParseRescueMapStart(data, size, &start) && start > uint64_t(INT64_MAX))
        std::abort();
    RescueMap map;
    if (!ParseRescueMap(data, size, &map, 4096))
        return 0;
    const QByteArray text = FormatRescueMap(map);
    RescueMap again;
    if (!ParseRescueMap(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), &again, 4096)
        || !(again == map))
        std::abort();
    map.NotCopied(0, map.End());
    return 0;
}
