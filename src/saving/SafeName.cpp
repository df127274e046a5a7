/*
 * Turns found names into single path elements and numbered variants that fit the destination.
 * SafeFileName replaces unsafe units and lone surrogates with "_" and maps an empty name, "." and
 * ".." to fixed names. Past kMaxSafeNameBytes of UTF-8, it cuts the stem with Utf8Prefix and keeps
 * a short extension. NumberedName builds stem + n + extension and shortens the stem the same way
 * when that overflows.
 */
#include "saving/SafeName.h"

namespace {
// Extensions longer than this are not kept when a name is shortened: such a "." is part of
// the name rather than the start of a type.
constexpr int kMaxKeptExtensionBytes = 32;

// Separators and control units are refused for every destination; the extra punctuation only for
// Windows names.
bool IsUnsafeUnit(char16_t u, DestinationNames names)
{
    if (u == u'/' || u == u'\\' || u < 0x20 || u == 0x7F)
        return true;
    return names == DestinationNames::Windows && (u == u'"' || u == u'*' || u == u':' || u == u'<' || u == u'>' ||
                                                  u == u'?' || u == u'|');
}

// The longest prefix of text that takes at most maxBytes in UTF-8, never splitting a
// surrogate pair.
QString Utf8Prefix(const QString &text, int maxBytes)
{
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t u = text.at(i).unicode();
        int units = 1;
        // need is the UTF-8 byte count of the character at i: a valid surrogate pair takes 4 bytes
        // and two units, and a lone surrogate counts as 3.
        int need;
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            units = 2;
            need = 4;
        } else if (u < 0x80) {
            need = 1;
        } else if (u < 0x800) {
            need = 2;
        } else {
            need = 3;
        }
        // Stops before any character that would pass maxBytes: "aé" with maxBytes 2 gives "a",
        // since é needs 2 more bytes.
        if (bytes + need > maxBytes)
            break;
        bytes += need;
        i += units;
    }
    return text.left(i);
}
}

QString SafeFileName(const QString &name)
{
    return SafeFileName(name, DestinationNames::Any);
}

QString SafeFileName(const QString &name, DestinationNames names)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name.at(i).unicode();
        // A whole surrogate pair is copied as it is; only lone surrogates reach the "_" below.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            out.append(name.at(i));
            out.append(name.at(i + 1));
            ++i;
            continue;
        }
        if (QChar::isSurrogate(u) || IsUnsafeUnit(u, names))
            out.append(QLatin1Char('_'));
        else
            out.append(name.at(i));
    }
    if (out.isEmpty())
        return QString::fromLatin1(kEmptyNamePlaceholder);
    if (out == QLatin1String("."))
        return QStringLiteral("_");
    if (out == QLatin1String(".."))
        return QStringLiteral("__");
    if (out.toUtf8().size() <= kMaxSafeNameBytes)
        return out;

    QString extension;
    const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
    // dot > 0, so a leading "." (as in ".profile") is never taken as an extension.
    if (dot > 0) {
        const QString candidate = out.mid(dot);
        if (candidate.toUtf8().size() <= kMaxKeptExtensionBytes)
            extension = candidate;
    }
    const QString stem = extension.isEmpty() ? out : out.left(dot);
    // A 300-byte ASCII name ending ".txt" keeps ".txt" and a 251-byte stem prefix, 255 bytes in
    // all.
    const int room = kMaxSafeNameBytes - int(extension.toUtf8().size());
    return Utf8Prefix(stem, room) + extension;
}

QString NumberedName(const QString &name, int n)
{
    const QString number = QString::number(n);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot < 0 ? name : name.left(dot);
    QString extension = dot < 0 ? QString() : name.mid(dot);
    const QString candidate = stem + number + extension;
    if (candidate.toUtf8().size() <= kMaxSafeNameBytes)
        return candidate;
    // An extension too long to keep is folded back into the stem, so the number goes at the very
    // end.
    if (extension.toUtf8().size() > kMaxKeptExtensionBytes) {
        stem = name;
        extension.clear();
    }
    // number holds only ASCII digits, so its length in units equals its UTF-8 bytes.
    const int room = kMaxSafeNameBytes - int(number.size()) - int(extension.toUtf8().size());
    return Utf8Prefix(stem, room) + number + extension;
}
