// norvane list and norvane recover: the scan, then the listing or the saving walk.
#include "cli/CliCommon.h"
#include "cli/ImageCommand.h"

#include "cli/ListingOutput.h"
#include "diskio/SectorReader.h"
#include "cli/ProgressLine.h"
#include "cli/RecordAddress.h"
#include "engine/AnalysisProgress.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "engine/carve/CarveScan.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Destination.h"
#include "saving/Filter.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

namespace cli {

// Options and the map are checked before Analyse scans, so a usage error costs no scan.
int ListCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("An image file, a block device, a disk image folder, a virtual disk file, or disk:<file>:<n>."));
    const QCommandLineOption deleted{{QStringLiteral("d"), QStringLiteral("deleted")},
                                     QStringLiteral("Only the deleted folders and files.")};
    const QCommandLineOption body{QStringLiteral("body"), QStringLiteral("The body-file format mactime reads.")};
    const QCommandLineOption address{QStringLiteral("address"), QStringLiteral("Each line begins with the record's address.")};
    const QCommandLineOption damaged{QStringLiteral("damaged"),
                                     QStringLiteral("Only the folders and files with data in sectors the source's map does not mark copied.")};
    p.addOptions({deleted, kFormatted, kPartition, kFs, kFrom, kTo, kLog, kSaveLog, kRetry, kSourceMap, kTypes, body, address,
                  damaged});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("list"), QStringLiteral("[options] SOURCE"), 1, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    if (!UseSourceMap(p))
        return ExitUsage;
    // --body prints no unreadable column, so --damaged is refused with it.
    if (p.isSet(damaged) && p.isSet(body))
        return Usage(QStringLiteral("--damaged is not for --body"), QStringLiteral("list"));
    if (!ChooseTypes(p, QStringLiteral("list")))
        return ExitUsage;
    if ((code = Analyse(p, source)) >= 0)
        return code;
    // Checked after Analyse, because the map in use may be one beside the image rather than --map.
    if (p.isSet(damaged) && SourceMapFile().isEmpty())
        return Usage(QStringLiteral("--damaged needs a map of the source (--map FILE, or one beside the image)"),
                     QStringLiteral("list"));
    const bool json = p.isSet(QStringLiteral("json"));
    const bool onlyDeleted = p.isSet(deleted);
    // Global read by PrintFoundRecords for the text form.
    ShowRecordAddresses = p.isSet(address);
    if (p.isSet(body))
        PrintBodyFile(onlyDeleted);
    else
        PrintFoundRecords(json, onlyDeleted, p.isSet(damaged));
    // The listing is printed even when folder sectors went unread, but the exit code reports it.
    return UnreadFolderSectors.load() ? ExitFailed : ExitDone;
}

