// norvane: the command-line front-end over the widget-free core. Every command calls the same
// core code the pages call: the scans, the recovery filter, the saving walk, the analysis log.
#include "cli/ListingOutput.h"
#include "cli/ProgressLine.h"
#include "diskio/DiskImage.h"
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/PartitionTable.h"
#include "engine/Records.h"
#include "engine/SizeText.h"
#include "engine/SourceVolume.h"
#include "engine/VolumeLabel.h"
#include "engine/carve/CarveScan.h"
#include "platform/DeviceMap.h"
#include "engine/fat/FatPartitionScan.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/DeviceLabels.h"
#include "saving/Destination.h"
#include "saving/Filter.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum ExitCode { ExitDone = 0, ExitFailed = 1, ExitUsage = 2, ExitInterrupted = 130 };

std::atomic<int32_t> Interrupted{0};
std::atomic<std::atomic<int32_t> *> StopFlag{nullptr};

extern "C" void OnInterrupt(int)
{
    Interrupted.store(1);
    CopyErrorChoice.Abort.store(1);
    if (std::atomic<int32_t> *stop = StopFlag.load())
        stop->store(1);
}

void Message(const QString &text)
{
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    std::fprintf(stderr, "%snorvane: %s\n", terminal ? "\r\033[K" : "", qPrintable(text));
}

// A usage error: the message, then the hint.
int Usage(const QString &text, const QString &command)
{
    Message(text);
    std::fprintf(stderr, "Try 'norvane %s--help'.\n", command.isEmpty() ? "" : qPrintable(command + QLatin1Char(' ')));
    return ExitUsage;
}

struct Common {
    QString source;
    bool json = false;
};

void AddCommonOptions(QCommandLineParser &p)
{
    p.setApplicationDescription(QString());
    p.addHelpOption();
    p.addOption({QStringLiteral("json"), QStringLiteral("One JSON object per line on standard output.")});
}

// Parses the command's arguments (the command name first); on --help prints it and exits.
bool ParseCommand(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
                  int positional, int *code)
{
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!p.parse(args)) {
        *code = Usage(p.errorText(), command);
        return false;
    }
    if (p.isSet(QStringLiteral("help"))) {
        std::printf("Usage: norvane %s %s\n\n%s", qPrintable(command), qPrintable(synopsis),
                    qPrintable(p.helpText().section(QLatin1Char('\n'), 2)));
        *code = ExitDone;
        return false;
    }
    if (p.positionalArguments().size() != positional) {
        *code = Usage(QStringLiteral("%1 takes %2 argument%3").arg(command).arg(positional).arg(positional == 1 ? "" : "s"),
                      command);
        return false;
    }
    return true;
}

// Selects the source's volume with fileSystem for a whole source; false with the message
// printed (exit 2).
bool SelectSource(const QString &source, const QString &fileSystem = QString())
{
    SourceName parsed;
    if (ParseSourceName(source, parsed) && !QFileInfo::exists(parsed.file)) {
        Message(QStringLiteral("%1: no such file or device").arg(parsed.file));
        return false;
    }
    QString error;
    if (UseSourceVolume(source, fileSystem, &error))
        return true;
    Message(error);
    return false;
}

const QCommandLineOption kFormatted{{QStringLiteral("f"), QStringLiteral("formatted")},
                                    QStringLiteral("Use the formatted-data scan.")};
const QCommandLineOption kLog{QStringLiteral("log"), QStringLiteral("Read a saved analysis log instead of scanning."),
                              QStringLiteral("FILE")};
const QCommandLineOption kSaveLog{QStringLiteral("save-log"), QStringLiteral("Write the analysis log to FILE."),
                                  QStringLiteral("FILE")};

const QCommandLineOption kPartition{{QStringLiteral("p"), QStringLiteral("partition")},
                                    QStringLiteral("Use file system N of the partition search, or its last entry, the files found by their "
                                                   "content over the searched range (as 'norvane partitions' numbers them)."),
                                    QStringLiteral("N")};
const QCommandLineOption kFs{QStringLiteral("fs"), QStringLiteral("Search only for fat, ntfs or exfat."), QStringLiteral("KIND")};

