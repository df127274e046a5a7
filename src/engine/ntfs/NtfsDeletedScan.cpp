#include "engine/ntfs/NtfsDeletedScan.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/ntfs/MftBlocks.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QString>
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kRootRecord = 5;
// MFT bytes read per call: large enough for the reader to read them straight into the buffer;
// smaller blocks when helpers read ahead, a few each.
constexpr size_t kReadBytes = size_t(8) << 20;
constexpr size_t kHelperReadBytes = size_t(512) << 10;
constexpr uint32_t kFewestBlockRecords = 64;
// Largest record accepted; NTFS records are 1 to 4 KiB.
constexpr uint64_t kMaxRecordBytes = 64 * 1024;
// The lost-folder pass rewrites its counter text every so many folders.
constexpr uint32_t kStatusEvery = 1024;

// Marks per MFT record number.
constexpr uint8_t kListedFolder = 1;  // listed as a folder
constexpr uint8_t kHasPending = 2;    // files of this parent wait for the end of the walk
constexpr uint8_t kOnPath = 4;        // on the parent chain being followed
constexpr uint8_t kResolved = 8;      // reaches the root, or goes under "Lost"
constexpr uint8_t kToLost = 16;       // goes under "Lost"

RecordTime Split(uint64_t t)
{
    return RecordTime{uint32_t(t), uint32_t(t >> 32)};
}

// Times the base record does not hold (0) from those of the record that names the file.
void FillZeroTimes(RecordTimes &t, uint64_t modified, uint64_t created, uint64_t accessed)
{
    auto fill = [](RecordTime &field, uint64_t value) {
        if (field.low == 0 && field.high == 0)
            field = Split(value);
    };
    fill(t.t1, modified);
    fill(t.t2, created);
    fill(t.t3, accessed);
}

RecordTimes TimesOf(const NtfsRecordSummary &s)
{
    RecordTimes t;
    if (s.hasStandardInfo) {
        t.t1 = Split(s.modified);
        t.t2 = Split(s.created);
        t.t3 = Split(s.accessed);
    }
    return t;
}

int NameLength(const char16_t *name)
{
    return WideUnitsBeforeNul(name, qsizetype(kNtfsNameUnits) - 1);
}

int Finish(AnalysisPage *page)
{
    page->StopRequested = 1;
    page->Repaint();
    return 0;
}

// What a listed record carries.
struct Found {
    char16_t name[kNtfsNameUnits];
    uint32_t parent = 0;
    uint32_t nameHolder = 0;  // the record the name was read from
    uint32_t nameLength = 0;  // units before the name's first 0
    bool named = false;
    bool sized = false;
    uint64_t size = 0;
    RecordTimes times;
};

// A file whose parent folder was not listed when its record was read.
struct PendingFile {
    uint64_t size;
    RecordTimes times;
    uint32_t parent;
    uint32_t id;
    size_t nameAt;
    uint16_t nameLength;
    char deleted;
    char kind;
};

class NtfsDeletedScan {
public:
    explicit NtfsDeletedScan(AnalysisPage *page) : page_(page), device_(SourceSelection.CurrentDevicePath()) {}

    void Walk();
    // The files held back and not added yet, under their folder or "Lost"; report: each one is
    // reported.
    void AddPendingFiles(bool report = true);
    void DropPendingFiles();
    void HangLostFolders();
    // After a Stop, with the worker held: every folder read so far is reached from the root,
    // under "Lost" when its parent was never read.
    void HangLostFoldersHeld();

private:
    bool ReadRecord(uint32_t number, uint8_t *buffer, NtfsRecordSummary &summary);
    void Gather(uint32_t number, const uint8_t *record, const NtfsRecordSummary &s, bool wantSize, bool wantLinks,
                Found &out);
    void AddLinks(const uint8_t *record, const NtfsRecordSummary &s);
    void Visit(uint32_t number, const uint8_t *record, const ParsedMftRecord &p, const char16_t *names);
    void AddFile(QStringView name, uint32_t parent, uint64_t size, const RecordTimes &times, char deleted,
                 uint32_t id, char kind = 'F');
    void AddStreams(const uint8_t *record, const NtfsRecordSummary &s);
    // Each named stream of the file beside its name host in folder parent.
    void AddStreamFiles(const Found &f, QStringView host, uint32_t parent, char deleted, uint32_t id);
    bool ParentListed(uint32_t parent) const;
    void Report(QStringView name);
    uint8_t *Marks(const FolderRecord *folder);
    void Resolve(FolderRecord *folder);
    void MoveMarkedFoldersToLost(bool checkpoints);

