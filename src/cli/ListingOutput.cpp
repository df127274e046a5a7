/*
 * Turns the found folder and file records into standard output, as text lines or compact JSON
 * objects, all written through WriteOutput. WriteOutput stops writing after the first failure and
 * keeps its errno in a shared atomic, which OutputError reports. Names are made printable in two
 * ways: JSON strings have lone surrogates replaced by U+FFFD, and the text form escapes separators
 * and control characters. PrintFoundRecords walks folders, then files, in the same order as
 * AddressedRecords, so the n-th record it emits takes the n-th address.
 */
#include "cli/ListingOutput.h"
#include "cli/RecordAddress.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"
#include "diskio/SectorReader.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingWalk.h"

#include <QJsonDocument>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {
bool HasLoneSurrogate(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode()))
            ++i;
        else if (QChar::isSurrogate(u))
            return true;
    }
    return false;
}

}

QString WholeCharacters(const QString &text)
{
    // Strings with no lone unit are returned untouched, so the copy and the second scan happen
    // only when something must change.
    if (!HasLoneSurrogate(text))
        return text;
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = out.at(i).unicode();
        // Pairs are skipped the same way as in HasLoneSurrogate; each lone unit is replaced in
        // place, so the length does not change.
        if (QChar::isHighSurrogate(u) && i + 1 < out.size() && QChar::isLowSurrogate(out.at(i + 1).unicode()))
            ++i;
        else if (QChar::isSurrogate(u))
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

QString NameUtf16Hex(const QString &name)
{
    // An empty result tells the caller to add no field; a name of whole characters needs no hex
    // form.
    if (!HasLoneSurrogate(name))
        return QString();
    QString hex;
    hex.reserve(name.size() * 4);
    for (const QChar c : name)
        hex += QString::asprintf("%04x", unsigned(c.unicode()));
    return hex;
}

namespace {
// 0 while standard output has taken every write; otherwise the errno of the first failure, or EIO
// when the failing call set none.
std::atomic<int> outputError{0};
}

bool WriteOutput(const QByteArray &bytes)
{
    if (outputError.load())
        return false;
    // errno is cleared so that a value left by an earlier call is not taken as this write's error.
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size()) && !std::ferror(stdout))
        return true;
    outputError.store(errno ? errno : EIO);
    return false;
}

int OutputError()
{
    errno = 0;
    // The flush happens only while no error is recorded, so the first error is kept; bytes that
    // fail only at flush time are caught here.
    if (!outputError.load() && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        outputError.store(errno ? errno : EIO);
    return outputError.load();
}

void JsonLine(const QJsonObject &object)
{
    // A copy is made so the caller's object can be changed; any "schema" the caller set is
    // replaced. Only top-level string values are cleaned; nested arrays and objects are not
    // visited.
    QJsonObject whole = object;
    whole.insert(QStringLiteral("schema"), kJsonSchema);
    for (auto it = whole.begin(); it != whole.end(); ++it)
        if (it.value().isString())
            it.value() = WholeCharacters(it.value().toString());
    // The compact form holds no newline, so each object takes exactly one line; a failed write is
    // read later through OutputError.
    WriteOutput(QJsonDocument(whole).toJson(QJsonDocument::Compact) + '\n');
}

QString EscapedName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            out += name.mid(i, 2);
            ++i;
        } else if (u == u'\\' || u == u'/') {
            out += QLatin1Char('\\');
            out += QChar(u);
        } else if (u == u'\n') {
            out += QLatin1String("\\n");
        } else if (u == u'\t') {
            out += QLatin1String("\\t");
        } else if (u == u'\r') {
            out += QLatin1String("\\r");
        } else if (u < 0x20 || u == 0x7F) {
            out += QString::asprintf("\\x%02x", unsigned(u));
        } else if (QChar::isSurrogate(u)) {
            out += QString::asprintf("\\u%04x", unsigned(u));
        } else {
            out += QChar(u);
        }
    }
    return out;
}

QString RecordTimeText(const RecordTime &t, FileSystemKind kind)
{
    // An all-zero time means no time is stored, so the result is empty.
    if (t.low == 0 && t.high == 0)
        return QString();
    CivilTime c;
    bool utc = false;
    // The conversion belongs to the file system's row; when it fails, the result is empty as for
    // no time.
    if (!FileSystemRowOf(kind).civilTime(t, &c, &utc))
        return QString();
    const unsigned s = c.secondOfDay;
    // Example: secondOfDay 45296 gives 45296/3600 = 12, 45296/60 % 60 = 34 and 45296 % 60 = 56, so
    // the time reads "T12:34:56".
    return QString::asprintf("%04lld-%02u-%02uT%02u:%02u:%02u%s", static_cast<long long>(c.year), c.month, c.day,
                             s / 3600, s / 60 % 60, s % 60, utc ? "Z" : "");
}

