#include "screens/dashboard_screen.h"

#include "models/dashboard_view.h"
#include "screens/dashboard_rows.h"
#include "utils/formatters.h"
#include "widgets/common_widgets.h"
#include "widgets/cursor_shell.h"
#include "widgets/flow_layout.h"

#include "utils/chart_utils.h"
#include "widgets/charts/dashboard_charts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvane {

using namespace dashboard;

namespace {

Q_LOGGING_CATEGORY(lcDashboard, "quorvane.dashboard", QtWarningMsg)

namespace text {
const auto overview = QStringLiteral("Overview");
const auto overviewSubtitle =
    QStringLiteral("Tasks, retries, and completion for the selected range");
const auto cost = QStringLiteral("Cost");
const auto costSubtitle = QStringLiteral("Estimated spend from token usage, by model rates");
const auto attention = QStringLiteral("Needs attention");
const auto attentionSubtitle = QStringLiteral("Highest retry counts right now");
const auto trends = QStringLiteral("Trends");
const auto trendsSubtitle = QStringLiteral("Fixed comparisons, independent of the selected range");
const auto liveCharts = QStringLiteral("Live Charts");
const auto retryTrend = QStringLiteral("Retries & tasks over time");
const auto toolUsage = QStringLiteral("Tasks by source tool");
const auto taskStatus = QStringLiteral("Task status");
const auto eventTypes = QStringLiteral("Agentic event types");
const auto tokenUsage = QStringLiteral("Token usage by model");
const auto hourly = QStringLiteral("Events by hour of day");
const auto dailyCompletion = QStringLiteral("Daily completion rate");
const auto bySourceTool = QStringLiteral("By source tool");
const auto llmModels = QStringLiteral("LLM models");
const auto localModels = QStringLiteral("Local LLMs");
const auto taskDuration = QStringLiteral("Task duration");
const auto modelRetryRates = QStringLiteral("Model retry rates");
const auto agentComparison = QStringLiteral("Agent comparison");
const auto repoActivity = QStringLiteral("Repo activity");
const auto agentHealth = QStringLiteral("Agent health");
const auto noTasks = QStringLiteral("No tasks yet");
const auto any = QStringLiteral("(any)");
const auto range = QStringLiteral("Range: ");
const auto tool = QStringLiteral("Tool: ");
const auto model = QStringLiteral("Model: ");
const auto agent = QStringLiteral("Agent: ");
const auto spend = QStringLiteral("Est. spend");
const auto budgetUsed = QStringLiteral("Budget used");
const auto costPerTask = QStringLiteral("Cost / task");
const auto costPerMillion = QStringLiteral("Cost / 1M tok");
const auto topModel = QStringLiteral("Top model");
const auto retries = QStringLiteral("Retries");
const auto tasks = QStringLiteral("Tasks");
const auto completed = QStringLiteral("Completed");
const auto abandoned = QStringLiteral("Abandoned");
const auto input = QStringLiteral("Input");
const auto output = QStringLiteral("Output");
const auto totalTokens = QStringLiteral("total tok: ");
} // namespace text

constexpr int kRefreshMs = 15000;
constexpr int kCardWidth = 180;
constexpr qsizetype kAttentionRows = 5;
constexpr qsizetype kToolRows = 6;

// The ten Overview cards: label, figure and its previous-period value.
enum class Figure { number, percent, twoDecimals };
struct OverviewCard {
    QString label;
    double (*value)(const AgenticDashboard&);
    double (*previous)(const AgenticDashboard&);
    Figure figure;
    bool highlight;
};

double n(qint64 v) {
    return static_cast<double>(v);
}

const std::vector<OverviewCard>& overviewSpecs() {
    using D = AgenticDashboard;
    static const std::vector<OverviewCard> cards{
        {QStringLiteral("Tasks"), [](const D& d) { return n(d.taskCount); },
         [](const D& d) { return n(d.prevTaskCount); }, Figure::number, false},
        {QStringLiteral("Retries"), [](const D& d) { return n(d.totalRetries); },
         [](const D& d) { return n(d.prevTotalRetries); }, Figure::number, false},
        {QStringLiteral("Retry rate"), [](const D& d) { return d.retryRate; },
         [](const D& d) { return d.prevRetryRate; }, Figure::percent, true},
        {QStringLiteral("Avg retries"), [](const D& d) { return d.avgRetries; },
         [](const D& d) { return d.prevAvgRetries; }, Figure::twoDecimals, false},
        {QStringLiteral("Active"), [](const D& d) { return n(d.activeCount); },
         [](const D& d) { return n(d.prevActiveCount); }, Figure::number, false},
        {QStringLiteral("Completed"), [](const D& d) { return n(d.completedCount); },
         [](const D& d) { return n(d.prevCompletedCount); }, Figure::number, false},
        {QStringLiteral("Abandoned"), [](const D& d) { return n(d.abandonedCount); },
         [](const D& d) { return n(d.prevAbandonedCount); }, Figure::number, false},
        {QStringLiteral("Tokens in"), [](const D& d) { return n(d.inputTokens); },
         [](const D& d) { return n(d.prevInputTokens); }, Figure::number, false},
        {QStringLiteral("Tokens out"), [](const D& d) { return n(d.outputTokens); },
         [](const D& d) { return n(d.prevOutputTokens); }, Figure::number, false},
        {QStringLiteral("Agents"), [](const D& d) { return n(d.agentCount); },
         [](const D& d) { return n(d.prevAgentCount); }, Figure::number, false},
    };
    return cards;
}

QString percentOneDecimal(double x) {
    return toFixed(x * 100, 1) + QLatin1Char('%');
}

QString percentWhole(double x) {
    return toFixed(x * 100, 0) + QLatin1Char('%');
}

QString usd(double x) {
    return fmtUsd(x);
}

LiveKpiCard::Props labelled(const QString& label) {
    LiveKpiCard::Props props;
    props.label = label;
    return props;
}

CursorPanel::Options subtitled(const QString& subtitle) {
    CursorPanel::Options options;
    options.subtitle = subtitle;
    return options;
}

// A section with its own top gap, so hiding it hides the gap too.
QWidget* spaced(QWidget* child, int top) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, top, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(child);
    return holder;
}

