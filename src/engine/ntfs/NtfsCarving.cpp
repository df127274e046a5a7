#include "engine/ntfs/NtfsCarving.h"
#include "engine/ntfs/NtfsBootCopy.h"
#include "diskio/SectorReader.h"
#include "diskio/SourceReadAhead.h"
#include "engine/Analysis.h"
#include "engine/AnalysisProgress.h"
#include "engine/BuildTree.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/carve/CarveScan.h"
#include "engine/ntfs/NtfsBootSector.h"
#include "engine/ntfs/NtfsFileRunsAhead.h"
#include "engine/ntfs/NtfsIndexEntries.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRecordCopies.h"
#include "engine/ntfs/NtfsRuns.h"
#include "engine/ntfs/NtfsStreams.h"
#include "platform/ByteReader.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

using namespace AnalysisControl;

// Bytes read per call over the range (small enough to stay in the cache while examined; the
// read-ahead holds a few such blocks).
constexpr size_t kBlockBytes = size_t(256) << 10;
constexpr size_t kMaxRecordBytes = 16384;
constexpr size_t kMaxIndexBytes = 65536;
constexpr uint32_t kStatusEvery = 256;

struct NtfsBootCandidate {
    uint64_t sector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t indexRecordSectors = 0;
    uint32_t mftRecordSectors = 0;
    uint32_t totalSectors = 0;
    uint32_t mftCluster = 0;
    uint32_t mirrorCluster = 0;
};

// A directory entry of an index buffer, kept from the pass over the range; its name lies in the
// scan's pool of names (no allocation per entry).
struct IndexDirEntry {
    uint64_t created;
    size_t nameAt;
    uint32_t buffer;      // the buffer's place among those found, from 1
    uint32_t record;
    uint32_t parent;
    uint8_t nameLength;
};

// The $MFT is record 0, which elsewhere in the scan means "not known yet": it is told by its name.
bool IsMftItself(std::u16string_view name, uint32_t parent)
{
    return parent == 5 && name == u"$MFT";
}

uint32_t SystemFileNumber(std::u16string_view name)
{
    static const std::pair<std::u16string_view, uint32_t> table[] = {
        {u"$MFT", 0},     {u"$MFTMirr", 1}, {u"$LogFile", 2}, {u"$Volume", 3},  {u"$AttrDef", 4},
        {u"$Bitmap", 6},  {u"$Boot", 7},    {u"$BadClus", 8}, {u"$Secure", 9},  {u"$UpCase", 10},
    };
    for (const auto &[n, number] : table)
        if (name == n)
            return number;
    return 0;
}

RecordTime Split(uint64_t t)
{
    return RecordTime{uint32_t(t), uint32_t(t >> 32)};
}

int Percent(uint64_t done, uint64_t total)
{
    return total ? int(std::min<uint64_t>(100, done * 100 / total)) : 100;
}

struct NameKey {
    uint64_t created;
    uint32_t parent;
    std::u16string name;
    bool operator==(const NameKey &o) const { return created == o.created && parent == o.parent && name == o.name; }
};
struct NameKeyHash {
    size_t operator()(const NameKey &k) const
    {
        return std::hash<std::u16string>()(k.name) ^ (std::hash<uint64_t>()(k.created) * 31) ^ k.parent;
    }
};

// A file whose size or data lies in another of its records: an extension record holding its
// name, or a base record whose attribute list names its data elsewhere.
struct SplitFile {
    FileCandidate *candidate;
    uint64_t sector;
    uint32_t number;      // its own number (0x2C)
    uint32_t base;        // the base record's number, 0 for a base record
    uint32_t sectors;     // of the record
    uint32_t names;       // candidate and the names of the record that follow it in the list
};


// The record's first $ATTRIBUTE_LIST is whole.
bool HasValidAttributeList(const uint8_t *rec, const NtfsRecordSummary &s)
{
    if (!s.attributeListOffset)
        return false;
    NtfsAttributeWalk walk(rec, s.recordSize, s.attributeListOffset);
    NtfsAttribute a;
    return walk.Next(a) && a.valid;
}

// The candidate and the names of its record that follow it in the list (at most names).
template <typename Visit> void ForEachName(FileCandidate *candidate, uint32_t names, Visit visit)
{
    for (uint32_t i = 0; candidate && i < names; ++i, candidate = candidate->next)
        visit(*candidate);
}

