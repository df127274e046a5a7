/*
 * Copies the selected source into image files while keeping a ddrescue map of what was read, and
 * lets other commands name the map of a source image. ImageToFiles runs after the source and range
 * are selected, because it sizes the image set from the global SourceSelection. It settles the
 * target files and the map, refuses to touch existing ones unless told to, and fills the global
 * ImageTarget. It then runs CopyDiskImage with hooks that poll a stop flag and print throttled
 * progress, and reports the outcome. UseSourceMap loads a given source map and hands its path to
 * the reader through SetSourceMapFile.
 */
#include "cli/ImageCommand.h"
#include "cli/BadAreaReport.h"
#include "cli/CliCommon.h"
#include "cli/ListingOutput.h"

#include "diskio/RescueCopy.h"
#include "diskio/RescueMap.h"
#include "diskio/SectorReader.h"
#include "engine/DiskImageWorker.h"
#include "engine/SizeText.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Destination.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <unistd.h>

namespace cli {

const QCommandLineOption kMap{QStringLiteral("map"),
                              QStringLiteral("Keep the map of what was read in FILE (a ddrescue mapfile); when FILE "
                                             "exists, go on from it into the existing image."),
                              QStringLiteral("FILE")};
const QCommandLineOption kOnExists{QStringLiteral("on-exists"),
                                   QStringLiteral("What to do with an existing image: refuse (default) or overwrite."),
                                   QStringLiteral("WHAT")};
const QCommandLineOption kSparse{QStringLiteral("sparse"),
                                 QStringLiteral("Leave holes for all-zero blocks in the image file.")};

// Same option name as kMap, but it names the map of the source image being read, not the map of an
// image being written.
const QCommandLineOption kSourceMap{QStringLiteral("map"),
                                    QStringLiteral("The map of the source image (a ddrescue mapfile): every sector it "
                                                   "does not mark copied is unreadable (default: the map beside the "
                                                   "image)."),
                                    QStringLiteral("FILE")};

// Returns false with the message already printed when the named map cannot be loaded; without the
// option the reader falls back to the map beside the image.
bool UseSourceMap(const QCommandLineParser &p)
{
    // The reader tells of a map beside the source it cannot follow.
    if (!UiHooks().information)
        UiHooks().information = [](const QString &text) { Notice(text); };
    if (!p.isSet(kSourceMap)) {
        SetSourceMapFile(QString());
        return true;
    }
    const QString path = QFileInfo(p.value(kSourceMap)).absoluteFilePath();
    RescueMap map;
    QString error;
    // A result of 1 is a loaded map, 0 a missing file; any other value comes with the reader's
    // error text.
    const int loaded = LoadRescueMapFile(path, &map, &error);
    if (loaded != 1) {
        Message(QStringLiteral("%1: %2").arg(path, loaded == 0 ? QStringLiteral("no such file") : error));
        return false;
    }
    SetSourceMapFile(path);
    return true;
}

namespace {

// A steady clock, so the progress throttle is not thrown off by changes to the wall clock.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool exists(const QString &path)
{
    // QFileInfo::exists follows links and is false for a dangling one, so the isSymLink test makes
    // a dangling link count as existing and never be written through.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

} // namespace

int ImageToFiles(const QCommandLineParser &p, const QString &target, bool split)
{
    const QString image = QStringLiteral("image");
    // Without --on-exists, existing files are refused.
    const QString onExists = p.isSet(kOnExists) ? p.value(kOnExists) : QStringLiteral("refuse");
    if (onExists != QLatin1String("refuse") && onExists != QLatin1String("overwrite"))
        return Usage(QStringLiteral("--on-exists takes refuse or overwrite"), image);
    const bool overwrite = onExists == QLatin1String("overwrite");
    const QString typed = QFileInfo(target).absoluteFilePath();
    // A folder (existing, or named with a final "/") holds a set; any other path is one file.
    const bool folder = QFileInfo(typed).isDir() || target.endsWith(QLatin1Char('/'));
    // The set's folder, or the folder that holds the single file; it is made below with any
    // missing parents.
    const QString dir = folder ? QDir::cleanPath(typed) : QFileInfo(typed).absolutePath();
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) {
        Message(QStringLiteral("cannot make the folder %1").arg(dir));
        return ExitFailed;
    }
    // In a folder the set starts with DiskImage.dmg; otherwise the typed path is the image itself.
    const QString path = folder ? QDir(dir).filePath(QStringLiteral("DiskImage.dmg")) : QDir::cleanPath(typed);
    if (!folder && split)
        return Usage(QStringLiteral("--split makes an image set: name a folder"), image);
    // Without --map, the map's path is derived from the image path and whether it is a single
    // file.
    const QString map = p.isSet(kMap) ? QFileInfo(p.value(kMap)).absoluteFilePath() : RescueMapPathFor(path, !folder);
    const uint64_t sectors = SourceSelection.PartitionLastLba - SourceSelection.PartitionStartLba;
    // The names the set will take, worked out from the sector count, the sector size and split;
    // the map is checked alongside them below.
    const QStringList files = folder ? ImageSetFiles(path, sectors, SourceSelection.SectorSize, split)
                                     : QStringList{path};
    // Writing the image or its map onto the source being read is refused.
    if (ImageFilesOnSource(files + QStringList{map})) {
        Message(QStringLiteral("%1 is on the source").arg(path));
        return ExitUsage;
    }
    // Only a map named with --map is gone on from; nothing else is replaced unasked.
    const bool resume = p.isSet(kMap) && exists(map) && !overwrite;
    if (!resume && !overwrite) {
        QString found;
        for (const QString &f : files + QStringList{map})
            if (exists(f) && !f.endsWith(QLatin1String("/bps.dmg"))) {
                found = f;
                break;
            }
        if (!found.isEmpty())
            return Usage(QStringLiteral("%1 exists: add --on-exists overwrite to replace the image%2")
                             .arg(found, p.isSet(kMap) ? QString()
                                                       : QStringLiteral(", or --map %1 to go on with its map").arg(map)),
                         image);
    }
    // When not resuming, an old map is removed so the copy starts with a fresh one, for example
    // under --on-exists overwrite.
    if (!resume && exists(map) && ::unlink(QFile::encodeName(map).constData()) != 0) {
        Message(QStringLiteral("cannot replace %1: %2").arg(map, QString::fromLocal8Bit(std::strerror(errno))));
        return ExitFailed;
    }
    // Reset to defaults first so nothing from an earlier setting carries over; CopyDiskImage is
    // given only the hooks, so the target settings reach it here.
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = path;
    ImageTarget.SingleFile = folder ? 0 : 1;
    ImageTarget.IsSplitImage = split ? 1 : 0;
    ImageTarget.MapPath = map;
    // ApplyRetry has already checked --retry as a number from 0 to 1000.
    ImageTarget.MapRetries = p.isSet(kRetry) ? p.value(kRetry).toInt() : 0;
    ImageTarget.Sparse = p.isSet(kSparse) ? 1 : 0;

