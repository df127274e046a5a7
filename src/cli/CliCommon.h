// What the commands of norvane share: exit codes, messages, the interrupt flag, option parsing,
// and the scan (or log) that list and recover start from.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace cli {

enum ExitCode { ExitDone = 0, ExitFailed = 1, ExitUsage = 2, ExitInterrupted = 130 };

// Set by SIGINT and SIGTERM; StopFlag, when set, is the running worker's stop request.
extern std::atomic<int32_t> Interrupted;
extern std::atomic<std::atomic<int32_t> *> StopFlag;
extern "C" void OnInterrupt(int);
// SIGINT and SIGTERM delivered even when the parent blocked them (after the handlers are set).
void UnblockInterrupts();
// The signal that interrupted the run (SIGINT or SIGTERM), 0 for none.
extern std::atomic<int> InterruptSignal;

// A closed standard stream gets /dev/null (read only), so that no file the run opens takes its
// number and a write to a closed standard output still fails.
void GuardStandardStreams();
// The program's arguments (the program first). One that is not UTF-8 is taken as the bytes the
// shell gave: when it names an existing file or folder (or a name in an existing folder) it
// becomes "/proc/self/fd/N[/name]" of a descriptor kept open for the run; "disk:" and ":<n>"
// around it stay.
QStringList CommandArguments(int argc, char **argv);
// The end of a command: standard output flushed; a write that failed gives its reason and exit
// 1; a run interrupted by SIGTERM exits 128 + 15.
int FinishCommand(int code);

// A message on standard error ("norvane: " first); with --json also a JSON line on standard
// output: {"type": "error"} for Message, {"type": "notice"} for Notice.
void Message(const QString &text);
void Notice(const QString &text);
// Set from the command's --json.
extern std::atomic<bool> JsonMessages;
// A usage error: the message, then the hint.
int Usage(const QString &text, const QString &command);

void AddCommonOptions(QCommandLineParser &p);
// Parses the command's arguments (the command name first); on --help or --help-all prints it and exits.
// positional is the count of arguments it takes, -1 for any.
bool ParseCommand(QCommandLineParser &p, const QStringList &args, const QString &command, const QString &synopsis,
                  int positional, int *code);

// Selects the source's volume with fileSystem for a whole source; false with the message
// printed (exit 2).
bool SelectSource(const QString &source, const QString &fileSystem = QString());
// When source (not disk:) is a whole disk whose first partition opens, says so and how to name
// its partitions: true. The selection is then that partition's.
bool PartitionedDiskHint(const QString &source);

extern const QCommandLineOption kFormatted, kLog, kSaveLog, kPartition, kFs, kRetry, kFrom, kTo, kTypes;

// The kinds --types names chosen for the content pass (all without it); false with the usage
// error printed (exit 2) when a name is not one the pass knows, the known ones listed.
bool ChooseTypes(const QCommandLineParser &p, const QString &command);

// A sector range of the source, from --from and --to.
struct SectorRange {
    bool given = false;
    uint64_t from = 0, to = 0;  // to 0: the end of the source
};

bool ParseRange(const QCommandLineParser &p, SectorRange *range);
// Narrows the selected volume to the range (sectors counted from its start); false with the
// message printed when the range lies past its end.
bool SelectRange(const SectorRange &range, const QString &source);
// Bad sectors are skipped and counted; with --retry N each is read again N times first.
bool ApplyRetry(const QCommandLineParser &p);

// What the partition search looks for: the FAT search (which finds the exFAT volumes too), the
// NTFS search, or the search for exFAT volumes alone.
enum class SearchKind { Fat, Ntfs, ExFat };
bool SearchKinds(const QCommandLineParser &p, std::vector<SearchKind> *kinds);

// The partition search on the source (within range); each() gets every file system found,
// numbered from 1 across the kinds, then the list's last entry, the searched range itself
// ("Files by content"). With select > 0 that one is opened by its second pass (the entry by the
// content pass over the range) and the search ends. An exit code, or -1 when select was opened
// (or, without select, when the search ended).
int PartitionSearch(const QString &source, const SectorRange &range, const std::vector<SearchKind> &kinds, int select,
                    const std::function<void(int n, uint64_t start, uint64_t sectors, const QString &fs)> &each);

// The scan (or the log) of the list and recover commands; an exit code, or -1 to go on.
int Analyse(const QCommandLineParser &p, const QString &source);

int ListCommand(const QStringList &args);
int RecoverCommand(const QStringList &args);
int PartitionsCommand(const QStringList &args);
int ImageCommand(const QStringList &args);
int SourcesCommand(const QStringList &args);

} // namespace cli