// Unlinks and frees every node of a candidate list that drop names; the count of those left.
template <typename Node, typename Drop> uint32_t DropCandidates(AppendList<Node> &list, Drop drop)
{
    uint32_t kept = 0;
    Node *previous = nullptr;
    for (Node *node = list.head; node;) {
        Node *next = node->next;
        if (drop(node)) {
            list.Remove(previous, node);
        } else {
            previous = node;
            ++kept;
        }
        node = next;
    }
    return kept;
}

class NtfsCarving {
public:
    explicit NtfsCarving(AnalysisPage *page) : page_(page) {}
    bool Scan();
    void DropRecordCopies();
    void CompleteSplitFiles();
    void NumberFolders();
    void FindFileSystems();
    void CarryKeys();

private:
    // False when the sector is passed over.
    bool FileRecord(const uint8_t *p, size_t available, uint64_t lba);
    // Adds a candidate like first for every name of the fixed-up record outside the DOS
    // namespace but first's own, each (parent, name) once; how many were added.
    uint32_t AddOtherLinkNames(const uint8_t *rec, const NtfsRecordSummary &s, const FileCandidate &first);
    bool IndexBuffer(const uint8_t *p, size_t available, uint64_t lba);
    void BootSector(const uint8_t *p, uint64_t lba);
    // The first sector and sectors per cluster of the volume that holds a sector: the last boot
    // sector found before it whose volume covers it, else the working geometry's.
    std::pair<uint64_t, uint32_t> VolumeAt(uint64_t lba) const;
    // That volume: i + 1 for boots_[i], 0 for the working geometry's.
    uint32_t VolumeIndexAt(uint64_t lba) const;

    AnalysisPage *page_;
    uint32_t sectorBytes_ = 512;
    int32_t counter_ = 0;
    char16_t lastName_[kNtfsNameUnits] = {};
    qsizetype lastNameLength_ = 0;
    std::vector<uint8_t> record_;
    std::vector<uint8_t> index_;
    std::vector<IndexDirEntry> entries_;
    std::vector<char16_t> entryNames_;
    IndexBufferMap seen_;
    std::vector<NtfsBootCandidate> boots_;
    std::vector<SplitFile> split_;
};