QWidget* column(QVBoxLayout** layout, int spacing = 0) {
    auto* body = new QWidget;
    *layout = new QVBoxLayout(body);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return body;
}

// Two views of equal width side by side, aligned at the top.
QHBoxLayout* pair(QWidget* left, QWidget* right, int gap) {
    auto* row = new QHBoxLayout;
    row->setSpacing(gap);
    row->addWidget(left, 1, Qt::AlignTop);
    row->addWidget(right, 1, Qt::AlignTop);
    return row;
}

QWidget* cardRow(std::vector<QWidget*> cards) {
    auto* body = new QWidget;
    auto* flow = new FlowLayout(8, 8, body);
    for (QWidget* card : cards) {
        card->setFixedWidth(kCardWidth);
        flow->addWidget(card);
    }
    return body;
}

LiveKpiCard* cardOf(const LiveCardSlot* slot) {
    return slot ? slot->card() : nullptr;
}

} // namespace

// ---- charts -----------------------------------------------------------------------

namespace dashboard {

// The eleven charts; each is told its data on every reply and animates only
// when what it plots changed.
struct Charts {
    RetryTrendChart* retry = new RetryTrendChart;
    ToolUsageChart* tools = new ToolUsageChart;
    TaskStatusChart* status = new TaskStatusChart;
    EventTypeChart* events = new EventTypeChart;
    TokenUsageChart* tokens = new TokenUsageChart;
    HourlyActivityChart* hourly = new HourlyActivityChart;
    DailyCompletionTrendChart* daily = new DailyCompletionTrendChart;
    TaskDurationHistogram* duration = new TaskDurationHistogram;
    ModelRetryChart* modelRetry = new ModelRetryChart;
    AgentComparisonChart* agents = new AgentComparisonChart;
    RepoActivityChart* repos = new RepoActivityChart;
};

} // namespace dashboard

namespace {

QWidget* card(const QString& title, QWidget* chart, qreal height,
              std::vector<QWidget*> legend = {}) {
    return new ChartCard(title, chart, height, std::move(legend));
}
QWidget* legendDot(quint32 colour, const QString& label) {
    return new LegendDot(argb(colour), label);
}

} // namespace

