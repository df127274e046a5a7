/*
 * Builds and inspects whole-disk image files for the partition tests by running external tools
 * (mkfs.fat, mkntfs, sfdisk, sgdisk) located through ToolPath and RunTool, and by writing raw
 * bytes at given offsets. FormatVolume places a file system at a sector offset inside an existing
 * image. The exFAT case only writes a hand-made boot sector. SetTableEntry and EmptyTableSector
 * assemble partition-table sectors in memory for PutBytes to write. SfdiskDump and SgdiskList
 * parse tool listings back into ToolPartition rows, so tests can compare what the engine finds
 * with what the tools report.
 */
#include "DiskImages.h"
#include "diskio/SectorReader.h"
#include "platform/DeviceMap.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

QString ToolPath(const QString &name)
{
    // The PATH is searched first; the sbin folders are a fallback because formatting and
    // partitioning tools are often installed there and left off an ordinary user's PATH.
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

bool RunTool(const QString &name, const QStringList &args, const QByteArray &input, QByteArray *output)
{
    const QString program = ToolPath(name);
    if (program.isEmpty())
        return false;
    const ProgramResult p = RunProgram(program, args, {}, input);
    // A run that did not finish yields false without touching the output buffer.
    if (!p.finished)
        return false;
    // The output is copied before the exit status is checked, so a caller also gets the text of a
    // failed run.
    if (output)
        *output = p.out;
    return p.Ok();
}

bool MakeSparseFile(const QString &path, uint64_t bytes)
{
    QFile f(path);
    // Truncating and then resizing leaves a file of exactly the given length with no data written,
    // so on file systems with holes it takes almost no disk space.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(qint64(bytes));
}

bool PutBytes(const QString &path, uint64_t offset, const QByteArray &bytes)
{
    QFile f(path);
    // The file is opened without truncation, so the rest of the image stays as it was; a short
    // write counts as failure.
    return f.open(QIODevice::ReadWrite) && f.seek(qint64(offset)) && f.write(bytes) == bytes.size();
}

QByteArray GetBytes(const QString &path, uint64_t offset, qint64 length)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(qint64(offset)))
        return QByteArray();
    // Near the end of the file this returns fewer than length bytes.
    return f.read(length);
}

namespace {
// Stores v little-endian, lowest byte first: 0x1234ABCD becomes CD AB 34 12 at b[at..at+3].
void put32(QByteArray &b, int at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void put64(QByteArray &b, int at, uint64_t v)
{
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}

QByteArray exFatBootSector(uint64_t start, uint64_t sectors)
{
    QByteArray s(512, '\0');
    s[0] = char(0xEB);
    s[1] = char(0x76);
    s[2] = char(0x90);
    s.replace(3, 8, "EXFAT   ");
    put64(s, 0x40, start);          // partition offset
    put64(s, 0x48, sectors);        // volume length
    put32(s, 0x50, 128);            // FAT offset
    put32(s, 0x54, 128);            // FAT length
    put32(s, 0x58, 256);            // cluster heap offset
    // Cluster count: the clusters fill the sectors after the heap offset of 256, eight sectors
    // each, so 81920 sectors give (81920 - 256) / 8 = 10208.
    put32(s, 0x5C, uint32_t((sectors - 256) / 8));
    put32(s, 0x60, 4);              // root directory cluster
    put32(s, 0x64, 0x1234ABCD);     // serial number
    s[0x68] = 0x00;
    s[0x69] = 0x01;                 // revision 1.00
    s[0x6C] = 9;                    // 512-byte sectors
    s[0x6D] = 3;                    // 8 sectors per cluster
    s[0x6E] = 1;                    // one FAT
    s[0x6F] = char(0x80);
    s[510] = char(0x55);
    s[511] = char(0xAA);
    return s;
}
}

bool FormatVolume(const QString &image, Volume kind, uint64_t startSector, uint64_t sectors)
{
    // mkfs.fat takes its size in 1 KiB blocks, which is two 512-byte sectors, so 8192 sectors
    // become 4096.
    const QString kib = QString::number(sectors / 2);
    const QString offset = QStringLiteral("--offset=%1").arg(startSector);
    switch (kind) {
    case Volume::Fat16:
        return RunTool("mkfs.fat", {"-F", "16", "-s", "1", "-a", offset, image, kib});
    case Volume::Fat32:
        return RunTool("mkfs.fat", {"-F", "32", "-s", "1", "-a", offset, image, kib});
    case Volume::ExFat:
        return PutBytes(image, startSector * 512, exFatBootSector(startSector, sectors));
    case Volume::Ntfs: {
        // mkntfs writes from the start of its file: format a file of the volume's size, then
        // copy it into the disk.
        QTemporaryDir dir;
        const QString volume = dir.filePath(QStringLiteral("ntfs.img"));
        // The temporary file is exactly the volume's size, so mkntfs fills the whole volume and
        // nothing more.
        if (!dir.isValid() || !MakeSparseFile(volume, sectors * 512))
            return false;
        // -p records the start sector in the volume, so the boot sector matches the place the
        // volume is copied to below.
        if (!RunTool("mkntfs", {"-q", "-Q", "-F", "-s", "512", "-p", QString::number(startSector), "-H", "255",
                                "-S", "63", volume}))
            return false;
        QFile in(volume);
        QFile out(image);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::ReadWrite) || !out.seek(qint64(startSector * 512)))
            return false;
        while (!in.atEnd()) {
            const QByteArray block = in.read(1 << 20);
            // Keep the disk sparse where the volume is.
            if (block.count('\0') == block.size()) {
                if (!out.seek(out.pos() + block.size()))
                    return false;
                continue;
            }
            if (out.write(block) != block.size())
                return false;
        }
        return true;
    }
    }
    // Reached only for a kind the switch does not list.
    return false;
}

