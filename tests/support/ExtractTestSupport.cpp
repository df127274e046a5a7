/*
 * Shared helpers for extraction tests: reading an image's manifest, preparing a volume image as
 * the source, running the deleted-file scan and the saving walk on worker threads, and building a
 * results selection from folder records. Most helpers act through process-wide state such as
 * SourceSelection, WorkingGeometry, WorkingFileSystem, ConflictChoice and the UI hooks. That state
 * is why UseVolumeImage comes before RunDeletedScan, which comes before a selection is built and
 * saved. Recorder classes collect progress and saved files from the worker under a mutex, and
 * scoped classes change TZ or the process's file-override capabilities for one test.
 */
#include "support/ExtractTestSupport.h"
#include "support/RecorderPage.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/fat/FatChain.h"
#include "engine/Geometry.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/DeviceMap.h"
#include "saving/SavingQuestions.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTextStream>
#include <ctime>
#include <functional>
#include <cstring>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>

// Reads image + ".manifest.tsv" as tab-separated lines of the kinds fs, geo, entry (at least 11
// fields) and stream (at least 5); other lines are ignored. False is returned only when the file
// cannot be opened.
bool ReadManifest(const QString &image, Manifest &out)
{
    QFile f(image + QStringLiteral(".manifest.tsv"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Reset only after a successful open, so a missing manifest leaves out as it was.
    out = Manifest();
    std::vector<QStringList> streams;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields[0] == QLatin1String("fs") && fields.size() > 1) {
            out.fileSystem = fields[1];
        } else if (fields[0] == QLatin1String("geo") && fields.size() > 2) {
            out.geo.insert(fields[1], fields[2]);
        } else if (fields[0] == QLatin1String("entry") && fields.size() >= 11) {
            ManifestEntry e;
            e.folder = fields[1] == QLatin1String("d");
            e.deleted = fields[2] == QLatin1String("y");
            e.size = fields[3].toULongLong();
            e.sha256 = fields[4];
            e.mtime = fields[5];
            e.intact = fields[6] == QLatin1String("y");
            e.id = fields[7].toUInt();
            e.extent = fields[8];
            // Notes are key=value pairs joined by ';', so "a=1;b" gives a with "1" and b with an
            // empty value.
            for (const QString &kv : fields[9].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                const qsizetype eq = kv.indexOf(QLatin1Char('='));
                e.notes.insert(eq < 0 ? kv : kv.left(eq), eq < 0 ? QString() : kv.mid(eq + 1));
            }
            e.path = fields[10];
            out.entries.push_back(e);
        } else if (fields[0] == QLatin1String("stream") && fields.size() >= 5) {
            // Held back until every entry is read, since a stream line may come before its host's
            // entry.
            streams.push_back(fields);
        }
    }
    // A named stream is a file of its host's folder, "host:stream", of the host's record.
    for (const QStringList &fields : streams) {
        // The host is the first entry whose path equals field 1; a stream with no such entry is
        // dropped.
        const auto host = std::find_if(out.entries.begin(), out.entries.end(),
                                       [&](const ManifestEntry &e) { return e.path == fields[1]; });
        if (host == out.entries.end())
            continue;
        // Copies the host so the stream keeps its flags, id and time, then overrides path, size,
        // hash and extent; host "a/b.txt" with stream "s" gives "a/b.txt:s".
        ManifestEntry e = *host;
        e.path = fields[1] + QLatin1Char(':') + fields[2];
        e.size = fields[3].toULongLong();
        e.sha256 = fields[4];
        e.extent = QStringLiteral("-");
        e.notes.insert(QStringLiteral("stream"), fields[2]);
        out.entries.push_back(e);
    }
    return true;
}

// Parses "YYYY-MM-DD HH:MM:SS" with an optional fraction and trailing Z as UTC. The fraction is
// cut or padded to 9 digits: ".5" gives 500000000 ns, and ".1234567891" gives 123456789.
timespec ManifestTime(const QString &text)
{
    QString t = text;
    if (t.endsWith(QLatin1Char('Z')))
        t.chop(1);
    long nsec = 0;
    const qsizetype dot = t.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        QString frac = t.mid(dot + 1).left(9);
        while (frac.size() < 9)
            frac.append(QLatin1Char('0'));
        nsec = frac.toLong();
        t = t.left(dot);
    }
    std::tm tm{};
    const QByteArray bytes = t.toLatin1();
    strptime(bytes.constData(), "%Y-%m-%d %H:%M:%S", &tm);
    timespec ts{};
    ts.tv_sec = timegm(&tm);
    ts.tv_nsec = nsec;
    return ts;
}