void PrintFoundRecords(bool json, bool onlyDeleted, bool onlyDamaged)
{
    const FileSystemKind kind = SourceSelection.FileSystem;
    const uint32_t root = FoundRootId(SourceSelection.FileSystem);
    const int16_t key = int16_t(WizardModes.CurrentPartitionKey);
    const std::vector<AddressedRecord> addressed = AddressedRecords();
    // With a map, each file's bytes the map marks not copied.
    const bool mapped = !SourceMapFile().isEmpty();
    // The index into addressed; it advances once per emit call, in step with the order
    // AddressedRecords builds.
    size_t next = 0;
    auto emit = [&](bool folder, uint32_t parent, const QString &name, bool isDeleted, uint64_t size,
                    const RecordTimes &t, const FileRecord *file) {
        // The address is taken before the filters, so a record that is filtered out still uses up
        // its slot and the addresses stay aligned.
        const QString address = next < addressed.size() ? addressed[next++].address : QString();
        if (onlyDeleted && !isDeleted)
            return;
        // Only files with a map get a count; a folder passes nullptr, so its count is 0 and
        // --damaged leaves it out.
        const uint64_t unreadable = mapped && file ? MappedUnreadableBytes(*file) : 0;
        if (onlyDamaged && unreadable == 0)
            return;
        if (json) {
            QJsonObject o{{QStringLiteral("type"), folder ? QStringLiteral("folder") : QStringLiteral("file")},
                          {QStringLiteral("path"), FoundFolderPath(parent, root) + name},
                          {QStringLiteral("name"), name},
                          {QStringLiteral("deleted"), isDeleted},
                          {QStringLiteral("address"), address}};
            const QString units = NameUtf16Hex(name);
            if (!units.isEmpty())
                o.insert(QStringLiteral("name_utf16_hex"), units);
            if (!folder)
                o.insert(QStringLiteral("size"), qint64(size));
            if (mapped && !folder)
                o.insert(QStringLiteral("unreadable_bytes"), qint64(unreadable));
            if (file && file->contentUnverified)
                o.insert(QStringLiteral("content_unverified"), true);
            // A FAT entry holds the day of its last access, no time.
            QString a = RecordTimeText(t.t3, kind);
            // The DOS form keeps only "YYYY-MM-DD" of the access time.
            if (FileSystemRowOf(kind).times == RecordTimeForm::Dos)
                a = a.left(10);
            const QString m = RecordTimeText(t.t1, kind), c = RecordTimeText(t.t2, kind);
            if (!m.isEmpty())
                o.insert(QStringLiteral("modified"), m);
            if (!c.isEmpty())
                o.insert(QStringLiteral("created"), c);
            if (!a.isEmpty())
                o.insert(QStringLiteral("accessed"), a);
            JsonLine(o);
        } else {
            // Columns: an optional address padded to 12, then d or f, "*" for deleted, the size
            // right-aligned in 12 (blank for folders) and the modified time padded to 19. With a
            // map, "!" and the unreadable count follow, then the escaped path.
            WriteOutput((ShowRecordAddresses ? QString::asprintf("%-12s ", qPrintable(address)) : QString()).toUtf8() +
                        QString::asprintf("%c %c %12s  %-19s  ", folder ? 'd' : 'f', isDeleted ? '*' : ' ',
                                          folder ? "" : qPrintable(QString::number(size)),
                                          qPrintable(RecordTimeText(t.t1, kind)))
                            .toUtf8() +
                        (mapped ? QString::asprintf("%c %12s  ", unreadable ? '!' : ' ',
                                                    folder ? "" : qPrintable(QString::number(unreadable)))
                                      .toUtf8()
                                : QByteArray()) +
                        (FoundFolderPath(parent, root, EscapedName) + EscapedName(name)).toUtf8() + '\n');
        }
    };
    // Only folders of the current partition key are listed, while every file is; AddressedRecords
    // filters the same way, which keeps the addresses matched.
    for (const FolderRecord &f : FolderRecordList)
        if (f.PartitionKey() == key)
            emit(true, f.ParentId(), f.name.Text(), f.deleted == 'y', 0, f.times, nullptr);
    for (const FileRecord &f : FileRecordList)
        emit(false, f.ParentId(), f.name.Text(), f.deleted == 'y', f.size, f.times, &f);
    // Flushes and records any error; callers read it through OutputError.
    OutputError();
}
