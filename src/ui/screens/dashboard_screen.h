#pragma once

#include "models/dashboard.h"
#include "providers/app_providers.h"
#include "state/graph.h"

#include <QDateTime>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

namespace quorvane {

class KpiCard;
class LiveKpiCard;
class LoadingError;

namespace dashboard {
class FilterChip;
class LiveCardSlot;
class TopRetryTaskRow;
class PeriodComparisonRow;
class ToolCountRow;
class LocalModelRow;
class AgentHealthRow;
class ModelTable;
template <class Row> class RowPool;
struct Charts;
} // namespace dashboard

// The dashboard page: filter bar, Overview and Cost cards, the tasks that
// need attention, fixed period comparisons and the live charts, re-fetched
// every 15 seconds while shown. The page's widgets are built once, on the
// first data, and updated in place by every later reply.
class DashboardScreen : public QWidget {
public:
    using OpenTask = std::function<void(const QString&)>;
    DashboardScreen(state::Container& container, OpenTask onOpenTask, QWidget* parent = nullptr);
    ~DashboardScreen() override;

    // Step one filter back (−1) or forward (+1) and store the new filters.
    void _cycleTool(int step);
    void _cycleModel(int step);
    void _cycleAgent(int step);
    void _cycleRange(int step);
    // (Re)starts the 15-second refresh timer.
    void _startTimer();
    // What the timer does every 15 seconds.
    void refreshTick();

    enum class View { loading, error, content };
    View view() const;
    bool isRefreshing() const { return m_refreshing; }
    LoadingError* errorView() const { return m_error; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QTimer* refreshTimer() const { return m_timer; }
    QString refreshedText() const;

    // The page's parts, for inspection (null until the first data).
    const std::array<dashboard::FilterChip*, 4>& filterChips() const { return m_chips; }
    std::vector<LiveKpiCard*> overviewCards() const;
    LiveKpiCard* spendCard() const;
    // Null while the card is not shown.
    LiveKpiCard* budgetCard() const;
    LiveKpiCard* costPerTaskCard() const;
    LiveKpiCard* costPerMillionCard() const;
    KpiCard* topModelCard() const { return m_topModel; }
    QWidget* attentionPanel() const { return m_attentionSection; }
    QWidget* trendsPanel() const { return m_trendsSection; }
    QWidget* localModelsPanel() const { return m_localSection; }
    QWidget* agentHealthPanel() const { return m_healthSection; }
    std::vector<dashboard::TopRetryTaskRow*> attentionRows() const;
    std::vector<dashboard::PeriodComparisonRow*> trendRows() const;
    std::vector<dashboard::ToolCountRow*> toolRows() const;
    std::vector<dashboard::AgentHealthRow*> healthRows() const;
    dashboard::ModelTable* modelTable() const { return m_modelTable; }
    QLabel* localModelsSummary() const { return m_localCount; }
    QWidget* noToolsText() const { return m_noTools; }
    // The now position last given to the retry trend.
    std::optional<double> trendNowPosition() const { return m_nowPosition; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void buildContent();
    QWidget* buildLiveCharts();
    void showDashboard(const AgenticDashboard& d, const DashboardFilters& f);
    void updateCharts(const AgenticDashboard& d);
    void updateClockLabels();
    void storeFilters(DashboardFilters filters);
    void retry();

    state::Container& m_container;
    state::Watcher m_watcher;
    OpenTask m_onOpenTask;
    FiltersKey m_filters;
    std::optional<AgenticDashboard> m_shown;

    // View state: the timer and the clock values of the last tick.
    QTimer* m_timer = nullptr;
    QDateTime m_lastRefresh;
    int m_currentHour = 0;
    double m_minuteFraction = 0;
    bool m_refreshing = false;
    bool m_paintedData = false;
    std::optional<double> m_nowPosition;

    QStackedLayout* m_stack;
    QWidget* m_loading;
    LoadingError* m_error;
    QScrollArea* m_scroll = nullptr;

    std::array<dashboard::FilterChip*, 4> m_chips{};
    std::vector<dashboard::LiveCardSlot*> m_overview;
    dashboard::LiveCardSlot* m_spend = nullptr;
    dashboard::LiveCardSlot* m_budget = nullptr;
    dashboard::LiveCardSlot* m_costPerTask = nullptr;
    dashboard::LiveCardSlot* m_costPerMillion = nullptr;
    KpiCard* m_topModel = nullptr;
    QWidget* m_attentionSection = nullptr;
    QWidget* m_trendsSection = nullptr;
    QWidget* m_localSection = nullptr;
    QWidget* m_healthSection = nullptr;
    QWidget* m_noTools = nullptr;
    QLabel* m_refreshed = nullptr;
    QLabel* m_localCount = nullptr;
    QLabel* m_localTokens = nullptr;
    dashboard::ModelTable* m_modelTable = nullptr;
    QScrollArea* m_modelScroll = nullptr;
    std::unique_ptr<dashboard::RowPool<dashboard::TopRetryTaskRow>> m_attentionRows;
    std::unique_ptr<dashboard::RowPool<dashboard::PeriodComparisonRow>> m_trendRows;
    std::unique_ptr<dashboard::RowPool<dashboard::ToolCountRow>> m_toolRows;
    std::unique_ptr<dashboard::RowPool<dashboard::LocalModelRow>> m_localRows;
    std::unique_ptr<dashboard::RowPool<dashboard::AgentHealthRow>> m_healthRows;
    std::unique_ptr<dashboard::Charts> m_charts;
};

} // namespace quorvane