// Uses the whole image as a disk of the named file system and loads its geometry; for NTFS the MFT
// run list must load too. False when either step fails.
bool UseVolumeImage(const QString &image, const QString &fileSystem, int sectorSize)
{
    UseWholeImageAsDisk(image, fileSystem, sectorSize);
    if (!LoadFileSystemGeometry())
        return false;
    // Takes the current WorkingGeometry as an input, and the result replaces it.
    WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, FileSystemKindOf(fileSystem));
    WorkingFileSystem = FileSystemKindOf(fileSystem);
    if (fileSystem == QLatin1String("NTFS")) {
        LoadMftRunList(WorkingGeometry.ClusterBaseLba, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba,
                       WorkingGeometry.SectorsPerCluster);
        if (MftRunList.Empty())
            return false;
    }
    return true;
}

// Clears earlier records, runs the deleted-file scan for the selected file system on a worker (FAT
// for any kind but NTFS and exFAT) and waits for the recorder page to repaint. True when the scan
// produced at least one file record.
bool RunDeletedScan()
{
    FreeFolderRecords();
    FreeFileRecords();
    const AnalysisWorkerKind kind = SourceSelection.FileSystem == FileSystemKind::Ntfs
                                        ? AnalysisWorkerKind::NtfsDeletedScan
                                        : SourceSelection.FileSystem == FileSystemKind::ExFat
                                              ? AnalysisWorkerKind::ExFatDeletedScan
                                              : AnalysisWorkerKind::FatDeletedScan;
    RecorderPage page;
    WorkerThread worker;
    worker.Start([&] { RunAnalysisWorker(kind, &page); });
    if (!WaitForWorkerHeard(worker, [&] { return page.repaints > 0; }))
        return false;
    return FileRecordCount() > 0;
}

void SelectAllFiles()
{
    // Marks every file record selected with 'y'.
    for (FileRecord &r : FileRecordList)
        r.selected.store('y');
}

namespace {
// Adds the children of parentId under parentIndex, sorted by name, and recurses. path holds the
// ids from the root down, so a folder already on it is skipped and a cycle in parent links cannot
// recurse forever; a folder listing itself as its own child is skipped too.
void AddFolders(ResultsSelection &s, int32_t parentIndex, uint32_t parentId, std::vector<uint32_t> &path,
                const std::function<bool(const FolderRecord &)> &checked)
{
    std::vector<const FolderRecord *> children;
    // The loop stops at the first record with another parent, relying on a parent's children
    // following each other from FirstFolderOfParent on.
    for (FolderRecord *f = FirstFolderOfParent(parentId); f && f->ParentId() == parentId; f = f->Next())
        if (f->Id() != parentId)
            children.push_back(f);
    std::sort(children.begin(), children.end(),
              [](const FolderRecord *a, const FolderRecord *b) { return a->name.Text() < b->name.Text(); });
    for (const FolderRecord *f : children) {
        if (std::find(path.begin(), path.end(), f->Id()) != path.end())
            continue;
        // With no checked function, every folder is added checked.
        const int32_t index = s.Add(parentIndex, f->name.Text(), checked ? checked(*f) : true, true, f->Id());
        path.push_back(f->Id());
        AddFolders(s, index, f->Id(), path, checked);
        path.pop_back();
    }
}
}

// Row 0 is a "This PC" root with the folders below rootId under it; Finish is called after the
// last Add.
ResultsSelection SelectionOfRecords(uint32_t rootId, const std::function<bool(const FolderRecord &)> &checked)
{
    ResultsSelection s;
    s.Add(-1, QStringLiteral("This PC"), true, false, 0);
    std::vector<uint32_t> path{rootId};
    AddFolders(s, 0, rootId, path, checked);
    s.Finish();
    return s;
}

void CountSelection(const ResultsSelection &selection)
{
    ComputeSelectedDataSize(selection, SourceSelection.FileSystem, WorkingFileSystem);
}

// Routes notices into messages, dropping them when messages is null, then runs the saving walk on
// a worker. Returns whether the wait succeeded, and leaves the hook installed afterwards.
bool RunSaving(const SavingWalkInput &input, SavingProgressSink *sink, QStringList *messages)
{
    UiHooks().information = [messages](const QString &text) {
        if (messages)
            messages->append(text);
    };
    WorkerThread worker;
    worker.Start([&] { SavingThreadProc(input, sink); });
    return WaitForWorker(worker, 300000);
}

