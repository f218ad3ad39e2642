#include "store/rollups.h"

#include "store/database.h"
#include "store/event_store.h"
#include "util/log.h"

#include <stdexcept>

namespace quorvane::backend {

namespace {

constexpr const char* kSpans = "(SELECT 3600000 AS span UNION ALL SELECT 86400000)";

// The start of the hour holding the instant `column` (floor, also before 1970).
std::string hourOf(const std::string& column) {
    return "(" + column + " - ((" + column + " % 3600000) + 3600000) % 3600000)";
}

// Sources join a task's events and calls by index with the tasks outside
// (CROSS JOIN keeps that order, and grouping by the inner table's task id
// keeps the planner from walking every task in id order to group by it).
// The columns every source starts with.
constexpr const char* kTaskKey = "t.started_at AS at, t.source_tool, t.agent_id, "
                                 "COALESCE(t.model, '') AS model";

std::string tasksSource(const std::string& condition, bool) {
    std::string sql = "SELECT at, source_tool, agent_id, model, 1 AS tasks, "
                      "s = 'COMPLETED' AS completed, s = 'ABANDONED' AS abandoned, "
                      "retry_count AS retries, retry_count > 0 AS retried_tasks, input_tokens, "
                      "output_tokens, cost_usd, d AS duration_ms";
    // Completed tasks by duration: under 1, 5, 15, 30, 60, 120 minutes, and longer.
    const char* bounds[] = {"0", "60000", "300000", "900000", "1800000", "3600000", "7200000"};
    for (int i = 0; i < 7; ++i) {
        sql += std::string(", s = 'COMPLETED' AND d >= ") + bounds[i];
        if (i < 6)
            sql += std::string(" AND d < ") + bounds[i + 1];
        sql += " AS d" + std::to_string(i);
    }
    // The lowest bucket also takes a negative duration (clock skew).
    sql.replace(sql.find("d >= 0 AND "), 11, "");
    return sql + " FROM (SELECT " + kTaskKey + ", " + settledStatusSql() +
           " AS s, t.retry_count, t.input_tokens, t.output_tokens, t.cost_usd, "
           "t.last_event_at - t.started_at AS d FROM tasks t WHERE " +
           condition + ")";
}

std::string reposSource(const std::string& condition, bool) {
    return std::string("SELECT ") + kTaskKey +
           ", COALESCE(t.repo_name, '') AS repo_name, 1 AS tasks, " + settledStatusSql() +
           " = 'COMPLETED' AS completed, t.retry_count AS retries FROM tasks t WHERE " + condition;
}

std::string typesSource(const std::string& condition, bool perTask) {
    return std::string("SELECT ") + kTaskKey +
           ", e.event_type, COUNT(*) AS events FROM tasks t CROSS JOIN events e ON e.task_id = "
           "t.id "
           "WHERE " +
           condition + (perTask ? " GROUP BY e.task_id, e.event_type" : " GROUP BY e.event_type");
}

std::string modelsSource(const std::string& condition, bool perTask) {
    return std::string("SELECT ") + kTaskKey +
           ", a.model AS call_model, SUM(a.input_tokens + a.cache_read_tokens + "
           "a.cache_write_5m_tokens + a.cache_write_1h_tokens) AS input_tokens, "
           "SUM(a.output_tokens) AS output_tokens, COUNT(*) AS calls, TOTAL(a.cost_usd) AS "
           "cost_usd, SUM(a.unpriced) AS unpriced, SUM(a.unpriced = 0 AND a.cost_recorded = 0) AS "
           "estimated FROM tasks t CROSS JOIN api_calls a ON a.task_id = t.id WHERE " +
           condition + (perTask ? " GROUP BY a.task_id, a.model" : " GROUP BY a.model");
}

std::string hoursSource(const std::string& condition, bool perTask) {
    const std::string key = std::string("SELECT ") + kTaskKey + ", ";
    const std::string settled = settledStatusSql();
    return key + hourOf("e.occurred_at") +
           " AS hour, COUNT(*) AS events, SUM(e.is_retry_signal) AS retries, 0 AS started, "
           "0 AS completed, 0 AS abandoned FROM tasks t CROSS JOIN events e ON e.task_id = t.id "
           "WHERE " +
           condition + (perTask ? " GROUP BY e.task_id, 5" : " GROUP BY 5") + " UNION ALL " + key +
           hourOf("t.started_at") + ", 0, 0, 1, 0, 0 FROM tasks t WHERE " + condition +
           " UNION ALL " + key + hourOf("t.last_event_at") + ", 0, 0, 0, " + settled +
           " = 'COMPLETED', " + settled + " = 'ABANDONED' FROM tasks t WHERE " + condition;
}

std::string keyColumns(const RollupKind& kind) {
    std::string columns = "span, bucket, source_tool, agent_id, model";
    if (kind.key)
        columns += std::string(", ") + kind.key;
    return columns;
}

// The tasks' rows are summed per row of the roll-up first: tasks of one
// slice share most buckets, and each row (with its totals' trigger) is then
// written once rather than once per task.
std::string insertSql(const RollupKind& kind, const std::string& condition) {
    std::string columns = keyColumns(kind), values, updates;
    for (const char* sum : kind.sums) {
        columns += std::string(", ") + sum;
        values += std::string(", ?1 * SUM(c.") + sum + ")";
        updates +=
            std::string(updates.empty() ? "" : ", ") + sum + " = " + sum + " + excluded." + sum;
    }
    return std::string("INSERT INTO ") + kind.table + "(" + columns +
           ") SELECT s.span, c.at - ((c.at % s.span) + s.span) % s.span, c.source_tool, "
           "c.agent_id, c.model" +
           (kind.key ? std::string(", c.") + kind.key : std::string()) + values + " FROM (" +
           kind.source(condition, true) + ") c, " + kSpans + " s GROUP BY " +
           (kind.key ? "1, 2, 3, 4, 5, 6" : "1, 2, 3, 4, 5") + " ON CONFLICT(" + keyColumns(kind) +
           ") DO UPDATE SET " + updates;
}

// Rows left empty by taking out the task ?1.
std::string dropEmptyOfTaskSql(const RollupKind& kind) {
    return std::string("DELETE FROM ") + kind.table + " WHERE " + kind.empty +
           " AND (span, bucket, source_tool, agent_id, model) IN (SELECT s.span, t.started_at - "
           "((t.started_at % s.span) + s.span) % s.span, t.source_tool, t.agent_id, "
           "COALESCE(t.model, '') FROM tasks t, " +
           kSpans + " s WHERE t.id = ?1)";
}

} // namespace

const std::vector<RollupKind>& rollupKinds() {
    static const std::vector<RollupKind> kinds = {
        {"rollup_tasks",
         nullptr,
         {"tasks", "completed", "abandoned", "retries", "retried_tasks", "input_tokens",
          "output_tokens", "cost_usd", "duration_ms", "d0", "d1", "d2", "d3", "d4", "d5", "d6"},
         "tasks = 0",
         tasksSource},
        {"rollup_repos",
         "repo_name",
         {"tasks", "completed", "retries"},
         "tasks = 0",
         reposSource,
         "rollup_repos_total"},
        {"rollup_types", "event_type", {"events"}, "events = 0", typesSource, "rollup_types_total"},
        {"rollup_models",
         "call_model",
         {"input_tokens", "output_tokens", "calls", "cost_usd", "unpriced", "estimated"},
         "calls = 0",
         modelsSource},
        {"rollup_hours",
         "hour",
         {"events", "retries", "started", "completed", "abandoned"},
         "events = 0 AND started = 0 AND completed = 0 AND abandoned = 0",
         hoursSource,
         "rollup_hours_total"},
    };
    return kinds;
}

const RollupKind& rollupKind(std::string_view table) {
    for (const RollupKind& kind : rollupKinds())
        if (table == kind.table)
            return kind;
    throw std::logic_error("no roll-up " + std::string(table));
}

void applyRollups(Connection& db, int sign, const std::string& condition,
                  const std::function<void(Statement&)>& bind) {
    for (const RollupKind& kind : rollupKinds()) {
        Statement& insert = db.cached(insertSql(kind, condition));
        insert.bind(1, sign);
        if (bind)
            bind(insert);
        insert.run();
    }
}

void dropEmptyRollups(Connection& db) {
    for (const RollupKind& kind : rollupKinds())
        db.exec(std::string("DELETE FROM ") + kind.table + " WHERE " + kind.empty);
}

void RollupBatch::beforeChange(const std::string& taskId) {
    if (!m_tasks.insert(taskId).second)
        return;
    auto& exists = m_db.cached("SELECT 1 FROM tasks WHERE id = ?1");
    exists.bind(1, taskId);
    const bool known = exists.step();
    exists.reset();
    if (!known)
        return;
    applyRollups(m_db, -1, "t.id = ?2", [&](Statement& s) { s.bind(2, taskId); });
    for (const RollupKind& kind : rollupKinds())
        m_db.cached(dropEmptyOfTaskSql(kind)).bind(1, taskId).run();
}

void RollupBatch::finish() {
    if (m_tasks.size() == 1)
        applyRollups(m_db, 1, "t.id = ?2", [&](Statement& s) { s.bind(2, *m_tasks.begin()); });
    if (m_tasks.size() <= 1) {
        m_tasks.clear();
        return;
    }
    // All the batch's tasks in one statement per roll-up, named in a table of
    // this connection's own.
    if (!m_listed) {
        m_db.exec("CREATE TEMP TABLE IF NOT EXISTS rollup_batch(id TEXT PRIMARY KEY)");
        m_listed = true;
    }
    for (const std::string& taskId : m_tasks)
        m_db.cached("INSERT OR IGNORE INTO temp.rollup_batch(id) VALUES(?1)").bind(1, taskId).run();
    applyRollups(m_db, 1, "t.id IN (SELECT id FROM temp.rollup_batch)");
    m_db.exec("DELETE FROM temp.rollup_batch");
    m_tasks.clear();
}

void buildPendingRollups(Database& database, std::int64_t sliceTasks) {
    bool announced = false;
    for (;;) {
        const bool more = database.write([&](Connection& db) {
            auto& marker = db.cached("SELECT value FROM settings WHERE key = 'rollups_built_to'");
            if (!marker.step())
                return false;
            const std::int64_t from = std::stoll(marker.text(0));
            marker.reset();
            Statement last(db.handle(), "SELECT COALESCE(MAX(rowid), 0), COUNT(*) FROM tasks");
            last.step();
            const std::int64_t maxRowid = last.integer(0), total = last.integer(1);
            if (!announced) {
                logWarning("store", "building the dashboard's roll-ups for " +
                                        std::to_string(total) + " tasks (once, after an upgrade)");
                announced = true;
            }
            const std::int64_t to = from + sliceTasks;
            applyRollups(db, 1, "t.rowid > ?2 AND t.rowid <= ?3", [&](Statement& s) {
                s.bind(2, from);
                s.bind(3, to);
            });
            if (to >= maxRowid) {
                db.exec("DELETE FROM settings WHERE key = 'rollups_built_to'");
                logWarning("store", "the dashboard's roll-ups are built");
                return false;
            }
            db.cached("UPDATE settings SET value = ?1 WHERE key = 'rollups_built_to'")
                .bind(1, std::to_string(to))
                .run();
            logInfo("store", "roll-ups built up to task row " + std::to_string(to) + " of " +
                                 std::to_string(maxRowid));
            return true;
        });
        if (!more)
            return;
    }
}

} // namespace quorvane::backend
