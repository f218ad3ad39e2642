// Geometry of the chart kit: layouts of the three chart families for given
// data and sizes, their hit-tests, and the tooltip box.
#include "widgets/charts/bar_chart.h"
#include "widgets/charts/line_chart.h"
#include "widgets/charts/line_raster.h"
#include "widgets/charts/pie_chart.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;

namespace {

// Builds a chart with one single-rod group per value. The largest value gets 15 % of headroom, so
// 10 gives an axis top of 11.5. With no value above 0 the top is 1, which keeps the axis range
// from being empty. The reserved sizes are the 32 units on the left and 40 at the bottom that the
// expected plots below are worked out from.
BarChartSpec bars(const std::vector<double>& values, qreal width = 18) {
    BarChartSpec spec;
    spec.rodWidth = width;
    spec.reserved = {32, 40};
    double largest = 0;
    for (double v : values) {
        spec.groups.push_back({{singleRod(v, Qt::red)}});
        spec.bottom.texts.push_back(QStringLiteral("x"));
        largest = std::max(largest, v);
    }
    spec.yMax = largest > 0 ? largest * 1.15 : 1;
    return spec;
}

// Compares with a small tolerance because the layouts are computed in floating point.
void expectRect(const QRectF& actual, const QRectF& expected) {
    EXPECT_NEAR(actual.left(), expected.left(), 1e-6);
    EXPECT_NEAR(actual.top(), expected.top(), 1e-6);
    EXPECT_NEAR(actual.width(), expected.width(), 1e-6);
    EXPECT_NEAR(actual.height(), expected.height(), 1e-6);
}

TEST(BarLayoutTest, GroupsSpreadEvenlyAndBarsRiseFromZero) {
    // Plot: 32 from the left, 6 from the right, 8 from the top, 40 from the
    // bottom: 294 × 152 at (32, 8).
    const BarLayout layout = layoutBars(bars({10, 5, 0}), QSizeF(332, 200));
    expectRect(layout.axis.plot, QRectF(32, 8, 294, 152));
    ASSERT_EQ(layout.rods.size(), 3u);
    // Equal gaps of (294 − 3 × 18) ÷ 4 = 60 around the groups.
    const qreal h0 = 10 / 11.5 * 152;
    // The axis lies at y = 8 + 152 = 160. The value 10 of 11.5 is about 132.2 high, so its top is
    // near 27.8. The first bar starts at 32 + 60 = 92, and each next one 18 + 60 = 78 further
    // right, at 170 and 248.
    expectRect(layout.rods[0].rect, QRectF(92, 160 - h0, 18, h0));
    expectRect(layout.rods[1].rect, QRectF(170, 160 - h0 / 2, 18, h0 / 2));
    expectRect(layout.rods[2].rect, QRectF(248, 160, 18, 0));
    // Labels under the groups' centres, 4 units below the axis.
    ASSERT_EQ(layout.axis.bottomLabels.size(), 3u);
    // The second bar runs from 170 to 188, so its centre is at 179.
    EXPECT_EQ(layout.axis.bottomLabels[1].anchor, QPointF(179, 164));
}

TEST(BarLayoutTest, AxisTopAndValueLabels) {
    // Nothing above 0: the axis runs to 1 with whole-number labels 0 and 1.
    const BarLayout zero = layoutBars(bars({0, 0}), QSizeF(332, 200));
    std::vector<QString> texts;
    for (const PlacedText& label : zero.axis.valueLabels)
        texts.push_back(label.text);
    EXPECT_EQ(texts, (std::vector<QString>{"0", "1"}));
    EXPECT_NEAR(zero.axis.gridY.back(), 8, 1e-6) << "1 is the top of the plot";

    // 100 × 1.15: a round interval, labels up to the top and never above it.
    const BarLayout hundred = layoutBars(bars({100}), QSizeF(332, 200));
    // The axis top is 115, so steps of 50 leave room for 0, 50 and 100.
    ASSERT_GE(hundred.axis.valueLabels.size(), 3u);
    EXPECT_EQ(hundred.axis.valueLabels[0].text, "0");
    EXPECT_EQ(hundred.axis.valueLabels[1].text, "50");
    // y grows downwards, so a grid line above the plot would have a y below 8.
    for (qreal y : hundred.axis.gridY)
        EXPECT_GE(y, 8 - 1e-6);

    // Whole-number labels never sit on half steps (2.5 would read "2").
    std::vector<QString> seven;
    for (const PlacedText& label : layoutBars(bars({7}), QSizeF(332, 200)).axis.valueLabels)
        seven.push_back(label.text);
    // The axis top is 7 × 1.15 = 8.05, so a step of 5 allows only these two labels.
    EXPECT_EQ(seven, (std::vector<QString>{"0", "5"}));

    // 3e9 tokens: labels such as 3000000k do not fit 40 units; the plot moves
    // right instead of cutting them at the widget's edge.
    BarChartSpec huge = bars({3e9});
    huge.reserved = {40, 40};
    huge.leftFormat = AxisFormat::tokens;
    const BarLayout wide = layoutBars(huge, QSizeF(332, 200));
    const QFontMetricsF metrics(AppTheme::uiFont(10));
    EXPECT_GT(wide.axis.plot.left(), 40);
    // A label's anchor is its right end, so subtracting the text width gives its left edge, which
    // must not be left of the widget's edge at 0.
    for (const PlacedText& label : wide.axis.valueLabels)
        EXPECT_GE(label.anchor.x() - metrics.horizontalAdvance(label.text), 0)
            << label.text.toStdString();
    EXPECT_EQ(layoutBars(bars({3}), QSizeF(332, 200)).axis.plot.left(), 32)
        << "short labels keep the reserved width";
}

TEST(BarLayoutTest, StackedAndGroupedOffsets) {
    // The empty list is used only for the common sizes; groups and axis top are set by hand
    // because bars() makes just one plain rod per group.
    BarChartSpec stacked = bars({});
    BarRod rod;
    // Segments are given by absolute start and end values, not by heights: the red one covers 5 to
    // 7, so it is 2 high and sits on the green one's 5.
    rod.segments = {{0, 5, Qt::green}, {5, 7, Qt::red}};
    stacked.groups = {{{rod}}};
    stacked.yMax = 7 * 1.15;
    const BarLayout s = layoutBars(stacked, QSizeF(332, 200));
    ASSERT_EQ(s.rods[0].segments.size(), 2u);
    const QRectF green = s.rods[0].segments[0].rect;
    const QRectF red = s.rods[0].segments[1].rect;
    EXPECT_NEAR(green.bottom(), 160, 1e-6);
    EXPECT_NEAR(green.top(), red.bottom(), 1e-6);
    EXPECT_NEAR(red.top(), s.rods[0].rect.top(), 1e-6);
    EXPECT_NEAR(green.height() / red.height(), 5.0 / 2.0, 1e-9);

    BarChartSpec grouped = bars({});
    grouped.rodWidth = 6;
    grouped.rodSpace = 2;
    grouped.groups = {{{singleRod(1, Qt::red), singleRod(2, Qt::red), singleRod(3, Qt::red)}}};
    grouped.yMax = 3;
    const BarLayout g = layoutBars(grouped, QSizeF(332, 200));
    ASSERT_EQ(g.rods.size(), 3u);
    // Neighbouring rods are one width and one space apart: 6 + 2 = 8.
    EXPECT_NEAR(g.rods[1].rect.left() - g.rods[0].rect.left(), 8, 1e-6);
    EXPECT_NEAR(g.rods[2].rect.left() - g.rods[1].rect.left(), 8, 1e-6);
    EXPECT_NEAR(g.rods[0].rect.width(), 6, 1e-6);
    // The group is centred on its slot: the middle rod's centre is the plot's.
    EXPECT_NEAR(g.rods[1].rect.center().x(), 32 + 294 / 2.0, 1e-6);
}

TEST(BarLayoutTest, ManyBarsShrinkToSeventyPercentOfTheirSlotAndNeverOverlap) {
    for (int count : {31, 366}) {
        SCOPED_TRACE(count);
        const BarLayout layout = layoutBars(
            bars(std::vector<double>(static_cast<size_t>(count), 3.0), 16), QSizeF(590, 220));
        // The plot is 590 − 32 − 6 = 552 wide. With 31 bars a slot is about 17.8 and 70 % of it
        // about 12.5; with 366 bars it is about 1.5 and 1.06. The requested width of 16 is too
        // large in both cases, so the shrinking is exercised each time.
        const qreal slot = layout.axis.plot.width() / count;
        ASSERT_EQ(layout.rods.size(), static_cast<size_t>(count));
        EXPECT_LE(layout.rods[0].rect.width(), 0.7 * slot + 1e-9);
        // Strictly less, so at least some gap must remain even when bars are about one unit wide.
        for (size_t i = 1; i < layout.rods.size(); ++i)
            EXPECT_LT(layout.rods[i - 1].rect.right(), layout.rods[i].rect.left());
        EXPECT_GE(layout.rods.front().rect.left(), layout.axis.plot.left());
        EXPECT_LE(layout.rods.back().rect.right(), layout.axis.plot.right());
    }
}

TEST(BarLayoutTest, HitTestFindsTheBarAndNothingInTheGaps) {
    const BarLayout layout = layoutBars(bars({10, 5, 0}), QSizeF(332, 200));
    struct Row {
        const char* name;
        QPointF point;
        std::optional<BarHit> expected;
    };
    // The bars cover x = 92 to 110, 170 to 188 and 248 to 266, and the plot ends at y = 160. A hit
    // needs an x within a bar and a y within the plot, but not a y within the bar's height: the
    // second bar's top is near 94, yet y = 20 still finds it. This is what makes a bar of height 0
    // reachable. BarHit holds the group first, then the rod in it.
    const std::vector<Row> rows = {
        {"inside a bar", QPointF(100, 100), BarHit{0, 0}},
        {"above a short bar, within its width", QPointF(175, 20), BarHit{1, 0}},
        {"a zero bar is still touchable", QPointF(257, 150), BarHit{2, 0}},
        {"the gap between bars", QPointF(140, 150), std::nullopt},
        {"below the axis", QPointF(100, 170), std::nullopt},
        {"in the value labels", QPointF(10, 100), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(barAt(layout, row.point), row.expected);
    }
}

TEST(BarLayoutTest, InterpolationMovesExistingBarsAndGrowsNewOnes) {
    const QSizeF size(332, 200);
    BarChartSpec before = bars({10});
    // Both charts get the same axis top, so the heights differ only because of the values: 10 of
    // 20 is 76 high and 20 of 20 fills the 152.
    before.yMax = 20;
    BarChartSpec after = bars({20, 10});
    after.yMax = 20;
    const BarLayout from = layoutBars(before, size);
    const BarLayout to = layoutBars(after, size);
    const BarLayout half = interpolate(from, to, 0.5);
    ASSERT_EQ(half.rods.size(), 2u);
    // The first bar's top moves from 84 to 8, so it is at 46 half-way. It also moves sideways,
    // because a second bar changes the gaps.
    EXPECT_NEAR(half.rods[0].rect.top(), (from.rods[0].rect.top() + to.rods[0].rect.top()) / 2,
                1e-6);
    EXPECT_NEAR(half.rods[0].rect.left(), (from.rods[0].rect.left() + to.rods[0].rect.left()) / 2,
                1e-6);
    // The second bar has no counterpart in `from`. Its final height is 76, so half-way it must be
    // 38, with its foot still on the axis.
    EXPECT_NEAR(half.rods[1].rect.height(), to.rods[1].rect.height() / 2, 1e-6)
        << "a new bar grows from the axis";
    EXPECT_NEAR(half.rods[1].rect.bottom(), 160, 1e-6);
    // At 1 the new bar must have exactly its final place, or it would jump when an animation ends.
    expectRect(interpolate(from, to, 1).rods[1].rect, to.rods[1].rect);
}

TEST(BottomLabelsTest, PositionsAtTheIntervalNamingTheItemBelow) {
    BottomLabels labels;
    for (int i = 0; i < 12; ++i)
        labels.texts.push_back(QString::number(i));
    labels.interval = 2.4;
    // The positions are multiples of 2.4, rounded down to an item: 0, 2.4, 4.8, 7.2 and 9.6 give
    // 0, 2, 4, 7 and 9. The next one, 12, is past the end of the range. In the second call 12 is
    // inside the range, but the last item is 11.
    EXPECT_EQ(labelIndices(labels, 0, 11), (std::vector<int>{0, 2, 4, 7, 9}));
    // A range beyond the items (the "now" room) adds no label.
    EXPECT_EQ(labelIndices(labels, 0, 12), (std::vector<int>{0, 2, 4, 7, 9}));
    labels.interval = 3;
    // The twelve added texts are empty and still get their indices: the choice depends on how many
    // texts there are, not on what they say. The last multiple of 3 up to 23 is 21.
    labels.texts.resize(24);
    EXPECT_EQ(labelIndices(labels, 0, 23), (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21}));
    labels.texts.clear();
    EXPECT_TRUE(labelIndices(labels, 0, 23).empty());
}

// ---- lines --------------------------------------------------------------------

LineChartSpec lines(const std::vector<double>& a, const std::vector<double>& b) {
    // Makes a red and a blue series with tooltips "a0", "a1" and so on, and "b0", "b1" and so on.
    // Both tooltip lists follow the length of `a`, so the two series should be equally long, and
    // `a` must not be empty because xMax is its last index.
    LineChartSpec spec;
    spec.series = {{a, Qt::red, Qt::red, {}}, {b, Qt::blue, Qt::blue, {}}};
    for (size_t i = 0; i < a.size(); ++i) {
        spec.series[0].tooltips.push_back(QStringLiteral("a%1").arg(i));
        spec.series[1].tooltips.push_back(QStringLiteral("b%1").arg(i));
    }
    // The points sit at x = 0, 1, 2 and so on. A single point gives xMax = 0, an axis without any
    // width, which the layout has to handle.
    spec.xMax = static_cast<double>(a.size()) - 1;
    spec.yMax = 10;
    return spec;
}

TEST(LineLayoutTest, SpotsSpanThePlotAndOnePointSitsInTheMiddle) {
    // Plot: (36, 8) sized 358 × 164 in a 400 × 200 widget.
    const LineLayout layout = layoutLines(lines({0, 5, 10}, {1, 1, 1}), QSizeF(400, 200));
    ASSERT_EQ(layout.points.size(), 2u);
    // The plot's bottom is 8 + 164 = 172 and stands for 0; its top stands for 10. The value 5 is
    // therefore 82 above the bottom, and the middle one of three points is 358 ÷ 2 = 179 from the
    // left.
    EXPECT_EQ(layout.points[0][0], QPointF(36, 172));
    EXPECT_EQ(layout.points[0][1], QPointF(36 + 179, 172 - 82));
    EXPECT_EQ(layout.points[0][2], QPointF(394, 8));

    const LineLayout single = layoutLines(lines({4}, {2}), QSizeF(400, 200));
    // With xMax = 0 there is no scale to place the point by, so it goes to the middle of the plot.
    EXPECT_NEAR(single.points[0][0].x(), 36 + 179, 1e-9);
}

TEST(LineLayoutTest, CurvesNeverDipBelowTheBaseOrLeaveThePlotTop) {
    // Jumps between the top and zero make an unclamped curve overshoot.
    const std::vector<QPointF> points = {{0, 100},  {10, 0}, {20, 100},
                                         {30, 100}, {40, 0}, {50, 100}};
    // The last two arguments are the plot's top and base, between which the curve has to stay. y
    // grows downwards, so 0 is the top here and 100 the base.
    const QPainterPath path = curvePath(points, 0.35, 0, 100);
    // boundingRect() measures the curve as drawn. controlPointRect() would also count control
    // points, which may lie off the curve.
    const QRectF bounds = path.boundingRect();
    EXPECT_LE(bounds.bottom(), 100 + 1e-9);
    EXPECT_GE(bounds.top(), -1e-9);
    // The curve still passes through every spot.
    for (const QPointF& p : points) {
        bool found = false;
        // The path's elements include the control points of its curves, so the spots have to be
        // searched for and cannot be compared by index.
        for (int i = 0; i < path.elementCount(); ++i)
            found = found || (std::abs(path.elementAt(i).x - p.x()) < 1e-9 &&
                              std::abs(path.elementAt(i).y - p.y()) < 1e-9);
        EXPECT_TRUE(found) << p.x();
    }
}

TEST(LineLayoutTest, TouchFindsTheNearestSpotOfEverySeries) {
    const LineChartSpec spec = lines({0, 5, 10}, {1, 1, 1});
    const LineLayout layout = layoutLines(spec, QSizeF(400, 200));
    // Spots at x = 36, 215, 394.
    EXPECT_EQ(spotsAt(layout, QPointF(120, 100)), (std::vector<SpotHit>{{0, 0}, {1, 0}}));
    EXPECT_EQ(spotsAt(layout, QPointF(130, 100)), (std::vector<SpotHit>{{0, 1}, {1, 1}}));
    EXPECT_EQ(spotsAt(layout, QPointF(399, 100)), (std::vector<SpotHit>{{0, 2}, {1, 2}}));
    EXPECT_TRUE(spotsAt(layout, QPointF(120, 190)).empty()) << "below the plot";

    const auto items = lineTooltipItems(spec, spotsAt(layout, QPointF(215, 50)));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "a1");
    EXPECT_EQ(items[1].text, "b1");
    LineChartSpec partial = spec;
    // Only the first series loses its text, so the line of the second one must remain.
    partial.series[0].tooltips[1].clear();
    EXPECT_EQ(lineTooltipItems(partial, spotsAt(layout, QPointF(215, 50))).size(), 1u)
        << "a spot without a text adds no line";
}

