/*
 * Gives every found record an address, and serves three users with that list: the body-file
 * printer, the --id filter on the files to save, and cat. Carved files are addressed by their
 * first sector, NTFS records by their id, and others by their parent id and a running index within
 * that parent, folders counted first. Since the index comes from the walk order of
 * FolderRecordList and FileRecordList, an address names the same record only while those lists
 * come out in the same order.
 */
#include "cli/RecordAddress.h"
#include "cli/CliCommon.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"
#include "platform/SharedState.h"
#include "diskio/SectorReader.h"
#include "saving/Destination.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingWalk.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Days from 1970-01-01 to a calendar date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // The year is shifted to start in March, so the leap day falls at its end. Example: 1970-01-01
    // gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Floors the division for years before 0, so each era spans 400 years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

QString addressOf(const FileSystemRow &row, bool carved, uint32_t id, uint64_t recordSector, uint32_t parent, int index)
{
    // A carved file has no entry in a folder, so its sector stands for it: "s4096".
    if (carved)
        return QStringLiteral("s%1").arg(recordSector);
    if (row.saver == FileSaverKind::NtfsRecord)
        return QString::number(id);
    // Example: the sixth record under parent 2 is "2-5".
    return QStringLiteral("%1-%2").arg(parent).arg(index);
}

} // namespace

bool ShowRecordAddresses = false;

std::vector<AddressedRecord> AddressedRecords()
{
    const FileSystemRow &row = FileSystemRowOf(SourceSelection.FileSystem);
    const uint32_t root = FoundRootId(SourceSelection.FileSystem);
    const int16_t key = int16_t(WizardModes.CurrentPartitionKey);
    // operator[] starts a parent at 0 on its first use; the post-increment gives the first child
    // index 0.
    QHash<uint32_t, int> nextIndex;   // per folder: its records so far, folders first
    std::vector<AddressedRecord> out;
    for (const FolderRecord &f : FolderRecordList) {
        if (f.PartitionKey() != key)
            continue;
        AddressedRecord a;
        a.folder = &f;
        a.address = addressOf(row, false, f.Id(), 0, f.ParentId(), nextIndex[f.ParentId()]++);
        a.path = FoundFolderPath(f.ParentId(), root) + f.name.Text();
        a.deleted = f.deleted == 'y';
        out.push_back(std::move(a));
    }
    for (FileRecord &f : FileRecordList) {
        AddressedRecord a;
        a.file = &f;
        const bool carved = f.kind == kCarvedFileKind;
        // A carved file takes no index, so it does not shift the indices of the other records
        // under the same parent.
        a.address = addressOf(row, carved, f.Id(), f.recordSector, f.ParentId(), carved ? 0 : nextIndex[f.ParentId()]++);
        a.path = FoundFolderPath(f.ParentId(), root) + f.name.Text();
        a.deleted = f.deleted == 'y';
        out.push_back(std::move(a));
    }
    return out;
}

int64_t RecordUnixTime(const RecordTime &t)
{
    // An all-zero time is none, and prints as 0.
    if (t.low == 0 && t.high == 0)
        return 0;
    CivilTime c;
    bool utc = false;
    if (!FileSystemRowOf(SourceSelection.FileSystem).civilTime(t, &c, &utc))
        return 0;
    if (utc)
        return daysFromCivil(c.year, c.month, c.day) * 86400 + c.secondOfDay;
    std::tm tm{};
    tm.tm_year = int(c.year - 1900);
    tm.tm_mon = int(c.month) - 1;
    tm.tm_mday = int(c.day);
    tm.tm_hour = int(c.secondOfDay / 3600);
    tm.tm_min = int(c.secondOfDay / 60 % 60);
    tm.tm_sec = int(c.secondOfDay % 60);
    // -1 lets mktime choose daylight saving for that date; the local fields are read in the
    // process's time zone.
    tm.tm_isdst = -1;
    const std::time_t s = std::mktime(&tm);
    // A time mktime cannot express counts as none.
    return s == std::time_t(-1) ? 0 : int64_t(s);
}

