// Rich text into paragraphs of runs.
#include "FuzzSupport.h"
#include "preview/RtfReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 256 * 1024)
        return 0;
    RtfDocument document;
    ParseRtf(data, size, &document);
    return 0;
}
