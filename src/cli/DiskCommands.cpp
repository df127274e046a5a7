// norvane partitions, sources and image: the commands over whole disks.
#include "cli/CliCommon.h"

#include "cli/ImageCommand.h"
#include "cli/ListingOutput.h"
#include "cli/ProgressLine.h"
#include "diskio/GeometryCache.h"
#include "engine/FileSystemTable.h"
#include "engine/PartitionTable.h"
#include "engine/SizeText.h"
#include "engine/VolumeLabel.h"
#include "platform/DeviceLabels.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace cli {

// Checks the options in turn (--fs kinds, range, retry), each bad one a usage error, before the
// source is opened. It then runs the search with no selection, so every file system found is
// printed, followed by the searched range as the last entry.
int PartitionsCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("A whole disk: a block device, a disk image or a virtual disk file."));
    p.addOptions({kFs, kFrom, kTo, kRetry});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("partitions"), QStringLiteral("[options] SOURCE"), 1, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    std::vector<SearchKind> kinds;
    if (!SearchKinds(p, &kinds))
        return Usage(QStringLiteral("--fs takes fat, ntfs or exfat"), QStringLiteral("partitions"));
    SectorRange range;
    if (!ParseRange(p, &range))
        return Usage(QStringLiteral("--from and --to take sector numbers, --to above --from"), QStringLiteral("partitions"));
    if (!ApplyRetry(p))
        return Usage(QStringLiteral("--retry takes a number from 0 to 1000"), QStringLiteral("partitions"));
    // SelectSource has already printed its message.
    if (!SelectSource(source))
        return ExitUsage;
    const bool json = p.isSet(QStringLiteral("json"));
    // select is 0, so nothing is opened: each entry is only printed, as a JSON line or as one
    // padded text line.
    code = PartitionSearch(source, range, kinds, 0, [json](int n, uint64_t start, uint64_t sectors, const QString &fs) {
        if (json)
            JsonLine({{QStringLiteral("type"), QStringLiteral("partition")},
                      {QStringLiteral("number"), n},
                      {QStringLiteral("start"), qint64(start)},
                      {QStringLiteral("sectors"), qint64(sectors)},
                      {QStringLiteral("fs"), fs}});
        else
            std::printf("%3d  start %12llu  sectors %12llu  %s\n", n, static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(sectors), qPrintable(fs));
    });
    std::fflush(stdout);
    // -1 means the search ran to its end and becomes ExitDone; a non-negative value is an exit
    // code from the search itself.
    return code >= 0 ? code : ExitDone;
}

