// What the commands of norvane share.
#include "cli/CliCommon.h"

#include "cli/ListingOutput.h"
#include "cli/ProgressLine.h"
#include "diskio/SourceName.h"
#include "engine/AnalysisProgress.h"
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/PartitionTable.h"
#include "engine/Records.h"
#include "engine/SourceVolume.h"
#include "engine/carve/CarveScan.h"
#include "engine/fat/FatPartitionScan.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

// Set to 1 by the first SIGINT or SIGTERM. Commands poll it between steps and after scans to end
// with ExitInterrupted.
std::atomic<int32_t> Interrupted{0};
// Points at the stop request of the page currently running, or holds null between runs. The signal
// handler stores 1 through it, so every run must reset it to null before its page is destroyed.
std::atomic<std::atomic<int32_t> *> StopFlag{nullptr};

// The first signal received, or 0. FinishCommand uses it to report a SIGTERM as the exit status.
std::atomic<int> InterruptSignal{0};

// The first SIGINT or SIGTERM asks for a clean stop; a second one, when something still waits,
// ends the program at once.
void OnInterrupt(int signal)
{
    int none = 0;
    // On failure compare_exchange_strong loads the stored first signal into none. A second signal
    // then exits at once with 128 plus the first signal, for example 130 after a first SIGINT.
    if (!InterruptSignal.compare_exchange_strong(none, signal))
        ::_exit(128 + none);
    // Beyond the global flag, the copy error choice is aborted, so a pending copy question ends as
    // well.
    Interrupted.store(1);
    CopyErrorChoice.Abort.store(1);
    if (std::atomic<int32_t> *stop = StopFlag.load())
        stop->store(1);
}

// Gives each closed standard descriptor /dev/null, so files the program opens later never take
// descriptors 0 to 2 and get written to by printf.
void GuardStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // open returns the lowest free descriptor, so when fd is the first closed one, null is
            // fd itself and stays open. Otherwise the descriptor is duplicated onto fd and the
            // extra one is closed.
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
}

namespace {
// A path of bytes that are not UTF-8, through a descriptor of the path (or of its folder).
QString ReachablePath(const QByteArray &path)
{
    // The O_PATH descriptor is left open for the process's lifetime, so the /proc/self/fd path
    // keeps naming the file however its bytes decode.
    int fd = ::open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd >= 0)
        return QStringLiteral("/proc/self/fd/%1").arg(fd);
    // A path that cannot be opened, for example a file still to be created, is reached through its
    // folder instead. The last name must survive a UTF-8 round trip to be appended.
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    if (QString::fromUtf8(name).toUtf8() != name)
        return QString();
    // No slash means the current folder, and a slash at 0 means the root. For example "/x/y" opens
    // "/x" and gives "/proc/self/fd/N/y".
    fd = ::open(slash < 0 ? "." : slash == 0 ? "/" : path.left(slash).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? QStringLiteral("/proc/self/fd/%1/").arg(fd) + QString::fromUtf8(name) : QString();
}
}

// Arguments whose bytes decode and re-encode as UTF-8 unchanged are passed on as text, as is
// argv[0]. Any other argument is replaced by a /proc/self/fd path to the same file, so Qt's
// strings can still reach it.
QStringList CommandArguments(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        const QString text = QString::fromUtf8(raw);
        if (i == 0 || text.toUtf8() == raw) {
            args << text;
            continue;
        }
        // disk:<file>:<n> keeps its frame around the file.
        QByteArray path = raw, before, after;
        // colon > 4 means there is a colon after the one in "disk:". For example "disk:/img\xff:2"
        // keeps "disk:" and ":2" and resolves "/img\xff". A "disk:" with no number resolves
        // everything after the prefix.
        if (raw.startsWith("disk:")) {
            const qsizetype colon = raw.lastIndexOf(':');
            before = "disk:";
            if (colon > 4) {
                path = raw.mid(5, colon - 5);
                after = raw.mid(colon);
            } else {
                path = raw.mid(5);
            }
        }
        // When no reachable path is found, the lossy text is used as it stands.
        const QString reachable = ReachablePath(path);
        args << (reachable.isEmpty() ? text : QString::fromUtf8(before) + reachable + QString::fromUtf8(after));
    }
    return args;
}

