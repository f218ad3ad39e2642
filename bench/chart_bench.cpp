// Layout and paint of the eleven dashboard charts for a large reply, at the
// sizes the dashboard gives them in a 1280 × 820 window. Goal: under 8 ms for
// all eleven together per frame (half a 60 Hz frame).
//   full frame:      records → chart specs → layouts → paint
//   animation frame: interpolate between two layouts → paint
#include "theme/app_theme.h"
#include "widgets/charts/dashboard_charts.h"

#include <QApplication>
#include <QDate>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

using namespace quorvane;

namespace {

// Builds the same reply for the same seed. The seed shifts values but not how many entries a list
// gets, so layouts made from two seeds line up chart by chart and entry by entry.
AgenticDashboard largeReply(int seed) {
    AgenticDashboard d;
    const QDate first(2025, 1, 1);
    for (int i = 0; i < 366; ++i) {
        const QString day = first.addDays(i).toString(Qt::ISODate);
        // The remainders make the series jump up and down while staying in range. Day 10 with seed
        // 0 has 370 % 50 = 20 retries and 40 + 110 % 60 = 90 tasks; with seed 7 it has 27 and 97.
        d.retryTrend.append({day, (i * 37 + seed) % 50, 40 + (i * 11 + seed) % 60});
        d.dailyCompletionRate.append({day, (i * 7 + seed) % 20, (i * 3) % 6});
    }
    for (int h = 0; h < 24; ++h)
        d.hourlyActivity.append({h, (h * 13 + seed) % 70});
    for (int i = 0; i < 40; ++i)
        d.byTool.append({QStringLiteral("tool-%1").arg(i), 100 - i + seed});
    for (int i = 0; i < 60; ++i)
        d.byEventType.append({QStringLiteral("EVENT_TYPE_%1").arg(i), 500 - i + seed});
    for (int i = 0; i < 200; ++i) {
        // Both token counts are past the 32-bit signed range, so the LL suffixes keep the sums in
        // 64 bits.
        d.byModel.append({QStringLiteral("provider/model-%1").arg(i),
                          3'000'000'000LL + i * 1000 + seed, 2'147'483'648LL, 10, 1.5});
        d.byModelRetryRate.append(
            {QStringLiteral("provider/model-%1").arg(i), 0.01 * (i % 40) + seed * 0.001});
        d.byAgent.append({QStringLiteral("agent-%1").arg(i), 40 + i + seed, i % 9, 30000, 12000});
    }
    for (int i = 0; i < 1000; ++i)
        d.byRepo.append({QStringLiteral("repository-%1").arg(i), 1000 - i + seed});
    // Twelve five-minute buckets, "0-5m" to "55-60m", with counts growing as squares: 0 to 121 for
    // seed 0.
    for (int i = 0; i < 12; ++i)
        d.durationDistribution.append(
            {QStringLiteral("%1-%2m").arg(i * 5).arg(i * 5 + 5), i * i + seed});
    d.activeCount = 3 + seed;
    d.completedCount = 640;
    d.abandonedCount = 90;
    return d;
}

// Where the dashboard puts each chart in a 1280-wide window (panel padding
// taken off), one after the other on the image.
const QSizeF wide(1180, 200);
const QSizeF half(566, 220);

// Painting takes a spec together with the layout made from it, so the two are kept side by side.
// The order of bars is the order of layoutAll's list; painting takes its slots from it and the
// animation matches charts by it.
struct Layouts {
    std::vector<std::pair<BarChartSpec, BarLayout>> bars;
    LineChartSpec lineSpec;
    LineLayout line;
    PieChartSpec pieSpec;
    PieLayout pie;
};

// One line chart, nine bar charts and one pie make the eleven. Building the specs from the records
// is part of the work, so a full frame pays for it too.
Layouts layoutAll(const AgenticDashboard& d) {
    Layouts all;
    all.lineSpec = RetryTrendChart::spec(d.retryTrend, 365.5);
    all.line = layoutLines(all.lineSpec, wide);
    const std::vector<BarChartSpec> specs = {
        DailyCompletionTrendChart::spec(d.dailyCompletionRate),
        HourlyActivityChart::spec(d.hourlyActivity, 14),
        ToolUsageChart::spec(d.byTool),
        EventTypeChart::spec(d.byEventType),
        TokenUsageChart::spec(d.byModel),
        AgentComparisonChart::spec(d.byAgent),
        RepoActivityChart::spec(d.byRepo),
        TaskDurationHistogram::spec(d.durationDistribution),
        ModelRetryChart::spec(d.byModelRetryRate),
    };
    for (const BarChartSpec& spec : specs)
        all.bars.emplace_back(spec, layoutBars(spec, half));
    all.pieSpec = TaskStatusChart::spec(d.activeCount, d.completedCount, d.abandonedCount);
    all.pie = layoutPie(all.pieSpec, half);
    return all;
}

// The image is reused between frames, so it is cleared first. The painter ends when the function
// returns, before the caller touches the pixels.
void paintAll(QImage& image, const Layouts& all) {
    image.fill(Qt::black);
    QPainter painter(&image);
    const ChartInk ink = ChartInk::forBrightness(Brightness::dark);
    paintLines(painter, all.line, all.lineSpec, ink);
    int slot = 0;
    for (const auto& [spec, layout] : all.bars) {
        // Translations add up, so each chart's offset is undone before the next. Slot 3 goes to x
        // = 1 * 590 and y = 200 + 1 * 120 = 320.
        painter.save();
        painter.translate((slot % 2) * 590, 200 + (slot / 2) * 120);
        paintBars(painter, layout, spec, ink);
        painter.restore();
        ++slot;
    }
    painter.translate(590, 200);
    paintPie(painter, all.pie, all.pieSpec, ink);
}

// The reply and the image are made outside the timed loop; specs, layouts and painting are inside
// it.
void BM_AllChartsFullFrame(benchmark::State& state) {
    const AgenticDashboard reply = largeReply(0);
    QImage image(1280, 820, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        const Layouts all = layoutAll(reply);
        paintAll(image, all);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_AllChartsFullFrame)->Unit(benchmark::kMillisecond);

// Both end layouts are made before timing starts, so a frame costs the copy, the interpolation and
// the painting.
void BM_AllChartsAnimationFrame(benchmark::State& state) {
    const Layouts from = layoutAll(largeReply(0));
    const Layouts to = layoutAll(largeReply(7));
    QImage image(1280, 820, QImage::Format_ARGB32_Premultiplied);
    qreal t = 0;
    for (auto _ : state) {
        // t never returns to 0. Rounding leaves the ninth sum just below 0.9, so a tenth step just
        // under 1 follows before it restarts at 0.1.
        t = t >= 0.9 ? 0.1 : t + 0.1;
        // Starting from a copy of the target gives the frame the target's specs; the layouts are
        // then replaced one by one.
        Layouts shown = to;
        shown.line = interpolate(from.line, to.line, t);
        for (size_t i = 0; i < shown.bars.size(); ++i)
            shown.bars[i].second = interpolate(from.bars[i].second, to.bars[i].second, t);
        shown.pie = interpolate(from.pie, to.pie, t);
        paintAll(image, shown);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_AllChartsAnimationFrame)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when the application object is constructed, so this has to come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::loadFonts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("goal: under 8 ms per frame for all eleven charts together\n");
    return 0;
}