    AnalysisPage *page_;
    std::string device_;
    uint32_t sectorsPerRecord_ = 0;
    uint32_t recordBytes_ = 0;
    uint32_t records_ = 0;
    int32_t counter_ = 0;
    std::vector<uint8_t> marks_;
    std::vector<uint8_t> aside_;
    // The names of the file being visited (a hard-linked file has several).
    struct LinkName {
        uint32_t parent;
        size_t at;
        uint16_t length;
    };
    std::vector<LinkName> links_;
    std::vector<char16_t> linkUnits_;
    // The named $DATA streams of the file being visited: their names and sizes.
    struct Stream {
        size_t at;
        uint16_t length;
        uint64_t size;
    };
    std::vector<Stream> streams_;
    std::vector<char16_t> streamUnits_;
    std::u16string streamName_;
    std::vector<PendingFile> pending_;
    std::vector<char16_t> pendingNames_;
    size_t nextPending_ = 0;  // the first held file not added yet
    std::vector<FolderRecord *> path_;
    bool anyToLost_ = false;
};

bool NtfsDeletedScan::ReadRecord(uint32_t number, uint8_t *buffer, NtfsRecordSummary &summary)
{
    if (ReadMftRecords(device_.c_str(), MftRunList, sectorsPerRecord_, number, 1, buffer) != 1 ||
        !IsNtfsFileRecord(buffer, recordBytes_))
        return false;
    ApplyNtfsFixup(buffer, recordBytes_);
    return SummarizeMftRecord(buffer, recordBytes_, summary);
}

// Name, parent, times and size of a base record: the name from the record itself (out holds it
// when named), else from the
// first record named by its attribute list that holds one; the size likewise; the times always
// from the base record. With wantLinks, links_ gets every name outside the DOS namespace, the
// record's own and those of the records its attribute list names for $FILE_NAME.
void NtfsDeletedScan::Gather(uint32_t number, const uint8_t *record, const NtfsRecordSummary &s, bool wantSize,
                             bool wantLinks, Found &out)
{
    links_.clear();
    linkUnits_.clear();
    streams_.clear();
    streamUnits_.clear();
    out.times = TimesOf(s);
    if (wantLinks)
        AddStreams(record, s);
    // A record of one name and no attribute list is the file under the name read above.
    if (wantLinks && (s.linkNames > 1 || s.attributeListOffset))
        AddLinks(record, s);
    if (s.hasDataSize) {
        out.sized = true;
        out.size = s.dataSize;
    }
    auto done = [&] { return out.named && (out.sized || !wantSize); };
    if (!s.attributeListOffset || (done() && !wantLinks))
        return;
    // The records the attribute list names (read from its clusters when it is non-resident).
    std::vector<NtfsAttributeListEntry> entries;
    ReadAttributeListEntries(record, s.recordSize, device_.c_str(), WorkingGeometry.ClusterBaseLba,
                             WorkingGeometry.SectorsPerCluster, entries);
    struct Ref {
        uint32_t record;
        bool names;
        bool streams;
    };
    std::vector<Ref> refs;
    for (const NtfsAttributeListEntry &entry : entries) {
        if (entry.record == number)
            continue;
        const bool names = entry.type == kNtfsAttrFileName;
        const bool streams = entry.type == kNtfsAttrData && entry.nameLength != 0 && entry.lowestVcn == 0;
        auto it = std::find_if(refs.begin(), refs.end(), [&](const Ref &r) { return r.record == entry.record; });
        if (it != refs.end()) {
            it->names = it->names || names;
            it->streams = it->streams || streams;
        } else if (refs.size() < kExtensionRecordCapacity) {
            refs.push_back(Ref{entry.record, names, streams});
        }
    }
    for (const Ref &ref : refs) {
        if (done() && !(wantLinks && (ref.names || ref.streams)))
            continue;
        NtfsRecordSummary e;
        if (!ReadRecord(ref.record, aside_.data(), e) ||
            !BelongsToBaseRecord(aside_.data(), recordBytes_, number, record, s.recordSize))
            continue;  // unreadable, or no longer one of this file's records
        if (!out.named) {
            const uint32_t at = PreferredFileNameOffset(e);
            uint64_t modified = 0, created = 0, accessed = 0;
            if (at && ReadFileNameAt(aside_.data(), e.recordSize, at, out.name, out.parent, &out.nameLength)) {
                out.named = true;
                out.nameHolder = ref.record;
                modified = e.modified, created = e.created, accessed = e.accessed;
            } else if (ref.names && ReadLeftOverFileName(aside_.data(), recordBytes_, out.name, out.parent, modified,
                                                         created, accessed)) {
                out.named = true;
                out.nameLength = uint32_t(NameLength(out.name));
                out.nameHolder = ref.record;
            }
            FillZeroTimes(out.times, modified, created, accessed);
        }
        if (wantLinks) {
            AddLinks(aside_.data(), e);
            AddStreams(aside_.data(), e);
        }
        if (wantSize && !out.sized && e.hasDataSize) {
            out.sized = true;
            out.size = e.dataSize;
        }
    }
}

