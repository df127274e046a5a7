/*
 * Encodes and parses the analysis log. A log holds a fixed caption and header, then the lists:
 * folder and file candidates for kind 1 only, followed by folder and file records. Optional
 * trailing blocks follow, each recognised by its leading tag: virtual source, NTFS streams, volume
 * serial, unverified records and carved runs. Writing goes through LogBytes into a buffer; reading
 * goes through a bounds-checked Cursor that turns every read after a failure into zeros.
 * ParseAnalysisLog checks the whole file without touching global state and records in
 * AnalysisLogLayout where each part begins. AddAnalysisLogLists parses again, then walks from
 * those offsets with adding enabled.
 */
#include "engine/AnalysisLogFormat.h"
#include "engine/AnalysisLogBytes.h"
#include "engine/AnalysisLogRuns.h"
#include "engine/FileSystemKind.h"
#include "diskio/SectorSource.h"
#include "engine/PartitionTable.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace analysislog {

// Those of its range. No bound for NTFS (a sparse file may be larger than its volume), for a
// partition search (its candidates belong to volumes of their own) or a range without an end.
uint64_t FileSizeBound(const AnalysisLogHeader &h)
{
    // Example: a FAT range from LBA 2048 to 206848 with 512-byte sectors bounds each file at
    // 204800 × 512 = 104857600 bytes. The overflow test divides before multiplying, so a huge
    // range yields UINT64_MAX instead of a wrapped product.
    const bool ntfs = FileSystemKindOf(h.fileSystemName) == FileSystemKind::Ntfs ||
                      FileSystemKindOf(h.workingFileSystemName) == FileSystemKind::Ntfs;
    // A kind 1 log also gets no bound.
    if (ntfs || h.kind != 0 || h.partitionMode != 0 || h.partitionLastLba <= h.partitionStartLba)
        return UINT64_MAX;
    const uint64_t sectors = h.partitionLastLba - h.partitionStartLba;
    const uint64_t sectorBytes = uint64_t(AnalysisLogSectorSize(h));
    return sectors > UINT64_MAX / sectorBytes ? UINT64_MAX : sectors * sectorBytes;
}

} // namespace analysislog

