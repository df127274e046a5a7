/*
 * Reads FAT directories of the working volume from the source and hands each usable short entry,
 * with its long or short name, to a callback. Directories are read along a cluster chain in runs
 * of consecutive clusters of up to 1 MiB, or, for a FAT12/FAT16 root, from its fixed sectors. A
 * per-cluster bitmap records each cluster a directory was read from, so a later chain stops where
 * it reaches one. A freed chain can be guessed from the free clusters after a deleted folder's
 * first one, and a first cluster can be checked for whether another folder now owns it. One buffer
 * serves every read, so the data and names passed on last only until the next read.
 */
#include "engine/fat/FatDirectoryReader.h"
#include "diskio/SectorReader.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectorySource.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Directory bytes per read: runs of consecutive clusters up to this size (at least one
// cluster), and the FAT16 root in pieces of this size.
constexpr size_t kRunBytes = size_t(1) << 20;
// Largest cluster accepted: 255 sectors of 4,096 bytes fit.
constexpr uint32_t kMaxSectorsPerCluster = 256;

} // namespace

void ReportFoundRecord(AnalysisPage *page, QStringView name, int32_t *counter)
{
    ReportAnalysisProgress(page, FoundFileBytes.load(std::memory_order_relaxed), int32_t(FolderRecordCount()),
                           int32_t(FileRecordCount()), name, counter, 'n');
}

// ReadDirectory, ReadRoot and HoldsOtherFolder do nothing unless the sector size is supported, the
// volume is FAT and the cluster size is 1 to 256 sectors.
FatDirectoryReader::FatDirectoryReader(size_t minBufferBytes)
{
    const int sectorSize = SourceSelection.SectorSize;
    const VolumeGeometry &g = WorkingGeometry;
    const FileSystemKind kind = WorkingFileSystemKind();
    fat32_ = kind == FileSystemKind::Fat32;
    if (!IsSupportedSectorSize(sectorSize) || !IsFatKind(kind) ||
        g.SectorsPerCluster == 0 || g.SectorsPerCluster > kMaxSectorsPerCluster)
        return;
    sectorBytes_ = uint32_t(sectorSize);
    spc_ = g.SectorsPerCluster;
    clusterBase_ = g.ClusterBaseLba;
    clusterBytes_ = size_t(spc_) * sectorBytes_;
    clusterEnd_ = FatClusterEnd();
    // 4 KiB clusters give 256 clusters per run; 1 MiB clusters give 1.
    runClusters_ = uint32_t(std::max<size_t>(1, kRunBytes / clusterBytes_));
    fat_ = std::make_unique<FatTableReader>(FatEntryBits(kind), g.Fat1Lba, g.FatSectors);
    try {
        // The buffer holds a whole run and at least what the caller asked for; the bitmap has one
        // flag per cluster number below clusterEnd_. A failed allocation leaves the reader
        // unusable, though fat_ already exists.
        buffer_.Resize(std::max({minBufferBytes, kRunBytes, size_t(runClusters_) * clusterBytes_}));
        read_.assign(clusterEnd_, false);
    } catch (const std::bad_alloc &) {
        ReportAllocationFailure(QStringLiteral("Out Of Memory"));
        return;
    }
    usable_ = true;
}

FatDirectoryReader::~FatDirectoryReader() = default;

const uint8_t *FatDirectoryReader::Read(uint64_t lba, uint32_t sectors, bool folder)
{
    const size_t bytes = std::min(size_t(sectors) * sectorBytes_, buffer_.size());
    // Zeroed first so any sector the read does not fill holds zeros rather than an earlier read's
    // bytes.
    std::memset(buffer_.data(), 0, bytes);
    const uint64_t unreadBefore = UnreadSectorTally();
    ReadSourceSectors(lba, uint32_t(bytes / sectorBytes_), buffer_.data());
    // Unread sectors are taken from the change in the tally across this read, and added to the
    // folder count only for folder reads.
    if (const uint64_t unread = UnreadSectorTally() - unreadBefore; unread && folder)
        UnreadFolderSectors.fetch_add(unread, std::memory_order_relaxed);
    return buffer_.data();
}