TEST(LineRasterTest, LooksLikeVectorStrokingOfTheSameCurve) {
    const QSize size(400, 120);
    const qreal base = 110;
    struct Shape {
        const char* name;
        std::vector<QPointF> points;
    };
    // The wave has gentle slopes. The saw jumps between 15 and 105 on each step, so neighbouring
    // strokes nearly touch. The flat line lies on the base, where the filled area has no height
    // and only the stroke shows.
    std::vector<Shape> shapes(3);
    shapes[0].name = "smooth wave";
    shapes[1].name = "jagged, steep steps 3 px apart";
    shapes[2].name = "flat on the base";
    for (int i = 0; i < 40; ++i)
        shapes[0].points.emplace_back(10 + i * 9.5, 60 + 40 * std::sin(i / 5.0));
    for (int i = 0; i < 120; ++i)
        shapes[1].points.emplace_back(10.3 + i * 3.1, i % 2 == 0 ? 15 : 105);
    for (int i = 0; i < 10; ++i)
        shapes[2].points.emplace_back(20 + i * 40, base);
    const QColor line(0xF2, 0x95, 0x4A);
    const QColor area = QColor::fromRgba(0x1FF2954A);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const QPainterPath curve = curvePath(shape.points, 0.35, 10, base);
        QImage reference(size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, which would spoil the comparison wherever nothing
        // is painted.
        reference.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has finished with the image before the
            // pixels are read.
            QPainter p(&reference);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath filled = curve;
            // The curve is open, so the area is closed by going down to the base under the last
            // point and back along it to the first.
            filled.lineTo(shape.points.back().x(), base);
            filled.lineTo(shape.points.front().x(), base);
            filled.closeSubpath();
            p.fillPath(filled, area);
            QPen pen(line, 2.5);
            pen.setCapStyle(Qt::RoundCap);
            pen.setJoinStyle(Qt::RoundJoin);
            // The stroke is painted after the area so that it lies on top of it.
            p.strokePath(curve, pen);
        }
        // rasterLines() takes points joined by straight lines, so the curve is flattened first.
        const QPolygonF flat = curve.toSubpathPolygons().front();
        const QImage ours =
            rasterLines({{std::vector<QPointF>(flat.begin(), flat.end()), line, area}}, 2.5, base,
                        QRect(QPoint(), size));
        ASSERT_EQ(ours.size(), size);
        double total = 0;
        int far = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                // Only the alpha values are compared, as a measure of coverage; a wrong colour
                // would not be noticed here.
                const int d = std::abs(qAlpha(ours.pixel(x, y)) - qAlpha(reference.pixel(x, y)));
                total += d;
                far += d > 96;
            }
        // The image has 48000 pixels, so fewer than 480 of them may differ by more than 96.
        const double pixels = size.width() * size.height();
        // The saw of steep steps 3 px apart is the hardest case: its
        // crossings blend a little differently.
        EXPECT_LT(total / pixels, 8.0) << "mean difference of coverage (of 255)";
        EXPECT_LT(far / pixels, 0.01) << "pixels that differ plainly";
        // Setting the variable saves both images for a look by eye. The number in the file name is
        // the shape's position, which works because `shape` is a reference into the vector and not
        // a copy.
        if (qEnvironmentVariableIsSet("QUORVANE_SAVE_RASTER")) {
            ours.save(QStringLiteral("/tmp/raster-%1-ours.png").arg(&shape - shapes.data()));
            reference.save(
                QStringLiteral("/tmp/raster-%1-reference.png").arg(&shape - shapes.data()));
        }
    }
}

