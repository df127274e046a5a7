// The block of the files found by their content whose format holds no check.
#include "engine/AnalysisLogBytes.h"
#include "engine/AnalysisLogFormat.h"
#include "engine/AnalysisLogRuns.h"
#include "engine/Records.h"

#include <algorithm>
#include <cstring>

using namespace analysislog;

namespace {

// The file records the lists hold, in their order: all but the named streams and the carved
// files in two runs, which have blocks of their own.
template <typename Each>
void ListedFileRecords(Each &&each)
{
    uint32_t ordinal = 0;
    for (FileRecord &f : FileRecordList)
        if (f.kind != kNtfsStreamFileKind && !InCarvedRunsBlock(f))
            each(f, ordinal++);
}

}  // namespace

void EncodeAnalysisLogUnverifiedBlock(QByteArray *out)
{
    std::vector<uint32_t> ordinals;
    ListedFileRecords([&](const FileRecord &f, uint32_t ordinal) {
        if (f.contentUnverified)
            ordinals.push_back(ordinal);
    });
    if (ordinals.empty())
        return;
    LogBytes w(out);
    out->append(kLogUnverifiedTag, sizeof kLogUnverifiedTag);
    w.u32(uint32_t(ordinals.size()));
    for (const uint32_t o : ordinals)
        w.u32(o);
}

bool ParseAnalysisLogUnverifiedBlock(const uint8_t *data, size_t size, size_t *at, uint32_t fileRecords,
                                     std::vector<uint32_t> *ordinals)
{
    Cursor c{ByteReader(data, size)};
    c.at = *at;
    if (c.left() < sizeof kLogUnverifiedTag ||
        std::memcmp(c.r.data() + c.at, kLogUnverifiedTag, sizeof kLogUnverifiedTag) != 0)
        return true;
    c.at += sizeof kLogUnverifiedTag;
    const uint32_t count = c.u32();
    if (!c.ok || count == 0 || count > fileRecords || uint64_t(count) * 4 > c.left())
        return false;
    uint32_t last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t o = c.u32();
        if (!c.ok || o >= fileRecords || (i > 0 && o <= last))
            return false;
        last = o;
        if (ordinals)
            ordinals->push_back(o);
    }
    *at = c.at;
    return true;
}

void MarkAnalysisLogUnverified(uint32_t firstSequence, const std::vector<uint32_t> &ordinals)
{
    // The lists' file records were added first, in their order: ordinal i took sequence
    // firstSequence + i.
    for (FileRecord &f : FileRecordList)
        if (f.kind == kCarvedFileKind && f.sequence >= firstSequence &&
            std::binary_search(ordinals.begin(), ordinals.end(), f.sequence - firstSequence))
            f.contentUnverified = true;
}