bool NtfsCarving::FileRecord(const uint8_t *p, size_t available, uint64_t lba)
{
    const uint16_t size = ByteReader(p, available).u16(0x1C);
    if (size < 512 || size > kMaxRecordBytes || size % 512 != 0)
        return false;
    const size_t need = std::max<size_t>(size, 1024);
    if (need > available) {
        // Past the end of what was read: the record's own sectors.
        const uint32_t sectors = uint32_t((need + sectorBytes_ - 1) / sectorBytes_);
        if (SourceSelection.PartitionLastLba && lba + sectors > SourceSelection.PartitionLastLba)
            return false;
        record_.assign(size_t(sectors) * sectorBytes_, 0);
        ReadSourceSectors(lba, sectors, record_.data());
        p = record_.data();
    }
    // Both sectors end with the same update sequence number.
    if (p[510] != p[1022] || p[511] != p[1023])
        return false;
    if (p != record_.data())
        record_.assign(p, p + size);
    uint8_t *rec = record_.data();
    ApplyNtfsFixup(rec, size);
    // One walk over the attributes gives the name, times, data size, links and streams.
    NtfsRecordSummary s;
    SummarizeMftRecord(rec, size, s);
    char16_t name[kNtfsNameUnits] = {};
    uint64_t modified = s.modified, created = s.created, accessed = s.accessed;
    uint32_t parent = 0;
    if (!ReadFileNameAt(rec, s.recordSize, PreferredFileNameOffset(s), name, parent)) {
        name[0] = 0;
        parent = 0;
    }
    const bool rootItself = parent == 5 && name[0] == u'.' && name[1] == 0;
    if (!rootItself && !name[0])
        ReadLeftOverFileName(rec, size, name, parent, modified, created, accessed);
    const std::u16string_view nameView(name);
    RecordTimes times;
    times.t1 = Split(modified);
    times.t2 = Split(created);
    times.t3 = Split(accessed);
    ByteReader r(rec, size);
    const uint16_t flags = r.u16(0x16);
    const QStringView wide(name, qsizetype(nameView.size()));
    // A record of NTFS 3.1 carries its own number; only the others are numbered by position.
    uint32_t number = 0;
    const bool numbered = NtfsRecordNumber(rec, size, number);
    const bool metadata = (flags & kNtfsRecordViewIndex) != 0;
    const bool folder = !metadata && (flags & kNtfsRecordDirectory) != 0;
    const bool file = !metadata && !folder;
    // Records that were never used carry 0 as their number (mkntfs leaves them so). The copies
    // of a candidate's record are ranked after the pass, its candidates dropped by its sector.
    const bool ranked = (number != 0 || nameView == u"$MFT") && (!file || int64_t(s.dataSize) >= 0);
    if (numbered)
        CarvedRecords.Add(NtfsRecordCopy{number, r.u16(0x10), r.u16(r.u16(4)), lba, !metadata && ranked});
    const char deleted = (flags & kNtfsRecordInUse) ? 'n' : 'y';
    if (metadata) {
        // neither file nor folder
    } else if (folder) {
        const uint64_t extra = GetI30AllocationLcn(rec, size);
        const uint32_t own = numbered ? number : GetI30RootParentRecord(rec, size);
        AddFolderCandidate(wide, deleted, parent, own, lba, times, extra, 0);
    } else {
        const bool hasData = s.hasDataSize;
        const uint64_t dataSize = s.dataSize;
        if (int64_t(dataSize) < 0)
            return false;
        const uint32_t own = numbered && number != 0 ? number : SystemFileNumber(nameView);
        FileCandidate *c = AddFileCandidate(wide, deleted, dataSize, parent, own, lba, times);
        const uint32_t base = uint32_t(r.u64(0x20) & 0xFFFFFFFFFFFFull);
        // The other names of a hard-linked file (a base record counts its links at 0x12; an
        // extension record may hold names of its base), each a file of its own folder. They
        // follow c in the list.
        uint32_t names = 1;
        if (parent != 0 && (base != 0 || r.u16(0x12) > 1))
            names += AddOtherLinkNames(rec, s, *c);
        // Its named streams follow the names, at its sector: a copy dropped takes them too.
        if (parent != 0 && base == 0)
            AddNtfsStreamCandidatesOf(rec, s, *c);
        if (numbered && parent != 0 && (base != 0 || (!hasData && HasValidAttributeList(rec, s))))
            split_.push_back(SplitFile{c, lba, number, base, uint32_t(size / sectorBytes_), names});
    }
    std::copy(name, name + nameView.size(), lastName_);
    lastNameLength_ = qsizetype(nameView.size());
    return true;
}

uint32_t NtfsCarving::AddOtherLinkNames(const uint8_t *rec, const NtfsRecordSummary &s, const FileCandidate &first)
{
    if (s.linkNames == 0)
        return 0;
    struct Seen {
        uint32_t parent;
        std::u16string name;
    };
    const QStringView own = first.name.Wide();
    std::vector<Seen> seen{{first.parent, std::u16string(reinterpret_cast<const char16_t *>(own.utf16()), size_t(own.size()))}};
    uint32_t added = 0;
    char16_t name[kNtfsNameUnits];
    for (uint32_t i = 0; i < s.linkNames; ++i) {
        uint32_t parent = 0;
        if (!ReadFileNameAt(rec, s.recordSize, s.linkNameOffset[i], name, parent) || parent == 0)
            continue;
        const std::u16string text(name, std::char_traits<char16_t>::length(name));
        if (std::any_of(seen.begin(), seen.end(), [&](const Seen &k) { return k.parent == parent && k.name == text; }))
            continue;
        seen.push_back(Seen{parent, text});
        AddFileCandidate(QStringView(text.data(), qsizetype(text.size())), first.deleted, first.size, parent,
                         first.own, first.sector, first.times);
        ++added;
    }
    return added;
}