// ---- pie ----------------------------------------------------------------------

PieChartSpec pie(double a, double b, double c) {
    // The values are weights and need not add up to 1 or 100.
    PieChartSpec spec;
    spec.sections = {{a, Qt::red, "A", Qt::white},
                     {b, Qt::green, "B", Qt::white},
                     {c, Qt::blue, "C", Qt::white}};
    return spec;
}

TEST(PieLayoutTest, AnglesFollowTheSharesFromThreeOClock) {
    const PieLayout layout = layoutPie(pie(1, 1, 2), QSizeF(300, 220));
    EXPECT_EQ(layout.centre, QPointF(150, 110));
    EXPECT_EQ(layout.inner, 28);
    EXPECT_EQ(layout.outer, 84);
    ASSERT_EQ(layout.sections.size(), 3u);
    // The weights add up to 4, so the sections take 90°, 90° and 180°, each starting where the one
    // before it ends.
    EXPECT_DOUBLE_EQ(layout.sections[0].startDegrees, 0);
    EXPECT_DOUBLE_EQ(layout.sections[0].sweepDegrees, 90);
    EXPECT_DOUBLE_EQ(layout.sections[1].startDegrees, 90);
    EXPECT_DOUBLE_EQ(layout.sections[2].startDegrees, 180);
    EXPECT_DOUBLE_EQ(layout.sections[2].sweepDegrees, 180);
    // Titles half-way along the ring, in the middle of their angle
    // (clockwise on screen: 45° is down and to the right).
    const qreal r = 56;
    // 56 is the middle of the ring, (28 + 84) ÷ 2. The first section's middle is at 45°. The third
    // runs from 180° to 360°, so its middle is at 270°, straight up, and its title is 56 above the
    // centre.
    EXPECT_NEAR(layout.sections[0].titleCentre.x(), 150 + r * std::cos(M_PI / 4), 1e-9);
    EXPECT_NEAR(layout.sections[0].titleCentre.y(), 110 + r * std::sin(M_PI / 4), 1e-9);
    EXPECT_NEAR(layout.sections[2].titleCentre.y(), 110 - r, 1e-9);

    const PieLayout small = layoutPie(pie(1, 1, 2), QSizeF(100, 100));
    // Half of the 100 units is the largest radius that fits.
    EXPECT_LE(small.outer, 50) << "a small widget shrinks the ring to fit";
}

