/*
 * Runs the content carving pass over sectors that no listed file claims, and turns each carved
 * file into a record. The FAT and NTFS steps collect the sector runs their listed files take.
 * Merge sorts and joins those runs, and CarveRangeIntoRecords scans only the gaps between them
 * through CarveSourceSectors, which masks the range's rows with those stored by ChooseCarveRows.
 * KindFolders adds the "Found by type" folder and one child folder per kind when it is first
 * needed, handing out ids downward from kFoundByTypeFolderId. CarveSelectedRange drops the earlier
 * file records and scans the whole selected range; FilesByContentThreadProc runs it and marks the
 * page done.
 */
#include "engine/carve/CarveScan.h"

#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"
#include "engine/ScanWorkers.h"
#include "engine/carve/CarvePass.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Sorted, merged [first, end) sector runs.
using Runs = CarveClaimedRuns;

// Sorts by first sector, then joins runs that overlap or touch (a first not past the previous
// end). Example: {(10,20),(15,30),(30,40),(50,60)} becomes {(10,40),(50,60)}; an empty list stays
// empty.
void Merge(Runs &runs)
{
    std::sort(runs.begin(), runs.end());
    size_t out = 0;
    for (const auto &r : runs) {
        // The out guard makes the first run always be copied as it stands.
        if (out && r.first <= runs[out - 1].second)
            runs[out - 1].second = std::max(runs[out - 1].second, r.second);
        else
            runs[out++] = r;
    }
    runs.resize(out);
    // Files side by side merge into few runs: the pass holds only those.
    runs.shrink_to_fit();
}

// The folder of a kind under "Found by type", made on its first file.
class KindFolders {
public:
    explicit KindFolders(uint32_t root, int16_t key) : root_(root), key_(key) {}
    // Matches kinds by text, not by pointer. The i-th new kind gets kFoundByTypeFolderId - 1 - i,
    // so the first is 0x0FFFFFFD and the second 0x0FFFFFFC; once kFoundByTypeKinds kinds are
    // taken, any further kind lands in "Found by type" itself.
    uint32_t For(const char *folder)
    {
        for (size_t i = 0; i < names_.size(); ++i)
            if (std::strcmp(names_[i], folder) == 0)
                return kFoundByTypeFolderId - 1 - uint32_t(i);
        // A pass run again over the same range (its entry chosen once more) finds the folders
        // of the first run, in the same order.
        if (names_.empty() && !FindFolder(kFoundByTypeFolderId, key_))
            AddFolderRecord("Found by type", QStringView(), 'n', root_, kFoundByTypeFolderId, 0, RecordTimes{}, key_);
        if (names_.size() == kFoundByTypeKinds)
            return kFoundByTypeFolderId;
        names_.push_back(folder);
        const uint32_t id = kFoundByTypeFolderId - uint32_t(names_.size());
        const FolderRecord *had = FindFolder(id, key_);
        // A folder already at this id with the same name is reused; otherwise a record is added.
        if (!had || had->name.Text() != QLatin1String(folder))
            AddFolderRecord(folder, QStringView(), 'n', kFoundByTypeFolderId, id, 0, RecordTimes{}, key_);
        return id;
    }

private:
    uint32_t root_;
    int16_t key_;
    // Holds the callers' pointers, not copies of the text; their order fixes each kind's id.
    std::vector<const char *> names_;
};

}  // namespace

namespace {

// The pass over range, passing over the claimed runs; each file found becomes a record of kind
// kCarvedFileKind (id: idOf its first sector) in the folder of its kind under "Found by type",
// which hangs below root.
// A stated time as the record keeps it: DOS date and time on FAT, a FILETIME on NTFS (the
// stated time read as UTC).
RecordTimes TimesOf(const CarveDateTime &t, bool fat)
{
    RecordTimes times;
    // A year of 0 means no stated time, so both times stay all zero.
    if (t.year == 0)
        return times;
    if (fat) {
        times.t1.low = DosDateWord(t.year, t.month, t.day);
        times.t1.high = DosTimeWord(t.hour, t.minute, t.second);
    } else {
        const QDateTime at(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), QTimeZone::utc());
        // An impossible date, such as month 13, also leaves no time.
        if (!at.isValid())
            return times;
        // FILETIME counts 100 ns ticks from 1601; 11644473600 is the number of seconds from 1601
        // to 1970. So 1970-01-01 00:00:00 UTC gives 116444736000000000.
        const uint64_t filetime = (uint64_t(at.toSecsSinceEpoch()) + 11644473600ull) * 10000000ull;
        times.t1.low = uint32_t(filetime);
        times.t1.high = uint32_t(filetime >> 32);
    }
    times.t2 = times.t1;
    return times;
}