// The names of one record of a file outside the DOS namespace, each (parent, name) once.
void NtfsDeletedScan::AddLinks(const uint8_t *record, const NtfsRecordSummary &s)
{
    char16_t name[kNtfsNameUnits];
    for (uint32_t i = 0; i < s.linkNames; ++i) {
        uint32_t parent = 0, length = 0;
        if (!ReadFileNameAt(record, s.recordSize, s.linkNameOffset[i], name, parent, &length))
            continue;
        const std::u16string_view text(name, size_t(length));
        const bool known = std::any_of(links_.begin(), links_.end(), [&](const LinkName &l) {
            return l.parent == parent &&
                   std::u16string_view(linkUnits_.data() + l.at, l.length) == text;
        });
        if (known)
            continue;
        links_.push_back(LinkName{parent, linkUnits_.size(), uint16_t(length)});
        linkUnits_.insert(linkUnits_.end(), name, name + length);
    }
}

void NtfsDeletedScan::Report(QStringView name)
{
    ReportAnalysisProgress(page_, FoundFileBytes.load(std::memory_order_relaxed), int32_t(FolderRecordCount()),
                           int32_t(FileRecordCount()), name, &counter_, 'n');
}

bool NtfsDeletedScan::ParentListed(uint32_t parent) const
{
    return parent == kRootRecord || parent == kLostFolderId || (parent < records_ && (marks_[parent] & kListedFolder));
}

// Files go under their parent folder at once when it is listed; otherwise they wait for the end
// of the walk, and so do the later files of that parent, so that each parent's files keep the
// order of their records.
void NtfsDeletedScan::AddFile(QStringView name, uint32_t parent, uint64_t size, const RecordTimes &times,
                              char deleted, uint32_t id, char kind)
{
    const bool waiting = parent < records_ && (marks_[parent] & kHasPending);
    if (!waiting && ParentListed(parent)) {
        // A stream's name may hold a NUL; a file's name was measured to its first.
        FileRecord *added = kind == kNtfsStreamFileKind ? AddFileRecord({}, name, deleted, size, parent, id, 0, times)
                                                        : AddFileRecord(NulFreeName{{}, name}, deleted, size, parent, id, 0, times);
        added->kind = kind;
        AddFoundFileBytes(size);
        Report(name);
        return;
    }
    if (parent < records_)
        marks_[parent] |= kHasPending;
    pending_.push_back(
        PendingFile{size, times, parent, id, pendingNames_.size(), uint16_t(name.size()), deleted, kind});
    pendingNames_.insert(pendingNames_.end(), name.utf16(), name.utf16() + name.size());
}

