// A raw image built at test time from the bytes real tools write, carved by the content pass.
#pragma once
#include "engine/carve/CarvePass.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstring>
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

QByteArray Tool(const QString &program, const QStringList &args)
{
    const ProgramResult r = RunProgram(program, args);
    EXPECT_TRUE(r.Ok()) << qPrintable(program) << ": " << r.err.constData();
    return r.out;
}

}  // namespace
