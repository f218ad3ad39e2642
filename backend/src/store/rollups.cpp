#include "store/rollups.h"

#include "store/database.h"
#include "store/event_store.h"
#include "util/log.h"

#include <cmath>
#include <stdexcept>
#include <tuple>

namespace quorvane::backend {

namespace {

// Joined to a source without a condition, this doubles its rows: one copy for the hour bucket and
// one for the day bucket.
constexpr const char* kSpans = "(SELECT 3600000 AS span UNION ALL SELECT 86400000)";

// The start of the hour holding the instant `column` (floor, also before 1970).
std::string hourOf(const std::string& column) {
    // SQLite's % keeps the sign of the dividend, hence the second addition and modulo. For -1 the
    // remainder is -1, then 3599999, and the result is -3600000, the hour before 1970 rather than
    // hour 0.
    return "(" + column + " - ((" + column + " % 3600000) + 3600000) % 3600000)";
}

// Sources join a task's events and calls by index with the tasks outside
// (CROSS JOIN keeps that order, and grouping by the inner table's task id
// keeps the planner from walking every task in id order to group by it).
// The columns every source starts with.
constexpr const char* kTaskKey = "t.started_at AS at, t.source_tool, t.agent_id, "
                                 "COALESCE(t.model, '') AS model";

// One row per task, so the perTask flag has no use here. The status is the settled one, which does
// not depend on the clock: a stored sum stays right as time passes, and sign -1 takes out exactly
// what was added while the task's row is unchanged.
std::string tasksSource(const std::string& condition, bool, RollupPart part) {
    // An empty string tells the callers that this kind has nothing to give for the part asked, and
    // they skip it.
    if (part == RollupPart::Events)
        return {};
    std::string sql = "SELECT at, source_tool, agent_id, model, 1 AS tasks, "
                      "s = 'COMPLETED' AS completed, s = 'ABANDONED' AS abandoned, "
                      "retry_count AS retries, retry_count > 0 AS retried_tasks, input_tokens, "
                      "output_tokens, cost_usd, d AS duration_ms";
    // Completed tasks by duration: under 1, 5, 15, 30, 60, 120 minutes, and longer.
    const char* bounds[] = {"0", "60000", "300000", "900000", "1800000", "3600000", "7200000"};
    // Builds seven flags of which a completed task sets one. A duration of 90000 ms fails d <
    // 60000 and meets d >= 60000 AND d < 300000, so it counts in d1; d6 has no upper bound.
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

// A task without a repository is filed under the empty name: a NULL in the key would never match
// in ON CONFLICT, and each write would add another row.
std::string reposSource(const std::string& condition, bool, RollupPart part) {
    if (part == RollupPart::Events)
        return {};
    return std::string("SELECT ") + kTaskKey +
           ", COALESCE(t.repo_name, '') AS repo_name, 1 AS tasks, " + settledStatusSql() +
           " = 'COMPLETED' AS completed, t.retry_count AS retries FROM tasks t WHERE " + condition;
}

// With perTask there is one row per task and event type. Without it the counts of all tasks the
// condition picks are merged, and the task columns beside them come from an arbitrary one of those
// tasks, so they cannot place the row.
std::string typesSource(const std::string& condition, bool perTask, RollupPart part) {
    if (part == RollupPart::TaskRows)
        return {};
    return std::string("SELECT ") + kTaskKey +
           ", e.event_type, COUNT(*) AS events FROM tasks t CROSS JOIN events e ON e.task_id = "
           "t.id "
           "WHERE " +
           condition + (perTask ? " GROUP BY e.task_id, e.event_type" : " GROUP BY e.event_type");
}

// Input tokens include cache reads and both kinds of cache writes. TOTAL gives 0.0 where SUM would
// give NULL for calls that all lack a cost, and a NULL added to a stored sum would wipe it out. A
// call is estimated when it has a price but its cost was not recorded.
std::string modelsSource(const std::string& condition, bool perTask, RollupPart part) {
    if (part == RollupPart::TaskRows)
        return {};
    return std::string("SELECT ") + kTaskKey +
           ", a.model AS call_model, SUM(a.input_tokens + a.cache_read_tokens + "
           "a.cache_write_5m_tokens + a.cache_write_1h_tokens) AS input_tokens, "
           "SUM(a.output_tokens) AS output_tokens, COUNT(*) AS calls, TOTAL(a.cost_usd) AS "
           "cost_usd, SUM(a.unpriced) AS unpriced, SUM(a.unpriced = 0 AND a.cost_recorded = 0) AS "
           "estimated FROM tasks t CROSS JOIN api_calls a ON a.task_id = t.id WHERE " +
           condition + (perTask ? " GROUP BY a.task_id, a.model" : " GROUP BY a.model");
}

// Two times are at work: the row is filed under the task's start, while its hour key says when
// something happened. A task started at 10:50 with an event at 11:05 is in the 10:00 bucket with
// hour 11:00.
std::string hoursSource(const std::string& condition, bool perTask, RollupPart part) {
    const std::string key = std::string("SELECT ") + kTaskKey + ", ";
    const std::string settled = settledStatusSql();
    const std::string events =
        key + hourOf("e.occurred_at") +
        " AS hour, COUNT(*) AS events, SUM(e.is_retry_signal) AS retries, 0 AS started, "
        "0 AS completed, 0 AS abandoned FROM tasks t CROSS JOIN events e ON e.task_id = t.id "
        "WHERE " +
        condition + (perTask ? " GROUP BY e.task_id, 5" : " GROUP BY 5");
    // Two rows per task: one counts the start in the hour it started, the other the outcome in the
    // hour of its last event. Both depend on the task's row alone, so they belong to the TaskRows
    // part.
    const std::string rows = key + hourOf("t.started_at") +
                             " AS hour, 0 AS events, 0 AS retries, 1 AS started, 0 AS completed, "
                             "0 AS abandoned FROM tasks t WHERE " +
                             condition + " UNION ALL " + key + hourOf("t.last_event_at") +
                             ", 0, 0, 0, " + settled + " = 'COMPLETED', " + settled +
                             " = 'ABANDONED' FROM tasks t WHERE " + condition;
    if (part == RollupPart::Events)
        return events;
    if (part == RollupPart::TaskRows)
        return rows;
    return events + " UNION ALL " + rows;
}

// This order is also that of the SELECT in insertSql and of parameters ?1 to ?6 in upsertSql, so
// the three must change together. ON CONFLICT needs a unique index over exactly these columns.
std::string keyColumns(const RollupKind& kind) {
    std::string columns = "span, bucket, source_tool, agent_id, model";
    if (kind.key)
        columns += std::string(", ") + kind.key;
    return columns;
}

// An insert's ending that adds the sums to a row already there.
std::string addedToExisting(const RollupKind& kind) {
    // The bare name is the stored value and excluded is the incoming one: 5 stored and -1 incoming
    // leave 4.
    std::string updates;
    for (const char* sum : kind.sums)
        updates +=
            std::string(updates.empty() ? "" : ", ") + sum + " = " + sum + " + excluded." + sum;
    return " ON CONFLICT(" + keyColumns(kind) + ") DO UPDATE SET " + updates;
}

// The tasks' rows are summed per row of the roll-up first: tasks of one
// slice share most buckets, and each row (with its totals' trigger) is then
// written once rather than once per task.
std::string insertSql(const RollupKind& kind, const std::string& source) {
    // ?1 is the sign, so parameters in the source's condition have to start at ?2.
    std::string columns = keyColumns(kind), values;
    for (const char* sum : kind.sums) {
        columns += std::string(", ") + sum;
        values += std::string(", ?1 * SUM(c.") + sum + ")";
    }
    // The GROUP BY numbers are the key columns in SELECT order, six when the kind has a key of its
    // own. It also parts the join from ON CONFLICT, whose ON SQLite could otherwise read as a join
    // condition.
    return std::string("INSERT INTO ") + kind.table + "(" + columns +
           ") SELECT s.span, c.at - ((c.at % s.span) + s.span) % s.span, c.source_tool, "
           "c.agent_id, c.model" +
           (kind.key ? std::string(", c.") + kind.key : std::string()) + values + " FROM (" +
           source + ") c, " + kSpans + " s GROUP BY " +
           (kind.key ? "1, 2, 3, 4, 5, 6" : "1, 2, 3, 4, 5") + addedToExisting(kind);
}

// Rows left empty by taking out the task ?1.
std::string dropEmptyOfTaskSql(const RollupKind& kind) {
    // The place is looked up from the task's current row, so this has to run before that row
    // changes. The kind's own key is not compared: every empty row at that place goes, whatever
    // its type, repository or hour.
    return std::string("DELETE FROM ") + kind.table + " WHERE " + kind.empty +
           " AND (span, bucket, source_tool, agent_id, model) IN (SELECT s.span, t.started_at - "
           "((t.started_at % s.span) + s.span) % s.span, t.source_tool, t.agent_id, "
           "COALESCE(t.model, '') FROM tasks t, " +
           kSpans + " s WHERE t.id = ?1)";
}

} // namespace

// The order of the sums is binding. RowSums reads a source's columns and finish() fills in values
// by position, so a new sum goes in the same place in the list, the source and finish(). Kinds
// that have an Events part can hold at most six sums, the size of RowSums::Sums. The vector is
// static, so pointers to its elements stay valid as map keys.
const std::vector<RollupKind>& rollupKinds() {
    static const std::vector<RollupKind> kinds = {
        {"rollup_tasks",
         nullptr,
         {"tasks", "completed", "abandoned", "retries", "retried_tasks", "input_tokens",
          "output_tokens", "cost_usd", "duration_ms", "d0", "d1", "d2", "d3", "d4", "d5", "d6"},
         "tasks = 0",
         nullptr,
         tasksSource},
        {"rollup_repos",
         "repo_name",
         {"tasks", "completed", "retries"},
         "tasks = 0",
         "rollup_repos_total",
         reposSource},
        {"rollup_types", "event_type", {"events"}, "events = 0", "rollup_types_total", typesSource},
        {"rollup_models",
         "call_model",
         {"input_tokens", "output_tokens", "calls", "cost_usd", "unpriced", "estimated"},
         "calls = 0",
         nullptr,
         modelsSource},
        {"rollup_hours",
         "hour",
         {"events", "retries", "started", "completed", "abandoned"},
         "events = 0 AND started = 0 AND completed = 0 AND abandoned = 0",
         "rollup_hours_total",
         hoursSource},
    };
    return kinds;
}

const RollupKind& rollupKind(std::string_view table) {
    for (const RollupKind& kind : rollupKinds())
        if (table == kind.table)
            return kind;
    throw std::logic_error("no roll-up " + std::string(table));
}

// Sign 1 adds the rows of the tasks the condition picks, -1 takes them out. Taking out is exact
// only while those rows read as they did when added. Rows that drop to zero stay until one of the
// deletes removes them.
void applyRollups(Connection& db, int sign, const std::string& condition,
                  const std::function<void(Statement&)>& bind, RollupPart part) {
    for (const RollupKind& kind : rollupKinds()) {
        const std::string source = kind.source(condition, true, part);
        if (source.empty())
            continue;
        Statement& insert = db.cached(insertSql(kind, source));
        insert.bind(1, sign);
        if (bind)
            bind(insert);
        insert.run();
    }
}

// Sweeps the tables whole; a batch uses dropEmptyOfTaskSql instead, which looks at one task's
// place.
void dropEmptyRollups(Connection& db) {
    for (const RollupKind& kind : rollupKinds())
        db.exec(std::string("DELETE FROM ") + kind.table + " WHERE " + kind.empty);
}

// What places a task's rows in the roll-ups.
struct TaskKey {
    Millis startedAt = 0;
    std::string tool, agent, model;
};

// The start of the bucket of `span` that holds `at` (floor, also before 1970).
Millis bucketOf(Millis at, Millis span) {
    // C++ also truncates % towards zero, so this has to give the same result as the SQL form, or
    // rows written from memory would miss those written by insertSql.
    return at - ((at % span) + span) % span;
}

struct RollupBatch::Task {
    std::optional<TaskKey> before; // none for a task the batch made
    std::map<std::string, std::int64_t> types;
    std::map<Millis, std::array<std::int64_t, 2>> hours; // events and retry signals per hour
    std::map<std::string, RollupCallChange> models;
    std::int64_t calls = 0;                  // made by the batch
    std::optional<std::int64_t> storedCalls; // all it has, once counted
};

namespace {

// Returns nothing when the task has no row. The texts are copied into the key before the reset,
// which ends the read so that the cached statement can be used again.
std::optional<TaskKey> taskKey(Connection& db, const std::string& taskId) {
    auto& row = db.cached(
        "SELECT started_at, source_tool, agent_id, COALESCE(model, '') FROM tasks WHERE id = ?1");
    row.bind(1, taskId);
    std::optional<TaskKey> key;
    if (row.step())
        key = TaskKey{row.integer(0), row.text(1), row.text(2), row.text(3)};
    row.reset();
    return key;
}

// Sums of roll-up rows of the kinds made of events and calls, by their key,
// written once each.
class RowSums {
public:
    using Sums = std::array<double, 6>;