namespace {

// Whether path names a block device (through links).
bool IsBlockDevice(const QString &path)
{
    // stat follows links, so a link to a block device counts as one; a path stat cannot reach is
    // not a disk, so an image file target goes down the file path.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Why a disk cannot be opened for reading (the system's reason), or empty when it can.
QString OpenErrorText(const QString &path)
{
    // O_NONBLOCK keeps the probe from waiting on the device; the descriptor is closed at once,
    // since only errno's text matters here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    // Empty when the device opens, though the size query or the selection failed; the caller then
    // shows no reason.
    return QString();
}

} // namespace

// Checks run in a fixed order: retry, range, the disk guard, that --force-overwrite-disk names the
// target, and that file-only options are absent for a disk. Only then are the source and range
// selected. A file or folder target goes to ImageToFiles; a disk target is copied by the headless
// disk imaging with a progress line.
int ImageCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The source, as for list."));
    p.addPositionalArgument(QStringLiteral("TARGET"),
                            QStringLiteral("A folder for the image set (made when missing), or a file for one raw "
                                           "image; or a disk, with --force-overwrite-disk."));
    const QCommandLineOption split{{QStringLiteral("s"), QStringLiteral("split")}, QStringLiteral("Split the image into chunks.")};
    const QCommandLineOption force{QStringLiteral("force-overwrite-disk"),
                                   QStringLiteral("Copy onto the disk TARGET, overwriting everything on it from its "
                                                  "first sector; DISK must name TARGET."),
                                   QStringLiteral("DISK")};
    p.addOptions({split, kFrom, kTo, force, kRetry, kMap, kOnExists, kSparse});
    int code = 0;
    if (!ParseCommand(p, args, QStringLiteral("image"), QStringLiteral("[options] SOURCE TARGET"), 2, &code))
        return code;
    const QString source = p.positionalArguments().at(0);
    const QString target = p.positionalArguments().at(1);
    const QString typed = QFileInfo(target).absoluteFilePath();
    const QString image = QStringLiteral("image");
    if (!ApplyRetry(p))
        return Usage(QStringLiteral("--retry takes a number from 0 to 1000"), image);
    SectorRange range;
    if (!ParseRange(p, &range))
        return Usage(QStringLiteral("--from and --to take sector numbers, --to above --from"), image);
    // A disk is written only when the option names it.
    const bool disk = IsBlockDevice(target);
    // A block device target without the option is refused, and the message quotes the exact option
    // to add.
    if (disk && !p.isSet(force))
        return Usage(QStringLiteral("%1 is a disk: everything on it would be overwritten. To do so, add "
                                    "--force-overwrite-disk %1")
                         .arg(target),
                     image);
    if (p.isSet(force)) {
        // canonicalFilePath resolves links and is empty for a path that does not exist, so a
        // misspelt DISK is refused, while a link such as a by-id name still matches the device it
        // points to.
        const QString named = QFileInfo(p.value(force)).canonicalFilePath();
        if (!disk)
            return Usage(QStringLiteral("--force-overwrite-disk: %1 is not a disk").arg(target), image);
        if (named.isEmpty() || named != QFileInfo(target).canonicalFilePath())
            return Usage(QStringLiteral("--force-overwrite-disk must name the target disk %1").arg(target), image);
    }
    // These three options are handled only by ImageToFiles.
    if (disk && (p.isSet(kMap) || p.isSet(kSparse) || p.isSet(kOnExists)))
        return Usage(QStringLiteral("--map, --sparse and --on-exists are for image files, not disks"), image);
    // Both calls print their own messages; the range narrows the volume that was just selected.
    if (!SelectSource(source) || !SelectRange(range, source))
        return ExitUsage;
    if (!disk)
        return ImageToFiles(p, target, p.isSet(split));
    ProgressLine progress;
    HeadlessAnalysisPage page;
    // The selected span in bytes for the progress line; for example, sectors 0 to 2048 of 512
    // bytes give 1,048,576.
    const uint64_t total = uint64_t(SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba) *
                           uint64_t(SourceSelection.SectorSize);
    page.onProgress = [&progress, total](int percent) { progress.Update(percent, total); };
    // Lets the interrupt handler reach the worker's stop request; it is cleared afterwards so the
    // handler no longer holds the local page's flag.
    StopFlag.store(&page.StopRequested);
    QString message;
    const HeadlessImaging end = disk ? RunHeadlessDiskImaging(QFileInfo(target).canonicalFilePath(), page, &message)
                                     : RunHeadlessImaging(typed, p.isSet(split), page, &message);
    StopFlag.store(nullptr);
    progress.Finish();
    if (!message.isEmpty())
        Message(message);
    if (p.isSet(QStringLiteral("json")))
        JsonLine({{QStringLiteral("type"), QStringLiteral("summary")},
                  {QStringLiteral("done"), end == HeadlessImaging::Created},
                  {QStringLiteral("message"), message}});
    if (Interrupted.load())
        return ExitInterrupted;
    // Created exits 0, Refused is a usage error, and any other end is a failure; an interrupt has
    // already been checked.
    return end == HeadlessImaging::Created ? ExitDone : end == HeadlessImaging::Refused ? ExitUsage : ExitFailed;
}

