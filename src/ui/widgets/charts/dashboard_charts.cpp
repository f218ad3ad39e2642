/*
 * Turns the dashboard's statistics into drawing specs for the line, bar and pie widgets, and
 * builds the card frame and legend entries around them. A chart's setData passes setSpec no spec
 * at all when there is nothing to plot, and otherwise the result of the static spec function,
 * which works without a widget instance. Charts with one plain bar per item collect Item rows and
 * let singleSeries build the spec; the stacked, grouped and hourly charts fill it themselves. In
 * the list-based charts other than the hourly one, input order becomes axis order.
 */
#include "widgets/charts/dashboard_charts.h"

#include "utils/chart_utils.h"
#include "utils/formatters.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

// Texts shown by the charts.
namespace text {
const QString noTrend = QStringLiteral("No trend data");
const QString noDaily = QStringLiteral("No daily data");
const QString noEvents = QStringLiteral("No event data");
const QString noTools = QStringLiteral("No tasks yet");
const QString noEventTypes = QStringLiteral("No events yet");
const QString noTokens = QStringLiteral("No LLM token events yet");
const QString noAgents = QStringLiteral("No agent data");
const QString noRepos = QStringLiteral("No repo data");
const QString noDurations = QStringLiteral("No completed tasks");
const QString noModels = QStringLiteral("No model data");
const QString noTasks = QStringLiteral("No tasks");
const QString now = QStringLiteral("now");
const QString retries = QStringLiteral("Retries: ");
const QString tasks = QStringLiteral("Tasks: ");
const QString completed = QStringLiteral("\nCompleted: ");
const QString abandoned = QStringLiteral("\nAbandoned: ");
const QString events = QStringLiteral(" events");
const QString input = QStringLiteral("\nInput: ");
const QString output = QStringLiteral("\nOutput: ");
const QString active = QStringLiteral("Active\n");
const QString done = QStringLiteral("Done\n");
const QString aband = QStringLiteral("Aband.\n");
} // namespace text

// A fixed colour, optionally at an opacity rounded to the nearest 8-bit step
// (amber at 35 % is 0x59E7A23A).
QColor color(quint32 value, double opacity = 1) {
    // At full opacity the value goes through with whatever alpha byte it carries; below that, the
    // byte is replaced, not multiplied.
    if (opacity >= 1)
        return argb(value);
    const auto alpha = static_cast<quint32>(std::lround(opacity * 255));
    return argb((alpha << 24) | (value & 0x00FFFFFFu));
}

QString number(qint64 value) {
    return QString::number(value);
}

// Time labels under a trend: the short day of each point, n ÷ 5 apart.
BottomLabels dayLabels(const QStringList& days, bool muted) {
    BottomLabels labels;
    labels.texts.reserve(static_cast<size_t>(days.size()));
    for (const QString& day : days)
        labels.texts.push_back(shortDayLabel(day));
    labels.interval = timeLabelInterval(days.size());
    labels.muted = muted;
    if (muted) {
        labels.size = 9;
        labels.gap = 6;
    }
    return labels;
}

// One plain bar per shown item.
struct Item {
    QString name;
    double value;
    QColor color;
    QString tooltip; // empty: the kit's default tooltip
};
// What differs between the charts built by singleSeries. Callers fill it by position, so {18, {32,
// 40}, 8} means rods 18 wide, 32 and 40 reserved and labels cut to 8 characters. Reordering the
// fields would change the charts, and a new field belongs at the end with a default.
struct SingleSeries {
    qreal rodWidth;
    Reserved reserved;
    int labelChars; // 0: never cut
    AxisFormat format = AxisFormat::wholeNumber;
    BarTooltipKind tooltip = BarTooltipKind::chart;
};
// Builds one group with a single rod per item and a label at the same index, so labels and bars
// stay paired. The axis top comes from the largest value unless the caller passes yMax, which is
// then used unchanged. An empty item list gives a spec without groups.
BarChartSpec singleSeries(const std::vector<Item>& items, const SingleSeries& style,
                          std::optional<double> yMax = std::nullopt) {
    BarChartSpec spec;
    spec.rodWidth = style.rodWidth;
    spec.reserved = style.reserved;
    spec.leftFormat = style.format;
    spec.tooltip = style.tooltip;
    double largest = 0;
    for (const Item& item : items) {
        spec.groups.push_back({{singleRod(item.value, item.color, item.tooltip)}});
        spec.bottom.texts.push_back(style.labelChars > 0 ? cutLabel(item.name, style.labelChars)
                                                         : item.name);
        largest = std::max(largest, item.value);
    }
    spec.yMax = yMax.value_or(axisMaxWithHeadroom(largest));
    return spec;
}