    // A kind uses either textKey or intKey; the other stays empty or 0 so that equal rows meet
    // under one key. A new entry starts with all sums at zero.
    void add(const RollupKind& kind, const TaskKey& task, const std::string& textKey,
             std::int64_t intKey, const Sums& sums, double sign) {
        for (const Millis span : kRollupSpans) {
            Sums& to = m_rows[Key{&kind, span, bucketOf(task.startedAt, span), task.tool,
                                  task.agent, task.model, textKey, intKey}];
            for (std::size_t i = 0; i < kind.sums.size(); ++i)
                to[i] += sign * sums[i];
        }
    }

    // The rows of the task's events and calls as stored now.
    void addStored(Connection& db, const std::string& taskId, const TaskKey& task, double sign) {
        for (const RollupKind& kind : rollupKinds()) {
            // The source runs bare here, without insertSql around it, so the task id is ?1 rather
            // than ?2.
            const std::string source = kind.source("t.id = ?1", true, RollupPart::Events);
            if (source.empty())
                continue;
            const bool byHour = isHours(kind);
            Statement& rows = db.cached(source);
            rows.bind(1, taskId);
            while (rows.step()) {
                Sums sums{};
                // Columns 0 to 3 place the task and column 4 is the kind's own key, so the sums
                // begin at 5.
                for (std::size_t i = 0; i < kind.sums.size(); ++i)
                    sums[i] = rows.real(static_cast<int>(5 + i));
                add(kind, task, byHour ? std::string() : rows.text(4), byHour ? rows.integer(4) : 0,
                    sums, sign);
            }
            rows.reset();
        }
    }