namespace {
using namespace analysislog;

// ---- writing

bool fits32(uint64_t v)
{
    return v <= 0xFFFFFFFFull;
}

QString tooLarge()
{
    return QStringLiteral("This analysis cannot be kept in a log file: a sector number of the volume lies beyond "
                          "the range a log can hold.");
}

QString nameTooLong()
{
    return QStringLiteral("This analysis cannot be kept in a log file: a name is longer than 255 characters.");
}

// The field order must match the partition loop in parseHeader. The four sector fields cast to 32
// bits are checked with fits32 by EncodeAnalysisLogHeader beforehand. The name takes ten UTF-16
// units, and the tenth is always 0.
void partitionRow(LogBytes &w, const PartitionRecord &p)
{
    w.u64(p.endSector);
    w.u64(p.firstSector);
    w.u32(p.sectorsPerCluster);
    w.u32(uint32_t(p.cluster0Sector));
    w.u32(uint32_t(p.fat1Sector));
    w.u32(p.reservedSectors);
    w.u32(p.rootDirSectors);
    w.u32(uint32_t(p.rootDirStart));
    w.u32(uint32_t(p.fat2Sector));
    w.u32(p.fatSectors);
    for (int i = 0; i < 10; ++i)
        w.u16(i < 9 ? p.fileSystemName[i] : 0);
    w.u32(p.mftRecordSectors);
    w.u32(p.indexRecordSectors);
}

// The two strings of a record row: UTF-16, then ANSI; one of them empty.
bool recordNames(LogBytes &w, const RecordName &name)
{
    // A name over 255 units is refused because each string's count takes one byte. Whichever form
    // is not used gets a zero count byte, so the reader always finds two strings.
    if (name.Length() > 255)
        return false;
    if (name.IsAnsi()) {
        w.u8(0);
        w.ansi(name.Ansi());
    } else {
        w.wide(name.Wide());
        w.u8(0);
    }
    return true;
}

// ---- reading

// A name without its NUL and what follows it.
QString untilNul(const QString &s)
{
    const qsizetype nul = s.indexOf(QChar(0));
    return nul < 0 ? s : s.left(nul);
}

QByteArray untilNul(const QByteArray &s)
{
    const qsizetype nul = s.indexOf('\0');
    return nul < 0 ? s : s.left(nul);
}

QString notValid()
{
    return QStringLiteral("Log file is not valid. Invalid seeking. .");
}

QString notALog()
{
    return QStringLiteral("This file is not a log file of this program.");
}

// Rows of a list: checks (and with add set, keeps) count rows of the given fixed size.
template <typename RowFn>
bool walkList(Cursor &c, size_t fixedBytes, uint32_t *count, RowFn row)
{
    *count = c.u32();
    // Every row takes its fixed fields and two count bytes at least.
    if (!c.ok || uint64_t(*count) * (fixedBytes + 2) > c.left()) {
        // The count is refused before any row is read when even minimal rows could not fit.
        // Example: 1000 rows with 60 fixed bytes each need at least 62000 bytes left. This keeps a
        // corrupt count from driving a long loop.
        c.ok = false;
        return false;
    }
    // The loop stops on a failed read or when row returns false. Only a failed read clears ok, so
    // a stop requested through progress still returns true.
    for (uint32_t i = 0; i < *count && c.ok; ++i)
        if (!row())
            break;
    return c.ok;
}

// One scratch row is reused for all rows of a list; each read overwrites every field the row
// holds.
struct FolderCandidateRow {
    RecordTimes times;
    int32_t key = 0;
    uint32_t extra = 0, parent = 0, sector = 0, own = 0;
    char deleted = 'n';
    QString name;
};

struct FileCandidateRow {
    RecordTimes times;
    uint64_t size = 0;
    uint32_t parent = 0, sector = 0, own = 0;
    char deleted = 'n';
    QString name;
};

struct FolderRecordRow {
    RecordTimes times;
    int16_t key = 0;
    uint32_t parent = 0, extra = 0, id = 0;
    char deleted = 'n';
    QString wide;
    QByteArray ansi;
};

struct FileRecordRow {
    RecordTimes times;
    uint64_t size = 0;
    uint32_t parent = 0, sector = 0, id = 0;
    char kind = 'F';
    char deleted = 'n';
    QString wide;
    QByteArray ansi;
};

// A candidate's name: the UTF-16 one, else the ANSI one converted.
QString candidateName(const QString &wide, const QByteArray &ansi)
{
    // When both names are present, the UTF-16 name wins.
    if (!wide.isEmpty())
        return wide;
    return AnsiToQString(ansi.constData(), size_t(ansi.size()));
}

void readFolderCandidate(Cursor &c, FolderCandidateRow *r)
{
    // Fields are read in the order EncodeAnalysisLogLists writes a folder candidate. The second
    // copy of extra, written after sector, is skipped.
    r->times.t3 = c.time();
    r->times.t2 = c.time();
    // Only the low 16 bits are kept, sign-extended through int16_t, so a stored 0xFFFF reads as
    // -1.
    r->key = int16_t(c.u32() & 0xFFFF);
    r->times.t1 = c.time();
    r->extra = c.u32();
    r->parent = c.u32();
    r->sector = c.u32();
    c.skip(4);
    r->own = c.u32();
    r->deleted = char(c.u8());
    const QString wide = untilNul(c.wide());
    const QByteArray ansi = untilNul(c.ansi());
    r->name = candidateName(wide, ansi);
}

void readFileCandidate(Cursor &c, FileCandidateRow *r)
{
    r->times.t3 = c.time();
    r->times.t2 = c.time();
    // Skips the u32 the writer fills with fileRecordCount.
    c.skip(4);
    r->times.t1 = c.time();
    r->size = c.u64();
    r->parent = c.u32();
    r->sector = c.u32();
    c.skip(4);
    r->own = c.u32();
    r->deleted = char(c.u8());
    const QString wide = untilNul(c.wide());
    const QByteArray ansi = untilNul(c.ansi());
    r->name = candidateName(wide, ansi);
}

void readFolderRecord(Cursor &c, FolderRecordRow *r)
{
    // Skips the leading zero u32. The selection flag in bits 16–23 of the key field and the kind
    // byte are written but not read back.
    c.skip(4);
    r->times.t3 = c.time();
    r->times.t2 = c.time();
    r->key = int16_t(c.u32() & 0xFFFF);
    r->times.t1 = c.time();
    r->parent = c.u32();
    r->extra = c.u32();
    c.skip(4);
    r->id = c.u32();
    c.skip(1);
    r->deleted = char(c.u8());
    r->wide = untilNul(c.wide());
    r->ansi = untilNul(c.ansi());
}

void readFileRecord(Cursor &c, FileRecordRow *r)
{
    r->times.t3 = c.time();
    r->times.t2 = c.time();
    // Skips the sequence number the writer stores after t2.
    c.skip(4);
    r->times.t1 = c.time();
    r->size = c.u64();
    r->parent = c.u32();
    r->sector = c.u32();
    c.skip(4);
    r->id = c.u32();
    r->kind = char(c.u8());
    r->deleted = char(c.u8());
    r->wide = untilNul(c.wide());
    r->ansi = untilNul(c.ansi());
}

bool parseHeader(Cursor &c, AnalysisLogHeader *h, QString *error)
{
    // The caption is compared unit by unit, including its zero padding up to kLogCaptionBytes,
    // before anything else is trusted. The extra 2 bytes cover the kind field that follows.
    if (!c.need(kLogCaptionBytes + 2)) {
        *error = notALog();
        return false;
    }
    // The caption field must be the program's own.
    const size_t captionUnits = std::char_traits<char16_t>::length(kLogCaption);
    for (size_t i = 0; i < kLogCaptionBytes / 2; ++i) {
        const char16_t expected = i < captionUnits ? kLogCaption[i] : 0;
        if (c.r.u16(2 * i) != expected) {
            *error = notALog();
            return false;
        }
    }
    // need does not advance the cursor, so the position is set to the end of the caption by hand.
    c.at = kLogCaptionBytes;
    h->kind = c.u16();
    // Only kinds 0 and 1 are accepted.
    if (h->kind > 1) {
        *error = notALog();
        return false;
    }
    const uint32_t modelUnits = c.u32();
    // The model length is bounded before the string is read, so a corrupt count fails as not valid
    // instead of reading a huge string.
    if (!c.ok || modelUnits > kMaxLogModelUnits) {
        *error = notValid();
        return false;
    }
    h->diskModel = c.units(modelUnits);
    h->diskIndex = c.u8();
    h->driveLetter = c.u8();
    h->sectorSize = int32_t(c.u32());
    // A sector size of 0 or below passes here; AnalysisLogSectorSize later reads it as 512.
    if (!AnalysisLogSectorSizeValid(h->sectorSize)) {
        *error = notValid();
        return false;
    }
    h->diskNumber = c.u8();
    h->partitionIndex = c.u8();
    h->fileSystemName = untilNul(c.wide());
    h->partitionText = untilNul(c.wide());
    h->partitionStartLba = c.u64();
    h->partitionLastLba = c.u64();
    // Each of the twelve geometry values is read as 32 bits, matching the fits32 check the writer
    // makes.
    uint32_t values[12];
    for (uint32_t &v : values)
        v = c.u32();
    SetLogGeometryValues(&h->selectedGeometry, values);
    for (uint32_t &v : values)
        v = c.u32();
    SetLogGeometryValues(&h->workingGeometry, values);
    h->workingFileSystemName = untilNul(c.wide());
    h->formattedMode = c.u32();
    h->partitionMode = c.u32();
    h->partitionPass = c.u32();
    h->currentPartitionKey = c.u32();
    h->partitions.clear();
    // Partition rows exist only in partition mode. Their count is bounded by the bytes left, at
    // kLogPartitionRowBytes per row, before the vector is resized.
    if (c.ok && h->partitionMode != 0) {
        const uint32_t count = c.u32();
        if (!c.ok || uint64_t(count) * kLogPartitionRowBytes > c.left()) {
            *error = notValid();
            return false;
        }
        h->partitions.resize(count);
        for (PartitionRecord &p : h->partitions) {
            p.endSector = c.u64();
            p.firstSector = c.u64();
            p.sectorsPerCluster = c.u32();
            p.cluster0Sector = c.u32();
            p.fat1Sector = c.u32();
            p.reservedSectors = c.u32();
            p.rootDirSectors = c.u32();
            p.rootDirStart = c.u32();
            p.fat2Sector = c.u32();
            p.fatSectors = c.u32();
            char16_t name[10];
            for (char16_t &u : name)
                u = c.u16();
            // The tenth unit is forced to 0, so the length scan stops inside the array even when
            // all ten stored units are nonzero.
            name[9] = 0;
            p.SetFileSystemName(QStringView(name, qsizetype(std::char_traits<char16_t>::length(name))));
            p.mftRecordSectors = c.u32();
            p.indexRecordSectors = c.u32();
        }
    }
    // One ok check here catches any field above that ran past the end, since failed reads only
    // returned zeros.
    if (!c.ok) {
        *error = notValid();
        return false;
    }
    return true;
}

// The source block after the lists, when the log has one. Bytes after the lists that do not
// begin with its tag are left alone, as before.
bool parseSourceBlock(Cursor &c, AnalysisLogHeader *h)
{
    // The source is cleared first, so a log without the block restores as non-virtual. A tag
    // mismatch is not an error; those bytes are left for the blocks that follow.
    h->virtualFile.clear();
    h->virtualKind = 0;
    if (c.left() < sizeof kLogVirtualSourceTag
        || std::memcmp(c.r.data() + c.at, kLogVirtualSourceTag, sizeof kLogVirtualSourceTag) != 0)
        return true;
    c.at += sizeof kLogVirtualSourceTag;
    const char kind = char(c.u8());
    const uint32_t units = c.u32();
    // A kind of 0, an empty path, a path over kMaxLogVirtualPathUnits or a path containing NUL
    // makes the log not valid.
    if (!c.ok || kind == 0 || units == 0 || units > kMaxLogVirtualPathUnits)
        return false;
    const QString path = c.units(units);
    if (!c.ok || path.contains(QChar(0)))
        return false;
    h->virtualFile = path;
    h->virtualKind = kind;
    return true;
}

// The serial block after the stream block, when the log has one.
bool parseSerialBlock(Cursor &c, AnalysisLogHeader *h)
{
    // As with the source block, a missing tag succeeds and leaves hasVolumeSerial false.
    h->hasVolumeSerial = false;
    h->volumeSerial = 0;
    if (c.left() < sizeof kLogSerialTag || std::memcmp(c.r.data() + c.at, kLogSerialTag, sizeof kLogSerialTag) != 0)
        return true;
    c.at += sizeof kLogSerialTag;
    const uint64_t serial = c.u64();
    if (!c.ok)
        return false;
    h->hasVolumeSerial = true;
    h->volumeSerial = serial;
    return true;
}

// Checks the lists of a log after its header; with add set, adds them to the global lists.
bool walkLists(Cursor &c, const AnalysisLogHeader &h, AnalysisLogLayout *layout, bool add,
               const LogRowProgress &progress)
{
    const uint16_t kind = h.kind;
    // A file record larger than its volume makes the log not valid.
    const uint64_t sizeBound = FileSizeBound(h);
    const uint64_t size = c.r.size();
    // report returns whether to go on; with no callback it always goes on. The callback gets the
    // cursor position and file size, so it can move a progress bar.
    auto report = [&](const QString &name, LogRowKind kind) {
        return !progress || progress(name, c.at, size, kind);
    };
    bool keepGoing = true;
    // Candidate lists exist only in kind 1 logs, and they come before the records.
    if (kind == 1) {
        FolderCandidateRow fc;
        walkList(c, kLogFolderCandidateFixedBytes, &layout->folderCandidates, [&] {
            readFolderCandidate(c, &fc);
            if (add && c.ok) {
                AddFolderCandidate(fc.name, fc.deleted, fc.parent, fc.own, fc.sector, fc.times, fc.extra, fc.key);
                keepGoing = report(fc.name, LogRowKind::FolderCandidate);
            }
            return keepGoing;
        });
        // A stop requested by progress ends the walk with true and leaves the later lists unread.
        if (!c.ok || !keepGoing)
            return c.ok;
        FileCandidateRow f;
        walkList(c, kLogFileCandidateFixedBytes, &layout->fileCandidates, [&] {
            readFileCandidate(c, &f);
            if (add && c.ok) {
                FoundFileBytes += f.size;
                AddFileCandidate(f.name, f.deleted, f.size, f.parent, f.own, f.sector, f.times);
                keepGoing = report(f.name, LogRowKind::FileCandidate);
            }
            return keepGoing;
        });
        // The records follow: after a second pass they hold what it made of the candidates.
        if (!c.ok || !keepGoing)
            return c.ok;
    }
    FolderRecordRow d;
    walkList(c, kLogFolderRecordFixedBytes, &layout->folderRecords, [&] {
        readFolderRecord(c, &d);
        if (add && c.ok) {
            AddFolderRecord(d.ansi, d.wide, d.deleted, d.parent, d.id, d.extra, d.times, d.key);
            // The reported name is the converted ANSI name when there is one, otherwise the UTF-16
            // name.
            keepGoing = report(d.ansi.isEmpty() ? d.wide : AnsiToQString(d.ansi.constData(), size_t(d.ansi.size())),
                               LogRowKind::FolderRecord);
        }
        return keepGoing;
    });
    if (!c.ok || !keepGoing)
        return c.ok;
    FileRecordRow f;
    walkList(c, kLogFileRecordFixedBytes, &layout->fileRecords, [&] {
        readFileRecord(c, &f);
        // The size check runs whether or not rows are being added, so ParseAnalysisLog already
        // refuses a file record larger than its range.
        if (f.size > sizeBound)
            c.ok = false;
        if (add && c.ok) {
            FileRecord *added = AddFileRecord(f.ansi, f.wide, f.deleted, f.size, f.parent, f.id, f.sector, f.times);
            // Files found by their content keep their kind; any other kind reads as a file.
            if (f.kind == kCarvedFileKind)
                added->kind = kCarvedFileKind;
            FoundFileBytes += f.size;
            keepGoing = report(f.ansi.isEmpty() ? f.wide : AnsiToQString(f.ansi.constData(), size_t(f.ansi.size())),
                               LogRowKind::FileRecord);
        }
        return keepGoing;
    });
    return c.ok;
}

// The stream block after the lists (and the source block): the named NTFS streams listed as
// files, which the lists leave out, so that a reader without it lists no stream as a whole file.
// Tag, then the file candidates (u32 count) and the file records (u32 count), each row: t3, t2,
// t1, u64 size, u32 parent, u32 record, u64 sector, u8 deleted, u16 count and the UTF-16 name.
bool walkStreamBlock(Cursor &c, const AnalysisLogHeader &h, AnalysisLogLayout *layout, bool add,
                     const LogRowProgress &progress)
{
    if (c.left() < sizeof kLogStreamTag || std::memcmp(c.r.data() + c.at, kLogStreamTag, sizeof kLogStreamTag) != 0)
        return c.ok;
    // streamOffset points at the tag itself, so AddAnalysisLogLists can re-enter here and match
    // the tag again.
    layout->streamOffset = c.at;
    c.at += sizeof kLogStreamTag;
    const uint64_t sizeBound = FileSizeBound(h);
    bool keepGoing = true;
    for (const bool candidates : {true, false}) {
        uint32_t &count = candidates ? layout->streamCandidates : layout->streamRecords;
        count = c.u32();
        // Stream candidates are accepted only in kind 1 logs. Each count is bounded by the fixed
        // row size against the bytes left.
        if (!c.ok || uint64_t(count) * kLogStreamRowFixedBytes > c.left() || (candidates && count && h.kind != 1))
            return false;
        for (uint32_t i = 0; i < count && c.ok && keepGoing; ++i) {
            RecordTimes t;
            t.t3 = c.time();
            t.t2 = c.time();
            t.t1 = c.time();
            const uint64_t size = c.u64();
            const uint32_t parent = c.u32();
            const uint32_t record = c.u32();
            const uint64_t sector = c.u64();
            const char deleted = char(c.u8());
            const uint16_t units = c.u16();
            const QString name = c.units(units);
            // Each row needs a name of 1 to kMaxLogStreamNameUnits units containing a colon, a
            // deleted flag of y or n, and a size within the bound.
            if (!c.ok || units == 0 || units > kMaxLogStreamNameUnits || size > sizeBound ||
                (deleted != 'y' && deleted != 'n') || !name.contains(QLatin1Char(':')))
                return false;
            // When only checking, a row that passes is not added.
            if (!add)
                continue;
            FoundFileBytes += size;
            if (candidates) {
                AddFileCandidate(name, deleted, size, parent, record, sector, t)->kind = kNtfsStreamFileKind;
            } else {
                AddFileRecord({}, name, deleted, size, parent, record, sector, t)->kind = kNtfsStreamFileKind;
            }
            // After a stop, the outer loop still reads and checks the record count, but the inner
            // condition reads no more rows.
            keepGoing = !progress ||
                        progress(name, c.at, c.r.size(), candidates ? LogRowKind::FileCandidate : LogRowKind::FileRecord);
        }
    }
    return c.ok;
}

} // namespace

