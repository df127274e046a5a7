/*
 * Draws a tilted pie with a side, a title band and a boxed legend. The setters only store a
 * clamped value and call update. PieRect, LegendRect and LegendLeft compute the layout again from
 * the current size and font each time they are called, so no layout is cached. Slices whose share
 * is not finite or not positive are listed in the legend but left out of the pie and the total.
 */
#include "gui/controls/CPieChartWnd.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>

namespace {
constexpr int margin = 8;

// NaN, infinity, 0 and negative shares all fail this test.
bool counts(double share)
{
    return std::isfinite(share) && share > 0;
}

int titleHeight(const QFont &font)
{
    // One line of the given font plus 10 pixels of padding.
    return QFontMetrics(font).height() + 10;
}
}

CPieChartWnd::CPieChartWnd(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CPieChartWnd::SetTitle(const QString &title)
{
    title_ = title;
    setWindowTitle(title);
    update();
}

void CPieChartWnd::SetBackgroundColor(const QColor &colour)
{
    background_ = colour;
    update();
}

void CPieChartWnd::SetInclination(int degrees)
{
    inclination_ = qBound(0, degrees, 89);
    update();
}

void CPieChartWnd::SetDepth(int pixels)
{
    depth_ = qMax(0, pixels);
    update();
}

void CPieChartWnd::SetColors(const QColor &titleBand, const QColor &legendBox)
{
    titleBand_ = titleBand;
    legendBox_ = legendBox;
    update();
}

void CPieChartWnd::SetTransparency(int percent)
{
    transparency_ = qBound(0, percent, 100);
    update();
}

void CPieChartWnd::RemoveAllSlices()
{
    slices_.clear();
    update();
}

void CPieChartWnd::AddSlice(const QString &label, double share, const QColor &colour)
{
    slices_.append(Slice{label, share, colour});
    update();
}

QRect CPieChartWnd::PieRect() const
{
    QFont bold = font();
    bold.setBold(true);
    const int top = titleHeight(bold) + margin;
    const int w = qMax(0, LegendLeft() - 2 * margin);
    const int h = qMax(0, height() - top - margin);
    // The disc seen at the inclination: its height is the diameter times cos(inclination).
    const double squash = std::cos(qDegreesToRadians(double(inclination_)));
    // Example: h = 200, depth 15 and 60 degrees give cos 0.5, so the height allows (200 - 15) /
    // 0.5 = 370; with w = 300 the diameter is 300 and the disc is 150 high.
    const double byHeight = squash > 0 ? double(qMax(0, h - depth_)) / squash : double(w);
    const int diameter = qMax(0, int(qMin(double(w), byHeight)));
    const int discHeight = qMax(1, int(diameter * squash));
    const int x = margin + (w - diameter) / 2;
    // The disc and its side are centred together under the title; when they do not fit, the disc
    // sits at the top.
    const int y = top + qMax(0, (h - discHeight - depth_) / 2);
    return QRect(x, y, diameter, discHeight);
}

QString CPieChartWnd::LegendText(const Slice &slice)
{
    const double share = counts(slice.share) ? slice.share : 0.0;
    // A share kept out of the pie shows as 0.0%; otherwise the share has one decimal, so 12.34
    // gives "label (12.3%)".
    return QStringLiteral("%1 (%2%)").arg(slice.label).arg(share, 0, 'f', 1);
}

// A legend row: 8 before the colour box, the 12-pixel box, 8 after it and 12 at the right.
constexpr int kLegendRowExtra = 8 + 12 + 8 + 12;

int CPieChartWnd::LegendTextWidth() const
{
    return qMax(0, LegendRect().width() - kLegendRowExtra);
}

int CPieChartWnd::LegendLeft() const
{
    const QFontMetrics fm(font());
    int needed = 0;
    for (const Slice &s : slices_)
        needed = qMax(needed, fm.horizontalAdvance(LegendText(s)) + kLegendRowExtra);
    // Example: at width 600 the preferred left edge is 276; a widest row of 400 gives 600 - 8 -
    // 400 = 192, and no row pushes it below 150.
    const int preferred = width() * 46 / 100;
    return qMax(width() / 4, qMin(preferred, width() - margin - needed));
}

QRect CPieChartWnd::LegendRect() const
{
    QFont bold = font();
    bold.setBold(true);
    const int top = titleHeight(bold) + margin;
    const int x = LegendLeft();
    // An empty chart still gets a box one row high.
    const int rows = qMax<qsizetype>(1, slices_.size());
    const int rowHeight = QFontMetrics(font()).height() + 6;
    // The box is cut to the space under the title, so rows past its bottom are not drawn.
    const int h = qMin(height() - top - margin, int(rows) * rowHeight + 12);
    return QRect(x, top, qMax(0, width() - x - margin), qMax(0, h));
}

void CPieChartWnd::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), background_);

    // Title band.
    QFont bold = font();
    bold.setBold(true);
    const QRect band(0, 0, width(), titleHeight(bold));
    p.fillRect(band, titleBand_);
    p.setFont(bold);
    p.setPen(Qt::black);
    p.drawText(band, Qt::AlignCenter, title_);
    p.setPen(QColor(120, 160, 175));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    const QRect disc = PieRect();
    double total = 0;
    for (const Slice &s : slices_)
        if (counts(s.share))
            total += s.share;
    // Shares below 100 in all leave the rest of the disc empty.
    const double whole = qMax(100.0, total);
    // Transparency 0 gives alpha 255 and 50 gives 127; faded keeps at least 40, so slices at 100
    // stay visible.
    const int alpha = 255 * (100 - transparency_) / 100;
    auto faded = [alpha](QColor c) {
        c.setAlpha(qMax(alpha, 40));
        return c;
    };

    // A disc 2 pixels wide or less is not drawn; the title and legend still are.
    if (disc.width() > 2) {
        // The side, from the bottom up, then the top face.
        const QColor emptyFace(238, 238, 238);
        // The layers are painted from the lowest upward, so each covers the one below and only the
        // rim shows under the top face.
        for (int d = depth_; d >= 1; --d) {
            const QRect r = disc.translated(0, d);
            p.setPen(Qt::NoPen);
            p.setBrush(emptyFace.darker(115));
            p.drawEllipse(r);
            // QPainter angles are sixteenths of a degree: 90 * 16 starts at twelve o'clock, and
            // negative spans run clockwise.
            int start = 90 * 16;
            for (const Slice &s : slices_) {
                if (!counts(s.share))
                    continue;
                // Example: a share of 25 of a whole of 100 gives lround(0.25 * 5760) = 1440, a
                // quarter turn.
                const int span = -int(std::lround(s.share / whole * 360.0 * 16.0));
                p.setBrush(faded(s.colour.darker(140)));
                p.drawPie(r, start, span);
                start += span;
            }
        }
        p.setPen(QPen(QColor(110, 110, 110), 1));
        p.setBrush(emptyFace);
        p.drawEllipse(disc);
        int start = 90 * 16;
        for (const Slice &s : slices_) {
            if (!counts(s.share))
                continue;
            const int span = -int(std::lround(s.share / whole * 360.0 * 16.0));
            p.setBrush(faded(s.colour));
            p.drawPie(disc, start, span);
            start += span;
        }
    }

    // Legend: a colour box, the label and the share of each slice.
    if (slices_.isEmpty())
        return;
    const QRect legend = LegendRect();
    // A box too small for a swatch and text leaves the legend out entirely.
    if (legend.width() < 20 || legend.height() < 10)
        return;
    QColor box = legendBox_;
    box.setAlpha(90);
    p.setPen(QPen(QColor(120, 160, 175), 1));
    p.setBrush(box);
    p.drawRect(legend.adjusted(0, 0, -1, -1));
    p.setFont(font());
    const QFontMetrics fm(font());
    const int rowHeight = fm.height() + 6;
    int y = legend.top() + 6;
    for (const Slice &s : slices_) {
        // A row that would end below the box stops the list, so later slices are not shown.
        if (y + rowHeight > legend.bottom() + 1)
            break;
        const QRect swatch(legend.left() + 8, y + (rowHeight - 12) / 2, 12, 12);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(faded(s.colour));
        p.drawRect(swatch);
        const QString text = LegendText(s);
        // The text starts 8 pixels past the swatch and keeps 12 free at the right, the spacing
        // kLegendRowExtra assumes; longer text is cut with an ellipsis.
        const QRect textRect(swatch.right() + 8, y, legend.right() - swatch.right() - 12, rowHeight);
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, fm.elidedText(text, Qt::ElideRight, textRect.width()));
        y += rowHeight;
    }
}
