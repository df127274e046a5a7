// Helpers of the FAT and geometry tests: images made with the file-system tools, the source
// pointed at them, and the tools' own reading of the volumes.
#pragma once
#include "engine/Geometry.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool Ok() const { return exitCode == 0; }
};

// Runs a tool with an argument list (no shell), with TZ=UTC, LC_ALL=C.UTF-8 and mtools' checks off.
ToolResult RunTool(const QString &program, const QStringList &args, const QString &home = QString());
bool ToolExists(const QString &program);

bool PatchFile(const QString &path, qint64 offset, const QByteArray &bytes);
QByteArray ReadFileAt(const QString &path, qint64 offset, qint64 length);
// Writes the image into a sparse file of totalSectors sectors at sector startSector.
bool EmbedImage(const QString &image, const QString &target, uint64_t startSector, uint64_t totalSectors);

// Points the source at an image file as a physical drive with the given range and file system.
void UseImageSource(const QString &image, uint64_t start, uint64_t last, const QString &fileSystem);

// Key values of fsck.fat -v -n ("fat1_sector", "fat_sectors", "root_dir_sector", "root_entries",
// "root_cluster", "data_sector", "bytes_per_cluster", "reserved_sectors", "data_clusters").
QHash<QString, qint64> FsckFatValues(const QString &image);
// Key values of ntfsinfo -m ("cluster_size", "mft_record_size", "index_block_size", "mft_lcn",
// "mirror_lcn").
QHash<QString, qint64> NtfsInfoValues(const QString &image);

// The geometry the tools' values describe for a volume starting at sector start.
VolumeGeometry FatGeometryFromFsck(const QHash<QString, qint64> &fsck, uint64_t start, bool fat32);

// A manifest of tests/fixtures (geo lines and entry lines). Its own inline namespace keeps it
// apart from the saving tests' Manifest in the support library.
inline namespace fat_manifest {
struct ManifestEntry {
    QString kind;       // "d" or "f"
    bool deleted = false;
    qint64 size = 0;
    QString mtime;      // "YYYY-MM-DD HH:MM:SS" as stored, or "-"
    uint32_t id = 0;
    QString extent;     // cluster ranges "4-5,8" or "-"
    QHash<QString, QString> notes;
    QString path;
};
struct ManifestPartition {
    uint64_t start = 0;
    uint64_t sectors = 0;
    QString fileSystem;
    QString manifest;   // the volume image's manifest it is a copy of
};
struct Manifest {
    QString fileSystem;
    std::vector<ManifestPartition> partitions;
    QHash<QString, QString> geo;
    std::vector<ManifestEntry> entries;
};
bool ReadManifest(const QString &path, Manifest &out);
} // namespace fat_manifest
// "4-5,8" -> 4, 5, 8.
std::vector<uint32_t> ExpandRanges(const QString &ranges);

// Little-endian helpers for building sectors in tests.
void PutLe16(QByteArray &b, int offset, uint16_t v);
void PutLe32(QByteArray &b, int offset, uint32_t v);
