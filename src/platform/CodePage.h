// Windows-1252, the ANSI code page of the program's texts and short names.
#pragma once
#include <QString>
#include <cstddef>

char16_t AnsiToUnicode(unsigned char c);
QString AnsiToQString(const char *text, size_t length);
// Characters outside the code page become '?'.
QByteArray QStringToAnsi(const QString &text);