void CarveRangeIntoRecords(AnalysisPage *page, const CarveRange &range, const Runs &claimed, uint32_t root,
                           int16_t key, bool fat, FunctionRef<uint32_t(uint64_t sector)> idOf)
{
    // The pass reads only the sectors between the claimed runs.
    Runs gaps;
    // Relies on claimed being sorted and merged. Example: range [100,200) with claimed
    // {(90,120),(150,160),(250,300)} gives the gaps (120,150) and (160,200); the last run stops
    // the walk.
    uint64_t at = range.firstSector;
    for (const auto &[first, end] : claimed) {
        if (first >= range.endSector)
            break;
        if (first > at)
            gaps.emplace_back(at, first);
        at = std::max(at, end);
    }
    if (at < range.endSector)
        gaps.emplace_back(at, range.endSector);
    uint64_t total = 0;
    for (const auto &[first, end] : gaps)
        total += end - first;
    // No unclaimed sector means nothing to read; the check also keeps total nonzero for the
    // progress division.
    if (total == 0)
        return;
    KindFolders folders(root, key);
    auto found = [&](const CarvedFile &file) {
        const QByteArray name = CarvedFileName(file, SourceSelection.PartitionStartLba).toLatin1();
        FileRecord *rec = AddFileRecord(name, QStringView(), 'n', file.bytes, folders.For(file.folder),
                                        idOf(file.sector), file.sector, TimesOf(file.taken, fat));
        rec->kind = kCarvedFileKind;
        rec->contentUnverified = file.unverified;
        // A file in two pieces: headBytes / sectorBytes head sectors, then the sectors skipped
        // before secondSector. Example: 4096 bytes at 512 per sector gives 8 head sectors; a
        // sector of 1000 and a secondSector of 1020 give 12 gap sectors.
        if (file.headBytes > 0) {
            const uint64_t head = file.headBytes / range.sectorBytes;
            rec->headSectors = uint32_t(head);
            rec->gapSectors = uint32_t(file.secondSector - file.sector - head);
        }
        AddFoundFileBytes(file.bytes);
    };
    uint64_t before = 0;
    for (const auto &[first, end] : gaps) {
        auto progress = [&](uint64_t done) {
            WorkerCheckpoint();
            // Maps progress inside one gap onto the whole: with total 1000, before 400 and done
            // 100, the bar shows 50.
            page->SetProgressBar(int(std::min<uint64_t>(100, (before + done) * 100 / total)));
            return !page->StopRequested.load();
        };
        CarveRange part = range;
        part.firstSector = first;
        part.endSector = end;
        // A stop ends the whole pass; later gaps are not read.
        if (CarveSourceSectors(part, found, progress).stopped)
            return;
        before += end - first;
    }
}

}  // namespace

namespace {
// All bits set means every row until ChooseCarveRows stores a choice; being atomic lets the store
// and the loads run on different threads.
std::atomic<uint64_t> ChosenRows{~uint64_t(0)};
}  // namespace

// Bit i of rows is row i of CarveTypes(). A kind name sets the rows whose extension is its
// rowExtension, and a name may match both ways. An empty list gives 0 and true.
bool CarveRowsNamed(const QStringList &names, uint64_t &rows, QString &unknown)
{
    rows = 0;
    const std::span<const CarveType> types = CarveTypes();
    for (const QString &name : names) {
        uint64_t named = 0;
        auto is = [&](const char *text) { return name.compare(QLatin1String(text), Qt::CaseInsensitive) == 0; };
        for (const CarveKindName &kind : CarveKindNames())
            if (is(kind.extension))
                for (size_t i = 0; i < types.size(); ++i)
                    if (std::strcmp(types[i].extension, kind.rowExtension) == 0)
                        named |= uint64_t(1) << i;
        for (size_t i = 0; i < types.size(); ++i)
            if (is(types[i].extension) || is(types[i].folder))
                named |= uint64_t(1) << i;
        if (!named) {
            // Stops at the first unknown name; rows keeps the bits of the names before it.
            unknown = name;
            return false;
        }
        rows |= named;
    }
    return true;
}

QStringList CarveKindsKnown()
{
    QStringList names;
    for (const CarveType &t : CarveTypes())
        names << QLatin1String(t.extension);
    for (const CarveKindName &kind : CarveKindNames())
        names << QLatin1String(kind.extension);
    // Sorting first lets removeDuplicates drop names that a row and a kind share.
    names.sort();
    names.removeDuplicates();
    return names;
}

void ChooseCarveRows(uint64_t rows) { ChosenRows.store(rows); }

CarveCounts CarveSourceSectors(const CarveRange &whole, FunctionRef<void(const CarvedFile &)> found,
                               CarveProgress progress)
{
    CarveRange range = whole;
    range.rows &= ChosenRows.load();
    const SectorReadShare share;
    auto read = [](uint64_t sector, uint32_t count, void *buffer) {
        return ReadSourceSectors(sector, count, buffer) != 0;
    };
    CarveHelpers helpers;
    // One core: the pass alone. The caller's thread mostly waits for the helpers' regions, so
    // each core takes one.
    const unsigned cores = UsableCores();
    // With one core, 0 helpers leaves the pass on the caller's thread alone.
    helpers.threads = cores > 1 ? cores : 0;
    // Each helper's body runs inside a Scope on the one shared SectorReadShare, held for the whole
    // call.
    auto scope = [&share](FunctionRef<void()> body) {
        const SectorReadShare::Scope reads(share);
        body();
    };
    helpers.scope = scope;
    return CarveSectors(range, read, found, progress, helpers);
}

