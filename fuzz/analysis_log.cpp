// An analysis log file: the header, the partition rows, the four lists and the blocks after them.
#include "FuzzSupport.h"
#include "engine/AnalysisLogFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 4 * 1024 * 1024)
        return 0;
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    QString error;
    ParseAnalysisLog(data, size, &header, &layout, &error);
    return 0;
}
