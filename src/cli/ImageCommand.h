// norvane image onto files: one raw image file or an image set in a folder, with a map of what
// was read that a later run resumes (diskio/RescueCopy.h).
#pragma once
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

namespace cli {

extern const QCommandLineOption kMap, kOnExists, kSparse;

// The mapped copy of the selected source range onto target (a folder: the set "DiskImage.dmg"
// in it; anything else: that one file). An exit code.
int ImageToFiles(const QCommandLineParser &p, const QString &target, bool split);

} // namespace cli
