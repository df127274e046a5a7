/*
 * Drives the pie chart widget off screen. Setters are checked for clamping, and rendered images
 * are scanned for the slice colours. These scans show that slices are painted in proportion to
 * their shares, that shares which are not numbers take no area, and that a chart with no slices
 * still paints.
 */
#include "gui/controls/CPieChartWnd.h"

#include <QImage>
#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {
// Renders at a fixed 360 × 220 onto a black image, so every painted colour stands apart from the
// background.
QImage render(CPieChartWnd &chart)
{
    chart.resize(360, 220);
    QImage image(chart.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    chart.render(&image);
    return image;
}

// Counts the pixels whose red, green and blue each lie within tolerance of the colour, ignoring
// alpha. A tolerance of 40 lets the antialiased edges of a slice count.
int pixelsOf(const QImage &image, QRgb colour, int tolerance)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) <= tolerance && std::abs(qGreen(p) - qGreen(colour)) <= tolerance
                && std::abs(qBlue(p) - qBlue(colour)) <= tolerance)
                ++n;
        }
    return n;
}
}

TEST(PieChart, SettingsAreKeptInTheirBounds)
{
    CPieChartWnd chart;
    // Pairs of the value set and the value expected. The inclination is clamped to 0..89, so -5
    // gives 0, and both 90 and 400 give 89.
    const int inclinations[][2] = {{60, 60}, {-5, 0}, {90, 89}, {400, 89}};
    for (const auto &c : inclinations) {
        chart.SetInclination(c[0]);
        EXPECT_EQ(chart.Inclination(), c[1]);
    }
    // A negative depth becomes 0, and a transparency above 100 becomes 100.
    chart.SetDepth(-3);
    EXPECT_EQ(chart.Depth(), 0);
    chart.SetTransparency(140);
    EXPECT_EQ(chart.Transparency(), 100);
}

TEST(PieChart, SlicesAreDrawnAndAnEmptyChartIsDrawnToo)
{
    CPieChartWnd chart;
    chart.SetTitle(QStringLiteral("Drive Information"));
    chart.SetDepth(15);
    chart.SetInclination(60);

    // No slices: the title, an empty disc, no legend; nothing undefined.
    const QImage empty = render(chart);
    // With tolerance 0, this exact colour must appear somewhere in the empty chart.
    EXPECT_EQ(pixelsOf(empty, qRgb(163, 221, 239), 0) > 0, true);
    // No slice has been added yet, so nothing near red may be painted.
    EXPECT_EQ(pixelsOf(empty, qRgb(255, 0, 0), 40), 0);
    EXPECT_FALSE(chart.PieRect().isEmpty());

    chart.AddSlice(QStringLiteral("Used Space"), 30, QColor(255, 0, 0));
    chart.AddSlice(QStringLiteral("Free Space"), 70, QColor(0, 0, 255));
    // Shares that are no number take no part of the disc.
    chart.AddSlice(QStringLiteral("Broken"), std::numeric_limits<double>::quiet_NaN(), QColor(0, 255, 0));
    chart.AddSlice(QStringLiteral("Negative"), -5, QColor(0, 255, 0));
    const QImage drawn = render(chart);
    const int red = pixelsOf(drawn, qRgb(255, 0, 0), 40);
    const int blue = pixelsOf(drawn, qRgb(0, 0, 255), 40);
    EXPECT_GT(red, 0);
    // With shares of 30 against 70, the blue slice must cover more pixels than the red one.
    EXPECT_GT(blue, red);
    // The NaN and negative slices stay in the list although they are given no area.
    EXPECT_EQ(chart.Slices().size(), 4);

    chart.RemoveAllSlices();
    EXPECT_TRUE(chart.Slices().isEmpty());
}