    void write(Connection& db) {
        std::vector<const Entry*> rows;
        const RollupKind* kind = nullptr;
        for (const Entry& entry : m_rows) {
            if (entry.first.kind != kind) {
                if (kind)
                    writeRows(db, *kind, rows);
                kind = entry.first.kind;
                rows.clear();
            }
            bool any = false;
            for (std::size_t i = 0; i < kind->sums.size(); ++i)
                any = any || entry.second[i] != 0;
            if (any)
                rows.push_back(&entry);
        }
        if (kind)
            writeRows(db, *kind, rows);
        m_rows.clear();
    }

private:
    struct Key {
        const RollupKind* kind;
        Millis span, bucket;
        std::string tool, agent, model, textKey;
        std::int64_t intKey;
        bool operator<(const Key& o) const {
            return std::tie(kind, span, bucket, tool, agent, model, textKey, intKey) <
                   std::tie(o.kind, o.span, o.bucket, o.tool, o.agent, o.model, o.textKey,
                            o.intKey);
        }
    };

    using Entry = std::pair<const Key, Sums>;

    // A roll-up with totals writes its rows several to a statement: each
    // statement that fires the totals' triggers keeps a copy of every page it
    // changes until it ends (to undo itself alone), and rows of one batch
    // share most pages. The rows' keys differ, so the order does not matter.
    static void writeRows(Connection& db, const RollupKind& kind,
                          const std::vector<const Entry*>& rows) {
        constexpr std::size_t kSizes[] = {64, 16, 4, 1};
        std::size_t done = 0;
        for (const std::size_t size : kSizes) {
            if (!kind.totals && size > 1)
                continue;
            for (; rows.size() - done >= size; done += size) {
                Statement& upsert = db.cached(upsertSql(kind, size));
                const int width = static_cast<int>(rowParams(kind));
                for (std::size_t row = 0; row < size; ++row)
                    bindRow(upsert, static_cast<int>(row) * width, *rows[done + row]);
                upsert.run();
            }
        }
        for (const Entry* entry : rows) {
            bool taken = false;
            for (std::size_t i = 0; i < kind.sums.size(); ++i)
                taken = taken || entry->second[i] < 0;
            if (!taken)
                continue;
            Statement& drop = db.cached(std::string("DELETE FROM ") + kind.table + " WHERE " +
                                        keyMatch(kind) + " AND " + kind.empty);
            bindKey(drop, 0, entry->first);
            drop.run();
        }
    }

