#pragma once

// The dashboard's chart cards and its eleven charts. Every chart is a widget
// that lives as long as the page: the page calls its setter on every rebuild
// (every live refresh), and the chart animates over 150 ms only when what it
// plots has changed. An empty input shows the chart's empty-state text in
// place of the plot.

#include "models/dashboard.h"
#include "widgets/charts/bar_chart.h"
#include "widgets/charts/line_chart.h"
#include "widgets/charts/pie_chart.h"
#include "widgets/cursor_shell.h"

#include <QList>
#include <QWidget>

#include <optional>
#include <vector>

namespace quorvane {

// The frame of one dashboard chart: a CursorPanel with `title`, the legend
// items in its header and `child` in a box of exactly `height` units,
// whatever the child draws.
class ChartCard : public CursorPanel {
public:
    ChartCard(const QString& title, QWidget* child, qreal height, std::vector<QWidget*> legend = {},
              QWidget* parent = nullptr);
    QWidget* chart() const { return m_chart; }

private:
    QWidget* m_chart;
};

// One legend entry: a 10-unit dot in `color`, 6 units, `label` in muted grey
// size 11. As wide as its content.
class LegendDot : public QWidget {
public:
    LegendDot(QColor color, const QString& label, QWidget* parent = nullptr);
    QColor color() const { return m_color; }
    QString label() const { return m_label; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
    QString m_label;
};

// ---- trend charts ----------------------------------------------------------------

// Retries (orange) and tasks (amber) per day as two curved filled lines.
// `nowPosition`: the dashed "now" marker, normally (points − 1) + the minute
// fraction; none hides it.
class RetryTrendChart : public LineChart {
public:
    explicit RetryTrendChart(QWidget* parent = nullptr);
    void setData(const QList<RetryTrendPoint>& points, std::optional<double> nowPosition);
    static LineChartSpec spec(const QList<RetryTrendPoint>& points,
                              std::optional<double> nowPosition);
};

// Completed (green) under abandoned (red) per day, as stacked bars.
class DailyCompletionTrendChart : public BarChart {
public:
    explicit DailyCompletionTrendChart(QWidget* parent = nullptr);
    void setData(const QList<DailyCompletion>& days);
    static BarChartSpec spec(const QList<DailyCompletion>& days);
};

// Events per hour of the day: always 24 bars once there is any entry, and the
// "now" marker on `currentHour` (0 … 23).
class HourlyActivityChart : public BarChart {
public:
    explicit HourlyActivityChart(QWidget* parent = nullptr);
    void setData(const QList<HourlyActivity>& hours, int currentHour);
    static BarChartSpec spec(const QList<HourlyActivity>& hours, int currentHour);
};

// ---- breakdown charts ------------------------------------------------------------

// Tasks per source tool: the first 6 tools.
class ToolUsageChart : public BarChart {
public:
    explicit ToolUsageChart(QWidget* parent = nullptr);
    void setData(const QList<ToolStat>& tools);
    static BarChartSpec spec(const QList<ToolStat>& tools);
};

// Events per type, coloured by type: the first 8 types.
class EventTypeChart : public BarChart {
public:
    explicit EventTypeChart(QWidget* parent = nullptr);
    void setData(const QList<EventTypeStat>& types);
    static BarChartSpec spec(const QList<EventTypeStat>& types);
};

// Input (blue) under output (amber) tokens of the first 6 models.
class TokenUsageChart : public BarChart {
public:
    explicit TokenUsageChart(QWidget* parent = nullptr);
    void setData(const QList<ModelStat>& models);
    static BarChartSpec spec(const QList<ModelStat>& models);
};

// Tasks, retries and tokens side by side for the first 6 agents, on one axis.
class AgentComparisonChart : public BarChart {
public:
    explicit AgentComparisonChart(QWidget* parent = nullptr);
    void setData(const QList<AgentSummary>& agents);
    static BarChartSpec spec(const QList<AgentSummary>& agents);
};

// Tasks per repository: the first 8 repositories.
class RepoActivityChart : public BarChart {
public:
    explicit RepoActivityChart(QWidget* parent = nullptr);
    void setData(const QList<RepoStat>& repos);
    static BarChartSpec spec(const QList<RepoStat>& repos);
};

// Completed tasks per duration bucket: every bucket, labels never cut.
class TaskDurationHistogram : public BarChart {
public:
    explicit TaskDurationHistogram(QWidget* parent = nullptr);
    void setData(const QList<DurationBucket>& buckets);
    static BarChartSpec spec(const QList<DurationBucket>& buckets);
};

// Retry rate (a fraction of one) of the first 8 models, on a percent axis.
class ModelRetryChart : public BarChart {
public:
    explicit ModelRetryChart(QWidget* parent = nullptr);
    void setData(const QList<ModelRetryStat>& models);
    static BarChartSpec spec(const QList<ModelRetryStat>& models);
};

// Active, completed and abandoned tasks as a ring.
class TaskStatusChart : public PieChart {
public:
    explicit TaskStatusChart(QWidget* parent = nullptr);
    void setData(qint64 active, qint64 completed, qint64 abandoned);
    static PieChartSpec spec(qint64 active, qint64 completed, qint64 abandoned);
};

} // namespace quorvane
