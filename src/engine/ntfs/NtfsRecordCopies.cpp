/*
 * Decides which carved copies of each FILE record number are dropped. The input must be sorted by
 * number, so each number's copies form one group. Within a group, every ranked copy that lies
 * elsewhere is dropped at once. The remaining ranked copies are sorted by volume start and best
 * first, and each copy after the first on the same volume is dropped. Unranked copies are never
 * returned. The result is sorted ascending.
 */
#include "engine/ntfs/NtfsRecordCopies.h"

#include <algorithm>

std::vector<uint64_t> NtfsCopiesThatGo(const std::vector<NtfsRecordCopy> &copies,
                                       FunctionRef<uint64_t(uint64_t sector)> volumeStart,
                                       FunctionRef<bool(uint64_t sector)> elsewhere)
{
    std::vector<uint64_t> gone;
    struct Ranked {
        uint64_t volume;
        const NtfsRecordCopy *copy;
    };
    std::vector<Ranked> group;
    // i jumps to j at the end of each pass, so every group is visited once. j stops at the first
    // copy with another number.
    for (size_t i = 0; i < copies.size();) {
        size_t j = i + 1;
        while (j < copies.size() && copies[j].number == copies[i].number)
            ++j;
        group.clear();
        for (size_t k = i; k < j; ++k) {
            if (!copies[k].ranked)
                continue;
            if (elsewhere(copies[k].sector))
                gone.push_back(copies[k].sector);
            else
                group.push_back(Ranked{0, &copies[k]});
        }
        // Copies of one volume side by side; the best first.
        if (group.size() > 1) {
            // volumeStart is called only when two or more copies remain, so a lone copy needs no
            // lookup.
            for (Ranked &r : group)
                r.volume = volumeStart(r.copy->sector);
            std::sort(group.begin(), group.end(), [](const Ranked &a, const Ranked &b) {
                const NtfsRecordCopy &x = *a.copy, &y = *b.copy;
                if (a.volume != b.volume)
                    return a.volume < b.volume;
                if (x.sequence != y.sequence)
                    return x.sequence > y.sequence;
                if (x.usn != y.usn)
                    return x.usn > y.usn;
                return x.sector < y.sector;
            });
            // After the sort, the best copy of each volume comes first in its run of equal volume.
            // Every later copy in that run is dropped.
            for (size_t k = 1; k < group.size(); ++k)
                if (group[k].volume == group[k - 1].volume)
                    gone.push_back(group[k].copy->sector);
        }
        i = j;
    }
    std::sort(gone.begin(), gone.end());
    return gone;
}
