// What differs from one file system to the next: one row per FileSystemKind. A new file system
// is a row here plus its folder of scans.
#pragma once
#include "engine/FileSystemKind.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <span>

struct VolumeGeometry;
struct RecordTime;
struct CivilTime;

// How a kind's records keep their times (RecordTime).
enum class RecordTimeForm : uint8_t {
    None,
    Dos,       // low = DOS date, high = DOS time, local time
    ExFatDos,  // the same, with exFAT's 10 ms (low bits 16-23) and UTC offset (low bits 24-31)
    FileTime,  // a FILETIME, UTC
};

// The extractor that saves a kind's files.
enum class FileSaverKind : uint8_t { None, FatChain, ExFatStream, NtfsRecord };

struct FileSystemRow {
    FileSystemKind kind;
    const char *storedName;   // in partition tables, records and the analysis log; "" for Other
    const char *shownName;    // in messages, panels and the range's combo
    int64_t rootFolderId;     // -1: none
    bool fat;                 // FAT12, FAT16 or FAT32
    bool keepsFolders;        // folders are counted and saved as folders
    RecordTimeForm times;
    bool folderTimeSaved;     // saved folders and carved files get the record's modified time
    bool indexCountShown;     // the analysis page shows the index buffers in use
    bool lostPlaceholder;     // the tree's own empty "Lost" file of the root is no file to save
    bool mftGeometry;         // the working geometry takes this volume's MFT and index record values
    // Reads the selected partition's boot sector into g; false when it cannot be used.
    bool (*loadGeometry)(size_t sectorBytes, VolumeGeometry &g);
    // The sectors that hold the label; false for none.
    bool (*labelPlace)(const VolumeGeometry &g, uint64_t *sector, uint32_t *count);
    // The label from those sectors' bytes (which it may change in place).
    QString (*labelText)(uint8_t *bytes, size_t size);
    // A record time as a calendar time; *utc says whether it is UTC (else local, as stored).
    // False for none.
    bool (*civilTime)(const RecordTime &t, CivilTime *out, bool *utc);
    // The date the date filters test; false for none.
    bool (*filterDate)(const RecordTime &t, CivilTime *out);
    FileSaverKind saver;
};

// The row of a kind (Other's row for any value out of range).
const FileSystemRow &FileSystemRowOf(FileSystemKind kind);

// The source page's file-system combo: the kinds in its order with the texts it shows.
struct FileSystemChoice {
    FileSystemKind kind;
    const char *text;
};
std::span<const FileSystemChoice> FileSystemChoices();
// The combo index of a kind; -1 for none.
int FileSystemChoiceIndex(FileSystemKind kind);
