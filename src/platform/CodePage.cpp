/*
 * Converts between single-byte text and UTF-16 through one 32-entry table. Bytes 0x80 to 0x9F are
 * looked up in it, and every other byte keeps its own value as a code point. Encoding reverses
 * this with a linear search of the table, so a byte decoded and encoded again comes back
 * unchanged.
 */
#include "platform/CodePage.h"

#include <QByteArray>

namespace {
// 0x80 to 0x9F; the five holes map to themselves as Windows does.
const char16_t high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
}

char16_t AnsiToUnicode(unsigned char c)
{
    // For example, 0x41 and 0xE9 come back as U+0041 and U+00E9 without touching the table.
    return (c >= 0x80 && c < 0xA0) ? high[c - 0x80] : char16_t(c);
}

QString AnsiToQString(const char *text, size_t length)
{
    QString out;
    // Each byte gives exactly one QChar, so the output is as long as the input.
    out.reserve(qsizetype(length));
    for (size_t i = 0; i < length; ++i)
        out.append(QChar(AnsiToUnicode(static_cast<unsigned char>(text[i]))));
    return out;
}

QByteArray QStringToAnsi(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80 || (u >= 0xA0 && u < 0x100)) {
            out.append(char(u));
            continue;
        }
        // Nothing in the table matches U+0100 or a surrogate half, so a character beyond the BMP
        // becomes two '?'.
        char mapped = '?';
        for (int i = 0; i < 32; ++i)
            if (high[i] == u) {
                mapped = char(0x80 + i);
                break;
            }
        out.append(mapped);
    }
    return out;
}