bool FatDirectoryReader::ClusterFree(uint32_t cluster)
{
    uint32_t value = 0;
    // An unreadable FAT entry counts as in use, so a guess stops there.
    return fat_ && fat_->Entry(cluster, value) && value == 0;
}

bool FatDirectoryReader::WasRead(uint32_t cluster) const
{
    return cluster < read_.size() && read_[cluster];
}

void FatDirectoryReader::MarkRead(uint32_t cluster)
{
    if (cluster < read_.size())
        read_[cluster] = true;
}

bool FatDirectoryReader::GuessFollowingClusters(std::vector<uint32_t> &chain, size_t maxClusters)
{
    // Only a one-cluster chain whose cluster FAT1 marks free is extended: a deleted folder whose
    // chain was freed.
    if (chain.size() != 1 || !ClusterFree(chain[0]))
        return false;
    // Chain {100} with 101 and 102 free and 103 in use becomes {100, 101, 102}; maxClusters caps
    // the whole chain, first cluster included.
    for (uint32_t c = chain[0] + 1; chain.size() < maxClusters && c < clusterEnd_ && ClusterFree(c); ++c)
        chain.push_back(c);
    // True even when nothing was added, so the caller still reads it as a guessed folder.
    return true;
}

// Any failure to find "." and ".." (unusable reader, cluster out of range or past the partition)
// answers false, and the deleted folder keeps its cluster.
bool FatDirectoryReader::HoldsOtherFolder(uint32_t cluster, uint32_t parent, const RecordTimes &created)
{
    if (!usable_ || cluster < 2 || cluster >= clusterEnd_)
        return false;
    const uint64_t lba = clusterBase_ + uint64_t(cluster) * spc_;
    const uint64_t end = SourceSelection.PartitionLastLba;
    if (end && lba >= end)
        return false;
    const size_t bytes = std::max<size_t>(sectorBytes_, 2 * FatDirEntryBytes);
    const uint8_t *data = Read(lba, uint32_t(bytes / sectorBytes_));
    if (!FatBeginsWithDotPair(data, bytes))
        return false;
    const FatShortEntry dot = DecodeFatShortEntry(data);
    const FatShortEntry dotDot = DecodeFatShortEntry(data + FatDirEntryBytes);
    uint32_t up = fat32_ ? dotDot.FirstCluster() : dotDot.clusterLow;
    // Some systems name the FAT32 root by its cluster.
    if (fat32_ && up == WorkingGeometry.RootDirStart)
        up = 0;
    // Another folder when its ".." names a different parent, or when its "." t2 time differs from
    // the deleted entry's and FAT1 shows the cluster in use.
    const RecordTimes t = dot.Times();
    // A freed first cluster is still the folder's own; one in use again was given to the other.
    return up != parent || ((t.t2.low != created.t2.low || t.t2.high != created.t2.high) && !ClusterFree(cluster));
}

