// Whole-disk images made at test time with the partitioning and formatting tools.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// The tool's path (also in /usr/sbin and /sbin), empty when it is not installed.
QString ToolPath(const QString &name);
// Runs a tool with the arguments and optional standard input; true when it exits with 0.
bool RunTool(const QString &name, const QStringList &args, const QByteArray &input = {}, QByteArray *output = nullptr);

// A sparse file of the size.
bool MakeSparseFile(const QString &path, uint64_t bytes);
bool PutBytes(const QString &path, uint64_t offset, const QByteArray &bytes);
QByteArray GetBytes(const QString &path, uint64_t offset, qint64 length);

enum class Volume { Fat16, Fat32, Ntfs, ExFat };
// Formats sectors sectors of the image from startSector (512-byte sectors). FAT with mkfs.fat,
// NTFS with mkntfs, exFAT as a bare boot sector of that layout.
bool FormatVolume(const QString &image, Volume kind, uint64_t startSector, uint64_t sectors);

// An MBR partition entry (or one of an extended boot record) written into a 512-byte sector.
void SetTableEntry(QByteArray &sector, int k, uint8_t type, uint32_t start, uint32_t count);
QByteArray EmptyTableSector();   // zeros with 55 AA at 510

struct ToolPartition {
    uint64_t start = 0;
    uint64_t sectors = 0;    // sfdisk: size; sgdisk: end - start + 1
    QString type;
};
// Points physical drive 0 (and only it) at the image. The sector reader keeps its device open
// per device name, so a request for another name comes first to make it open the new file.
void UseDrive0(const QString &image);

// The partitions as `sfdisk --dump` lists them, and as `sgdisk -p` lists them.
QList<ToolPartition> SfdiskDump(const QString &image);
QList<ToolPartition> SgdiskList(const QString &image);

// Skips the test when one of the tools is missing.
#define NV_REQUIRE_TOOLS(...)                                                                  \
    do {                                                                                       \
        for (const char *tool : {__VA_ARGS__})                                                 \
            if (ToolPath(QString::fromLatin1(tool)).isEmpty())                                 \
                GTEST_SKIP() << "tool missing: " << tool;                                      \
    } while (0)
