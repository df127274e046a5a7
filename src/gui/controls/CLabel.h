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

// "Arial", 9 points times the vertical factor (truncated), bold, transparent: the message labels.
void ApplyMessageLabelFont(CLabel *label, float verticalFactor);
