/*
 * Maps the program's device names onto Linux devices. Physical drive numbers index the whole disks
 * listed from /sys/block in a fixed order. Drive letters go from C upward to the block devices
 * mounted according to /proc/self/mountinfo, sorted by device path. Overrides, kept under
 * mapMutex, replace either list entirely, and every change to them raises a generation counter.
 * LoopBackings separately reads loop devices and the identity of their backing files from a
 * sysfs-style folder.
 */
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {
std::mutex mapMutex;
QHash<QString, QString> physicalOverrides;
// Set by the first override of a PhysicalDrive name; other names can sit in physicalOverrides
// without setting it.
bool physicalOverridden = false;
QList<LogicalDrive> logicalOverrides;
bool logicalOverridden = false;
// Atomic, so DeviceMapGeneration reads it without the mutex; every change happens under the mutex.
std::atomic<uint64_t> mapGeneration{0};

QString readSysText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(f.readAll()).trimmed();
}

bool isWholeDiskName(const QString &name)
{
    // The anchored pattern admits only whole-disk names; partitions such as sda1, nvme0n1p1 or
    // mmcblk0p1 fail it.
    static const QRegularExpression re(
        QStringLiteral("^(sd[a-z]+|vd[a-z]+|xvd[a-z]+|hd[a-z]+|nvme\\d+n\\d+|mmcblk\\d+|loop\\d+)$"));
    if (!re.match(name).hasMatch())
        return false;
    // A loop device without a backing file is not in use and is left out.
    if (name.startsWith(QLatin1String("loop")))
        return !readSysText(QStringLiteral("/sys/block/%1/loop/backing_file").arg(name)).isEmpty();
    return true;
}

}

// The kernel's octal escapes in mountinfo fields ("\040" for a blank).
QString UnescapeMountField(const QByteArray &field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // An escape is a backslash and three octal digits, so "\040" becomes a blank; i + 3 < size
        // ensures all three digits are there.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int v = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromLocal8Bit(out);
}