bool NtfsCarving::IndexBuffer(const uint8_t *p, size_t available, uint64_t lba)
{
    uint32_t directory = 0;
    uint64_t vcn = 0;
    if (!GetIndxParentRecord(p, std::min<size_t>(available, 512), directory, vcn))
        return false;
    const uint32_t ordinal = uint32_t(IndexBufferRefCount.fetch_add(1)) + 1;
    seen_.bySector[lba] = directory;
    // The whole buffer, fixed up, for its directory entries.
    const uint64_t bytes = uint64_t(ByteReader(p, available).u32(0x20)) + 0x18;
    if (bytes == 0 || bytes > kMaxIndexBytes)
        return true;
    const uint32_t sectors = uint32_t((bytes + sectorBytes_ - 1) / sectorBytes_);
    const size_t whole = size_t(sectors) * sectorBytes_;
    index_.assign(whole, 0);
    if (whole <= available) {
        std::memcpy(index_.data(), p, whole);
    } else {
        if (SourceSelection.PartitionLastLba && lba + sectors > SourceSelection.PartitionLastLba)
            return true;
        ReadSourceSectors(lba, sectors, index_.data());
    }
    ApplyNtfsFixup(index_.data(), whole);
    WalkIndexDirectoryEntries(index_.data(), whole, [&](const NtfsIndexDirectoryEntry &e) {
        entries_.push_back(
            IndexDirEntry{e.created, entryNames_.size(), ordinal, e.record, e.parent, uint8_t(e.name.size())});
        entryNames_.insert(entryNames_.end(), e.name.begin(), e.name.end());
    });
    return true;
}

void NtfsCarving::BootSector(const uint8_t *p, uint64_t lba)
{
    NtfsBootSector boot;
    if (ParseNtfsBootSector(p, sectorBytes_, boot, sectorBytes_) != BootSectorStatus::Ok)
        return;
    NtfsBootCandidate b;
    b.sector = lba;
    b.sectorsPerCluster = boot.SectorsPerCluster;
    b.indexRecordSectors = boot.IndexRecordSectors;
    b.mftRecordSectors = boot.MftRecordSectors;
    b.totalSectors = ByteReader(p, 512).u32(0x28);
    b.mftCluster = uint32_t(boot.MftCluster);
    b.mirrorCluster = uint32_t(boot.MftMirrorCluster);
    boots_.push_back(b);
}

uint32_t NtfsCarving::VolumeIndexAt(uint64_t lba) const
{
    for (size_t i = boots_.size(); i-- > 0;)
        if (boots_[i].sector <= lba && lba < boots_[i].sector + boots_[i].totalSectors && boots_[i].sectorsPerCluster)
            return uint32_t(i + 1);
    return 0;
}

std::pair<uint64_t, uint32_t> NtfsCarving::VolumeAt(uint64_t lba) const
{
    if (const uint32_t v = VolumeIndexAt(lba))
        return {boots_[v - 1].sector, boots_[v - 1].sectorsPerCluster};
    return {WorkingGeometry.ClusterBaseLba, WorkingGeometry.SectorsPerCluster};
}

