// The formatted scan of FAT16 and FAT32 (FatFormattedScanThreadProc, ScanWorkers.h).
//
// Outside partition mode the whole data area is searched for directory clusters (a cluster that
// begins with a "." entry naming that very cluster and a ".." entry), read in large blocks; each
// becomes a folder "Dir" + n under the folder its ".." names, or under "Lost". Then the root and
// every found folder are read: their directory entries give the found folders their names and
// add the files. In partition mode the folders come from the candidates of the partition search.
// A folder is read along its FAT chain; on a re-made FAT, whose chains are gone, from its first
// cluster over the free clusters that follow it, up to another folder's first cluster or a
// cluster that holds no directory entries.
// The search also keeps every other cluster whose entries are sound directory entries (a piece
// of a folder stored in several places, whose chain went with the old FAT). Pieces no folder was
// read over are joined to their folder by a long name cut at one piece's end and completed at
// the next one's start, or by a subfolder whose ".." names a found folder; the others hang under
// "Lost" in a folder of their own, "Dir_" and their first cluster. "Lost" itself is listed only
// when something went under it.
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/OrphanFolders.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/carve/CarveScan.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectoryPiece.h"
#include "engine/fat/FatDirectoryReader.h"
#include "engine/fat/FatEntries.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <vector>

namespace {

using namespace AnalysisControl;

// Bytes per read of the signature search (small enough to stay in the processor's cache while
// examined).
constexpr size_t kBlockBytes = size_t(1) << 20;
// Pieces that list no file (only subfolders) add no record: at most this many are kept.
constexpr size_t kMaxFolderOnlyPieces = size_t(1) << 20;
// Keys of the long-name sets cut at a piece's end or start (FatPieceInfo).
constexpr size_t kPieceKeys = size_t(1) << 16;
constexpr uint32_t kNoUnit = UINT32_MAX;

uint32_t EntryCluster(const uint8_t *e)
{
    return DecodeFatShortEntry(e).FirstCluster();
}

// The first entry of a cluster may begin a directory (the first checks of FatHoldsDirectoryEntries,
// made here so that file data costs the search no call).
bool MayHoldDirectoryEntries(const uint8_t *p)
{
    const uint8_t attributes = p[0x0B];
    if (attributes == FatAttrLongName)
        return p[0x0C] == 0 && p[0x1A] == 0 && p[0x1B] == 0;
    const uint8_t first = p[0];
    return (attributes & 0xC0) == 0 && first != FatEndOfDirectory && first != '.' &&
           (first == FatDeletedMark || first > 0x20) && !(first >= 'a' && first <= 'z');
}

class FatFormattedScan {
public:
    explicit FatFormattedScan(AnalysisPage *page);
    bool Usable() const { return reader_.Usable(); }
    void SearchSignatures();
    void HangLostFolders();
    void ReadRoot();
    void ReadFolders();
    void JoinPieces();

private:
    // A directory cluster of the search: a folder's first cluster (its tail only) or a piece.
    struct Piece {
        uint32_t cluster = 0;
        uint32_t subfolder = 0;
        uint16_t head = 0;
        uint16_t tail = 0;
        bool hasHead = false;
        bool hasTail = false;
        bool dotPair = false;
    };
    // Pieces on consecutive clusters that no folder was read over, read as one.
    struct Unit {
        uint32_t piece = 0;  // index of its first piece
        uint32_t count = 0;
        uint32_t prev = kNoUnit;  // the unit or folder end (units.size() + index) it continues
    };
    // The last cluster a folder was read from.
    struct FolderEnd {
        uint32_t cluster = 0;
        uint32_t folder = 0;
    };
    void KeepPiece(uint32_t cluster, const uint8_t *data, size_t bytes);
    const Piece *PieceAt(uint32_t cluster) const;
    // The folder a subfolder entry of the unit names as its parent by its "..".
    bool ParentByDotDot(const Unit &u, uint32_t &parent) const;

    // A directory names a found folder of this parent; a file is added.
    void Handle(const FatFoundEntry &e, uint32_t parent, bool inDeleted);