const QCommandLineOption kRetry{QStringLiteral("retry"),
                                QStringLiteral("Read a bad sector N more times before skipping it (default 0)."),
                                QStringLiteral("N")};

const QCommandLineOption kFrom{QStringLiteral("from"),
                               QStringLiteral("Start at sector SECTOR of the source (default 0)."),
                               QStringLiteral("SECTOR")};
const QCommandLineOption kTo{QStringLiteral("to"),
                             QStringLiteral("End before sector SECTOR of the source (default: its end)."),
                             QStringLiteral("SECTOR")};

// A sector range of the source, from --from and --to.
struct SectorRange {
    bool given = false;
    uint64_t from = 0, to = 0;  // to 0: the end of the source
};

bool ParseRange(const QCommandLineParser &p, SectorRange *range)
{
    *range = SectorRange();
    bool ok = true;
    if (p.isSet(kFrom))
        range->from = p.value(kFrom).toULongLong(&ok);
    if (ok && p.isSet(kTo))
        range->to = p.value(kTo).toULongLong(&ok);
    range->given = p.isSet(kFrom) || p.isSet(kTo);
    return ok && (!p.isSet(kTo) || range->to > range->from);
}

// Narrows the selected volume to the range (sectors counted from its start); false with the
// message printed when the range lies past its end.
bool SelectRange(const SectorRange &range, const QString &source)
{
    if (!range.given)
        return true;
    const uint64_t start = SourceSelection.PartitionStartLba, sectors = SourceSelection.PartitionLastLba - start;
    const uint64_t to = range.to ? range.to : sectors;
    if (range.from >= sectors || to > sectors) {
        Message(QStringLiteral("%1 has %2 sectors: --from and --to must lie within them").arg(source).arg(sectors));
        return false;
    }
    SourceSelection.PartitionStartLba = start + range.from;
    SourceSelection.PartitionLastLba = start + to;
    return true;
}

// Bad sectors are skipped and counted; with --retry N each is read again N times first.
bool ApplyRetry(const QCommandLineParser &p)
{
    bool ok = true;
    const int retries = p.isSet(kRetry) ? p.value(kRetry).toInt(&ok) : 0;
    if (!ok || retries < 0 || retries > 1000)
        return false;
    UseHeadlessBadSectorPolicy(retries);
    return true;
}

// What the partition search looks for: the FAT search (which finds the exFAT volumes too), the
// NTFS search, or the search for exFAT volumes alone.
enum class SearchKind { Fat, Ntfs, ExFat };

bool SearchKinds(const QCommandLineParser &p, std::vector<SearchKind> *kinds)
{
    const QString fs = p.value(kFs).toLower();
    if (fs.isEmpty())
        *kinds = {SearchKind::Fat, SearchKind::Ntfs};
    else if (fs == QLatin1String("fat"))
        *kinds = {SearchKind::Fat};
    else if (fs == QLatin1String("ntfs"))
        *kinds = {SearchKind::Ntfs};
    else if (fs == QLatin1String("exfat"))
        *kinds = {SearchKind::ExFat};
    else
        return false;
    return true;
}