// The index order here and in SetLogGeometryValues is the on-disk order of the twelve geometry
// fields, so both must change together. The values are widened to 64 bits so the writer can test
// fits32 before narrowing them.
void LogGeometryValues(const VolumeGeometry &g, uint64_t v[12])
{
    v[0] = g.FatSectors;
    v[1] = g.SectorsPerCluster;
    v[2] = g.RootDirSectors;
    v[3] = g.RootDirStart;
    v[4] = g.ReservedSectors;
    v[5] = g.ClusterBaseLba;
    v[6] = g.Fat1Lba;
    v[7] = g.Fat2Lba;
    v[8] = g.MftLba;
    v[9] = g.MftMirrorLba;
    v[10] = g.SectorsPerMftRecord;
    v[11] = g.SectorsPerIndexRecord;
}

void SetLogGeometryValues(VolumeGeometry *g, const uint32_t v[12])
{
    g->FatSectors = v[0];
    g->SectorsPerCluster = v[1];
    g->RootDirSectors = v[2];
    g->RootDirStart = v[3];
    g->ReservedSectors = v[4];
    g->ClusterBaseLba = v[5];
    g->Fat1Lba = v[6];
    g->Fat2Lba = v[7];
    g->MftLba = v[8];
    g->MftMirrorLba = v[9];
    g->SectorsPerMftRecord = v[10];
    g->SectorsPerIndexRecord = v[11];
}

