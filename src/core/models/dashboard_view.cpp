/*
 * Turns the dashboard's filters and reply figures into the next filter set, numbers, colours and
 * texts to show. Filters move in two stages: an index function finds where the current value
 * stands among the offered ones, then a step function moves that position and returns a changed
 * copy of the filters, leaving its input untouched. The cost, budget, retry and tool helpers work
 * from the figures passed in and settle empty lists and zero divisors themselves. No state is kept
 * between calls, so they can be called in any order.
 */
#include "models/dashboard_view.h"

#include "models/task.h"
#include "utils/formatters.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvane::dashboard {

namespace {

// Positions are list indexes plus one, which leaves 0 free for "no filter". A filter whose value
// has dropped out of the offered list also reads as 0, because indexOf returns −1 for it.
int positionOf(const std::optional<QString>& value, const QStringList& offered) {
    if (!value)
        return 0;
    const qsizetype i = offered.indexOf(*value);
    return i < 0 ? 0 : static_cast<int>(i) + 1;
}

// The new position, clamped into 0 … n: no wrap-around.
qsizetype stepped(int position, qsizetype offered, int step) {
    return std::clamp<qsizetype>(position + step, 0, offered);
}

// The order here is the order in which stepRange moves through the ranges.
constexpr std::array<DashboardRange, 4> kRanges{DashboardRange::all, DashboardRange::h24,
                                                DashboardRange::d7, DashboardRange::d30};

} // namespace

int toolIndex(const DashboardFilters& filters, const QStringList& availableTools) {
    return positionOf(filters.sourceTool, availableTools);
}

int modelIndex(const DashboardFilters& filters, const QStringList& availableModels) {
    return positionOf(filters.model, availableModels);
}

int agentIndex(const DashboardFilters& filters, const QList<AgentRef>& availableAgents) {
    if (!filters.agentId)
        return 0;
    for (qsizetype i = 0; i < availableAgents.size(); ++i)
        if (availableAgents[i].id == *filters.agentId)
            return static_cast<int>(i) + 1;
    return 0;
}

DashboardFilters stepTool(const DashboardFilters& filters, const QStringList& availableTools,
                          int step) {
    // A filter value that is no longer offered counts as position 0, so a step of +1 selects the
    // first tool and −1 clears the stale value. With an empty list the position can only be 0.
    const qsizetype p = stepped(toolIndex(filters, availableTools), availableTools.size(), step);
    if (p == 0)
        return filters.copyWith({.clearSourceTool = true});
    // Here p is at least 1, so p − 1 is a valid index: with three tools, position 2 and step +1
    // give p = 3 and the tool at index 2.
    return filters.copyWith({.sourceTool = availableTools[p - 1]});
}

DashboardFilters stepModel(const DashboardFilters& filters, const QStringList& availableModels,
                           int step) {
    const qsizetype p = stepped(modelIndex(filters, availableModels), availableModels.size(), step);
    if (p == 0)
        return filters.copyWith({.clearModel = true});
    return filters.copyWith({.model = availableModels[p - 1]});
}

DashboardFilters stepAgent(const DashboardFilters& filters, const QList<AgentRef>& availableAgents,
                           int step) {
    const qsizetype p = stepped(agentIndex(filters, availableAgents), availableAgents.size(), step);
    if (p == 0)
        return filters.copyWith({.clearAgentId = true});
    return filters.copyWith({.agentId = availableAgents[p - 1].id});
}

DashboardFilters stepRange(const DashboardFilters& filters, int step) {
    const auto current = std::find(kRanges.begin(), kRanges.end(), filters.range);
    const int index = static_cast<int>(current - kRanges.begin());
    const int n = static_cast<int>(kRanges.size());
    // The remainder of a negative number is negative in C++, so n is added and the remainder taken
    // again. From `all` (index 0) a step of −1 gives −1, then 3, which is d30; from d30 a step of
    // +1 gives 4 % 4 = 0.
    const int next = ((index + step) % n + n) % n;
    return filters.copyWith({.range = kRanges[static_cast<size_t>(next)]});
}

QString rangeText(DashboardRange range) {
    switch (range) {
    case DashboardRange::all:
        return QStringLiteral("all");
    case DashboardRange::h24:
        return QStringLiteral("24h");
    case DashboardRange::d7:
        return QStringLiteral("7d");
    case DashboardRange::d30:
        return QStringLiteral("30d");
    }
    return {};
}

QString comparisonLabel(DashboardRange range) {
    // Asks showsComparisons instead of testing the range itself, so the label and the deltas
    // follow the same rule.
    return showsComparisons(range) ? QStringLiteral("vs prev ") + rangeText(range) : QString();
}

bool showsComparisons(DashboardRange range) {
    return range != DashboardRange::all;
}