namespace {

bool ParseDate(const QString &text, int32_t *d, int32_t *m, int32_t *y)
{
    // The filter takes whole days: a date alone, in the one form.
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    // Exact digits only: "2020-7-1" and any time part are refused.
    if (!form.match(text).hasMatch())
        return false;
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    // QDate refuses dates such as "2021-02-30" that pass the pattern.
    if (!date.isValid())
        return false;
    *d = date.day();
    *m = date.month();
    *y = date.year();
    return true;
}

// A size: a number of bytes, or of K, M, G or T (1024 bytes and its powers; "B" or "iB" may follow).
uint64_t ParseSize(const QString &text, bool *ok)
{
    // Examples: "4K" gives 4096, "1GiB" gives 1 << 30, and "10kb" is taken too, case aside; "1.5M"
    // is refused.
    static const QRegularExpression form(QStringLiteral("^(\\d+)(?:([KMGT])(?:i?B)?)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(text);
    *ok = false;
    if (!m.hasMatch())
        return 0;
    bool digits = false;
    // toULongLong fails on more digits than 64 bits hold, which clears digits.
    const uint64_t n = m.captured(1).toULongLong(&digits);
    // K, M, G and T sit at index 0 to 3, so the shift is 10, 20, 30 or 40.
    const int shift = m.captured(2).isEmpty() ? 0 : 10 * int(1 + QStringLiteral("KMGT").indexOf(m.captured(2).toUpper()));
    // Refuses values that the shift would overflow: with T, UINT64_MAX >> 40 is 2^24 − 1, so
    // "16777216T" is refused.
    if (!digits || (shift && n > (UINT64_MAX >> shift)))
        return 0;
    *ok = true;
    return n << shift;
}

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why a folder could not be made at path: the error of its nearest existing part.
int FolderError(const QString &path)
{
    // Walks up from path until its parent is the nearest existing folder, so first is the first
    // part that had to be made: for /a/b/c with /a existing, first is /a/b.
    const QString nearest = NearestExistingFolder(path);
    QFileInfo first(path);
    // The second test stops at the file system root, whose parent is itself.
    while (first.absolutePath() != nearest && first.absolutePath() != first.absoluteFilePath())
        first = QFileInfo(first.absolutePath());
    // A file where a folder should be made.
    if (first.exists() && !first.isDir())
        return ENOTDIR;
    if (::access(QFile::encodeName(nearest).constData(), W_OK | X_OK) != 0)
        return errno;
    // Fallback when no specific cause is found.
    return EIO;
}

// A destination folder that takes no file (read only, no free block or entry, not writable):
// the error, else 0.
int TakesNoFile(const QString &folder)
{
    struct statvfs fs {};
    const QByteArray path = QFile::encodeName(folder);
    if (::statvfs(path.constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return EROFS;
        // f_files 0 means the file system gives no entry count, so free entries are checked only
        // when it does.
        if (fs.f_bavail == 0 || (fs.f_files != 0 && fs.f_favail == 0))
            return ENOSPC;
    }
    // Runs even when statvfs fails, so permissions are still checked.
    if (::access(path.constData(), W_OK | X_OK) != 0)
        return errno;
    return 0;
}

// A glob of --include or --exclude: one with a "/" is matched against the path below the
// volume's root ("*" and "?" within one name), one without against the name ("*" and "?" any
// character, "/" and "\" in names too).
struct Glob {
    QRegularExpression expression;
    bool path = false;
};

std::vector<Glob> Globs(const QStringList &list)
{
    std::vector<Glob> out;
    for (const QString &g : list) {
        Glob glob;
        glob.path = g.contains(QLatin1Char('/'));
        QString pattern;
        if (glob.path) {
            // A leading "/" is dropped, because paths are matched below the root without one; Qt's
            // wildcard conversion keeps "*" and "?" within one name.
            pattern = QRegularExpression::wildcardToRegularExpression(g.startsWith(QLatin1Char('/')) ? g.mid(1) : g);
        } else {
            for (qsizetype i = 0; i < g.size(); ++i) {
                const QChar c = g.at(i);
                // The search starts two past "[", so a "]" right after it belongs to the set:
                // "[]a]" is one set. A "[" with no closing "]" is matched literally.
                const qsizetype close = c == QLatin1Char('[') ? g.indexOf(QLatin1Char(']'), i + 2) : -1;
                if (c == QLatin1Char('*')) {
                    pattern += QLatin1String(".*");
                } else if (c == QLatin1Char('?')) {
                    pattern += QLatin1Char('.');
                } else if (close > 0) {
                    QString set = g.mid(i + 1, close - i - 1);
                    // A leading "!" negates the set, as "^" does in a regular expression.
                    if (set.startsWith(QLatin1Char('!')))
                        set[0] = QLatin1Char('^');
                    // Backslashes in a set are doubled so they match themselves.
                    pattern += QLatin1Char('[') + set.replace(QLatin1Char('\\'), QLatin1String("\\\\")) + QLatin1Char(']');
                    i = close;
                } else {
                    pattern += QRegularExpression::escape(QString(c));
                }
            }
            // Anchored: the whole name must match, so "*.jpg" matches "Photo.JPG" (case ignored),
            // but not "a.jpg.bak".
            pattern = QRegularExpression::anchoredPattern(pattern);
        }
        // With dot-all, "*" and "?" also match newlines inside names.
        glob.expression = QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                                          QRegularExpression::DotMatchesEverythingOption);
        out.push_back(std::move(glob));
    }
    return out;
}

} // namespace

int RecoverCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The source, as for list."));
    p.addPositionalArgument(QStringLiteral("DEST"), QStringLiteral("The folder to save into (not on the source)."));
    const QCommandLineOption deletedOnly{{QStringLiteral("d"), QStringLiteral("deleted"), QStringLiteral("deleted-only")},
                                         QStringLiteral("Save only deleted files.")};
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
    const QCommandLineOption minSize{QStringLiteral("min-size"),
                                     QStringLiteral("Files of at least SIZE bytes (K, M, G: 1024, 1024^2, 1024^3)."),
                                     QStringLiteral("SIZE")};
    const QCommandLineOption maxSize{QStringLiteral("max-size"),
                                     QStringLiteral("Files of at most SIZE bytes (K, M, G: 1024, 1024^2, 1024^3)."),
                                     QStringLiteral("SIZE")};
    const QCommandLineOption onExists{QStringLiteral("on-exists"),
                                      QStringLiteral("An existing target: ask (on a terminal), skip, rename or "
                                                     "overwrite. Default: ask on a terminal, else skip."),
                                      QStringLiteral("ACTION")};
    const QCommandLineOption ids{QStringLiteral("id"), QStringLiteral("Save only the file at ADDRESS, as list gives it (repeatable)."),
                                 QStringLiteral("ADDRESS")};
    p.addOptions({ids, kFormatted, deletedOnly, include, exclude, since, until, minSize, maxSize, onExists, kPartition, kFs, kFrom,
                  kTo, kLog, kSaveLog, kRetry, kSourceMap, kTypes});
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
    // Filter state from any earlier run is cleared before these options fill it in.
    RecoveryFilter = RecoveryFilterState();
    RecoveryFilter.DeletedFilter = p.isSet(deletedOnly) ? 2 : 0;
    if (p.isSet(since) || p.isSet(until)) {
        // Open ends by default, 1601-01-01 and 9999-12-31, so --since alone or --until alone
        // bounds one side only.
        int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[DateModified];
        r[FromDay] = 1, r[FromMonth] = 1, r[FromYear] = 1601;
        r[ToDay] = 31, r[ToMonth] = 12, r[ToYear] = 9999;
        if (p.isSet(since) && !ParseDate(p.value(since), &r[FromDay], &r[FromMonth], &r[FromYear]))
            return Usage(QStringLiteral("--since takes a date YYYY-MM-DD (for example 2020-07-01); times are not taken"),
                         QStringLiteral("recover"));
        if (p.isSet(until) && !ParseDate(p.value(until), &r[ToDay], &r[ToMonth], &r[ToYear]))
            return Usage(QStringLiteral("--until takes a date YYYY-MM-DD (for example 2020-07-01); times are not taken"),
                         QStringLiteral("recover"));
    }
    bool ok = true;
    // ok stays true for an absent option; the bounds default to 0 and UINT64_MAX, so every size
    // passes.
    const uint64_t least = p.isSet(minSize) ? ParseSize(p.value(minSize), &ok) : 0;
    if (!ok)
        return Usage(QStringLiteral("--min-size takes a number of bytes, or of K, M or G (1024, 1024^2, 1024^3 bytes)"),
                     QStringLiteral("recover"));
    const uint64_t most = p.isSet(maxSize) ? ParseSize(p.value(maxSize), &ok) : UINT64_MAX;
    if (!ok)
        return Usage(QStringLiteral("--max-size takes a number of bytes, or of K, M or G (1024, 1024^2, 1024^3 bytes)"),
                     QStringLiteral("recover"));
    const std::vector<Glob> includes = Globs(p.values(include)), excludes = Globs(p.values(exclude));
    if (!ChooseTypes(p, QStringLiteral("recover")))
        return ExitUsage;

    // The map is installed before Analyse selects the source.
    if (!UseSourceMap(p))
        return ExitUsage;
    if ((code = Analyse(p, source)) >= 0)
        return code;
    QString folder;
    // The destination is prepared only after the scan.
    const DestinationProblem problem = PrepareDestinationFolder(typed, &folder);
    if (problem == DestinationProblem::NotCreated) {
        Message(QStringLiteral("%1: cannot be made a folder to save into: %2").arg(typed, SystemReason(FolderError(typed))));
        return ExitUsage;
    }
    if (problem != DestinationProblem::None) {
        Message(QStringLiteral("%1: %2").arg(typed, DestinationProblemText(problem)));
        return ExitUsage;
    }
    // Checked before the walk, so a read-only or full destination fails at once rather than file
    // by file.
    if (const int error = TakesNoFile(folder)) {
        Message(QStringLiteral("%1: cannot save into it: %2").arg(folder, SystemReason(error)));
        return ExitUsage;
    }
    // The checked files: the filters the browser's check marks stand for.
    const uint32_t root = FoundRootId(SourceSelection.FileSystem);
    for (FileRecord &r : FileRecordList) {
        bool take = r.size >= least && r.size <= most;
        if (take && (!includes.empty() || !excludes.empty())) {
            const QString name = WholeCharacters(r.name.Text());
            const QString path = WholeCharacters(FoundFolderPath(r.ParentId(), root)) + name;
            const auto matches = [&](const Glob &g) { return g.expression.match(g.path ? path : name).hasMatch(); };
            if (!includes.empty())
                take = std::any_of(includes.begin(), includes.end(), matches);
            if (take)
                take = std::none_of(excludes.begin(), excludes.end(), matches);
        }
        r.selected.store(take ? 'y' : 'n');
    }
    // --id narrows the files checked above, never widens them.
    if (p.isSet(ids) && !CheckOnlyAddresses(p.values(ids)))
        return ExitUsage;
    // True when any option picks files, so the results tree is built from the checked files.
    const bool fileFilter = p.isSet(ids) || !includes.empty() || !excludes.empty() || p.isSet(minSize) || p.isSet(maxSize) ||
                            p.isSet(deletedOnly) || p.isSet(since) || p.isSet(until);
    const ResultsSelection selection = WholeResultsTree(FoundRootId(SourceSelection.FileSystem), fileFilter);
    ResetSavingRun();
    CopyErrorChoice.Clear();
    // The same codes the overwrite question returns for A, N and R, so skip, overwrite and rename
    // act as a standing answer for all; "ask" leaves 0.
    ConflictChoice = exists == QLatin1String("skip") ? 3 : exists == QLatin1String("overwrite") ? 2
                   : exists == QLatin1String("rename") ? 5 : 0;
    UiHooks().information = [](const QString &text) { Notice(text); };
    // The reason of the file being saved, when its save failed with one.
    static QString fileReason;
    fileReason.clear();
    SavingQuestionHooks().copyError = [folder](const QString &path) {
        const int error = LastCopyError();
        fileReason = error ? SystemReason(error) : QStringLiteral("its folder could not be made");
        Message(QStringLiteral("cannot save %1: %2").arg(path, fileReason));
        // A destination that takes no file more stops the run: read only, or full for two files in
        // a row with none saved between them (a large file that did not fit leaves room for others).
        static uint32_t fullAfterSaved = UINT32_MAX;
        const bool full = error == ENOSPC || error == EDQUOT;
        const bool fullAgain = full && fullAfterSaved == SavingRun.savedFiles.load();
        fullAfterSaved = full ? SavingRun.savedFiles.load() : UINT32_MAX;
        if (error == EROFS || fullAgain) {
            Message(QStringLiteral("%1: cannot save into it: %2; the run stops").arg(folder, SystemReason(error)));
            return int(CopyErrorAbort);
        }
        return int(CopyErrorSkip);
    };
    SavingQuestionHooks().overwrite = [](const QString &path) {
        std::fprintf(stderr, "\n%s exists. Overwrite? [y]es, [n]o, [r]ename, [A]ll yes, [N]one, [R]ename all: ",
                     qPrintable(path));
        char line[16] = {};
        // End of input or a read error answers as "no".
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
    // Time spent on questions is left out of the rate and the time left.
    progress.SetWaitedSeconds([] { return SavingQuestionSeconds.load(); });
    HeadlessSavingSink sink;
    sink.onProgress = [&progress](int percent) {
        // The percent refers to the selection's byte count.
        progress.Update(percent, SelectionCounters.ByteCount.load());
    };
    uint32_t skippedSoFar = 0;
    // A skip is told apart from other passed-over files by the skipped counter growing during this
    // file.
    const auto onFile = [json, root, &skippedSoFar](const FileRecord &file, const ExtractResult &r) {
        QString reason;
        std::swap(reason, fileReason);
        const uint32_t skipped = SavingRun.skippedFiles.load();
        const bool exists = skipped != skippedSoFar;
        skippedSoFar = skipped;
        // Text mode prints only the summary; a passed-over file that was not counted as skipped
        // prints nothing.
        if (!json || (r.passedOver && !exists))
            return;
        QString status = QStringLiteral("saved");
        if (r.passedOver) {
            status = QStringLiteral("skipped");
            reason = QStringLiteral("a file of that name was there before the save");
        } else if (r.failed) {
            status = QStringLiteral("failed");
            if (reason.isEmpty())
                reason = QStringLiteral("its data could not be found on the source");
        } else if (r.cancelled) {
            status = QStringLiteral("failed");
            reason = r.created ? QStringLiteral("stopped before its end; the part written was kept")
                               : QStringLiteral("stopped before its end; the part written was removed");
        } else if (r.unreadable) {
            status = QStringLiteral("damaged");
            reason = QStringLiteral("some of its sectors could not be read");
        }
        QJsonObject o{{QStringLiteral("type"), QStringLiteral("file")},
                      {QStringLiteral("source"), FoundFolderPath(file.ParentId(), root) + file.name.Text()},
                      {QStringLiteral("destination"), r.path},
                      {QStringLiteral("size"), qint64(file.size)},
                      {QStringLiteral("status"), status},
                      {QStringLiteral("bytes"), qint64(r.created && !r.failed ? r.written : 0)},
                      {QStringLiteral("unreadable_bytes"), qint64(r.unreadableBytes)}};
        if (!reason.isEmpty())
            o.insert(QStringLiteral("reason"), reason);
        JsonLine(o);
    };
    RunHeadlessSaving(selection, folder, &sink, onFile);
    // Clears the progress line before the summary is printed.
    progress.Finish();
    const uint32_t failed = SavingRun.failedFiles.load(), unreadable = SavingRun.unreadableFiles.load();
    const uint32_t saved = SavingRun.savedFiles.load(), skipped = SavingRun.skippedFiles.load();
    // Files cut off by the stop and files the walk never reached.
    const uint32_t stopped = SavingRun.cutFiles.load() + SavingRun.notReached.load();
    const uint64_t written = SavingRun.savedBytes.load();
    const int files = SelectionCounters.FileCount.load();
    if (json) {
        JsonLine({{QStringLiteral("type"), QStringLiteral("summary")},
                  {QStringLiteral("selected"), files},
                  {QStringLiteral("saved"), qint64(saved)},
                  {QStringLiteral("skipped"), qint64(skipped)},
                  {QStringLiteral("skipped_bytes"), qint64(SavingRun.skippedBytes.load())},
                  {QStringLiteral("failed"), qint64(failed)},
                  {QStringLiteral("unreadable"), qint64(unreadable)},
                  {QStringLiteral("not_saved_after_stop"), qint64(stopped)},
                  {QStringLiteral("bytes"), qint64(written)},
                  {QStringLiteral("destination"), folder}});
    } else {
        std::fprintf(stderr, "%d files selected, %u failed, %u with unreadable sectors, %u saved, %u skipped, ",
                     files, failed, unreadable, saved, skipped);
        if (stopped)
            std::fprintf(stderr, "%u not saved after the stop, ", stopped);
        std::fprintf(stderr, "%llu bytes saved into %s\n", static_cast<unsigned long long>(written), qPrintable(folder));
    }
    // An interruption takes precedence over the failure counts.
    if (Interrupted.load())
        return ExitInterrupted;
    return failed || unreadable || stopped || UnreadFolderSectors.load() ? ExitFailed : ExitDone;
}

} // namespace cli
