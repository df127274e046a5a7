/*
 * Writes and reads the log's block of carved files held in two runs.
 * EncodeAnalysisLogCarvedRunsBlock picks the file records InCarvedRunsBlock selects and writes one
 * fixed-size row plus the name for each. WalkCarvedRunsBlock reads those rows back, checking each
 * one against the bytes left and the volume's size bound. When add is set, it also turns each row
 * into a carved file record.
 */
#include "engine/AnalysisLogRuns.h"

#include <cstring>
#include <vector>

namespace analysislog {

// The block of carved files in two runs after the serial block, when the log has one.
bool WalkCarvedRunsBlock(Cursor &c, const AnalysisLogHeader &h, AnalysisLogLayout *layout, bool add,
                         const LogRowProgress &progress)
{
    // With no tag here, the layout is left untouched, so carvedRunsOffset stays 0, meaning the log
    // has no such block.
    if (c.left() < sizeof kLogCarvedRunsTag ||
        std::memcmp(c.r.data() + c.at, kLogCarvedRunsTag, sizeof kLogCarvedRunsTag) != 0)
        return c.ok;
    layout->carvedRunsOffset = c.at;
    c.at += sizeof kLogCarvedRunsTag;
    const uint64_t sizeBound = FileSizeBound(h);
    const uint64_t sectorBytes = uint64_t(AnalysisLogSectorSize(h));
    const uint32_t count = c.u32();
    layout->carvedRunsRecords = count;
    // Each row takes at least 60 fixed bytes, so a count of 1,000 needs 60,000 bytes left; a count
    // that cannot fit fails before any row is read.
    if (!c.ok || uint64_t(count) * kLogCarvedRunsRowFixedBytes > c.left())
        return false;
    bool keepGoing = true;
    for (uint32_t i = 0; i < count && c.ok && keepGoing; ++i) {
        RecordTimes t;
        t.t3 = c.time();
        t.t2 = c.time();
        t.t1 = c.time();
        const uint64_t size = c.u64();
        const uint32_t parent = c.u32();
        const uint32_t id = c.u32();
        const uint64_t sector = c.u64();
        const uint32_t headSectors = c.u32();
        const uint32_t gapSectors = c.u32();
        const char deleted = char(c.u8());
        const uint8_t unverified = c.u8();
        const uint16_t units = c.u16();
        // With 512-byte sectors and headSectors 8, the check below needs size of at least 4,097
        // bytes, so the first run is shorter than the file.
        const QString name = c.units(units);
        // Two runs: the first shorter than the file; no run past what a sector number holds.
        if (!c.ok || units == 0 || units > 255 || size > sizeBound || (deleted != 'y' && deleted != 'n') ||
            unverified > 1 || headSectors == 0 || size <= uint64_t(headSectors) * sectorBytes ||
            sector > (uint64_t(1) << 48) || name.contains(QChar(0)))
            return false;
        // Without add, the row is only checked and nothing is kept.
        if (!add)
            continue;
        FoundFileBytes += size;
        FileRecord *added = AddFileRecord({}, name, deleted, size, parent, id, sector, t);
        added->kind = kCarvedFileKind;
        added->contentUnverified = unverified != 0;
        added->headSectors = headSectors;
        added->gapSectors = gapSectors;
        // A false answer ends the loop after this record is added; the walk still returns true.
        keepGoing = !progress || progress(name, c.at, c.r.size(), LogRowKind::FileRecord);
    }
    return c.ok;
}

} // namespace analysislog

void EncodeAnalysisLogCarvedRunsBlock(QByteArray *out)
{
    std::vector<const FileRecord *> records;
    for (const FileRecord &f : FileRecordList)
        if (analysislog::InCarvedRunsBlock(f))
            records.push_back(&f);
    // With no records the tag is not written, so a reader finds no block.
    if (records.empty())
        return;
    analysislog::LogBytes w(out);
    out->append(kLogCarvedRunsTag, sizeof kLogCarvedRunsTag);
    w.u32(uint32_t(records.size()));
    for (const FileRecord *f : records) {
        // The name is cut to 255 units, the longest the reader accepts.
        const QString name = f->name.Text().left(255);
        w.time(f->times.t3);
        w.time(f->times.t2);
        w.time(f->times.t1);
        w.u64(f->size);
        w.u32(f->ParentId());
        w.u32(f->Id());
        w.u64(f->recordSector);
        w.u32(f->headSectors);
        w.u32(f->gapSectors);
        // The deleted flag goes out as its character; the reader takes only 'y' or 'n'.
        w.u8(uint8_t(f->deleted));
        w.u8(f->contentUnverified ? 1 : 0);
        w.u16(uint16_t(name.size()));
        w.units(name);
    }
}
