#include "cli/ListingOutput.h"
#include "cli/RecordAddress.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"

#include <QJsonDocument>
#include <cstdio>

void JsonLine(const QJsonObject &object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
}

QString RecordTimeText(const RecordTime &t, FileSystemKind kind)
{
    if (t.low == 0 && t.high == 0)
        return QString();
    CivilTime c;
    bool utc = false;
    if (!FileSystemRowOf(kind).civilTime(t, &c, &utc))
        return QString();
    const unsigned s = c.secondOfDay;
    return QString::asprintf("%04lld-%02u-%02uT%02u:%02u:%02u%s", static_cast<long long>(c.year), c.month, c.day,
                             s / 3600, s / 60 % 60, s % 60, utc ? "Z" : "");
}

void PrintFoundRecords(bool json, bool onlyDeleted)
{
    const FileSystemKind kind = SourceSelection.FileSystem;
    const uint32_t root = FoundRootId(SourceSelection.FileSystem);
    const int16_t key = int16_t(WizardModes.CurrentPartitionKey);
    const std::vector<AddressedRecord> addressed = AddressedRecords();
    size_t next = 0;
    auto emit = [&](bool folder, const QString &path, bool isDeleted, uint64_t size, const RecordTimes &t) {
        const QString address = next < addressed.size() ? addressed[next++].address : QString();
        if (onlyDeleted && !isDeleted)
            return;
        if (json) {
            QJsonObject o{{QStringLiteral("type"), folder ? QStringLiteral("folder") : QStringLiteral("file")},
                          {QStringLiteral("path"), path},
                          {QStringLiteral("deleted"), isDeleted},
                          {QStringLiteral("address"), address}};
            if (!folder)
                o.insert(QStringLiteral("size"), qint64(size));
            const QString m = RecordTimeText(t.t1, kind), c = RecordTimeText(t.t2, kind), a = RecordTimeText(t.t3, kind);
            if (!m.isEmpty())
                o.insert(QStringLiteral("modified"), m);
            if (!c.isEmpty())
                o.insert(QStringLiteral("created"), c);
            if (!a.isEmpty())
                o.insert(QStringLiteral("accessed"), a);
            JsonLine(o);
        } else {
            if (ShowRecordAddresses)
                std::printf("%-12s ", qPrintable(address));
            std::printf("%c %c %12s  %-19s  %s\n", folder ? 'd' : 'f', isDeleted ? '*' : ' ',
                        folder ? "" : qPrintable(QString::number(size)), qPrintable(RecordTimeText(t.t1, kind)),
                        qPrintable(path));
        }
    };
    for (const FolderRecord &f : FolderRecordList)
        if (f.PartitionKey() == key)
            emit(true, FoundFolderPath(f.ParentId(), root) + f.name.Text(), f.deleted == 'y', 0, f.times);
    for (const FileRecord &f : FileRecordList)
        emit(false, FoundFolderPath(f.ParentId(), root) + f.name.Text(), f.deleted == 'y', f.size, f.times);
    std::fflush(stdout);
}
