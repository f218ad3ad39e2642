/*
 * Builds the dashboard's JSON from roll-up tables summed by UTC hour and day, with direct reads of
 * the tasks where those do not suffice. Pieces and scopedRows cut a scope into whole days, whole
 * hours and odd ends; combosOf reduces them to sums per tool, agent and model that many sections
 * share. The roll-ups count an active task under the status it will settle into, so active tasks
 * are read apart and taken out of the outcome counts. buildDashboard first checks that the local
 * zone keeps whole-hour offsets and otherwise leaves the work to buildDashboardDirect.
 */
#include "query/dashboard.h"
#include "query/dashboard_parts.h"

#include "store/database.h"
#include "store/event_store.h"
#include "store/rollups.h"
#include "store/settings_store.h"

#include <array>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// Stand for an open start and an open end; the rounding below passes them through unchanged, since
// adding a span to them could overflow.
constexpr Millis kEarliest = std::numeric_limits<Millis>::min();
constexpr Millis kLatest = std::numeric_limits<Millis>::max();

Millis floorTo(Millis instant, Millis span) {
    if (instant == kEarliest || instant == kLatest)
        return instant;
    // The remainder keeps the sign in C++, so the span is added to round instants before 1970 down
    // as well: -1 with a span of an hour gives rest 3,599,999 and the result -3,600,000.
    const Millis rest = ((instant % span) + span) % span;
    return instant - rest;
}

Millis ceilTo(Millis instant, Millis span) {
    const Millis floor = floorTo(instant, span);
    return floor == instant ? instant : floor + span;
}

// The rows that sum the tasks started in [from, to): whole UTC days and hours
// from the roll-ups, and what is left at either end (under an hour each)
// from the tasks themselves.
struct Pieces {
    // Pairs of start and end, in the order scopedRows numbers them; a pair left at 0 and 0 is an
    // empty range and selects nothing.
    Millis days[2] = {0, 0};
    Millis hours[4] = {0, 0, 0, 0};
    Millis raw[4] = {0, 0, 0, 0};

    static Pieces of(Millis from, Millis to) {
        Pieces p;
        // From Monday 22:30 to Wednesday 03:15 (UTC), a is Monday 23:00 and b Wednesday 03:00.
        // Tuesday comes from the day rows, 23:00 to 24:00 and 00:00 to 03:00 from the hour rows,
        // and 22:30 to 23:00 and 03:00 to 03:15 from the tasks.
        const Millis a = ceilTo(from, kHour), b = floorTo(to, kHour);
        // No whole hour fits, as in 10:20 to 10:50 where a is 11:00 and b 10:00; one range of
        // tasks covers it all.
        if (a >= b) {
            p.raw[0] = from;
            p.raw[1] = to;
            return p;
        }
        p.raw[0] = from;
        p.raw[1] = a;
        p.raw[2] = b;
        p.raw[3] = to;
        // An open end stays open through all the rounding, so its hour and task ranges come out
        // empty and the day rows reach all the way.
        const Millis da = ceilTo(a, kDay), db = floorTo(b, kDay);
        // Whole hours but no whole day: one hour range is enough and the days stay empty.
        if (da >= db) {
            p.hours[0] = a;
            p.hours[1] = b;
            return p;
        }
        p.hours[0] = a;
        p.hours[1] = da;
        p.hours[2] = db;
        p.hours[3] = b;
        p.days[0] = da;
        p.days[1] = db;
        return p;
    }

    // Binds the ten bounds, days, hours and tasks, from parameter `index` on;
    // returns the next parameter's index.
    int bind(Statement& query, int index) const {
        for (Millis value : days)
            query.bind(index++, value);
        for (Millis value : hours)
            query.bind(index++, value);
        for (Millis value : raw)
            query.bind(index++, value);
        return index;
    }
};

// The filters on a roll-up's rows (?11 to ?13).
constexpr const char* kRollupFilters =
    " AND (?11 IS NULL OR source_tool = ?11) AND (?12 IS NULL OR agent_id = ?12) AND "
    "(?13 IS NULL OR model = ?13)";

