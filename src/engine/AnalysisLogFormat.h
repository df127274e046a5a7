// The analysis log (*.kvtl) in its pure form, from and to bytes: the source identity, range,
// geometry and modes of an analysis, the partition rows of a partition search, and the
// found-item lists, little-endian field by field. Kind 0 (results) holds the folder and file records; kind 1 (partition search) the
// folder and file candidates, then the records.
//
// A log is outside input: every count and length is checked against the bytes left before
// anything is allocated, and a log is checked whole before anything of it is kept.
//
// A log of a virtual disk file ends, after the lists, with the file's source block: the tag
// "VDSK", the reader's kind letter, a u32 count n and the file's path in n UTF-16 units.
// Readers that stop after the lists read such a log as they read any other.
//
// Then comes the serial block of a log whose volume's boot sector gave a serial number: the tag
// "VSER" and the u64 serial.
//
// Last, the unverified block of a log whose files found by their content include some of a
// format without checks (only their length held): the tag "CUNV", a u32 count n and n u32
// ordinals, ascending, of those files among the file records of the lists.
// Last, the files found by their content in two runs, which the lists leave out (a reader
// without the block would save them as one run): the tag "CRUN", a u32 count, each row t3, t2,
// t1, u64 size, u32 parent, u32 id, u64 sector, u32 sectors of the first run, u32 sectors
// between the runs, u8 deleted, u8 unverified, u16 count and the UTF-16 name.
#pragma once
#include "engine/Geometry.h"
#include "engine/Records.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The caption field: this text in UTF-16, zero-padded to 31 units.
inline constexpr char16_t kLogCaption[] = u"Norvane Salvadrix";
inline constexpr size_t kLogCaptionBytes = 62;
// Fixed bytes of the rows, before their two strings.
inline constexpr size_t kLogPartitionRowBytes = 76;
inline constexpr size_t kLogFolderCandidateFixedBytes = 49;
inline constexpr size_t kLogFileCandidateFixedBytes = 53;
inline constexpr size_t kLogFolderRecordFixedBytes = 50;
inline constexpr size_t kLogFileRecordFixedBytes = 54;
// Longest disk model a log may hold, in UTF-16 units.
inline constexpr uint32_t kMaxLogModelUnits = 1024;
// The source block of a virtual disk file, and the longest path it may hold.
inline constexpr char kLogVirtualSourceTag[4] = {'V', 'D', 'S', 'K'};
inline constexpr uint32_t kMaxLogVirtualPathUnits = 4096;
// The block of the named NTFS streams, after the source block; its rows' fixed bytes and the
// longest name a row holds ("host:stream").
inline constexpr char kLogStreamTag[4] = {'N', 'T', 'S', 'S'};
inline constexpr size_t kLogStreamRowFixedBytes = 3 * 8 + 8 + 4 + 4 + 8 + 1 + 2;
inline constexpr uint32_t kMaxLogStreamNameUnits = 511;
// The block of the volume's serial number, after the stream block.
inline constexpr char kLogSerialTag[4] = {'V', 'S', 'E', 'R'};
// The block of the files of unchecked content, after the serial block.
inline constexpr char kLogUnverifiedTag[4] = {'C', 'U', 'N', 'V'};
// The block of the files found by their content in two runs, after the serial block.
inline constexpr char kLogCarvedRunsTag[4] = {'C', 'R', 'U', 'N'};
inline constexpr size_t kLogCarvedRunsRowFixedBytes = 3 * 8 + 8 + 4 + 4 + 8 + 4 + 4 + 1 + 1 + 2;

struct AnalysisLogHeader {
    uint16_t kind = 0;   // 0 results, 1 partition search
    QString diskModel;
    uint8_t diskIndex = 0;   // low byte of CurrentDiskIndex
    uint8_t driveLetter = 0;
    int32_t sectorSize = 512;
    uint8_t diskNumber = 0;        // low byte of SelectedDiskNumber
    uint8_t partitionIndex = 0;    // low byte of SelectedPartitionIndex
    QString fileSystemName;
    QString partitionText;
    uint64_t partitionStartLba = 0;
    uint64_t partitionLastLba = 0;
    VolumeGeometry selectedGeometry;
    VolumeGeometry workingGeometry;
    QString workingFileSystemName;
    uint32_t formattedMode = 0;
    uint32_t partitionMode = 0;
    uint32_t partitionPass = 0;
    uint32_t currentPartitionKey = 0;
    // Only when partitionMode is not 0.
    std::vector<PartitionRecord> partitions;
    // The virtual disk file that was the source, and its reader's kind letter; empty for a
    // disk, an image set or a drive. Kept in the source block after the lists.
    QString virtualFile;
    char virtualKind = 0;
    // The serial number of the volume's boot sector, when it gave one. Kept in the serial block.
    bool hasVolumeSerial = false;
    uint64_t volumeSerial = 0;
};

