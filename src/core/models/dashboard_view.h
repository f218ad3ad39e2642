#pragma once

#include "models/dashboard.h"

#include <QString>
#include <QTime>

#include <optional>

// What the dashboard page derives from a reply and the filters: filter
// stepping, comparison and cost figures, colour steps and row texts. Pure
// functions, so every rule is tested without a window.
namespace quorvane::dashboard {

// Position of the current filter value among the offered ones: 0 for no
// filter and for a value that is not offered, i ≥ 1 for the i-th offered value.
int toolIndex(const DashboardFilters& filters, const QStringList& availableTools);
int modelIndex(const DashboardFilters& filters, const QStringList& availableModels);
int agentIndex(const DashboardFilters& filters, const QList<AgentRef>& availableAgents);

// The filters one step (−1 or +1) along the offered values, clamped at both
// ends (position 0 clears the filter). Everything else is copied.
DashboardFilters stepTool(const DashboardFilters& filters, const QStringList& availableTools,
                          int step);
DashboardFilters stepModel(const DashboardFilters& filters, const QStringList& availableModels,
                           int step);
DashboardFilters stepAgent(const DashboardFilters& filters, const QList<AgentRef>& availableAgents,
                           int step);
// The ranges all, 24h, 7d, 30d, wrapping at both ends.
DashboardFilters stepRange(const DashboardFilters& filters, int step);

// "all", "24h", "7d", "30d".
QString rangeText(DashboardRange range);
// "vs prev 24h" …; empty for `all`, where no deltas are shown.
QString comparisonLabel(DashboardRange range);
bool showsComparisons(DashboardRange range);

double costPerTask(double costUsd, qint64 taskCount);
double costPerMillionTokens(double costUsd, qint64 inputTokens, qint64 outputTokens);

// The model with the largest estimated cost; the first of equals; none for an
// empty list.
std::optional<ModelStat> topModel(const QList<ModelStat>& byModel);
// Its cost and name on two lines, or "—" when there is none or it cost nothing.
QString topModelText(const QList<ModelStat>& byModel);

// Green below 0.7 (and for NaN), orange from 0.7, red from 1.0.
quint32 budgetColor(double usedFraction);
QString budgetFootnote(double budgetUsd);

// "Needs attention" rows: orange below 8 retries, red from 8.
quint32 retrySeverityColor(qint64 retryCount);
QString retryCountText(qint64 retryCount);
// The trimmed title, or the short task id when there is none.
QString topRetryTitle(const TopRetryTask& task);

// The bars of "By source tool" are scaled by the largest count of all tools
// (1 when there are none); 0 when that is below 1.
qint64 largestToolCount(const QList<ToolStat>& byTool);
double toolBarFraction(qint64 count, qint64 largest);

// Cost column of the "LLM models" table: "~$" and three decimals for our
// estimate, "$" for a cost the agents recorded, or "unpriced" for a model
// without a known price (its cost is sent as 0).
QString modelCostText(const ModelStat& model);

// "1 model detected", "2 models detected".
QString localModelsCountText(qsizetype count);

// "refreshed 09:05:03".
QString refreshedText(const QTime& time);
// Share of the current minute that has passed, in [0, 1).
double minuteFraction(qint64 msSinceEpoch);
// Where "now" sits on the retry trend: past its last point by the minute
// fraction; none without points.
std::optional<double> trendNowPosition(qsizetype points, double minuteFraction);

} // namespace quorvane::dashboard
