/*
 * Answers one dashboard request by querying the database directly. The filter becomes a Scope,
 * eachRow and totalsOf run aggregate SQL over that scope's tasks as the table T, and the rows are
 * shaped into one JSON object. Some results are reused further down: the event groups feed the
 * event list, the retry trend and the hourly chart, and the window start found for the trend also
 * sets the daily chart. The object keeps insertion order, so the order of the assignments is the
 * order of keys in the reply.
 */
#include "query/dashboard.h"
#include "query/dashboard_parts.h"

#include "store/database.h"
#include "store/event_store.h"
#include "store/settings_store.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// An aggregate without GROUP BY returns one row even when no task matches. SUM and AVG are NULL
// then, hence the COALESCE, while TOTAL gives 0.0 by itself. The columns are read by position, so
// the SELECT list and the reads below must change together.
Totals totalsOf(Connection& db, const Scope& scope, Millis now) {
    Statement query(db.handle(),
                    scopedTasksCte(now) +
                        "SELECT COUNT(*), COALESCE(SUM(st = 'ACTIVE'), 0), "
                        "COALESCE(SUM(st = 'COMPLETED'), 0), COALESCE(SUM(st = 'ABANDONED'), 0), "
                        "COALESCE(SUM(retry_count), 0), COALESCE(SUM(retry_count > 0), 0), "
                        "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                        "COUNT(DISTINCT agent_id), TOTAL(cost_usd), "
                        "COALESCE(AVG(last_event_at - started_at), 0) FROM T");
    bindScope(query, scope);
    Totals totals;
    if (query.step()) {
        totals.taskCount = query.integer(0);
        totals.activeCount = query.integer(1);
        totals.completedCount = query.integer(2);
        totals.abandonedCount = query.integer(3);
        totals.totalRetries = query.integer(4);
        totals.tasksWithRetries = query.integer(5);
        totals.inputTokens = query.integer(6);
        totals.outputTokens = query.integer(7);
        totals.agentCount = query.integer(8);
        totals.costUsd = query.real(9);
        // Timestamps are in milliseconds, so an average of 90000 becomes 1.5 minutes.
        totals.avgSessionMinutes = query.real(10) / static_cast<double>(kMinute);
    }
    return totals;
}

// Runs `sql` (after the scoped CTE) and hands each row to `row`.
template <typename F>
void eachRow(Connection& db, const Scope& scope, Millis now, const std::string& sql, F&& row) {
    // The text is joined straight onto the CTE, so `sql` has to start with its SELECT and can read
    // from T. Only the scope's five parameters are bound here; a query needing more must prepare
    // its own statement, as the agent health one does.
    Statement query(db.handle(), scopedTasksCte(now) + sql);
    bindScope(query, scope);
    while (query.step())
        row(query);
}

// Keeps SQL NULL as JSON null, so a missing title stays distinct from an empty one.
Json optionalText(const Statement& row, int column) {
    return row.isNull(column) ? Json(nullptr) : Json(row.text(column));
}

Json optionalTime(const Statement& row, int column) {
    return row.isNull(column) ? Json(nullptr) : Json(formatIso8601(row.integer(column)));
}

} // namespace

