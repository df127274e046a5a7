// The look the saving dialogs share: dark title bands, frames, white band titles, fitted texts.
#pragma once
#include <QRect>
#include <QStringList>

class CLabel;
class QLabel;
class QWidget;

// A black rectangle (a title band) at rect of parent, with id when it is not -1.
QWidget *MakeBlackBand(QWidget *parent, const QRect &rect, int id = -1);
// A group-box frame at rect of parent.
QWidget *MakeFrame(QWidget *parent, const QRect &rect);
// An etched line (horizontal or vertical by its shape).
QWidget *MakeEtchedLine(QWidget *parent, const QRect &rect);
// White text on a transparent background, over a band.
void MakeWhiteOnBand(CLabel *label);
// Black text on white: the static controls of the common look.
void MakeBlackOnWhite(QWidget *label);
// Grows a control's width to what its text needs where the font is wider than the
// template's, keeping its position and staying inside its parent.
void FitWidthToText(QWidget *control);
// The bold title font: face "MS Shell Dlg", 12 pixels, weight 700.
void ApplyBoldTitleFont(QWidget *label);
// The path a question names: relative to the saving destination when it lies below it.
QString QuestionPathText(const QString &path);
// Shows each of lines on a line of its own, elided in the middle to the label's width; the
// whole lines go into its tooltip.
void SetElidedLines(QLabel *label, const QStringList &lines);
