#pragma once

#include "models/json_decode.h"
#include "utils/iso8601.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace quorvane {

// Records of the dashboard and health replies. They are plain values built only
// by their decode functions; `fromJson` decodes a whole reply and throws
// DecodeError on any member of the wrong kind.

struct ToolStat {
    QString sourceTool;
    qint64 count = 0;
    static ToolStat decode(const JsonObject& json);
};

struct EventTypeStat {
    QString eventType;
    qint64 count = 0;
    static EventTypeStat decode(const JsonObject& json);
};

struct ModelStat {
    QString model;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 events = 0;
    double estimatedCostUsd = 0.0;
    // No price is known for the model: its cost is sent as 0 but is not free.
    bool unpriced = false;
    // The cost is ours, from a price table; false when the agents recorded it.
    bool estimated = true;
    static ModelStat decode(const JsonObject& json);
    bool operator==(const ModelStat&) const = default;
};

struct RetryTrendPoint {
    QString day;
    qint64 retries = 0;
    qint64 tasks = 0;
    static RetryTrendPoint decode(const JsonObject& json);
};

struct TopRetryTask {
    QString id;
    std::optional<QString> title;
    QString sourceTool;
    qint64 retryCount = 0;
    static TopRetryTask decode(const JsonObject& json);
};

struct AgentRef {
    QString id;
    QString name;
    static AgentRef decode(const JsonObject& json);
};

struct AgentSummary {
    QString agentName;
    qint64 taskCount = 0;
    qint64 retryCount = 0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    static AgentSummary decode(const JsonObject& json);
};

struct RepoStat {
    QString repoName = QStringLiteral("(unknown)");
    qint64 taskCount = 0;
    static RepoStat decode(const JsonObject& json);
};

struct DurationBucket {
    QString bucket;
    qint64 count = 0;
    static DurationBucket decode(const JsonObject& json);
};

struct DailyCompletion {
    QString day;
    qint64 completed = 0;
    qint64 abandoned = 0;
    static DailyCompletion decode(const JsonObject& json);
};

struct HourlyActivity {
    qint64 hour = 0;
    qint64 count = 0;
    static HourlyActivity decode(const JsonObject& json);
};

struct ModelRetryStat {
    QString model;
    double retryRate = 0.0;
    static ModelRetryStat decode(const JsonObject& json);
};

struct AgentHealth {
    QString agentId;
    QString agentName;
    std::optional<QString> lastHeartbeatAt;
    bool stale = false;
    qint64 activeTasks = 0;
    static AgentHealth decode(const JsonObject& json);
    bool operator==(const AgentHealth&) const = default;
};

struct PeriodTotals {
    qint64 totalRetries = 0;
    double estimatedCostUsd = 0.0;
    static PeriodTotals decode(const JsonObject& json);
};

struct PeriodComparison {
    QString label;
    PeriodTotals current;
    PeriodTotals previous;
    static PeriodComparison decode(const JsonObject& json);
};

// Reply of GET /api/v1/dashboard. Rates and fractions are fractions of one;
// the prev* fields are the same figures for the equally long period before.
struct AgenticDashboard {
    qint64 taskCount = 0;
    qint64 activeCount = 0;
    qint64 completedCount = 0;
    qint64 abandonedCount = 0;
    qint64 totalRetries = 0;
    double avgRetries = 0.0;
    double retryRate = 0.0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 agentCount = 0;
    QList<ToolStat> byTool;
    QList<EventTypeStat> byEventType;
    QList<ModelStat> byModel;
    QList<RetryTrendPoint> retryTrend;
    QList<TopRetryTask> topRetryTasks;
    QStringList availableTools;
    QStringList availableModels;
    QList<AgentRef> availableAgents;
    QList<AgentSummary> byAgent;
    QList<RepoStat> byRepo;
    QList<DurationBucket> durationDistribution;
    QList<DailyCompletion> dailyCompletionRate;
    QList<HourlyActivity> hourlyActivity;
    QList<ModelRetryStat> byModelRetryRate;
    QList<AgentHealth> agentHealth;
    qint64 prevTaskCount = 0;
    qint64 prevTotalRetries = 0;
    qint64 prevActiveCount = 0;
    qint64 prevCompletedCount = 0;
    qint64 prevAbandonedCount = 0;
    qint64 prevInputTokens = 0;
    qint64 prevOutputTokens = 0;
    double prevAvgRetries = 0.0;
    double prevRetryRate = 0.0;
    qint64 prevAgentCount = 0;
    double estimatedCostUsd = 0.0;
    double prevEstimatedCostUsd = 0.0;
    std::optional<double> budgetUsd;          // none: no budget set
    std::optional<double> budgetUsedFraction; // 1.0 or more: over budget
    QList<PeriodComparison> periodComparisons;

    static AgenticDashboard decode(const JsonObject& json);
    static AgenticDashboard fromJson(const Json& json) { return decode(JsonObject(json)); }
};

// Reply of GET /api/v1/health.
struct HealthStatus {
    QString status = QStringLiteral("unknown");
    bool isOk() const { return status == QLatin1String("ok"); }

    static HealthStatus decode(const JsonObject& json);
    static HealthStatus fromJson(const Json& json) { return decode(JsonObject(json)); }
};

// One tool's collector in the reply of GET /api/v1/collectors.
struct CollectorToolState {
    QString key;
    QString name;
    QString state;
    std::optional<QString> note; // how the tool is read when it is out of the ordinary

    static CollectorToolState decode(const JsonObject& json);
};

// Reply of GET /api/v1/collectors.
struct CollectorStatus {
    bool running = false;
    QStringList collectors;
    QList<CollectorToolState> tools;

    static CollectorStatus decode(const JsonObject& json);
    static CollectorStatus fromJson(const Json& json) { return decode(JsonObject(json)); }
};

// Reply of GET /api/v1/mcp/config: what an agent needs to reach the MCP server.
struct McpConfig {
    QString endpointHint;
    QString command;
    QStringList args;
    QString configJson; // ready-made snippet to paste into an agent
    QString transport = QStringLiteral("stdio");

    static McpConfig decode(const JsonObject& json);
    static McpConfig fromJson(const Json& json) { return decode(JsonObject(json)); }
};

enum class DashboardRange { all, h24, d7, d30 };

// Length of the range, or none for `all`.
std::optional<std::chrono::seconds> rangeSpan(DashboardRange range);

// Query parameters in the order they are sent.
using QueryParams = QList<std::pair<QString, QString>>;

// What the dashboard and the task list show. Deliberately without equality:
// the state graph tells filters apart by identity (one shared record per
// selection), so two equal-looking records are still different filters.
struct DashboardFilters {
    std::optional<QString> from; // UTC start, set only by forQuery
    std::optional<QString> sourceTool;
    std::optional<QString> agentId;
    std::optional<QString> model;
    DashboardRange range = DashboardRange::h24;

    // Replacements for copyWith; a clear flag wins over a given value.
    struct Changes {
        std::optional<QString> sourceTool = std::nullopt;
        std::optional<QString> agentId = std::nullopt;
        std::optional<QString> model = std::nullopt;
        std::optional<DashboardRange> range = std::nullopt;
        bool clearSourceTool = false;
        bool clearAgentId = false;
        bool clearModel = false;
    };
    DashboardFilters copyWith(const Changes& changes) const;

    // A copy whose `from` is now minus the range's span (none for `all`).
    DashboardFilters forQuery() const;
    DashboardFilters forQuery(MicrosecondTime now) const;

    // "from", "sourceTool", "agentId", "model", each only when set.
    QueryParams toQueryParams() const;
};

} // namespace quorvane
