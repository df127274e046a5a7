#include "saving/UniqueName.h"
#include "saving/SafeName.h"

#include <QFile>
#include <sys/stat.h>

namespace {
constexpr int kCandidates = 10000;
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
    for (int n = 0; n < kCandidates; ++n) {
        const QString candidate = NumberedName(name, n);
        const QString candidatePath = slash < 0 ? candidate : folder + QLatin1Char('/') + candidate;
        if (PathOccupied(candidatePath))
            continue;
        path = candidatePath;
        name = candidate;
        return true;
    }
    return false;
}
