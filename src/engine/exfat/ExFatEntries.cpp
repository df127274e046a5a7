#include "engine/exfat/ExFatEntries.h"
#include "platform/ByteReader.h"

#include <algorithm>

uint16_t ExFatSetChecksum(const uint8_t *data, size_t count, bool inUse)
{
    // A rotate right by one and an add per byte.
    uint16_t sum = 0;
    const auto add = [&sum](uint8_t byte) { sum = uint16_t(uint16_t(sum >> 1 | sum << 15) + byte); };
    const uint8_t typeBit = inUse ? 0x80 : 0;
    for (size_t e = 0; e < count; ++e) {
        const uint8_t *entry = data + e * kExFatEntryBytes;
        add(uint8_t(entry[0] | typeBit));
        add(entry[1]);
        // Bytes 2 and 3 of the first entry hold the checksum itself. Fixed counts, unrolled.
        if (e == 0) {
#pragma GCC unroll 28
            for (size_t i = 4; i < kExFatEntryBytes; ++i)
                add(entry[i]);
        } else {
#pragma GCC unroll 30
            for (size_t i = 2; i < kExFatEntryBytes; ++i)
                add(entry[i]);
        }
    }
    return sum;
}

namespace {
ExFatTimestamp Timestamp(ByteReader &r, size_t at, size_t tenMsAt, size_t utcAt)
{
    ExFatTimestamp t;
    t.dosDateTime = r.u32(at);
    t.tenMs = tenMsAt ? r.u8(tenMsAt) : 0;
    if (t.tenMs > 199)
        t.tenMs = 0;
    t.utcOffset = r.u8(utcAt);
    return t;
}
}

ExFatEntryKind ParseExFatEntry(const uint8_t *data, size_t size, size_t offset, ExFatEntrySet &set,
                               uint32_t &consumed)
{
    consumed = 1;
    ByteReader dir(data, size);
    if (!dir.has(offset, kExFatEntryBytes))
        return ExFatEntryKind::EndOfDirectory;
    const uint8_t type = dir.u8(offset);
    switch (type) {
    case 0x00: return ExFatEntryKind::EndOfDirectory;
    case 0x81:
        set.firstCluster = dir.u32(offset + 20);
        set.dataLength = dir.u64(offset + 24);
        return ExFatEntryKind::Bitmap;
    case 0x82: return ExFatEntryKind::UpCase;
    case 0x83: return ExFatEntryKind::Label;
    case 0x85:
    case 0x05: break;
    default: return (type & 0xE0) == 0x80 || (type & 0xE0) == 0xA0 ? ExFatEntryKind::OtherPrimary : ExFatEntryKind::Unused;
    }
    const bool deleted = type == 0x05;
    const uint32_t secondary = dir.u8(offset + 1);
    if (secondary < 2 || secondary + 1 > kExFatMaxSetEntries || !dir.has(offset, (secondary + 1) * kExFatEntryBytes))
        return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;
    const uint8_t *at = data + offset;
    // Every entry of the set in use, or every one deleted.
    const uint8_t inUseBit = deleted ? 0 : 0x80;
    auto entryType = [&](uint32_t i) { return at[i * kExFatEntryBytes]; };
    if (entryType(1) != (0x40 | inUseBit))
        return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;
    ByteReader r(at, (secondary + 1) * kExFatEntryBytes);
    const uint32_t nameLength = r.u8(kExFatEntryBytes + 3);
    const uint32_t nameEntries = (nameLength + 14) / 15;
    if (nameLength == 0 || nameEntries > secondary - 1)
        return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;
    for (uint32_t i = 0; i < nameEntries; ++i)
        if (entryType(2 + i) != (0x41 | inUseBit))
            return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;
    // The secondaries after the names: in use, or deleted, like the rest.
    for (uint32_t i = 2 + nameEntries; i <= secondary; ++i)
        if ((entryType(i) & 0xC0) != (0x40 | inUseBit))
            return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;
    if (ExFatSetChecksum(at, secondary + 1, deleted) != r.u16(2))
        return deleted ? ExFatEntryKind::Unused : ExFatEntryKind::BadSet;

    // The fields, not the name buffer: its first nameLength units are written below.
    set.deleted = deleted;
    set.attributes = r.u16(4);
    set.created = Timestamp(r, 8, 20, 22);
    set.modified = Timestamp(r, 12, 21, 23);
    set.accessed = Timestamp(r, 16, 0, 24);
    const size_t s = kExFatEntryBytes;
    set.noFatChain = (r.u8(s + 1) & 0x02) != 0;
    set.nameHash = r.u16(s + 4);
    set.validDataLength = r.u64(s + 8);
    set.firstCluster = r.u32(s + 20);
    set.dataLength = r.u64(s + 24);
    if (set.validDataLength > set.dataLength)
        set.validDataLength = set.dataLength;
    set.nameLength = nameLength;
    // The name entries were checked to lie inside the set; 15 units each, from byte 2. A name
    // ends at its first NUL.
    for (uint32_t i = 0; i < nameLength; i += 15) {
        const uint8_t *unit = at + 2 * s + (i / 15) * s + 2;
        const uint32_t n = std::min<uint32_t>(15, nameLength - i);
        for (uint32_t k = 0; k < n; ++k, unit += 2)
            set.name[i + k] = char16_t(unit[0] | unit[1] << 8);
    }
    for (uint32_t i = 0; i < nameLength; ++i)
        if (set.name[i] == 0) {
            set.nameLength = i;
            break;
        }
    set.entryCount = secondary + 1;
    consumed = set.entryCount;
    if (!r.ok() || set.nameLength == 0)
        return ExFatEntryKind::BadSet;
    return ExFatEntryKind::FileSet;
}

RecordTimes ExFatRecordTimes(const ExFatEntrySet &set)
{
    auto pack = [](const ExFatTimestamp &t) {
        RecordTime rt;
        rt.low = (t.dosDateTime >> 16) | uint32_t(t.tenMs) << 16 | uint32_t(t.utcOffset) << 24;
        rt.high = t.dosDateTime & 0xFFFF;
        return rt;
    };
    RecordTimes times;
    times.t1 = pack(set.modified);
    times.t2 = pack(set.created);
    times.t3 = pack(set.accessed);
    if (set.noFatChain)
        times.t1.high |= kExFatNoFatChainFlag;
    return times;
}
