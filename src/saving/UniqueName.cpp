#include "saving/UniqueName.h"

#include <QFile>
#include <sys/stat.h>

namespace {
constexpr int kCandidates = 10000;
constexpr qsizetype kNameMaxBytes = 255;
}

bool PathOccupied(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool MakeUniqueFileName(QString &path, QString &name)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : path.left(slash);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString tail = dot < 0 ? QString() : name.mid(dot);
    for (int n = 0; n < kCandidates; ++n) {
        const QString candidate = stem + QString::number(n) + tail;
        if (QFile::encodeName(candidate).size() > kNameMaxBytes)
            return false;
        const QString candidatePath = slash < 0 ? candidate : folder + QLatin1Char('/') + candidate;
        if (PathOccupied(candidatePath))
            continue;
        path = candidatePath;
        name = candidate;
        return true;
    }
    return false;
}