// The named streams whose sizes the record holds, each name once.
void NtfsDeletedScan::AddStreams(const uint8_t *record, const NtfsRecordSummary &s)
{
    char16_t name[kNtfsNameUnits];
    for (uint32_t i = 0; i < s.streams; ++i) {
        NtfsAttributeWalk walk(record, s.recordSize, s.streamOffset[i]);
        NtfsAttribute a;
        if (!walk.Next(a))
            continue;
        const uint32_t length = ReadNtfsAttributeName(record, a, name);
        const std::u16string_view text(name, length);
        if (length == 0 || std::any_of(streams_.begin(), streams_.end(), [&](const Stream &k) {
                return std::u16string_view(streamUnits_.data() + k.at, k.length) == text;
            }))
            continue;
        streams_.push_back(Stream{streamUnits_.size(), uint16_t(length), a.IsResident() ? a.valueLength : a.dataSize});
        streamUnits_.insert(streamUnits_.end(), name, name + length);
    }
}

void NtfsDeletedScan::AddStreamFiles(const Found &f, QStringView host, uint32_t parent, char deleted, uint32_t id)
{
    if (IsNtfsMetadataRecord(id, parent))
        return;
    for (const Stream &k : streams_) {
        streamName_.assign(host.utf16(), size_t(host.size()));
        streamName_.push_back(u':');
        streamName_.append(streamUnits_.data() + k.at, k.length);
        AddFile(QStringView(streamName_.data(), qsizetype(streamName_.size())), parent, k.size, f.times, deleted, id,
                kNtfsStreamFileKind);
    }
}

void NtfsDeletedScan::Visit(uint32_t number, const uint8_t *record, const ParsedMftRecord &p, const char16_t *names)
{
    if (number == kRootRecord || !p.summarized)
        return;
    const NtfsRecordSummary &s = p.summary;
    if (s.flags & kNtfsRecordViewIndex)
        return;
    const bool folder = (s.flags & kNtfsRecordDirectory) != 0;
    const char deleted = (s.flags & kNtfsRecordInUse) ? 'n' : 'y';
    // An extension record only adds attributes to its base record.
    if (s.baseRecord != 0)
        return;
    Found f;
    if (p.named) {
        std::memcpy(f.name, names + p.nameAt, sizeof(char16_t) * p.nameLength);
        f.name[p.nameLength] = 0;
        f.nameLength = p.nameLength;
        f.parent = p.parent;
        f.named = true;
        f.nameHolder = number;
    }
    Gather(number, record, s, !folder, !folder, f);
    if (!f.named)
        return;
    const qsizetype nameLength = qsizetype(f.nameLength);
    if (folder) {
        const QStringView name(f.name, nameLength);
        if (AddFolderRecord(NulFreeName{{}, name}, deleted, f.parent, number, 0, f.times, 0))
            marks_[number] |= kListedFolder;
        Report(name);
        return;
    }
    if (links_.empty()) {
        AddFile(QStringView(f.name, nameLength), f.parent, f.size, f.times, deleted, number);
        AddStreamFiles(f, QStringView(f.name, nameLength), f.parent, deleted, number);
        return;
    }
    // Each name of a hard-linked file is a file in its own folder, all of the same record.
    for (const LinkName &l : links_) {
        const QStringView name(linkUnits_.data() + l.at, l.length);
        AddFile(name, l.parent, f.size, f.times, deleted, number);
        AddStreamFiles(f, name, l.parent, deleted, number);
    }
}