// What a valid log holds besides its header.
struct AnalysisLogLayout {
    size_t listOffset = 0;   // where the lists start
    uint32_t folderCandidates = 0;
    uint32_t fileCandidates = 0;
    uint32_t folderRecords = 0;
    uint32_t fileRecords = 0;
    size_t streamOffset = 0;  // where the stream block starts; 0 when there is none
    uint32_t streamCandidates = 0;
    uint32_t streamRecords = 0;
    size_t unverifiedOffset = 0;  // where the unverified block starts; 0 when there is none
    size_t carvedRunsOffset = 0;  // where the block of carved files in two runs starts; 0: none
    uint32_t carvedRunsRecords = 0;
};

// ---- pure form, from and to bytes

// The header and the lists as bytes (the lists from the global lists and counters). False with
// a message when a value does not fit its field (a 32-bit geometry value or sector beyond 2^32,
// a name longer than 255 units).
bool EncodeAnalysisLogHeader(const AnalysisLogHeader &header, QByteArray *out, QString *error);
// The source block of a virtual disk log (nothing for any other source).
void EncodeAnalysisLogSourceBlock(const AnalysisLogHeader &header, QByteArray *out);
// The stream block: the file records of kind kNtfsStreamFileKind and (log kind 1) the file
// candidates, which the lists leave out (nothing when there are none).
void EncodeAnalysisLogStreamBlock(uint16_t kind, QByteArray *out);
// The serial block (nothing when the header has no serial).
void EncodeAnalysisLogSerialBlock(const AnalysisLogHeader &header, QByteArray *out);
// The unverified block (nothing when no file record is marked).
void EncodeAnalysisLogUnverifiedBlock(QByteArray *out);
// The unverified block at *at, when one starts there: each ordinal below fileRecords and above
// the one before, *at moved past it, ordinals (when given) filled; false when it does not hold.
bool ParseAnalysisLogUnverifiedBlock(const uint8_t *data, size_t size, size_t *at, uint32_t fileRecords,
                                     std::vector<uint32_t> *ordinals);
// Marks the files found by their content at ordinals among the file records a log's lists
// added, the first of which took sequence firstSequence.
void MarkAnalysisLogUnverified(uint32_t firstSequence, const std::vector<uint32_t> &ordinals);
// The block of the carved file records in two runs, which the lists leave out (nothing when
// there are none).
void EncodeAnalysisLogCarvedRunsBlock(QByteArray *out);
// Checks a whole log: caption, kind, every count, length and row against the bytes there are.
// Fills header and layout; false with a message otherwise.
bool ParseAnalysisLog(const uint8_t *data, size_t size, AnalysisLogHeader *header, AnalysisLogLayout *layout,
                      QString *error);

// The lists (kind 1: the candidates, then the records) from the global lists and counters,
// appended to out; rowDone is called after each row (it may take the bytes out of out, or throw
// to stop). False with a message when a value does not fit its field.
bool EncodeAnalysisLogLists(uint16_t kind, QByteArray *out, const std::function<void()> &rowDone, QString *error);

// The list a row belongs to.
enum class LogRowKind { FolderCandidate, FileCandidate, FolderRecord, FileRecord };
// Progress of the list reader after each row: the row's name, the byte offset reached, the
// file's size, and the row's list. Returns false to end the reading.
using LogRowProgress = std::function<bool(const QString &name, uint64_t offset, uint64_t size, LogRowKind kind)>;
// Checks a whole log in bytes, then adds its lists to the global lists: the candidates (kind 1)
// and the records; nothing is added when it fails. Adds each file's size to FoundFileBytes.
bool AddAnalysisLogLists(const uint8_t *data, size_t size, QString *error, const LogRowProgress &progress = {});

// The geometry values in the order the log stores them.
void LogGeometryValues(const VolumeGeometry &g, uint64_t values[12]);
void SetLogGeometryValues(VolumeGeometry *g, const uint32_t values[12]);
// A stored sector size a log may hold: 512, 1,024, 2,048 or 4,096, or 0 or below (read as 512).
bool AnalysisLogSectorSizeValid(int32_t sectorSize);
// The sector size a log's header stands for (512 for 0 or below).
int32_t AnalysisLogSectorSize(const AnalysisLogHeader &header);
// Whether a log can be read on the chosen source: its sector size is valid and, when the source
// has a sector size a reader takes, the same. False with the message for a log that is not valid.
bool AnalysisLogFitsSource(const AnalysisLogHeader &header, int sourceSectorSize, QString *error);