// The loop bound for charts that show the first few entries: a list of 4 with a limit of 6 gives
// 4, a list of 9 gives 6.
template <typename T> qsizetype shown(const QList<T>& list, qsizetype limit) {
    return std::min(list.size(), limit);
}

// Counts are never negative; a malformed reply's negatives draw nothing.
double nonNegative(qint64 value) {
    return static_cast<double>(std::max<qint64>(0, value));
}

} // namespace

// ---- ChartCard and LegendDot ----------------------------------------------------

namespace {
// Wraps the chart in a plain box whose height is fixed, rounded to whole units (199.5 becomes
// 200). addWidget makes the box the child's parent, so the box deletes it; with a null child the
// box stays empty but keeps its height.
QWidget* fixedBox(QWidget* child, qreal height) {
    auto* box = new QWidget;
    box->setFixedHeight(static_cast<int>(std::lround(height)));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (child)
        layout->addWidget(child);
    return box;
}
} // namespace

// The base class is built first, and fixedBox reparents the child there. m_chart is a borrowed
// pointer kept for chart(), and is null when no child was given.
ChartCard::ChartCard(const QString& title, QWidget* child, qreal height,
                     std::vector<QWidget*> legend, QWidget* parent)
    : CursorPanel(title, fixedBox(child, height), Options{std::nullopt, std::move(legend), {}},
                  parent),
      m_chart(child) {}

LegendDot::LegendDot(QColor color, const QString& label, QWidget* parent)
    : QWidget(parent), m_color(color), m_label(label) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Rounding up keeps the end of the text visible: an advance of 40.3 gives 56.3 and so a width of
// 57. The dot, gap and font size are repeated in paintEvent, so a change has to be made in both
// methods.
QSize LegendDot::sizeHint() const {
    const QFontMetricsF metrics(AppTheme::uiFont(11));
    return QSize(static_cast<int>(std::ceil(10 + 6 + metrics.horizontalAdvance(m_label))),
                 static_cast<int>(std::ceil(std::max<qreal>(10, metrics.height()))));
}

void LegendDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal middle = height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(0, middle - 5, 10, 10));
    const QFont font = AppTheme::uiFont(11);
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(argb(chart_color::muted));
    // drawText takes a baseline, so the offset centres ascent plus descent on the middle. With a
    // height of 20, ascent 10 and descent 4, the baseline is 10 + 3 = 13 and the text spans 3 to
    // 17.
    painter.drawText(QPointF(16, middle + (metrics.ascent() - metrics.descent()) / 2), m_label);
}

// ---- trend charts ---------------------------------------------------------------

RetryTrendChart::RetryTrendChart(QWidget* parent) : LineChart(text::noTrend, parent) {}

// Places point i at x = i, so 7 points without a marker span 0 to 6. Both series share one y axis,
// whose top comes from the largest count of either kind. Tooltips are pushed in step with the
// values because the hover code looks them up by the same index.
LineChartSpec RetryTrendChart::spec(const QList<RetryTrendPoint>& points,
                                    std::optional<double> nowPosition) {
    LineChartSpec spec;
    LineSeries retries{{}, color(chart_color::orange), color(chart_color::orange, 0.12), {}};
    LineSeries tasks{{}, color(chart_color::amber), color(chart_color::amber, 0.10), {}};
    QStringList days;
    double largest = 0;
    for (const RetryTrendPoint& point : points) {
        retries.values.push_back(static_cast<double>(point.retries));
        tasks.values.push_back(static_cast<double>(point.tasks));
        retries.tooltips.push_back(text::retries + number(point.retries) + QLatin1Char('\n') +
                                   point.day);
        tasks.tooltips.push_back(text::tasks + number(point.tasks) + QLatin1Char('\n') + point.day);
        largest = std::max(
            {largest, static_cast<double>(point.retries), static_cast<double>(point.tasks)});
        days.push_back(point.day);
    }
    spec.series = {std::move(retries), std::move(tasks)};
    spec.yMax = axisMaxWithHeadroom(largest);
    const auto n = static_cast<double>(points.size());
    spec.xMax = std::max(0.0, n - 1);
    // The page puts "now" past the last point; the range runs to n then, so
    // the marker stays on the plot.
    if (nowPosition && std::isfinite(*nowPosition)) {
        // For 7 points and a position of 6.4 the range becomes 0 to 7; a position of 8.2 stretches
        // it to 8.2. A position below 0 is drawn at 0, and NaN or infinity counts as no marker, as
        // it would spoil the range.
        spec.marker = MarkerLine{std::max(0.0, *nowPosition), 4, text::now};
        spec.xMax = std::max(n, spec.marker->x);
    }
    spec.reserved = {36, 28};
    spec.bottom = dayLabels(days, true);
    return spec;
}