TEST(PieLayoutTest, HitTestByAngleAndRadiusWithoutHoleAndGaps) {
    const PieLayout layout = layoutPie(pie(1, 1, 2), QSizeF(300, 220));
    const QPointF c = layout.centre;
    struct Row {
        const char* name;
        QPointF point;
        std::optional<int> expected;
    };
    // Points are given relative to the centre. (40, 40) is about 56.6 away and so within the ring,
    // while (10, 10) is about 14.1 away and inside the hole of 28; 90 is beyond the outer radius
    // of 84. The two gap points lie half a unit beside a boundary, at a distance where the ring
    // would otherwise be hit.
    const std::vector<Row> rows = {
        {"first quarter (down right)", c + QPointF(40, 40), 0},
        {"second quarter (down left)", c + QPointF(-40, 40), 1},
        {"upper half", c + QPointF(0, -60), 2},
        {"the hole", c + QPointF(10, 10), std::nullopt},
        {"outside the ring", c + QPointF(0, -90), std::nullopt},
        {"in the gap on the boundary at 90°", c + QPointF(0.5, 60), std::nullopt},
        {"in the gap at 0°", c + QPointF(60, -0.5), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sectionAt(layout, row.point), row.expected);
    }
    // A single section is a whole ring without gaps.
    const PieLayout one = layoutPie(pie(0, 5, 0), QSizeF(300, 220));
    // Sections without a value are skipped but keep their index, so the hit is 1 and not 0. The
    // point lies 0.2 beside the line at 0°, where a chart with several sections has its gap. `c`
    // can be reused because both layouts have the same size.
    EXPECT_EQ(sectionAt(one, c + QPointF(60, 0.2)), 1);
    EXPECT_DOUBLE_EQ(one.sections[1].sweepDegrees, 360);
    // The painted shape has to agree with the hit-test: ring included, hole left out.
    EXPECT_TRUE(sectionPath(one, 1).contains(c + QPointF(60, 0.2)));
    EXPECT_FALSE(sectionPath(one, 1).contains(c));
}