double costPerTask(double costUsd, qint64 taskCount) {
    return taskCount < 1 ? 0.0 : costUsd / static_cast<double>(taskCount);
}

double costPerMillionTokens(double costUsd, qint64 inputTokens, qint64 outputTokens) {
    // Each count is converted before the addition, so two very large counts cannot overflow a
    // 64-bit sum.
    const double tokens = static_cast<double>(inputTokens) + static_cast<double>(outputTokens);
    // A cost of 3.0 over 1,500,000 tokens gives 2.0 per million. Without tokens the result is 0
    // instead of a division by zero.
    return tokens < 1 ? 0.0 : costUsd / tokens * 1'000'000.0;
}

std::optional<ModelStat> topModel(const QList<ModelStat>& byModel) {
    if (byModel.isEmpty())
        return std::nullopt;
    // Points into the list, so only the winner is copied, on return. The strict comparison below
    // keeps the earlier of two equal costs.
    const ModelStat* best = &byModel.front();
    for (const ModelStat& model : byModel)
        if (model.estimatedCostUsd > best->estimatedCostUsd)
            best = &model;
    return *best;
}

QString topModelText(const QList<ModelStat>& byModel) {
    const auto top = topModel(byModel);
    // Written as a negated "greater than" so that a NaN cost also shows the dash.
    if (!top || !(top->estimatedCostUsd > 0))
        return QStringLiteral("—");
    return fmtUsd(top->estimatedCostUsd) + QLatin1Char('\n') + top->model;
}

quint32 budgetColor(double usedFraction) {
    // The higher limit has to be tested first, since a fraction of 1.0 or more also passes the 0.7
    // test.
    if (usedFraction >= 1.0)
        return 0xFFEE6B64;
    if (usedFraction >= 0.7)
        return 0xFFF2954A;
    return 0xFF4CC38A;
}

QString budgetFootnote(double budgetUsd) {
    return QStringLiteral("of ") + fmtUsd(budgetUsd) + QStringLiteral(" budget");
}

quint32 retrySeverityColor(qint64 retryCount) {
    return retryCount >= 8 ? 0xFFEE6B64 : 0xFFF2954A;
}

QString retryCountText(qint64 retryCount) {
    return QString::number(retryCount) +
           (retryCount == 1 ? QStringLiteral(" retry") : QStringLiteral(" retries"));
}

QString topRetryTitle(const TopRetryTask& task) {
    // A title of nothing but blanks trims to empty and is treated like a missing one.
    const QString title = task.title ? task.title->trimmed() : QString();
    return title.isEmpty() ? formatTaskId(task.id) : title;
}

qint64 largestToolCount(const QList<ToolStat>& byTool) {
    if (byTool.isEmpty())
        return 1;
    // When every count is 0 this returns 0, not 1; toolBarFraction catches that before it divides.
    qint64 largest = byTool.front().count;
    for (const ToolStat& tool : byTool)
        largest = std::max(largest, tool.count);
    return largest;
}

double toolBarFraction(qint64 count, qint64 largest) {
    if (largest < 1)
        return 0.0;
    // A count of 3 against a largest of 12 fills 0.25 of the bar. The clamp keeps the bar within
    // its track even if the count is negative or above `largest`.
    return std::clamp(static_cast<double>(count) / static_cast<double>(largest), 0.0, 1.0);
}

QString modelCostText(const ModelStat& model) {
    // Tested before the amount is formatted, so a model without a price does not appear to cost
    // $0.000.
    if (model.unpriced)
        return QStringLiteral("unpriced");
    // "~" marks our estimate; a cost the agents recorded is shown as it is.
    return (model.estimated ? QStringLiteral("~$") : QStringLiteral("$")) +
           toFixed(model.estimatedCostUsd, 3);
}

QString localModelsCountText(qsizetype count) {
    return QString::number(count) + QStringLiteral(" model") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" detected");
}

QString refreshedText(const QTime& time) {
    return QStringLiteral("refreshed ") + time.toString(QStringLiteral("HH:mm:ss"));
}

double minuteFraction(qint64 msSinceEpoch) {
    // The second remainder keeps times before the epoch in range: −1 ms becomes 59999, the last
    // millisecond of a minute, and not a negative share.
    const qint64 inMinute = ((msSinceEpoch % 60000) + 60000) % 60000;
    return static_cast<double>(inMinute) / 60000.0;
}

std::optional<double> trendNowPosition(qsizetype points, double minuteFraction) {
    if (points <= 0)
        return std::nullopt;
    // The last point has index points − 1, so with 24 points and half a minute gone the position
    // is 23.5.
    return static_cast<double>(points - 1) + minuteFraction;
}

} // namespace quorvane::dashboard