// After step 1: the copies of FILE records that the volume keeps in the clusters of its $MFTMirr
// and its $LogFile (known from the boot sectors found and from records 1 and 2) are no
// candidates; of two records of one number on one volume, the one with the higher sequence
// number, then update sequence number, holds.
void NtfsCarving::DropRecordCopies()
{
    struct Range {
        uint64_t first, end;
    };
    std::vector<Range> ranges;
    for (const NtfsBootCandidate &b : boots_) {
        if (!b.sectorsPerCluster || !b.mftRecordSectors)
            continue;
        const uint64_t at = b.sector + uint64_t(b.mirrorCluster) * b.sectorsPerCluster;
        ranges.push_back(Range{at, at + std::max<uint64_t>(b.sectorsPerCluster, 4ull * b.mftRecordSectors)});
    }
    const char *device = SourceSelection.CurrentDevicePath();
    for (const FileCandidate *c = FileCandidateList.head; c; c = c->next) {
        const QStringView name = c->name.Wide();
        if (!((c->own == 1 && name == u"$MFTMirr") || (c->own == 2 && name == u"$LogFile")))
            continue;
        const auto [start, spc] = VolumeAt(c->sector);
        const uint32_t recordSectors = uint32_t(std::max<size_t>(1, 1024 / sectorBytes_));
        NtfsRunList runs;
        NtfsDataFound found;
        ReadFileDataRuns(start, device, c->sector, runs, spc, &found, recordSectors);
        for (const NtfsRun &run : runs.runs)
            if (!run.sparse && run.length)
                ranges.push_back(Range{run.start, run.start + run.length});
    }
    auto inRanges = [&](uint64_t sector) {
        return std::any_of(ranges.begin(), ranges.end(), [&](const Range &r) { return sector >= r.first && sector < r.end; });
    };
    const auto volumeStart = [&](uint64_t sector) {
        const uint32_t v = VolumeIndexAt(sector);
        return v ? boots_[v - 1].sector : WorkingGeometry.ClusterBaseLba;
    };
    // Sealed after the runs above were read, which find no carved records.
    CarvedRecords.Seal();
    // The sectors of the records that go: every candidate of such a record (its names and
    // streams) lies at its sector.
    const std::vector<uint64_t> gone = NtfsCopiesThatGo(CarvedRecords.Records(), volumeStart, inRanges);
    if (gone.empty())
        return;
    auto dropped = [&](uint64_t sector) { return std::binary_search(gone.begin(), gone.end(), sector); };
    split_.erase(std::remove_if(split_.begin(), split_.end(), [&](const SplitFile &f) { return dropped(f.sector); }),
                 split_.end());
    FileCandidateCount = DropCandidates(FileCandidateList, [&](const FileCandidate *c) { return dropped(c->sector); });
    FolderCandidateCount = DropCandidates(FolderCandidateList, [&](const FolderCandidate *c) { return dropped(c->sector); });
}

// After step 1: a file named by an extension record takes its base record's place, times and
// size; a file whose data lies in extension records takes its size from them. The records are
// found among those carved, by their own numbers and base references. What cannot be found stays
// as it is: the saver counts such a file as unreadable.
void NtfsCarving::CompleteSplitFiles()
{
    CarvedRecords.Seal();
    const char *device = SourceSelection.CurrentDevicePath();
    std::vector<uint8_t> own, base;
    for (const SplitFile &f : split_) {
        const size_t bytes = size_t(f.sectors) * sectorBytes_;
        if (f.sectors == 0 || bytes > kMaxRecordBytes)
            continue;
        uint64_t baseSector = f.sector;
        own.assign(bytes, 0);
        base.assign(bytes, 0);
        ReadSourceSectors(f.sector, f.sectors, own.data());
        if (!IsNtfsFileRecord(own.data(), bytes))
            continue;
        ApplyNtfsFixup(own.data(), bytes);
        if (f.base != 0) {
            const auto isItsBase = [&](const uint8_t *b) {
                return ByteReader(b, bytes).u64(0x20) == 0 && BelongsToBaseRecord(own.data(), bytes, f.base, b, bytes);
            };
            if (!FindFileRecord(device, f.base, f.number, f.sector, f.sectors, base.data(), isItsBase, &baseSector))
                continue;
            char16_t unused[kNtfsNameUnits] = {};
            uint64_t modified = 0, created = 0, accessed = 0;
            uint32_t parent = 0;
            GetMftFileName(base.data(), bytes, modified, created, accessed, parent, unused);
            ForEachName(f.candidate, f.names, [&](FileCandidate &c) {
                c.sector = baseSector;
                c.own = f.base;
                c.times.t1 = modified ? Split(modified) : c.times.t1;
                c.times.t2 = created ? Split(created) : c.times.t2;
                c.times.t3 = accessed ? Split(accessed) : c.times.t3;
            });
        } else {
            base = own;
        }
        uint64_t size = 0;
        if (GetDataAttributeSize(base.data(), bytes, size) && int64_t(size) >= 0) {
            ForEachName(f.candidate, f.names, [&](FileCandidate &c) { c.size = size; });
            continue;
        }
        const auto [start, spc] = VolumeAt(baseSector);
        NtfsRunList runs;
        NtfsDataFound found;
        ReadFileDataRuns(start, device, baseSector, runs, spc, &found, f.sectors);
        if (found.sized && int64_t(found.dataSize) >= 0)
            ForEachName(f.candidate, f.names, [&](FileCandidate &c) { c.size = found.dataSize; });
    }
    std::vector<SplitFile>().swap(split_);
}