    AnalysisPage *page_;
    FatDirectoryReader reader_;
    int16_t key_ = 0;
    std::vector<uint32_t> chain_;
    int32_t counter_ = 0;
    std::vector<Piece> pieces_;  // in cluster order
    size_t folderOnlyPieces_ = 0;
    std::vector<FolderEnd> ends_;
};

FatFormattedScan::FatFormattedScan(AnalysisPage *page) : page_(page), reader_(kBlockBytes)
{
    key_ = WizardModes.PartitionMode ? int16_t(WizardModes.CurrentPartitionKey) : 0;
}

// Step 1: every cluster of the range whose first sector holds "." naming that cluster and "..".
void FatFormattedScan::SearchSignatures()
{
    page_->SetControlText(StepText, QStringLiteral("Step 1/5 :- Searching Folders signatures. Please Wait..."));
    const uint64_t end = SourceSelection.PartitionLastLba;
    const uint32_t spc = reader_.SectorsPerCluster();
    const size_t clusterBytes = reader_.ClusterBytes();
    const uint64_t first = WorkingGeometry.ClusterBaseLba + 2 * uint64_t(spc);
    const uint32_t blockClusters = uint32_t(std::max<size_t>(1, reader_.BufferBytes() / clusterBytes));
    QString lastName;
    uint64_t cluster = 2;
    for (uint64_t sector = first; sector < end && cluster < kLostFolderId;) {
        const uint64_t clusters = std::min<uint64_t>(blockClusters, (end - sector + spc - 1) / spc);
        const uint32_t sectors = uint32_t(std::min<uint64_t>(clusters * spc, end - sector));
        const uint8_t *data = reader_.Read(sector, sectors, false);
        for (uint64_t k = 0; k < clusters && cluster + k < kLostFolderId; ++k) {
            const uint8_t *p = data + k * clusterBytes;
            const size_t have = std::min<size_t>(clusterBytes, size_t(sectors) * reader_.SectorBytes() - k * clusterBytes);
            if (p[0] == '.' && FatBeginsWithDotPair(p, clusterBytes) && EntryCluster(p) == cluster + k) {
                lastName = QStringLiteral("Dir%1").arg(FolderRecordCount());
                const QByteArray ansi = lastName.toLatin1();
                AddFolderRecord(ansi, QStringView(), 'n', EntryCluster(p + 32), uint32_t(cluster + k), 0,
                                DecodeFatShortEntry(p).Times(), 0);
                KeepPiece(uint32_t(cluster + k), p, have);
            } else if (MayHoldDirectoryEntries(p)) {
                KeepPiece(uint32_t(cluster + k), p, have);
            }
        }
        ReportAnalysisProgress(page_, sector + (clusters - 1) * spc, int32_t(FolderRecordCount()),
                               int32_t(FileRecordCount()), lastName, &counter_, 'e', uint32_t(clusters));
        sector += uint64_t(sectors);
        cluster += clusters;
        page_->SetProgressBar(int(std::min<uint64_t>(100, sector * 100 / end)));
        if (page_->StopRequested.load())
            break;
    }
}

void FatFormattedScan::KeepPiece(uint32_t cluster, const uint8_t *data, size_t bytes)
{
    FatPieceLimits limits;
    limits.fat32 = reader_.Fat32();
    limits.clusterEnd = reader_.ClusterEnd();
    limits.volumeBytes = uint64_t(limits.clusterEnd) * reader_.ClusterBytes();
    const FatPieceInfo info = ReadFatDirectoryPiece(data, bytes, limits);
    if (!info.directory || (info.dotPair && !info.hasTail))
        return;
    if (!info.dotPair && !info.listsFiles) {
        if (folderOnlyPieces_ >= kMaxFolderOnlyPieces)
            return;
        ++folderOnlyPieces_;
    }
    Piece piece;
    piece.cluster = cluster;
    piece.subfolder = info.subfolder;
    piece.head = info.head;
    piece.tail = info.tail;
    piece.hasHead = info.hasHead;
    piece.hasTail = info.hasTail;
    piece.dotPair = info.dotPair;
    try {
        pieces_.push_back(piece);
    } catch (const std::bad_alloc &) {
    }
}

const FatFormattedScan::Piece *FatFormattedScan::PieceAt(uint32_t cluster) const
{
    const auto it = std::lower_bound(pieces_.begin(), pieces_.end(), cluster,
                                     [](const Piece &p, uint32_t c) { return p.cluster < c; });
    return it != pieces_.end() && it->cluster == cluster ? &*it : nullptr;
}

// Step 2.
void FatFormattedScan::HangLostFolders()
{
    page_->StopRequested = 0;
    page_->SetControlText(StepText, QStringLiteral("Step 2/5 :- Searching Lost Folders. Please Wait...  "));
    const uint32_t total = std::max<uint32_t>(1, FolderRecordCount());
    HangOrphanFolders(0, 0, [&](uint32_t examined) {
        page_->SetProgressBar(int(std::min<uint64_t>(100, uint64_t(examined) * 100 / total)));
        return false;
    });
}

void FatFormattedScan::Handle(const FatFoundEntry &e, uint32_t parent, bool inDeleted)
{
    const char deleted = (inDeleted || e.deleted) ? 'y' : 'n';
    if (e.directory) {
        FolderRecord *f = FindFolder(e.cluster, key_);
        if (f && f->ParentId() == parent) {
            FolderRecordList.Rename(f, e.ansi, e.wide);
            f->deleted = deleted;
        }
    } else {
        AddFileRecord(e.ansi, e.wide, deleted, e.size, parent, e.cluster, 0, e.times);
        AddFoundFileBytes(e.size);
    }
    ReportFoundRecord(page_, e.wide, &counter_);
}

// Step 3.
void FatFormattedScan::ReadRoot()
{
    page_->SetControlText(SizeLabel, PaddedCaption(QStringLiteral("Total Size"), 29));
    page_->SetControlText(StepText, QStringLiteral("Step 3/5 :- Inserting Root Data. Please Wait...  "));
    reader_.ReadRoot([&](const FatFoundEntry &e) { Handle(e, 0, false); });
}

// Step 4. A folder whose chain is gone (a re-made FAT marks its first cluster free) is read on
// over the free clusters that follow its first one: folders are mostly written in one piece.
void FatFormattedScan::ReadFolders()
{
    page_->SetControlText(StepText, QStringLiteral("Step 4/5 :- Inserting Sub Directories Data. Please Wait...  "));
    const uint32_t total = std::max<uint32_t>(1, FolderRecordCount());
    const uint32_t clusterEnd = reader_.ClusterEnd();
    const size_t maxClusters = std::max<size_t>(1, FatMaxDirectoryBytes / reader_.ClusterBytes());
    uint32_t k = 0;
    for (FolderRecord *f = FolderRecordList.Head(); f; f = f->Next()) {
        if (WizardModes.PartitionMode && f->PartitionKey() != key_)
            continue;
        const uint32_t id = f->Id();
        if (id != kLostFolderId && id >= 2 && (clusterEnd == 0 || id < clusterEnd)) {
            const bool deleted = f->deleted == 'y';
            chain_.clear();
            FollowFatChain(chain_, id, deleted ? FatDeletedDirectoryLimit : 0);
            if (chain_.empty())
                chain_.push_back(id);
            const FatDirKind kind =
                reader_.GuessFollowingClusters(chain_, maxClusters) ? FatDirKind::Guessed : FatDirKind::Folder;
            const size_t read =
                reader_.ReadDirectory(chain_, kind, [&](const FatFoundEntry &e) { Handle(e, id, deleted); });
            if (read > 0 && !pieces_.empty())
                ends_.push_back({chain_[read - 1], id});
        }
        page_->SetProgressBar(int(std::min<uint64_t>(100, uint64_t(k) * 100 / total)));
        ++k;
        if (page_->StopRequested.load())
            break;
    }
}

bool FatFormattedScan::ParentByDotDot(const Unit &u, uint32_t &parent) const
{
    for (uint32_t i = u.piece; i < u.piece + u.count; ++i) {
        const uint32_t sub = pieces_[i].subfolder;
        const FolderRecord *s = sub ? FindFolder(sub, key_) : nullptr;
        if (!s || s->ParentId() == kLostFolderId)
            continue;
        // A FAT16 root is no cluster: a piece cannot be part of it.
        if (s->ParentId() == 0 ? reader_.Fat32() : FindFolder(s->ParentId(), key_) != nullptr) {
            parent = s->ParentId();
            return true;
        }
    }
    return false;
}

// Step 4, the pieces no folder was read over.
void FatFormattedScan::JoinPieces()
{
    if (page_->StopRequested.load())
        return;
    page_->SetControlText(StepText, QStringLiteral("Step 4/5 :- Joining Folder Pieces. Please Wait...  "));
    const size_t maxClusters = std::max<size_t>(1, FatMaxDirectoryBytes / reader_.ClusterBytes());
    std::vector<Unit> units;
    for (uint32_t i = 0; i < pieces_.size(); ++i) {
        const Piece &p = pieces_[i];
        // A cluster the FAT gives to a chain is no lost piece.
        if (p.dotPair || reader_.WasRead(p.cluster) || !reader_.ClusterFree(p.cluster))
            continue;
        if (!units.empty()) {
            Unit &last = units.back();
            const Piece &end = pieces_[last.piece + last.count - 1];
            if (last.piece + last.count == i && end.cluster + 1 == p.cluster && last.count < maxClusters) {
                ++last.count;
                continue;
            }
        }
        units.push_back({i, 1, kNoUnit});
    }
    if (units.empty())
        return;
    const uint32_t unitCount = uint32_t(units.size());
    // A key joins the one tail and the one head that carry it.
    struct KeyUse {
        uint32_t count = 0;
        uint32_t who = 0;
    };
    std::vector<KeyUse> tails(kPieceKeys), heads(kPieceKeys);
    auto addTail = [&](const Piece *p, uint32_t who) {
        if (p && p->hasTail) {
            ++tails[p->tail].count;
            tails[p->tail].who = who;
        }
    };
    for (uint32_t u = 0; u < unitCount; ++u) {
        const Piece &first = pieces_[units[u].piece];
        if (first.hasHead) {
            ++heads[first.head].count;
            heads[first.head].who = u;
        }
        addTail(&pieces_[units[u].piece + units[u].count - 1], u);
    }
    for (uint32_t e = 0; e < ends_.size(); ++e)
        addTail(PieceAt(ends_[e].cluster), unitCount + e);
    for (uint32_t u = 0; u < unitCount; ++u) {
        const Piece &first = pieces_[units[u].piece];
        if (first.hasHead && heads[first.head].count == 1 && tails[first.head].count == 1 &&
            tails[first.head].who != u)
            units[u].prev = tails[first.head].who;
    }
    tails = {};
    heads = {};
    // The start of each unit's group: a folder end, or a unit continuing none (a loop of units
    // starts where the walk meets it again).
    constexpr uint32_t kUnknown = UINT32_MAX, kOnPath = UINT32_MAX - 1;
    std::vector<uint32_t> start(unitCount, kUnknown);
    std::vector<uint32_t> path;
    for (uint32_t u = 0; u < unitCount; ++u) {
        path.clear();
        uint32_t v = u, s = u;
        for (;;) {
            if (start[v] != kUnknown) {
                s = start[v] == kOnPath ? v : start[v];
                break;
            }
            start[v] = kOnPath;
            path.push_back(v);
            const uint32_t p = units[v].prev;
            if (p == kNoUnit || p >= unitCount) {
                s = p == kNoUnit ? v : p;
                break;
            }
            v = p;
        }
        for (uint32_t w : path)
            start[w] = s;
    }
    // The folder of each group that starts with a unit: the parent a subfolder names, or a
    // folder of its own under Lost.
    std::vector<uint32_t> parent(unitCount, kNoUnit);
    for (uint32_t u = 0; u < unitCount; ++u) {
        const uint32_t s = start[u];
        uint32_t p = 0;
        if (s < unitCount && parent[s] == kNoUnit && ParentByDotDot(units[u], p))
            parent[s] = p;
    }
    const uint32_t total = unitCount;
    for (uint32_t u = 0; u < unitCount; ++u) {
        const Unit &unit = units[u];
        const uint32_t s = start[u];
        uint32_t folder = s >= unitCount ? ends_[s - unitCount].folder : parent[s];
        if (folder == kNoUnit) {
            folder = pieces_[units[s].piece].cluster;
            if (!FindFolder(folder, key_)) {
                const QByteArray name = QByteArrayLiteral("Dir_") + QByteArray::number(folder);
                AddFolderRecord(name, QStringView(), 'n', kLostFolderId, folder, 0, RecordTimes{}, key_);
            }
        }
        const FolderRecord *f = FindFolder(folder, key_);
        const bool deleted = f && f->deleted == 'y';
        // A long name may begin in the unit or folder end it continues.
        chain_.clear();
        if (unit.prev != kNoUnit && s != u) {
            const uint32_t p = unit.prev;
            chain_.push_back(p < unitCount ? pieces_[units[p].piece + units[p].count - 1].cluster
                                           : ends_[p - unitCount].cluster);
        }
        const size_t context = chain_.size();
        for (uint32_t i = unit.piece; i < unit.piece + unit.count; ++i)
            chain_.push_back(pieces_[i].cluster);
        reader_.ReadDirectory(chain_, FatDirKind::Piece, [&](const FatFoundEntry &e) { Handle(e, folder, deleted); },
                              context);
        page_->SetProgressBar(int(std::min<uint64_t>(100, uint64_t(u) * 100 / total)));
        if (page_->StopRequested.load())
            break;
    }
}

} // namespace

int FatFormattedScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    if (!WizardModes.PartitionMode) {
        FreeFolderRecords();
        FreeFileRecords();
        if (WorkingGeometry.SectorsPerCluster == 0) {
            ShowInformation(QStringLiteral("Recovery is not possible using this option. Choose other mode for data "
                                           "recovery."));
            page->ScanImpossible = 1;
            page->Repaint();
            return 1;
        }
    }
    {
        FatFormattedScan scan(page);
        if (scan.Usable()) {
            if (!WizardModes.PartitionMode) {
                scan.SearchSignatures();
                scan.HangLostFolders();
            }
            scan.ReadRoot();
            scan.ReadFolders();
            if (!WizardModes.PartitionMode)
                scan.JoinPieces();
        }
    }
    if (!WizardModes.PartitionMode) {
        // "Lost" is listed once something went under it.
        if (FirstFolderOfParent(kLostFolderId) || FirstFileOfParent(kLostFolderId))
            AddFolderRecord("Lost", QStringView(), 'n', 0, kLostFolderId, 0, RecordTimes{}, 0);
        CarveUnclaimedFatClusters(page);
    }
    page->SetProgressBar(100);
    page->ScanDone = 1;
    page->Repaint();
    return 0;
}