void CarveUnclaimedFatClusters(AnalysisPage *page)
{
    const VolumeGeometry &g = WorkingGeometry;
    const uint32_t spc = g.SectorsPerCluster;
    if (spc == 0 || page->StopRequested.load())
        return;
    CarveRange range;
    range.sectorBytes = uint32_t(SourceSectorBytes());
    range.alignSectors = spc;
    // FAT clusters are numbered from 2, so the data area starts two clusters past ClusterBaseLba.
    // Example: base 2048 with 8 sectors per cluster gives 2064.
    range.alignBase = g.ClusterBaseLba + 2 * uint64_t(spc);
    range.firstSector = range.alignBase;
    range.endSector = SourceSelection.PartitionLastLba;
    const int16_t key = WizardModes.PartitionMode ? int16_t(WizardModes.CurrentPartitionKey) : 0;
    Runs claimed;
    claimed.reserve(FileRecordCount());
    const uint64_t clusterBytes = uint64_t(spc) * range.sectorBytes;
    for (const FileRecord &f : FileRecordList) {
        // Earlier carved records claim nothing, so their sectors are searched again.
        if (f.Id() < 2 || f.size == 0 || f.kind == kCarvedFileKind)
            continue;
        const uint64_t first = g.ClusterBaseLba + uint64_t(f.Id()) * spc;
        // Rounds the size up to whole clusters, counted from the first cluster: 5000 bytes at 4096
        // per cluster claims 2 clusters, which is 16 sectors.
        claimed.emplace_back(first, first + (f.size + clusterBytes - 1) / clusterBytes * spc);
    }
    Merge(claimed);
    CarveRangeIntoRecords(page, range, claimed, 0, key, true, [&](uint64_t sector) {
        // The record id is the cluster number of the file's first sector.
        return uint32_t((sector - g.ClusterBaseLba) / spc);
    });
}

void CarveUnclaimedNtfsClusters(AnalysisPage *page, FunctionRef<void(uint64_t, CarveClaimedRuns &)> dataRuns)
{
    if (page->StopRequested.load())
        return;
    const uint32_t spc = WorkingGeometry.SectorsPerCluster;
    // The data runs of every file found, the volume's own metadata files among them (most
    // files have one).
    Runs claimed;
    claimed.reserve(FileRecordCount());
    size_t listed = 0;
    for (const FileRecord &f : FileRecordList) {
        if (f.kind == kCarvedFileKind || f.recordSector == 0 || f.size == 0)
            continue;
        // Every 4096 listed files it yields and checks for a stop; a stop returns before anything
        // is carved.
        if (++listed % 4096 == 0) {
            WorkerCheckpoint();
            if (page->StopRequested.load())
                return;
        }
        dataRuns(f.recordSector, claimed);
    }
    Merge(claimed);
    CarveRange range;
    range.sectorBytes = uint32_t(SourceSectorBytes());
    range.firstSector = SourceSelection.PartitionStartLba;
    range.endSector = SourceSelection.PartitionLastLba;
    // An unknown cluster size means candidates at every sector.
    range.alignSectors = spc ? spc : 1;
    range.alignBase = range.firstSector;
    CarveRangeIntoRecords(page, range, claimed, 5, int16_t(WizardModes.CurrentPartitionKey), false,
                          [](uint64_t) { return uint32_t(0); });
}

void CarveSelectedRange(AnalysisPage *page)
{
    // Drops the file records and the found byte count first; folders stay.
    FreeFileRecords();
    FoundFileBytes = 0;
    if (page->StopRequested.load())
        return;
    CarveRange range;
    range.sectorBytes = uint32_t(SourceSectorBytes());
    range.firstSector = SourceSelection.PartitionStartLba;
    range.endSector = SourceSelection.PartitionLastLba;
    range.alignSectors = 1;
    range.alignBase = range.firstSector;
    const FileSystemKind kind = SelectedFileSystemKind();
    // Hangs under the root of the selected file system, or 0 when it has none; DOS times only
    // where the kind has them.
    CarveRangeIntoRecords(page, range, Runs(), RootFolderIdOf(kind).value_or(0), kFilesByContentKey,
                          HasDosTimes(kind), [](uint64_t) { return uint32_t(0); });
}

int FilesByContentThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    // Sets the content key as the current partition key before the pass. Afterwards the stop flag
    // is cleared and the scan is marked done, whether or not it was stopped.
    WizardModes.CurrentPartitionKey = kFilesByContentKey;
    CarveSelectedRange(page);
    page->StopRequested = 0;
    page->ScanDone = 1;
    page->Repaint();
    return 0;
}
