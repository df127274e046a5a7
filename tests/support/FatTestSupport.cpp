/*
 * Supports the FAT and geometry tests. It runs file-system tools in a fixed environment, patches
 * and reads image bytes, places an image inside a larger sparse disk file, and points the shared
 * source state at that file. FsckFatValues and NtfsInfoValues turn the tools' text reports into
 * keyed numbers. FatGeometryFromFsck turns the fsck.fat numbers into the VolumeGeometry the engine
 * uses, so a test can compare it with the engine's own reading. ReadManifest and ExpandRanges read
 * the fixture manifests, and the little-endian writers build sectors by hand.
 */
#include "support/FatTestSupport.h"
#include "engine/fat/FatChain.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

ToolResult RunTool(const QString &program, const QStringList &args, const QString &home)
{
    ToolResult r;
    // TZ and LC_ALL fix the time zone and locale of the tools' output, SOURCE_DATE_EPOCH is given
    // an empty value, and MTOOLS_SKIP_CHECK turns off mtools' sanity checks of the image.
    QList<QPair<QString, QString>> env = {{QStringLiteral("TZ"), QStringLiteral("UTC")},
                                          {QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")},
                                          {QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1")},
                                          {QStringLiteral("SOURCE_DATE_EPOCH"), QString()}};
    // With a home given, mtools read their settings from an empty mtoolsrc there instead of the
    // user's own files; the file is created only when it does not exist yet.
    if (!home.isEmpty()) {
        env.append({QStringLiteral("HOME"), home});
        const QString rc = home + QStringLiteral("/mtoolsrc");
        if (!QFile::exists(rc)) {
            QFile f(rc);
            f.open(QIODevice::WriteOnly);
        }
        env.append({QStringLiteral("MTOOLSRC"), rc});
    }
    const ProgramResult p = RunProgram(program, args, env);
    // A tool that did not finish leaves exitCode at -1, so Ok() is false and out and err stay
    // empty.
    if (!p.finished)
        return r;
    r.out = p.out;
    r.err = p.err;
    r.exitCode = p.exitCode;
    return r;
}

bool ToolExists(const QString &program)
{
    // The sbin directories are searched after PATH, so tools installed there are found even when
    // PATH lacks them.
    QStringList paths = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'));
    paths << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin");
    return !QStandardPaths::findExecutable(program, paths).isEmpty();
}

bool PatchFile(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite) || !f.seek(offset))
        return false;
    return f.write(bytes) == bytes.size();
}

QByteArray ReadFileAt(const QString &path, qint64 offset, qint64 length)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return QByteArray();
    return f.read(length);
}

bool EmbedImage(const QString &image, const QString &target, uint64_t startSector, uint64_t totalSectors)
{
    QFile in(image);
    QFile out(target);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The target gets its full size, totalSectors times 512 bytes, before any write, so the image
    // can lie anywhere inside it and the unwritten space reads as zeros.
    if (!out.resize(qint64(totalSectors * 512)))
        return false;
    const QByteArray zeros(1 << 16, '\0');
    qint64 pos = 0;
    while (!in.atEnd()) {
        // zeros.left lets the last, shorter chunk be compared as well; a chunk that is all zeros
        // is not written.
        const QByteArray chunk = in.read(1 << 16);
        if (chunk.isEmpty())
            break;
        // Keep the target sparse where the image is empty.
        if (chunk != zeros.left(chunk.size())) {
            // Each chunk goes to its own offset past startSector*512: startSector 2048 puts the
            // image's first byte at byte 1048576.
            if (!out.seek(qint64(startSector * 512) + pos) || out.write(chunk) != chunk.size())
                return false;
        }
        // pos also advances over skipped chunks, so later chunks keep their offsets.
        pos += chunk.size();
    }
    return true;
}