    static void bindRow(Statement& s, int from, const Entry& entry) {
        const RollupKind& kind = *entry.first.kind;
        bindKey(s, from, entry.first);
        for (std::size_t i = 0; i < kind.sums.size(); ++i) {
            const int index = from + static_cast<int>(7 + i);
            if (std::string_view(kind.sums[i]) == "cost_usd")
                s.bind(index, entry.second[i]);
            else
                s.bind(index, static_cast<std::int64_t>(std::llround(entry.second[i])));
        }
    }

    // Parameters of one row: the six key columns, then the sums.
    static std::size_t rowParams(const RollupKind& kind) { return 6 + kind.sums.size(); }

    // Needs a kind with a key, which holds for every kind that has an Events part.
    static bool isHours(const RollupKind& kind) { return std::string_view(kind.key) == "hour"; }

    static std::string keyMatch(const RollupKind& kind) {
        return std::string("span = ?1 AND bucket = ?2 AND source_tool = ?3 AND agent_id = ?4 AND "
                           "model = ?5 AND ") +
               kind.key + " = ?6";
    }

    static std::string upsertSql(const RollupKind& kind, std::size_t rows) {
        std::string columns = keyColumns(kind), values;
        for (std::size_t i = 0; i < kind.sums.size(); ++i)
            columns += std::string(", ") + kind.sums[i];
        const std::size_t width = rowParams(kind);
        for (std::size_t row = 0; row < rows; ++row) {
            values += row ? ", (" : "(";
            for (std::size_t i = 1; i <= width; ++i)
                values += (i > 1 ? ", ?" : "?") + std::to_string(row * width + i);
            values += ")";
        }
        return std::string("INSERT INTO ") + kind.table + "(" + columns + ") VALUES" + values +
               addedToExisting(kind);
    }

