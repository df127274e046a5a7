// Helpers of the saving tests: fixture volumes as the source, their scans, the manifests, a
// recorder of the progress texts, and checks of what was written.
#pragma once
#include "engine/Records.h"
#include "saving/DataSize.h"
#include "saving/SavingWalk.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// One entry line of a fixture manifest.
struct ManifestEntry {
    bool folder = false;
    bool deleted = false;
    uint64_t size = 0;
    QString sha256;
    QString mtime;     // as written in the manifest
    bool intact = false;
    uint32_t id = 0;
    QString extent;    // FAT cluster ranges, NTFS runs "lcn+clusters"
    QString path;
    QHash<QString, QString> notes;
    bool System() const { return notes.contains(QStringLiteral("system")); }
};
struct Manifest {
    QString fileSystem;
    QHash<QString, QString> geo;
    std::vector<ManifestEntry> entries;
};
bool ReadManifest(const QString &image, Manifest &out);
// "YYYY-MM-DD HH:MM:SS" (optionally ".fffffff" and "Z") read as UTC: seconds and nanoseconds.
timespec ManifestTime(const QString &text);

// Points physical drive 0 at a volume image (the whole file one partition, in sectors of
// sectorSize bytes) and loads its geometry as the analysis does; NTFS also gets the $MFT runs.
// False when the boot sector cannot be read.
bool UseVolumeImage(const QString &image, const QString &fileSystem, int sectorSize = 512);
// Runs the deleted-data scan of the current volume on a worker and waits for it.
bool RunDeletedScan();

// Marks every file record selected.
void SelectAllFiles();
// A picture of the results tree built from the folder records: the root and every folder
// below it, each checked unless unchecked() says otherwise (by folder id).
ResultsSelection SelectionOfRecords(uint32_t rootId, const std::function<bool(const FolderRecord &)> &checked = {});
// The selection's counters as the size evaluation would leave them.
void CountSelection(const ResultsSelection &selection);
// The saving run's input for the current source: the selection saved into destination.
SavingWalkInput SavingInputFor(const QString &destination, const ResultsSelection &selection);
// Runs SavingThreadProc on a worker with the sink, answering information boxes into messages.
bool RunSaving(const SavingWalkInput &input, SavingProgressSink *sink, QStringList *messages = nullptr);

// Every listed file below rootId checked and saved into dest from its record's own sector, as
// the formatted recoveries save; an existing target is renamed.
bool SaveAllFromRecordSectors(uint32_t rootId, const QString &dest, QStringList *messages = nullptr);

// The texts and bars the run wrote.
class RecorderSink : public SavingProgressSink {
public:
    bool DetailsHidden() const override { return hidden; }
    int64_t PausedSeconds() const override { return paused; }
    void SetText(int id, const QString &text) override;
    void SetBar(int id, int percent) override;
    QString Text(int id) const;
    std::vector<int> Bars(int id) const;
    int TextWrites(int id) const;
    bool hidden = false;
    int64_t paused = 0;

private:
    mutable std::mutex mutex_;
    std::map<int, QString> texts_;
    std::map<int, int> writes_;
    std::map<int, std::vector<int>> bars_;
};

// The results of the walk's extractor calls, by record.
struct SavedFile {
    const FileRecord *record;
    ExtractResult result;
};
class SavedFileLog {
public:
    SavedFileLog();
    ~SavedFileLog();
    std::vector<SavedFile> Take();

private:
    std::mutex mutex_;
    std::vector<SavedFile> files_;
};

QByteArray FileSha256(const QString &path);
// The modification time of a path (not followed).
std::optional<timespec> FileModified(const QString &path);

// Sets TZ for its lifetime (tzset), then puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *tz);
    ~ScopedTimeZone();

private:
    QByteArray old_;
    bool had_;
};

// Takes the file-access overrides from this thread's effective capabilities (threads started
// afterwards inherit it), so that a root test process meets the permission checks a user
// meets. Put back at the end.
class WithoutFileOverride {
public:
    WithoutFileOverride();
    ~WithoutFileOverride();
    bool Works() const;

private:
    unsigned char header_[8] = {};
    unsigned char saved_[24] = {};
    bool dropped_ = false;
};
