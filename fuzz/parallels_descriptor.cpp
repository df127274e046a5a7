// Parallels bundle descriptors (DiskDescriptor.xml): the input as the descriptor's text. What the
// parser accepts covers the disk with its parts in order, within the bound on their number.
#include "FuzzSupport.h"
#include "diskio/virtual/ParallelsBundle.h"

#include <QString>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    ParallelsDescriptor d;
    QString why;
    if (ParseParallelsDescriptor(data, size, &d, &why) != 1)
        return 0;
    if (d.parts.empty() || d.parts.size() > kParallelsMaxParts)
        std::abort();
    uint64_t next = 0;
    for (const ParallelsPart &p : d.parts) {
        if (p.start != next || p.end <= p.start || p.file.isEmpty() || p.file.contains(QLatin1Char('/')))
            std::abort();
        next = p.end;
    }
    if (next != d.diskSectors)
        std::abort();
    return 0;
}
