// The busy indicator: trail alphas, size, timer period, start/stop and the
// pixels it paints.
#include "mainwindow/waitingspinnerwidget.h"

#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct TrailCase {
    int lines;
    double fade;
    double minimum;
    std::vector<double> alphas;  // by distance from the leading line
};

class SpinnerTrail : public ::testing::TestWithParam<TrailCase> {};

TEST_P(SpinnerTrail, AlphaByDistance)
{
    const TrailCase &c = GetParam();
    for (int d = 0; d < c.lines; ++d) {
        const QColor color = WaitingSpinnerWidget::lineColor(d, c.lines, c.fade, c.minimum, QColor(Qt::black));
        EXPECT_NEAR(color.alphaF(), c.alphas.at(size_t(d)), 0.0001) << "distance " << d;
        EXPECT_EQ(color.rgb() & 0xffffff, 0u) << "the colour itself is kept";
    }
}

std::vector<double> defaultsAlphas()
{
    // Threshold 16: 17 fading steps from 1 towards pi/100, then pi/100.
    std::vector<double> a;
    const double minAlpha = 3.141592653589793 / 100.0;
    const double step = (1.0 - minAlpha) / 17.0;
    for (int d = 0; d < 20; ++d)
        a.push_back(d == 0 ? 1.0 : d > 16 ? minAlpha : 1.0 - step * d);
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    All, SpinnerTrail,
    ::testing::Values(
        TrailCase{12, 64, 16, {1.0, 0.9067, 0.8133, 0.72, 0.6267, 0.5333, 0.44, 0.3467, 0.2533, 0.16, 0.16, 0.16}},
        TrailCase{20, 80, 3.141592653589793, defaultsAlphas()},
        // Nothing fades: every line behind the leader has the minimum alpha.
        TrailCase{4, 0, 50, {1.0, 0.5, 0.5, 0.5}},
        // A minimum above the colour's alpha clamps at 1.
        TrailCase{3, 100, 300, {1.0, 1.0, 1.0}}));

TEST(Spinner, TranslucentColourFadesFromItsOwnAlpha)
{
    QColor half(10, 20, 30);
    half.setAlphaF(0.5);
    const QColor c = WaitingSpinnerWidget::lineColor(1, 12, 64, 16, half);
    EXPECT_NEAR(c.alphaF(), 0.5 - (0.5 - 0.16) / 9, 0.001);
    EXPECT_EQ(c.red(), 10);
    EXPECT_NEAR(WaitingSpinnerWidget::lineColor(0, 12, 64, 16, half).alphaF(), 0.5, 0.01);
}

TEST(Spinner, DefaultsSizeAndPeriod)
{
    WaitingSpinnerWidget s(nullptr, false, false);
    EXPECT_EQ(s.size(), QSize(40, 40));
    EXPECT_EQ(s.interval(), 31);
    EXPECT_FALSE(s.isVisible());
    EXPECT_FALSE(s.isSpinning());
    s.setNumberOfLines(12);
    s.setRevolutionsPerSecond(1);
    EXPECT_EQ(s.interval(), 83);
    s.setLineLength(18);
    s.setInnerRadius(12);
    EXPECT_EQ(s.size(), QSize(60, 60));
    s.setRoundness(150);
    EXPECT_EQ(s.roundness(), 100.0);
    s.setRoundness(-5);
    EXPECT_EQ(s.roundness(), 0.0);
    // Settings that make no period leave a still spinner, never a busy loop.
    s.setRevolutionsPerSecond(0);
    EXPECT_GE(s.interval(), 1);
    s.setNumberOfLines(0);
    EXPECT_GE(s.interval(), 1);
}

TEST(Spinner, StartStopDisableAndCentre)
{
    QWidget parent;
    parent.resize(200, 100);
    parent.show();
    WaitingSpinnerWidget s(&parent, true, true);
    s.start();
    EXPECT_TRUE(s.isSpinning());
    EXPECT_TRUE(s.isVisible());
    EXPECT_FALSE(parent.isEnabled());
    EXPECT_TRUE(s.isTimerActive());
    EXPECT_EQ(s.pos(), QPoint(80, 30));
    s.rotate();
    s.rotate();
    EXPECT_EQ(s.currentCounter(), 2);
    // A second start keeps the running timer and the counter.
    parent.setEnabled(true);
    parent.resize(300, 100);
    s.start();
    EXPECT_EQ(s.currentCounter(), 2);
    EXPECT_FALSE(parent.isEnabled());
    EXPECT_EQ(s.pos(), QPoint(130, 30));
    // The counter wraps after the last line.
    for (int i = 0; i < 18; ++i)
        s.rotate();
    EXPECT_EQ(s.currentCounter(), 0);
    s.rotate();
    s.stop();
    EXPECT_FALSE(s.isSpinning());
    EXPECT_FALSE(s.isVisible());
    EXPECT_TRUE(parent.isEnabled());
    EXPECT_EQ(s.currentCounter(), 0);
    // Stopping a still spinner re-enables the parent and keeps the counter.
    s.rotate();
    parent.setEnabled(false);
    s.stop();
    EXPECT_TRUE(parent.isEnabled());
    EXPECT_EQ(s.currentCounter(), 1);
    s.setNumberOfLines(8);
    EXPECT_EQ(s.currentCounter(), 0);
}

TEST(Spinner, TimerTurnsTheLeadingLine)
{
    QWidget parent;
    WaitingSpinnerWidget s(&parent, false, false);
    s.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.currentCounter() >= 2; }, 5000));
}

// The leading line is painted opaque, the lines far behind it almost clear.
TEST(Spinner, PaintsTheLeaderOpaque)
{
    WaitingSpinnerWidget s(nullptr, false, false);
    s.setColor(Qt::red);
    s.setNumberOfLines(4);
    s.setLineLength(20);
    s.setLineWidth(6);
    s.setInnerRadius(10);
    s.setTrailFadePercentage(0);
    s.setMinimumTrailOpacity(0);
    QImage image(s.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    s.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Line 0 points right from the centre (30, 30): x 40..60 at y 30.
    const QColor leader = image.pixelColor(50, 30);
    EXPECT_EQ(leader.alpha(), 255);
    EXPECT_EQ(leader.red(), 255);
    // Line 2 points left: x 0..20; it is transparent at minimum opacity 0.
    EXPECT_EQ(image.pixelColor(10, 30).alpha(), 0);
    s.rotate();
    s.rotate();
    image.fill(Qt::transparent);
    s.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(image.pixelColor(10, 30).alpha(), 255);
    EXPECT_EQ(image.pixelColor(50, 30).alpha(), 0);
}

}  // namespace
