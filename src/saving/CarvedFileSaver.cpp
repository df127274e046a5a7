#include "saving/CarvedFileSaver.h"

#include "platform/SharedState.h"

ExtractResult SaveCarvedFile(const TargetFolder &folder, QString name, uint64_t size, uint64_t firstSector,
                             const std::optional<timespec> &modified, const ExtractOptions &options)
{
    using namespace SaverSteps;
    ExtractResult result;
    ShowFileDetails(options, folder, name, &result.path);
    if (!PassesSavingFilters(options, name)) {
        result.passedOver = true;
        return result;
    }
    const auto done = [&]() -> ExtractResult {
        if (options.applyFilters)
            CountResult(result, folder, name);
        return result;
    };
    const uint64_t sectorBytes = uint64_t(SourceSelection.SectorSize > 0 ? SourceSelection.SectorSize : 512);
    std::vector<SourceExtent> extents;
    if (size > 0)
        extents.push_back(SourceExtent{firstSector, (size + sectorBytes - 1) / sectorBytes, false});
    SaveExtentsAsFile(folder, name, size, options, extents, modified, result);
    return done();
}