void NtfsDeletedScan::Walk()
{
    sectorsPerRecord_ = WorkingGeometry.SectorsPerMftRecord;
    const uint64_t sectorBytes = SourceSelection.SectorSize > 0 ? uint64_t(SourceSelection.SectorSize) : 512;
    const uint64_t recordBytes = uint64_t(sectorsPerRecord_) * sectorBytes;
    const uint64_t total = MftRunList.totalSectors;
    if (sectorsPerRecord_ == 0 || recordBytes > kMaxRecordBytes || total < sectorsPerRecord_)
        return;
    recordBytes_ = uint32_t(recordBytes);
    // Record numbers stay below the id of "Lost".
    records_ = uint32_t(std::min<uint64_t>(total / sectorsPerRecord_, kLostFolderId));
    const int wanted = NtfsDeletedScanHelpers.load();
    const unsigned helpers = wanted >= 0 ? unsigned(wanted) : MftWalkHelpers();
    MftWalkShape shape;
    shape.device = device_;
    shape.runs = &MftRunList;
    shape.sectorsPerRecord = sectorsPerRecord_;
    shape.recordBytes = recordBytes_;
    shape.records = records_;
    shape.frameRecords = uint32_t(std::max<uint64_t>(1, kReadBytes / recordBytes_));
    shape.blockRecords = shape.frameRecords;
    if (helpers) {
        // Blocks that divide the frames; a small MFT still gives every helper a few.
        const uint32_t most = uint32_t(std::max<uint64_t>(1, kHelperReadBytes / recordBytes_));
        const uint32_t want = std::clamp(records_ / (4 * helpers), std::min(most, kFewestBlockRecords), most);
        shape.blockRecords = std::min(std::bit_floor(want), shape.frameRecords);
        if (shape.frameRecords % shape.blockRecords)
            shape.blockRecords = shape.frameRecords;
    }
    std::unique_ptr<MftBlockReader> reader;
    try {
        marks_.assign(records_, 0);
        aside_.resize(recordBytes_);
        reader = std::make_unique<MftBlockReader>(shape, helpers);
    } catch (const std::bad_alloc &) {
        ReportAllocationFailure(QStringLiteral("Out Of Memory"));
    }
    if (!reader)
        return;
    NtfsDeletedScanHelpersRan.store(reader->Helpers());
    for (uint32_t b = 0; b < reader->Blocks(); ++b) {
        MftBlock &block = reader->Take(b);
        for (uint32_t i = 0; i < block.count; ++i)
            Visit(block.first + i, block.Record(i, recordBytes_), block.records[i], block.names.data());
        const uint64_t done = uint64_t(block.first) + block.count;
        page_->SetProgressBar(int(std::min<uint64_t>(100, done * sectorsPerRecord_ * 100 / total)));
    }
    page_->SetProgressBar(100);
}

void NtfsDeletedScan::AddPendingFiles(bool report)
{
    // Goes on from where a Stop's step or a checkpoint left it; the held records stay in
    // memory until the worker ends.
    while (nextPending_ < pending_.size()) {
        const PendingFile &p = pending_[nextPending_++];
        const uint32_t parent = ParentListed(p.parent) ? p.parent : kLostFolderId;
        const QStringView name(pendingNames_.data() + p.nameAt, p.nameLength);
        (p.kind == kNtfsStreamFileKind ? AddFileRecord({}, name, p.deleted, p.size, parent, p.id, 0, p.times)
                                       : AddFileRecord(NulFreeName{{}, name}, p.deleted, p.size, parent, p.id, 0, p.times))
            ->kind = p.kind;
        AddFoundFileBytes(p.size);
        if (report)
            Report(name);
    }
}

void NtfsDeletedScan::DropPendingFiles()
{
    pending_ = {};
    pendingNames_ = {};
    nextPending_ = 0;
}

uint8_t *NtfsDeletedScan::Marks(const FolderRecord *folder)
{
    const uint32_t id = folder->Id();
    return id < records_ ? &marks_[id] : nullptr;
}

// Follows the parents of a folder until the root, "Lost", a folder already resolved, a parent
// that is not listed or a loop. The folder without a parent, or the one where the loop closes,
// goes under "Lost"; the rest of the chain is then reached through it.
void NtfsDeletedScan::Resolve(FolderRecord *folder)
{
    path_.clear();
    FolderRecord *toLost = nullptr;
    for (FolderRecord *cur = folder;;) {
        uint8_t *marks = Marks(cur);
        if (!marks || (*marks & kResolved))
            break;
        if (*marks & kOnPath) {
            toLost = cur;
            break;
        }
        *marks |= kOnPath;
        path_.push_back(cur);
        const uint32_t parent = cur->ParentId();
        if (parent == kRootRecord || parent == kLostFolderId || cur->PartitionKey() != 0)
            break;
        FolderRecord *up = FindFolder(parent, 0);
        if (!up) {
            toLost = cur;
            break;
        }
        cur = up;
    }
    for (FolderRecord *f : path_) {
        uint8_t *marks = Marks(f);
        *marks = uint8_t((*marks & ~kOnPath) | kResolved);
    }
    if (toLost) {
        *Marks(toLost) |= kToLost;
        anyToLost_ = true;
    }
}