// Fields are written in the order parseHeader reads them. A model over kMaxLogModelUnits is cut
// short rather than refused. Names over 255 units, and geometry or partition sectors above 32
// bits, fail with a message.
bool EncodeAnalysisLogHeader(const AnalysisLogHeader &h, QByteArray *out, QString *error)
{
    LogBytes w(out);
    const size_t captionUnits = std::char_traits<char16_t>::length(kLogCaption);
    for (size_t i = 0; i < kLogCaptionBytes / 2; ++i)
        w.u16(i < captionUnits ? kLogCaption[i] : 0);
    w.u16(h.kind);
    const QString model = h.diskModel.left(kMaxLogModelUnits);
    w.u32(uint32_t(model.size()));
    w.units(model);
    w.u8(h.diskIndex);
    w.u8(h.driveLetter);
    w.u32(uint32_t(h.sectorSize));
    w.u8(h.diskNumber);
    w.u8(h.partitionIndex);
    if (h.fileSystemName.size() > 255 || h.partitionText.size() > 255 || h.workingFileSystemName.size() > 255) {
        *error = nameTooLong();
        return false;
    }
    w.wide(h.fileSystemName);
    w.wide(h.partitionText);
    w.u64(h.partitionStartLba);
    w.u64(h.partitionLastLba);
    for (const VolumeGeometry *g : {&h.selectedGeometry, &h.workingGeometry}) {
        uint64_t v[12];
        LogGeometryValues(*g, v);
        for (uint64_t x : v) {
            if (!fits32(x)) {
                *error = tooLarge();
                return false;
            }
            w.u32(uint32_t(x));
        }
    }
    w.wide(h.workingFileSystemName);
    w.u32(h.formattedMode);
    w.u32(h.partitionMode);
    w.u32(h.partitionPass);
    w.u32(h.currentPartitionKey);
    if (h.partitionMode != 0) {
        w.u32(uint32_t(h.partitions.size()));
        for (const PartitionRecord &p : h.partitions) {
            if (!fits32(p.cluster0Sector) || !fits32(p.fat1Sector) || !fits32(p.fat2Sector) || !fits32(p.rootDirStart)) {
                *error = tooLarge();
                return false;
            }
            partitionRow(w, p);
        }
    }
    return true;
}