// ---- DashboardScreen --------------------------------------------------------------

DashboardScreen::DashboardScreen(state::Container& container, OpenTask onOpenTask, QWidget* parent)
    : QWidget(parent), m_container(container), m_watcher(container, [this] { rebuild(); }),
      m_onOpenTask(std::move(onOpenTask)), m_lastRefresh(QDateTime::currentDateTime()),
      m_currentHour(m_lastRefresh.time().hour()) {
    m_stack = new QStackedLayout(this);
    m_loading = centredSpinner();
    m_error = new LoadingError;
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_error);
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { refreshTick(); });
    _startTimer();
    rebuild();
}

DashboardScreen::~DashboardScreen() = default;

DashboardScreen::View DashboardScreen::view() const {
    QWidget* current = m_stack->currentWidget();
    if (current == m_error)
        return View::error;
    return current == m_loading ? View::loading : View::content;
}

void DashboardScreen::_startTimer() {
    m_timer->stop();
    m_timer->start(kRefreshMs);
}

void DashboardScreen::refreshTick() {
    m_lastRefresh = QDateTime::currentDateTime();
    m_currentHour = m_lastRefresh.time().hour();
    m_minuteFraction = minuteFraction(QDateTime::currentMSecsSinceEpoch());
    updateClockLabels();
    if (m_shown)
        updateCharts(*m_shown);
    // The cell fetches again (with a start time from the new now) while the
    // page keeps showing what it has.
    m_container.invalidate(dashboardProvider(m_container.read(dashboardFiltersProvider)));
}

void DashboardScreen::retry() {
    m_container.invalidate(backendReadyProvider);
    m_container.invalidate(dashboardProvider(m_container.read(dashboardFiltersProvider)));
}

void DashboardScreen::storeFilters(DashboardFilters filters) {
    m_container.setState(dashboardFiltersProvider,
                         FiltersKey(std::make_shared<const DashboardFilters>(std::move(filters))));
    m_container.setState(tasksPageProvider, 0);
}

void DashboardScreen::_cycleTool(int step) {
    const FiltersKey f = m_container.read(dashboardFiltersProvider);
    storeFilters(stepTool(*f, m_shown ? m_shown->availableTools : QStringList(), step));
}

void DashboardScreen::_cycleModel(int step) {
    const FiltersKey f = m_container.read(dashboardFiltersProvider);
    storeFilters(stepModel(*f, m_shown ? m_shown->availableModels : QStringList(), step));
}

void DashboardScreen::_cycleAgent(int step) {
    const FiltersKey f = m_container.read(dashboardFiltersProvider);
    storeFilters(stepAgent(*f, m_shown ? m_shown->availableAgents : QList<AgentRef>(), step));
}

void DashboardScreen::_cycleRange(int step) {
    storeFilters(stepRange(*m_container.read(dashboardFiltersProvider), step));
}

void DashboardScreen::rebuild() {
    m_watcher.clear();
    const FiltersKey filters = m_watcher.watch(dashboardFiltersProvider);
    m_filters = filters;
    const auto snapshot = m_watcher.watch(dashboardProvider(filters));
    m_refreshing = false;
    // Until the first readiness check ends, a failed fetch only means that the
    // backend is still starting: the fetch is repeated when the check ends.
    const bool starting = m_watcher.watch(backendReadyProvider).isFirstLoad();
    // An error stays on screen while the next fetch runs, like data does.
    if (!starting && (snapshot.isError() || (snapshot.isLoading() && snapshot.hasError()))) {
        m_error->setError(snapshot.errorText(), [this] { retry(); });
        m_stack->setCurrentWidget(m_error);
        return;
    }
    const auto& value = snapshot.valueOrNone();
    if (!value) {
        m_stack->setCurrentWidget(m_loading);
        return;
    }
    m_refreshing = snapshot.isLoading();
    showDashboard(*value, *filters);
    m_stack->setCurrentWidget(m_scroll);
}

