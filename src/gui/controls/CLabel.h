// A static text with its own font, colour and transparent background.
#pragma once
#include <QLabel>

class CLabel : public QLabel {
    Q_OBJECT
public:
    explicit CLabel(QWidget *parent = nullptr);
    CLabel &SetFontName(const QString &face);
    CLabel &SetFontSize(int points);
    CLabel &SetFontBold(bool bold);
    CLabel &SetTextColor(const QColor &color);
    CLabel &SetTransparent(bool transparent);
};

// A text as a static control of the dialog framework shows it: "&&" is one "&" (a lone "&"
// stays as it is). Applied once, where a box or label takes its text.
QString StaticControlText(const QString &text);
// Sets label's text as plain text, shown as a static control shows it.
void SetStaticText(QLabel *label, const QString &text);

// "Arial", 9 points times the vertical factor (truncated), bold, transparent: the message labels.
void ApplyMessageLabelFont(CLabel *label, float verticalFactor);
