/*
 * Checks a sector source against a raw image file. It reads the source in a repeating cycle of
 * request sizes and compares each block with the same range of the file. Sectors past the file's
 * end are compared with zeros.
 */
#include "VirtualTestSupport.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <vector>

void ExpectSameSectors(SectorSource &source, const QString &rawPath)
{
    QFile raw(rawPath);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly)) << qPrintable(rawPath);
    // Only whole 512-byte sectors of the file are compared, so a trailing partial sector is
    // ignored.
    const uint64_t rawSectors = uint64_t(raw.size()) / 512;
    const uint64_t sectors = source.SectorCount();
    ASSERT_GE(sectors, rawSectors);
    // Sizes that start and end inside clusters and blocks as well as on their edges.
    const uint32_t sizes[] = {1, 7, 128, 2048, 3, 4096, 63};
    std::vector<char> got, want;
    uint64_t lba = 0;
    for (size_t i = 0; lba < sectors; ++i) {
        // The size cycles through the table, and the last request is cut to what is left. For
        // example, with 10 sectors left and a size of 2048, it reads 10.
        const uint32_t count = uint32_t(std::min<uint64_t>(sizes[i % std::size(sizes)], sectors - lba));
        // Filling with 'x' means a read that writes nothing cannot pass as zeros.
        got.assign(size_t(count) * 512, 'x');
        want.assign(size_t(count) * 512, 0);
        ASSERT_EQ(source.Read(lba, count, got.data()), SourceRead::Ok) << "sector " << lba << " count " << count;
        if (lba < rawSectors) {
            raw.seek(qint64(lba * 512));
            const qint64 n = raw.read(want.data(), qint64(std::min<uint64_t>(count, rawSectors - lba) * 512));
            ASSERT_GE(n, 0);
        }
        // The per-sector search runs only after a block differs, and FAIL returns at once, so only
        // the first differing sector is reported.
        if (std::memcmp(got.data(), want.data(), got.size()) != 0) {
            for (uint32_t s = 0; s < count; ++s)
                if (std::memcmp(got.data() + s * 512, want.data() + s * 512, 512) != 0)
                    FAIL() << "sector " << lba + s << " differs from " << qPrintable(rawPath);
        }
        lba += count;
    }
}

