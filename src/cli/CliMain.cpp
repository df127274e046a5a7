// norvane: the command-line front-end over the widget-free core. Every command calls the same
// core code the pages call: the scans, the recovery filter, the saving walk, the analysis log.
#include "cli/CliCommon.h"
#include "cli/RecordAddress.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>

using namespace cli;

namespace {

// Printed to standard output when help is asked for, and to standard error when no command is
// given.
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
    "  cat SOURCE ADDRESS    writes the bytes of the file at ADDRESS to standard output\n"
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

namespace {
// Sets up the Qt application and the interrupt handlers, then dispatches on the first argument
// after the program name; each command parses its own remaining options.
int Run(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("norvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NV_VERSION));
    // Without SA_RESTART: a system call that waits is interrupted rather than resumed.
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGTERM, &interrupt, nullptr);
    // Unblocked only now: a signal pending while blocked then reaches OnInterrupt instead of the
    // default action, which would end the process.
    UnblockInterrupts();
    QStringList args = CommandArguments(argc, argv);
    // Drops the program name, so args starts with the command name, as ParseCommand expects.
    args.removeFirst();
    // value(0) gives an empty string when there are no arguments, so a bare "norvane" takes the
    // usage branch below.
    const QString command = args.value(0);
    if (command.isEmpty() || command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        std::fputs(kTopHelp, command.isEmpty() ? stderr : stdout);
        // No command is a usage error (2); an explicit help request succeeds (0).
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
    if (command == QLatin1String("cat"))
        return CatCommand(args);
    // An empty command name is passed on as the hint, since no command was recognised.
    return Usage(QStringLiteral("unknown command: %1").arg(command), QString());
}
} // namespace

int main(int argc, char **argv)
{
    // Runs before anything opens a file, so descriptors 0 to 2 are filled before any file the run
    // opens could take them.
    GuardStandardStreams();
    // FinishCommand can change Run's code: a failed write to standard output gives 1, and a
    // SIGTERM gives 128 + 15.
    return FinishCommand(Run(argc, argv));
}