QStringList WholeDiskDevices()
{
    {
        std::lock_guard lock(mapMutex);
        if (physicalOverridden) {
            QStringList paths;
            // Overridden drive numbers stay dense: the list stops at the first missing number, so
            // overriding drives 0 and 2 alone lists drive 0 only.
            for (int i = 0; i < 26; ++i) {
                const QString p = physicalOverrides.value(QStringLiteral("\\\\.\\PhysicalDrive%1").arg(i));
                if (p.isEmpty())
                    break;
                paths << p;
            }
            return paths;
        }
    }
    QStringList names = QDir(QStringLiteral("/sys/block")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList disks;
    for (const QString &n : names)
        if (isWholeDiskName(n))
            disks << n;
    QStringList paths;
    for (const QString &n : OrderWholeDiskNames(disks))
        paths << QStringLiteral("/dev/") + n;
    return paths;
}

QStringList OrderWholeDiskNames(QStringList names)
{
    const auto isLoop = [](const QString &n) { return n.startsWith(QLatin1String("loop")); };
    // Real disks before loop devices, each in natural order: sda < sdb < sdaa, loop2 < loop10.
    std::sort(names.begin(), names.end(), [&isLoop](const QString &a, const QString &b) {
        if (isLoop(a) != isLoop(b))
            return !isLoop(a);
        // Names of different length that share their first two letters sort by length, so sdb <
        // sdaa and loop9 < loop10; other pairs use plain string order.
        if (a.size() != b.size() && a.left(2) == b.left(2))
            return a.size() < b.size();
        return a < b;
    });
    return names;
}

QList<LogicalDrive> LogicalDrives()
{
    {
        std::lock_guard lock(mapMutex);
        if (logicalOverridden)
            return logicalOverrides;
    }
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    QList<LogicalDrive> drives;
    if (!f.open(QIODevice::ReadOnly))
        return drives;
    QStringList seen;
    QList<LogicalDrive> found;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // id parent major:minor root mountpoint options ... - fstype source superoptions
        const QList<QByteArray> fields = line.split(' ');
        const int dash = fields.indexOf("-");
        // Lines with no '-' field, with it too early, or with no fs type and source after it are
        // skipped, such as the empty line after the final newline.
        if (dash < 5 || dash + 2 >= fields.size())
            continue;
        const QString source = UnescapeMountField(fields[dash + 2]);
        if (!source.startsWith(QLatin1String("/dev/")))
            continue;
        struct stat st {};
        // stat follows links, so a source that links to a block device still counts.
        if (::stat(QFile::encodeName(source).constData(), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        // A device mounted at several points keeps only its first line, so it gets a single
        // letter.
        if (seen.contains(source))
            continue;
        seen << source;
        LogicalDrive d;
        d.device = source;
        d.mountPoint = UnescapeMountField(fields[4]);
        d.fsType = QString::fromLocal8Bit(fields[dash + 1]);
        found << d;
    }
    // Stable letters: by device path.
    std::sort(found.begin(), found.end(), [](const LogicalDrive &a, const LogicalDrive &b) { return a.device < b.device; });
    char letter = 'C';
    for (LogicalDrive &d : found) {
        // C to Z allows 24 drives; any device past the 24th in path order gets no letter and is
        // left out.
        if (letter > 'Z')
            break;
        d.letter = letter++;
        drives << d;
    }
    return drives;
}

int PhysicalDriveNumber(const QString &deviceName)
{
    static const QRegularExpression re(QStringLiteral("^\\\\\\\\\\.\\\\PhysicalDrive(\\d+)$"));
    const auto m = re.match(deviceName);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

char LogicalDriveLetter(const QString &deviceName)
{
    static const QRegularExpression re(QStringLiteral("^\\\\\\\\\\.\\\\([A-Za-z]):$"));
    const auto m = re.match(deviceName);
    // A lower-case letter is accepted and returned in upper case, so "\\.\d:" gives 'D'.
    return m.hasMatch() ? char(m.captured(1).at(0).toUpper().toLatin1()) : 0;
}

QString ResolveDevicePath(const QString &deviceName)
{
    const int drive = PhysicalDriveNumber(deviceName);
    if (drive >= 0) {
        {
            std::lock_guard lock(mapMutex);
            if (physicalOverridden)
                return physicalOverrides.value(deviceName);
        }
        const QStringList disks = WholeDiskDevices();
        // A number past the last listed disk resolves to empty.
        return drive < disks.size() ? disks[drive] : QString();
    }
    const char letter = LogicalDriveLetter(deviceName);
    if (letter) {
        for (const LogicalDrive &d : LogicalDrives())
            if (d.letter == letter)
                return d.device;
        return QString();
    }
    std::lock_guard lock(mapMutex);
    // Any other name may carry an override of its own; otherwise it passes through unchanged, like
    // a plain image path.
    return physicalOverrides.value(deviceName, deviceName);
}

void SetDeviceOverride(const QString &deviceName, const QString &path)
{
    std::lock_guard lock(mapMutex);
    // Each call counts as a change, even one that sets the same path again.
    ++mapGeneration;
    if (PhysicalDriveNumber(deviceName) >= 0)
        physicalOverridden = true;
    physicalOverrides.insert(deviceName, path);
}

void SetLogicalDrivesOverride(const QList<LogicalDrive> &drives)
{
    std::lock_guard lock(mapMutex);
    ++mapGeneration;
    logicalOverrides = drives;
    logicalOverridden = true;
}

void ClearDeviceOverrides()
{
    std::lock_guard lock(mapMutex);
    ++mapGeneration;
    physicalOverrides.clear();
    physicalOverridden = false;
    logicalOverrides.clear();
    logicalOverridden = false;
}

uint64_t DeviceMapGeneration()
{
    return mapGeneration.load();
}

namespace {
// Registers ClearDeviceOverrides with RegisterStateReset once, when this file's statics are
// initialised.
const bool registered = (RegisterStateReset([] { ClearDeviceOverrides(); }), true);
}

std::vector<LoopBacking> LoopBackings(const QString &sysDevBlock)
{
    std::vector<LoopBacking> loops;
    const QStringList entries = QDir(sysDevBlock).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (qsizetype i = 0; i < entries.size() && i < 8192; ++i) {
        QFile backing(sysDevBlock + QLatin1Char('/') + entries[i] + QStringLiteral("/loop/backing_file"));
        if (!backing.open(QIODevice::ReadOnly))
            continue;
        // At most 4096 bytes of the path are read, and trailing newlines are dropped; stat follows
        // the path, so the device and inode are those of the file a link points to.
        QByteArray path = backing.read(4096);
        while (path.endsWith('\n'))
            path.chop(1);
        struct stat st {};
        if (path.isEmpty() || ::stat(path.constData(), &st) != 0)
            continue;
        const QStringList number = entries[i].split(QLatin1Char(':'));
        bool okMajor = false, okMinor = false;
        // Entry names have the form major:minor, so "7:3" gives makedev(7, 3); names of any other
        // form are skipped.
        const unsigned maj = number.value(0).toUInt(&okMajor), min = number.value(1).toUInt(&okMinor);
        if (number.size() == 2 && okMajor && okMinor)
            loops.push_back({makedev(maj, min), st.st_dev, st.st_ino});
    }
    return loops;
}
