// The content pass as a step of a scan: over the sectors of the selected range that no found
// file claims, its files listed under the folder "Found by type", one folder per kind.
#pragma once
#include "engine/Records.h"
#include "engine/carve/CarvePass.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <utility>
#include <vector>

class AnalysisPage;

// Id of the folder "Found by type"; the kinds' folders take the ids below it.
inline constexpr uint32_t kFoundByTypeFolderId = 0x0FFFFFFE;
inline constexpr uint32_t kFoundByTypeKinds = 64;

// A file found by its content, and a folder this pass makes, has a time only where the file's
// structure gave one: a time of 0 is no time (never shown, never within a date range).
inline bool IsNoFoundTime(const FileRecord &file, const RecordTime &t)
{
    return file.kind == kCarvedFileKind && t.low == 0 && t.high == 0;
}
inline bool IsNoFoundTime(const FolderRecord &folder, const RecordTime &t)
{
    return (folder.Id() == kFoundByTypeFolderId || folder.ParentId() == kFoundByTypeFolderId) && t.low == 0
        && t.high == 0;
}

// The rows of CarveTypes() whose extension or folder is one of names (any case), or that find
// the kind a name gives (docx: the ZIP row), for the passes of CarveSourceSectors; false, with
// the first name no row has in unknown, when one is not the table's.
bool CarveRowsNamed(const QStringList &names, uint64_t &rows, QString &unknown);
// The names CarveRowsNamed takes, by extension, sorted: the rows' and their kinds'.
QStringList CarveKindsKnown();
// The rows the passes below try (all until chosen).
void ChooseCarveRows(uint64_t rows);

// The pass over range on the current source (the rows chosen), its candidates tested by helper threads beside
// the calling one (as many as the process may use cores); the reads the helpers
// cannot make, and the questions, are the calling thread's.
CarveCounts CarveSourceSectors(const CarveRange &range, FunctionRef<void(const CarvedFile &)> found,
                               CarveProgress progress);

// The step after a FAT formatted scan: candidates at the cluster starts of the data area, the
// clusters of the files listed (from their first cluster, as many as their size takes) passed
// over. Each file found becomes a file record of kind kCarvedFileKind whose recordSector is its
// first sector (its id: its first cluster), saved as the run of sectors from there. Ends early
// when the page asks to stop.
void CarveUnclaimedFatClusters(AnalysisPage *page);
// Sector runs [first, end) that files found take.
using CarveClaimedRuns = std::vector<std::pair<uint64_t, uint64_t>>;

// The step after the NTFS signature scan: the range but for the data runs of the files found
// (the volume's metadata files among them), which dataRuns adds to the runs given for the file
// record at a sector (the file system's part: carving reads no MFT record itself); candidates
// at cluster starts from the range's first sector (at every sector when no cluster size is
// known); the folder hangs below the root (record 5).
void CarveUnclaimedNtfsClusters(AnalysisPage *page,
                                FunctionRef<void(uint64_t recordSector, CarveClaimedRuns &claimed)> dataRuns);

// The partition list's entry for the searched range itself, and the partition key of the
// records its pass lists.
inline constexpr char kFilesByContentEntry[] = "Files by content";
inline constexpr int16_t kFilesByContentKey = 0x7FFF;
inline bool IsFilesByContentEntry(const QString &itemText)
{
    return itemText == QLatin1String(kFilesByContentEntry);
}
// The pass over the whole selected range, candidates at every sector; the folder hangs below
// the root of the selected file system, the records take kFilesByContentKey. The files listed
// before are dropped first (the folders stay: those of a file system found are built once).
void CarveSelectedRange(AnalysisPage *page);
