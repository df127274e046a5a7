// Draws the pictures and button strips of the pages into the bitmap folder.
// Usage: drawbitmaps <list file> <output folder>
// Each line of the list: file name, frames (1 = picture, 3 or 4 = button strip), frame width,
// frame height, caption and, optionally, a glyph name; separated by tabs. Lines starting with
// '#' are comments. Glyphs: help, load, save, settings, search, deleted, formatted, partition,
// image. A strip with a glyph shows the glyph alone when it is small, otherwise a glyph tile
// and the caption beside it.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QtMath>
#include <cstdio>

namespace {
// Accent is used for outlines and glyphs, ink for caption text, and greyInk for the glyphs and
// large captions of disabled frames.
const QColor accent(158, 78, 39);
const QColor ink(60, 30, 10);
const QColor greyInk(150, 150, 150);

// Frame states of a strip, from the left.
enum State { Pressed = 0, Hover = 1, Normal = 2, Disabled = 3 };

// Every state except Disabled draws the glyph in the accent colour.
QColor glyphColor(int state)
{
    return state == Disabled ? greyInk : accent;
}

// Works inside a centred square of side s = min(width, height). The at and rect helpers take
// positions as fractions of s. Example: a 40x24 rectangle gives s = 24 and a pen width of max(1.5,
// 2) = 2. save and restore keep pen, brush and font changes local. An unknown glyph name draws
// nothing.
void drawGlyph(QPainter &p, const QString &glyph, const QRectF &r, const QColor &c)
{
    p.save();
    const qreal s = qMin(r.width(), r.height());
    const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    const qreal lw = qMax<qreal>(1.5, s / 12);
    QPen pen(c, lw, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto at = [&](qreal fx, qreal fy) { return QPointF(box.left() + fx * s, box.top() + fy * s); };
    auto rect = [&](qreal fx, qreal fy, qreal fw, qreal fh) {
        return QRectF(box.left() + fx * s, box.top() + fy * s, fw * s, fh * s);
    };
    if (glyph == QLatin1String("help")) {
        p.drawEllipse(rect(0.1, 0.1, 0.8, 0.8));
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setBold(true);
        // The font size is 55% of the square's side, but never less than 8 pixels.
        f.setPixelSize(qMax(8, int(s * 0.55)));
        p.setFont(f);
        p.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
    } else if (glyph == QLatin1String("load")) {
        // A folder outline with a tab, plus an arrow rising out of it.
        QPainterPath folder;
        folder.moveTo(at(0.1, 0.3));
        folder.lineTo(at(0.38, 0.3));
        folder.lineTo(at(0.46, 0.38));
        folder.lineTo(at(0.9, 0.38));
        folder.lineTo(at(0.9, 0.85));
        folder.lineTo(at(0.1, 0.85));
        folder.closeSubpath();
        p.setBrush(c.lighter(170));
        p.drawPath(folder);
        p.setBrush(Qt::NoBrush);
        p.drawLine(at(0.5, 0.75), at(0.5, 0.12));
        p.drawLine(at(0.5, 0.12), at(0.36, 0.26));
        p.drawLine(at(0.5, 0.12), at(0.64, 0.26));
    } else if (glyph == QLatin1String("save")) {
        // A rounded body with two white panels, one at the top and one at the bottom.
        p.setBrush(c.lighter(170));
        p.drawRoundedRect(rect(0.15, 0.12, 0.7, 0.76), s * 0.05, s * 0.05);
        p.setBrush(Qt::white);
        p.drawRect(rect(0.3, 0.12, 0.4, 0.24));
        p.drawRect(rect(0.27, 0.55, 0.46, 0.33));
    } else if (glyph == QLatin1String("settings")) {
        const QPointF centre = box.center();
        p.setBrush(c.lighter(170));
        QPainterPath gear;
        const int teeth = 8;
        // Sixteen points alternate between radius 0.42s and 0.3s at steps of π/8, which makes 8
        // teeth; a white hole sits in the middle.
        for (int i = 0; i < teeth * 2; ++i) {
            const qreal a = (i * M_PI) / teeth;
            const qreal rad = (i % 2 == 0 ? 0.42 : 0.3) * s;
            const QPointF pt(centre.x() + rad * qCos(a), centre.y() + rad * qSin(a));
            if (i == 0)
                gear.moveTo(pt);
            else
                gear.lineTo(pt);
        }
        gear.closeSubpath();
        p.drawPath(gear);
        p.setBrush(Qt::white);
        p.drawEllipse(centre, s * 0.12, s * 0.12);
    } else if (glyph == QLatin1String("search")) {
        p.setBrush(c.lighter(185));
        p.drawEllipse(rect(0.12, 0.12, 0.5, 0.5));
        QPen thick = pen;
        // The handle is drawn at twice the pen width.
        thick.setWidthF(lw * 2);
        p.setPen(thick);
        p.drawLine(at(0.56, 0.56), at(0.86, 0.86));
    } else if (glyph == QLatin1String("deleted")) {
        p.setBrush(c.lighter(170));
        QPainterPath bin;
        // A tapered bin body with a lid line, a handle on top and three ribs.
        bin.moveTo(at(0.24, 0.3));
        bin.lineTo(at(0.76, 0.3));
        bin.lineTo(at(0.7, 0.9));
        bin.lineTo(at(0.3, 0.9));
        bin.closeSubpath();
        p.drawPath(bin);
        p.drawLine(at(0.16, 0.22), at(0.84, 0.22));
        p.drawLine(at(0.4, 0.22), at(0.42, 0.12));
        p.drawLine(at(0.42, 0.12), at(0.58, 0.12));
        p.drawLine(at(0.58, 0.12), at(0.6, 0.22));
        for (qreal fx : {0.4, 0.5, 0.6})
            p.drawLine(at(fx, 0.4), at(fx, 0.8));
    } else if (glyph == QLatin1String("formatted")) {
        p.setBrush(c.lighter(170));
        p.drawRoundedRect(rect(0.1, 0.52, 0.8, 0.32), s * 0.05, s * 0.05);
        p.setBrush(c);
        p.drawEllipse(at(0.76, 0.68), s * 0.04, s * 0.04);
        p.setBrush(Qt::NoBrush);
        // Qt angles are in sixteenths of a degree. This is an arc of 280° starting at 30°, with
        // two short lines forming an arrowhead at its end.
        p.drawArc(rect(0.28, 0.08, 0.44, 0.44), 30 * 16, 280 * 16);
        p.drawLine(at(0.69, 0.19), at(0.7, 0.06));
        p.drawLine(at(0.69, 0.19), at(0.57, 0.16));
    } else if (glyph == QLatin1String("partition")) {
        p.setBrush(c.lighter(170));
        // A 270° pie, plus a 90° slice that is shifted up and to the right so it stands apart.
        p.drawPie(rect(0.1, 0.14, 0.72, 0.72), 90 * 16, 270 * 16);
        p.setBrush(c);
        p.drawPie(rect(0.18, 0.06, 0.72, 0.72), 0, 90 * 16);
    } else if (glyph == QLatin1String("image")) {
        p.setBrush(c.lighter(170));
        // A rounded box at the left, a page with a cut corner at the right, and an arrow from the
        // box to the page.
        p.drawRoundedRect(rect(0.06, 0.3, 0.4, 0.5), s * 0.04, s * 0.04);
        p.drawLine(at(0.12, 0.7), at(0.4, 0.7));
        QPainterPath page;
        page.moveTo(at(0.62, 0.2));
        page.lineTo(at(0.84, 0.2));
        page.lineTo(at(0.94, 0.3));
        page.lineTo(at(0.94, 0.86));
        page.lineTo(at(0.62, 0.86));
        page.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(page);
        p.drawLine(at(0.46, 0.55), at(0.58, 0.55));
        p.drawLine(at(0.58, 0.55), at(0.53, 0.5));
        p.drawLine(at(0.58, 0.55), at(0.53, 0.6));
    }
    p.restore();
}

// Draws a vertical gradient from top to bottom. The pressed state swaps the two colours, so its
// darker shade is on top. A hovered frame gets a 2-pixel border.
void drawBackground(QPainter &p, const QRect &r, int state, qreal radius)
{
    QColor top = state == Disabled ? QColor(238, 238, 238) : QColor(255, 249, 242);
    QColor bottom = state == Disabled ? QColor(214, 214, 214)
        : state == Pressed             ? QColor(222, 166, 128)
        : state == Hover               ? QColor(247, 214, 186)
                                       : QColor(240, 202, 168);
    if (state == Pressed)
        std::swap(top, bottom);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    QPen pen(state == Disabled ? QColor(175, 175, 175) : accent, state == Hover ? 2 : 1);
    p.setPen(pen);
    p.setBrush(g);
    // Insetting by half the pen width keeps the whole stroke inside r. Example: a 2-pixel pen is
    // inset by 1.
    const qreal inset = pen.widthF() / 2;
    p.drawRoundedRect(QRectF(r).adjusted(inset, inset, -inset, -inset), radius, radius);
}

void drawFrame(QPainter &p, const QRect &r, int state, const QString &caption, const QString &glyph)
{
    // The large layout is used only when the frame has a glyph and is at least 40 pixels high. A
    // small frame with a glyph shows only the glyph, and the caption is ignored.
    const bool large = !glyph.isEmpty() && r.height() >= 40;
    drawBackground(p, r, state, large ? 8 : 4);
    QRect inner = r.adjusted(3, 2, -3, -2);
    if (state == Pressed)
        inner.translate(1, 1);
    if (!glyph.isEmpty() && !large) {
        drawGlyph(p, glyph, QRectF(inner).adjusted(2, 1, -2, -1), glyphColor(state));
        return;
    }
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    if (large) {
        // A square tile with the glyph at the left, the caption beside it.
        const int tileSide = r.height() - 16;
        const QRect tile(inner.left() + 6, r.top() + 8, tileSide, tileSide);
        p.setPen(Qt::NoPen);
        p.setBrush(state == Disabled ? QColor(228, 228, 228) : Qt::white);
        p.drawRoundedRect(tile, 6, 6);
        drawGlyph(p, glyph, QRectF(tile).adjusted(4, 4, -4, -4), glyphColor(state));
        f.setPixelSize(qMax(10, qMin(r.height() / 4, 17)));
        p.setFont(f);
        p.setPen(state == Disabled ? greyInk : ink);
        // The text starts 14 pixels right of the tile and ends 2 pixels before the inner right
        // edge.
        const QRect text(tile.right() + 14, inner.top(), inner.right() - tile.right() - 16, inner.height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, caption);
        return;
    }
    // A plain caption uses a third of the height, limited to 8..14 pixels. Example: a height of 24
    // gives 8.
    f.setPixelSize(qMax(8, qMin(r.height() / 3, 14)));
    p.setFont(f);
    p.setPen(state == Disabled ? QColor(130, 130, 130) : ink);
    p.drawText(inner, Qt::AlignCenter | Qt::TextWordWrap, caption);
}

// A single picture with a diagonal gradient. A glyph, when given, replaces the caption.
void drawPicture(QPainter &p, const QRect &r, const QString &caption, const QString &glyph)
{
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(255, 250, 244));
    g.setColorAt(1, QColor(240, 214, 190));
    p.setPen(accent);
    p.setBrush(g);
    // Shrinking the rectangle by 1 keeps the right and bottom border lines inside the image.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    if (!glyph.isEmpty()) {
        drawGlyph(p, glyph, QRectF(r).adjusted(2, 2, -2, -2), accent);
        return;
    }
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    // The font is half the height, limited to 7..16 pixels.
    f.setPixelSize(qMax(7, qMin(r.height() / 2, 16)));
    p.setFont(f);
    p.setPen(accent.darker(130));
    p.drawText(r.adjusted(2, 2, -2, -2), Qt::AlignCenter | Qt::TextWordWrap, caption);
}
}

