// What each dashboard chart plots from its records, and how the chart widgets
// behave on the page: empty texts, in-place updates, transitions.
#include "widgets/charts/dashboard_charts.h"

#include "support/wait.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::test::waitUntil;

namespace {

// Flattens the spec group by group, then rod by rod. With one rod per group, index i is group i,
// which is how values[3] below comes to mean hour 3; a chart with three rods per group yields
// three consecutive entries for each group.
std::vector<double> rodValues(const BarChartSpec& spec) {
    std::vector<double> values;
    for (const BarGroup& group : spec.groups)
        for (const BarRod& rod : group.rods)
            values.push_back(rod.value());
    return values;
}

// Returns the text of the first tooltip item. When there is no item it returns an empty string, so
// a missing tooltip shows up as a failed comparison instead of a front() call on an empty
// container.
QString tooltipOf(const BarChartSpec& spec, int group, int rod = 0) {
    const auto items = barTooltipItems(spec, {group, rod});
    return items.empty() ? QString() : items.front().text;
}

TEST(TrendChartsTest, RetryTrendSeriesTooltipsAxisAndNowMarker) {
    const QList<RetryTrendPoint> points = {{"2024-05-11", 2, 10}, {"2024-05-12", 3, 12}};
    const LineChartSpec spec = RetryTrendChart::spec(points, 1.25);
    ASSERT_EQ(spec.series.size(), 2u);
    EXPECT_EQ(spec.series[0].values, (std::vector<double>{2, 3}));
    EXPECT_EQ(spec.series[1].values, (std::vector<double>{10, 12}));
    EXPECT_EQ(spec.series[0].color, QColor::fromRgba(0xFFF2954A));
    // The alpha byte carries the percentage: 255 × 0.12 = 30.6, rounded to 31 (0x1F), and for the
    // second series 255 × 0.10 = 25.5, rounded to 26 (0x1A).
    EXPECT_EQ(spec.series[0].area.rgba(), 0x1FF2954Au) << "orange at 12 %";
    EXPECT_EQ(spec.series[1].area.rgba(), 0x1AE7A23Au) << "amber at 10 %";
    // One axis serves both series, so the larger maximum counts: 12 tasks rather than 3 retries,
    // plus 15 % headroom, gives 13.8.
    EXPECT_DOUBLE_EQ(spec.yMax, 12 * 1.15);
    EXPECT_EQ(spec.bottom.texts, (std::vector<QString>{"05-11", "05-12"}));
    EXPECT_DOUBLE_EQ(spec.bottom.interval, 1);

    // Both series touched at one day: two lines ending with the same full day.
    const auto items = lineTooltipItems(spec, {{0, 1}, {1, 1}});
    // Each touched pair is a series index followed by a point index, so {1, 1} is the task series
    // on the second day. The order of the items follows the order of the touches.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "Retries: 3\n2024-05-12");
    EXPECT_EQ(items[1].text, "Tasks: 12\n2024-05-12");

    // The marker sits past the last point and the range makes room for it.
    ASSERT_TRUE(spec.marker);
    EXPECT_DOUBLE_EQ(spec.marker->x, 1.25);
    EXPECT_EQ(spec.marker->label, "now");
    // The points sit at x = 0 and x = 1. A marker at 1.25 would fall beyond a range ending at the
    // last point, so the range grows to 2; without a marker it stays at 1, as checked further
    // down.
    EXPECT_DOUBLE_EQ(spec.xMax, 2);
    const LineLayout layout = layoutLines(spec, QSizeF(600, 240));
    // The marker position is optional, and the two comparisons below dereference it, so the test
    // has to stop here when it is absent.
    ASSERT_TRUE(layout.axis.markerX);
    EXPECT_LT(*layout.axis.markerX, layout.axis.plot.right());
    EXPECT_GT(*layout.axis.markerX, layout.points[0][1].x());

    const LineChartSpec without = RetryTrendChart::spec(points, std::nullopt);
    EXPECT_FALSE(without.marker);
    EXPECT_DOUBLE_EQ(without.xMax, 1);

    // All zero: the axis runs to 1. A single point: the marker at 0 + fraction.
    const LineChartSpec zeros = RetryTrendChart::spec({{"2024-05-12", 0, 0}}, 0.0);
    // Headroom on a maximum of 0 would still be 0 and leave the axis without any height, hence the
    // fixed top of 1.
    EXPECT_DOUBLE_EQ(zeros.yMax, 1);
    EXPECT_DOUBLE_EQ(zeros.marker->x, 0);
    EXPECT_EQ(zeros.series[0].values.size(), 1u);
}

TEST(TrendChartsTest, DailyCompletionStacksCompletedUnderAbandoned) {
    QList<DailyCompletion> days = {{"2024-05-12", 5, 2}, {"2024-05-13", 0, 0}};
    const BarChartSpec spec = DailyCompletionTrendChart::spec(days);
    // The second day has no tasks at all and still keeps its group, so the days stay evenly spaced
    // along the axis.
    ASSERT_EQ(spec.groups.size(), 2u);
    const BarRod& rod = spec.groups[0].rods[0];
    ASSERT_EQ(rod.segments.size(), 2u);
    EXPECT_EQ(rod.segments[0], (BarSegment{0, 5, QColor::fromRgba(0xFF4CC38A)}));
    // Segments hold absolute start and end values, not heights: 2 abandoned tasks on top of 5
    // completed ones run from 5 to 7. The axis below is therefore scaled by the stacked total of
    // 7, giving 8.05.
    EXPECT_EQ(rod.segments[1], (BarSegment{5, 7, QColor::fromRgba(0xFFEE6B64)}));
    EXPECT_DOUBLE_EQ(spec.yMax, 7 * 1.15);
    EXPECT_EQ(tooltipOf(spec, 0), "2024-05-12\nCompleted: 5\nAbandoned: 2");
    EXPECT_EQ(spec.bottom.texts[0], "05-12");
    EXPECT_EQ(spec.rodWidth, 16);
    EXPECT_EQ(spec.reserved, (Reserved{32, 32}));
    EXPECT_DOUBLE_EQ(DailyCompletionTrendChart::spec({{"d", 0, 0}}).yMax, 1);
}

TEST(TrendChartsTest, HourlyActivityPlotsTwentyFourHours) {
    // The input mixes a duplicate hour (3), two hours outside 0 … 23 (24 and -1) and many absent
    // ones. The spec must still have one bar per hour of the day, with 0 where nothing was given.
    const QList<HourlyActivity> hours = {{3, 5}, {3, 9}, {24, 50}, {-1, 50}, {22, 4}};
    const BarChartSpec spec = HourlyActivityChart::spec(hours, 23);
    const std::vector<double> values = rodValues(spec);
    ASSERT_EQ(values.size(), 24u);
    EXPECT_EQ(values[3], 9) << "the later entry for an hour wins";
    EXPECT_EQ(values[22], 4);
    // The highest plotted value is 9, so the axis ends at 10.35. Had the entries of 50 counted, it
    // would end at 57.5 and flatten the real bars.
    EXPECT_DOUBLE_EQ(spec.yMax, 9 * 1.15) << "out-of-range hours are not plotted";
    EXPECT_EQ(tooltipOf(spec, 3), "03h\n9 events");
    EXPECT_EQ(spec.groups[0].rods[0].segments[0].color.rgba(), 0xD9E7A23Au);
    ASSERT_TRUE(spec.marker);
    // The marker's x is counted in bars, with a whole number meaning the centre of that bar. The
    // layout check at the end of this block confirms it in pixels: 23 lands on the centre of rod
    // 23.
    EXPECT_EQ(spec.marker->x, 23) << "at 23:59 the marker is on the last bar";
    EXPECT_EQ(spec.marker->dash, 3);

    const BarLayout layout = layoutBars(spec, QSizeF(590, 220));
    std::vector<QString> labels;
    for (const PlacedText& label : layout.axis.bottomLabels)
        labels.push_back(label.text);
    // At this width every third hour is labelled, so 24 bars give 8 labels and the last one is 21h
    // rather than 23h.
    EXPECT_EQ(labels,
              (std::vector<QString>{"00h", "03h", "06h", "09h", "12h", "15h", "18h", "21h"}));
    EXPECT_NEAR(*layout.axis.markerX, layout.rods[23].rect.center().x(), 1e-6);

    // Only out-of-range entries: still 24 empty bars on an axis up to 1.
    const BarChartSpec outside = HourlyActivityChart::spec({{24, 1}, {-1, 1}}, 0);
    EXPECT_EQ(rodValues(outside), std::vector<double>(24, 0));
    EXPECT_DOUBLE_EQ(outside.yMax, 1);
}

TEST(BreakdownChartsTest, SingleSeriesChartsTakeTheFirstItemsCutTheirLabelsAndKeepFullTooltips) {
    QList<ToolStat> tools;
    tools.append({"claude-code-nightly", 4});
    // Together with the first entry this makes nine tools with counts 4, 1, 2, … 7, 1000. The huge
    // count is placed last, so it can affect the axis only if the scale is worked out before the
    // list is cut.
    for (int i = 1; i < 9; ++i)
        tools.append({QStringLiteral("tool%1").arg(i), i == 8 ? 1000 : i});
    const BarChartSpec tool = ToolUsageChart::spec(tools);
    EXPECT_EQ(tool.groups.size(), 6u);
    // The six kept counts are 4, 1, 2, 3, 4 and 5, so the axis ends at 5.75.
    EXPECT_DOUBLE_EQ(tool.yMax, 5 * 1.15) << "scaled by the six shown";
    EXPECT_EQ(tool.bottom.texts[0], "claude-c");
    // The axis label is cut to eight characters, but the tooltip is built from the full name,
    // which is where a reader can tell apart two tools with the same beginning.
    EXPECT_EQ(tooltipOf(tool, 0), "claude-code-nightly\n4");
    EXPECT_EQ(tool.rodWidth, 18);

    const BarChartSpec events = EventTypeChart::spec(
        {{"TEST_FAIL", 3}, {"SOMETHING_NEW", 2}, {"TASK_COMPLETE_WITH_LONG_NAME", 1}});
    EXPECT_EQ(events.groups[0].rods[0].segments[0].color, QColor::fromRgba(0xFFF2954A));
    EXPECT_EQ(events.groups[1].rods[0].segments[0].color, QColor::fromRgba(0xFF6F6779));
    EXPECT_EQ(events.bottom.texts[2], "TASK_COMPL");
    EXPECT_EQ(events.reserved, (Reserved{32, 42}));

    QList<DurationBucket> buckets;
    for (int i = 0; i < 12; ++i)
        buckets.append({QStringLiteral("%1-%2 minutes").arg(i).arg(i + 1), i});
    const BarChartSpec durations = TaskDurationHistogram::spec(buckets);
    // All twelve buckets are kept, unlike the tool chart, which stops at six, and the repository
    // chart, which stops at eight. Dropping buckets would cut off the end of the distribution.
    EXPECT_EQ(durations.groups.size(), 12u);
    EXPECT_EQ(durations.bottom.texts[11], "11-12 minutes") << "bucket texts are never cut";

    QList<RepoStat> repos;
    for (int i = 0; i < 10; ++i)
        repos.append({QStringLiteral("repository-%1").arg(i), 10 - i});
    const BarChartSpec repo = RepoActivityChart::spec(repos);
    EXPECT_EQ(repo.groups.size(), 8u);
    EXPECT_EQ(repo.bottom.texts[0], "repository");
    EXPECT_EQ(repo.tooltip, BarTooltipKind::fallback);
    // Repository 1 has 10 - 1 = 9 events. The fallback tooltip carries the bare value without the
    // name, in contrast to the tool chart's two-line text.
    EXPECT_EQ(tooltipOf(repo, 1), "9") << "the default tooltip shows the value";
    EXPECT_EQ(repo.reserved, (Reserved{32, 50}));
}

TEST(BreakdownChartsTest, ModelRetryClampsBarsButNotTheAxis) {
    struct Row {
        const char* name;
        QList<ModelRetryStat> models;
        std::vector<double> bars;
        double yMax;
    };
    // Bars are limited to 0 … 100, while the axis is taken from the unlimited highest rate times
    // 1.2 and then held between 0.1 and 999. A rate of 150 draws a bar of 100 on an axis of 180;
    // 5000 would give 6000 and is held at 999; 0.01 would give 0.012 and is raised to 0.1. All
    // zeros are a separate case with an axis of 1, not 0.1.
    const std::vector<Row> rows = {
        {"highest 25 %", {{"a", 0.25}, {"b", 0.1}}, {0.25, 0.1}, 0.3},
        {"negative drawn as 0", {{"a", -0.5}, {"b", 2.5}}, {0, 2.5}, 3.0},
        {"all zero", {{"a", 0}, {"b", 0}}, {0, 0}, 1},
        {"tiny rates keep an axis of 0.1", {{"a", 0.01}}, {0.01}, 0.1},
        {"a rate above 100 raises the axis only", {{"a", 150}}, {100}, 180},
        {"the axis stops at 999", {{"a", 5000}}, {100}, 999},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BarChartSpec spec = ModelRetryChart::spec(row.models);
        EXPECT_EQ(rodValues(spec), row.bars);
        // The factor 1.2 has no exact binary form, so the product may differ from the written
        // value in its last digits; a small tolerance absorbs that.
        EXPECT_NEAR(spec.yMax, row.yMax, 1e-9);
    }
    const BarChartSpec spec = ModelRetryChart::spec({{"anthropic/claude-opus-4", 2.5}});
    // Rates are fractions, so 2.5 reads as 250.0%. The tooltip keeps one decimal, whereas the axis
    // label for 0.25 is a whole 25%.
    EXPECT_EQ(tooltipOf(spec, 0), "anthropic/claude-opus-4\n250.0%");
    EXPECT_EQ(spec.bottom.texts[0], "anthropic/cl");
    EXPECT_EQ(axisLabel(spec.leftFormat, 0.25), "25%");
}

TEST(BreakdownChartsTest, TokenUsageStacksInputUnderOutputOnAThousandsAxis) {
    // Both counts of the second model exceed the largest signed 32-bit value; its output,
    // 2147483648, does so by exactly one. Any narrowing on the way to the bar, the tooltip or the
    // axis would change the numbers expected below.
    const BarChartSpec spec = TokenUsageChart::spec(
        {{"claude-sonnet-4-5", 1200, 400, 0, 0}, {"m2", 3'000'000'000LL, 2'147'483'648LL, 0, 0}});
    const BarRod& rod = spec.groups[0].rods[0];
    EXPECT_EQ(rod.segments[0], (BarSegment{0, 1200, QColor::fromRgba(0xFF5EB3E4)}));
    EXPECT_EQ(rod.segments[1], (BarSegment{1200, 1600, QColor::fromRgba(0xFFE7A23A)}));
    EXPECT_EQ(tooltipOf(spec, 0), "claude-sonnet-4-5\nInput: 1200\nOutput: 400");
    EXPECT_EQ(tooltipOf(spec, 1), "m2\nInput: 3000000000\nOutput: 2147483648");
    EXPECT_DOUBLE_EQ(spec.yMax, 5'147'483'648.0 * 1.15) << "64-bit totals";
    EXPECT_EQ(spec.bottom.texts[0], "claude-son");
    EXPECT_EQ(axisLabel(spec.leftFormat, 950), "950");
    // From a thousand upwards the label is in whole thousands, so 1200 becomes 1k, while 950 is
    // printed as it stands.
    EXPECT_EQ(axisLabel(spec.leftFormat, 1200), "1k");
}

TEST(BreakdownChartsTest, AgentComparisonGroupsThreeBarsOnOneAxis) {
    const BarChartSpec spec =
        AgentComparisonChart::spec({{"claude-code-main", 3, 1, 30000, 10000}});
    ASSERT_EQ(spec.groups.size(), 1u);
    // The third bar is the sum of the last two fields, 30000 + 10000. As all three bars share one
    // axis, this total sets the scale at 48000 and the counts 3 and 1 remain barely visible.
    EXPECT_EQ(rodValues(spec), (std::vector<double>{3, 1, 40000}));
    EXPECT_DOUBLE_EQ(spec.yMax, 40000 * 1.2);
    EXPECT_EQ(spec.groups[0].rods[2].segments[0].color, QColor::fromRgba(0xFFE88CA6));
    EXPECT_EQ(spec.bottom.texts[0], "claude-c");
    EXPECT_EQ(spec.tooltip, BarTooltipKind::fallback);
    // The third argument picks the rod inside the group; index 2 is the bar with the summed value.
    EXPECT_EQ(tooltipOf(spec, 0, 2), "40000");
    EXPECT_DOUBLE_EQ(AgentComparisonChart::spec({{"a", 0, 0, 0, 0}}).yMax, 1);
}

TEST(BreakdownChartsTest, TaskStatusSections) {
    const PieChartSpec spec = TaskStatusChart::spec(0, 5, 0);
    const PieLayout layout = layoutPie(spec, QSizeF(300, 220));
    // Sections with a count of 0 stay in the list with no sweep. That keeps the positions fixed at
    // active, completed, abandoned, so index 1 is the completed section even when it is the only
    // one with tasks.
    EXPECT_EQ(layout.sections[0].sweepDegrees, 0);
    EXPECT_EQ(layout.sections[1].sweepDegrees, 360);
    EXPECT_EQ(spec.sections[1].title, "Done\n5");
    EXPECT_EQ(spec.sections[1].color, QColor::fromRgba(0xFF4CC38A));
    const PieChartSpec all = TaskStatusChart::spec(1, 2, 3);
    EXPECT_EQ(all.sections[0].title, "Active\n1");
    EXPECT_EQ(all.sections[2].title, "Aband.\n3");
    EXPECT_EQ(all.sections[2].titleColor, QColor::fromRgba(0xFFF3EEE6));
    EXPECT_EQ(all.holeRadius, 28);
    EXPECT_EQ(all.radius, 56);

    TaskStatusChart chart;
    // This chart takes three counts instead of a list, so its empty state depends on all of them
    // being 0.
    chart.setData(0, 0, 0);
    EXPECT_TRUE(chart.isEmptyState());
    EXPECT_EQ(chart.emptyText(), "No tasks");
}

TEST(BreakdownChartsTest, TitlesNeverOverlapAndSmallSectionsGoBesideTheRing) {
    // The card at 1280 × 820 gives the pie about 560 × 220.
    const QSizeF size(560, 220);
    struct Row {
        qint64 active, completed, abandoned;
        std::vector<bool> outside; // per section, for the shown ones
    };
    // The share of the circle decides where a title goes. In the first row the total is 733, so 3
    // tasks sweep about 1.5°, 90 about 44° and 640 about 314°; the first two titles go outside.
    // Three equal counts sweep 120° each and keep their titles inside.
    const std::vector<Row> rows = {
        {3, 640, 90, {true, false, true}},
        {1, 1, 1000, {true, true, false}},
        {10, 10, 10, {false, false, false}},
        {0, 5, 0, {false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QStringLiteral("%1/%2/%3")
                         .arg(row.active)
                         .arg(row.completed)
                         .arg(row.abandoned)
                         .toStdString());
        const PieLayout layout =
            layoutPie(TaskStatusChart::spec(row.active, row.completed, row.abandoned), size);
        std::vector<QRectF> boxes;
        for (size_t i = 0; i < layout.sections.size(); ++i) {
            const PieSectionGeometry& s = layout.sections[i];
            // A section without sweep shows no title, so its box must not take part in the overlap
            // check, and its entry in the outside list is not read.
            if (s.sweepDegrees <= 0)
                continue;
            EXPECT_EQ(s.titleOutside, row.outside[i]) << "section " << i;
            // The layout gives the centre of a title, while QRectF wants the top left corner,
            // hence the shift by half the size.
            const QRectF box(s.titleCentre -
                                 QPointF(s.titleSize.width() / 2, s.titleSize.height() / 2),
                             s.titleSize);
            EXPECT_TRUE(QRectF(QPointF(), size).contains(box)) << "section " << i;
            // Comparing each box with those already stored covers every pair once; the box is
            // stored afterwards so that it is not compared with itself.
            for (const QRectF& other : boxes)
                EXPECT_FALSE(other.intersects(box)) << "section " << i;
            boxes.push_back(box);
        }
    }
}

TEST(BreakdownChartsTest, CrowdedCategoryLabelsAlternateBetweenTwoLines) {
    QList<EventTypeStat> types;
    for (const char* name : {"SESSION_START", "TOKEN_USAGE", "TASK_COMPLETE", "COMMAND_FAILED",
                             "DIFF_REJECTED", "COMPACTION", "SUBAGENT", "SESSION_END"})
        types.append({name, 5});
    // Collects the vertical anchor of each bottom label, in axis order, so that equal values mean
    // labels on the same line.
    auto tops = [](const BarLayout& layout) {
        std::vector<qreal> y;
        for (const PlacedText& label : layout.axis.bottomLabels)
            y.push_back(label.anchor.y());
        return y;
    };
    // Half of a 1280-wide page: eight ten-letter labels do not fit on one line.
    const BarLayout half = layoutBars(EventTypeChart::spec(types), QSizeF(560, 200));
    const std::vector<qreal> y = tops(half);
    ASSERT_EQ(y.size(), 8u);
    // Labels with an even index must share the line of the first label and odd ones that of the
    // second. Neighbours then never compete for the same line, which doubles the width each label
    // has.
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_EQ(y[i], y[i % 2]) << i;
    EXPECT_GT(y[1], y[0]);
    // The lower line must still fit in the 200 units of height, counting the full font height
    // below its anchor.
    EXPECT_LE(y[1] + QFontMetricsF(AppTheme::uiFont(10)).height(), 200);
    // With room enough they stay on one line.
    const std::vector<qreal> wide =
        tops(layoutBars(EventTypeChart::spec(types), QSizeF(1400, 200)));
    // Comparing the first label with the last would not be enough if a middle one had moved, so
    // the second is checked as well: it is the first to drop when the labels alternate.
    EXPECT_EQ(wide.front(), wide.back());
    EXPECT_EQ(wide[1], wide[0]);
}

// ---- widgets on the page --------------------------------------------------------

TEST(ChartWidgetTest, EmptyInputShowsTheChartsText) {
    // The rows borrow pointers to the charts declared below, which live on the stack until the end
    // of the test.
    struct Row {
        ChartWidget* chart;
        const char* text;
    };
    RetryTrendChart trend;
    trend.setData({}, std::nullopt);
    DailyCompletionTrendChart daily;
    daily.setData({});
    HourlyActivityChart hourly;
    hourly.setData({}, 5);
    ToolUsageChart tools;
    tools.setData({});
    EventTypeChart events;
    events.setData({});
    TokenUsageChart tokens;
    tokens.setData({});
    AgentComparisonChart agents;
    agents.setData({});
    RepoActivityChart repos;
    repos.setData({});
    TaskDurationHistogram durations;
    durations.setData({});
    ModelRetryChart models;
    models.setData({});
    const std::vector<Row> rows = {
        {&trend, "No trend data"},          {&daily, "No daily data"},
        {&hourly, "No event data"},         {&tools, "No tasks yet"},
        {&events, "No events yet"},         {&tokens, "No LLM token events yet"},
        {&agents, "No agent data"},         {&repos, "No repo data"},
        {&durations, "No completed tasks"}, {&models, "No model data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_TRUE(row.chart->isEmptyState());
        EXPECT_EQ(row.chart->emptyText(), row.text);
    }
    // Emptiness is judged by the list handed over, not by what survives the hour range. One entry
    // for hour 24 is enough to leave the empty state, although all the bars are 0.
    hourly.setData({{24, 3}}, 5);
    EXPECT_FALSE(hourly.isEmptyState()) << "entries outside 0 … 23 still draw 24 bars";
}

TEST(ChartWidgetTest, AnimatesOnlyWhenTheDataChanges) {
    ToolUsageChart chart;
    chart.resize(400, 220);
    chart.setData({{"cursor", 4}});
    EXPECT_FALSE(chart.isAnimating()) << "the first data appears at once";
    // Taken before the data changes, because it is the position the later transition has to start
    // from.
    const QRectF first = chart.shownLayout().rods[0].rect;

    chart.setData({{"cursor", 4}}); // the 15 s refresh with the same reply
    EXPECT_FALSE(chart.isAnimating());

    chart.setData({{"cursor", 8}, {"aider", 2}});
    EXPECT_TRUE(chart.isAnimating());
    // No events have been processed since setData, so the transition has not advanced and the old
    // rectangle must still be on show.
    EXPECT_EQ(chart.shownLayout().rods[0].rect, first) << "starts from what was shown";
    ASSERT_TRUE(waitUntil([&] { return !chart.isAnimating(); }, 2000));
    // After the transition the bar must match a layout computed directly from the current spec at
    // the widget's size, with no remainder from the interpolation.
    EXPECT_EQ(chart.shownLayout().rods[0].rect,
              layoutBars(*chart.currentSpec(), QSizeF(400, 220)).rods[0].rect);

    chart.setData({});
    EXPECT_TRUE(chart.isEmptyState());
    chart.setData({{"cursor", 1}});
    EXPECT_FALSE(chart.isEmptyState());
    EXPECT_FALSE(chart.isAnimating()) << "nothing to move from after the empty text";
}

TEST(ChartWidgetTest, HoverPicksTheBarUnderThePointer) {
    HourlyActivityChart chart;
    chart.resize(590, 220);
    chart.setData({{9, 12}}, 9);
    // Taking the position from the chart's own layout keeps the test independent of margins and
    // bar widths. Hour 9 is the one hour with events, so its bar has some height to hit.
    const QPointF centre = chart.shownLayout().rods[9].rect.center();
    QMouseEvent move(QEvent::MouseMove, centre, chart.mapToGlobal(centre), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns and leaves ownership with the caller, so the
    // event can live on the stack and the hover state can be checked on the next line.
    QApplication::sendEvent(&chart, &move);
    ASSERT_TRUE(chart.hovered());
    EXPECT_EQ(chart.hovered()->group, 9);
    EXPECT_EQ(tooltipOf(*chart.currentSpec(), 9), "09h\n12 events");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&chart, &leave);
    EXPECT_FALSE(chart.hovered());
}

TEST(ChartWidgetTest, TrendLinesAreDrawnWhereTheChartSitsInItsWindow) {
    // A chart away from its window's corner: the lines are composed as an
    // image, which must land on the chart's own plot.
    QWidget window;
    window.resize(900, 500);
    auto* chart = new RetryTrendChart(&window);
    // The offset of 200 and 150 is what makes the test meaningful: an image placed relative to the
    // window instead of the chart would land visibly off the plot.
    chart->setGeometry(200, 150, 600, 240);
    QList<RetryTrendPoint> points;
    for (int i = 0; i < 30; ++i)
        points.append({QStringLiteral("2025-01-%1").arg(i + 1, 2, 10, QLatin1Char('0')), 5 + i % 3,
                       20 + i % 7});
    chart->setData(points, std::nullopt);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return !chart->isAnimating(); }));
    const QImage image = window.grab().toImage();
    // The layout is in the chart's own coordinates, while the grabbed image covers the whole
    // window, so the plot is moved by the chart's position before the two are compared.
    const QRectF plot = chart->shownLayout().axis.plot.translated(chart->pos());
    // The ranges are wide enough for both line colours, orange (242, 149, 74) and amber (231, 162,
    // 58), and leave some slack for softened edges.
    auto amberish = [](QRgb p) {
        return qRed(p) > 180 && qGreen(p) > 120 && qGreen(p) < 200 && qBlue(p) < 110;
    };
    int inside = 0;
    int outside = 0;
    // Each matching pixel is counted as inside or outside the plot. The plot is widened by 3 on
    // each side because a stroke along its edge may spill a little beyond it.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            if (!amberish(image.pixel(x, y)))
                continue;
            (plot.adjusted(-3, -3, 3, 3).contains(QPointF(x, y)) ? inside : outside)++;
        }
    EXPECT_GT(inside, 600) << "both lines across the plot";
    EXPECT_EQ(outside, 0);
}