// The bytes up to the end mark of a folder, bytes when the run holds none.
size_t FatDirectoryReader::ParseRun(const uint8_t *data, size_t bytes, uint64_t firstLba,
                                    const FatDirectoryLayout &layout, bool root, EntryFn entry)
{
    // Calls entry once per file or folder; the position returned tells ReadDirectory which cluster
    // held the end mark.
    for (size_t pos = 0; pos + FatDirEntryBytes <= bytes; pos += FatDirEntryBytes) {
        const uint8_t *e = data + pos;
        if (e[0] == FatEndOfDirectory) {
            // A root goes on past an end mark: pos jumps to the last entry of its 512-byte sector,
            // so a mark at 96 moves pos to 480 and reading resumes at 512.
            if (!root)
                return pos;
            // The next sector is read as usual.
            pos = (pos / FatDirSectorBytes + 1) * FatDirSectorBytes - FatDirEntryBytes;
            continue;
        }
        // Skips "." and ".." (both have a space at byte 3) and long-name entries, whose text is
        // read back from the short entry that closes the set.
        if ((e[0] == '.' && e[3] == ' ') || e[0x0B] == FatAttrLongName)
            continue;
        const FatShortEntry decoded = DecodeFatShortEntry(e);
        const uint32_t cluster = fat32_ ? decoded.FirstCluster() : decoded.clusterLow;
        // An empty file has no cluster; a folder or a file of some bytes without one is stray.
        const bool emptyFile = !decoded.IsDirectory() && decoded.size == 0;
        if ((cluster == 0 && !emptyFile) || (decoded.attributes & FatAttrVolumeLabel))
            continue;
        BuildFatShortName(e, shortName_);
        if (!shortName_.valid)
            continue;
        // found_ is reused, and its views point into shortName_ and longName_, which the next
        // entry overwrites; the callback must copy what it keeps.
        FatFoundEntry &out = found_;
        // A long name that belongs to its short entry is kept whatever it holds ("/", "\\", control
        // characters): the saving walk makes its safe name.
        unsigned longLength = 0;
        // Depending on ReadFatLongNameInRun's result, the entry carries the long name with no ANSI
        // form, or the short name, dropped when it has no valid wide form.
        if (!ReadFatLongNameInRun(data, bytes, pos, firstLba, layout, longName_, &longLength)) {
            out.ansi = QByteArrayView();
            out.wide = QStringView(longName_, longLength);
        } else {
            out.ansi = QByteArrayView(shortName_.ansi, shortName_.length);
            out.wide = QStringView(shortName_.wide, shortName_.length);
            if (!shortName_.wideValid)
                continue;
        }
        out.deleted = shortName_.deleted;
        out.directory = decoded.IsDirectory();
        out.cluster = cluster;
        out.size = decoded.size;
        out.times = decoded.Times();
        entry(out);
    }
    return bytes;
}

// Returns the number of clusters marked read, counted from context; 0 when the first check stops
// it.
size_t FatDirectoryReader::ReadDirectory(const std::vector<uint32_t> &chain, FatDirKind kind, EntryFn entry,
                                         size_t context)
{
    if (!usable_ || context >= chain.size())
        return 0;
    const FatDirectoryLayout layout = FatDirectoryLayout::Clusters(chain, WorkingGeometry);
    const uint64_t end = SourceSelection.PartitionLastLba;
    // The chain ends where it reaches a cluster that an earlier directory was read from.
    size_t length = context;
    // Keeps clusters shared with an earlier directory from being listed twice.
    while (length < chain.size() && !WasRead(chain[length]))
        ++length;
    size_t done = context;
    // A guessed folder mostly ends soon: its runs start short and grow.
    size_t runLimit = kind == FatDirKind::Guessed ? std::min<size_t>(runClusters_, FatDeletedDirectoryClusters)
                                                  : runClusters_;
    for (size_t i = context; i < length;) {
        size_t j = i + 1;
        while (j < length && j - i < runLimit && chain[j] == chain[j - 1] + 1)
            ++j;
        const uint64_t lba = clusterBase_ + uint64_t(chain[i]) * spc_;
        if (end && lba >= end)
            break;
        // Cut at the partition's last LBA when one is set; a cut run is the last.
        uint64_t sectors = uint64_t(j - i) * spc_;
        if (end)
            sectors = std::min(sectors, end - lba);
        UnreadSectorLog log;
        const uint8_t *data = Read(lba, uint32_t(sectors));
        size_t bytes = size_t(sectors) * sectorBytes_;
        bool last = bytes < (j - i) * clusterBytes_;
        // A cluster that could not be read holds entries unknown: passed over, never an end mark.
        unread_.assign(j - i, false);
        if (!log.Empty())
            for (size_t k = i; k < j; ++k)
                unread_[k - i] = log.Unread(lba + uint64_t(k - i) * spc_, spc_) != 0;
        // On the first run only, a folder's first cluster must still begin with "." and "..";
        // stopping here marks nothing read. An unreadable first cluster is read on.
        if (i == context && (kind == FatDirKind::Folder || kind == FatDirKind::Guessed) && !unread_[0] &&
            !FatBeginsWithDotPair(data, bytes))
            break;  // no longer a directory: overwritten
        if (kind == FatDirKind::Guessed) {
            // Index 0 is the first cluster, already checked. A later cluster starting another
            // folder or holding no directory entries ends the guess before it; unreadable ones are
            // passed over.
            for (size_t k = std::max<size_t>(i, 1); k < j; ++k) {
                const uint8_t *cluster = data + (k - i) * clusterBytes_;
                const size_t have = std::min(clusterBytes_, bytes - (k - i) * clusterBytes_);
                if (unread_[k - i])
                    continue;
                if (FatBeginsWithDotPair(cluster, have) || !FatHoldsDirectoryEntries(cluster, have)) {
                    bytes = (k - i) * clusterBytes_;
                    last = true;
                    break;
                }
            }
        }
        // The clusters read are parsed in stretches; an end mark ends the directory.
        bool ended = false;
        size_t through = i;
        // Readable clusters are parsed in stretches between unreadable ones; an unreadable cluster
        // is counted as done without being parsed.
        for (size_t a = i; a < j && (a - i) * clusterBytes_ < bytes && !ended;) {
            if (unread_[a - i]) {
                through = ++a;
                continue;
            }
            size_t b = a + 1;
            while (b < j && !unread_[b - i])
                ++b;
            const size_t from = (a - i) * clusterBytes_;
            const size_t to = std::min(bytes, (b - i) * clusterBytes_);
            const size_t parsed = ParseRun(data + from, to - from, lba + from / sectorBytes_, layout,
                                           kind == FatDirKind::Root, entry);
            // The clusters parsed, the one holding the end mark included.
            ended = parsed < to - from;
            // With 4 KiB clusters, an end mark after 5,000 bytes of a stretch starting at a gives
            // through = a + 2, the mark's cluster included.
            through = ended ? a + parsed / clusterBytes_ + 1 : a + (to - from + clusterBytes_ - 1) / clusterBytes_;
            a = b;
        }
        for (size_t k = i; k < through; ++k)
            MarkRead(chain[k]);
        done = through;
        if (ended || last)
            break;
        // With runClusters_ 256, a guessed folder reads runs of 26, 52, 104, 208, then 256
        // clusters.
        runLimit = std::min<size_t>(runClusters_, runLimit * 2);
        i = j;
    }
    return done - context;
}