    static void bindKey(Statement& s, int from, const Key& key) {
        s.bind(from + 1, key.span).bind(from + 2, key.bucket).bind(from + 3, key.tool);
        s.bind(from + 4, key.agent).bind(from + 5, key.model);
        if (isHours(*key.kind))
            s.bind(from + 6, key.intKey);
        else
            s.bind(from + 6, key.textKey);
    }

    std::map<Key, Sums> m_rows;
};

} // namespace

RollupBatch::RollupBatch(Connection& db) : m_db(db) {}

// Defined here, where Task is a complete type.
RollupBatch::~RollupBatch() = default;

RollupBatch::Task& RollupBatch::task(const std::string& taskId) {
    // Runs of one task's changes are the rule.
    if (m_lastTask && *m_lastId == taskId)
        return *m_lastTask;
    const auto [it, added] = m_tasks.try_emplace(taskId);
    m_lastId = &it->first;
    m_lastTask = &it->second;
    if (!added)
        return it->second;
    it->second.before = taskKey(m_db, taskId);
    if (!it->second.before)
        return it->second;
    applyRollups(
        m_db, -1, "t.id = ?2", [&](Statement& s) { s.bind(2, taskId); }, RollupPart::TaskRows);
    for (const RollupKind& kind : rollupKinds())
        m_db.cached(dropEmptyOfTaskSql(kind)).bind(1, taskId).run();
    return it->second;
}

void RollupBatch::beforeChange(const std::string& taskId) {
    task(taskId);
}

// Call it with sign 1 for an event stored and -1 for one removed. A retry signal moves both counts
// of the hour, another event just the first.
void RollupBatch::eventChanged(const std::string& taskId, const std::string& type, Millis at,
                               int sign, bool retrySignal) {
    Task& changed = task(taskId);
    changed.types[type] += sign;
    auto& hour = changed.hours[bucketOf(at, kHour)];
    hour[0] += sign;
    hour[1] += retrySignal ? sign : 0;
}

// For an event already counted that becomes a retry signal: the event count stays and the signals
// go up by one.
void RollupBatch::retrySignalSet(const std::string& taskId, Millis at) {
    ++task(taskId).hours[bucketOf(at, kHour)][1];
}

void RollupBatch::callChanged(const std::string& taskId, const std::string& callModel,
                              const RollupCallChange& change) {
    Task& changed = task(taskId);
    changed.models[callModel] += change;
    // Kept apart from the sums per model so that finish() can compare it with the number of calls
    // stored.
    changed.calls += change.calls;
}

bool RollupBatch::allCallsNew(const std::string& taskId, Task& changed) {
    if (!changed.storedCalls) {
        auto& calls = m_db.cached("SELECT COUNT(*) FROM api_calls WHERE task_id = ?1");
        calls.bind(1, taskId);
        changed.storedCalls = calls.step() ? calls.integer(0) : 0;
        calls.reset();
    }
    return *changed.storedCalls == changed.calls;
}

std::optional<std::optional<std::string>>
RollupBatch::primaryModelIfAllNew(const std::string& taskId) {
    const auto it = m_tasks.find(taskId);
    if (it == m_tasks.end() || it->second.before || !allCallsNew(taskId, it->second))
        return std::nullopt;
    // As the query picks it: the most output tokens, then the most calls,
    // then the first name.
    const std::string* best = nullptr;
    const RollupCallChange* bestSum = nullptr;
    for (const auto& [model, sum] : it->second.models) {
        if (model == "unknown" || sum.calls <= 0)
            continue;
        if (!best || sum.outputTokens > bestSum->outputTokens ||
            (sum.outputTokens == bestSum->outputTokens && sum.calls > bestSum->calls)) {
            best = &model;
            bestSum = &sum;
        }
    }
    return best ? std::optional<std::string>(*best) : std::optional<std::string>();
}

void RollupBatch::finish() {
    if (m_tasks.empty())
        return;
    // What comes of the tasks' own rows: all the batch's tasks in one
    // statement per roll-up, named in a table of this connection's own.
    if (m_tasks.size() == 1) {
        applyRollups(
            m_db, 1, "t.id = ?2", [&](Statement& s) { s.bind(2, m_tasks.begin()->first); },
            RollupPart::TaskRows);
    } else {
        if (!m_listed) {
            m_db.exec("CREATE TEMP TABLE IF NOT EXISTS rollup_batch(id TEXT PRIMARY KEY)");
            m_listed = true;
        }
        for (const auto& [taskId, changed] : m_tasks)
            m_db.cached("INSERT OR IGNORE INTO temp.rollup_batch(id) VALUES(?1)")
                .bind(1, taskId)
                .run();
        applyRollups(m_db, 1, "t.id IN (SELECT id FROM temp.rollup_batch)", {},
                     RollupPart::TaskRows);
        m_db.exec("DELETE FROM temp.rollup_batch");
    }

    // What comes of their events and calls: the changes, where the task's
    // rows stay in place.
    const RollupKind& types = rollupKind("rollup_types");
    const RollupKind& hours = rollupKind("rollup_hours");
    const RollupKind& models = rollupKind("rollup_models");
    RowSums rows;
    for (auto& [taskId, changed] : m_tasks) {
        const std::optional<TaskKey> now = taskKey(m_db, taskId);
        if (!now)
            continue; // no row: its calls count from when it has one
        bool moved = false;
        if (changed.before) {
            moved = bucketOf(changed.before->startedAt, kHour) != bucketOf(now->startedAt, kHour) ||
                    changed.before->model != now->model;
        } else {
            // A task made now whose calls were stored before it (copies
            // read in another task's file) takes them in.
            moved = !allCallsNew(taskId, changed);
        }
        const TaskKey& to = moved && changed.before ? *changed.before : *now;
        if (moved) {
            // Everything moves: its rows as stored now to the new place, and
            // out of the old one what was there before this batch.
            rows.addStored(m_db, taskId, *now, 1);
            if (changed.before)
                rows.addStored(m_db, taskId, *changed.before, -1);
            else
                continue;
        }
        for (const auto& [type, count] : changed.types)
            rows.add(types, to, type, 0, {static_cast<double>(count)}, 1);
        for (const auto& [hour, sums] : changed.hours)
            rows.add(hours, to, {}, hour,
                     {static_cast<double>(sums[0]), static_cast<double>(sums[1])}, 1);
        for (const auto& [model, sum] : changed.models)
            rows.add(models, to, model, 0,
                     {static_cast<double>(sum.inputTokens), static_cast<double>(sum.outputTokens),
                      static_cast<double>(sum.calls), sum.costUsd,
                      static_cast<double>(sum.unpriced), static_cast<double>(sum.estimated)},
                     1);
    }
    rows.write(m_db);
    m_lastTask = nullptr;
    m_tasks.clear();
}

// The setting holds the last row id already summed, and without it there is nothing to build. The
// mark moves in the same write as the sums of its slice, so a run that stops halfway goes on from
// there without counting a task twice. sliceTasks must be positive, or the mark would not advance.
void buildPendingRollups(Database& database, std::int64_t sliceTasks) {
    bool announced = false;
    for (;;) {
        const bool more = database.write([&](Connection& db) {
            auto& marker = db.cached("SELECT value FROM settings WHERE key = 'rollups_built_to'");
            if (!marker.step())
                return false;
            const std::int64_t from = std::stoll(marker.text(0));
            marker.reset();
            // The highest row id decides when the work is done; the count is for the log. Gaps in
            // the ids just make a slice smaller.
            Statement last(db.handle(), "SELECT COALESCE(MAX(rowid), 0), COUNT(*) FROM tasks");
            last.step();
            const std::int64_t maxRowid = last.integer(0), total = last.integer(1);
            if (!announced) {
                logWarning("store", "building the dashboard's roll-ups for " +
                                        std::to_string(total) + " tasks (once, after an upgrade)");
                announced = true;
            }
            const std::int64_t to = from + sliceTasks;
            // The lower bound is exclusive and the upper inclusive, so slices meet without
            // overlap: with 500 per slice, ids 1 to 500, then 501 to 1000.
            applyRollups(db, 1, "t.rowid > ?2 AND t.rowid <= ?3", [&](Statement& s) {
                s.bind(2, from);
                s.bind(3, to);
            });
            // With no tasks the highest id reads as 0, so the first pass ends here and removes the
            // mark.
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