// The partition search on the source (within range); each() gets every file system found,
// numbered from 1 across the kinds, then the list's last entry, the searched range itself
// ("Files by content"). With select > 0 that one is opened by its second pass (the entry by the
// content pass over the range) and the search ends. An exit code, or -1 when select was opened
// (or, without select, when the search ended).
int PartitionSearch(const QString &source, const SectorRange &range, const std::vector<SearchKind> &kinds, int select,
                    const std::function<void(int n, uint64_t start, uint64_t sectors, const QString &fs)> &each)
{
    int number = 0;
    for (const SearchKind kind : kinds) {
        const bool ntfs = kind == SearchKind::Ntfs;
        if (!SelectSource(source, ntfs ? QStringLiteral("NTFS") : QStringLiteral("FAT32")) || !SelectRange(range, source))
            return ExitUsage;
        ProgressLine progress;
        HeadlessAnalysisPage page;
        const uint64_t total = uint64_t(SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba) *
                               uint64_t(SourceSelection.SectorSize);
        page.onProgress = [&progress, total](int percent) { progress.Update(percent, total); };
        StopFlag.store(&page.StopRequested);
        RunHeadlessPartitionSearch(ntfs, page, kind == SearchKind::ExFat);
        StopFlag.store(nullptr);
        progress.Finish();
        if (Interrupted.load())
            return ExitInterrupted;
        const int count = PartitionRecordCount;
        for (int k = 1; k <= count; ++k) {
            const PartitionRecord *r = FoundPartition(k);
            if (!r || (kind == SearchKind::ExFat && FileSystemKindOf(r->FileSystemName()) != FileSystemKind::ExFat))
                continue;
            ++number;
            if (each)
                each(number, r->firstSector, r->endSector > r->firstSector ? r->endSector - r->firstSector : 0,
                     ntfs ? QStringLiteral("NTFS") : r->FileSystemName());
            if (number == select) {
                HeadlessAnalysisPage second;
                StopFlag.store(&second.StopRequested);
                RunHeadlessPartitionPass(k, ntfs, second);
                StopFlag.store(nullptr);
                return Interrupted.load() ? ExitInterrupted : -1;
            }
        }
    }
    // The searched range as the last search left it selected.
    const uint64_t first = SourceSelection.PartitionStartLba, end = SourceSelection.PartitionLastLba;
    ++number;
    if (each)
        each(number, first, end > first ? end - first : 0, QString::fromLatin1(kFilesByContentEntry));
    if (number == select) {
        ProgressLine progress;
        HeadlessAnalysisPage content;
        const uint64_t total = (end > first ? end - first : 0) * uint64_t(SourceSelection.SectorSize);
        content.onProgress = [&progress, total](int percent) { progress.Update(percent, total); };
        StopFlag.store(&content.StopRequested);
        RunHeadlessFilesByContent(content);
        StopFlag.store(nullptr);
        progress.Finish();
        return Interrupted.load() ? ExitInterrupted : -1;
    }
    if (select > 0) {
        Message(QStringLiteral("%1: the partition search found no file system %2").arg(source).arg(select));
        return ExitUsage;
    }
    return -1;
}

// The scan (or the log) of the list and recover commands; an exit code, or -1 to go on.
int Analyse(const QCommandLineParser &p, const QString &source)
{
    if (!ApplyRetry(p))
        return Usage(QStringLiteral("--retry takes a number from 0 to 1000"), QString());
    if (!SelectSource(source))
        return ExitUsage;
    ProgressLine progress;
    if (p.isSet(kPartition)) {
        bool ok = false;
        const int n = p.value(kPartition).toInt(&ok);
        std::vector<SearchKind> kinds;
        if (!ok || n < 1)
            return Usage(QStringLiteral("--partition takes a number from 1"), QString());
        if (!SearchKinds(p, &kinds))
            return Usage(QStringLiteral("--fs takes fat, ntfs or exfat"), QString());
        const int code = PartitionSearch(source, SectorRange(), kinds, n, {});
        if (code >= 0)
            return code;
    } else if (p.isSet(kLog)) {
        QString error;
        if (!LoadHeadlessLog(p.value(kLog), source, &error)) {
            Message(error);
            return ExitUsage;
        }
    } else {
        HeadlessAnalysisPage page;
        const uint64_t total = uint64_t(SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba) *
                               uint64_t(SourceSelection.SectorSize);
        page.onProgress = [&progress, total](int percent) { progress.Update(percent, total); };
        StopFlag.store(&page.StopRequested);
        QString error;
        const bool ok = RunHeadlessScan(p.isSet(kFormatted) ? HeadlessScan::Formatted : HeadlessScan::Deleted, page,
                                        &error);
        StopFlag.store(nullptr);
        progress.Finish();
        if (Interrupted.load())
            return ExitInterrupted;
        if (!ok) {
            Message(QStringLiteral("%1: %2").arg(source, error));
            return ExitUsage;
        }
        if (const QString warning = FileSystemGeometryWarning(); !warning.isEmpty())
            Message(QStringLiteral("%1: %2").arg(source, warning));
        if (const QString unread = UnreadFoldersText(); !unread.isEmpty())
            Message(QStringLiteral("%1: %2").arg(source, unread));
        if (FolderRecordCount() == 0 && FileRecordCount() == 0 && BootSectorFileSystem().isEmpty() &&
            !p.isSet(kFormatted)) {
            Message(QStringLiteral("%1: no FAT, exFAT or NTFS volume found").arg(source));
            return ExitUsage;
        }
    }
    if (p.isSet(kSaveLog)) {
        QString error;
        if (!SaveHeadlessLog(QFileInfo(p.value(kSaveLog)).absoluteFilePath(), &error)) {
            Message(error);
            return ExitFailed;
        }
    }
    return -1;
}

int ListCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("An image file, a block device, a disk image folder, a virtual disk file, or disk:<file>:<n>."));
    const QCommandLineOption deleted{{QStringLiteral("d"), QStringLiteral("deleted")},
                                     QStringLiteral("Only the deleted folders and files.")};
    p.addOptions({deleted, kFormatted, kPartition, kFs, kLog, kSaveLog, kRetry});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("list"), QStringLiteral("[options] SOURCE"), 1, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    if ((code = Analyse(p, source)) >= 0)
        return code;
    const bool json = p.isSet(QStringLiteral("json"));
    const bool onlyDeleted = p.isSet(deleted);
    PrintFoundRecords(json, onlyDeleted);
    return UnreadFolderSectors.load() ? ExitFailed : ExitDone;
}

bool ParseDate(const QString &text, int32_t *d, int32_t *m, int32_t *y)
{
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (!date.isValid())
        return false;
    *d = date.day();
    *m = date.month();
    *y = date.year();
    return true;
}

int RecoverCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The source, as for list."));
    p.addPositionalArgument(QStringLiteral("DEST"), QStringLiteral("The folder to save into (not on the source)."));
    const QCommandLineOption deletedOnly{QStringLiteral("deleted-only"), QStringLiteral("Save only deleted files.")};
    const QCommandLineOption include{{QStringLiteral("i"), QStringLiteral("include")},
                                     QStringLiteral("Save only files whose name matches GLOB (repeatable)."),
                                     QStringLiteral("GLOB")};
    const QCommandLineOption exclude{{QStringLiteral("x"), QStringLiteral("exclude")},
                                     QStringLiteral("Leave out files whose name matches GLOB (repeatable)."),
                                     QStringLiteral("GLOB")};
    const QCommandLineOption since{QStringLiteral("since"), QStringLiteral("Modified on or after DATE (YYYY-MM-DD)."),
                                   QStringLiteral("DATE")};
    const QCommandLineOption until{QStringLiteral("until"), QStringLiteral("Modified on or before DATE (YYYY-MM-DD)."),
                                   QStringLiteral("DATE")};
    const QCommandLineOption minSize{QStringLiteral("min-size"), QStringLiteral("Files of at least N bytes."),
                                     QStringLiteral("N")};
    const QCommandLineOption maxSize{QStringLiteral("max-size"), QStringLiteral("Files of at most N bytes."),
                                     QStringLiteral("N")};
    const QCommandLineOption onExists{QStringLiteral("on-exists"),
                                      QStringLiteral("An existing target: ask (on a terminal), skip, rename or "
                                                     "overwrite. Default: ask on a terminal, else skip."),
                                      QStringLiteral("ACTION")};
    p.addOptions({kFormatted, deletedOnly, include, exclude, since, until, minSize, maxSize, onExists, kPartition, kFs, kLog,
                  kSaveLog, kRetry});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("recover"), QStringLiteral("[options] SOURCE DEST"), 2, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    const QString typed = QFileInfo(p.positionalArguments().at(1)).absoluteFilePath();
    const bool json = p.isSet(QStringLiteral("json"));

    // Options first: a usage error scans nothing.
    const bool terminal = isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
    QString exists = p.value(onExists);
    if (exists.isEmpty())
        exists = terminal ? QStringLiteral("ask") : QStringLiteral("skip");
    if (exists != QLatin1String("ask") && exists != QLatin1String("skip") && exists != QLatin1String("rename") &&
        exists != QLatin1String("overwrite"))
        return Usage(QStringLiteral("--on-exists takes ask, skip, rename or overwrite"), QStringLiteral("recover"));
    if (exists == QLatin1String("ask") && !terminal)
        return Usage(QStringLiteral("--on-exists ask needs a terminal"), QStringLiteral("recover"));
    RecoveryFilter = RecoveryFilterState();
    RecoveryFilter.DeletedFilter = p.isSet(deletedOnly) ? 2 : 0;
    if (p.isSet(since) || p.isSet(until)) {
        int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[DateModified];
        r[FromDay] = 1, r[FromMonth] = 1, r[FromYear] = 1601;
        r[ToDay] = 31, r[ToMonth] = 12, r[ToYear] = 9999;
        if (p.isSet(since) && !ParseDate(p.value(since), &r[FromDay], &r[FromMonth], &r[FromYear]))
            return Usage(QStringLiteral("--since takes a date YYYY-MM-DD"), QStringLiteral("recover"));
        if (p.isSet(until) && !ParseDate(p.value(until), &r[ToDay], &r[ToMonth], &r[ToYear]))
            return Usage(QStringLiteral("--until takes a date YYYY-MM-DD"), QStringLiteral("recover"));
    }
    bool ok = true;
    const uint64_t least = p.isSet(minSize) ? p.value(minSize).toULongLong(&ok) : 0;
    if (!ok)
        return Usage(QStringLiteral("--min-size takes a number of bytes"), QStringLiteral("recover"));
    const uint64_t most = p.isSet(maxSize) ? p.value(maxSize).toULongLong(&ok) : UINT64_MAX;
    if (!ok)
        return Usage(QStringLiteral("--max-size takes a number of bytes"), QStringLiteral("recover"));
    auto globs = [](const QStringList &list) {
        std::vector<QRegularExpression> out;
        for (const QString &g : list)
            out.emplace_back(QRegularExpression::wildcardToRegularExpression(g),
                             QRegularExpression::CaseInsensitiveOption);
        return out;
    };
    const std::vector<QRegularExpression> includes = globs(p.values(include)), excludes = globs(p.values(exclude));

    if ((code = Analyse(p, source)) >= 0)
        return code;
    QString folder;
    const DestinationProblem problem = PrepareDestinationFolder(typed, &folder);
    if (problem != DestinationProblem::None) {
        Message(QStringLiteral("%1: %2").arg(typed, DestinationProblemText(problem)));
        return ExitUsage;
    }
    // The checked files: the filters the browser's check marks stand for.
    for (FileRecord &r : FileRecordList) {
        const QString name = r.name.Text();
        bool take = r.size >= least && r.size <= most;
        if (take && !includes.empty())
            take = std::any_of(includes.begin(), includes.end(), [&](const QRegularExpression &e) { return e.match(name).hasMatch(); });
        if (take)
            take = std::none_of(excludes.begin(), excludes.end(), [&](const QRegularExpression &e) { return e.match(name).hasMatch(); });
        r.selected.store(take ? 'y' : 'n');
    }
    const bool fileFilter = !includes.empty() || !excludes.empty() || p.isSet(minSize) || p.isSet(maxSize) ||
                            p.isSet(deletedOnly) || p.isSet(since) || p.isSet(until);
    const ResultsSelection selection = WholeResultsTree(FoundRootId(SourceSelection.FileSystem), fileFilter);
    ResetSavingRun();
    CopyErrorChoice.Clear();
    ConflictChoice = exists == QLatin1String("skip") ? 3 : exists == QLatin1String("overwrite") ? 2
                   : exists == QLatin1String("rename") ? 5 : 0;
    UiHooks().information = [](const QString &text) { Message(text); };
    SavingQuestionHooks().copyError = [](const QString &path) {
        Message(QStringLiteral("cannot save %1").arg(path));
        return int(CopyErrorSkip);
    };
    SavingQuestionHooks().overwrite = [](const QString &path) {
        std::fprintf(stderr, "\n%s exists. Overwrite? [y]es, [n]o, [r]ename, [A]ll yes, [N]one, [R]ename all: ",
                     qPrintable(path));
        char line[16] = {};
        if (!std::fgets(line, sizeof line, stdin))
            return 1;
        switch (line[0]) {
        case 'y': return 0;
        case 'A': return 2;
        case 'N': return 3;
        case 'r': return 4;
        case 'R': return 5;
        default: return 1;
        }
    };
    DiscardFilesCutByAbort.store(true);
    ProgressLine progress;
    HeadlessSavingSink sink;
    sink.onProgress = [&progress](int percent) {
        progress.Update(percent, SelectionCounters.ByteCount.load());
    };
    RunHeadlessSaving(selection, folder, &sink);
    progress.Finish();
    const uint32_t failed = SavingRun.failedFiles.load(), unreadable = SavingRun.unreadableFiles.load();
    const int files = SelectionCounters.FileCount.load();
    if (json) {
        JsonLine({{QStringLiteral("type"), QStringLiteral("summary")},
                  {QStringLiteral("selected"), files},
                  {QStringLiteral("failed"), qint64(failed)},
                  {QStringLiteral("unreadable"), qint64(unreadable)},
                  {QStringLiteral("bytes"), qint64(CopiedBytes.load())},
                  {QStringLiteral("destination"), folder}});
    } else {
        std::fprintf(stderr, "%d files selected, %u failed, %u with unreadable sectors, %llu bytes saved into %s\n",
                     files, failed, unreadable,
                     static_cast<unsigned long long>(CopiedBytes.load()), qPrintable(folder));
    }
    if (Interrupted.load())
        return ExitInterrupted;
    return failed || unreadable || SavingRun.notReached.load() || UnreadFolderSectors.load() ? ExitFailed : ExitDone;
}

int PartitionsCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("A whole disk: a block device, a disk image or a virtual disk file."));
    p.addOptions({kFs, kFrom, kTo, kRetry});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("partitions"), QStringLiteral("[options] SOURCE"), 1, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    std::vector<SearchKind> kinds;
    if (!SearchKinds(p, &kinds))
        return Usage(QStringLiteral("--fs takes fat, ntfs or exfat"), QStringLiteral("partitions"));
    SectorRange range;
    if (!ParseRange(p, &range))
        return Usage(QStringLiteral("--from and --to take sector numbers, --to above --from"), QStringLiteral("partitions"));
    if (!ApplyRetry(p))
        return Usage(QStringLiteral("--retry takes a number from 0 to 1000"), QStringLiteral("partitions"));
    if (!SelectSource(source))
        return ExitUsage;
    const bool json = p.isSet(QStringLiteral("json"));
    code = PartitionSearch(source, range, kinds, 0, [json](int n, uint64_t start, uint64_t sectors, const QString &fs) {
        if (json)
            JsonLine({{QStringLiteral("type"), QStringLiteral("partition")},
                      {QStringLiteral("number"), n},
                      {QStringLiteral("start"), qint64(start)},
                      {QStringLiteral("sectors"), qint64(sectors)},
                      {QStringLiteral("fs"), fs}});
        else
            std::printf("%3d  start %12llu  sectors %12llu  %s\n", n, static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(sectors), qPrintable(fs));
    });
    std::fflush(stdout);
    return code >= 0 ? code : ExitDone;
}

