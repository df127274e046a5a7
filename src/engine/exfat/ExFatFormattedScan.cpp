// The formatted scan of exFAT (ExFatFormattedScanThreadProc, ScanWorkers.h).
//
// The whole cluster heap is read in large blocks and every whole, checked file entry set found
// in it is kept with the cluster it lies in. A folder's set names the cluster its own entries
// start at and their length: those clusters (contiguous, as the FAT of a re-made volume holds
// no chains) belong to that folder, so every set found in them lists under it. Directory
// clusters that no found folder names are pieces of folders whose own entry is gone (the old
// root's folders): each run of them becomes a folder "Dir_" and its first cluster under "Lost".
// A set cut by the end of a cluster is completed from a directory cluster that begins with
// secondary entries when the checksum of the joined set holds: that cluster then follows the
// first one in the same folder.
// Files are saved from their first cluster on.
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/exfat/ExFatEntries.h"
#include "engine/exfat/ExFatVolume.h"
#include "engine/fat/FatDirectoryReader.h"
#include "engine/Geometry.h"
#include "engine/OrphanFolders.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "diskio/SectorReader.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

using namespace AnalysisControl;

constexpr size_t kBlockBytes = size_t(1) << 20;

// A set found in the heap, its name kept in a shared pool.
struct FoundSet {
    uint32_t cluster = 0;      // where the set starts
    uint32_t first = 0;        // its first cluster
    uint64_t length = 0;
    uint64_t unwritten = 0;    // bytes past the valid data length
    RecordTimes times;
    size_t nameAt = 0;
    uint16_t nameLength = 0;
    bool directory = false;
    bool deleted = false;
    bool noFatChain = false;
};

class ExFatFormattedScan {
public:
    explicit ExFatFormattedScan(AnalysisPage *page) : page_(page), volume_(ExFatVolume::Working()) {}
    bool Usable() const { return volume_.usable; }
    void Search();
    void AssignOwners();
    void List();
    void HangLost();

private:
    QStringView NameOf(const FoundSet &s) const
    {
        return QStringView(names_.data() + s.nameAt, qsizetype(s.nameLength));
    }
    uint32_t OwnerOf(uint32_t cluster);