// ---- tooltips -----------------------------------------------------------------

TEST(TooltipLayoutTest, CentredAboveAndKeptInsideTheChart) {
    const TooltipSettings settings = monitorBarTooltip();
    const QRectF bounds(0, 0, 300, 200);
    const auto centred = layoutTooltip({{QStringLiteral("one\ntwo"), Qt::white}}, QPointF(150, 150),
                                       bounds, settings);
    // Stops the test here if there is no layout, since the lines below dereference it.
    ASSERT_TRUE(centred);
    EXPECT_NEAR(centred->box.center().x(), 150, 1e-6);
    EXPECT_NEAR(centred->box.bottom(), 150 - settings.gap, 1e-6);
    // The line break in the text starts a second line although the text would fit on one.
    EXPECT_EQ(centred->lines.size(), 2u);

    // Near the top-right corner: moved left and down to stay inside.
    const auto corner = layoutTooltip({{QStringLiteral("a rather long tooltip line"), Qt::white}},
                                      QPointF(298, 4), bounds, settings);
    ASSERT_TRUE(corner);
    // The anchor is 2 units from the right edge and 4 from the top, so a box centred above it
    // would stick out on both sides.
    EXPECT_LE(corner->box.right(), bounds.right() + 1e-6);
    EXPECT_GE(corner->box.top(), bounds.top() - 1e-6);

    // Text wider than the largest content width wraps.
    const auto wrapped = layoutTooltip(
        {{QStringLiteral("a very long model name that cannot fit on one tooltip line at all"),
          Qt::white}},
        QPointF(150, 150), bounds, monitorLineTooltip());
    ASSERT_TRUE(wrapped);
    // The largest content width is 120, and a padding of 10 on each side makes the box at most 140
    // wide.
    EXPECT_LE(wrapped->box.width(), 120 + 2 * 10 + 1e-6);
    EXPECT_GT(wrapped->lines.size(), 1u);

    // Without any items there is nothing to show, so the result is empty rather than an empty box.
    EXPECT_FALSE(layoutTooltip({}, QPointF(1, 1), bounds, settings));
}

} // namespace