// Lists the named disks, or without names the machine's whole disks, each with its size and the
// FAT, exFAT and NTFS partitions its table records. Mounted volumes follow only when no disk was
// named. A disk that cannot be read is reported and skipped, so the others are still listed.
int SourcesCommand(const QStringList &args)
{
    QCommandLineParser p;
    AddCommonOptions(p);
    p.addPositionalArgument(QStringLiteral("DISK"), QStringLiteral("Disks or disk images to list instead of the machine's disks."),
                            QStringLiteral("[DISK...]"));
    int code = ExitDone;
    if (!ParseCommand(p, args, QStringLiteral("sources"), QStringLiteral("[options] [DISK...]"), -1, &code))
        return code;
    const bool json = p.isSet(QStringLiteral("json"));
    const QStringList given = p.positionalArguments();
    const QStringList disks = given.isEmpty() ? WholeDiskDevices() : given;
    for (int d = 0; d < disks.size(); ++d) {
        const QString disk = disks[d];
        uint64_t bytes = 0;
        // Stays 512 unless QueryDeviceSize reports another size.
        uint32_t sectorSize = 512;
        // Both the size query, on the absolute path, and the selection must succeed for the disk
        // to be listed.
        if (!QueryDeviceSize(QFileInfo(disk).absoluteFilePath(), &bytes, &sectorSize) || !SelectSource(disk)) {
            // A disk of the machine that cannot be opened is listed with the reason; a disk
            // named on the command line is a usage error.
            const QString reason = OpenErrorText(disk);
            Message(QStringLiteral("%1: cannot be read").arg(disk) + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
            if (!given.isEmpty())
                code = ExitUsage;
            else if (json)
                JsonLine({{QStringLiteral("type"), QStringLiteral("disk")},
                          {QStringLiteral("disk"), disk},
                          {QStringLiteral("readable"), false},
                          {QStringLiteral("reason"), reason}});
            else
                std::printf("%s  cannot be read: %s\n", qPrintable(disk), qPrintable(reason));
            continue;
        }
        // A virtual disk's own size, not its file's.
        if (SourceSelection.IsVirtualDisk) {
            sectorSize = uint32_t(SourceSelection.SectorSize);
            // For example, 2,097,152 sectors of 512 bytes give 1,073,741,824 bytes.
            bytes = SourceDiskSectors(SourceSelection.DeviceNameTable[0]) * sectorSize;
        }
        // Reads the selected disk's table into DiskPartitionTable, whose slot 0 is read next.
        ReadPartitionTable(0, 0, 0);
        const DiskPartitionSlot &slot = DiskPartitionTable[0];
        // Capped at PartitionEntryCount, so the loop indexes only the entries the slot holds.
        const uint32_t volumes = std::min(slot.PartitionCount, uint32_t(PartitionEntryCount));
        if (json)
            JsonLine({{QStringLiteral("type"), QStringLiteral("disk")},
                      {QStringLiteral("disk"), disk},
                      {QStringLiteral("bytes"), qint64(bytes)},
                      {QStringLiteral("sectorSize"), qint64(sectorSize)},
                      {QStringLiteral("volumes"), qint64(volumes)}});
        else
            std::printf("%s  %s  (%u-byte sectors)\n%s", qPrintable(disk), qPrintable(CapacityText(bytes)), sectorSize,
                        volumes ? "" : "  no FAT, exFAT or NTFS volume\n");
        for (uint32_t i = 0; i < volumes; ++i) {
            const DiskPartitionEntry &e = slot.Partitions[i];
            // File system names are kept only for the first MaxRecordedPartitions entries; later
            // ones print an empty name.
            const QString fs = i < uint32_t(MaxRecordedPartitions) ? slot.FileSystemNames[i] : QString();
            // An end not above the start gives 0 sectors instead of an unsigned wrap.
            const uint64_t sectors = e.EndSector > e.StartSector ? e.EndSector - e.StartSector : 0;
            // The label the system gives the partition's device, else the one the volume holds.
            QString label = DeviceVolumeLabel(PartitionDeviceAt(disk, uint64_t(e.StartSector) * sectorSize / 512));
            if (label.isEmpty()) {
                // Points the global selection at this partition so ReadSelectedVolumeLabel reads
                // its volume; the selection is left on it, and the next disk's SelectSource
                // replaces it.
                SourceSelection.PartitionStartLba = e.StartSector;
                SourceSelection.PartitionLastLba = e.EndSector;
                SourceSelection.FileSystem = FileSystemKindOf(fs);
                label = ReadSelectedVolumeLabel();
            }
            if (json)
                JsonLine({{QStringLiteral("type"), QStringLiteral("partition")},
                          {QStringLiteral("disk"), disk},
                          {QStringLiteral("source"), QStringLiteral("disk:%1:%2").arg(disk).arg(e.Number)},
                          {QStringLiteral("start"), qint64(e.StartSector)},
                          {QStringLiteral("sectors"), qint64(sectors)},
                          {QStringLiteral("fs"), fs},
                          {QStringLiteral("label"), label}});
            else
                std::printf("  disk:%s:%u  start %llu  %s  %s  %s\n", qPrintable(disk), e.Number,
                            static_cast<unsigned long long>(e.StartSector),
                            qPrintable(CapacityText(sectors * sectorSize)), qPrintable(fs), qPrintable(label));
        }
    }
    // Mounted volumes belong only to the listing of the machine's own disks.
    if (given.isEmpty())
        for (const LogicalDrive &v : LogicalDrives()) {
            const QString label = DeviceVolumeLabel(v.device);
            if (json)
                JsonLine({{QStringLiteral("type"), QStringLiteral("volume")},
                          {QStringLiteral("device"), v.device},
                          {QStringLiteral("mountPoint"), v.mountPoint},
                          {QStringLiteral("fs"), v.fsType},
                          {QStringLiteral("label"), label}});
            else
                std::printf("%s  on %s  %s  %s\n", qPrintable(v.device), qPrintable(v.mountPoint), qPrintable(v.fsType),
                            qPrintable(label));
        }
    std::fflush(stdout);
    // ExitDone unless a disk named on the command line could not be read.
    return code;
}

} // namespace cli