// Step 1. False when no buffer could be had. A record or index buffer that runs past the end
// of a block is read on its own.
bool NtfsCarving::Scan()
{
    page_->SetControlText(StepText,
                          QStringLiteral("Step 1/5 :- Searching MFTs, Index Allocations signatures. Please Wait..."));
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize))
        return false;
    sectorBytes_ = uint32_t(sectorSize);
    const uint64_t block = std::max<uint64_t>(1, kBlockBytes / sectorBytes_);
    const uint64_t end = SourceSelection.PartitionLastLba;
    SourceReadAhead blocks(SourceSelection.PartitionStartLba, end, uint32_t(block), SourceReadAhead::DefaultHelpers());
    if (!blocks.Usable())
        return false;
    constexpr uint32_t kFile = 0x454C4946, kIndx = 0x58444E49;  // "FILE", "INDX"
    CarvedRecords.Clear(SourceSelection.CurrentDevicePath());
    seen_.first = seen_.end = SourceSelection.PartitionStartLba;
    uint64_t cur = 0;
    uint32_t count = 0;
    const uint8_t *data = nullptr;
    while (blocks.Next(cur, count, data)) {
        const size_t filled = size_t(count) * sectorBytes_;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t *p = data + i * sectorBytes_;
            uint32_t magic;
            std::memcpy(&magic, p, 4);
            if (magic == kFile)
                FileRecord(p, filled - size_t(i) * sectorBytes_, cur + i);
            else if (magic == kIndx)
                IndexBuffer(p, filled - size_t(i) * sectorBytes_, cur + i);
            else if (p[510] == 0x55 && p[511] == 0xAA && std::memcmp(p + 3, "NTFS", 4) == 0)
                BootSector(p, cur + i);
        }
        ReportAnalysisProgress(page_, cur + count - 1, int32_t(FolderCandidateCount), int32_t(FileCandidateCount),
                               QStringView(lastName_, lastNameLength_), &counter_, 'e', count);
        seen_.end = cur + count;
        page_->SetProgressBar(Percent(cur + count, end));
        if (page_->StopRequested.load())
            break;
    }
    return true;
}

// Step 7: folders named in an index buffer by their creation time, name and parent take the
// buffer entry's record number.
void NtfsCarving::NumberFolders()
{
    page_->StopRequested = 0;
    page_->SetControlText(StepText, QStringLiteral("Step 2/5 :- Assigning MFT Numbers to Folders. Please Wait...  "));
    std::unordered_map<NameKey, std::vector<FolderCandidate *>, NameKeyHash> unnumbered;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next)
        if (c->own == 0) {
            const QStringView n = c->name.Wide();
            NameKey key{uint64_t(c->times.t2.low) | (uint64_t(c->times.t2.high) << 32), c->parent,
                        std::u16string(reinterpret_cast<const char16_t *>(n.utf16()), size_t(n.size()))};
            unnumbered[std::move(key)].push_back(c);
        }
    // Each list is taken from its front, in list order.
    std::unordered_map<const std::vector<FolderCandidate *> *, size_t> taken;
    const size_t total = entries_.size();
    const uint32_t buffers = uint32_t(IndexBufferRefCount.load());
    // The status counts index buffers: the one the entry came from over all of them.
    auto status = [&](uint32_t buffer) {
        page_->SetProgressBar(Percent(buffer, buffers));
        page_->SetControlText(StatusLine,
                              QStringLiteral("Assigning Folders Mft Number's : %1/%2").arg(buffer).arg(buffers));
    };
    bool stopped = false;
    for (size_t i = 0; i < total; ++i) {
        const IndexDirEntry &e = entries_[i];
        auto it = unnumbered.empty() ? unnumbered.end() : unnumbered.find(
            NameKey{e.created, e.parent, std::u16string(entryNames_.data() + e.nameAt, e.nameLength)});
        if (it != unnumbered.end()) {
            size_t &next = taken[&it->second];
            if (next < it->second.size())
                it->second[next++]->own = e.record;
        }
        if ((i + 1) % kStatusEvery == 0) {
            status(e.buffer);
            if (page_->StopRequested.load()) {
                stopped = true;
                break;
            }
        }
    }
    if (!stopped)
        status(buffers);
    std::vector<IndexDirEntry>().swap(entries_);
    std::vector<char16_t>().swap(entryNames_);
}

