/*
 * Connects the pure log format to the program's global state. CaptureAnalysisLogHeader copies the
 * source selection, geometries, wizard modes and partition rows into a header, and
 * RestoreAnalysisLogHeader writes one back. Writing encodes the header, the lists and the trailing
 * blocks into a buffer that is flushed to a QSaveFile in chunks of at least 1 MiB. Reading maps or
 * copies the whole file through LogFile and hands its bytes to the parser. A virtual disk log is
 * reopened first by OpenAnalysisLogSource, and AnalysisLogVolumeFits compares volume serials.
 * LogFilePath, LogListOffset and the writer thread are shared state; a state reset clears them
 * once the writer has ended.
 */
#include "engine/AnalysisLog.h"
#include "diskio/FileSource.h"
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "diskio/SectorSource.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/PartitionTable.h"
#include "engine/VolumeSerial.h"
#include "platform/SharedState.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A disk slot of a virtual disk file.
bool isVirtualSlot(int slot)
{
    // The slot bound is tested first, so a slot out of range never reaches the geometry cache.
    return slot >= 0 && slot < DiskSlotCount
           && ReadGeometryValue(GeometryValue::MediaType, slot).startsWith(QLatin1String("Virtual File"));
}

// A whole file, mapped when it can be. Only a regular file is opened, without waiting (a FIFO
// would wait for a writer).
class LogFile {
public:
    // Opens without blocking through OpenSourceFile and refuses anything but a regular file. It
    // then maps the file; if mapping fails, the bytes are read into copy_, and that copy must
    // match the reported size. An empty file succeeds with a null Data() and a Size() of 0.
    bool Open(const QString &path)
    {
        struct stat st {};
        const int fd = OpenSourceFile(path, &st);
        if (fd >= 0 && !S_ISREG(st.st_mode)) {
            ::close(fd);
            notRegular_ = true;
            return false;
        }
        if (fd < 0) {
            // When the open itself fails, stat still tells whether the path exists as something
            // other than a regular file, so Refusal can give the specific message instead of the
            // generic one.
            notRegular_ = ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode);
            return false;
        }
        // From here on file_ owns the descriptor through AutoCloseHandle; only a failed open
        // closes it by hand.
        if (!file_.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return false;
        }
        size_ = size_t(file_.size());
        if (size_ == 0)
            return true;
        data_ = file_.map(0, qint64(size_));
        if (!data_) {
            copy_ = file_.readAll();
            if (size_t(copy_.size()) != size_)
                return false;
            // data_ then points into copy_, so the bytes stay valid only while this LogFile lives.
            data_ = reinterpret_cast<uchar *>(copy_.data());
        }
        return true;
    }
    const uint8_t *Data() const { return data_; }
    size_t Size() const { return size_; }
    // Why Open failed: the given message, or that path is no regular file.
    QString Refusal(const QString &path, const QString &message) const
    {
        return notRegular_ ? QStringLiteral("The log file %1 is not a regular file.").arg(path) : message;
    }

private:
    bool notRegular_ = false;
    QFile file_;
    QByteArray copy_;
    uchar *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace

// The disk index, disk number and partition index keep only their low 8 bits.
// RestoreAnalysisLogHeader puts them back over the current high bits.
AnalysisLogHeader CaptureAnalysisLogHeader(uint16_t kind, uint32_t currentPartitionKey)
{
    AnalysisLogHeader h;
    const SourceSelectionState &s = SourceSelection;
    h.kind = kind;
    h.diskModel = s.SelectedDiskModel;
    h.diskIndex = uint8_t(s.CurrentDiskIndex & 0xFF);
    h.driveLetter = uint8_t(s.SelectedDriveLetter);
    h.sectorSize = s.SectorSize;
    h.diskNumber = uint8_t(s.SelectedDiskNumber & 0xFF);
    h.partitionIndex = uint8_t(s.SelectedPartitionIndex & 0xFF);
    h.fileSystemName = FileSystemKindName(s.FileSystem);
    h.partitionText = s.SelectedPartitionText;
    h.partitionStartLba = s.PartitionStartLba;
    h.partitionLastLba = s.PartitionLastLba;
    h.selectedGeometry = SelectedGeometry;
    h.workingGeometry = WorkingGeometry;
    h.workingFileSystemName = FileSystemKindName(WorkingFileSystem);
    h.formattedMode = uint32_t(WizardModes.FormattedMode);
    h.partitionMode = uint32_t(WizardModes.PartitionMode);
    h.partitionPass = uint32_t(WizardModes.PartitionPass);
    h.currentPartitionKey = currentPartitionKey;
    // Partition rows are copied only in partition mode. The next pointer of each copy is cleared,
    // so the header holds no pointer into the live list.
    if (h.partitionMode != 0)
        for (const PartitionRecord *p = PartitionRecordList.head; p; p = p->next) {
            h.partitions.push_back(*p);
            h.partitions.back().next = nullptr;
        }
    // The serial is read only outside partition mode. hasVolumeSerial records whether the read
    // succeeded.
    if (h.partitionMode == 0)
        h.hasVolumeSerial = ReadVolumeSerial(s.PartitionStartLba, s.FileSystem, &h.volumeSerial);
    if (s.IsVirtualDisk) {
        // The file the selected disk's reader opened (its first file; backing files follow), not
        // a slot's name: the geometry cache may hold a slot of an earlier run. The dialog's last
        // file when no reader is open.
        const QStringList read = VirtualDiskReaderFor(s.VirtualDiskKind).Files();
        QString file = read.isEmpty() ? VirtualFilePath : read.first();
        h.virtualFile = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath();
        h.virtualKind = s.VirtualDiskKind;
    }
    return h;
}

// A log of any non-virtual source succeeds at once. A reader of another kind than the log names is
// closed again, so the log never runs against a different format found at the same path.
bool OpenAnalysisLogSource(const AnalysisLogHeader &h, QString *error)
{
    if (h.virtualFile.isEmpty())
        return true;
    char kind = 0;
    QString reason;
    SectorSource *disk = OpenVirtualDiskFile(h.virtualFile, &kind, &reason);
    if (disk && kind != h.virtualKind) {
        CloseVirtualDisk(kind);
        disk = nullptr;
        reason = QStringLiteral("The virtual disk file %1 is no longer the file this log was made of.").arg(h.virtualFile);
    }
    if (!disk) {
        *error = reason;
        return false;
    }
    int slot = -1;
    // The search stops at the first virtual slot whose model is this path, so reopening the same
    // file reuses its slot instead of taking another.
    for (int n = 0; n <= HighestGeometrySlot() && slot < 0; ++n)
        if (isVirtualSlot(n) && ReadGeometryValue(GeometryValue::Model, n) == h.virtualFile)
            slot = n;
    if (slot < 0)
        slot = RegisterVirtualDiskSlot(int64_t(std::min<uint64_t>(disk->SectorCount() * 512, uint64_t(INT64_MAX))),
                                       h.virtualFile);
    if (slot < 0 || slot >= DiskSlotCount) {
        *error = QStringLiteral("No further disk image can be opened: all %1 disk slots are in use.").arg(DiskSlotCount);
        return false;
    }
    // The selection becomes the virtual disk: 512-byte sectors, no drive letter, the first device
    // entry reset, and the slot number used as both disk index and disk number.
    SourceSelectionState &s = SourceSelection;
    s.IsImageSource = 0;
    s.IsVirtualDisk = 1;
    s.VirtualDiskKind = kind;
    s.SectorSize = 512;
    s.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    s.SelectedDriveLetter = 0;
    s.CurrentDiskIndex = int16_t(slot);
    s.SelectedDiskNumber = uint16_t(slot);
    s.SelectedDiskModel = h.virtualFile;
    s.SelectedSourcePath = GeometrySlotName(slot);
    // Without this, sectors cached from the previous source would be served for the new one.
    DropSectorCache();
    return true;
}