void DashboardScreen::buildContent() {
    // The page is built in place, top down: a widget given a new parent
    // passes its palette, font and style to its whole subtree again, so a
    // finished page moved into the scroll area, and that into the stack,
    // would pay twice.
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stack->addWidget(m_scroll);
    auto* page = new QWidget;
    m_scroll->setWidget(page);
    AppTheme::makeTransparent(m_scroll);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(0);

    // Filter bar.
    auto* bar = new QWidget;
    auto* flow = new FlowLayout(8, 8, bar);
    const std::array<void (DashboardScreen::*)(int), 4> steps{
        &DashboardScreen::_cycleRange, &DashboardScreen::_cycleTool, &DashboardScreen::_cycleModel,
        &DashboardScreen::_cycleAgent};
    for (size_t i = 0; i < m_chips.size(); ++i) {
        m_chips[i] = new FilterChip;
        m_chips[i]->onStep = [this, step = steps[i]](int direction) { (this->*step)(direction); };
        flow->addWidget(m_chips[i]);
    }
    layout->addWidget(bar);

    // Overview and Cost cards.
    std::vector<QWidget*> cards;
    for (size_t i = 0; i < overviewSpecs().size(); ++i) {
        m_overview.push_back(new LiveCardSlot(kCardWidth));
        cards.push_back(m_overview.back());
    }
    layout->addWidget(spaced(
        new CursorPanel(text::overview, cardRow(cards), subtitled(text::overviewSubtitle)), 12));
    m_spend = new LiveCardSlot(kCardWidth);
    m_budget = new LiveCardSlot(kCardWidth);
    m_costPerTask = new LiveCardSlot(kCardWidth);
    m_costPerMillion = new LiveCardSlot(kCardWidth);
    m_topModel = new KpiCard(text::topModel, QString());
    layout->addWidget(spaced(
        new CursorPanel(text::cost,
                        cardRow({m_spend, m_budget, m_costPerTask, m_costPerMillion, m_topModel}),
                        subtitled(text::costSubtitle)),
        12));

    // Needs attention and Trends.
    QVBoxLayout* rows = nullptr;
    QWidget* body = column(&rows);
    m_attentionRows = std::make_unique<RowPool<TopRetryTaskRow>>(rows);
    m_attentionSection =
        spaced(new CursorPanel(text::attention, body, subtitled(text::attentionSubtitle)), 12);
    layout->addWidget(m_attentionSection);
    body = column(&rows);
    m_trendRows = std::make_unique<RowPool<PeriodComparisonRow>>(rows);
    m_trendsSection =
        spaced(new CursorPanel(text::trends, body, subtitled(text::trendsSubtitle)), 12);
    layout->addWidget(m_trendsSection);

    layout->addSpacing(24);
    layout->addWidget(buildLiveCharts());
    layout->addStretch(1);
    m_scroll->viewport()->installEventFilter(this);
}