void UseImageSource(const QString &image, uint64_t start, uint64_t last, const QString &fileSystem)
{
    // The sector reader keeps its handle while the device name stays the same: start afresh,
    // keeping the geometries the test is looking at.
    const VolumeGeometry selected = SelectedGeometry, working = WorkingGeometry;
    const FileSystemKind workingKind = WorkingFileSystem;
    ResetSharedState();
    SelectedGeometry = selected;
    WorkingGeometry = working;
    WorkingFileSystem = workingKind;
    // Drive 0 is mapped to the image file, and the rest of SourceSelection describes a partition
    // of 512-byte sectors from start to last on it.
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), image);
    SourceSelection.IsImageSource = 0;
    SourceSelection.CurrentDiskIndex = 0;
    SourceSelection.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    SourceSelection.SectorSize = 512;
    SourceSelection.PartitionStartLba = start;
    SourceSelection.PartitionLastLba = last;
    SourceSelection.FileSystem = FileSystemKindOf(fileSystem);
    DropFatCache();
}

QHash<QString, qint64> FsckFatValues(const QString &image)
{
    QHash<QString, qint64> v;
    // -n keeps fsck.fat from changing the image, and -v makes it print the layout lines that the
    // patterns below read.
    const ToolResult r = RunTool(QStringLiteral("fsck.fat"), {QStringLiteral("-v"), QStringLiteral("-n"), image});
    const QString text = QString::fromUtf8(r.out);
    const QList<QPair<QString, QString>> patterns = {
        {"bytes_per_cluster", R"((\d+) bytes per cluster)"},
        {"reserved_sectors", R"((\d+) reserved sectors)"},
        {"fat1_sector", R"(First FAT starts at byte \d+ \(sector (\d+)\))"},
        {"fat_sectors", R"(\d+ bytes per FAT \(= (\d+) sectors\))"},
        {"root_dir_sector", R"(Root directory starts at byte \d+ \(sector (\d+)\))"},
        {"root_entries", R"((\d+) root directory entries)"},
        {"root_cluster", R"(Root directory start at cluster (\d+))"},
        {"data_sector", R"(Data area starts at byte \d+ \(sector (\d+)\))"},
        {"data_clusters", R"((\d+) data clusters)"},
        {"total_sectors", R"((\d+) sectors total)"},
    };
    // The first group of each pattern is stored under its key. A line missing from the report
    // leaves its key out, and value() then reads that key as 0 in FatGeometryFromFsck.
    for (const auto &[key, pattern] : patterns) {
        const auto m = QRegularExpression(pattern).match(text);
        if (m.hasMatch())
            v.insert(key, m.captured(1).toLongLong());
    }
    return v;
}

QHash<QString, qint64> NtfsInfoValues(const QString &image)
{
    QHash<QString, qint64> v;
    const ToolResult r = RunTool(QStringLiteral("ntfsinfo"), {QStringLiteral("-m"), QStringLiteral("-f"), image});
    const QString text = QString::fromUtf8(r.out);
    const QList<QPair<QString, QString>> patterns = {
        {"sector_size", R"(Sector Size: (\d+))"},
        {"cluster_size", R"(Cluster Size: (\d+))"},
        {"mft_record_size", R"(MFT Record Size: (\d+))"},
        {"index_block_size", R"(Index Block Size: (\d+))"},
        {"mft_lcn", R"(LCN of Data Attribute for FILE_MFT: (\d+))"},
        {"mirror_lcn", R"(LCN of Data Attribute for File_MFTMirr: (\d+))"},
    };
    for (const auto &[key, pattern] : patterns) {
        const auto m = QRegularExpression(pattern).match(text);
        if (m.hasMatch())
            v.insert(key, m.captured(1).toLongLong());
    }
    return v;
}