// Steps 9 and 10.
void NtfsCarving::FindFileSystems()
{
    page_->StopRequested = 0;
    page_->SetProgressBar(100);
    const QString step = QStringLiteral("Step 4.1/5 :- Analysing File System. Please Wait...  ");
    page_->SetControlText(StepText, step);
    auto record = [](uint64_t first, uint64_t end, uint32_t spc, uint32_t mftSectors, uint32_t indexSectors) {
        PartitionRecord r;
        r.SetFileSystemName(u"NTFS");
        r.sectorsPerCluster = spc;
        r.firstSector = first;
        r.endSector = end;
        r.mftRecordSectors = mftSectors;
        r.indexRecordSectors = indexSectors;
        PartitionRecordCount += 1;
        AddPartitionRecord(r);
    };
    if (!boots_.empty()) {
        for (const NtfsBootCandidate &b : boots_) {
            if (b.sectorsPerCluster == 0)
                break;
            const uint64_t end = b.sector + b.totalSectors;
            if (AssignFoldersToFileSystem(b.sector, end, b.sectorsPerCluster, page_, &seen_) == 1 ||
                NtfsVolumeWithoutFolders(b.sector, b.totalSectors))
                record(b.sector, end, b.sectorsPerCluster, b.mftRecordSectors, b.indexRecordSectors);
            if (page_->StopRequested.load())
                break;
            page_->SetControlText(StepText, QStringLiteral("Step 4.1/5 :- Analysing File System. Please Wait...      "
                                                           "File System Enumerated :- ") +
                                                QString::number(PartitionRecordCount));
        }
    } else {
        const VolumeGeometry &g = WorkingGeometry;
        if (AssignFoldersToFileSystem(SourceSelection.PartitionStartLba, SourceSelection.PartitionLastLba,
                                      g.SectorsPerCluster, page_, &seen_) == 1)
            record(SourceSelection.PartitionStartLba, SourceSelection.PartitionLastLba, g.SectorsPerCluster,
                   g.SectorsPerMftRecord, g.SectorsPerIndexRecord);
    }
}

// Step 11.
void NtfsCarving::CarryKeys()
{
    page_->StopRequested = 0;
    int32_t key = 1;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next) {
        if (c->partitionKey == 0 || c->partitionKey == -1)
            c->partitionKey = key;
        key = c->partitionKey;
    }
}

} // namespace

int AssignFoldersToFileSystem(uint64_t startLba, uint64_t endLba, uint32_t sectorsPerCluster, AnalysisPage *page,
                              const IndexBufferMap *seen)
{
    int result = 0;
    const uint32_t total = std::max<uint32_t>(1, FolderCandidateCount);
    const int32_t key = PartitionRecordCount + 1;
    std::vector<uint8_t> sector(SourceSectorBytes());
    uint32_t i = 0;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next) {
        ++i;
        const bool inRange = InFoundFileSystem(c->sector, startLba, endLba);
        if (inRange && c->partitionKey == 0 && c->extra != 0 && c->extra < (uint64_t(1) << 48)) {
            const uint64_t at = startLba + c->extra * sectorsPerCluster;
            bool named = false;
            uint32_t directory = 0;
            if (seen && at >= seen->first && at < seen->end) {
                auto it = seen->bySector.find(at);
                named = it != seen->bySector.end() && it->second == c->own;
            } else {
                std::fill(sector.begin(), sector.end(), 0);
                ReadSourceSectors(at, 1, sector.data());
                uint64_t vcn = 0;
                named = std::memcmp(sector.data(), "INDX", 4) == 0 &&
                        GetIndxParentRecord(sector.data(), sector.size(), directory, vcn) && directory == c->own;
            }
            if (named) {
                c->partitionKey = key;
                result = 1;
            }
        }
        if (page && (i % kStatusEvery == 0 || !c->next)) {
            page->SetProgressBar(Percent(i, total));
            page->SetControlText(StatusLine, QStringLiteral("Assigning File system : %1/%2").arg(i).arg(FolderCandidateCount));
            if (page->StopRequested.load())
                return result;
        }
    }
    return result;
}