bool ParseAnalysisLog(const uint8_t *data, size_t size, AnalysisLogHeader *header, AnalysisLogLayout *layout,
                      QString *error)
{
    Cursor c{ByteReader(data, size)};
    if (!parseHeader(c, header, error))
        return false;
    *layout = AnalysisLogLayout{};
    layout->listOffset = c.at;
    size_t end = 0;   // past the unverified block
    // end is set to c.at inside the call, after parseSerialBlock has run, because || evaluates
    // left to right. The unverified-block parser moves end past its block when one is there.
    if (!walkLists(c, *header, layout, false, {}) || !parseSourceBlock(c, header) ||
        !walkStreamBlock(c, *header, layout, false, {}) || !parseSerialBlock(c, header) ||
        !ParseAnalysisLogUnverifiedBlock(data, size, &(end = c.at), layout->fileRecords, nullptr)) {
        *error = notValid();
        return false;
    }
    // unverifiedOffset is the block's start when end moved; 0 means the log has no such block.
    layout->unverifiedOffset = end != c.at ? c.at : 0;
    c.at = end;
    if (!WalkCarvedRunsBlock(c, *header, layout, false, {})) {
        *error = notValid();
        return false;
    }
    return true;
}

bool AnalysisLogSectorSizeValid(int32_t sectorSize)
{
    // A non-positive size counts as valid and stands for the default of 512.
    return sectorSize <= 0 || IsSupportedSectorSize(sectorSize);
}

