/*
 * Runs the deleted-data scan on an image read through its map, and lists the found folders and
 * files that hold bytes the map marks as not copied. The image is first tried as one volume. When
 * that fails, partitions 1 to 128 are each selected and scanned, and those that open but yield no
 * recognised volume are collected as unscanned. Records are gathered per volume, folders before
 * files, then counted. The first kDamagedFilesNamed of them are printed to standard error or
 * written as JSON lines, followed by a summary. During each scan StopFlag points at that page's
 * stop request, so an interrupt ends the scan.
 */
#include "cli/BadAreaReport.h"
#include "cli/CliCommon.h"
#include "cli/ListingOutput.h"
#include "cli/ProgressLine.h"

#include "diskio/SectorReader.h"
#include "engine/Records.h"
#include "engine/SourceVolume.h"
#include "platform/SharedState.h"
#include "saving/FolderExtents.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingWalk.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <vector>

namespace cli {

namespace {

// Partitions of a table looked at, at most.
constexpr int kMaxPartitions = 128;

// One found folder or file on an unreadable area. path is raw for JSON, shown is the escaped form
// for the terminal, and bytes is its count of unreadable bytes.
struct RecordOnBadArea {
    QString path;
    QString shown;   // each name escaped to one line
    bool folder = false;
    uint64_t bytes = 0;
};

// The records of one scanned volume, tagged with the partition number that prefixes each printed
// line.
struct VolumeRecords {
    int partition = 0;   // 0: the image is the volume
    std::vector<RecordOnBadArea> records;
};

// The deleted-data scan of the selected volume, as list runs it; false when it holds no volume
// or the scan was stopped.
bool ScanSelected()
{
    // Every scan gets a fresh page and progress line, and StopFlag is cleared again before the
    // function returns so a later signal does not touch a destroyed page.
    HeadlessAnalysisPage page;
    ProgressLine progress;
    // The progress total is the selected range in bytes, for example 1000 sectors of 512 bytes
    // give 512000.
    const uint64_t total = uint64_t(SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba) *
                           uint64_t(SourceSelection.SectorSize);
    page.onProgress = [&progress, total](int percent) { progress.Update(percent, total); };
    StopFlag.store(&page.StopRequested);
    QString error;
    const bool ok = RunHeadlessScan(HeadlessScan::Deleted, page, &error);
    StopFlag.store(nullptr);
    progress.Finish();
    // The scan counts only when it succeeded, was not interrupted and found a boot sector of a
    // known file system. A plain image with no volume therefore falls through to the partition
    // loop.
    return ok && !Interrupted.load() && !BootSectorFileSystem().isEmpty();
}

// The folders, then the files, of the found lists that the map's areas not copied touch.
std::vector<RecordOnBadArea> RecordsOnBadAreas()
{
    // Folder records are kept only when their partition key matches the current one. Each record
    // is placed under the found root of the selected file system.
    const uint32_t root = FoundRootId(SourceSelection.FileSystem);
    const int16_t key = int16_t(WizardModes.CurrentPartitionKey);
    std::vector<RecordOnBadArea> out;
    // Records whose mapped unreadable byte count is zero are left out. Folder paths end in '/' in
    // both the raw and the escaped form.
    for (const FolderRecord &f : FolderRecordList)
        if (f.PartitionKey() == key)
            if (const uint64_t n = MappedUnreadableBytes(f))
                out.push_back({FoundFolderPath(f.ParentId(), root) + f.name.Text() + QLatin1Char('/'),
                               FoundFolderPath(f.ParentId(), root, EscapedName) + EscapedName(f.name.Text()) +
                                   QLatin1Char('/'),
                               true, n});
    for (const FileRecord &f : FileRecordList)
        if (const uint64_t n = MappedUnreadableBytes(f))
            out.push_back({FoundFolderPath(f.ParentId(), root) + f.name.Text(),
                           FoundFolderPath(f.ParentId(), root, EscapedName) + EscapedName(f.name.Text()), false, n});
    return out;
}

// Joins a count and the right noun, for example Counted(1, "file", "files") gives "1 file" and
// Counted(3, ...) gives "3 files".
QString Counted(size_t n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

} // namespace

void ReportRecordsOnBadAreas(const QString &image, const QString &map, bool json)
{
    // An interrupt that came before the report starts leaves it silent.
    if (Interrupted.load())
        return;
    // The map is set before any volume is opened, so every scan below reads through it.
    SetSourceMapFile(map);
    std::vector<VolumeRecords> volumes;
    QJsonArray unscanned;   // partitions of the table whose scan found no volume
    QString error;
    // The whole image is tried as one volume first, and its records get partition number 0, which
    // prints no partition prefix.
    if (UseSourceVolume(image, QString(), &error) && ScanSelected()) {
        volumes.push_back({0, RecordsOnBadAreas()});
    } else {
        for (int n = 1; n <= kMaxPartitions && !Interrupted.load(); ++n) {
            // A number the table does not hold (an empty slot before later ones) is passed.
            if (!UseSourceVolume(QStringLiteral("disk:%1:%2").arg(image).arg(n), QString(), &error))
                continue;
            // A partition that opens but whose scan finds nothing is recorded as unscanned, unless
            // the scan stopped because of an interrupt.
            if (ScanSelected())
                volumes.push_back({n, RecordsOnBadAreas()});
            else if (!Interrupted.load())
                unscanned.append(n);
        }
    }
    // Once interrupted, nothing is printed, not even the volumes scanned so far.
    if (Interrupted.load())
        return;
    if (volumes.empty()) {
        const QString text = QStringLiteral("the image holds no volume this program recognises: no folders or files "
                                            "are named for its bad areas");
        if (json)
            JsonLine({{QStringLiteral("type"), QStringLiteral("bad_area_records")},
                      {QStringLiteral("volumes"), 0},
                      {QStringLiteral("message"), text}});
        else
            Message(text);
        return;
    }
    // The counts cover every volume, so the summary and the limit on named records apply to the
    // image as a whole.
    size_t files = 0, folders = 0;
    for (const VolumeRecords &v : volumes)
        for (const RecordOnBadArea &r : v.records)
            ++(r.folder ? folders : files);
    // For example, 2 folders and 1 file give "2 folders and 1 file lie on the bad areas".
    const QString head = files + folders == 0
                             ? QStringLiteral("no folder or file lies on the bad areas")
                             : QStringLiteral("%1 and %2 lie on the bad areas")
                                   .arg(Counted(folders, "folder", "folders"), Counted(files, "file", "files"));
    // A colon follows the head in text mode only when names are listed after it.
    if (!json)
        Message(head + (files + folders ? QStringLiteral(":") : QString()));
    size_t named = 0;
    for (const VolumeRecords &v : volumes)
        for (const RecordOnBadArea &r : v.records) {
            // named grows across volumes, so once it reaches kDamagedFilesNamed the first record
            // of every later volume also breaks out, and no more names are printed.
            if (named++ >= size_t(kDamagedFilesNamed))
                break;
            const QString where = v.partition ? QStringLiteral("partition %1: ").arg(v.partition) : QString();
            if (json) {
                QJsonObject o{{QStringLiteral("type"), QStringLiteral("bad_area_record")},
                              {QStringLiteral("record"), r.folder ? QStringLiteral("folder") : QStringLiteral("file")},
                              {QStringLiteral("path"), r.path},
                              {QStringLiteral("unreadable_bytes"), qint64(r.bytes)}};
                if (v.partition)
                    o.insert(QStringLiteral("partition"), v.partition);
                JsonLine(o);
            } else {
                std::fprintf(stderr, "  %s%s  (%llu bytes unreadable)\n", qPrintable(where), qPrintable(r.shown),
                             static_cast<unsigned long long>(r.bytes));
            }
        }
    // The number of records left unnamed is the total minus kDamagedFilesNamed, and never below
    // zero.
    const size_t more = files + folders > size_t(kDamagedFilesNamed) ? files + folders - size_t(kDamagedFilesNamed) : 0;
    if (json) {
        QJsonObject o{{QStringLiteral("type"), QStringLiteral("bad_area_records")},
                      {QStringLiteral("volumes"), int(volumes.size())},
                      {QStringLiteral("folders"), qint64(folders)},
                      {QStringLiteral("files"), qint64(files)},
                      {QStringLiteral("more"), qint64(more)},
                      {QStringLiteral("message"), head}};
        // The unscanned partition numbers go into the JSON summary only when there are any.
        if (!unscanned.isEmpty())
            o.insert(QStringLiteral("unscanned_partitions"), unscanned);
        JsonLine(o);
    } else {
        if (more)
            std::fprintf(stderr, "  and %zu more\n", more);
        // In text mode each unscanned partition gets a line of its own after the "and N more"
        // line.
        for (const QJsonValue n : unscanned)
            std::fprintf(stderr, "  partition %d: no volume this program recognises was scanned there\n", n.toInt());
    }
    std::fflush(stderr);
}

} // namespace cli
