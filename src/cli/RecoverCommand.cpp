// norvane list and norvane recover: the scan, then the listing or the saving walk.
#include "cli/CliCommon.h"
#include "cli/ImageCommand.h"

#include "cli/ListingOutput.h"
#include "cli/ProgressLine.h"
#include "cli/RecordAddress.h"
#include "engine/AnalysisProgress.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Destination.h"
#include "saving/Filter.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"

#include <QDate>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace cli {

int ListCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("An image file, a block device, a disk image folder, a virtual disk file, or disk:<file>:<n>."));
    const QCommandLineOption deleted{{QStringLiteral("d"), QStringLiteral("deleted")},
                                     QStringLiteral("Only the deleted folders and files.")};
    const QCommandLineOption body{QStringLiteral("body"), QStringLiteral("The body-file format mactime reads.")};
    const QCommandLineOption address{QStringLiteral("address"), QStringLiteral("Each line begins with the record's address.")};
    p.addOptions({deleted, kFormatted, kPartition, kFs, kFrom, kTo, kLog, kSaveLog, kRetry, kSourceMap, body, address});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("list"), QStringLiteral("[options] SOURCE"), 1, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    if (!UseSourceMap(p))
        return ExitUsage;
    if ((code = Analyse(p, source)) >= 0)
        return code;
    const bool json = p.isSet(QStringLiteral("json"));
    const bool onlyDeleted = p.isSet(deleted);
    ShowRecordAddresses = p.isSet(address);
    if (p.isSet(body))
        PrintBodyFile(onlyDeleted);
    else
        PrintFoundRecords(json, onlyDeleted);
    return UnreadFolderSectors.load() ? ExitFailed : ExitDone;
}

namespace {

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

} // namespace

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
    const QCommandLineOption ids{QStringLiteral("id"), QStringLiteral("Save only the file at ADDRESS, as list gives it (repeatable)."),
                                 QStringLiteral("ADDRESS")};
    p.addOptions({ids, kFormatted, deletedOnly, include, exclude, since, until, minSize, maxSize, onExists, kPartition, kFs, kFrom,
                  kTo, kLog, kSaveLog, kRetry, kSourceMap});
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

    if (!UseSourceMap(p))
        return ExitUsage;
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
    if (p.isSet(ids) && !CheckOnlyAddresses(p.values(ids)))
        return ExitUsage;
    const bool fileFilter = p.isSet(ids) || !includes.empty() || !excludes.empty() || p.isSet(minSize) || p.isSet(maxSize) ||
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

} // namespace cli