// Adjusts a command's exit code as it ends. A failed write to standard output turns success into
// ExitFailed but keeps any other failure code. An interrupt by SIGTERM becomes 128 + SIGTERM, 143
// on Linux.
int FinishCommand(int code)
{
    if (const int error = OutputError()) {
        Message(QStringLiteral("cannot write to standard output: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
        return code == ExitDone ? ExitFailed : code;
    }
    if (code == ExitInterrupted && InterruptSignal.load() == SIGTERM)
        return 128 + SIGTERM;
    return code;
}

std::atomic<bool> JsonMessages{false};

namespace {
void Tell(const QString &text, const char *type)
{
    // Checked once per process. On a terminal, "\r\033[K" first clears the line a progress display
    // may be occupying.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    std::fprintf(stderr, "%snorvane: %s\n", terminal ? "\r\033[K" : "", qPrintable(text));
    // With --json the same text also goes to standard output as a JSON object whose type is
    // "error" or "notice".
    if (JsonMessages.load())
        JsonLine({{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("message"), text}});
}
}

void Message(const QString &text)
{
    Tell(text, "error");
}

void Notice(const QString &text)
{
    Tell(text, "notice");
}

// Prints the message and a hint naming the command's help, for example "Try 'norvane list
// --help'.", and returns ExitUsage so callers can return it directly.
int Usage(const QString &text, const QString &command)
{
    Message(text);
    std::fprintf(stderr, "Try 'norvane %s--help'.\n", command.isEmpty() ? "" : qPrintable(command + QLatin1Char(' ')));
    return ExitUsage;
}

void AddCommonOptions(QCommandLineParser &p)
{
    p.setApplicationDescription(QString());
    p.addHelpOption();
    p.addOption({QStringLiteral("json"), QStringLiteral("One JSON object per line on standard output.")});
}

// Returns true when the command should run. Otherwise *code holds the exit code: ExitUsage after a
// parse error or a wrong count of positional arguments, and ExitDone after help was printed.
// positional below 0 accepts any count.
bool ParseCommand(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
                  int positional, int *code)
{
    // With ParseAsLongOptions, "-json" is read as "--json" rather than as the letters j, s, o and
    // n.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const bool parsed = p.parse(args);
    // JSON mode is set even when parsing fails, by scanning the raw arguments, so the usage error
    // itself comes out as JSON.
    JsonMessages.store(parsed ? p.optionNames().contains(QStringLiteral("json")) : args.contains(QStringLiteral("--json")));
    if (!parsed) {
        *code = Usage(p.errorText(), command);
        return false;
    }
    // The help text drops Qt's first two lines, its own usage line and the blank after it, and is
    // printed behind norvane's usage line with the synopsis.
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all"))) {
        // Qt's own options are none of norvane's: their line is left out.
        QStringList lines = p.helpText().section(QLatin1Char('\n'), 2).split(QLatin1Char('\n'));
        lines.removeIf([](const QString &line) { return line.trimmed().startsWith(QLatin1String("--help-all")); });
        std::printf("Usage: norvane %s %s\n\n%s", qPrintable(command), qPrintable(synopsis),
                    qPrintable(lines.join(QLatin1Char('\n'))));
        *code = ExitDone;
        return false;
    }
    if (positional >= 0 && p.positionalArguments().size() != positional) {
        *code = Usage(QStringLiteral("%1 takes %2 argument%3").arg(command).arg(positional).arg(positional == 1 ? "" : "s"),
                      command);
        return false;
    }
    return true;
}

// Selects source as the volume to work on, with fileSystem as a hint. A name whose file part does
// not exist is reported as missing before any open is tried. On another failure, the
// partitioned-disk hint replaces the open error when it applies.
bool SelectSource(const QString &source, const QString &fileSystem)
{
    SourceName parsed;
    if (ParseSourceName(source, parsed) && !QFileInfo::exists(parsed.file)) {
        Message(QStringLiteral("%1: no such file or device").arg(parsed.file));
        return false;
    }
    QString error;
    if (UseSourceVolume(source, fileSystem, &error))
        return true;
    if (!PartitionedDiskHint(source))
        Message(error);
    return false;
}

// Returns true, after printing advice, when source is a plain name whose partition 1 opens and
// whose sector 0 is not a volume boot sector. That is, it holds a partition table rather than one
// volume. Names already of the disk: form never get the hint.
bool PartitionedDiskHint(const QString &source)
{
    // A whole disk named as one volume: its first partition opens.
    QString none;
    if (source.startsWith(QLatin1String("disk:")) || !UseSourceVolume(QStringLiteral("disk:%1:1").arg(source), QString(), &none))
        return false;
    // A volume's own boot sector (a damaged one too) is no partition table.
    if (!BootSectorFileSystemAt(0).isEmpty())
        return false;
    Message(QStringLiteral("%1 is a partitioned disk: name one of its partitions as disk:%1:<n> ('norvane sources %1' lists "
                           "them)")
                .arg(source));
    return true;
}

// Removes SIGINT and SIGTERM from the blocked signal mask, so OnInterrupt can run when they
// arrive.
void UnblockInterrupts()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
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

const QCommandLineOption kTypes{QStringLiteral("types"),
                                QStringLiteral("Files by content: look only for these kinds (for example jpg,png,docx)."),
                                QStringLiteral("KINDS")};

// Sets the content kinds the carving pass looks for. Without --types, every bit of rows is set and
// every kind is chosen. A name the pass does not know, or a list that selects nothing such as
// "--types ,", prints the known kinds and returns false.
bool ChooseTypes(const QCommandLineParser &p, const QString &command)
{
    uint64_t rows = ~uint64_t(0);
    QString unknown;
    if (p.isSet(kTypes) &&
        (!CarveRowsNamed(p.value(kTypes).split(QLatin1Char(','), Qt::SkipEmptyParts), rows, unknown) || !rows)) {
        const QString known = CarveKindsKnown().join(QLatin1Char(','));
        // An empty unknown means the list named no kind at all, so the message explains the format
        // rather than naming a bad kind.
        Usage(unknown.isEmpty()
                  ? QStringLiteral("--types takes kinds separated by commas, of %1").arg(known)
                  : QStringLiteral("--types: %1 is not a kind the content pass knows; it knows %2").arg(unknown, known),
              command);
        return false;
    }
    ChooseCarveRows(rows);
    return true;
}

const QCommandLineOption kRetry{QStringLiteral("retry"),
                                QStringLiteral("Read a bad sector N more times before skipping it (default 0)."),
                                QStringLiteral("N")};

const QCommandLineOption kFrom{QStringLiteral("from"),
                               QStringLiteral("Start at sector SECTOR of the source (default 0)."),
                               QStringLiteral("SECTOR")};
const QCommandLineOption kTo{QStringLiteral("to"),
                             QStringLiteral("End before sector SECTOR of the source (default: its end)."),
                             QStringLiteral("SECTOR")};

// Fills range from --from and --to, where 0 for to means the end of the volume. It fails on text
// that is not a number, or when --to is given but not above --from, for example --from 100 --to
// 50.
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

// Narrows the selected volume to the given range, counted from the volume's own start. For
// example, start 2048 and last 6144 give 4096 sectors, and --from 100 --to 200 selects 2148 to
// 2248. A range reaching past the volume is refused and leaves the selection as it was.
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

// Accepts 0 to 1000 retries, default 0, and sets the headless bad-sector policy. A value out of
// range or not a number leaves the policy unchanged.
bool ApplyRetry(const QCommandLineParser &p)
{
    bool ok = true;
    const int retries = p.isSet(kRetry) ? p.value(kRetry).toInt(&ok) : 0;
    if (!ok || retries < 0 || retries > 1000)
        return false;
    UseHeadlessBadSectorPolicy(retries);
    return true;
}

// Without --fs the search covers FAT and NTFS, and exFAT is searched only when asked for. The name
// is matched without regard to case, and an unknown one returns false.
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

// Runs the partition search for each kind, numbering found file systems from 1 across all kinds
// and reporting each one to each. The files-by-content entry over the searched range comes last.
// For example, FAT finding 2 and NTFS finding 1 gives numbers 1 to 3, and 4 for the content entry.
// When select matches a number, that entry's pass runs and -1 is returned; select 0 only lists.
int PartitionSearch(const QString &source, const SectorRange &range, const std::vector<SearchKind> &kinds, int select,
                    const std::function<void(int n, uint64_t start, uint64_t sectors, const QString &fs)> &each)
{
    int number = 0;
    for (const SearchKind kind : kinds) {
        const bool ntfs = kind == SearchKind::Ntfs;
        // exFAT is searched with the FAT32 selection, and each kind reselects the source and range
        // from scratch.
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
            // In an exFAT search, records of other file systems are skipped and get no number. An
            // end at or before the start is reported as 0 sectors.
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
    // The content entry's number comes straight after the last file system found.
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
    // A select above every number is reported as a usage error, while 0 returns -1 after listing.
    if (select > 0) {
        Message(QStringLiteral("%1: the partition search found no file system %2").arg(source).arg(select));
        return ExitUsage;
    }
    return -1;
}

// Prepares the found lists for a command from a partition pass, a loaded log or a deleted or
// formatted scan, and optionally saves the log. It returns -1 when the command may go on, and
// otherwise the exit code to end with.
int Analyse(const QCommandLineParser &p, const QString &source)
{
    if (!ApplyRetry(p))
        return Usage(QStringLiteral("--retry takes a number from 0 to 1000"), QString());
    // The log's folder before the scan, not after it.
    if (p.isSet(kSaveLog)) {
        const QFileInfo log(p.value(kSaveLog));
        const QFileInfo folder(log.absolutePath());
        // The folder of the log is checked for existence, type and write and search access, and
        // the log itself must not be a folder. These checks happen before the scan, so a long scan
        // is not lost to a log that cannot be written.
        const int error = !folder.exists() ? ENOENT : !folder.isDir() ? ENOTDIR
                        : ::access(QFile::encodeName(folder.absoluteFilePath()).constData(), W_OK | X_OK) != 0 ? errno
                        : log.isDir() ? EISDIR : 0;
        if (error) {
            Message(QStringLiteral("%1: cannot write the analysis log: %2")
                        .arg(log.absoluteFilePath(), QString::fromLocal8Bit(std::strerror(error))));
            return ExitUsage;
        }
    }
    if (!SelectSource(source))
        return ExitUsage;
    ProgressLine progress;
    // The range of the partition search, as partitions takes it.
    SectorRange range;
    if (!ParseRange(p, &range))
        return Usage(QStringLiteral("--from and --to take sector numbers, --to above --from"), QString());
    // --from and --to only narrow the partition search, so without --partition they are refused.
    if (range.given && !p.isSet(kPartition))
        return Usage(QStringLiteral("--from and --to go with --partition"), QString());
    if (p.isSet(kPartition)) {
        bool ok = false;
        const int n = p.value(kPartition).toInt(&ok);
        std::vector<SearchKind> kinds;
        if (!ok || n < 1)
            return Usage(QStringLiteral("--partition takes a number from 1"), QString());
        if (!SearchKinds(p, &kinds))
            return Usage(QStringLiteral("--fs takes fat, ntfs or exfat"), QString());
        // PartitionSearch returns -1 once the chosen pass has run, and that falls through to
        // saving the log.
        const int code = PartitionSearch(source, range, kinds, n, {});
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
            if (!PartitionedDiskHint(source))
                Message(QStringLiteral("%1: %2").arg(source, error));
            return ExitUsage;
        }
        if (const QString warning = FileSystemGeometryWarning(); !warning.isEmpty())
            Message(QStringLiteral("%1: %2").arg(source, warning));
        if (const QString unread = UnreadFoldersText(); !unread.isEmpty())
            Message(QStringLiteral("%1: %2").arg(source, unread));
        // An ordinary scan that found no records and no boot sector means no volume. The formatted
        // scan is exempt, since it may legitimately find nothing.
        if (FolderRecordCount() == 0 && FileRecordCount() == 0 && BootSectorFileSystem().isEmpty() &&
            !p.isSet(kFormatted)) {
            if (!PartitionedDiskHint(source))
                Message(QStringLiteral("%1: no FAT, exFAT or NTFS volume found").arg(source));
            return ExitUsage;
        }
    }
    // Saving the log after the analysis is the only step here that ends in ExitFailed rather than
    // ExitUsage.
    if (p.isSet(kSaveLog)) {
        QString error;
        if (!SaveHeadlessLog(QFileInfo(p.value(kSaveLog)).absoluteFilePath(), &error)) {
            Message(error);
            return ExitFailed;
        }
    }
    return -1;
}

} // namespace cli