    AnalysisPage *page_;
    ExFatVolume volume_;
    std::vector<FoundSet> sets_;
    std::vector<char16_t> names_;
    std::unordered_map<uint32_t, uint32_t> owner_;   // directory cluster -> the folder it belongs to
    std::vector<uint32_t> setClusters_;              // clusters holding sets, ascending
    std::unordered_map<uint32_t, uint32_t> previous_; // a directory cluster -> the one before it
    // Sets cut by the end of their cluster, and clusters that begin with secondary entries.
    struct Piece {
        uint32_t cluster;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> tails_, heads_;
    void Keep(const FoundSet &f, const ExFatEntrySet &set);
    void JoinPieces();
    int32_t counter_ = 0;
};

// A set cut by a cluster's end is at most 18 entries long on either side.
constexpr size_t kPieceBytes = (kExFatMaxSetEntries - 1) * kExFatEntryBytes;
// The most pairs of pieces tried.
constexpr uint64_t kMaxPiecePairs = 20000000;

void ExFatFormattedScan::Keep(const FoundSet &found, const ExFatEntrySet &set)
{
    FoundSet f = found;
    f.first = set.firstCluster;
    f.length = set.dataLength;
    f.unwritten = set.dataLength - set.validDataLength;
    f.times = ExFatRecordTimes(set);
    f.nameAt = names_.size();
    f.nameLength = uint16_t(set.nameLength);
    f.directory = set.IsDirectory();
    f.deleted = set.deleted;
    f.noFatChain = set.noFatChain;
    names_.insert(names_.end(), set.name, set.name + set.nameLength);
    sets_.push_back(f);
}

void ExFatFormattedScan::JoinPieces()
{
    if (tails_.empty() || heads_.empty() || uint64_t(tails_.size()) * heads_.size() > kMaxPiecePairs)
        return;
    std::vector<uint8_t> joined;
    ExFatEntrySet set;
    for (const Piece &tail : tails_) {
        for (const Piece &head : heads_) {
            if (head.cluster == tail.cluster)
                continue;
            joined.assign(tail.bytes.begin(), tail.bytes.end());
            joined.insert(joined.end(), head.bytes.begin(), head.bytes.end());
            uint32_t consumed = 1;
            if (ParseExFatEntry(joined.data(), joined.size(), 0, set, consumed) != ExFatEntryKind::FileSet ||
                size_t(consumed) * kExFatEntryBytes <= tail.bytes.size())
                continue;
            FoundSet f;
            f.cluster = tail.cluster;
            Keep(f, set);
            previous_.emplace(head.cluster, tail.cluster);
            break;
        }
    }
}

// Step 1: every set of the heap. Each block is read with one cluster more, so that a set that
// runs into the next block is read whole.
void ExFatFormattedScan::Search()
{
    page_->SetControlText(StepText, QStringLiteral("Step 1/5 :- Searching Folders signatures. Please Wait..."));
    const uint64_t clusterBytes = volume_.clusterBytes;
    const uint32_t blockClusters = uint32_t(std::max<uint64_t>(1, kBlockBytes / clusterBytes));
    PageBuffer buffer(size_t((blockClusters + 1) * clusterBytes));
    std::memset(buffer.data(), 0, buffer.size());
    const uint64_t end = SourceSelection.PartitionLastLba;
    ExFatEntrySet set;
    QString lastName;
    for (uint64_t c = 2; c < volume_.clusterEnd;) {
        const uint32_t count = uint32_t(std::min<uint64_t>(blockClusters, volume_.clusterEnd - c));
        const uint32_t withNext = uint32_t(std::min<uint64_t>(count + 1, volume_.clusterEnd - c));
        const size_t bytes = size_t(withNext * clusterBytes);
        std::memset(buffer.data(), 0, bytes);
        const uint64_t first = volume_.ClusterSector(uint32_t(c));
        const uint32_t sectors = uint32_t(withNext * volume_.sectorsPerCluster);
        UnreadSectorLog log;
        if (!ReadSourceSectors(first, sectors, buffer.data())) {
            // Only the sectors that could not be read are zeroed: the others keep their entries.
            for (uint32_t k = 0; k < sectors; ++k)
                if (log.Unread(first + k, 1))
                    std::memset(buffer.data() + size_t(k) * volume_.sectorBytes, 0, volume_.sectorBytes);
        }
        const uint8_t *data = buffer.data();
        const size_t limit = size_t(count * clusterBytes);
        for (size_t at = 0; at < limit; at += kExFatEntryBytes) {
            const uint8_t type = data[at];
            const size_t inCluster = at % clusterBytes;
            // A cluster that begins with secondary entries may go on a set cut elsewhere.
            if (inCluster == 0 && (type & 0x7E) == 0x40 && heads_.size() < kMaxPiecePairs)
                heads_.push_back(Piece{uint32_t(c + at / clusterBytes),
                                       std::vector<uint8_t>(data + at, data + at + std::min<size_t>(kPieceBytes, clusterBytes))});
            if (type != 0x85 && type != 0x05)
                continue;
            uint32_t consumed = 1;
            if (ParseExFatEntry(data, bytes, at, set, consumed) != ExFatEntryKind::FileSet) {
                const size_t left = size_t(clusterBytes) - inCluster;
                const size_t wanted = (size_t(data[at + 1]) + 1) * kExFatEntryBytes;
                if (wanted > left && data[at + 1] < kExFatMaxSetEntries && tails_.size() < kMaxPiecePairs)
                    tails_.push_back(Piece{uint32_t(c + at / clusterBytes), std::vector<uint8_t>(data + at, data + at + left)});
                continue;
            }
            FoundSet f;
            f.cluster = uint32_t(c + at / clusterBytes);
            Keep(f, set);
            if (setClusters_.empty() || setClusters_.back() != f.cluster)
                setClusters_.push_back(f.cluster);
            at += size_t(consumed - 1) * kExFatEntryBytes;
            lastName = NameOf(sets_.back()).toString();
        }
        const uint64_t sector = volume_.ClusterSector(uint32_t(c + count - 1));
        ReportAnalysisProgress(page_, sector, int32_t(FolderRecordCount()), int32_t(sets_.size()), lastName,
                               &counter_, 'e', count);
        c += count;
        if (end)
            page_->SetProgressBar(int(std::min<uint64_t>(100, sector * 100 / end)));
        if (page_->StopRequested.load())
            break;
    }
    JoinPieces();
}

// Step 2: the clusters each found folder names are its own; the root's chain is the root's.
void ExFatFormattedScan::AssignOwners()
{
    page_->StopRequested = 0;
    page_->SetControlText(StepText, QStringLiteral("Step 2/5 :- Searching Lost Folders. Please Wait...  "));
    bool complete = false;
    for (uint32_t c : ExFatChain(volume_, uint32_t(WorkingGeometry.RootDirStart),
                                 std::max<uint64_t>(1, kExFatMaxDirectoryBytes / volume_.clusterBytes), &complete))
        owner_.emplace(c, 0);
    const uint64_t maxClusters = std::max<uint64_t>(1, kExFatMaxDirectoryBytes / volume_.clusterBytes);
    // Live folders first: their clusters are theirs, whatever a deleted one named.
    for (int pass = 0; pass < 2; ++pass)
        for (const FoundSet &s : sets_) {
            if (!s.directory || s.deleted != (pass == 1) || !volume_.ValidCluster(s.first))
                continue;
            const uint64_t n = std::min<uint64_t>({std::max<uint64_t>(1, volume_.ClustersFor(s.length)), maxClusters,
                                                   volume_.clusterEnd - s.first});
            for (uint64_t k = 0; k < n; ++k)
                owner_.emplace(uint32_t(s.first + k), s.first);
        }
}

// The folder a directory cluster belongs to: its owner, else the first of the run of directory
// clusters without an owner that it ends.
uint32_t ExFatFormattedScan::OwnerOf(uint32_t cluster)
{
    if (auto it = owner_.find(cluster); it != owner_.end())
        return it->second;
    // A cluster joined to the one before it belongs to the same folder.
    std::vector<uint32_t> joined;
    for (uint32_t c = cluster; joined.size() < 4096;) {
        auto before = previous_.find(c);
        if (before == previous_.end() || std::find(joined.begin(), joined.end(), before->second) != joined.end())
            break;
        joined.push_back(c);
        c = before->second;
        if (auto it = owner_.find(c); it != owner_.end()) {
            for (uint32_t j : joined)
                owner_.emplace(j, it->second);
            return it->second;
        }
    }
    if (!joined.empty()) {
        const uint32_t owner = OwnerOf(previous_[joined.back()]);
        for (uint32_t j : joined)
            owner_.emplace(j, owner);
        return owner;
    }
    auto at = std::lower_bound(setClusters_.begin(), setClusters_.end(), cluster);
    uint32_t start = cluster;
    while (at != setClusters_.begin() && *(at - 1) == start - 1 && !owner_.count(start - 1)) {
        --at;
        --start;
    }
    for (uint32_t c = start; c <= cluster; ++c)
        owner_.emplace(c, start);
    AddFolderRecord(QStringLiteral("Dir_%1").arg(start).toLatin1(), QStringView(), 'n', kLostFolderId, start, 0,
                    RecordTimes{}, 0);
    return start;
}

// Steps 3 and 4: every set listed under the folder whose clusters hold it.
void ExFatFormattedScan::List()
{
    page_->SetControlText(SizeLabel, PaddedCaption(QStringLiteral("Total Size"), 29));
    page_->SetControlText(StepText, QStringLiteral("Step 3/5 :- Inserting Root Data. Please Wait...  "));
    const uint64_t total = std::max<uint64_t>(1, sets_.size());
    uint64_t k = 0;
    for (const FoundSet &s : sets_) {
        const uint32_t parent = OwnerOf(s.cluster);
        const char deleted = s.deleted ? 'y' : 'n';
        if (s.directory) {
            if (volume_.ValidCluster(s.first) && s.first != parent)
                AddFolderRecord({}, NameOf(s), deleted, parent, s.first, 0, s.times, 0);
        } else {
            AddFileRecord({}, NameOf(s), deleted, s.length, parent, s.first, s.unwritten, s.times);
            AddFoundFileBytes(s.length);
        }
        ReportFoundRecord(page_, NameOf(s), &counter_);
        if ((++k & 0xFFF) == 0) {
            page_->SetProgressBar(int(std::min<uint64_t>(100, k * 100 / total)));
            if (page_->StopRequested.load())
                break;
        }
    }
}

// Step 5: folders whose parents loop or were not found go under "Lost".
void ExFatFormattedScan::HangLost()
{
    page_->SetControlText(StepText, QStringLiteral("Step 4/5 :- Inserting Sub Directories Data. Please Wait...  "));
    HangOrphanFolders(0, 0, [](uint32_t) { return false; });
}

} // namespace

int ExFatFormattedScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    FreeFolderRecords();
    FreeFileRecords();
    AddFolderRecord("Lost", QStringView(), 'n', 0, kLostFolderId, 0, RecordTimes{}, 0);
    {
        ExFatFormattedScan scan(page);
        if (!scan.Usable()) {
            ShowInformation(QStringLiteral("Recovery is not possible using this option. Choose other mode for data "
                                           "recovery."));
            page->ScanImpossible = 1;
            page->Repaint();
            return 1;
        }
        scan.Search();
        scan.AssignOwners();
        scan.List();
        scan.HangLost();
    }
    page->SetProgressBar(100);
    page->ScanDone = 1;
    page->Repaint();
    return 0;
}
