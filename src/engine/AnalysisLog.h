// The analysis log's files: a log captured from and restored into the current analysis,
// written and read (the pure form is in AnalysisLogFormat.h), the log being loaded and its
// writer thread, and the log worker of the analysis page.
#pragma once
#include "engine/AnalysisLogFormat.h"
#include "platform/Worker.h"

#include <QString>
#include <cstdint>
#include <functional>

class AnalysisPage;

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

// Adds the lists of a checked log to the global lists: the candidates (kind 1) and the
// records. The file is checked again first (it may have changed since the
// header was read); nothing is added when it fails. Adds each file's size to FoundFileBytes.
bool ReadAnalysisLogLists(const QString &path, QString *error, const LogRowProgress &progress = {});

// Opens the virtual disk file a log names as the source, as the virtual path dialog opens one,
// in a disk slot of its own (the slot already holding that file, if one does): the selection
// becomes that disk. True at once for a log of any other source; false with the message when
// the file cannot be read or another reader now takes it.
bool OpenAnalysisLogSource(const AnalysisLogHeader &header, QString *error);
// Whether the volume the log's range begins with on the current source is the log's: when the
// log holds a serial number and that volume's boot sector gives another, false with the message.
bool AnalysisLogVolumeFits(const QString &path, const AnalysisLogHeader &header, QString *error);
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
// The log worker (AnalysisWorkerKind::LoadAnalysisLog): reads the log as the scan it stands in
// for (page->LoggedScan) ends, with that scan's finishing flag; nothing is read for a partition
// search's second pass nor for its "Files by content", whose lists came with the first pass.
int LoadAnalysisLogThreadProc(AnalysisPage *page);
