// norvane image onto files: one raw image file or an image set in a folder, with a map of what
// was read that a later run resumes (diskio/RescueCopy.h).
#pragma once
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

namespace cli {

extern const QCommandLineOption kMap, kOnExists, kSparse;

// list and recover: --map FILE, the map of the source image (a ddrescue mapfile); every sector it
// does not mark copied is unreadable. Without it, a map beside the image is followed.
extern const QCommandLineOption kSourceMap;
// Installs the map --map names for the reads of the source (before it is selected); false with
// the message printed when it cannot be read.
bool UseSourceMap(const QCommandLineParser &p);

// The mapped copy of the selected source range onto target (a folder: the set "DiskImage.dmg"
// in it; anything else: that one file). An exit code.
int ImageToFiles(const QCommandLineParser &p, const QString &target, bool split);

} // namespace cli
