/*
 * Builds NTFS structures by hand for tests and reads real ones through ntfsinfo. RecordBuilder
 * lays out a FILE record: the constructor writes the header, and Resident and NonResident append
 * attributes at at_. Finish or FinishProtected must come last: Finish writes the end marker and
 * used size, and FinishProtected also applies update-sequence protection through Protect. The tool
 * helpers parse ntfsinfo's verbose text. UseNtfsVolume and ReadBootGeometry point the shared
 * source at an image, and ReadFixtureManifest and FileTimeFromText read the fixture manifests and
 * their times.
 */
#include "support/NtfsTestSupport.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimeZone>
#include <algorithm>

namespace {

// Rounds up to a multiple of 8, so 54 becomes 56; attribute offsets and lengths use it.
uint32_t Align8(uint32_t v)
{
    return (v + 7) & ~7u;
}

} // namespace

// Little-endian writes into Bytes. The buffer must already be long enough, since nothing is
// resized.
void Put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void Put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

void Put64(Bytes &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// The array gets one update-sequence entry per 512-byte block plus one for the sequence number. A
// 1024-byte record gets 3 entries, so the first attribute starts at Align8(0x30 + 6) = 0x38.
RecordBuilder::RecordBuilder(uint32_t size, uint16_t flags, uint32_t number) : b_(size, 0)
{
    const uint16_t entries = uint16_t(size / 512 + 1);
    std::copy_n("FILE", 4, b_.begin());
    Put16(b_, 0x04, 0x30);
    Put16(b_, 0x06, entries);
    Put16(b_, 0x10, 1);
    Put16(b_, 0x12, 1);
    at_ = Align8(0x30 + 2 * entries);
    Put16(b_, 0x14, uint16_t(at_));
    Put16(b_, 0x16, flags);
    Put32(b_, 0x1C, size);
    Put32(b_, 0x2C, number);
}

uint32_t RecordBuilder::Resident(uint32_t type, const Bytes &value, const std::u16string &name)
{
    // The resident header is 0x18 bytes, followed by the name and then the value at an 8-aligned
    // offset. With no name and a 0x48-byte value, valueAt is 0x18 and length is 0x60. The record
    // must have room for the attribute and the end marker.
    const uint32_t start = at_;
    const uint32_t valueAt = Align8(0x18 + 2 * uint32_t(name.size()));
    const uint32_t length = Align8(valueAt + uint32_t(value.size()));
    Put32(b_, start, type);
    Put32(b_, start + 4, length);
    b_[start + 8] = 0;
    b_[start + 9] = uint8_t(name.size());
    Put16(b_, start + 0x0A, 0x18);
    Put32(b_, start + 0x10, uint32_t(value.size()));
    Put16(b_, start + 0x14, uint16_t(valueAt));
    for (size_t i = 0; i < name.size(); ++i)
        Put16(b_, start + 0x18 + 2 * i, name[i]);
    std::copy(value.begin(), value.end(), b_.begin() + start + valueAt);
    at_ += length;
    return start;
}

uint32_t RecordBuilder::NonResident(uint32_t type, const Bytes &pairs, uint64_t lowestVcn, uint64_t highestVcn,
                                    uint64_t dataSize, const std::u16string &name)
{
    // The non-resident header is 0x40 bytes, followed by the name and the mapping pairs. The
    // allocated size is dataSize rounded up to 4096, so 5000 gives 8192; the data size and
    // initialized size are both dataSize.
    const uint32_t start = at_;
    const uint32_t runsAt = Align8(0x40 + 2 * uint32_t(name.size()));
    const uint32_t length = Align8(runsAt + uint32_t(pairs.size()));
    Put32(b_, start, type);
    Put32(b_, start + 4, length);
    b_[start + 8] = 1;
    b_[start + 9] = uint8_t(name.size());
    Put16(b_, start + 0x0A, 0x40);
    Put64(b_, start + 0x10, lowestVcn);
    Put64(b_, start + 0x18, highestVcn);
    Put16(b_, start + 0x20, uint16_t(runsAt));
    Put64(b_, start + 0x28, (dataSize + 4095) & ~uint64_t(4095));
    Put64(b_, start + 0x30, dataSize);
    Put64(b_, start + 0x38, dataSize);
    for (size_t i = 0; i < name.size(); ++i)
        Put16(b_, start + 0x40 + 2 * i, name[i]);
    std::copy(pairs.begin(), pairs.end(), b_.begin() + start + runsAt);
    at_ += length;
    return start;
}

uint32_t RecordBuilder::StandardInfo(uint64_t created, uint64_t modified, uint64_t accessed)
{
    // 0x10 is the standard-information attribute type and 0x30 the file-name type; both are stored
    // resident.
    return Resident(0x10, StandardInfoValue(created, modified, accessed));
}

uint32_t RecordBuilder::FileName(const std::u16string &name, uint32_t parent, uint8_t nameSpace)
{
    return Resident(0x30, FileNameValue(name, parent, nameSpace));
}

Bytes RecordBuilder::Finish()
{
    // The end marker goes at at_ and the used size is at_ + 8, so Finish must follow the last
    // attribute.
    Put32(b_, at_, 0xFFFFFFFFu);
    Put32(b_, 0x18, at_ + 8);
    return b_;
}

Bytes RecordBuilder::FinishProtected(uint16_t usn)
{
    Bytes b = Finish();
    // The block count is size / 512, which matches the count the constructor reserved.
    Protect(b, 0x30, uint32_t(b.size() / 512), usn);
    return b;
}

Bytes AttributeListEntry(uint32_t type, uint32_t record, uint64_t lowestVcn)
{
    // The 0x20-byte entry holds the type, the entry length, name offset 0x1A with a name length of
    // 0, the lowest VCN, and the file reference with sequence 3 in its top 16 bits.
    Bytes e(0x20, 0);
    Put32(e, 0, type);
    Put16(e, 4, 0x20);
    e[7] = 0x1A;
    Put64(e, 8, lowestVcn);
    Put64(e, 0x10, record | (uint64_t(3) << 48));
    return e;
}

Bytes FileNameValue(const std::u16string &name, uint32_t parent, uint8_t nameSpace)
{
    // The value is 0x42 bytes plus the UTF-16 name, so 'a.txt' gives 0x4C. The parent reference
    // carries sequence 1, and the times and sizes stay zero.
    Bytes v(0x42 + 2 * name.size(), 0);
    Put64(v, 0, uint64_t(parent) | (uint64_t(1) << 48));
    v[0x40] = uint8_t(name.size());
    v[0x41] = nameSpace;
    for (size_t i = 0; i < name.size(); ++i)
        Put16(v, 0x42 + 2 * i, name[i]);
    return v;
}

Bytes StandardInfoValue(uint64_t created, uint64_t modified, uint64_t accessed)
{
    Bytes v(0x48, 0);
    Put64(v, 0x00, created);
    Put64(v, 0x08, modified);
    Put64(v, 0x10, modified + 1);
    Put64(v, 0x18, accessed);
    return v;
}

void Protect(Bytes &b, uint16_t arrayOffset, uint32_t blocks, uint16_t usn)
{
    // The array starts with usn. Each block's last two bytes are saved into slot k + 1 before usn
    // overwrites them; for 1024 bytes, bytes 510-511 and 1022-1023 go to arrayOffset + 2 and + 4.
    Put16(b, arrayOffset, usn);
    for (uint32_t k = 0; k < blocks; ++k) {
        const size_t end = size_t(k) * 512 + 510;
        b[arrayOffset + 2 + 2 * k] = b[end];
        b[arrayOffset + 3 + 2 * k] = b[end + 1];
        Put16(b, end, usn);
    }
}

ToolOutput RunTool(const QString &program, const QStringList &args)
{
    ToolOutput r;
    const ProgramResult p = RunProgram(
        program, args, {{QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")}, {QStringLiteral("TZ"), QStringLiteral("UTC")}});
    // A program that could not start leaves the result default-constructed.
    if (!p.started)
        return r;
    r.raw = p.out;
    r.out = QString::fromUtf8(r.raw);
    r.exitCode = p.exitCode;
    return r;
}

bool HaveTool(const QString &program)
{
    return !QStandardPaths::findExecutable(program).isEmpty() ||
           !QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty();
}

std::vector<ToolRun> NtfsInfoDataRuns(const QString &image, const QStringList &args)
{
    std::vector<ToolRun> runs;
    const ToolOutput r = RunTool(QStringLiteral("ntfsinfo"), QStringList(args) << QStringLiteral("-v") << image);
    // A run line is three tabs, the hex VCN, the hex LCN or <HOLE>, and the hex length, with two
    // tabs between fields.
    static const QRegularExpression runLine(QStringLiteral(R"(^\t\t\t0x([0-9a-f]+)\t\t(0x[0-9a-f]+|<HOLE>)\t\t0x([0-9a-f]+)$)"));
    static const QRegularExpression nameLength(QStringLiteral(R"(^\tName length:\s+(\d+))"));
    bool inData = false, named = false;
    for (const QString &line : r.out.split(QLatin1Char('\n'))) {
        // Each attribute header resets the state, and only $DATA sets inData. The name-length line
        // that follows marks the attribute as named, so runs of named streams are skipped.
        if (line.startsWith(QStringLiteral("Dumping attribute"))) {
            inData = line.startsWith(QStringLiteral("Dumping attribute $DATA (0x80)"));
            named = false;
            continue;
        }
        const auto n = nameLength.match(line);
        if (n.hasMatch()) {
            named = n.captured(1).toInt() != 0;
            continue;
        }
        const auto m = runLine.match(line);
        if (m.hasMatch() && inData && !named) {
            ToolRun run;
            run.vcn = m.captured(1).toULongLong(nullptr, 16);
            // A hole becomes lcn -1: the line '\t\t\t0x10\t\t<HOLE>\t\t0x8' gives vcn 16, lcn -1
            // and 8 clusters.
            run.lcn = m.captured(2) == QStringLiteral("<HOLE>") ? -1 : m.captured(2).mid(2).toLongLong(nullptr, 16);
            run.clusters = m.captured(3).toULongLong(nullptr, 16);
            runs.push_back(run);
        }
    }
    // Sorting by vcn puts the runs in file order, and the stable sort keeps the printed order of
    // equal vcns.
    std::stable_sort(runs.begin(), runs.end(), [](const ToolRun &a, const ToolRun &b) { return a.vcn < b.vcn; });
    return runs;
}

QStringList NtfsInfoFileNames(const QString &image, const QStringList &args)
{
    QStringList names;
    const ToolOutput r = RunTool(QStringLiteral("ntfsinfo"), QStringList(args) << QStringLiteral("-v") << image);
    // Every 'Filename:' line is taken in printed order, whatever attribute it belongs to.
    static const QRegularExpression line(QStringLiteral(R"(^\tFilename:\s+'(.*)'$)"));
    for (const QString &l : r.out.split(QLatin1Char('\n'))) {
        const auto m = line.match(l);
        if (m.hasMatch())
            names << m.captured(1);
    }
    return names;
}

bool UnpackXz(const QString &source, const QString &target)
{
    // xz -dc decompresses to standard output, and the target is written only when xz succeeded.
    const ProgramResult p = RunProgram(QStringLiteral("xz"), {QStringLiteral("-dc"), source});
    return p.Ok() && WriteFileBytes(target, p.out);
}

bool EmbedImage(const QString &image, const QString &target, uint64_t startSector, uint32_t sectorSize)
{
    QFile in(image), out(target);
    // Every chunk is written, including all-zero ones. The target is neither truncated nor
    // resized, so its bytes outside the written range stay as they were.
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::ReadWrite))
        return false;
    if (!out.seek(qint64(startSector * sectorSize)))
        return false;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (out.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

void UseNtfsVolume(const NtfsVolume &v)
{
    ClearDeviceOverrides();
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), v.image);
    SourceSelection.IsImageSource = 0;
    SourceSelection.CurrentDiskIndex = 0;
    SourceSelection.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    SourceSelection.SectorSize = int32_t(v.sectorSize);
    SourceSelection.PartitionStartLba = v.start;
    SourceSelection.PartitionLastLba = v.last;
    SourceSelection.FileSystem = FileSystemKind::Ntfs;
    WorkingGeometry = VolumeGeometry();
    WorkingGeometry.SectorsPerCluster = v.sectorsPerCluster;
    WorkingGeometry.SectorsPerMftRecord = v.sectorsPerMftRecord;
    // The MFT sector is start plus mftLcn clusters: start 2048, mftLcn 4 and 8 sectors per cluster
    // give 2080. NTFS cluster 0 is the volume's first sector, so ClusterBaseLba is start.
    WorkingGeometry.MftLba = v.start + v.mftLcn * v.sectorsPerCluster;
    WorkingGeometry.ClusterBaseLba = v.start;
    SelectedGeometry = WorkingGeometry;
    DropSectorCache();
}

bool ReadBootGeometry(const QString &image, uint64_t startSector, NtfsVolume &v)
{
    QFile f(image);
    // v.sectorSize must be set before the call, because the seek uses it before the boot sector's
    // value replaces it.
    if (!f.open(QIODevice::ReadOnly) || !f.seek(qint64(startSector * v.sectorSize)))
        return false;
    const QByteArray boot = f.read(512);
    if (boot.size() != 512 || boot.mid(3, 4) != "NTFS")
        return false;
    auto u8 = [&](int at) { return uint8_t(boot[at]); };
    const uint32_t bytesPerSector = u8(0x0B) | (u8(0x0C) << 8);
    v.sectorSize = bytesPerSector;
    v.sectorsPerCluster = u8(0x0D);
    v.mftLcn = 0;
    for (int i = 0; i < 8; ++i)
        v.mftLcn |= uint64_t(u8(0x30 + i)) << (8 * i);
    // A negative clusters-per-record byte means 2^-n bytes, so -10 gives 1024 bytes, 2 sectors of
    // 512. A positive value counts clusters.
    const int8_t perRecord = int8_t(u8(0x40));
    const uint64_t recordBytes = perRecord < 0 ? (uint64_t(1) << -perRecord)
                                               : uint64_t(perRecord) * v.sectorsPerCluster * bytesPerSector;
    v.sectorsPerMftRecord = uint32_t(recordBytes / bytesPerSector);
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i)
        total |= uint64_t(u8(0x28 + i)) << (8 * i);
    v.start = startSector;
    v.last = startSector + total + 1;
    v.image = image;
    return true;
}

Bytes ReadSource(uint64_t lba, uint32_t count)
{
    Bytes b(size_t(count) * size_t(SourceSelection.SectorSize));
    ReadSourceSectors(lba, count, b.data());
    return b;
}

QString FixtureEntry::ParentPath() const
{
    // '/a/b' gives '/a', while '/a' and a path without a slash both give '/'.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

const FixtureEntry *FixtureManifest::Find(const QString &path) const
{
    // A linear search returns the first match. The pointer points into entries, so it stays valid
    // only while entries does not grow.
    for (const FixtureEntry &e : entries)
        if (e.path == path)
            return &e;
    return nullptr;
}

bool ReadFixtureManifest(const QString &path, FixtureManifest &out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList c = line.split(QLatin1Char('\t'));
        // Fields are tab-separated, and each kind needs its minimum column count; other lines are
        // ignored. Results are appended to out, which is not cleared.
        if (c[0] == QStringLiteral("geo") && c.size() >= 3) {
            out.geo.insert(c[1], c[2]);
        } else if (c[0] == QStringLiteral("entry") && c.size() >= 11) {
            FixtureEntry e;
            e.kind = c[1];
            e.deleted = c[2] == QStringLiteral("y");
            e.size = c[3].toLongLong();
            e.sha256 = c[4];
            e.mtime = c[5];
            e.intact = c[6] == QStringLiteral("y");
            e.id = c[7].toUInt();
            e.extent = c[8];
            // Notes split on the first '=', so 'k=a=b' gives k with the value 'a=b', and a pair
            // with no '=' gets an empty value.
            for (const QString &kv : c[9].split(QLatin1Char(';'), Qt::SkipEmptyParts))
                e.notes.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
            e.path = c[10];
            out.entries.push_back(e);
        } else if (c[0] == QStringLiteral("stream") && c.size() >= 5) {
            // A stream line copies its host entry, so the host's entry line must come earlier, and
            // a stream without a listed host is dropped. The copy gets the path 'host:name', its
            // own size and hash, no extent and a 'stream' note.
            if (const FixtureEntry *host = out.Find(c[1])) {
                FixtureEntry e = *host;
                e.path = c[1] + QLatin1Char(':') + c[2];
                e.size = c[3].toLongLong();
                e.sha256 = c[4];
                e.extent = QStringLiteral("-");
                e.notes.insert(QStringLiteral("stream"), c[2]);
                out.streams.push_back(e);
            }
        }
    }
    return !out.entries.empty();
}

uint64_t FileTimeFromText(const QString &text)
{
    QString t = text;
    // 'Z' is dropped and the text is read as UTC; the part after '.' is the sub-second fraction.
    t.remove(QLatin1Char('Z'));
    QString fraction;
    const int dot = t.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        fraction = t.mid(dot + 1);
        t = t.left(dot);
    }
    const QDateTime dt = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QDateTime utc(dt.date(), dt.time(), QTimeZone::utc());
    // 11644473600 seconds separate 1601, the FILETIME epoch, from 1970. Ticks are 100 ns, so
    // 1970-01-01 00:00:00 gives 116444736000000000.
    const qint64 seconds = utc.toSecsSinceEpoch() + 11644473600LL;
    uint64_t ticks = uint64_t(seconds) * 10000000ULL;
    if (!fraction.isEmpty())
        ticks += fraction.leftJustified(7, QLatin1Char('0')).left(7).toULongLong();
    return ticks;
}

QString Utf16ToQString(const char16_t *name)
{
    return QString::fromUtf16(name);
}

QByteArray Sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}