// The scope's rows of one roll-up, with the columns `columns`: parameters
// ?1 to ?10 are the pieces, ?11 to ?13 the tool, agent and model filters.
// Each piece is its own range of the primary key: an OR of the ranges would
// collect the keys first and look every row up a second time. With `totals`
// (no filter) the whole pieces come from the roll-up's sums over every tool,
// agent and model, and `columns` leaves those three out. The tasks at either
// end are summed by the key column: only the sums are read.
std::string scopedRows(const char* table, const std::string& columns, bool totals = false) {
    // Several pieces can return a row for the same key, so the result holds partial sums that the
    // caller has to add up.
    const RollupKind& kind = rollupKind(table);
    const std::string filters = totals ? "" : kRollupFilters;
    const std::string select = std::string("SELECT ") + columns + " FROM " +
                               (totals ? kind.totals : kind.table) + " WHERE ";
    // Each range of tasks is its own query too: an OR of the two collects
    // the tasks' rows first and reads each one again.
    const auto tasks = [&](const char* range) {
        // The tasks pass through the roll-up's own source query, so the ends yield the same
        // columns as the stored rows. The filters stay here even with totals, which keeps the
        // thirteen parameters the same for both forms.
        return " UNION ALL SELECT " + columns + " FROM (" +
               kind.source(std::string(range) +
                               " AND (?11 IS NULL OR t.source_tool = ?11) AND (?12 IS NULL OR "
                               "t.agent_id = ?12) AND (?13 IS NULL OR t.model = ?13)",
                           false) +
               ")";
    };
    // The spans are a day and an hour in milliseconds and must go with the ranges Pieces::bind
    // puts at these numbers.
    return "(" + select + "span = 86400000 AND bucket >= ?1 AND bucket < ?2" + filters +
           " UNION ALL " + select + "span = 3600000 AND bucket >= ?3 AND bucket < ?4" + filters +
           " UNION ALL " + select + "span = 3600000 AND bucket >= ?5 AND bucket < ?6" + filters +
           tasks("t.started_at >= ?7 AND t.started_at < ?8") +
           tasks("t.started_at >= ?9 AND t.started_at < ?10") + ")";
}

// The scope's rows of a roll-up that keeps totals, read from them when
// nothing is filtered.
struct ScopedSums {
    // split can be filtered by tool, agent and model; total cannot, as its rows no longer carry
    // them.
    std::string split, total;
    ScopedSums(const char* table, const std::string& columns)
        : split("SELECT * FROM " + scopedRows(table, columns)),
          total("SELECT * FROM " + scopedRows(table, columns, true)) {}
    const std::string& of(const Scope& scope) const {
        return scope.sourceTool || scope.agentId || scope.model ? split : total;
    }
};

// Expects SQL made by scopedRows: the ten bounds first, then the three filters, where an unset one
// is NULL and lets every row pass.
void bindPieces(Statement& query, const Scope& scope) {
    Pieces::of(scope.from, scope.to).bind(query, 1);
    query.bind(11, scope.sourceTool).bind(12, scope.agentId).bind(13, scope.model);
}

template <typename F>
void eachRow(Connection& db, const std::string& sql, const Scope& scope, F&& row) {
    // Runs a statement the connection caches by its text; the reset ends the read and leaves it
    // ready for the next use.
    Statement& query = db.cached(sql);
    bindPieces(query, scope);
    while (query.step())
        row(query);
    query.reset();
}

// Sums of the scope's tasks per tool, agent and primary model.
struct Combo {
    std::string tool, agent, model;
    std::int64_t tasks = 0, completed = 0, abandoned = 0, retries = 0, retried = 0, input = 0,
                 output = 0, durationMs = 0;
    // One count per entry of kDurationBuckets. combosOf reads them from the columns d0 to d6, so
    // the number of entries and of those columns must agree.
    std::int64_t durations[std::size(kDurationBuckets)] = {};
    double cost = 0;
};

// Tasks and retries summed by one column of the combinations, most tasks
// first (ties in name order); with skipEmpty an empty name (no model) is left out.
std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>
tasksAndRetriesBy(const std::vector<Combo>& combos, std::string Combo::*column, bool skipEmpty) {
    // The map puts names in order, and the stable sort keeps that order among equal task counts.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sums;
    for (const Combo& c : combos) {
        if (skipEmpty && (c.*column).empty())
            continue;
        sums[c.*column].first += c.tasks;
        sums[c.*column].second += c.retries;
    }
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> rows(sums.begin(),
                                                                                    sums.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    return rows;
}

// The rows are summed here rather than by GROUP BY, which sorts them first.
std::vector<Combo> combosOf(Connection& db, const Scope& scope) {
    static const std::string sql =
        "SELECT * FROM " +
        scopedRows("rollup_tasks",
                   "source_tool, agent_id, model, tasks, completed, abandoned, retries, "
                   "retried_tasks, input_tokens, output_tokens, cost_usd, duration_ms, d0, d1, "
                   "d2, d3, d4, d5, d6");
    std::map<std::tuple<std::string, std::string, std::string>, Combo> sums;
    eachRow(db, sql, scope, [&](Statement& r) {
        // The column numbers follow the list in the SQL above: 0 to 2 are the key, 3 to 11 the
        // sums, 12 to 18 the durations.
        Combo& c = sums[{r.text(0), r.text(1), r.text(2)}];
        c.tasks += r.integer(3);
        c.completed += r.integer(4);
        c.abandoned += r.integer(5);
        c.retries += r.integer(6);
        c.retried += r.integer(7);
        c.input += r.integer(8);
        c.output += r.integer(9);
        c.cost += r.real(10);
        c.durationMs += r.integer(11);
        for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i)
            c.durations[i] += r.integer(12 + static_cast<int>(i));
    });
    std::vector<Combo> combos;
    for (auto& [key, c] : sums) {
        // Groups without tasks are dropped, which lets callers divide by the task count of any
        // group or sum of groups.
        if (c.tasks <= 0)
            continue;
        std::tie(c.tool, c.agent, c.model) = key;
        combos.push_back(std::move(c));
    }
    return combos;
}

