// After a mapped imaging run: the folders and files of the image that lie on the areas its map
// does not mark copied, found by the scan that list runs, read with the map as list --map reads.
#pragma once
#include <QString>

namespace cli {

// Scans the image (a file, or a set's folder) read with its map, as one volume or, when it holds
// none, each partition of its table that holds one, and tells which folders and files lie on the
// map's areas not copied: the first kDamagedFilesNamed named, then how many more; with json as
// JSON lines. Says so when the image holds no volume it recognises. The selection is the image's
// afterwards.
void ReportRecordsOnBadAreas(const QString &image, const QString &map, bool json);

} // namespace cli
