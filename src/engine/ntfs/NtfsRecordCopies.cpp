#include "engine/ntfs/NtfsRecordCopies.h"

#include <algorithm>

std::vector<const void *> NtfsCopiesThatGo(std::deque<NtfsRecordCopy> &copies, const std::vector<uint64_t> &starts,
                                           FunctionRef<bool(uint64_t sector)> elsewhere)
{
    std::vector<const void *> gone;
    const auto end = std::stable_partition(copies.begin(), copies.end(),
                                           [&](const NtfsRecordCopy &c) { return !elsewhere(c.sector); });
    for (auto c = end; c != copies.end(); ++c)
        gone.push_back(c->candidate);
    // Copies of one number on one volume, side by side; the best first.
    std::sort(copies.begin(), end, [&](const NtfsRecordCopy &x, const NtfsRecordCopy &y) {
        const uint64_t vx = starts[x.volume], vy = starts[y.volume];
        if (vx != vy || x.number != y.number)
            return vx != vy ? vx < vy : x.number < y.number;
        if (x.sequence != y.sequence)
            return x.sequence > y.sequence;
        if (x.usn != y.usn)
            return x.usn > y.usn;
        return x.sector < y.sector;
    });
    for (auto c = copies.begin(); c != end; ++c)
        if (c != copies.begin() && starts[c[-1].volume] == starts[c->volume] && c[-1].number == c->number)
            gone.push_back(c->candidate);
    std::sort(gone.begin(), gone.end());
    return gone;
}
