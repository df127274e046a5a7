// A raw image built at test time from the bytes real tools write, carved by the content pass.
#pragma once
#include "engine/carve/CarvePass.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A raw image of parts, each from a sector start, padded with zeros to its sector's end.
struct RawImage {
    struct Part {
        QString name;
        uint64_t sector = 0;
        qsizetype bytes = 0;
        bool text = false;   // a real text file the pass must find exactly
    };
    QByteArray bytes;
    std::vector<Part> parts;

    void Add(const QString &name, const QByteArray &data, bool text)
    {
        parts.push_back({name, uint64_t(bytes.size()) / 512, data.size(), text});
        bytes += data;
        bytes.append((512 - bytes.size() % 512) % 512, '\0');
    }

    std::vector<CarvedFile> Carve() const
    {
        auto read = [this](uint64_t sector, uint32_t count, void *buffer) {
            std::memcpy(buffer, bytes.constData() + sector * 512, size_t(count) * 512);
            return true;
        };
        CarveRange range;
        range.endSector = uint64_t(bytes.size()) / 512;
        std::vector<CarvedFile> found;
        CarveSectors(range, read, [&](const CarvedFile &f) { found.push_back(f); }, nullptr);
        return found;
    }

    // The file found at the start of part, or null.
    const CarvedFile *At(const std::vector<CarvedFile> &found, size_t part) const
    {
        for (const CarvedFile &f : found)
            if (f.sector == parts[part].sector)
                return &f;
        return nullptr;
    }
};

inline QByteArray Tool(const QString &program, const QStringList &args)
{
    const ProgramResult r = RunProgram(program, args);
    EXPECT_TRUE(r.Ok()) << qPrintable(program) << ": " << r.err.constData();
    return r.out;
}

// Files of one kind: each whole one is found at its exact length in folder (marked unverified
// or not as given), the first cut in half is not taken whole, and the file after the cut one
// is found.
inline void ExpectExactEnds(const char *folder, const std::vector<QByteArray> &files, bool unverified = false)
{
    ASSERT_FALSE(files.empty());
    RawImage image;
    for (size_t i = 0; i < files.size(); ++i)
        image.Add(QStringLiteral("whole %1").arg(i), files[i], false);
    const QByteArray cut = files[0].left(files[0].size() / 2 / 512 * 512);
    image.Add(QStringLiteral("cut"), cut, false);
    image.Add(QStringLiteral("after"), files[0], false);
    image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    for (size_t i = 0; i < files.size(); ++i) {
        const CarvedFile *f = image.At(found, i);
        ASSERT_NE(f, nullptr) << folder << " " << i;
        EXPECT_STREQ(f->folder, folder) << i;
        EXPECT_EQ(f->bytes, uint64_t(files[i].size())) << folder << " " << i;
        EXPECT_FALSE(f->partial) << i;
        EXPECT_EQ(f->unverified, unverified) << folder << " " << i;
    }
    const CarvedFile *c = image.At(found, files.size());
    if (c && QLatin1String(c->folder) == QLatin1String(folder)) {
        EXPECT_TRUE(c->partial) << folder << ": a cut file taken whole";
        EXPECT_LE(c->bytes, uint64_t(cut.size()));
    }
    const CarvedFile *after = image.At(found, files.size() + 1);
    ASSERT_NE(after, nullptr) << folder;
    EXPECT_EQ(after->bytes, uint64_t(files[0].size()));
}

inline bool Missing(std::initializer_list<const char *> tools, std::string &which)
{
    for (const char *tool : tools)
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            which = tool;
            return true;
        }
    return false;
}

#define NV_NEED(...)                                                  \
    do {                                                              \
        std::string missing;                                          \
        if (Missing({__VA_ARGS__}, missing))                          \
            GTEST_SKIP() << missing << " is not installed";          \
    } while (0)

}  // namespace