void RetryTrendChart::setData(const QList<RetryTrendPoint>& points,
                              std::optional<double> nowPosition) {
    setSpec(points.isEmpty() ? std::nullopt : std::optional(spec(points, nowPosition)));
}

DailyCompletionTrendChart::DailyCompletionTrendChart(QWidget* parent)
    : BarChart(text::noDaily, parent) {}

// Stacks by running totals: the second segment starts where the first ends, so 5 completed and 2
// abandoned give green 0 to 5 and red 5 to 7. The axis follows the total of 7, not the single
// counts.
BarChartSpec DailyCompletionTrendChart::spec(const QList<DailyCompletion>& days) {
    BarChartSpec spec;
    spec.rodWidth = 16;
    spec.reserved = {32, 32};
    QStringList dayTexts;
    double largest = 0;
    for (const DailyCompletion& day : days) {
        const double completed = nonNegative(day.completed);
        const double total = completed + nonNegative(day.abandoned);
        BarRod rod;
        rod.segments = {{0, completed, color(chart_color::green)},
                        {completed, total, color(chart_color::red)}};
        rod.tooltip = day.day + text::completed + number(day.completed) + text::abandoned +
                      number(day.abandoned);
        spec.groups.push_back({{std::move(rod)}});
        largest = std::max(largest, total);
        dayTexts.push_back(day.day);
    }
    spec.yMax = axisMaxWithHeadroom(largest);
    spec.bottom = dayLabels(dayTexts, false);
    return spec;
}

void DailyCompletionTrendChart::setData(const QList<DailyCompletion>& days) {
    setSpec(days.isEmpty() ? std::nullopt : std::optional(spec(days)));
}

HourlyActivityChart::HourlyActivityChart(QWidget* parent) : BarChart(text::noEvents, parent) {}

// Draws 24 bars from hourlyCounts, whatever hours the input lists, so that the bar index equals
// the hour of the day. That equality lets the marker use the hour directly as its x position.
BarChartSpec HourlyActivityChart::spec(const QList<HourlyActivity>& hours, int currentHour) {
    const auto counts = hourlyCounts(hours);
    BarChartSpec spec;
    spec.rodWidth = 10;
    spec.radius = 2;
    spec.reserved = {32, 28};
    spec.bottom.interval = 3;
    double largest = 0;
    for (int hour = 0; hour < 24; ++hour) {
        const qint64 count = counts[static_cast<size_t>(hour)];
        spec.groups.push_back(
            {{singleRod(nonNegative(count), color(chart_color::amber, 0.85),
                        hourLabel(hour) + QLatin1Char('\n') + number(count) + text::events)}});
        spec.bottom.texts.push_back(hourLabel(hour));
        largest = std::max(largest, nonNegative(count));
    }
    spec.yMax = axisMaxWithHeadroom(largest);
    // An hour outside the day is pulled to the nearest end, for example 24 to 23, so the marker
    // stays on a bar.
    spec.marker = MarkerLine{static_cast<double>(std::clamp(currentHour, 0, 23)), 3, text::now};
    return spec;
}

void HourlyActivityChart::setData(const QList<HourlyActivity>& hours, int currentHour) {
    setSpec(hours.isEmpty() ? std::nullopt : std::optional(spec(hours, currentHour)));
}

// ---- breakdown charts -----------------------------------------------------------

ToolUsageChart::ToolUsageChart(QWidget* parent) : BarChart(text::noTools, parent) {}

BarChartSpec ToolUsageChart::spec(const QList<ToolStat>& tools) {
    std::vector<Item> items;
    for (qsizetype i = 0; i < shown(tools, 6); ++i) {
        const ToolStat& tool = tools[i];
        items.push_back({tool.sourceTool, nonNegative(tool.count), color(chart_color::amber),
                         tool.sourceTool + QLatin1Char('\n') + number(tool.count)});
    }
    return singleSeries(items, {18, {32, 40}, 8});
}

