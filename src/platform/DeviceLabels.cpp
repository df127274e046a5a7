/*
 * Looks up what the system keeps about block devices. One function finds a device's udev label by
 * matching canonical paths under /dev/disk/by-label; the other finds the partition of a disk that
 * starts at a given sector, read from sysfs. Both resolve links first, so a link to a device finds
 * the same entries. Both return empty when nothing matches.
 */
#include "platform/DeviceLabels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString DeviceVolumeLabel(const QString &device)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    // A path that does not exist has an empty canonical path; returning here keeps it from
    // matching a broken link, whose canonical path is also empty.
    if (target.isEmpty())
        return QString();
    const QDir dir(QStringLiteral("/dev/disk/by-label"));
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.canonicalFilePath() != target)
            continue;
        const QByteArray name = QFile::encodeName(entry.fileName());
        QByteArray decoded;
        for (qsizetype i = 0; i < name.size(); ++i) {
            // A "\xHH" escape needs four bytes, hence i + 3 < size; "My\x20Disk" decodes to "My
            // Disk", while a malformed "\xZZ" is copied as it is.
            if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
                bool ok = false;
                const int v = name.mid(i + 2, 2).toInt(&ok, 16);
                if (ok) {
                    decoded.append(char(v));
                    i += 3;
                    continue;
                }
            }
            decoded.append(name[i]);
        }
        return QString::fromUtf8(decoded);
    }
    return QString();
}

QString PartitionDeviceAt(const QString &disk, uint64_t startSector)
{
    // Links are resolved to the kernel name, such as sda, which names the folder under
    // /sys/class/block.
    const QString name = QFileInfo(QFileInfo(disk).canonicalFilePath()).fileName();
    if (name.isEmpty())
        return QString();
    const QDir dir(QStringLiteral("/sys/class/block/") + name);
    for (const QString &part : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Only subfolders holding a partition file are partitions; the disk's other subfolders are
        // skipped.
        if (!QFileInfo::exists(dir.filePath(part + QStringLiteral("/partition"))))
            continue;
        QFile start(dir.filePath(part + QStringLiteral("/start")));
        if (!start.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        // The start file holds the first sector as decimal text; a value that does not parse is
        // skipped.
        const uint64_t sector = start.read(32).trimmed().toULongLong(&ok);
        if (ok && sector == startSector)
            return QStringLiteral("/dev/") + part;
    }
    return QString();
}