// Whether path names a block device (through links).
bool IsBlockDevice(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISBLK(st.st_mode);
}

int ImageCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The source, as for list."));
    p.addPositionalArgument(QStringLiteral("TARGET"),
                            QStringLiteral("A folder, or a path ending in .dmg, for the image set; or a disk, with "
                                           "--force-overwrite-disk."));
    const QCommandLineOption split{{QStringLiteral("s"), QStringLiteral("split")}, QStringLiteral("Split the image into chunks.")};
    const QCommandLineOption force{QStringLiteral("force-overwrite-disk"),
                                   QStringLiteral("Copy onto the disk TARGET, overwriting everything on it from its "
                                                  "first sector; DISK must name TARGET."),
                                   QStringLiteral("DISK")};
    p.addOptions({split, kFrom, kTo, force, kRetry});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("image"), QStringLiteral("[options] SOURCE TARGET"), 2, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    const QString target = p.positionalArguments().at(1);
    const QString typed = QFileInfo(target).absoluteFilePath();
    const QString image = QStringLiteral("image");
    if (!ApplyRetry(p))
        return Usage(QStringLiteral("--retry takes a number from 0 to 1000"), image);
    SectorRange range;
    if (!ParseRange(p, &range))
        return Usage(QStringLiteral("--from and --to take sector numbers, --to above --from"), image);
    // A disk is written only when the option names it.
    const bool disk = IsBlockDevice(target);
    if (disk && !p.isSet(force))
        return Usage(QStringLiteral("%1 is a disk: everything on it would be overwritten. To do so, add "
                                    "--force-overwrite-disk %1")
                         .arg(target),
                     image);
    if (p.isSet(force)) {
        const QString named = QFileInfo(p.value(force)).canonicalFilePath();
        if (!disk)
            return Usage(QStringLiteral("--force-overwrite-disk: %1 is not a disk").arg(target), image);
        if (named.isEmpty() || named != QFileInfo(target).canonicalFilePath())
            return Usage(QStringLiteral("--force-overwrite-disk must name the target disk %1").arg(target), image);
    }
    if (!SelectSource(source) || !SelectRange(range, source))
        return ExitUsage;
    ProgressLine progress;
    HeadlessAnalysisPage page;
    const uint64_t total = uint64_t(SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba) *
                           uint64_t(SourceSelection.SectorSize);
    page.onProgress = [&progress, total](int percent) { progress.Update(percent, total); };
    StopFlag.store(&page.StopRequested);
    QString message;
    const HeadlessImaging end = disk ? RunHeadlessDiskImaging(QFileInfo(target).canonicalFilePath(), page, &message)
                                     : RunHeadlessImaging(typed, p.isSet(split), page, &message);
    StopFlag.store(nullptr);
    progress.Finish();
    if (!message.isEmpty())
        Message(message);
    if (p.isSet(QStringLiteral("json")))
        JsonLine({{QStringLiteral("type"), QStringLiteral("summary")},
                  {QStringLiteral("done"), end == HeadlessImaging::Created},
                  {QStringLiteral("message"), message}});
    if (Interrupted.load())
        return ExitInterrupted;
    return end == HeadlessImaging::Created ? ExitDone : end == HeadlessImaging::Refused ? ExitUsage : ExitFailed;
}

int SourcesCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("DISK"), QStringLiteral("Disks or disk images to list instead of the machine's disks."),
                            QStringLiteral("[DISK...]"));
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!p.parse(args))
        return Usage(p.errorText(), QStringLiteral("sources"));
    if (p.isSet(QStringLiteral("help"))) {
        std::printf("Usage: norvane sources [options] [DISK...]\n\n%s",
                    qPrintable(p.helpText().section(QLatin1Char('\n'), 2)));
        return ExitDone;
    }
    const bool json = p.isSet(QStringLiteral("json"));
    const QStringList given = p.positionalArguments();
    const QStringList disks = given.isEmpty() ? WholeDiskDevices() : given;
    int code = ExitDone;
    for (int d = 0; d < disks.size(); ++d) {
        const QString disk = disks[d];
        uint64_t bytes = 0;
        uint32_t sectorSize = 512;
        if (!QueryDeviceSize(QFileInfo(disk).absoluteFilePath(), &bytes, &sectorSize) || !SelectSource(disk)) {
            Message(QStringLiteral("%1: cannot be read").arg(disk));
            code = ExitUsage;
            continue;
        }
        if (json)
            JsonLine({{QStringLiteral("type"), QStringLiteral("disk")},
                      {QStringLiteral("disk"), disk},
                      {QStringLiteral("bytes"), qint64(bytes)},
                      {QStringLiteral("sectorSize"), qint64(sectorSize)}});
        else
            std::printf("%s  %s  (%u-byte sectors)\n", qPrintable(disk), qPrintable(CapacityText(bytes)), sectorSize);
        ReadPartitionTable(0, 0, 0);
        const DiskPartitionSlot &slot = DiskPartitionTable[0];
        for (uint32_t i = 0; i < slot.PartitionCount && i < uint32_t(PartitionEntryCount); ++i) {
            const DiskPartitionEntry &e = slot.Partitions[i];
            const QString fs = i < uint32_t(MaxRecordedPartitions) ? slot.FileSystemNames[i] : QString();
            const uint64_t sectors = e.EndSector > e.StartSector ? e.EndSector - e.StartSector : 0;
            // The label the system gives the partition's device, else the one the volume holds.
            QString label = DeviceVolumeLabel(PartitionDeviceAt(disk, uint64_t(e.StartSector) * sectorSize / 512));
            if (label.isEmpty()) {
                SourceSelection.PartitionStartLba = e.StartSector;
                SourceSelection.PartitionLastLba = e.EndSector;
                SourceSelection.FileSystem = FileSystemKindOf(fs);
                label = ReadSelectedVolumeLabel();
            }
            if (json)
                JsonLine({{QStringLiteral("type"), QStringLiteral("partition")},
                          {QStringLiteral("disk"), disk},
                          {QStringLiteral("source"), QStringLiteral("disk:%1:%2").arg(disk).arg(i + 1)},
                          {QStringLiteral("start"), qint64(e.StartSector)},
                          {QStringLiteral("sectors"), qint64(sectors)},
                          {QStringLiteral("fs"), fs},
                          {QStringLiteral("label"), label}});
            else
                std::printf("  disk:%s:%u  start %llu  %s  %s  %s\n", qPrintable(disk), i + 1,
                            static_cast<unsigned long long>(e.StartSector),
                            qPrintable(CapacityText(sectors * sectorSize)), qPrintable(fs), qPrintable(label));
        }
    }
    if (given.isEmpty())
        for (const LogicalDrive &v : LogicalDrives()) {
            const QString label = DeviceVolumeLabel(v.device);
            if (json)
                JsonLine({{QStringLiteral("type"), QStringLiteral("volume")},
                          {QStringLiteral("device"), v.device},
                          {QStringLiteral("mountPoint"), v.mountPoint},
                          {QStringLiteral("fs"), v.fsType},
                          {QStringLiteral("label"), label}});
            else
                std::printf("%s  on %s  %s  %s\n", qPrintable(v.device), qPrintable(v.mountPoint), qPrintable(v.fsType),
                            qPrintable(label));
        }
    std::fflush(stdout);
    return code;
}

