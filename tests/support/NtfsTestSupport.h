// Helpers of the NTFS record and run tests: crafted records, images made or unpacked at test
// time, the source pointed at them, and what ntfsinfo says about them.
#pragma once
#include "platform/ByteReader.h"
#include "support/TestSupport.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

void Put16(Bytes &b, size_t at, uint16_t v);
void Put32(Bytes &b, size_t at, uint32_t v);
void Put64(Bytes &b, size_t at, uint64_t v);
// The little-endian value at p (the bytes must exist).
inline uint16_t Get16(const uint8_t *p) { return ByteReader(p, 2).u16(0); }
inline uint32_t Get32(const uint8_t *p) { return ByteReader(p, 4).u32(0); }
inline uint64_t Get64(const uint8_t *p) { return ByteReader(p, 8).u64(0); }

// A FILE record built attribute by attribute, laid out as NTFS 3.1 lays it out.
class RecordBuilder {
public:
    explicit RecordBuilder(uint32_t size = 1024, uint16_t flags = 1, uint32_t number = 64);
    // A resident attribute; returns its offset.
    uint32_t Resident(uint32_t type, const Bytes &value, const std::u16string &name = {});
    // A non-resident attribute with the given mapping pairs; returns its offset.
    uint32_t NonResident(uint32_t type, const Bytes &pairs, uint64_t lowestVcn, uint64_t highestVcn,
                         uint64_t dataSize, const std::u16string &name = {});
    uint32_t StandardInfo(uint64_t created, uint64_t modified, uint64_t accessed);
    uint32_t FileName(const std::u16string &name, uint32_t parent, uint8_t nameSpace);
    // The end marker; returns the record.
    Bytes Finish();
    // Finish(), then the update sequence applied as a disk holds it: the last two bytes of
    // every 512-byte block moved into the array and replaced by the sequence number.
    Bytes FinishProtected(uint16_t usn = 0x0007);

    Bytes &Raw() { return b_; }
    uint32_t Cursor() const { return at_; }

private:
    Bytes b_;
    uint32_t at_;
};

// One $ATTRIBUTE_LIST entry (0x20 bytes, unnamed).
Bytes AttributeListEntry(uint32_t type, uint32_t record, uint64_t lowestVcn = 0);
Bytes FileNameValue(const std::u16string &name, uint32_t parent, uint8_t nameSpace);
Bytes StandardInfoValue(uint64_t created, uint64_t modified, uint64_t accessed);
// Moves the last two bytes of each 512-byte block into the update sequence array at
// arrayOffset (blocks + 1 entries) and writes usn there.
void Protect(Bytes &b, uint16_t arrayOffset, uint32_t blocks, uint16_t usn);

struct ToolOutput {
    int exitCode = -1;
    QString out;
    QByteArray raw;
    bool Ok() const { return exitCode == 0; }
};
// Runs a tool with an argument list (no shell), with LC_ALL=C and TZ=UTC.
ToolOutput RunTool(const QString &program, const QStringList &args);
bool HaveTool(const QString &program);
#define NV_REQUIRE_TOOL(name)                                                                  \
    do {                                                                                       \
        if (!HaveTool(QStringLiteral(name)))                                                   \
            GTEST_SKIP() << "tool missing: " << name;                                          \
    } while (0)

// One run as ntfsinfo prints it: VCN, LCN (-1 for a hole) and length in clusters.
struct ToolRun {
    uint64_t vcn = 0;
    int64_t lcn = 0;
    uint64_t clusters = 0;
};
// The runs of the unnamed $DATA of an inode (args "-i", "N" or "-F", "/path"), every extent in
// VCN order, from ntfsinfo -v.
std::vector<ToolRun> NtfsInfoDataRuns(const QString &image, const QStringList &args);
// The "Filename:" values ntfsinfo -v prints for an inode.
QStringList NtfsInfoFileNames(const QString &image, const QStringList &args);

// Unpacks an .xz file (xz -dc).
bool UnpackXz(const QString &source, const QString &target);
// Copies an image into a sparse file at sector startSector of sectorSize bytes.
bool EmbedImage(const QString &image, const QString &target, uint64_t startSector, uint32_t sectorSize = 512);

// Points physical drive 0 at an image file, with the partition range given, and sets the
// NTFS working geometry.
struct NtfsVolume {
    QString image;
    uint64_t start = 0;
    uint64_t last = 0;        // one past the partition's last sector, 0 = no bound
    uint32_t sectorSize = 512;
    uint32_t sectorsPerCluster = 8;
    uint32_t sectorsPerMftRecord = 2;
    uint64_t mftLcn = 4;
};
void UseNtfsVolume(const NtfsVolume &v);
// The geometry of an NTFS volume from its boot sector, read from the image file.
bool ReadBootGeometry(const QString &image, uint64_t startSector, NtfsVolume &v);
// Reads count sectors of the current source through ReadSourceSectors.
Bytes ReadSource(uint64_t lba, uint32_t count);

// The manifests of tests/fixtures.
struct FixtureEntry {
    QString kind;
    bool deleted = false;
    qint64 size = 0;
    QString sha256;
    QString mtime;
    bool intact = false;
    uint32_t id = 0;
    QString extent;
    QHash<QString, QString> notes;
    QString path;
    QString Name() const { return path == QStringLiteral("/") ? path : path.section(QLatin1Char('/'), -1); }
    QString ParentPath() const;
};
struct FixtureManifest {
    QHash<QString, QString> geo;
    std::vector<FixtureEntry> entries;
    // The named streams: each its host's entry, at path "host:stream" with the stream's size and
    // hash, and the note "stream" naming it.
    std::vector<FixtureEntry> streams;
    const FixtureEntry *Find(const QString &path) const;
};
bool ReadFixtureManifest(const QString &path, FixtureManifest &out);
// "2020-05-08 10:10:12Z" or with ".1234567" -> FILETIME.
uint64_t FileTimeFromText(const QString &text);

QString Utf16ToQString(const char16_t *name);
QByteArray Sha256Hex(const QByteArray &data);
