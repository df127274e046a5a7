/*
 * Turns a carved file's size and sector positions into one run or two runs of source sectors and
 * passes them to SaveExtentsAsFile, after the saving filters have been checked.
 */
#include "saving/CarvedFileSaver.h"

#include "platform/SharedState.h"

ExtractResult SaveCarvedFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t firstSector,
                             uint32_t headSectors, uint32_t gapSectors, const std::optional<timespec> &modified,
                             const ExtractOptions &options)
{
    using namespace SaverSteps;
    ExtractResult result;
    ShowFileDetails(options, folder, name, &result.path);
    if (!PassesSavingFilters(options, name)) {
        result.passedOver = true;
        return result;
    }
    // A file passed over returns earlier and is never counted; a saved one is counted only when
    // filters apply.
    const auto done = [&]() -> ExtractResult {
        if (options.applyFilters)
            CountResult(result, folder, name);
        return result;
    };
    // Falls back to 512 bytes when the selection's sector size is 0 or negative.
    const uint64_t sectorBytes = uint64_t(SourceSelection.SectorSize > 0 ? SourceSelection.SectorSize : 512);
    std::vector<SourceExtent> extents;
    // Rounds up: with 512-byte sectors, size 1000 gives 2 sectors.
    const uint64_t sectors = (size + sectorBytes - 1) / sectorBytes;
    // For example, 10 sectors from sector 100 with head 4 and gap 3 give sectors 100..103, then
    // 107..112. A head of 0, or one covering the whole file, gives one run; size 0 gives no runs.
    if (headSectors > 0 && headSectors < sectors) {
        extents.push_back(SourceExtent{firstSector, headSectors, false});
        extents.push_back(SourceExtent{firstSector + headSectors + gapSectors, sectors - headSectors, false});
    } else if (size > 0) {
        extents.push_back(SourceExtent{firstSector, sectors, false});
    }
    SaveExtentsAsFile(folder, name, size, options, extents, modified, result);
    return done();
}