bool DashboardScreen::eventFilter(QObject* watched, QEvent* event) {
    if (!m_paintedData && m_scroll && watched == m_scroll->viewport() &&
        event->type() == QEvent::Paint) {
        m_paintedData = true;
        m_scroll->viewport()->removeEventFilter(this);
        // Written once the whole frame is painted and shown; start-up
        // measurements wait for this line.
        QMetaObject::invokeMethod(
            this, [] { qCInfo(lcDashboard) << "first data painted"; }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

QWidget* DashboardScreen::buildLiveCharts() {
    m_charts = std::make_unique<Charts>();
    Charts& c = *m_charts;
    // The retry trend with its legend centred below.
    QVBoxLayout* trendColumn = nullptr;
    QWidget* trend = column(&trendColumn);
    trendColumn->addWidget(c.retry, 1);
    trendColumn->addSpacing(8);
    auto* legend = new QHBoxLayout;
    legend->setSpacing(16);
    legend->addStretch();
    legend->addWidget(legendDot(palette::orange, text::retries));
    legend->addWidget(legendDot(palette::amber, text::tasks));
    legend->addStretch();
    trendColumn->addLayout(legend);
    QWidget* charts[] = {trend,   c.tools,    c.status,     c.events, c.tokens, c.hourly,
                         c.daily, c.duration, c.modelRetry, c.agents, c.repos};
    QVBoxLayout* body = nullptr;
    QWidget* panelBody = column(&body);
    body->addWidget(card(text::retryTrend, charts[0], 240));
    body->addSpacing(16);
    body->addLayout(
        pair(card(text::toolUsage, charts[1], 220), card(text::taskStatus, charts[2], 220), 16));
    body->addSpacing(16);
    body->addLayout(
        pair(card(text::eventTypes, charts[3], 220),
             card(text::tokenUsage, charts[4], 220,
                  {legendDot(0xFF5EB3E4, text::input), legendDot(palette::amber, text::output)}),
             16));
    body->addSpacing(16);
    body->addLayout(pair(card(text::hourly, charts[5], 220),
                         card(text::dailyCompletion, charts[6], 220,
                              {legendDot(palette::green, text::completed),
                               legendDot(palette::red, text::abandoned)}),
                         16));
    body->addSpacing(16);

    // By source tool and LLM models.
    QVBoxLayout* toolColumn = nullptr;
    QWidget* toolBody = column(&toolColumn);
    m_noTools = new ThemedLabel(text::noTasks, AppTheme::uiFont(12), argb(palette::caption));
    toolColumn->addWidget(m_noTools);
    m_toolRows = std::make_unique<RowPool<ToolCountRow>>(toolColumn);
    m_modelTable = new ModelTable;
    auto* tableScroll = m_modelScroll = new QScrollArea;
    tableScroll->setWidget(m_modelTable);
    tableScroll->setWidgetResizable(true);
    tableScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    AppTheme::makeTransparent(tableScroll);
    body->addLayout(pair(new CursorPanel(text::bySourceTool, toolBody),
                         new CursorPanel(text::llmModels, tableScroll), 12));

    // Local LLMs.
    QVBoxLayout* localColumn = nullptr;
    QWidget* localBody = column(&localColumn);
    auto* summary = new QWidget;
    auto* summaryFlow = new FlowLayout(16, 4, summary);
    m_localCount = new ThemedLabel(QString(), AppTheme::uiFont(11), argb(palette::green));
    m_localTokens = new ThemedLabel(QString(), AppTheme::uiFont(10), argb(palette::caption));
    summaryFlow->addWidget(m_localCount);
    summaryFlow->addWidget(m_localTokens);
    localColumn->addWidget(summary);
    localColumn->addSpacing(8);
    m_localRows = std::make_unique<RowPool<LocalModelRow>>(localColumn);
    m_localSection = spaced(new CursorPanel(text::localModels, localBody), 12);
    body->addWidget(m_localSection);

    body->addSpacing(16);
    body->addWidget(card(text::taskDuration, charts[7], 220));
    charts[8]->setFixedHeight(200);
    body->addWidget(spaced(new CursorPanel(text::modelRetryRates, charts[8]), 12));
    body->addSpacing(16);
    body->addLayout(pair(card(text::agentComparison, charts[9], 220),
                         card(text::repoActivity, charts[10], 220), 16));

    QVBoxLayout* healthColumn = nullptr;
    QWidget* healthBody = column(&healthColumn);
    m_healthRows = std::make_unique<RowPool<AgentHealthRow>>(healthColumn);
    m_healthSection = spaced(new CursorPanel(text::agentHealth, healthBody), 16);
    body->addWidget(m_healthSection);
    body->addSpacing(16);

    m_refreshed = new ThemedLabel(QString(), AppTheme::uiFont(9), argb(palette::caption));
    updateClockLabels();
    return new CursorPanel(text::liveCharts, panelBody, {std::nullopt, {}, {m_refreshed}});
}

void DashboardScreen::showDashboard(const AgenticDashboard& d, const DashboardFilters& f) {
    if (!m_scroll)
        buildContent();
    m_shown = d;

    // Filter bar.
    const int tool = toolIndex(f, d.availableTools);
    const int model = modelIndex(f, d.availableModels);
    const int agent = agentIndex(f, d.availableAgents);
    m_chips[0]->setText(text::range + rangeText(f.range));
    m_chips[1]->setText(text::tool + (tool == 0 ? text::any : d.availableTools[tool - 1]));
    m_chips[2]->setText(text::model + (model == 0 ? text::any : d.availableModels[model - 1]));
    m_chips[3]->setText(text::agent + (agent == 0 ? text::any : d.availableAgents[agent - 1].name));

    // Cards.
    const bool comparisons = showsComparisons(f.range);
    const QString deltaLabel = comparisonLabel(f.range);
    const auto live = [&](const QString& label, double value, double previous) {
        LiveKpiCard::Props props;
        props.label = label;
        props.value = value;
        if (comparisons)
            props.previous = previous;
        props.deltaLabel = deltaLabel;
        props.live = true;
        props.refreshing = m_refreshing;
        return props;
    };
    const auto& specs = overviewSpecs();
    for (size_t i = 0; i < specs.size(); ++i) {
        const OverviewCard& spec = specs[i];
        LiveKpiCard::Props props = live(spec.label, spec.value(d), spec.previous(d));
        props.highlight = spec.highlight;
        if (spec.figure == Figure::percent)
            props.format = percentOneDecimal;
        else if (spec.figure == Figure::twoDecimals)
            props.decimals = 2;
        m_overview[i]->show(std::move(props));
    }

    LiveKpiCard::Props spend = live(text::spend, d.estimatedCostUsd, d.prevEstimatedCostUsd);
    spend.format = usd;
    spend.highlight = true;
    m_spend->show(std::move(spend));

    // The budget card comes and goes with the budget; each time it comes it
    // is a new card.
    if (!d.budgetUsd || !d.budgetUsedFraction) {
        m_budget->clear();
    } else {
        const QColor colour = argb(budgetColor(*d.budgetUsedFraction));
        LiveKpiCard::Props props = labelled(text::budgetUsed);
        props.value = *d.budgetUsedFraction;
        props.format = percentWhole;
        props.valueColor = colour;
        props.borderColor = colour;
        props.footnote = budgetFootnote(*d.budgetUsd);
        m_budget->show(std::move(props));
    }

    LiveKpiCard::Props perTask =
        live(text::costPerTask, costPerTask(d.estimatedCostUsd, d.taskCount),
             costPerTask(d.prevEstimatedCostUsd, d.prevTaskCount));
    perTask.format = usd;
    m_costPerTask->show(std::move(perTask));
    LiveKpiCard::Props perMillion =
        live(text::costPerMillion,
             costPerMillionTokens(d.estimatedCostUsd, d.inputTokens, d.outputTokens),
             costPerMillionTokens(d.prevEstimatedCostUsd, d.prevInputTokens, d.prevOutputTokens));
    perMillion.format = usd;
    m_costPerMillion->show(std::move(perMillion));
    m_topModel->setContent(text::topModel, topModelText(d.byModel));

    // Needs attention: the first five, opening the task on the tasks page.
    m_attentionSection->setVisible(!d.topRetryTasks.isEmpty());
    const qsizetype attention = std::min(d.topRetryTasks.size(), kAttentionRows);
    const auto& attentionRows = m_attentionRows->show(attention);
    for (qsizetype i = 0; i < attention; ++i) {
        TopRetryTaskRow* row = attentionRows[static_cast<size_t>(i)];
        row->setTask(d.topRetryTasks[i]);
        if (!row->onTap)
            row->onTap = [this, row] {
                // Queued: opening the task replaces this page, which must not
                // happen inside the row's own mouse handler.
                QMetaObject::invokeMethod(
                    this, [this, id = row->taskId()] { m_onOpenTask(id); }, Qt::QueuedConnection);
            };
    }

    m_trendsSection->setVisible(!d.periodComparisons.isEmpty());
    const auto& trendRows = m_trendRows->show(d.periodComparisons.size());
    for (qsizetype i = 0; i < d.periodComparisons.size(); ++i)
        trendRows[static_cast<size_t>(i)]->setComparison(d.periodComparisons[i]);

    // By source tool, scaled by the largest count of all tools.
    m_noTools->setVisible(d.byTool.isEmpty());
    const qint64 largest = largestToolCount(d.byTool);
    const qsizetype tools = std::min(d.byTool.size(), kToolRows);
    const auto& toolRows = m_toolRows->show(tools);
    for (qsizetype i = 0; i < tools; ++i)
        toolRows[static_cast<size_t>(i)]->setTool(d.byTool[i], largest);

    m_modelTable->setModels(d.byModel);
    // The table scrolls only sideways: its area is as high as the table (and
    // the scroll bar when the panel is narrower than the table).
    m_modelScroll->setFixedHeight(m_modelTable->sizeHint().height() +
                                  (m_modelScroll->width() < m_modelTable->minimumSizeHint().width()
                                       ? m_modelScroll->horizontalScrollBar()->sizeHint().height()
                                       : 0));

    // Local LLMs.
    QList<ModelStat> local;
    for (const ModelStat& m : d.byModel)
        if (isLocalModel(m.model))
            local.append(m);
    m_localSection->setVisible(!local.isEmpty());
    qint64 localTokens = 0;
    for (const ModelStat& m : local)
        localTokens += m.inputTokens + m.outputTokens;
    m_localCount->setText(localModelsCountText(local.size()));
    m_localTokens->setText(text::totalTokens + fmtNum(localTokens));
    const auto& localRows = m_localRows->show(local.size());
    for (qsizetype i = 0; i < local.size(); ++i)
        localRows[static_cast<size_t>(i)]->setModel(local[i]);

    m_healthSection->setVisible(!d.agentHealth.isEmpty());
    const auto& healthRows = m_healthRows->show(d.agentHealth.size());
    for (qsizetype i = 0; i < d.agentHealth.size(); ++i)
        healthRows[static_cast<size_t>(i)]->setAgent(d.agentHealth[i]);

    updateCharts(d);
}

void DashboardScreen::updateCharts(const AgenticDashboard& d) {
    m_nowPosition = dashboard::trendNowPosition(d.retryTrend.size(), m_minuteFraction);
    Charts& c = *m_charts;
    c.retry->setData(d.retryTrend, m_nowPosition);
    c.tools->setData(d.byTool);
    c.status->setData(d.activeCount, d.completedCount, d.abandonedCount);
    c.events->setData(d.byEventType);
    c.tokens->setData(d.byModel);
    c.hourly->setData(d.hourlyActivity, m_currentHour);
    c.daily->setData(d.dailyCompletionRate);
    c.duration->setData(d.durationDistribution);
    c.modelRetry->setData(d.byModelRetryRate);
    c.agents->setData(d.byAgent);
    c.repos->setData(d.byRepo);
}

void DashboardScreen::updateClockLabels() {
    if (m_refreshed)
        m_refreshed->setText(dashboard::refreshedText(m_lastRefresh.time()));
}

QString DashboardScreen::refreshedText() const {
    return m_refreshed ? m_refreshed->text() : QString();
}

namespace {
template <class Row> std::vector<Row*> shownRows(const std::unique_ptr<RowPool<Row>>& pool) {
    if (!pool)
        return {};
    const auto& all = pool->rows();
    return std::vector<Row*>(all.begin(), all.begin() + pool->shown());
}
} // namespace

std::vector<LiveKpiCard*> DashboardScreen::overviewCards() const {
    std::vector<LiveKpiCard*> cards;
    for (const LiveCardSlot* slot : m_overview)
        cards.push_back(slot->card());
    return cards;
}

LiveKpiCard* DashboardScreen::spendCard() const {
    return cardOf(m_spend);
}

LiveKpiCard* DashboardScreen::budgetCard() const {
    return cardOf(m_budget);
}

LiveKpiCard* DashboardScreen::costPerTaskCard() const {
    return cardOf(m_costPerTask);
}

LiveKpiCard* DashboardScreen::costPerMillionCard() const {
    return cardOf(m_costPerMillion);
}

std::vector<TopRetryTaskRow*> DashboardScreen::attentionRows() const {
    return shownRows(m_attentionRows);
}

std::vector<PeriodComparisonRow*> DashboardScreen::trendRows() const {
    return shownRows(m_trendRows);
}

std::vector<ToolCountRow*> DashboardScreen::toolRows() const {
    return shownRows(m_toolRows);
}

std::vector<AgentHealthRow*> DashboardScreen::healthRows() const {
    return shownRows(m_healthRows);
}

} // namespace quorvane