void NtfsDeletedScan::HangLostFolders()
{
    using namespace AnalysisControl;
    page_->ShowControl(StepText, true);
    page_->ShowControl(StatusLine, true);
    page_->SetControlText(StepText, QStringLiteral("Searching lost directories. Please Wait...  "));
    const uint32_t total = FolderRecordCount();
    auto status = [&](uint32_t examined) {
        page_->SetControlText(StatusLine, QStringLiteral("Assigning Lost Folders : %1/%2").arg(examined).arg(total));
    };
    // First pass: decide which folders go under "Lost"; the list is not changed yet.
    uint32_t examined = 0;
    for (FolderRecord *q = FolderRecordList.Head(); q; q = q->Next()) {
        if (q->ParentId() == kRootRecord || q->PartitionKey() != 0)
            continue;
        WorkerCheckpoint();
        Resolve(q);
        ++examined;
        page_->SetProgressBar(int(std::min<uint64_t>(100, uint64_t(examined) * 100 / total)));
        const bool stop = page_->StopRequested.load() != 0;
        if (stop)
            break;
        if (examined % kStatusEvery == 0)
            status(examined);
    }
    status(examined);
    page_->StopRequested = 0;
    MoveMarkedFoldersToLost(true);
    page_->ShowControl(StepText, false);
    page_->ShowControl(StatusLine, false);
    page_->SetProgressBar(100);
}

// Second pass, in list order: each folder marked goes behind the other folders of "Lost",
// keeping its record.
void NtfsDeletedScan::MoveMarkedFoldersToLost(bool checkpoints)
{
    if (!anyToLost_)
        return;
    for (FolderRecord *rec = FolderRecordList.Head(); rec;) {
        FolderRecord *next = rec->Next();
        uint8_t *marks = Marks(rec);
        if (marks && (*marks & kToLost)) {
            if (checkpoints)
                WorkerCheckpoint();
            *marks &= uint8_t(~kToLost);
            FolderRecordList.Move(rec, kLostFolderId);
        }
        rec = next;
    }
    anyToLost_ = false;
}

void NtfsDeletedScan::HangLostFoldersHeld()
{
    for (FolderRecord *q = FolderRecordList.Head(); q; q = q->Next())
        if (q->ParentId() != kRootRecord && q->PartitionKey() == 0)
            Resolve(q);
    MoveMarkedFoldersToLost(false);
}

} // namespace

std::atomic<int> NtfsDeletedScanHelpers{-1};
std::atomic<unsigned> NtfsDeletedScanHelpersRan{0};

namespace {
const bool kHelpersRegistered = [] {
    RegisterStateReset([] {
        NtfsDeletedScanHelpers = -1;
        NtfsDeletedScanHelpersRan = 0;
    });
    return true;
}();
} // namespace

int NtfsDeletedScanHandOver(AnalysisPage *page)
{
    FreeFolderRecords();
    FreeFileRecords();
    ShowInformation(QStringLiteral("Switching to Formatted data recovery for Lost files & folders. This will take "
                                   "long time."));
    page->RequestTimers(AnalysisTimerCommand::HandOver);
    page->SetControlText(AnalysisControl::SizeLabel, PaddedCaption(QStringLiteral("Indexes Found"), 28));
    page->EnterFormattedMode();
    RunAnalysisWorker(AnalysisWorkerKind::NtfsCarving, page);
    return 0;
}

int NtfsDeletedScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    FreeFolderRecords();
    FreeFileRecords();
    AddFolderRecord({}, u"Lost", 'n', kRootRecord, kLostFolderId, 0, RecordTimes{}, 0);
    NtfsDeletedScan scan(page);
    {
        // A Stop during the walk lists the files held back too.
        const HeldListsStep held([&scan] {
            scan.AddPendingFiles(false);
            scan.HangLostFoldersHeld();
        });
        scan.Walk();
        scan.AddPendingFiles();
    }
    scan.DropPendingFiles();
    if (FolderRecordCount() <= 1 && FileRecordCount() == 0)
        return NtfsDeletedScanHandOver(page);
    scan.HangLostFolders();
    return Finish(page);
}