// A chart keeps the image of its last lines for repaints that do not move
// them; whatever it went through, it looks like a chart given its data at once.
TEST(ChartWidgetTest, RepaintedTrendLinesFollowTheDataAndTheMarker) {
    // Builds a repeatable series of 40 points in which the shift alters both lines: at i = 0,
    // shift 0 gives 0 retries and 20 tasks, shift 5 gives 5 and 25. Day numbers start again after
    // 28 to remain valid February dates.
    const auto trend = [](int shift) {
        QList<RetryTrendPoint> points;
        for (int i = 0; i < 40; ++i)
            points.append({QStringLiteral("2025-02-%1").arg(i % 28 + 1, 2, 10, QLatin1Char('0')),
                           (i * 7 + shift) % 11, 20 + (i * 3 + shift) % 13});
        return points;
    };
    RetryTrendChart chart;
    chart.resize(600, 240);
    chart.setData(trend(0), 12.5);
    chart.show();
    const QImage first = chart.grab().toImage();
    // The second grab may reuse the kept image, and must not differ from the first in a single
    // pixel.
    EXPECT_EQ(chart.grab().toImage(), first) << "a repaint with the same lines";

    // The order matters, as each step starts from what the previous one left behind: first the
    // marker alone moves, then the data alone changes, then the marker goes away, and finally both
    // return to the starting state.
    const struct {
        int shift;
        std::optional<double> now;
    } steps[] = {{0, 30.25}, {5, 30.25}, {5, std::nullopt}, {0, 12.5}};
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.shift << " " << step.now.value_or(-1));
        chart.setData(trend(step.shift), step.now);
        // A picture taken during a transition would show lines between the old and new data, so
        // the comparison has to wait for its end.
        ASSERT_TRUE(waitUntil([&] { return !chart.isAnimating(); }, 3000));
        // A new chart shows its first data without a transition, so it can be grabbed at once and
        // serves as the reference for this step.
        RetryTrendChart fresh;
        fresh.resize(chart.size());
        fresh.setData(trend(step.shift), step.now);
        EXPECT_EQ(chart.grab().toImage(), fresh.grab().toImage());
    }
    // The last step restored the initial data and marker, so the chart must be back to its very
    // first picture, with nothing left over from the steps between.
    EXPECT_EQ(chart.grab().toImage(), first);
}

TEST(ChartCardTest, TheChartGetsExactlyItsHeight) {
    auto* chart = new ToolUsageChart;
    chart->setData({}); // the empty text draws far less than 220 units
    ChartCard card(QStringLiteral("Tasks by source tool"), chart, 220,
                   {new LegendDot(Qt::red, QStringLiteral("Retries"))});
    card.resize(500, 400);
    card.show();
    // The height is assigned by the card's layout, which may run after show() returns, so the test
    // waits for it instead of reading it immediately.
    ASSERT_TRUE(waitUntil([&] { return chart->height() == 220; }));
    EXPECT_EQ(card.chart(), chart);
    // Doubling the card's height must leave the chart as it is; the extra space goes elsewhere in
    // the card. Events are processed before the check so that a pending layout pass has taken
    // place.
    card.resize(500, 800);
    QApplication::processEvents();
    EXPECT_EQ(chart->height(), 220);

    LegendDot dot(Qt::red, QStringLiteral("Retries"));
    // These are lower bounds because the width of the text depends on the font in use.
    EXPECT_GE(dot.sizeHint().width(), 16 + 20);
    EXPECT_GE(dot.sizeHint().height(), 10);
}

} // namespace