int32_t AnalysisLogSectorSize(const AnalysisLogHeader &h)
{
    return h.sectorSize <= 0 ? 512 : h.sectorSize;
}

bool AnalysisLogFitsSource(const AnalysisLogHeader &h, int sourceSectorSize, QString *error)
{
    // The sector sizes are compared only when the source's own size is a supported one; an
    // unsupported or unknown source size is not compared.
    if (!AnalysisLogSectorSizeValid(h.sectorSize) ||
        (IsSupportedSectorSize(sourceSectorSize) && AnalysisLogSectorSize(h) != sourceSectorSize)) {
        *error = notValid();
        return false;
    }
    return true;
}

void EncodeAnalysisLogSourceBlock(const AnalysisLogHeader &h, QByteArray *out)
{
    // Written only for a virtual disk log. WriteAnalysisLog checks the path against
    // kMaxLogVirtualPathUnits before committing the file.
    if (h.virtualFile.isEmpty())
        return;
    LogBytes w(out);
    out->append(kLogVirtualSourceTag, sizeof kLogVirtualSourceTag);
    w.u8(uint8_t(h.virtualKind));
    w.u32(uint32_t(h.virtualFile.size()));
    w.units(h.virtualFile);
}

// Writes the lists in the order walkLists reads them. Each count is written before its rows. A
// value over 32 bits or a name over 255 units clears fits, which stops the loops; the refusal is
// reported only at the end.
bool EncodeAnalysisLogLists(uint16_t kind, QByteArray *out, const std::function<void()> &rowDone, QString *error)
{
    auto done = [&] {
        if (rowDone)
            rowDone();
    };
    LogBytes w(out);
    bool fits = true;
    // Each list's count is its number of nodes.
    auto nodes = [](const auto *head) {
        uint32_t n = 0;
        for (; head; head = head->next)
            ++n;
        return n;
    };
    auto streamRows = [](const FileCandidate *head) {
        uint32_t n = 0;
        for (; head; head = head->next)
            n += head->kind == kNtfsStreamFileKind;
        return n;
    };
    if (kind == 1) {
        w.u32(nodes(FolderCandidateList.head));
        for (const FolderCandidate *f = FolderCandidateList.head; f && fits; f = f->next) {
            // fits is computed before the row is written, so an unfitting candidate is still
            // written but ends the loop.
            fits = fits32(f->sector) && fits32(f->extra) && f->name.Length() <= 255;
            w.time(f->times.t3);
            w.time(f->times.t2);
            w.u32(uint32_t(f->partitionKey));
            w.time(f->times.t1);
            w.u32(uint32_t(f->extra));
            w.u32(f->parent);
            w.u32(uint32_t(f->sector));
            // extra is written a second time here; readFolderCandidate skips this copy.
            w.u32(uint32_t(f->extra));
            w.u32(f->own);
            w.u8(uint8_t(f->deleted));
            w.wide(f->name.Text().left(255));
            w.u8(0);
            done();
        }
        // Stream candidates are left out of the count because the stream block carries them.
        w.u32(nodes(FileCandidateList.head) - streamRows(FileCandidateList.head));
        for (const FileCandidate *f = FileCandidateList.head; f && fits; f = f->next) {
            if (f->kind == kNtfsStreamFileKind)
                continue;  // in the stream block
            fits = fits32(f->sector) && f->name.Length() <= 255;
            w.time(f->times.t3);
            w.time(f->times.t2);
            w.u32(f->fileRecordCount);
            w.time(f->times.t1);
            w.u64(f->size);
            w.u32(f->parent);
            w.u32(uint32_t(f->sector));
            w.u32(0);
            w.u32(f->own);
            w.u8(uint8_t(f->deleted));
            w.wide(f->name.Text().left(255));
            w.u8(0);
            done();
        }
    }
    w.u32(uint32_t(std::distance(FolderRecordList.begin(), FolderRecordList.end())));
    for (const FolderRecord &f : FolderRecordList) {
        // In the record loops fits is tested before writing, so a row that does not fit is not
        // written.
        if (!fits || !fits32(f.extra)) {
            fits = false;
            break;
        }
        w.u32(0);
        w.time(f.times.t3);
        w.time(f.times.t2);
        // Packs the partition key into the low 16 bits and the selection flag into bits 16–23; the
        // reader keeps only the key.
        w.u32(uint32_t(uint16_t(f.PartitionKey())) | uint32_t(uint8_t(f.selected.load())) << 16);
        w.time(f.times.t1);
        w.u32(f.ParentId());
        w.u32(uint32_t(f.extra));
        w.u32(0);
        w.u32(f.Id());
        w.u8(uint8_t(f.kind));
        w.u8(uint8_t(f.deleted));
        fits = recordNames(w, f.name);
        done();
    }
    // The count leaves out streams and records that go to the carved-runs block, so it matches the
    // rows the loop below writes.
    w.u32(uint32_t(std::count_if(FileRecordList.begin(), FileRecordList.end(), [](const FileRecord &f) {
        return f.kind != kNtfsStreamFileKind && !InCarvedRunsBlock(f);
    })));
    for (const FileRecord &f : FileRecordList) {
        if (f.kind == kNtfsStreamFileKind || InCarvedRunsBlock(f))
            continue;  // in the stream block, or that of carved files in two runs
        if (!fits || !fits32(f.recordSector)) {
            fits = false;
            break;
        }
        w.time(f.times.t3);
        w.time(f.times.t2);
        w.u32(f.sequence);
        w.time(f.times.t1);
        w.u64(f.size);
        w.u32(f.ParentId());
        w.u32(uint32_t(f.recordSector));
        w.u32(0);
        w.u32(f.Id());
        w.u8(uint8_t(f.kind));
        w.u8(uint8_t(f.deleted));
        fits = recordNames(w, f.name);
        done();
    }
    if (!fits) {
        *error = tooLarge();
        return false;
    }
    return true;
}