VolumeGeometry FatGeometryFromFsck(const QHash<QString, qint64> &f, uint64_t start, bool fat32)
{
    VolumeGeometry g;
    // The geometry counts 512-byte sectors: 4096 bytes per cluster gives 8 sectors per cluster.
    g.SectorsPerCluster = uint32_t(f.value("bytes_per_cluster") / 512);
    g.ReservedSectors = uint32_t(f.value("reserved_sectors"));
    g.FatSectors = uint32_t(f.value("fat_sectors"));
    g.Fat1Lba = start + uint64_t(f.value("fat1_sector"));
    g.Fat2Lba = g.Fat1Lba + g.FatSectors;
    // Data clusters are numbered from 2, so the base is moved back two clusters. With start 2048,
    // data sector 100 and 4 sectors per cluster the base is 2140, and cluster 2 sits at sector
    // 2148.
    g.ClusterBaseLba = start + uint64_t(f.value("data_sector")) - 2 * uint64_t(g.SectorsPerCluster);
    // On FAT32 the root is a cluster chain, given by its cluster number; on FAT12/16 it is a fixed
    // area, given as an absolute sector and a length.
    if (fat32) {
        g.RootDirStart = uint64_t(f.value("root_cluster"));
        g.RootDirSectors = 0;
    } else {
        g.RootDirStart = start + uint64_t(f.value("root_dir_sector"));
        // Root entries are 32 bytes each, 16 to a 512-byte sector, so 512 entries make 32 sectors.
        g.RootDirSectors = uint32_t(f.value("root_entries") / 16);
    }
    return g;
}

bool fat_manifest::ReadManifest(const QString &path, Manifest &out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Fields are tab-separated with the line's kind first. Empty lines and '#' lines are skipped,
    // and out is added to, not cleared.
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList t = line.split(QLatin1Char('\t'));
        // A non-empty line always splits into at least one field, so t[0] exists. Each kind needs
        // its minimum column count, or the line is ignored.
        if (t[0] == QLatin1String("fs") && t.size() >= 2)
            out.fileSystem = t[1];
        else if (t[0] == QLatin1String("part") && t.size() >= 7) {
            ManifestPartition part;
            part.start = t[2].toULongLong();
            part.sectors = t[3].toULongLong();
            part.fileSystem = t[5];
            part.manifest = t[6];
            out.partitions.push_back(part);
        } else if (t[0] == QLatin1String("geo") && t.size() >= 3)
            out.geo.insert(t[1], t[2]);
        else if (t[0] == QLatin1String("entry") && t.size() >= 11) {
            // Columns 4 and 6 are not read here. Notes are 'key=value' pairs split on ';', and a
            // pair with nothing before its '=' is dropped.
            ManifestEntry e;
            e.kind = t[1];
            e.deleted = t[2] == QLatin1String("y");
            e.size = t[3].toLongLong();
            e.mtime = t[5];
            e.id = t[7].toUInt();
            e.extent = t[8];
            for (const QString &kv : t[9].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                const int eq = kv.indexOf(QLatin1Char('='));
                if (eq > 0)
                    e.notes.insert(kv.left(eq), kv.mid(eq + 1));
            }
            e.path = t[10];
            out.entries.push_back(e);
        }
    }
    // Success needs an fs line; geo and entry lines alone still return false.
    return !out.fileSystem.isEmpty();
}

std::vector<uint32_t> ExpandRanges(const QString &ranges)
{
    std::vector<uint32_t> v;
    if (ranges == QLatin1String("-"))
        return v;
    for (const QString &part : ranges.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int dash = part.indexOf(QLatin1Char('-'));
        if (dash < 0) {
            v.push_back(part.toUInt());
            continue;
        }
        // Both ends of a range are included, so '4-5' adds 4 and 5. A range whose first number is
        // above its second adds nothing, and '-' alone means no clusters.
        const uint32_t a = part.left(dash).toUInt(), b = part.mid(dash + 1).toUInt();
        for (uint32_t c = a; c <= b; ++c)
            v.push_back(c);
    }
    return v;
}

void PutLe16(QByteArray &b, int offset, uint16_t v)
{
    // Low byte first. b must already hold offset + 2 bytes, and offset + 4 for PutLe32, since
    // nothing is resized.
    b[offset] = char(v & 0xFF);
    b[offset + 1] = char(v >> 8);
}

void PutLe32(QByteArray &b, int offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[offset + i] = char((v >> (8 * i)) & 0xFF);
}