// The totals the period comparisons show (tasks, retries, tasks retried and
// cost) for the tasks started in consecutive windows [bounds[i], bounds[i+1])
// and [bounds.back(), ∞), read by one query.
constexpr int kPeriodParts = 6;

std::vector<Totals> partTotals(Connection& db, const Scope& scope,
                               const std::array<Millis, kPeriodParts>& bounds) {
    // Per part: its day range, two hour ranges and two ranges of tasks (read
    // as the task roll-up counts them).
    static const std::string sql = [] {
        std::string pieces, raw;
        // ?1 to ?3 are the filters. Each part then takes ten numbers, six for the day and hour
        // ranges and four for the tasks, in the order Pieces::bind writes them; six parts use ?4
        // to ?63.
        int next = 4;
        // A range's two parameters, in order.
        const auto range = [&] {
            std::string text(1, '?');
            text += std::to_string(next++);
            text += ", ?";
            text += std::to_string(next++);
            return text;
        };
        for (int part = 0; part < kPeriodParts; ++part) {
            const std::string id = std::to_string(part);
            for (const char* span : {"86400000", "3600000", "3600000"})
                pieces += std::string(pieces.empty() ? "" : ", ") + "(" + id + ", " + span + ", " +
                          range() + ")";
            for (int i = 0; i < 2; ++i)
                raw += std::string(raw.empty() ? "" : ", ") + "(" + id + ", " + range() + ")";
        }
        // The VALUES tables list the ranges, and CROSS JOIN makes SQLite walk them in the outer
        // loop, so each range can be looked up by itself in the roll-up or the tasks.
        return "WITH p(part, span, lo, hi) AS (VALUES " + pieces +
               "), r(part, lo, hi) AS (VALUES " + raw +
               ") SELECT p.part, s.tasks, s.retries, s.retried_tasks, s.cost_usd FROM p CROSS "
               "JOIN rollup_tasks s ON s.span = p.span AND s.bucket >= p.lo AND s.bucket < "
               "p.hi WHERE (?1 IS NULL OR s.source_tool = ?1) AND (?2 IS NULL OR s.agent_id = "
               "?2) AND (?3 IS NULL OR s.model = ?3) UNION ALL SELECT r.part, 1, t.retry_count, "
               "t.retry_count > 0, t.cost_usd FROM r CROSS JOIN tasks t ON t.started_at >= r.lo "
               "AND t.started_at < r.hi WHERE (?1 IS NULL OR t.source_tool = ?1) AND (?2 IS "
               "NULL OR t.agent_id = ?2) AND (?3 IS NULL OR t.model = ?3)";
    }();
    Statement& query = db.cached(sql);
    query.bind(1, scope.sourceTool).bind(2, scope.agentId).bind(3, scope.model);
    int index = 4;
    // The last part has no next bound and runs to kLatest, so tasks dated after now count in it.
    for (int part = 0; part < kPeriodParts; ++part)
        index = Pieces::of(bounds[static_cast<std::size_t>(part)],
                           part + 1 < kPeriodParts ? bounds[static_cast<std::size_t>(part) + 1]
                                                   : kLatest)
                    .bind(query, index);
    std::vector<Totals> totals(kPeriodParts);
    while (query.step()) {
        // A part arrives in as many rows as its pieces hold, so they are added up here.
        Totals& t = totals[static_cast<std::size_t>(query.integer(0))];
        t.taskCount += query.integer(1);
        t.totalRetries += query.integer(2);
        t.tasksWithRetries += query.integer(3);
        t.costUsd += query.real(4);
    }
    query.reset();
    return totals;
}

// Adds only the four figures partTotals fills; the other members of sum stay as they are.
Totals& operator+=(Totals& sum, const Totals& part) {
    sum.taskCount += part.taskCount;
    sum.totalRetries += part.totalRetries;
    sum.tasksWithRetries += part.tasksWithRetries;
    sum.costUsd += part.costUsd;
    return sum;
}

// A task of the scope that is active now: the roll-ups count it by the
// status it will have once inactive.
struct ActiveTask {
    // settled is the status under which the roll-ups already count the task; repo is empty for a
    // task without a repository, as in rollup_repos.
    std::string repo, settled;
    Millis startedAt = 0, lastEventAt = 0;
};

