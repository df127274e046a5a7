/*
 * Turns each named $DATA stream of an NTFS base record into an extra file candidate named host,
 * colon, stream, sharing the host's folder, record, sector, times and deleted mark; returns how
 * many were added.
 */
#include "engine/ntfs/NtfsStreams.h"
#include "engine/ntfs/NtfsRecord.h"

#include <string>

uint32_t AddNtfsStreamCandidatesOf(const uint8_t *rec, const NtfsRecordSummary &s, const FileCandidate &host)
{
    // Volume metadata records and extension records (a non-zero base record) add nothing.
    if (IsNtfsMetadataRecord(host.own, host.parent) || s.baseRecord != 0)
        return 0;
    uint32_t added = 0;
    char16_t stream[kNtfsNameUnits];
    for (uint32_t i = 0; i < s.streams; ++i) {
        NtfsAttributeWalk walk(rec, s.recordSize, s.streamOffset[i]);
        NtfsAttribute a;
        if (!walk.Next(a))
            continue;
        // A stream whose name reads as 0 units, such as the unnamed one, is skipped.
        const uint32_t length = ReadNtfsAttributeName(rec, a, stream);
        if (length == 0)
            continue;
        const QStringView hostName = host.name.Wide();
        std::u16string name(hostName.utf16(), size_t(hostName.size()));
        name.push_back(u':');
        name.append(stream, length);
        // Size is the value length for a resident stream and the data size otherwise.
        FileCandidate *c = AddFileCandidate(QStringView(name.data(), qsizetype(name.size())), host.deleted,
                                            a.IsResident() ? a.valueLength : a.dataSize, host.parent, host.own,
                                            host.sector, host.times);
        c->kind = kNtfsStreamFileKind;
        ++added;
    }
    return added;
}
