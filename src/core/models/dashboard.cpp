/*
 * Decodes the backend's dashboard, health, collector and MCP replies into plain records, and turns
 * the user's filter selection into query parameters. A reply's decode function hands nested
 * objects and lists to the decode functions of their own types, so one malformed member anywhere
 * fails the whole reply. Calls whose names begin with test check members that no record keeps. For
 * a request, copyWith applies a selection, forQuery then turns the range into a start time, and
 * toQueryParams lists what is set; skipping forQuery would send no up-to-date start.
 */
#include "models/dashboard.h"

namespace quorvane {

// The braces fill the record by position, here and in the decoders below, so the values must
// follow the order of the fields in the struct. Swapping two of the same type would still compile
// and mix up the figures.
ToolStat ToolStat::decode(const JsonObject& json) {
    json.testInteger("retries");
    return {json.text("sourceTool"), json.integer("count")};
}

EventTypeStat EventTypeStat::decode(const JsonObject& json) {
    return {json.text("eventType"), json.integer("count")};
}

// A reply without "estimated" counts as an estimate, in line with the field's own default.
ModelStat ModelStat::decode(const JsonObject& json) {
    return {json.text("model"),
            json.integer("inputTokens"),
            json.integer("outputTokens"),
            json.integer("events"),
            json.real("estimatedCostUsd"),
            json.boolean("unpriced"),
            json.boolean("estimated", true)};
}

RetryTrendPoint RetryTrendPoint::decode(const JsonObject& json) {
    return {json.text("day"), json.integer("retries"), json.integer("tasks")};
}

TopRetryTask TopRetryTask::decode(const JsonObject& json) {
    json.testText("status");
    json.testText("startedAt");
    return {json.text("id"), json.optionalText("title"), json.text("sourceTool"),
            json.integer("retryCount")};
}

AgentRef AgentRef::decode(const JsonObject& json) {
    return {json.text("id"), json.text("name")};
}

AgentSummary AgentSummary::decode(const JsonObject& json) {
    json.testText("agentId");
    json.testReal("avgDurationSec");
    return {json.text("agentName"), json.integer("taskCount"), json.integer("retryCount"),
            json.integer("inputTokens"), json.integer("outputTokens")};
}

// Some members are looked up under two spellings, camel case and snake case. A repository without
// a name is shown as "(unknown)".
RepoStat RepoStat::decode(const JsonObject& json) {
    json.testInteger({"totalCount", "total_count"});
    json.testInteger({"completedCount", "completed_count"});
    json.testInteger("retryCount");
    return {json.text({"repoName", "repo_name"}, QStringLiteral("(unknown)")),
            json.integer("taskCount")};
}

DurationBucket DurationBucket::decode(const JsonObject& json) {
    return {json.text("bucket"), json.integer("count")};
}

DailyCompletion DailyCompletion::decode(const JsonObject& json) {
    json.testInteger("total");
    return {json.text("day"), json.integer("completed"), json.integer("abandoned")};
}

HourlyActivity HourlyActivity::decode(const JsonObject& json) {
    return {json.integer("hour"), json.integer("count")};
}

ModelRetryStat ModelRetryStat::decode(const JsonObject& json) {
    json.testInteger({"totalTasks", "total_tasks"});
    json.testInteger({"totalRetries", "total_retries"});
    return {json.text("model"), json.real({"retryRate", "retry_rate"})};
}

AgentHealth AgentHealth::decode(const JsonObject& json) {
    json.testInteger("totalSessions");
    return {json.text("agentId"), json.text("agentName"), json.optionalText("lastHeartbeatAt"),
            json.boolean("stale"), json.integer("activeTasks")};
}

PeriodTotals PeriodTotals::decode(const JsonObject& json) {
    json.testInteger("taskCount");
    json.testReal("retryRate");
    return {json.integer("totalRetries"), json.real("estimatedCostUsd")};
}

PeriodComparison PeriodComparison::decode(const JsonObject& json) {
    return {json.text("label"), json.record<PeriodTotals>("current"),
            json.record<PeriodTotals>("previous")};
}

AgenticDashboard AgenticDashboard::decode(const JsonObject& json) {
    // These eight members are checked but not kept, so a wrong kind in one of them still rejects
    // the reply.
    for (const char* key :
         {"completionRate", "abandonRate", "avgSessionMinutes", "prevAvgSessionMinutes"})
        json.testReal(key);
    for (const char* key : {"sessionStarts", "sessionEnds", "subagentEvents", "compactionEvents"})
        json.testInteger(key);

    // Fields are assigned by name because a positional list this long, with runs of equal types,
    // would hide a swapped pair. The record is local until the end, so an exception leaves no
    // half-filled dashboard behind.
    AgenticDashboard d;
    d.taskCount = json.integer("taskCount");
    d.activeCount = json.integer("activeCount");
    d.completedCount = json.integer("completedCount");
    d.abandonedCount = json.integer("abandonedCount");
    d.totalRetries = json.integer("totalRetries");
    d.avgRetries = json.real("avgRetries");
    d.retryRate = json.real("retryRate");
    d.inputTokens = json.integer("inputTokens");
    d.outputTokens = json.integer("outputTokens");
    d.agentCount = json.integer("agentCount");
    d.byTool = json.list<ToolStat>("byTool");
    d.byEventType = json.list<EventTypeStat>("byEventType");
    d.byModel = json.list<ModelStat>("byModel");
    d.retryTrend = json.list<RetryTrendPoint>("retryTrend");
    d.topRetryTasks = json.list<TopRetryTask>("topRetryTasks");
    d.availableTools = json.textList("availableTools");
    d.availableModels = json.textList("availableModels");
    d.availableAgents = json.list<AgentRef>("availableAgents");
    d.byAgent = json.list<AgentSummary>("byAgent");
    d.byRepo = json.list<RepoStat>("byRepo");
    d.durationDistribution = json.list<DurationBucket>("durationDistribution");
    d.dailyCompletionRate = json.list<DailyCompletion>("dailyCompletionRate");
    d.hourlyActivity = json.list<HourlyActivity>("hourlyActivity");
    d.byModelRetryRate = json.list<ModelRetryStat>("byModelRetryRate");
    d.agentHealth = json.list<AgentHealth>("agentHealth");
    d.prevTaskCount = json.integer("prevTaskCount");
    d.prevTotalRetries = json.integer("prevTotalRetries");
    d.prevActiveCount = json.integer("prevActiveCount");
    d.prevCompletedCount = json.integer("prevCompletedCount");
    d.prevAbandonedCount = json.integer("prevAbandonedCount");
    d.prevInputTokens = json.integer("prevInputTokens");
    d.prevOutputTokens = json.integer("prevOutputTokens");
    d.prevAvgRetries = json.real("prevAvgRetries");
    d.prevRetryRate = json.real("prevRetryRate");
    d.prevAgentCount = json.integer("prevAgentCount");
    d.estimatedCostUsd = json.real("estimatedCostUsd");
    d.prevEstimatedCostUsd = json.real("prevEstimatedCostUsd");
    // Both budget figures stay empty when absent, since 0.0 would read as a budget of nothing
    // instead of no budget.
    d.budgetUsd = json.optionalReal("budgetUsd");
    d.budgetUsedFraction = json.optionalReal("budgetUsedFraction");
    d.periodComparisons = json.list<PeriodComparison>("periodComparisons");
    return d;
}

// Without a "status" member the result is "unknown", for which isOk() is false.
HealthStatus HealthStatus::decode(const JsonObject& json) {
    json.testText("service");
    json.testBoolean("collectors");
    return {json.text("status", QStringLiteral("unknown"))};
}

CollectorStatus CollectorStatus::decode(const JsonObject& json) {
    json.testBoolean("enabled");
    for (const char* key : {"agentId", "lastPollAt", "lastFlushAt", "lastError"})
        json.testText(key);
    return {json.boolean("running"), json.textList("collectors"),
            json.list<CollectorToolState>("tools")};
}

CollectorToolState CollectorToolState::decode(const JsonObject& json) {
    // The key is read first because it also stands in for a missing name: key "CURSOR" without a
    // name is shown as "CURSOR".
    const QString key = json.text("key");
    return {key, json.text("name", key), json.text("state"), json.optionalText("note")};
}

McpConfig McpConfig::decode(const JsonObject& json) {
    return {json.text("endpointHint"), json.text("command"), json.textList("args"),
            json.text("configJson"), json.text("transport", QStringLiteral("stdio"))};
}

// The spans are whole days in seconds: 24 * 3600 = 86400, 7 * 86400 = 604800 and 30 * 86400 =
// 2592000. No calendar is involved, so d30 is 30 days whatever the month.
std::optional<std::chrono::seconds> rangeSpan(DashboardRange range) {
    using namespace std::chrono_literals;
    switch (range) {
    case DashboardRange::all:
        return std::nullopt;
    case DashboardRange::h24:
        return 86400s;
    case DashboardRange::d7:
        return 604800s;
    case DashboardRange::d30:
        return 2592000s;
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new range is not handled.
    return std::nullopt;
}

DashboardFilters DashboardFilters::copyWith(const Changes& changes) const {
    // An empty optional in changes means "keep", so it cannot also mean "remove"; the clear flag
    // says that. With "CURSOR" selected, no change keeps it, a given "WARP" replaces it, and the
    // clear flag removes it even if "WARP" is given too.
    const auto pick = [](bool clear, const std::optional<QString>& given,
                         const std::optional<QString>& current) -> std::optional<QString> {
        if (clear)
            return std::nullopt;
        return given ? given : current;
    };
    DashboardFilters copy = *this;
    copy.sourceTool = pick(changes.clearSourceTool, changes.sourceTool, sourceTool);
    copy.agentId = pick(changes.clearAgentId, changes.agentId, agentId);
    copy.model = pick(changes.clearModel, changes.model, model);
    // The range needs no clear flag, as `all` already stands for no limit.
    copy.range = changes.range.value_or(range);
    return copy;
}

// The system clock may tick finer than a microsecond, and that does not convert implicitly to
// MicrosecondTime; floor drops the rest.
DashboardFilters DashboardFilters::forQuery() const {
    return forQuery(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

DashboardFilters DashboardFilters::forQuery(MicrosecondTime now) const {
    DashboardFilters copy = *this;
    const auto span = rangeSpan(range);
    // `from` is worked out anew on each call and overwrites an earlier value, so the window moves
    // along with the clock. With h24 at 12:00 UTC it becomes 12:00 UTC the day before; with `all`
    // it is emptied.
    copy.from = span ? std::optional(formatIso8601Utc(now - *span)) : std::nullopt;
    return copy;
}

// The range itself is not sent; it reaches the backend only as `from`.
QueryParams DashboardFilters::toQueryParams() const {
    QueryParams params;
    const std::pair<const char*, const std::optional<QString>*> fields[] = {
        {"from", &from}, {"sourceTool", &sourceTool}, {"agentId", &agentId}, {"model", &model}};
    // value points to an optional: *value asks whether the filter is set, and **value is its text.
    // An empty text that is set is still sent.
    for (const auto& [name, value] : fields)
        if (*value)
            params.append({QString::fromLatin1(name), **value});
    return params;
}

} // namespace quorvane