void UseDrive0(const QString &image)
{
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), image);
    QByteArray sector(65536, '\0');
    // The result is ignored; only the reader's change of open device matters.
    ReadSectors("", 0, 0, 1, sector.data());
}

void SetTableEntry(QByteArray &sector, int k, uint8_t type, uint32_t start, uint32_t count)
{
    // Table entries are 16 bytes each, starting at 0x1BE, so k must be 0 to 3; k = 2 puts the
    // entry at 0x1DE. Only the type, start and count fields are written, and the others keep their
    // bytes.
    const int at = 0x1BE + 16 * k;
    sector[at + 4] = char(type);
    put32(sector, at + 8, start);
    put32(sector, at + 12, count);
}

QByteArray EmptyTableSector()
{
    QByteArray s(512, '\0');
    s[510] = char(0x55);
    s[511] = char(0xAA);
    return s;
}

QList<ToolPartition> SfdiskDump(const QString &image)
{
    QByteArray out;
    QList<ToolPartition> parts;
    if (!RunTool("sfdisk", {"--dump", image}, {}, &out))
        return parts;
    // Lines without all three fields, such as the label and device header lines, do not match and
    // are skipped; the type is kept as sfdisk prints it, for example "6".
    static const QRegularExpression line(QStringLiteral("start=\\s*(\\d+),\\s*size=\\s*(\\d+),\\s*type=(\\w+)"));
    for (const QString &text : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        const auto m = line.match(text);
        if (m.hasMatch())
            parts.append({m.captured(1).toULongLong(), m.captured(2).toULongLong(), m.captured(3)});
    }
    return parts;
}

QList<ToolPartition> SgdiskList(const QString &image)
{
    QByteArray out;
    QList<ToolPartition> parts;
    if (!RunTool("sgdisk", {"-p", image}, {}, &out))
        return parts;
    // "   3           12288           81919   34.0 MiB    0700  "
    static const QRegularExpression line(QStringLiteral("^\\s+\\d+\\s+(\\d+)\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+(\\w{4})"));
    for (const QString &text : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        const auto m = line.match(text);
        if (m.hasMatch()) {
            const uint64_t first = m.captured(1).toULongLong();
            // sgdisk prints an inclusive last sector, so the example line above gives 81919 -
            // 12288 + 1 = 69632 sectors.
            parts.append({first, m.captured(2).toULongLong() - first + 1, m.captured(3)});
        }
    }
    return parts;
}
