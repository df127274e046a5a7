/*
 * Implements CLabel's chainable font, colour and background setters, the message-label preset
 * built on them, and the "&&" to "&" conversion for plain static texts.
 */
#include "gui/controls/CLabel.h"

CLabel::CLabel(QWidget *parent) : QLabel(parent)
{
    setWordWrap(true);
}

CLabel &CLabel::SetFontName(const QString &face)
{
    QFont f = font();
    f.setFamily(face);
    setFont(f);
    return *this;
}

CLabel &CLabel::SetFontSize(int points)
{
    QFont f = font();
    // Sizes of 0 or below become 1 point, so the font always keeps a positive size.
    f.setPointSize(points > 0 ? points : 1);
    setFont(f);
    return *this;
}

CLabel &CLabel::SetFontBold(bool bold)
{
    QFont f = font();
    f.setBold(bold);
    setFont(f);
    return *this;
}

CLabel &CLabel::SetTextColor(const QColor &color)
{
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, color);
    setPalette(pal);
    return *this;
}

CLabel &CLabel::SetTransparent(bool transparent)
{
    setAutoFillBackground(!transparent);
    setAttribute(Qt::WA_TranslucentBackground, transparent);
    return *this;
}

void ApplyMessageLabelFont(CLabel *label, float verticalFactor)
{
    // Example: a vertical factor of 0.667 gives int(6.003) = 6 points.
    label->SetFontName(QStringLiteral("Arial")).SetFontSize(int(9 * verticalFactor)).SetFontBold(true).SetTransparent(true);
}

QString StaticControlText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        out += text[i];
        // The second "&" of a pair is skipped after the first is copied, so "a&&&b" becomes
        // "a&&b": the pair becomes one and the third stays.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
            ++i;
    }
    return out;
}

void SetStaticText(QLabel *label, const QString &text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(StaticControlText(text));
}