// Saves every record below rootId in record-sector mode; ConflictChoice 5 is rename for all, so
// existing names never stop the walk with a question.
bool SaveAllFromRecordSectors(uint32_t rootId, const QString &dest, QStringList *messages)
{
    SelectAllFiles();
    const ResultsSelection selection = SelectionOfRecords(rootId);
    CountSelection(selection);
    ConflictChoice = 5;
    SavingWalkInput input = SavingInputFor(dest, selection);
    input.recordSectorMode = true;
    RecorderSink sink;
    return RunSaving(input, &sink, messages);
}

// Keeps the latest text per id and counts how often it was set. Every RecorderSink member locks
// the mutex, since the worker writes while the test reads.
void RecorderSink::SetText(int id, const QString &text)
{
    std::lock_guard lock(mutex_);
    texts_[id] = text;
    writes_[id] += 1;
}

// Every percentage is kept, in call order.
void RecorderSink::SetBar(int id, int percent)
{
    std::lock_guard lock(mutex_);
    bars_[id].push_back(percent);
}

// Unknown ids give an empty string here, an empty list from Bars and 0 from TextWrites.
QString RecorderSink::Text(int id) const
{
    std::lock_guard lock(mutex_);
    auto it = texts_.find(id);
    return it == texts_.end() ? QString() : it->second;
}

std::vector<int> RecorderSink::Bars(int id) const
{
    std::lock_guard lock(mutex_);
    auto it = bars_.find(id);
    return it == bars_.end() ? std::vector<int>() : it->second;
}

int RecorderSink::TextWrites(int id) const
{
    std::lock_guard lock(mutex_);
    auto it = writes_.find(id);
    return it == writes_.end() ? 0 : it->second;
}

SavedFileLog::SavedFileLog()
{
    // Each saved file is logged as its record's address plus the result, so records must outlive
    // the entries taken from the log.
    SetSavedFileObserverForTesting([this](const FileRecord &file, const ExtractResult &result) {
        std::lock_guard lock(mutex_);
        files_.push_back({&file, result});
    });
}

SavedFileLog::~SavedFileLog()
{
    // Removes the observer so it cannot call into a destroyed log.
    SetSavedFileObserverForTesting(nullptr);
}

// Hands over the logged entries under the lock.
std::vector<SavedFile> SavedFileLog::Take()
{
    std::lock_guard lock(mutex_);
    return std::move(files_);
}

// Hex SHA-256 of the file contents, or an empty QByteArray when the file cannot be opened.
QByteArray FileSha256(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

std::optional<timespec> FileModified(const QString &path)
{
    struct stat st {};
    // lstat reads a link's own time, not its target's; nullopt when the path is missing.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st.st_mtim;
}

// Keeps the old TZ and whether it was set at all, so the destructor removes TZ instead of leaving
// it empty. tzset makes the C library re-read the variable.
ScopedTimeZone::ScopedTimeZone(const char *tz) : old_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ"))
{
    qputenv("TZ", tz);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (had_)
        qputenv("TZ", old_);
    else
        qunsetenv("TZ");
    tzset();
}

// When running as root, drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective set,
// keeping the original sets so they can be restored.
WithoutFileOverride::WithoutFileOverride()
{
    // The raw buffers must match the kernel structures: one header and the two data blocks of
    // capability version 3.
    static_assert(sizeof(header_) == sizeof(__user_cap_header_struct));
    static_assert(sizeof(saved_) == 2 * sizeof(__user_cap_data_struct));
    if (::geteuid() != 0)
        return;
    auto *header = reinterpret_cast<__user_cap_header_struct *>(header_);
    auto *saved = reinterpret_cast<__user_cap_data_struct *>(saved_);
    header->version = _LINUX_CAPABILITY_VERSION_3;
    header->pid = 0;
    if (::syscall(SYS_capget, header, saved) != 0)
        return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved, sizeof reduced);
    // Both capabilities are numbered below 32, so they sit in the first data block.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, header, reduced) == 0;
}

// Restores the saved sets only when the drop succeeded.
WithoutFileOverride::~WithoutFileOverride()
{
    if (dropped_)
        ::syscall(SYS_capset, reinterpret_cast<__user_cap_header_struct *>(header_),
                  reinterpret_cast<__user_cap_data_struct *>(saved_));
}

// True when not root, or when the drop succeeded.
bool WithoutFileOverride::Works() const
{
    return ::geteuid() != 0 || dropped_;
}

// Fills the walk input from the destination, the selection and the current file system kinds;
// other fields keep their defaults.
SavingWalkInput SavingInputFor(const QString &destination, const ResultsSelection &selection)
{
    SavingWalkInput input;
    input.selection = selection;
    input.destination = destination;
    input.fileSystem = SourceSelection.FileSystem;
    input.workingFileSystem = WorkingFileSystem;
    return input;
}
