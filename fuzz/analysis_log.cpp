// An analysis log file: the header, the partition rows, the four lists and the blocks after them,
// a valid one's lists added (the unchecked-content marks applied) and freed again; and its
// first bytes as the boot sector a log's volume serial number is read from.
#include "FuzzSupport.h"
#include "engine/AnalysisLogFormat.h"
#include "engine/Records.h"
#include "engine/VolumeSerial.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 4 * 1024 * 1024)
        return 0;
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    QString error;
    // The unchecked-content block on its own, from the first bytes.
    size_t at = 0;
    std::vector<uint32_t> ordinals;
    ParseAnalysisLogUnverifiedBlock(data, size, &at, uint32_t(size), &ordinals);
    if (ParseAnalysisLog(data, size, &header, &layout, &error)) {
        AddAnalysisLogLists(data, size, &error);
        FreeFolderCandidates();
        FreeFileCandidates();
        FreeFolderRecords();
        FreeFileRecords();
    }
    uint64_t serial = 0;
    for (FileSystemKind kind : {FileSystemKind::Fat12, FileSystemKind::Fat32, FileSystemKind::ExFat, FileSystemKind::Ntfs,
                                FileSystemKind::Other})
        BootSectorVolumeSerial(data, size, kind, &serial);
    return 0;
}