std::vector<ActiveTask> activeTasksOf(Connection& db, const Scope& scope, Millis now) {
    // `+t.started_at`: the recent tasks are found by their last event.
    Statement& query = db.cached(
        "SELECT COALESCE(t.repo_name, ''), " + settledStatusSql() +
        ", t.started_at, t.last_event_at FROM tasks t WHERE t.last_event_at >= ?6 AND " +
        mayBeActiveSql() +
        " AND +t.started_at >= ?1 AND +t.started_at < ?2 AND (?3 IS NULL OR t.source_tool = ?3) "
        "AND (?4 IS NULL OR t.agent_id = ?4) AND (?5 IS NULL OR t.model = ?5)");
    // bindScope fills ?1 to ?5, leaving ?6 for the oldest last event that can still be active.
    bindScope(query, scope);
    query.bind(6, now - kActiveWindowMs);
    std::vector<ActiveTask> tasks;
    while (query.step())
        tasks.push_back({query.text(0), query.text(1), query.integer(2), query.integer(3)});
    query.reset();
    return tasks;
}

// The bucket is the number of bounds the duration has reached: exactly 5 minutes gives 2, 90
// minutes gives 5, and 2 hours or more gives 6. It has to agree with how the roll-up fills d0 to
// d6, because active tasks are taken out of those counts by this index.
int durationBucket(Millis duration) {
    const Millis bounds[] = {kMinute, 5 * kMinute, 15 * kMinute, 30 * kMinute, kHour, 2 * kHour};
    int i = 0;
    while (i < 6 && duration >= bounds[i])
        ++i;
    return i;
}

Totals totalsOf(const std::vector<Combo>& combos, const std::vector<ActiveTask>& active) {
    Totals totals;
    std::set<std::string> agents;
    std::int64_t durationMs = 0;
    for (const Combo& c : combos) {
        totals.taskCount += c.tasks;
        totals.completedCount += c.completed;
        totals.abandonedCount += c.abandoned;
        totals.totalRetries += c.retries;
        totals.tasksWithRetries += c.retried;
        totals.inputTokens += c.input;
        totals.outputTokens += c.output;
        totals.costUsd += c.cost;
        durationMs += c.durationMs;
        // A set, because one agent shows up in a combination for each tool and model it used.
        agents.insert(c.agent);
    }
    for (const ActiveTask& task : active) {
        // Moves the task from its settled count to the active one; taskCount already includes it
        // and stays.
        ++totals.activeCount;
        if (task.settled == "COMPLETED")
            --totals.completedCount;
        else if (task.settled == "ABANDONED")
            --totals.abandonedCount;
    }
    totals.agentCount = static_cast<std::int64_t>(agents.size());
    if (totals.taskCount > 0)
        totals.avgSessionMinutes = static_cast<double>(durationMs) /
                                   static_cast<double>(totals.taskCount) /
                                   static_cast<double>(kMinute);
    return totals;
}

Totals totalsOf(Connection& db, const Scope& scope, Millis now) {
    return totalsOf(combosOf(db, scope), activeTasksOf(db, scope, now));
}

// The roll-ups bucket by UTC hour: they answer for local hours and days only
// where the zone's offset is a whole number of hours, which holds for almost
// every zone. Sampled weekly over the data's span.
bool wholeHourOffsets(Connection& db, Millis now) {
    Statement first(db.handle(), "SELECT MIN(started_at) FROM tasks");
    first.step();
    // With no tasks, or only tasks dated in the future, the sampled span starts at now.
    const Millis start = first.isNull(0) ? now : std::min(first.integer(0), now);
    const auto whole = [](Millis instant) {
        // floorTo rounds down before the division, which would round instants before 1970 towards
        // zero.
        const std::time_t seconds = static_cast<std::time_t>(floorTo(instant, kSecond) / 1000);
        std::tm parts{};
        localtime_r(&seconds, &parts);
        // An offset of 5:30 hours is 19,800 seconds, leaves 1,800 and fails; 7,200 leaves 0 and
        // passes.
        return parts.tm_gmtoff % 3600 == 0;
    };
    // At least a week per step, and for very long spans a five-thousandth of them, so one odd date
    // far in the past cannot make the loop run on.
    const Millis step = std::max<Millis>(7 * kDay, (now - start) / 5000);
    for (Millis at = now + kDay; at > start; at -= step)
        if (!whole(at))
            return false;
    // The steps need not land on the first task's time, so it is tested apart.
    return whole(start);
}

// The scope (?1 to ?5) for tasks walked by the retry index: the start's own
// index would read every task of a long window.
constexpr const char* kRetriedInScope =
    "+t.started_at >= ?1 AND +t.started_at < ?2 AND (?3 IS NULL OR t.source_tool = ?3) AND "
    "(?4 IS NULL OR t.agent_id = ?4) AND (?5 IS NULL OR t.model = ?5)";

Json optionalTime(const Statement& row, int column) {
    return row.isNull(column) ? Json(nullptr) : Json(formatIso8601(row.integer(column)));
}