const char kTopHelp[] =
    "Usage: norvane COMMAND [options] ARGUMENTS\n"
    "\n"
    "Finds live, deleted and formatted files and folders on FAT, exFAT and NTFS volumes and saves\n"
    "them, without ever writing to the source.\n"
    "\n"
    "Commands:\n"
    "  sources [DISK...]     the disks, their partitions and the mounted volumes\n"
    "  list SOURCE           the folders and files the scan finds\n"
    "  recover SOURCE DEST   scans and saves the files found into DEST\n"
    "  partitions SOURCE     searches a disk for lost FAT, exFAT and NTFS file systems\n"
    "  image SOURCE TARGET   copies the source into an image set, or onto a disk\n"
    "\n"
    "SOURCE: an image file, a block device, a disk image folder, a virtual disk file, or\n"
    "disk:<file or device>:<n> (the n-th partition of a whole disk).\n"
    "\n"
    "Options:\n"
    "  -h, --help     this help; 'norvane COMMAND --help' for a command's options\n"
    "  -v, --version  the version\n"
    "\n"
    "Exit: 0 done, 1 some files failed, 2 usage error or unreadable source, 130 interrupted.\n";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("norvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NV_VERSION));
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    QStringList args = app.arguments();
    args.removeFirst();
    const QString command = args.value(0);
    if (command.isEmpty() || command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        std::fputs(kTopHelp, command.isEmpty() ? stderr : stdout);
        return command.isEmpty() ? ExitUsage : ExitDone;
    }
    if (command == QLatin1String("--version") || command == QLatin1String("-v")) {
        std::printf("norvane %s\n", NV_VERSION);
        return ExitDone;
    }
    if (command == QLatin1String("list"))
        return ListCommand(args);
    if (command == QLatin1String("recover"))
        return RecoverCommand(args);
    if (command == QLatin1String("partitions"))
        return PartitionsCommand(args);
    if (command == QLatin1String("image"))
        return ImageCommand(args);
    if (command == QLatin1String("sources"))
        return SourcesCommand(args);
    return Usage(QStringLiteral("unknown command: %1").arg(command), QString());
}