void FatDirectoryReader::ReadRoot(EntryFn entry)
{
    if (!usable_)
        return;
    const VolumeGeometry &g = WorkingGeometry;
    // A FAT32 root is read as Root, so end marks do not end it and no dot pair is required.
    if (fat32_) {
        const uint64_t root = g.RootDirStart;
        if (root < 2 || root >= clusterEnd_)
            return;
        std::vector<uint32_t> chain;
        FollowFatChain(chain, uint32_t(root), 0);
        ReadDirectory(chain, FatDirKind::Root, entry);
        return;
    }
    if (g.RootDirStart == 0)
        return;
    // The root's size is counted in 512-byte sectors of 16 entries.
    uint64_t sectors = (uint64_t(g.RootDirSectors) * FatDirSectorBytes + sectorBytes_ - 1) / sectorBytes_;
    // 32 root sectors with 4,096-byte source sectors give 4; a root starting at or past the
    // partition end reads nothing.
    const uint64_t end = SourceSelection.PartitionLastLba;
    if (end > 0)
        sectors = g.RootDirStart < end ? std::min(sectors, end - g.RootDirStart) : 0;
    const FatDirectoryLayout layout = FatDirectoryLayout::Consecutive(g.RootDirStart);
    // With 512-byte sectors, pieces of 2,048 sectors.
    const uint64_t piece = kRunBytes / sectorBytes_;
    for (uint64_t s = 0; s < sectors; s += piece) {
        const uint32_t count = uint32_t(std::min(piece, sectors - s));
        const uint8_t *data = Read(g.RootDirStart + s, count);
        // The fixed root has no clusters, so nothing is marked read.
        ParseRun(data, size_t(count) * sectorBytes_, g.RootDirStart + s, layout, true, entry);
    }
}
