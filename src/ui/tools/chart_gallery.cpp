// Renders every dashboard chart to PNG sheets, in both themes, for a set of
// inputs: nothing, one item, typical data, extremes, and typical data with the
// pointer over each chart (tooltips). For looking at the charts without the
// backend.
//   quorvane-chart-gallery OUT_DIR
#include "theme/app_theme.h"
#include "widgets/charts/dashboard_charts.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QGridLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>

using namespace quorvane;

namespace {

// One input set with the moment it is drawn at. The moment is fixed here rather than read from the
// clock, so the same build draws the same picture on any day.
struct Scenario {
    QString name;
    AgenticDashboard data;
    // Handed to the retry trend chart together with its data. The typical trend has entries 0 to
    // 13 and uses 13.5.
    std::optional<double> now;
    // The current hour given to the hourly chart; scenarios that name none get 14.
    int hour = 14;
    bool hover = false;
};

// Counts from a fixed first day: day(0) is 2025-01-01, day(31) is 2025-02-01 and day(365) is
// 2026-01-01.
QString day(int offset) {
    return QDate(2025, 1, 1).addDays(offset).toString(Qt::ISODate);
}

// The series come from small modular formulas instead of random numbers, so they look uneven yet
// repeat exactly.
AgenticDashboard typical() {
    AgenticDashboard d;
    // From the eleventh entry on, the first number is raised by 6. Entry 10 gets 70 % 11 + 6 = 10
    // and 12 + 50 % 9 = 17.
    for (int i = 0; i < 14; ++i)
        d.retryTrend.append({day(i), (i * 7) % 11 + (i > 9 ? 6 : 0), 12 + (i * 5) % 9});
    for (int i = 0; i < 10; ++i)
        d.dailyCompletionRate.append({day(i), 4 + (i * 3) % 7, (i * 5) % 4});
    // Night hours stay at a flat 2, and the rest vary from 20 to 54: hour 7 gets 20 + 91 % 35 =
    // 41.
    for (int h = 0; h < 24; ++h)
        d.hourlyActivity.append({h, h < 7 ? 2 : 20 + (h * 13) % 35});
    d.byTool = {{"CLAUDE_CODE", 42}, {"CURSOR", 27}, {"claude-code-nightly", 12}, {"AIDER", 9}};
    d.byEventType = {{"TOKEN_USAGE", 310},  {"EDIT", 120},      {"SESSION_START", 60},
                     {"TASK_COMPLETE", 44}, {"TEST_FAIL", 18},  {"SUBAGENT", 12},
                     {"COMPACTION", 6},     {"custom_event", 3}};
    d.byModel = {{"claude-sonnet-4-5", 820000, 120000, 0, 0},
                 {"gpt-4o", 310000, 64000, 0, 0},
                 {"ollama/llama3", 90000, 30000, 0, 0}};
    d.byAgent = {{"claude-code-main", 40, 9, 30000, 12000}, {"cursor-agent", 22, 4, 12000, 4000}};
    d.byRepo = {{"quorvane", 31}, {"dotfiles", 12}, {"website-redesign", 8}, {"(unknown)", 2}};
    d.durationDistribution = {{"<1m", 12}, {"1-5m", 30}, {"5-15m", 21}, {"15-60m", 9}, {">60m", 3}};
    d.byModelRetryRate = {{"claude-sonnet-4-5", 0.18}, {"gpt-4o", 0.25}, {"ollama/llama3", 0.05}};
    d.activeCount = 3;
    d.completedCount = 64;
    d.abandonedCount = 9;
    return d;
}

// One entry per list, the case where a series has no second point to draw a line to or to take
// spacing from.
AgenticDashboard single() {
    AgenticDashboard d;
    d.retryTrend = {{day(0), 2, 5}};
    d.dailyCompletionRate = {{day(0), 5, 2}};
    d.hourlyActivity = {{9, 12}};
    d.byTool = {{"CLAUDE_CODE", 7}};
    d.byEventType = {{"EDIT", 7}};
    d.byModel = {{"gpt-4o", 1600, 400, 0, 0}};
    d.byAgent = {{"claude-code-main", 3, 1, 30000, 10000}};
    d.byRepo = {{"quorvane", 4}};
    d.durationDistribution = {{"1-5m", 4}};
    d.byModelRetryRate = {{"gpt-4o", 0.25}};
    d.completedCount = 5;
    return d;
}

AgenticDashboard extremes() {
    AgenticDashboard d;
    // One entry for each of days 0 to 365, which crowds both the labels and the marks.
    for (int i = 0; i < 366; ++i)
        d.retryTrend.append({day(i), (i * 37) % 50, 40 + (i * 11) % 60});
    for (int i = 0; i < 366; ++i)
        d.dailyCompletionRate.append({day(i), (i * 7) % 20, (i * 3) % 6});
    // Hour 3 appears twice, 24 and -1 lie outside the day and carry the largest counts, the order
    // is mixed and most hours are absent.
    d.hourlyActivity = {{3, 5}, {3, 40}, {24, 999}, {-1, 999}, {23, 17}, {12, 3}};
    // Emoji, letters with combining accents and joined emoji take several UTF-16 units per visible
    // character, so a label shortened by counting units could be cut inside one. The Chinese name
    // tests wide glyphs.
    d.byTool = {
        {QString::fromUtf8("🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀"), 5},
        {QString::fromUtf8("模型名称很长的一个工具"), 3},
        {QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"), 2},
        {QString::fromUtf8("👩‍💻👩‍💻👩‍💻👩‍💻👩‍💻👩‍💻👩‍💻👩‍💻👩"
                           "‍"
                           "💻"),
         1}};
    for (int i = 0; i < 9; ++i)
        d.byEventType.append({QStringLiteral("VERY_LONG_EVENT_TYPE_%1").arg(i), 1000 - i * 100});
    // Both large counts exceed a signed 32-bit integer, whose maximum is 2147483647, and their sum
    // exceeds an unsigned one. The second model's 10 tests a bar that is almost nothing on the
    // same scale.
    d.byModel = {{"huge-model", 3'000'000'000LL, 2'147'483'648LL, 0, 0},
                 {QString::fromUtf8("本地模型/超长名字"), 10, 0, 0, 0}};
    // The halves are integer divisions, so agent-0 has two zeros and agent-1 has 1 and 0.
    for (int i = 0; i < 8; ++i)
        d.byAgent.append({QStringLiteral("agent-%1").arg(i), i, i / 2, 3'000'000'000LL, 0});
    for (int i = 0; i < 12; ++i)
        d.byRepo.append({QStringLiteral("a-really-long-repository-name-%1").arg(i), 100 - i});
    // Squares from 0 to 121, so the first bucket is empty and the last dominates.
    for (int i = 0; i < 12; ++i)
        d.durationDistribution.append({QStringLiteral("%1-%2m").arg(i * 5).arg(i * 5 + 5), i * i});
    // Rates below 0, above 1 and above 100, where the other data sets use fractions between 0 and
    // 1.
    d.byModelRetryRate = {{"negative", -0.5}, {"over-the-top", 2.5}, {"above-100", 150}};
    d.abandonedCount = 1;
    return d;
}

// The charts as the dashboard places them, in a page of the given width.
struct Sheet {
    // The background that holds the column. main() resizes, grabs and deletes this one.
    QWidget* page;
    // The column of cards, whose size hint decides the height of the picture.
    QWidget* content;
    // Plain pointers for hoverEach(), valid until the page is deleted.
    std::vector<ChartWidget*> charts;
};

Sheet buildSheet(const Scenario& s) {
    auto* background = new MeshBackground;
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(16);
    Sheet sheet{background, page, {}};
    const AgenticDashboard& d = s.data;

    auto* trend = new RetryTrendChart;
    // A trend without entries gets no current moment, whatever the scenario says.
    trend->setData(d.retryTrend, d.retryTrend.isEmpty() ? std::nullopt : s.now);
    column->addWidget(new ChartCard(QStringLiteral("Retries & tasks over time"), trend, 240,
                                    {new LegendDot(argb(0xFFF2954A), QStringLiteral("Retries")),
                                     new LegendDot(argb(0xFFE7A23A), QStringLiteral("Tasks"))}));
    // Added by hand because this card is not made by the card helper below, which records its
    // chart itself.
    sheet.charts.push_back(trend);

    auto row = [&](ChartCard* left, ChartCard* right) {
        auto* line = new QHBoxLayout;
        line->setSpacing(16);
        // Equal stretch gives both cards half of the width; the top alignment keeps a shorter card
        // from being centred beside a taller one.
        line->addWidget(left, 1, Qt::AlignTop);
        line->addWidget(right, 1, Qt::AlignTop);
        column->addLayout(line);
    };
    auto card = [&](const QString& title, ChartWidget* chart, qreal height,
                    std::vector<QWidget*> legend = {}) {
        // In a call such as row(card(...), card(...)) the two cards may be made in either order,
        // so the order in the list is not fixed within a row. hoverEach() does not depend on it.
        sheet.charts.push_back(chart);
        return new ChartCard(title, chart, height, std::move(legend));
    };

    auto* tools = new ToolUsageChart;
    tools->setData(d.byTool);
    auto* status = new TaskStatusChart;
    status->setData(d.activeCount, d.completedCount, d.abandonedCount);
    row(card("Tasks by source tool", tools, 220), card("Task status", status, 220));

    auto* events = new EventTypeChart;
    events->setData(d.byEventType);
    auto* tokens = new TokenUsageChart;
    tokens->setData(d.byModel);
    row(card("Agentic event types", events, 220),
        card(
            "Token usage by model", tokens, 220,
            {new LegendDot(argb(0xFF5EB3E4), "Input"), new LegendDot(argb(0xFFE7A23A), "Output")}));

    auto* hourly = new HourlyActivityChart;
    hourly->setData(d.hourlyActivity, s.hour);
    auto* daily = new DailyCompletionTrendChart;
    daily->setData(d.dailyCompletionRate);
    row(card("Events by hour of day", hourly, 220),
        card("Daily completion rate", daily, 220,
             {new LegendDot(argb(0xFF4CC38A), "Completed"),
              new LegendDot(argb(0xFFEE6B64), "Abandoned")}));

    auto* durations = new TaskDurationHistogram;
    durations->setData(d.durationDistribution);
    column->addWidget(card("Task duration", durations, 220));
    auto* retry = new ModelRetryChart;
    retry->setData(d.byModelRetryRate);
    column->addWidget(card("Model retry rates", retry, 200));

    auto* agents = new AgentComparisonChart;
    agents->setData(d.byAgent);
    auto* repos = new RepoActivityChart;
    repos->setData(d.byRepo);
    row(card("Agent comparison", agents, 220), card("Repo activity", repos, 220));
    // Takes up spare height, so that the cards keep together at the top.
    column->addStretch(1);

    background->setChild(page);
    return sheet;
}

// Moves the pointer over the tallest bar or the middle spot of each chart.
void hoverEach(const Sheet& sheet) {
    for (ChartWidget* chart : sheet.charts) {
        QPointF point;
        // The charts are told apart by their base class, because bars and points sit in different
        // layouts. The position comes from the layout now shown, so the page must have been laid
        // out first.
        if (auto* bars = dynamic_cast<BarChart*>(chart)) {
            const auto& rods = bars->shownLayout().rods;
            if (rods.empty())
                continue;
            const RodGeometry* best = &rods.front();
            // Only a strictly taller rod replaces the best one, so the first of several equals is
            // chosen.
            for (const RodGeometry& rod : rods)
                if (rod.rect.height() > best->rect.height())
                    best = &rod;
            point = best->rect.center();
        } else if (auto* lines = dynamic_cast<LineChart*>(chart)) {
            const auto& points = lines->shownLayout().points;
            if (points.empty() || points[0].empty())
                continue;
            // The middle of the first series: with 14 points that is index 7. Its height is then
            // replaced by the middle of the plot, which keeps the pointer inside whatever the
            // value is.
            point = points[0][points[0].size() / 2];
            point.setY(lines->shownLayout().axis.plot.center().y());
        } else {
            // Charts that are neither bars nor lines get no pointer.
            continue;
        }
        QMouseEvent move(QEvent::MouseMove, point, chart->mapToGlobal(point), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        // Delivered before the call returns, so the picture taken next already has the hover
        // state.
        QApplication::sendEvent(chart, &move);
    }
}

} // namespace

// Returns 0 when all sheets were written, 1 when at least one failed and 2 for wrong arguments.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    // Must come before QApplication, which picks its platform plugin when constructed. Without a
    // display the sheets are drawn off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Creates missing parent directories too, and accepts one that exists.
    QDir().mkpath(out);

    const std::vector<Scenario> scenarios = {
        {"empty", AgenticDashboard{}, std::nullopt},
        {"single", single(), 0.4},
        {"typical", typical(), 13.5},
        {"typical-hover", typical(), 13.5, 14, true},
        {"extremes", extremes(), 365.9, 23},
    };
    int failures = 0;
    for (Brightness brightness : {Brightness::dark, Brightness::light}) {
        // Comes before the sheets are built, so their widgets start out in this theme.
        AppTheme::install(app, brightness);
        const QString theme = brightness == Brightness::dark ? "dark" : "light";
        for (const Scenario& scenario : scenarios) {
            Sheet sheet = buildSheet(scenario);
            // The height of 800 is provisional; the next line replaces it with what the content
            // asks for.
            sheet.page->resize(1280, 800);
            sheet.page->resize(1280, sheet.content->sizeHint().height());
            sheet.page->show();
            // Lets the pending show, resize and layout events run, so that the charts have their
            // real sizes before the hover and the grab.
            QApplication::processEvents();
            if (scenario.hover)
                hoverEach(sheet);
            const QString file = QStringLiteral("%1/%2-%3.png").arg(out, theme, scenario.name);
            if (!sheet.page->grab().save(file)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                // A failed file is counted and the others are still written.
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
            // Deleted in each round, so the next install() has no old pages to restyle.
            delete sheet.page;
        }
    }
    return failures == 0 ? 0 : 1;
}
