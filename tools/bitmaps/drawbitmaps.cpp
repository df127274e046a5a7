// Draws the pictures and button strips of the pages into the bitmap folder.
// Usage: drawbitmaps <list file> <output folder>
// Each line of the list: file name, frames (1 = picture, 3 or 4 = button strip), frame width,
// frame height, caption; separated by tabs. Lines starting with '#' are comments.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextStream>
#include <cstdio>

namespace {
const QColor accent(158, 78, 39);

void drawFrame(QPainter &p, const QRect &r, int state, const QString &caption)
{
    // state: 0 pressed, 1 hover, 2 normal, 3 disabled
    QColor top = state == 3 ? QColor(225, 225, 225) : QColor(255, 244, 232);
    QColor bottom = state == 3 ? QColor(200, 200, 200) : (state == 0 ? QColor(214, 150, 110) : QColor(236, 190, 150));
    if (state == 1)
        bottom = bottom.lighter(110);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setPen(state == 3 ? QColor(160, 160, 160) : accent);
    p.setBrush(g);
    p.drawRoundedRect(r.adjusted(0, 0, -1, -1), 4, 4);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setPixelSize(qMax(8, qMin(r.height() / 3, 14)));
    p.setFont(f);
    p.setPen(state == 3 ? QColor(130, 130, 130) : QColor(60, 30, 10));
    QRect tr = r.adjusted(3, 2, -3, -2);
    if (state == 0)
        tr.translate(1, 1);
    p.drawText(tr, Qt::AlignCenter | Qt::TextWordWrap, caption);
}

void drawPicture(QPainter &p, const QRect &r, const QString &caption)
{
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(255, 250, 244));
    g.setColorAt(1, QColor(240, 214, 190));
    p.setPen(accent);
    p.setBrush(g);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setPixelSize(qMax(7, qMin(r.height() / 2, 16)));
    p.setFont(f);
    p.setPen(accent.darker(130));
    p.drawText(r.adjusted(2, 2, -2, -2), Qt::AlignCenter | Qt::TextWordWrap, caption);
}
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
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
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() < 5) {
            std::fprintf(stderr, "%s:%d: expected 5 tab-separated fields\n", argv[1], lineNo);
            return 1;
        }
        const QString name = f[0];
        const int frames = f[1].toInt();
        const int w = f[2].toInt();
        const int h = f[3].toInt();
        const QString caption = f[4];
        if (w <= 0 || h <= 0 || (frames != 1 && frames != 3 && frames != 4)) {
            std::fprintf(stderr, "%s:%d: bad size or frame count\n", argv[1], lineNo);
            return 1;
        }
        QImage img(w * frames, h, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        if (frames == 1)
            drawPicture(p, QRect(0, 0, w, h), caption);
        else
            for (int i = 0; i < frames; ++i)
                drawFrame(p, QRect(i * w, 0, w, h), i, caption);
        p.end();
        if (!img.save(outDir + QLatin1Char('/') + name, "BMP")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