    const bool json = p.isSet(QStringLiteral("json"));
    // The live progress line is drawn only when standard error is a terminal.
    const bool tty = ::isatty(2) != 0;
    int64_t lastShown = 0;
    std::atomic<int32_t> stop{0};
    DiskImageHooks hooks;
    hooks.stopRequested = [&stop] { return stop.load() != 0; };
    hooks.rescueProgress = [&](const RescueProgress &r) {
        const int64_t now = nowMs();
        // Updates come at most every 1000 ms with --json and every 250 ms otherwise; calls at t,
        // t+100 and t+300 ms show the first and, on a terminal, the third.
        if (now - lastShown < (json ? 1000 : 250))
            return;
        lastShown = now;
        if (json)
            JsonLine({{QStringLiteral("type"), QStringLiteral("progress")},
                      {QStringLiteral("pass"), RescuePassName(r.pass)},
                      {QStringLiteral("position"), qint64(r.position)},
                      {QStringLiteral("rescued_bytes"), qint64(r.rescuedBytes)},
                      {QStringLiteral("bad_areas"), qint64(r.badAreas)},
                      {QStringLiteral("bad_bytes"), qint64(r.badBytes)},
                      {QStringLiteral("ms_since_good_read"), qint64(r.msSinceGoodRead)}});
        if (tty) {
            const QString line = QStringLiteral("  %1  at %2  rescued %3 of %4  %5 bad areas (%6)  last good read %7 s ago")
                                     .arg(RescuePassName(r.pass), QString::number(r.position), CapacityText(r.rescuedBytes),
                                          CapacityText(r.total), QString::number(r.badAreas), CapacityText(r.badBytes),
                                          QString::number(r.msSinceGoodRead / 1000));
            // The carriage return and erase-line sequence make each update overwrite the last one
            // on the same line.
            std::fprintf(stderr, "\r\033[K%s", qPrintable(line));
            std::fflush(stderr);
        }
    };
    // Lets the interrupt handler set the local stop flag that stopRequested polls; it is cleared
    // again before stop goes out of scope.
    StopFlag.store(&stop);
    const DiskImageResult r = CopyDiskImage(hooks);
    StopFlag.store(nullptr);
    if (tty) {
        // Erases the last progress line so the messages that follow start clean.
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    const QString message = DiskImageEndMessage(r);
    Message(message);
    // The map's path is not reported when the map was unusable or there was no space.
    if (r.mapped && r.end != DiskImageEnd::MapUnusable && r.end != DiskImageEnd::NoSpace)
        Message(QStringLiteral("map: %1").arg(map));
    // Whole means completed with no bad and no pending bytes; any other end makes the exit
    // ExitFailed.
    const bool whole = r.end == DiskImageEnd::Completed && r.badBytes == 0 && r.pendingBytes == 0;
    // What the bad areas touched, as list --map finds it.
    if (r.mapped && r.end == DiskImageEnd::Completed && !whole)
        ReportRecordsOnBadAreas(folder ? dir : path, map, json);
    if (json)
        JsonLine({{QStringLiteral("type"), QStringLiteral("summary")},
                  {QStringLiteral("done"), whole},
                  {QStringLiteral("message"), message},
                  {QStringLiteral("image"), path},
                  {QStringLiteral("map"), map},
                  {QStringLiteral("resumed"), r.resumed},
                  {QStringLiteral("rescued_bytes"), qint64(r.rescuedBytes)},
                  {QStringLiteral("bad_areas"), qint64(r.badAreas)},
                  {QStringLiteral("bad_bytes"), qint64(r.badBytes)},
                  {QStringLiteral("pending_bytes"), qint64(r.pendingBytes)}});
    // An interrupt decides the exit code ahead of the copy's outcome.
    if (Interrupted.load())
        return ExitInterrupted;
    return whole ? ExitDone : ExitFailed;
}

} // namespace cli