Json buildDashboardDirect(Connection& db, const TaskFilter& filter, Millis now) {
    const Scope scope = Scope::of(filter);
    const Totals current = totalsOf(db, scope, now);
    Totals previous;
    // Without a `from` there is no period of equal length to compare with, and the previous totals
    // stay at zero.
    if (filter.from) {
        // With from = 700 and now = 1000 the length is 300 and the previous window is [400, 700).
        // Its end is exclusive, so a task started exactly at 700 counts only as current. A `from`
        // in the future clamps the length to 0, which makes the previous window empty.
        const Millis length = std::max<Millis>(0, now - *filter.from);
        previous = totalsOf(db, scope.between(*filter.from - length, *filter.from), now);
    }

    Json d = Json::object();
    writeTotals(d, current);

    Json byTool = Json::array();
    // Ordering by count and then by name gives tools with equal counts a fixed order.
    eachRow(db, scope, now,
            "SELECT source_tool, COUNT(*), COALESCE(SUM(retry_count), 0) FROM T "
            "GROUP BY source_tool ORDER BY 2 DESC, 1",
            [&](Statement& r) {
                byTool.push_back({{"sourceTool", r.text(0)},
                                  {"count", r.integer(1)},
                                  {"retries", r.integer(2)}});
            });
    d["byTool"] = std::move(byTool);

    // Every per-event figure comes from one pass over the scope's events.
    struct EventGroup {
        std::string type;
        // Start of the quarter hour in milliseconds, not the quotient that the SQL returns.
        Millis quarter = 0;
        std::int64_t count = 0;
        std::int64_t retries = 0;
    };
    // One entry per event type and quarter hour, so the size follows the time covered rather than
    // the number of events.
    std::vector<EventGroup> eventGroups;
    // Sums each type over its quarters. It serves the event type list here and the closing figures
    // at the end.
    std::map<std::string, std::int64_t> eventCounts;
    eachRow(
        db, scope, now,
        "SELECT e.event_type, e.occurred_at / 900000, COUNT(*), SUM(e.is_retry_signal) "
        "FROM T JOIN events e ON e.task_id = T.id GROUP BY 1, 2",
        [&](Statement& r) {
            // The division drops the remainder and the multiplication restores an instant: 1000000
            // / 900000 = 1, which becomes 900000. The push comes first because the next line reads
            // the entry back.
            eventGroups.push_back({r.text(0), r.integer(1) * kQuarter, r.integer(2), r.integer(3)});
            eventCounts[eventGroups.back().type] += eventGroups.back().count;
        });
    d["byEventType"] = eventTypeList(eventCounts);

    Json byModel = Json::array();
    // modelEntry reads these columns by position, so their order is fixed. Input includes cache
    // reads and writes, and MAX over a condition raises a flag as soon as one call meets it.
    eachRow(db, scope, now,
            "SELECT a.model, COALESCE(SUM(a.input_tokens + a.cache_read_tokens + "
            "a.cache_write_5m_tokens + a.cache_write_1h_tokens), 0), "
            "COALESCE(SUM(a.output_tokens), 0), COUNT(*), TOTAL(a.cost_usd), MAX(a.unpriced), "
            // some call priced by us rather than by what the agent recorded
            "MAX(a.unpriced = 0 AND a.cost_recorded = 0) FROM T JOIN api_calls a ON a.task_id = "
            "T.id GROUP BY a.model ORDER BY 5 DESC, 4 DESC, 1",
            [&](Statement& r) { byModel.push_back(modelEntry(r)); });
    d["byModel"] = std::move(byModel);

    // The window of the trend and daily charts: from `from`, else the first task.
    std::optional<Millis> windowStart = filter.from;
    if (!windowStart) {
        eachRow(db, scope, now, "SELECT MIN(started_at) FROM T", [&](Statement& r) {
            // MIN over no tasks still returns a row, holding NULL. The window start then stays
            // unset and both charts are written as empty arrays.
            if (!r.isNull(0))
                windowStart = r.integer(0);
        });
    }

    Json retryTrend = Json::array();
    if (windowStart) {
        // Up to and including 48 hours the trend is hourly, beyond that daily. A start later than
        // now yields no buckets, so the trend is empty.
        const Buckets buckets = Buckets::make(*windowStart, now, now - *windowStart <= 48 * kHour);
        std::vector<std::int64_t> retries(buckets.starts.size()), started(buckets.starts.size());
        for (const EventGroup& group : eventGroups) {
            // indexOf gives -1 for a quarter outside the buckets, so the sign has to be checked
            // before the cast to an unsigned index. A window from 10:07 still counts its first
            // quarter, 10:00, because the hourly bucket also starts at 10:00.
            if (int i = buckets.indexOf(group.quarter, now); i >= 0 && group.retries > 0)
                retries[static_cast<std::size_t>(i)] += group.retries;
        }
        eachRow(db, scope, now, "SELECT started_at / 900000, COUNT(*) FROM T GROUP BY 1",
                [&](Statement& r) {
                    if (int i = buckets.indexOf(r.integer(0) * kQuarter, now); i >= 0)
                        started[static_cast<std::size_t>(i)] += r.integer(1);
                });
        for (std::size_t i = 0; i < buckets.starts.size(); ++i)
            retryTrend.push_back(
                {{"day", buckets.label(i)}, {"retries", retries[i]}, {"tasks", started[i]}});
    }
    d["retryTrend"] = std::move(retryTrend);

    Json topRetryTasks = Json::array();
    // The later sort keys settle ties, so the same ten tasks are chosen each time the data is
    // unchanged.
    eachRow(db, scope, now,
            "SELECT id, title, source_tool, retry_count, st, started_at FROM T "
            "WHERE retry_count > 0 ORDER BY retry_count DESC, last_event_at DESC, id LIMIT 10",
            [&](Statement& r) {
                topRetryTasks.push_back({{"id", r.text(0)},
                                         {"title", optionalText(r, 1)},
                                         {"sourceTool", r.text(2)},
                                         {"retryCount", r.integer(3)},
                                         {"status", r.text(4)},
                                         {"startedAt", formatIso8601(r.integer(5))}});
            });
    d["topRetryTasks"] = std::move(topRetryTasks);

    // What the filters can offer: the window's values, ignoring the filters.
    Scope window;
    // Only the start is copied. The end stays unbounded and the unset tool, agent and model put no
    // condition on the tasks, so choosing one tool does not remove the others from the lists.
    window.from = scope.from;
    Json tools = Json::array(), models = Json::array(), agents = Json::array();
    eachRow(db, window, now, "SELECT DISTINCT source_tool FROM T ORDER BY 1",
            [&](Statement& r) { tools.push_back(r.text(0)); });
    eachRow(db, window, now, "SELECT DISTINCT model FROM T WHERE model IS NOT NULL ORDER BY 1",
            [&](Statement& r) { models.push_back(r.text(0)); });
    // The left join keeps agents that have tasks but no row in `agents`; their id then stands in
    // for the name.
    eachRow(db, window, now,
            "SELECT DISTINCT T.agent_id, COALESCE(a.name, T.agent_id) FROM T "
            "LEFT JOIN agents a ON a.id = T.agent_id ORDER BY 2, 1",
            [&](Statement& r) {
                agents.push_back({{"id", r.text(0)}, {"name", r.text(1)}});
            });
    d["availableTools"] = std::move(tools);
    d["availableModels"] = std::move(models);
    d["availableAgents"] = std::move(agents);

    Json byAgent = Json::array();
    // The average is divided by 1000.0 to turn milliseconds into seconds. It needs no COALESCE for
    // an empty set, since a group exists only if it has a task.
    eachRow(db, scope, now,
            "SELECT T.agent_id, COALESCE(a.name, T.agent_id), COUNT(*), "
            "COALESCE(SUM(T.retry_count), 0), COALESCE(SUM(T.input_tokens), 0), "
            "COALESCE(SUM(T.output_tokens), 0), AVG(T.last_event_at - T.started_at) / 1000.0 "
            "FROM T LEFT JOIN agents a ON a.id = T.agent_id GROUP BY T.agent_id "
            "ORDER BY 3 DESC, 2, 1",
            [&](Statement& r) {
                byAgent.push_back({{"agentId", r.text(0)},
                                   {"agentName", r.text(1)},
                                   {"taskCount", r.integer(2)},
                                   {"retryCount", r.integer(3)},
                                   {"inputTokens", r.integer(4)},
                                   {"outputTokens", r.integer(5)},
                                   {"avgDurationSec", r.real(6)}});
            });
    d["byAgent"] = std::move(byAgent);

    Json byRepo = Json::array();
    // `repo_name IS NULL` sorts as 0 or 1, which puts tasks without a repository after named ones
    // of equal count.
    eachRow(db, scope, now,
            "SELECT repo_name, COUNT(*), COALESCE(SUM(st = 'COMPLETED'), 0), "
            "COALESCE(SUM(retry_count), 0) FROM T GROUP BY repo_name "
            "ORDER BY 2 DESC, repo_name IS NULL, repo_name",
            [&](Statement& r) {
                byRepo.push_back({{"repoName", optionalText(r, 0)},
                                  {"taskCount", r.integer(1)},
                                  {"completedCount", r.integer(2)},
                                  {"retryCount", r.integer(3)}});
            });
    d["byRepo"] = std::move(byRepo);

    std::int64_t durations[std::size(kDurationBuckets)] = {};
    // The CASE numbers index both `durations` and kDurationBuckets, so limits, labels and their
    // order must change together. Each limit is exclusive: 300000 ms fails `d < 300000` and lands
    // in bucket 2. A bucket without tasks returns no row and keeps its 0.
    eachRow(db, scope, now,
            "SELECT CASE WHEN d < 60000 THEN 0 WHEN d < 300000 THEN 1 WHEN d < 900000 THEN 2 "
            "WHEN d < 1800000 THEN 3 WHEN d < 3600000 THEN 4 WHEN d < 7200000 THEN 5 ELSE 6 END, "
            "COUNT(*) FROM (SELECT last_event_at - started_at AS d FROM T WHERE st = 'COMPLETED') "
            "GROUP BY 1",
            [&](Statement& r) { durations[r.integer(0)] += r.integer(1); });
    Json durationDistribution = Json::array();
    for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i)
        durationDistribution.push_back({{"bucket", kDurationBuckets[i]}, {"count", durations[i]}});
    d["durationDistribution"] = std::move(durationDistribution);

    Json dailyCompletionRate = Json::array();
    if (windowStart) {
        // Daily even when the trend is hourly. Tasks are placed by their last event, so one
        // started on Monday and completed on Tuesday counts for Tuesday.
        const Buckets days = Buckets::make(*windowStart, now, false);
        std::vector<std::int64_t> completed(days.starts.size()), abandoned(days.starts.size());
        eachRow(db, scope, now,
                "SELECT last_event_at / 900000, COALESCE(SUM(st = 'COMPLETED'), 0), "
                "COALESCE(SUM(st = 'ABANDONED'), 0) FROM T WHERE st <> 'ACTIVE' GROUP BY 1",
                [&](Statement& r) {
                    if (int i = days.indexOf(r.integer(0) * kQuarter, now); i >= 0) {
                        completed[static_cast<std::size_t>(i)] += r.integer(1);
                        abandoned[static_cast<std::size_t>(i)] += r.integer(2);
                    }
                });
        appendDailyCompletion(dailyCompletionRate, days, completed, abandoned);
    }
    d["dailyCompletionRate"] = std::move(dailyCompletionRate);

    std::int64_t hours[24] = {};
    // Merges the event types first, so the local hour is worked out once per quarter. Quarters at
    // 09:00 on one day and 09:45 on another both add to hours[9].
    std::map<Millis, std::int64_t> perQuarter;
    for (const EventGroup& group : eventGroups)
        perQuarter[group.quarter] += group.count;
    for (const auto& [quarter, count] : perQuarter)
        hours[localHourOfDay(quarter)] += count;
    Json hourlyActivity = Json::array();
    for (int h = 0; h < 24; ++h)
        hourlyActivity.push_back({{"hour", h}, {"count", hours[h]}});
    d["hourlyActivity"] = std::move(hourlyActivity);

    Json byModelRetryRate = Json::array();
    // This rate is retries per task and can exceed 1: 6 retries over 4 tasks give 1.5.
    // Totals::retryRate differs, being the share of tasks with a retry. Grouping guarantees at
    // least one task, so the divisor is not zero.
    eachRow(db, scope, now,
            "SELECT model, COUNT(*), COALESCE(SUM(retry_count), 0) FROM T WHERE model IS NOT NULL "
            "GROUP BY model ORDER BY 2 DESC, 1",
            [&](Statement& r) {
                const std::int64_t tasks = r.integer(1), retries = r.integer(2);
                byModelRetryRate.push_back(
                    {{"model", r.text(0)},
                     {"retryRate", static_cast<double>(retries) / static_cast<double>(tasks)},
                     {"totalTasks", tasks},
                     {"totalRetries", retries}});
            });
    d["byModelRetryRate"] = std::move(byModelRetryRate);

    // Covers all agents, including those without tasks, and ignores the request's filters and
    // window.
    Json agentHealth = Json::array();
    {
        // Only a task with an event in the active window can be ACTIVE.
        Statement query(db.handle(), "SELECT a.id, a.name, a.last_heartbeat_at, "
                                     "(SELECT COUNT(*) FROM tasks t WHERE t.agent_id = a.id AND "
                                     "t.last_event_at >= ?1 AND " +
                                         taskStatusSql(now) +
                                         " = 'ACTIVE'), "
                                         "(SELECT COUNT(*) FROM tasks t WHERE t.agent_id = a.id) "
                                         "FROM agents a ORDER BY a.name, a.id");
        query.bind(1, now - kActiveWindowMs);
        while (query.step()) {
            const std::int64_t active = query.integer(3);
            // An agent is stale only while it has active tasks; a heartbeat that was never
            // recorded counts as too old. An idle agent is not stale however long it has been
            // silent.
            const bool stale =
                active > 0 && (query.isNull(2) || query.integer(2) < now - kStaleAfterMs);
            agentHealth.push_back({{"agentId", query.text(0)},
                                   {"agentName", query.text(1)},
                                   {"lastHeartbeatAt", optionalTime(query, 2)},
                                   {"stale", stale},
                                   {"activeTasks", active},
                                   {"totalSessions", query.integer(4)}});
        }
    }
    d["agentHealth"] = std::move(agentHealth);

    writePreviousTotals(d, current, previous);

    const std::optional<double> budget = loadBudget(db);
    d["budgetUsd"] = budget ? Json(*budget) : Json(nullptr);
    // A budget of zero or less is still reported above, but has no fraction to compute.
    if (budget && *budget > 0) {
        // Spending counts all tasks started since the local month began, whatever the filters say.
        Statement spend(db.handle(), "SELECT TOTAL(cost_usd) FROM tasks WHERE started_at >= ?1");
        spend.bind(1, startOfLocalMonth(now));
        spend.step();
        // 30 spent of 120 gives 0.25; overspending gives more than 1.
        d["budgetUsedFraction"] = spend.real(0) / *budget;
    } else {
        d["budgetUsedFraction"] = nullptr;
    }

    // These periods replace the filter's `from` but keep its tool, agent and model.
    d["periodComparisons"] = periodComparisons(
        now, [&](Millis from, Millis to) { return totalsOf(db, scope.between(from, to), now); });

    writeClosingFigures(d, current, previous, eventCounts);
    return d;
}

} // namespace quorvane::backend