void ToolUsageChart::setData(const QList<ToolStat>& tools) {
    setSpec(tools.isEmpty() ? std::nullopt : std::optional(spec(tools)));
}

EventTypeChart::EventTypeChart(QWidget* parent) : BarChart(text::noEventTypes, parent) {}

// The colour is looked up from the type name, not from its position, so a type that moves up or
// down the list keeps it.
BarChartSpec EventTypeChart::spec(const QList<EventTypeStat>& types) {
    std::vector<Item> items;
    for (qsizetype i = 0; i < shown(types, 8); ++i) {
        const EventTypeStat& type = types[i];
        items.push_back({type.eventType, nonNegative(type.count),
                         argb(eventTypeColor(type.eventType)),
                         type.eventType + QLatin1Char('\n') + number(type.count)});
    }
    return singleSeries(items, {16, {32, 42}, 10});
}

void EventTypeChart::setData(const QList<EventTypeStat>& types) {
    setSpec(types.isEmpty() ? std::nullopt : std::optional(spec(types)));
}

TokenUsageChart::TokenUsageChart(QWidget* parent) : BarChart(text::noTokens, parent) {}

// Stacks like the daily chart: 1200 input and 300 output tokens give blue 0 to 1200 and amber 1200
// to 1500. Counts are turned into doubles before they are added, so very large totals lose
// precision rather than overflow qint64.
BarChartSpec TokenUsageChart::spec(const QList<ModelStat>& models) {
    BarChartSpec spec;
    spec.rodWidth = 20;
    spec.reserved = {40, 40};
    spec.leftFormat = AxisFormat::tokens;
    double largest = 0;
    for (qsizetype i = 0; i < shown(models, 6); ++i) {
        const ModelStat& model = models[i];
        const double input = nonNegative(model.inputTokens);
        const double total = input + nonNegative(model.outputTokens);
        BarRod rod;
        rod.segments = {{0, input, color(chart_color::blue)},
                        {input, total, color(chart_color::amber)}};
        rod.tooltip = model.model + text::input + number(model.inputTokens) + text::output +
                      number(model.outputTokens);
        spec.groups.push_back({{std::move(rod)}});
        spec.bottom.texts.push_back(cutLabel(model.model, 10));
        largest = std::max(largest, total);
    }
    spec.yMax = axisMaxWithHeadroom(largest);
    return spec;
}

void TokenUsageChart::setData(const QList<ModelStat>& models) {
    setSpec(models.isEmpty() ? std::nullopt : std::optional(spec(models)));
}

AgentComparisonChart::AgentComparisonChart(QWidget* parent) : BarChart(text::noAgents, parent) {}

// Makes one group of three rods per agent, in the order tasks, retries, tokens. The largest rod
// among the shown agents sets the axis: with 12 tasks, 3 retries and 40000 tokens, that is 40000.
BarChartSpec AgentComparisonChart::spec(const QList<AgentSummary>& agents) {
    BarChartSpec spec;
    spec.rodWidth = 6;
    spec.rodSpace = 2;
    spec.radius = 2;
    spec.reserved = {36, 40};
    spec.tooltip = BarTooltipKind::fallback;
    double largest = 0;
    for (qsizetype i = 0; i < shown(agents, 6); ++i) {
        const AgentSummary& agent = agents[i];
        const double values[] = {nonNegative(agent.taskCount), nonNegative(agent.retryCount),
                                 nonNegative(agent.inputTokens) + nonNegative(agent.outputTokens)};
        // Paired with values by index; a fourth measure needs an entry in both arrays and a higher
        // loop bound.
        const quint32 colors[] = {chart_color::amber, chart_color::orange, chart_color::pink};
        BarGroup group;
        for (int r = 0; r < 3; ++r) {
            group.rods.push_back(singleRod(values[r], color(colors[r])));
            largest = std::max(largest, values[r]);
        }
        spec.groups.push_back(std::move(group));
        spec.bottom.texts.push_back(cutLabel(agent.agentName, 8));
    }
    spec.yMax = axisMaxWithHeadroom(largest, 1.2);
    return spec;
}

void AgentComparisonChart::setData(const QList<AgentSummary>& agents) {
    setSpec(agents.isEmpty() ? std::nullopt : std::optional(spec(agents)));
}

RepoActivityChart::RepoActivityChart(QWidget* parent) : BarChart(text::noRepos, parent) {}

