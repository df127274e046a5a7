// A tilted pie chart with a title and a legend beside it, drawn with QPainter.
#pragma once
#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

class CPieChartWnd : public QWidget {
    Q_OBJECT
public:
    struct Slice {
        QString label;
        double share = 0;   // percent of the whole; shares need not add up to 100
        QColor colour;
    };

    explicit CPieChartWnd(QWidget *parent = nullptr);

    void SetTitle(const QString &title);
    QString Title() const { return title_; }
    void SetBackgroundColor(const QColor &colour);
    // Degrees of tilt from the viewer, clamped to 0..89 (0 is seen from above).
    void SetInclination(int degrees);
    int Inclination() const { return inclination_; }
    // Height of the pie's side in pixels (0 or more).
    void SetDepth(int pixels);
    int Depth() const { return depth_; }
    // The title band and the legend box.
    void SetColors(const QColor &titleBand, const QColor &legendBox);
    // Percent of transparency of the slices, 0..100.
    void SetTransparency(int percent);
    int Transparency() const { return transparency_; }

    void RemoveAllSlices();
    // A slice with a share that is not a finite number above 0 is listed in the legend but
    // takes no part of the pie.
    void AddSlice(const QString &label, double share, const QColor &colour);
    const QList<Slice> &Slices() const { return slices_; }

    // Where the pie and the legend go inside the widget (computed from its size).
    QRect PieRect() const;
    QRect LegendRect() const;
    // The text of a slice's legend row ("label (share%)") and the width a row gives it.
    static QString LegendText(const Slice &slice);
    int LegendTextWidth() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    // Where the legend starts: at 46 % of the width, further left when its texts need it (the
    // pie gets the rest, down to a quarter of the width).
    int LegendLeft() const;

private:
    QString title_;
    QColor background_ = Qt::white;
    QColor titleBand_ = QColor(163, 221, 239);
    QColor legendBox_ = QColor(163, 221, 239);
    int inclination_ = 60;
    int depth_ = 15;
    int transparency_ = 0;
    QList<Slice> slices_;
};