// The whole file is parsed first, so nothing is added unless every part checks. The adding walks
// then restart from the recorded offsets.
bool AddAnalysisLogLists(const uint8_t *data, size_t size, QString *error, const LogRowProgress &progress)
{
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    if (!ParseAnalysisLog(data, size, &header, &layout, error))
        return false;
    Cursor c{ByteReader(data, size)};
    c.at = layout.listOffset;
    // before is the record count ahead of adding, so the log's unverified indices are applied to
    // the records appended here.
    const uint32_t before = FileRecordCount();
    if (!walkLists(c, header, &layout, true, progress))
        return false;
    std::vector<uint32_t> unverified;
    size_t at = layout.unverifiedOffset;
    // An offset of 0 means the log has no unverified block.
    if (at && ParseAnalysisLogUnverifiedBlock(data, size, &at, layout.fileRecords, &unverified))
        MarkAnalysisLogUnverified(before, unverified);
    c.at = layout.streamOffset;
    if (layout.streamOffset && !walkStreamBlock(c, header, &layout, true, progress))
        return false;
    // An offset of 0 means the log has no carved-runs block, and the call returns true.
    c.at = layout.carvedRunsOffset;
    return !layout.carvedRunsOffset || WalkCarvedRunsBlock(c, header, &layout, true, progress);
}

