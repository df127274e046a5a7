// The little-endian writer and the bounded reader of the analysis log's fields.
#pragma once
#include "engine/Records.h"
#include "platform/ByteReader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>

namespace analysislog {

// Appends fields to the borrowed QByteArray in little-endian order, building each wider integer
// from two halves of the next narrower size. Example: u32 0x11223344 is written as the bytes 44 33
// 22 11.
class LogBytes {
public:
    explicit LogBytes(QByteArray *out) : out_(out) {}
    void u8(uint8_t v) { out_->append(char(v)); }
    void u16(uint16_t v)
    {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void units(QStringView s)
    {
        for (QChar c : s)
            u16(c.unicode());
    }
    // A u8 count and UTF-16 units.
    void wide(QStringView s)
    {
        // The count takes one byte, so callers must keep the string at 255 units or fewer.
        u8(uint8_t(s.size()));
        units(s);
    }
    // A u8 count and bytes.
    void ansi(QByteArrayView s)
    {
        u8(uint8_t(s.size()));
        out_->append(s.data(), s.size());
    }
    void time(const RecordTime &t)
    {
        u32(t.low);
        u32(t.high);
    }

private:
    QByteArray *out_;
};

// A reader that fails (ok false, values 0) at the first field past the end.
struct Cursor {
    ByteReader r;
    size_t at = 0;
    bool ok = true;

    // need is sticky: once a read runs past the end, ok stays false, and every later read returns
    // 0 or empty without moving at. A parser can therefore read a whole row and test ok once.
    bool need(size_t n)
    {
        if (!ok || !r.has(at, n))
            ok = false;
        return ok;
    }
    uint8_t u8()
    {
        if (!need(1))
            return 0;
        return r.u8(at++);
    }
    uint16_t u16()
    {
        if (!need(2))
            return 0;
        const uint16_t v = r.u16(at);
        at += 2;
        return v;
    }
    uint32_t u32()
    {
        if (!need(4))
            return 0;
        const uint32_t v = r.u32(at);
        at += 4;
        return v;
    }
    uint64_t u64()
    {
        if (!need(8))
            return 0;
        const uint64_t v = r.u64(at);
        at += 8;
        return v;
    }
    QString units(size_t n)
    {
        if (!need(n * 2))
            return {};
        QString s(qsizetype(n), Qt::Uninitialized);
        for (size_t i = 0; i < n; ++i)
            s[qsizetype(i)] = QChar(r.u16(at + 2 * i));
        at += 2 * n;
        return s;
    }
    // Reads a u8 count and then that many UTF-16 units, the reverse of LogBytes::wide.
    QString wide() { return units(u8()); }
    QByteArray ansi()
    {
        const size_t n = u8();
        if (!need(n))
            return {};
        QByteArray s(reinterpret_cast<const char *>(r.data() + at), qsizetype(n));
        at += n;
        return s;
    }
    void skip(size_t n)
    {
        if (need(n))
            at += n;
    }
    RecordTime time()
    {
        RecordTime t;
        t.low = u32();
        t.high = u32();
        return t;
    }
    // Gives the bytes not yet read, or 0 once the cursor has failed.
    size_t left() const { return ok && at <= r.size() ? r.size() - at : 0; }
};

} // namespace analysislog