int main(int argc, char **argv)
{
    // Set before the application is created, so drawing works without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Exit code 2 means wrong usage; 1 means an unreadable list, a bad line or a failed write.
    if (argc != 3) {
        std::fprintf(stderr, "usage: drawbitmaps <list> <folder>\n");
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QString outDir = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outDir);
    QTextStream in(&list);
    int lineNo = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        ++lineNo;
        // Only lines whose first character is '#' count as comments, and lines holding nothing but
        // whitespace are skipped.
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList f = line.split(QLatin1Char('\t'));
        // Stops at the first bad line; files drawn from earlier lines stay on disk.
        if (f.size() < 5) {
            std::fprintf(stderr, "%s:%d: expected 5 tab-separated fields\n", argv[1], lineNo);
            return 1;
        }
        const QString name = f[0];
        const int frames = f[1].toInt();
        const int w = f[2].toInt();
        const int h = f[3].toInt();
        const QString caption = f[4];
        const QString glyph = f.size() > 5 ? f[5].trimmed() : QString();
        if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || (frames != 1 && frames != 3 && frames != 4)) {
            std::fprintf(stderr, "%s:%d: bad size or frame count\n", argv[1], lineNo);
            return 1;
        }
        // Frame i is drawn in state i, so the order is Pressed, Hover, Normal and then Disabled; a
        // 3-frame strip has no Disabled frame.
        QImage img(w * frames, h, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        if (frames == 1)
            drawPicture(p, QRect(0, 0, w, h), caption, glyph);
        else
            for (int i = 0; i < frames; ++i)
                drawFrame(p, QRect(i * w, 0, w, h), i, caption, glyph);
        p.end();
        // The image is always written in BMP format, whatever extension the name carries.
        if (!img.save(outDir + QLatin1Char('/') + name, "BMP")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