void EncodeAnalysisLogStreamBlock(uint16_t kind, QByteArray *out)
{
    // Rows are collected first so that, with none, the tag is not written at all. Candidates are
    // gathered only for kind 1, because walkStreamBlock refuses stream candidates in any other
    // kind.
    std::vector<const FileCandidate *> candidates;
    for (const FileCandidate *f = kind == 1 ? FileCandidateList.head : nullptr; f; f = f->next)
        if (f->kind == kNtfsStreamFileKind)
            candidates.push_back(f);
    std::vector<const FileRecord *> records;
    for (const FileRecord &f : FileRecordList)
        if (f.kind == kNtfsStreamFileKind)
            records.push_back(&f);
    if (candidates.empty() && records.empty())
        return;
    LogBytes w(out);
    out->append(kLogStreamTag, sizeof kLogStreamTag);
    auto row = [&](const RecordTimes &t, uint64_t size, uint32_t parent, uint32_t record, uint64_t sector,
                   char deleted, QStringView name) {
        // Names are cut to kMaxLogStreamNameUnits, the longest the reader accepts.
        const QStringView kept = name.left(kMaxLogStreamNameUnits);
        w.time(t.t3);
        w.time(t.t2);
        w.time(t.t1);
        w.u64(size);
        w.u32(parent);
        w.u32(record);
        w.u64(sector);
        w.u8(uint8_t(deleted));
        w.u16(uint16_t(kept.size()));
        w.units(kept);
    };
    w.u32(uint32_t(candidates.size()));
    for (const FileCandidate *f : candidates)
        row(f->times, f->size, f->parent, f->own, f->sector, f->deleted, f->name.Wide());
    w.u32(uint32_t(records.size()));
    for (const FileRecord *f : records)
        row(f->times, f->size, f->ParentId(), f->Id(), f->recordSector, f->deleted, f->name.Text());
}

void EncodeAnalysisLogSerialBlock(const AnalysisLogHeader &h, QByteArray *out)
{
    // Written only when the header holds a serial; otherwise parseSerialBlock finds no tag and
    // leaves hasVolumeSerial false.
    if (!h.hasVolumeSerial)
        return;
    LogBytes w(out);
    out->append(kLogSerialTag, sizeof kLogSerialTag);
    w.u64(h.volumeSerial);
}
