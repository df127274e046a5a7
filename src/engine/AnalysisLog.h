// The analysis log (*.kvtl): the source identity, range, geometry and modes of an analysis,
// the partition rows of a partition search, and the found-item lists, little-endian field by
// field. Kind 0 (results) holds the folder and file records; kind 1 (partition search) the
// folder and file candidates, then the records.
//
// A log is outside input: every count and length is checked against the bytes left before
// anything is allocated, and a log is checked whole before anything of it is kept.
//
// A log of a virtual disk file ends, after the lists, with the file's source block: the tag
// "VDSK", the reader's kind letter, a u32 count n and the file's path in n UTF-16 units.
// Readers that stop after the lists read such a log as they read any other.
#pragma once
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/Worker.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class AnalysisPage;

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
};

// What a valid log holds besides its header.
struct AnalysisLogLayout {
    size_t listOffset = 0;   // where the lists start
    uint32_t folderCandidates = 0;
    uint32_t fileCandidates = 0;
    uint32_t folderRecords = 0;
    uint32_t fileRecords = 0;
};

// ---- pure form, from and to bytes

// The header and the lists as bytes (the lists from the global lists and counters). False with
// a message when a value does not fit its field (a 32-bit geometry value or sector beyond 2^32,
// a name longer than 255 units).
bool EncodeAnalysisLogHeader(const AnalysisLogHeader &header, QByteArray *out, QString *error);
// The source block of a virtual disk log (nothing for any other source).
void EncodeAnalysisLogSourceBlock(const AnalysisLogHeader &header, QByteArray *out);
// Checks a whole log: caption, kind, every count, length and row against the bytes there are.
// Fills header and layout; false with a message otherwise.
bool ParseAnalysisLog(const uint8_t *data, size_t size, AnalysisLogHeader *header, AnalysisLogLayout *layout,
                      QString *error);

// ---- files

// The header values of the current analysis (source selection, geometries, modes, partition
// rows), for a log of the given kind.
AnalysisLogHeader CaptureAnalysisLogHeader(uint16_t kind, uint32_t currentPartitionKey);
// Writes a log of header.kind: kind 1 also holds the candidate lists. Written to a temporary
// name in the same folder and renamed, so a failed save leaves no truncated log behind. The
// lists must not change meanwhile. checkpoint is called every few thousand rows (may throw to
// stop; the temporary file is then removed).
bool WriteAnalysisLog(const QString &path, const AnalysisLogHeader &header, QString *error,
                      const std::function<void()> &checkpoint = {});
// Opens and checks a log; fills header and layout. False with the message to show.
bool ReadAnalysisLogHeader(const QString &path, AnalysisLogHeader *header, AnalysisLogLayout *layout,
                           QString *error);

// The list a row belongs to.
enum class LogRowKind { FolderCandidate, FileCandidate, FolderRecord, FileRecord };
// Progress of the list reader after each row: the row's name, the byte offset reached, the
// file's size, and the row's list. Returns false to end the reading.
using LogRowProgress = std::function<bool(const QString &name, uint64_t offset, uint64_t size, LogRowKind kind)>;
// Adds the lists of a checked log to the global lists: the candidates (kind 1) and the
// records. The file is checked again first (it may have changed since the
// header was read); nothing is added when it fails. Adds each file's size to FoundFileBytes.
bool ReadAnalysisLogLists(const QString &path, QString *error, const LogRowProgress &progress = {});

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
// Opens the virtual disk file a log names as the source, as the virtual path dialog opens one,
// in a disk slot of its own (the slot already holding that file, if one does): the selection
// becomes that disk. True at once for a log of any other source; false with the message when
// the file cannot be read or another reader now takes it.
bool OpenAnalysisLogSource(const AnalysisLogHeader &header, QString *error);
// Puts a read header into the source selection, the geometries, WorkingFileSystem and the
// wizard modes (RangeMode := kind, PartitionPass := 0), and appends its partition rows to
// PartitionRecordList (PartitionRecordCount := their count). CurrentPartitionKey is the caller's.
// A virtual disk log keeps the disk slot OpenAnalysisLogSource gave.
void RestoreAnalysisLogHeader(const AnalysisLogHeader &header);
// The file a log is saved to: the chosen folder as it is, the file name upper-cased, and
// ".kvtl" appended (also when the name already ends with it).
QString AnalysisLogSavePath(const QString &chosen);

// ---- the log being loaded, and the writer

// The file of the log being loaded and where its lists begin; kept until the next load.
extern QString LogFilePath;
extern uint64_t LogListOffset;

// The one log writer. A page starts a writer only while none runs.
WorkerThread &SaveLogThread();
bool SaveLogRunning();
// Waits until a running writer has ended (on the GUI thread the events keep being served).
// Whatever frees or changes the found-item lists calls it first.
void WaitForLogWriter();

// The list reader of an analysis worker when a log is being loaded: adds the lists of
// LogFilePath, reporting each row on the page (record mode) and moving its bar; Stop ends the
// reading after the current row. StopRequested is cleared afterwards, and LoadLogMode too after
// the candidates of a partition-search log. A log that cannot be read is reported and nothing
// is added; false then.
bool ReadAnalysisLogLists(AnalysisPage *page);