void NumberCandidatesByPosition(AnalysisPage *page)
{
    const uint64_t total = uint64_t(FolderCandidateCount) + FileCandidateCount + uint64_t(IndexBufferRefCount.load());
    uint32_t previous = 1;
    uint64_t k = 0;
    FileCandidate *file = FileCandidateList.head;
    FolderCandidate *folder = FolderCandidateList.head;
    const FileCandidate *lastFile = nullptr;
    while (file || folder) {
        if (file && (!folder || file->sector < folder->sector)) {
            const QStringView name = file->name.Wide();
            if (file->own == 0 &&
                !IsMftItself(std::u16string_view(reinterpret_cast<const char16_t *>(name.utf16()), size_t(name.size())),
                             file->parent))
                // The other names of one record share its number.
                file->own = lastFile && lastFile->sector == file->sector ? lastFile->own : previous + 1;
            previous = file->own;
            lastFile = file;
            file = file->next;
        } else {
            if (folder->own == 0 || folder->own == 0xFFFFFFFFu)
                folder->own = previous + 1;
            previous = folder->own;
            folder = folder->next;
        }
        ++k;
        if (page && (k % kStatusEvery == 0 || (!file && !folder))) {
            page->SetProgressBar(Percent(k, total));
            page->SetControlText(StatusLine, QStringLiteral("Assigning File Mft Number's : %1/%2").arg(k).arg(total));
            if (page->StopRequested.load())
                break;
        }
    }
}

int FindNextUnassignedFolder(int position)
{
    int at = 0;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next, ++at)
        if (at >= position && c->partitionKey == 0)
            return at;
    return -1;
}

int PartitionNumberOfItemText(const QString &itemText)
{
    const qsizetype cut = itemText.indexOf(QLatin1String(" -"));
    const QString head = cut < 0 ? QString() : itemText.left(cut);
    bool ok = false;
    const int n = head.mid(12).toInt(&ok);
    return ok ? n : 0;
}

int NtfsCarvingThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    page->StopRequested = 0;
    page->ShowControl(StepText, true);
    page->ShowControl(StatusLine, true);
    const bool partition = WizardModes.PartitionMode != 0;
    auto finish = [&] {
        if (partition)
            page->PartitionPassDone = 1;
        else
            page->ScanDone = 1;
        page->Repaint();
        return 0;
    };
    IndexBufferRefCount = 0;
    FolderCandidateCount = 0;
    FileCandidateCount = 0;
    PartitionRecordCount = 0;
    // The lists start empty, so that no later step meets what an earlier search left.
    FreeFolderCandidates();
    FreeFileCandidates();
    FreePartitionRecords();
    WizardModes.CurrentPartitionKey = 1;
    {
        NtfsCarving scan(page);
        if (!scan.Scan()) {
            // Nothing was read: said, and the page ends as after an empty search.
            ShowInformation(IsSupportedSectorSize(SourceSelection.SectorSize)
                                ? QStringLiteral("The search could not start: not enough memory.")
                                : QStringLiteral("The search could not start: sectors of %1 bytes cannot be read.")
                                      .arg(SourceSelection.SectorSize));
            return finish();
        }
        scan.DropRecordCopies();
        scan.CompleteSplitFiles();
        scan.NumberFolders();
        page->StopRequested = 0;
        page->SetControlText(StepText,
                             QStringLiteral("Step 3/5 :- Assigning MFT Numbers to Files. Please Wait...  "));
        NumberCandidatesByPosition(page);
        scan.FindFileSystems();
        scan.CarryKeys();
    }
    if (!partition) {
        BuildTreeFromCandidates(page, 1);
        NtfsFileRunsAhead runs(SelectedGeometry.ClusterBaseLba, WorkingGeometry.SectorsPerCluster);
        CarveUnclaimedNtfsClusters(page, [&runs](uint64_t recordSector, CarveClaimedRuns &claimed) {
            runs.Add(recordSector, claimed);
        });
    }
    return finish();
}

int NtfsPartitionPassThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    const int key = PartitionNumberOfItemText(SourceSelection.SelectedPartitionText);
    WizardModes.CurrentPartitionKey = key;
    BuildTreeFromCandidates(page, key);
    page->ScanDone = 1;
    page->Repaint();
    return 0;
}