void PrintBodyFile(bool onlyDeleted)
{
    for (const AddressedRecord &a : AddressedRecords()) {
        if (onlyDeleted && !a.deleted)
            continue;
        const RecordTimes &t = a.file ? a.file->times : a.folder->times;
        // The field separator and line breaks cannot stand in a field.
        QString name = QLatin1Char('/') + a.path;
        // "|" and control characters become "?", so one record stays one line of fields.
        for (QChar &ch : name)
            if (ch == QLatin1Char('|') || ch.unicode() < 0x20 || ch.unicode() == 0x7F)
                ch = QLatin1Char('?');
        if (a.deleted)
            name += QStringLiteral(" (deleted)");
        // MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime
        std::printf("0|%s|%s|%s|0|0|%llu|%lld|%lld|0|%lld\n", name.toUtf8().constData(), qPrintable(a.address),
                    a.file ? "r/rrwxrwxrwx" : "d/drwxrwxrwx", static_cast<unsigned long long>(a.file ? a.file->size : 0),
                    static_cast<long long>(RecordUnixTime(t.t3)), static_cast<long long>(RecordUnixTime(t.t1)),
                    static_cast<long long>(RecordUnixTime(t.t2)));
    }
    std::fflush(stdout);
}

bool CheckOnlyAddresses(const QStringList &addresses)
{
    QHash<QString, int> wanted;
    for (const QString &a : addresses)
        wanted.insert(a.trimmed(), 0);
    for (const AddressedRecord &a : AddressedRecords()) {
        // Folders are never matched, so an address that names only a folder is reported as naming
        // no file.
        if (!a.file)
            continue;
        const auto it = wanted.find(a.address);
        // With the other filters: only what they take too.
        a.file->selected.store(it != wanted.end() && a.file->selected.load() == 'y' ? 'y' : 'n');
        if (it != wanted.end())
            ++*it;
    }
    // The first address no file matched fails the whole set, before any saving.
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        if (it.value() == 0) {
            cli::Message(QStringLiteral("--id %1: no file has this address").arg(it.key()));
            return false;
        }
    return true;
}

namespace cli {

int CatCommand(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(QString());
    p.addHelpOption();
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The source, as for list."));
    p.addPositionalArgument(QStringLiteral("ADDRESS"), QStringLiteral("The address of a file, as list --json gives it."));
    p.addOptions({kFormatted, kPartition, kFs, kFrom, kTo, kLog, kSaveLog, kRetry});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("cat"), QStringLiteral("[options] SOURCE ADDRESS"), 2, &code))
        return code;
    const QString source = p.positionalArguments().at(0), address = p.positionalArguments().at(1).trimmed();
    // Analyse returns a value of 0 or more when the command ends there, with that exit code.
    if ((code = Analyse(p, source)) >= 0)
        return code;
    FileRecord *file = nullptr;
    int found = 0;
    bool folder = false;
    for (const AddressedRecord &a : AddressedRecords())
        if (a.address == address) {
            ++found;
            folder = a.folder != nullptr;
            file = a.file;
        }
    // Exactly one record must match, and it must be a file; several records with one address are
    // refused.
    if (found != 1 || folder) {
        Message(found == 0 ? QStringLiteral("%1: no file has the address %2").arg(source, address)
                : folder   ? QStringLiteral("%1: %2 is a folder").arg(source, address)
                           : QStringLiteral("%1: %2 records have the address %3").arg(source).arg(found).arg(address));
        return ExitUsage;
    }
    // The file is saved by the extractor the saving walk uses into a folder of our own, then
    // copied to standard output.
    QTemporaryDir temp;
    // A temporary folder on the source is refused, so the extract writes nothing there.
    if (!temp.isValid() || DestinationOnSource(temp.path())) {
        Message(QStringLiteral("%1: no temporary folder off the source").arg(temp.path()));
        return ExitFailed;
    }
    // The tally difference counts only the sectors left unread during this extract.
    const uint64_t unreadBefore = UnreadSectorTally();
    const ExtractResult r = ExtractFoundFile(temp.path(), *file);
    const uint64_t unread = UnreadSectorTally() - unreadBefore;
    QFile saved(r.path);
    if (r.failed || r.path.isEmpty() || !saved.open(QIODevice::ReadOnly)) {
        Message(QStringLiteral("%1: the file %2 could not be read").arg(source, address));
        return ExitFailed;
    }
    std::vector<char> block(1 << 20);
    bool written = true;
    // Copies in 1 MiB blocks until a read gives nothing or fails.
    for (;;) {
        const qint64 n = saved.read(block.data(), qint64(block.size()));
        if (n <= 0)
            break;
        if (std::fwrite(block.data(), 1, size_t(n), stdout) != size_t(n)) {
            written = false;
            break;
        }
    }
    if (std::fflush(stdout) != 0)
        written = false;
    if (!written) {
        Message(QStringLiteral("standard output: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return ExitFailed;
    }
    // The bytes are already on standard output; the failure exit and message tell that some of
    // them may be wrong.
    if (unread > 0 || r.unreadable) {
        Message(QStringLiteral("%1: %2 sectors could not be read: the bytes written for them may not be the file's").arg(address).arg(unread));
        return ExitFailed;
    }
    return ExitDone;
}

} // namespace cli