BarChartSpec RepoActivityChart::spec(const QList<RepoStat>& repos) {
    std::vector<Item> items;
    for (qsizetype i = 0; i < shown(repos, 8); ++i)
        items.push_back(
            {repos[i].repoName, nonNegative(repos[i].taskCount), color(chart_color::amber), {}});
    return singleSeries(items,
                        {16, {32, 50}, 10, AxisFormat::wholeNumber, BarTooltipKind::fallback});
}

void RepoActivityChart::setData(const QList<RepoStat>& repos) {
    setSpec(repos.isEmpty() ? std::nullopt : std::optional(spec(repos)));
}

TaskDurationHistogram::TaskDurationHistogram(QWidget* parent)
    : BarChart(text::noDurations, parent) {}

// Buckets must arrive in the order they should appear, since bars follow the list as it is and
// nothing here sorts them. The 0 in the style is labelChars, which makes singleSeries use the full
// name.
BarChartSpec TaskDurationHistogram::spec(const QList<DurationBucket>& buckets) {
    std::vector<Item> items;
    for (const DurationBucket& bucket : buckets)
        items.push_back({bucket.bucket, nonNegative(bucket.count), color(chart_color::teal),
                         bucket.bucket + QLatin1Char('\n') + number(bucket.count)});
    return singleSeries(items, {20, {32, 40}, 0});
}

void TaskDurationHistogram::setData(const QList<DurationBucket>& buckets) {
    setSpec(buckets.isEmpty() ? std::nullopt : std::optional(spec(buckets)));
}

ModelRetryChart::ModelRetryChart(QWidget* parent) : BarChart(text::noModels, parent) {}

// Works on fractions: a rate of 0.25 draws a bar of 0.25, reads 25.0% in the tooltip and, if it is
// the largest, leads to an axis top of 0.25 × 1.2 = 0.3.
BarChartSpec ModelRetryChart::spec(const QList<ModelRetryStat>& models) {
    std::vector<Item> items;
    // The axis follows the rates as received; only the bars are clamped.
    std::optional<double> largest;
    for (qsizetype i = 0; i < shown(models, 8); ++i) {
        const ModelRetryStat& model = models[i];
        // NaN counts as 0, since it would pass through std::clamp unchanged and make the
        // comparisons for the axis unreliable.
        const double rate = std::isnan(model.retryRate) ? 0 : model.retryRate;
        const double value = std::clamp(rate, 0.0, 100.0);
        items.push_back(
            {model.model, value, color(chart_color::orange),
             model.model + QLatin1Char('\n') + toFixed(value * 100, 1) + QLatin1Char('%')});
        largest = std::max(largest.value_or(rate), rate);
    }
    const double top = largest.value_or(0) * 1.2;
    // A largest rate of 0 or less gives a top of 1, which is 100 %. A largest rate of 0.02 would
    // give 0.024 and is raised to 0.1, so tiny rates do not fill the chart; the upper bound of 999
    // keeps an infinite rate from making the axis infinite.
    const double yMax = top > 0 ? std::clamp(top, 0.1, 999.0) : 1.0;
    return singleSeries(items, {16, {32, 40}, 12, AxisFormat::percent}, yMax);
}

void ModelRetryChart::setData(const QList<ModelRetryStat>& models) {
    setSpec(models.isEmpty() ? std::nullopt : std::optional(spec(models)));
}

TaskStatusChart::TaskStatusChart(QWidget* parent) : PieChart(text::noTasks, parent) {}

// Returns three sections in a fixed order, zeros included. Negatives count as 0 for the ring, and
// the label puts the received count on a second line, as in "Done" above "12".
PieChartSpec TaskStatusChart::spec(qint64 active, qint64 completed, qint64 abandoned) {
    PieChartSpec spec;
    spec.sections = {
        {nonNegative(active), color(chart_color::orange), text::active + number(active),
         color(chart_color::tooltipText)},
        {nonNegative(completed), color(chart_color::green), text::done + number(completed),
         color(chart_color::tooltipText)},
        {nonNegative(abandoned), color(chart_color::red), text::aband + number(abandoned),
         color(chart_color::lightText)},
    };
    return spec;
}

void TaskStatusChart::setData(qint64 active, qint64 completed, qint64 abandoned) {
    // Only counts above 0 make sections; with none there is nothing to draw.
    const bool any = active > 0 || completed > 0 || abandoned > 0;
    setSpec(any ? std::optional(spec(active, completed, abandoned)) : std::nullopt);
}

} // namespace quorvane