namespace {
// A serial number as the file system shows it: FAT and exFAT as XXXX-XXXX, NTFS in 16 digits.
QString serialText(uint64_t serial, FileSystemKind kind)
{
    // Example: for FAT, serial 0x12345678 gives 1234-5678; for NTFS, 0xABCD0123 gives
    // 00000000ABCD0123. Qt writes the hex digits in lower case, so both paths upper-case them.
    if (kind == FileSystemKind::Ntfs)
        return QStringLiteral("%1").arg(serial, 16, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral("%1-%2")
        .arg(uint32_t(serial >> 16) & 0xFFFF, 4, 16, QLatin1Char('0'))
        .arg(uint32_t(serial) & 0xFFFF, 4, 16, QLatin1Char('0'))
        .toUpper();
}
} // namespace

bool AnalysisLogVolumeFits(const QString &path, const AnalysisLogHeader &h, QString *error)
{
    // A log without a serial, or a partition-search log, passes unchecked. So does a volume whose
    // serial cannot be read now. Only a readable serial that differs from the log's is refused.
    if (!h.hasVolumeSerial || h.partitionMode != 0)
        return true;
    const FileSystemKind kind = FileSystemKindOf(h.fileSystemName);
    uint64_t serial = 0;
    if (!ReadVolumeSerial(h.partitionStartLba, kind, &serial) || serial == h.volumeSerial)
        return true;
    *error = QStringLiteral("%1 was made of another volume: the log's volume has the serial number %2, the volume at "
                            "sector %3 has %4")
                 .arg(path, serialText(h.volumeSerial, kind))
                 .arg(h.partitionStartLba)
                 .arg(serialText(serial, kind));
    return false;
}

// Order matters: SectorSize and the device entry must be set before CurrentDevicePath is used to
// cut the range at the disk's end.
void RestoreAnalysisLogHeader(const AnalysisLogHeader &h)
{
    SourceSelectionState &s = SourceSelection;
    WizardModes.RangeMode = h.kind;
    const bool virtualDisk = !h.virtualFile.isEmpty();
    // For a virtual disk log, the disk index and number set by OpenAnalysisLogSource stay as they
    // are. For any other log, only their low byte is replaced.
    if (!virtualDisk)
        s.CurrentDiskIndex = int16_t((s.CurrentDiskIndex & ~0xFF) | h.diskIndex);
    s.SelectedDriveLetter = char(h.driveLetter);
    if (h.driveLetter == 0) {
        s.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    } else {
        // Builds a device path of the form \\.\C: for the logged drive letter.
        const char entry[] = {'\\', '\\', '.', '\\', char(h.driveLetter), ':', 0};
        s.SetDeviceEntry(0, entry);
    }
    s.SectorSize = AnalysisLogSectorSize(h);
    if (!virtualDisk)
        s.SelectedDiskNumber = uint16_t((s.SelectedDiskNumber & ~0xFF) | h.diskNumber);
    // Only the low byte comes from the log; the high byte of the current partition index is kept.
    s.SelectedPartitionIndex = int16_t((uint16_t(s.SelectedPartitionIndex) & ~0xFF) | h.partitionIndex);
    s.FileSystem = FileSystemKindOf(h.fileSystemName);
    s.SelectedPartitionText = h.partitionText;
    s.PartitionStartLba = h.partitionStartLba;
    // The log's range ends with the disk it is loaded onto.
    s.PartitionLastLba = CutAtDiskEnd(h.partitionStartLba, h.partitionLastLba, SourceDiskSectors(s.CurrentDevicePath()));
    SelectedGeometry = h.selectedGeometry;
    WorkingGeometry = h.workingGeometry;
    WorkingFileSystem = FileSystemKindOf(h.workingFileSystemName);
    WizardModes.FormattedMode = int32_t(h.formattedMode);
    WizardModes.PartitionMode = int32_t(h.partitionMode);
    // PartitionPass always restarts at 0; the logged pass is not restored.
    WizardModes.PartitionPass = 0;
    if (h.partitionMode != 0) {
        // The count is set from the header, and the rows are appended through AddPartitionRecord.
        PartitionRecordCount = int32_t(h.partitions.size());
        for (const PartitionRecord &p : h.partitions)
            AddPartitionRecord(p);
    }
}

// The header is encoded and the virtual path length is checked before the file is opened, so these
// failures create no file at all.
bool WriteAnalysisLog(const QString &path, const AnalysisLogHeader &header, QString *error,
                      const std::function<void()> &checkpoint)
{
    QByteArray buffer;
    if (!EncodeAnalysisLogHeader(header, &buffer, error))
        return false;
    if (header.virtualFile.size() > qsizetype(kMaxLogVirtualPathUnits)) {
        *error = QStringLiteral("This analysis cannot be kept in a log file: the path of its virtual disk file is "
                                "longer than %1 characters.").arg(kMaxLogVirtualPathUnits);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("Error found while creating log file. Please try again.");
        return false;
    }
    const QString writeFailed = QStringLiteral("The log file could not be written: %1");
    bool failed = false;
    // flush(false) writes only once the buffer holds 1 MiB (1 << 20 bytes); flush(true) writes
    // whatever is left. After a short write, failed stays set, every later flush does nothing, and
    // the error is reported at commit time.
    auto flush = [&](bool always) {
        if (failed || (!always && buffer.size() < (1 << 20)))
            return;
        if (file.write(buffer) != buffer.size())
            failed = true;
        buffer.clear();
    };
    uint32_t rows = 0;
    // checkpoint runs after every 4096th row, when the low 12 bits of the counter are zero. An
    // exception thrown from it passes through here before the file is committed.
    auto rowDone = [&] {
        flush(false);
        if (checkpoint && (++rows & 0xFFF) == 0)
            checkpoint();
    };
    // The encoder's message is left in *error, and cancelWriting discards the temporary file.
    if (!EncodeAnalysisLogLists(header.kind, &buffer, rowDone, error)) {
        file.cancelWriting();
        return false;
    }
    // The blocks after the lists are written in the order ParseAnalysisLog reads them: source,
    // stream, serial, unverified, carved runs.
    EncodeAnalysisLogSourceBlock(header, &buffer);
    EncodeAnalysisLogStreamBlock(header.kind, &buffer);
    EncodeAnalysisLogSerialBlock(header, &buffer);
    EncodeAnalysisLogUnverifiedBlock(&buffer);
    EncodeAnalysisLogCarvedRunsBlock(&buffer);
    flush(true);
    // commit replaces path only when every write succeeded; otherwise the temporary file is
    // dropped.
    if (failed || !file.commit()) {
        *error = writeFailed.arg(file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

bool ReadAnalysisLogHeader(const QString &path, AnalysisLogHeader *header, AnalysisLogLayout *layout, QString *error)
{
    LogFile f;
    if (!f.Open(path)) {
        *error = f.Refusal(path, QStringLiteral("Error found while opening log file. Please try again."));
        return false;
    }
    // The parser runs while f still holds the mapping, because Data() stops being valid once f is
    // destroyed.
    return ParseAnalysisLog(f.Data(), f.Size(), header, layout, error);
}

bool ReadAnalysisLogLists(const QString &path, QString *error, const LogRowProgress &progress)
{
    LogFile f;
    if (!f.Open(path)) {
        *error = f.Refusal(path, QStringLiteral("Unable to open file."));
        return false;
    }
    return AddAnalysisLogLists(f.Data(), f.Size(), error, progress);
}

// Example: /home/a/case1 becomes /home/a/CASE1.kvtl. With no slash, lastIndexOf gives -1, so the
// whole string is upper-cased; case1.kvtl becomes CASE1.KVTL.kvtl.
QString AnalysisLogSavePath(const QString &chosen)
{
    const qsizetype slash = chosen.lastIndexOf(QLatin1Char('/'));
    return chosen.left(slash + 1) + chosen.mid(slash + 1).toUpper() + QStringLiteral(".kvtl");
}

// ---- the log being loaded, and the writer

QString LogFilePath;
// The byte offset in the loaded log where the lists begin; a state reset sets it to 0.
uint64_t LogListOffset = 0;

namespace {
// The reset first waits for a running writer, so no writer keeps running across the clearing of
// the loaded log's state.
const bool logStateReset = (RegisterStateReset([] {
                                WaitForLogWriter();
                                LogFilePath.clear();
                                LogListOffset = 0;
                            }),
                            true);
}

// A function-local static gives a single writer thread, created on first use.
WorkerThread &SaveLogThread()
{
    static WorkerThread thread;
    return thread;
}

bool SaveLogRunning()
{
    return SaveLogThread().IsRunning();
}

void WaitForLogWriter()
{
    if (SaveLogRunning())
        WaitForWorker(SaveLogThread());
}