template <typename Row, typename Less> void sortRows(std::vector<Row>& rows, Less less) {
    std::sort(rows.begin(), rows.end(), less);
}

} // namespace

std::int64_t countTasks(Connection& db, const TaskFilter& filter) {
    // Sums the combinations, so only tasks in the odd ends of the scope are read one by one.
    std::int64_t count = 0;
    for (const Combo& c : combosOf(db, Scope::of(filter)))
        count += c.tasks;
    return count;
}

Json buildDashboard(Connection& db, const TaskFilter& filter, Millis now) {
    // A local day or hour that starts at half past a UTC hour would split an hourly row, so such
    // zones get the direct reading.
    if (!wholeHourOffsets(db, now))
        return buildDashboardDirect(db, filter, now);

    const Scope scope = Scope::of(filter);
    // Read once and shared by the sections below that need sums per tool, agent, model or
    // duration.
    const std::vector<Combo> combos = combosOf(db, scope);
    const std::vector<ActiveTask> active = activeTasksOf(db, scope, now);
    const Totals current = totalsOf(combos, active);
    Totals previous;
    if (filter.from) {
        // The comparison window has the same length and ends where this one begins: a from 7 days
        // ago gives 14 to 7 days ago. A from in the future gives length 0 and an empty window;
        // without a from, previous stays at its defaults.
        const Millis length = std::max<Millis>(0, now - *filter.from);
        previous = totalsOf(db, scope.between(*filter.from - length, *filter.from), now);
    }

    // An ordered object: the members appear in the order they are first assigned below.
    Json d = Json::object();
    writeTotals(d, current);

    {
        Json byTool = Json::array();
        for (const auto& [tool, sums] : tasksAndRetriesBy(combos, &Combo::tool, false))
            byTool.push_back(
                {{"sourceTool", tool}, {"count", sums.first}, {"retries", sums.second}});
        d["byTool"] = std::move(byTool);
    }

    std::map<std::string, std::int64_t> eventCounts;
    {
        static const ScopedSums sql("rollup_types", "event_type, events");
        eachRow(db, sql.of(scope), scope,
                [&](Statement& r) { eventCounts[r.text(0)] += r.integer(1); });
        // Types whose counts add up to nothing are removed, so the list names only types that
        // occur; the closing figures at the end use the same map.
        std::erase_if(eventCounts, [](const auto& entry) { return entry.second <= 0; });
        d["byEventType"] = eventTypeList(eventCounts);
    }

    {
        // Groups by the model of the calls, while the model filter compares the task's own model,
        // so filtering by one model can still list others its tasks called. Sorted by cost, then
        // calls, then name.
        static const std::string sql =
            "SELECT call_model, SUM(input_tokens), SUM(output_tokens), SUM(calls), "
            "TOTAL(cost_usd), SUM(unpriced), "
            // some call priced by us rather than by what the agent recorded
            "SUM(estimated) > 0 FROM " +
            scopedRows("rollup_models", "source_tool, agent_id, model, call_model, input_tokens, "
                                        "output_tokens, calls, cost_usd, unpriced, estimated") +
            " GROUP BY 1 HAVING SUM(calls) > 0 ORDER BY 5 DESC, 4 DESC, 1";
        Json byModel = Json::array();
        eachRow(db, sql, scope, [&](Statement& r) { byModel.push_back(modelEntry(r)); });
        d["byModel"] = std::move(byModel);
    }

    // The window of the trend and daily charts: from `from`, else the first task.
    std::optional<Millis> windowStart = filter.from;
    if (!windowStart) {
        // The hourly rows give the hour of the first matching task; its exact start is then looked
        // up among the tasks of that hour alone. With no match windowStart stays empty, and both
        // charts are empty lists.
        Statement firstHour(db.handle(),
                            "SELECT MIN(bucket) FROM rollup_tasks WHERE span = 3600000 AND "
                            "(?1 IS NULL OR source_tool = ?1) AND (?2 IS NULL OR agent_id = ?2) "
                            "AND (?3 IS NULL OR model = ?3)");
        firstHour.bind(1, scope.sourceTool).bind(2, scope.agentId).bind(3, scope.model);
        if (firstHour.step() && !firstHour.isNull(0)) {
            Statement first(db.handle(), "SELECT MIN(started_at) FROM tasks t WHERE started_at >= "
                                         "?1 AND started_at < ?2 AND (?3 IS NULL OR source_tool "
                                         "= ?3) AND (?4 IS NULL OR agent_id = ?4) AND (?5 IS NULL "
                                         "OR model = ?5)");
            first.bind(1, firstHour.integer(0))
                .bind(2, firstHour.integer(0) + kHour)
                .bind(3, scope.sourceTool)
                .bind(4, scope.agentId)
                .bind(5, scope.model);
            if (first.step() && !first.isNull(0))
                windowStart = first.integer(0);
        }
    }

    // Every figure by the hour of an instant comes from one pass.
    struct HourSums {
        // The hour something happened in, which need not be the hour its task started; the scope
        // still picks rows by the task's start.
        Millis hour = 0;
        std::int64_t events = 0, retries = 0, started = 0, completed = 0, abandoned = 0;
    };
    std::vector<HourSums> hourSums;
    {
        static const ScopedSums sql("rollup_hours",
                                    "hour, events, retries, started, completed, abandoned");
        std::unordered_map<Millis, HourSums> byHour;
        eachRow(db, sql.of(scope), scope, [&](Statement& r) {
            HourSums& h = byHour[r.integer(0)];
            h.events += r.integer(1);
            h.retries += r.integer(2);
            h.started += r.integer(3);
            h.completed += r.integer(4);
            h.abandoned += r.integer(5);
        });
        hourSums.reserve(byHour.size());
        for (auto& [hour, sums] : byHour) {
            sums.hour = hour;
            hourSums.push_back(sums);
        }
    }

    Json retryTrend = Json::array();
    if (windowStart) {
        // Windows of up to 48 hours pass true here, where the daily chart further down passes
        // false; the label is stored under "day" in both cases.
        const Buckets buckets = Buckets::make(*windowStart, now, now - *windowStart <= 48 * kHour);
        std::vector<std::int64_t> retries(buckets.starts.size()), started(buckets.starts.size());
        for (const HourSums& h : hourSums) {
            // A negative index means the hour falls in none of the buckets, and its figures are
            // left out.
            if (int i = buckets.indexOf(h.hour, now); i >= 0) {
                retries[static_cast<std::size_t>(i)] += h.retries;
                started[static_cast<std::size_t>(i)] += h.started;
            }
        }
        for (std::size_t i = 0; i < buckets.starts.size(); ++i)
            retryTrend.push_back(
                {{"day", buckets.label(i)}, {"retries", retries[i]}, {"tasks", started[i]}});
    }
    d["retryTrend"] = std::move(retryTrend);

    {
        Json topRetryTasks = Json::array();
        // Reads the tasks themselves, since single tasks cannot be told apart in the sums. Ties in
        // retries go to the latest event, then to the id, so the choice of ten is settled even
        // among equals.
        Statement top(db.handle(), "SELECT id, title, source_tool, retry_count, " +
                                       taskStatusSql(now) +
                                       ", started_at FROM tasks t WHERE "
                                       "retry_count > 0 AND " +
                                       kRetriedInScope +
                                       " ORDER BY retry_count DESC, last_event_at DESC, id "
                                       "LIMIT 10");
        bindScope(top, scope);
        while (top.step()) {
            topRetryTasks.push_back({{"id", top.text(0)},
                                     {"title", top.isNull(1) ? Json(nullptr) : Json(top.text(1))},
                                     {"sourceTool", top.text(2)},
                                     {"retryCount", top.integer(3)},
                                     {"status", top.text(4)},
                                     {"startedAt", formatIso8601(top.integer(5))}});
        }
        d["topRetryTasks"] = std::move(topRetryTasks);
    }

    // Agents' names, and their tasks of all time.
    std::map<std::string, std::string> agentNames;
    {
        Statement names(db.handle(), "SELECT id, name FROM agents");
        while (names.step())
            agentNames[names.text(0)] = names.text(1);
    }
    // An agent without a row in agents is shown by its id.
    const auto agentName = [&](const std::string& id) {
        const auto it = agentNames.find(id);
        return it == agentNames.end() ? id : it->second;
    };

    // What the filters can offer: the window's values, ignoring the filters.
    {
        Scope window;
        // Only the start is kept, so choosing one tool does not remove the others from the list to
        // choose from.
        window.from = scope.from;
        std::set<std::string> tools, models;
        std::set<std::pair<std::string, std::string>> agents; // name, id
        const bool unfiltered = !scope.sourceTool && !scope.agentId && !scope.model;
        // Without filters the combinations already read serve as they are, which saves a second
        // query.
        for (const Combo& c : unfiltered ? combos : combosOf(db, window)) {
            tools.insert(c.tool);
            if (!c.model.empty())
                models.insert(c.model);
            // Pairs sort by name and then id, so two agents with one name both remain.
            agents.insert({agentName(c.agent), c.agent});
        }
        Json toolList = Json::array(), modelList = Json::array(), agentList = Json::array();
        for (const std::string& tool : tools)
            toolList.push_back(tool);
        for (const std::string& model : models)
            modelList.push_back(model);
        for (const auto& [name, id] : agents)
            agentList.push_back({{"id", id}, {"name", name}});
        d["availableTools"] = std::move(toolList);
        d["availableModels"] = std::move(modelList);
        d["availableAgents"] = std::move(agentList);
    }

    {
        struct AgentRow {
            std::string id, name;
            std::int64_t tasks = 0, retries = 0, input = 0, output = 0, durationMs = 0;
        };
        std::map<std::string, AgentRow> perAgent;
        for (const Combo& c : combos) {
            // An agent has one combination per tool and model, summed here into one row.
            AgentRow& row = perAgent[c.agent];
            row.id = c.agent;
            row.name = agentName(c.agent);
            row.tasks += c.tasks;
            row.retries += c.retries;
            row.input += c.input;
            row.output += c.output;
            row.durationMs += c.durationMs;
        }
        std::vector<AgentRow> rows;
        for (auto& [id, row] : perAgent)
            rows.push_back(std::move(row));
        sortRows(rows, [](const AgentRow& a, const AgentRow& b) {
            if (a.tasks != b.tasks)
                return a.tasks > b.tasks;
            return std::tie(a.name, a.id) < std::tie(b.name, b.id);
        });
        Json byAgent = Json::array();
        // Every row comes from a combination with tasks, so the division is never by zero; 90,000
        // ms over 3 tasks gives 30 seconds.
        for (const AgentRow& row : rows)
            byAgent.push_back({{"agentId", row.id},
                               {"agentName", row.name},
                               {"taskCount", row.tasks},
                               {"retryCount", row.retries},
                               {"inputTokens", row.input},
                               {"outputTokens", row.output},
                               {"avgDurationSec", static_cast<double>(row.durationMs) /
                                                      static_cast<double>(row.tasks) / 1000.0}});
        d["byAgent"] = std::move(byAgent);
    }

    {
        struct RepoRow {
            std::string name;
            std::int64_t tasks = 0, completed = 0, retries = 0;
        };
        std::map<std::string, RepoRow> perRepo;
        static const ScopedSums sql("rollup_repos", "repo_name, tasks, completed, retries");
        eachRow(db, sql.of(scope), scope, [&](Statement& r) {
            RepoRow& row = perRepo[r.text(0)];
            row.tasks += r.integer(1);
            row.completed += r.integer(2);
            row.retries += r.integer(3);
        });
        std::erase_if(perRepo, [](const auto& entry) { return entry.second.tasks <= 0; });
        for (auto& [name, row] : perRepo)
            row.name = name;
        // The roll-up has counted these as completed; while active they are taken out of
        // completedCount but stay in taskCount.
        for (const ActiveTask& task : active)
            if (task.settled == "COMPLETED")
                --perRepo[task.repo].completed;
        std::vector<RepoRow> rows;
        for (auto& [name, row] : perRepo)
            rows.push_back(std::move(row));
        // Most tasks first; tasks without a repository ('') after the named ones.
        sortRows(rows, [](const RepoRow& a, const RepoRow& b) {
            if (a.tasks != b.tasks)
                return a.tasks > b.tasks;
            return std::make_pair(a.name.empty(), a.name) < std::make_pair(b.name.empty(), b.name);
        });
        Json byRepo = Json::array();
        // The empty name that stands for no repository leaves as null.
        for (const RepoRow& row : rows)
            byRepo.push_back({{"repoName", row.name.empty() ? Json(nullptr) : Json(row.name)},
                              {"taskCount", row.tasks},
                              {"completedCount", row.completed},
                              {"retryCount", row.retries}});
        d["byRepo"] = std::move(byRepo);
    }

    {
        std::int64_t durations[std::size(kDurationBuckets)] = {};
        for (const Combo& c : combos)
            for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i)
                durations[i] += c.durations[i];
        // Only tasks settled as completed are taken out here, under the bucket of their time from
        // start to last event.
        for (const ActiveTask& task : active)
            if (task.settled == "COMPLETED")
                --durations[durationBucket(task.lastEventAt - task.startedAt)];
        Json durationDistribution = Json::array();
        for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i)
            durationDistribution.push_back(
                {{"bucket", kDurationBuckets[i]}, {"count", durations[i]}});
        d["durationDistribution"] = std::move(durationDistribution);
    }

    Json dailyCompletionRate = Json::array();
    if (windowStart) {
        // Asks for days however short the window is, unlike the retry chart.
        const Buckets days = Buckets::make(*windowStart, now, false);
        std::vector<std::int64_t> completed(days.starts.size()), abandoned(days.starts.size());
        for (const HourSums& h : hourSums) {
            if (int i = days.indexOf(h.hour, now); i >= 0) {
                completed[static_cast<std::size_t>(i)] += h.completed;
                abandoned[static_cast<std::size_t>(i)] += h.abandoned;
            }
        }
        for (const ActiveTask& task : active) {
            // An outcome is booked at the hour of the task's last event, so the correction has to
            // land in the day of that same hour.
            if (int i = days.indexOf(floorTo(task.lastEventAt, kHour), now); i >= 0) {
                if (task.settled == "COMPLETED")
                    --completed[static_cast<std::size_t>(i)];
                else if (task.settled == "ABANDONED")
                    --abandoned[static_cast<std::size_t>(i)];
            }
        }
        appendDailyCompletion(dailyCompletionRate, days, completed, abandoned);
    }
    d["dailyCompletionRate"] = std::move(dailyCompletionRate);

    {
        std::int64_t hours[24] = {};
        // Adds the same local hour of all days together. A UTC hour lies within one local hour, as
        // the offsets were checked to be whole.
        for (const HourSums& h : hourSums)
            hours[localHourOfDay(h.hour)] += h.events;
        Json hourlyActivity = Json::array();
        for (int h = 0; h < 24; ++h)
            hourlyActivity.push_back({{"hour", h}, {"count", hours[h]}});
        d["hourlyActivity"] = std::move(hourlyActivity);
    }

    {
        Json byModelRetryRate = Json::array();
        // Goes by the tasks' primary model and leaves out tasks that have none. The rate is
        // retries per task, not the share of tasks retried, so it can pass 1: 6 retries in 4 tasks
        // give 1.5.
        for (const auto& [model, sums] : tasksAndRetriesBy(combos, &Combo::model, true))
            byModelRetryRate.push_back(
                {{"model", model},
                 {"retryRate", static_cast<double>(sums.second) / static_cast<double>(sums.first)},
                 {"totalTasks", sums.first},
                 {"totalRetries", sums.second}});
        d["byModelRetryRate"] = std::move(byModelRetryRate);
    }

    {
        std::map<std::string, std::int64_t> sessions;
        // Health shows sessions of all time, so the combinations can be reused only when nothing
        // narrows them.
        const bool everything = !filter.from && !scope.sourceTool && !scope.agentId && !scope.model;
        for (const Combo& c : everything ? combos : combosOf(db, Scope()))
            sessions[c.agent] += c.tasks;
        Json agentHealth = Json::array();
        // Only a task with an event in the active window can be ACTIVE.
        Statement query(db.handle(), "SELECT a.id, a.name, a.last_heartbeat_at, "
                                     "(SELECT COUNT(*) FROM tasks t WHERE t.agent_id = a.id AND "
                                     "t.last_event_at >= ?1 AND " +
                                         mayBeActiveSql() +
                                         ") FROM agents a ORDER BY a.name, a.id");
        query.bind(1, now - kActiveWindowMs);
        while (query.step()) {
            const std::int64_t activeTasks = query.integer(3);
            // Silence counts as stale only while the agent has active tasks; an idle agent without
            // heartbeats is not flagged. A missing heartbeat is treated like an old one.
            const bool stale =
                activeTasks > 0 && (query.isNull(2) || query.integer(2) < now - kStaleAfterMs);
            const auto it = sessions.find(query.text(0));
            agentHealth.push_back({{"agentId", query.text(0)},
                                   {"agentName", query.text(1)},
                                   {"lastHeartbeatAt", optionalTime(query, 2)},
                                   {"stale", stale},
                                   {"activeTasks", activeTasks},
                                   {"totalSessions", it == sessions.end() ? 0 : it->second}});
        }
        d["agentHealth"] = std::move(agentHealth);
    }

    writePreviousTotals(d, current, previous);

    const std::optional<double> budget = loadBudget(db);
    d["budgetUsd"] = budget ? Json(*budget) : Json(nullptr);
    // A budget of zero gives null instead of a division by zero.
    if (budget && *budget > 0) {
        // The budget covers the whole month: the view's filters and period are ignored, and cost
        // counts in the month its task started.
        Scope month;
        month.from = startOfLocalMonth(now);
        double spend = 0;
        for (const Combo& c : combosOf(db, month))
            spend += c.cost;
        // Not capped, so overspending shows as more than 1: 30 spent of a budget of 20 gives 1.5.
        d["budgetUsedFraction"] = spend / *budget;
    } else {
        d["budgetUsedFraction"] = nullptr;
    }

    {
        // The six windows of the comparisons from the parts between their
        // bounds: 60, 30, 14, 7, 2 and 1 days ago.
        std::array<Millis, kPeriodParts> bounds;
        // Oldest first, since each part ends where the next begins.
        const int daysAgo[kPeriodParts] = {60, 30, 14, 7, 2, 1};
        for (std::size_t i = 0; i < bounds.size(); ++i)
            bounds[i] = now - daysAgo[i] * kDay;
        const std::vector<Totals> parts = partTotals(db, scope, bounds);
        d["periodComparisons"] = periodComparisons(now, [&](Millis from, Millis to) {
            Totals sum;
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                const Millis end = i + 1 < bounds.size() ? bounds[i + 1] : kLatest;
                // A part counts only if it lies wholly in the window, so each window asked for
                // must begin and end on these bounds. The last 7 days are the parts starting 7, 2
                // and 1 days ago; the last part is open-ended and is taken only when to is
                // kLatest.
                if (bounds[i] >= from && end <= to)
                    sum += parts[i];
            }
            return sum;
        });
    }

    writeClosingFigures(d, current, previous, eventCounts);
    return d;
}

} // namespace quorvane::backend
