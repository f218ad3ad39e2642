#include "query/task_queries.h"

#include "query/dashboard.h"

#include "store/database.h"
#include "store/event_store.h"
#include "util/errors.h"
#include "util/text.h"

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// What a task's model calls say, as bits of one value (one look at its calls).
enum CallFlags : std::int64_t {
    kHasCalls = 1,
    kSomeUnpriced = 2,  // without a price: left out of the cost
    kSomeEstimated = 4, // priced by our table
    kSomePriced = 8,    // priced by the agent or by us
};

// Columns of T read by taskRow, in order; the last one holds its CallFlags
// (NULL without calls).
const std::string kTaskColumns =
    "id, source_tool, agent_id, st, title, started_at, last_event_at, retry_count, "
    "input_tokens, output_tokens, repo_name, git_branch, project_root, model, cost_usd, "
    "(SELECT (COUNT(*) > 0) | (MAX(a.unpriced) << 1) | (MAX(a.unpriced = 0 AND a.cost_recorded "
    "= 0) << 2) | (MAX(a.unpriced = 0) << 3) FROM api_calls a WHERE a.task_id = T.id)";

// Where a task's cost comes from. Agents that log no tokens leave both
// figures unknown, which is not the same as zero.
enum class CostBasis { recorded, estimated, unknown };

const char* costBasisName(CostBasis basis) {
    switch (basis) {
    case CostBasis::recorded:
        return "recorded";
    case CostBasis::estimated:
        return "estimated";
    case CostBasis::unknown:
        break;
    }
    return "unknown";
}

struct TaskRow {
    std::string id, sourceTool, agentId, status;
    std::optional<std::string> title, repoName, gitBranch, projectRoot, model;
    Millis startedAt = 0;
    std::optional<Millis> endedAt;
    std::int64_t retryCount = 0, inputTokens = 0, outputTokens = 0;
    double costUsd = 0;
    bool tokensKnown = false; // the agent logged at least one model call
    bool unpriced = false;    // some of its calls have no price: the cost leaves them out
    CostBasis costBasis = CostBasis::unknown;
};

TaskRow taskRow(const Statement& r) {
    TaskRow row;
    row.id = r.text(0);
    row.sourceTool = r.text(1);
    row.agentId = r.text(2);
    row.status = r.text(3);
    row.title = r.optionalText(4);
    row.startedAt = r.integer(5);
    // A task that is no longer active ended with its last event.
    if (row.status != "ACTIVE")
        row.endedAt = r.integer(6);
    row.retryCount = r.integer(7);
    row.inputTokens = r.integer(8);
    row.outputTokens = r.integer(9);
    row.repoName = r.optionalText(10);
    row.gitBranch = r.optionalText(11);
    row.projectRoot = r.optionalText(12);
    row.model = r.optionalText(13);
    row.costUsd = r.real(14);
    const std::int64_t calls = r.isNull(15) ? 0 : r.integer(15);
    row.tokensKnown = (calls & kHasCalls) != 0;
    row.unpriced = (calls & kSomeUnpriced) != 0;
    // Recorded only when the agent wrote the cost of every call that has one:
    // a sum with any part of our own is an estimate.
    if (calls & kSomeEstimated)
        row.costBasis = CostBasis::estimated;
    else if (calls & kSomePriced)
        row.costBasis = CostBasis::recorded;
    return row;
}

Json orNull(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json taskJson(const TaskRow& row) {
    return Json{{"id", row.id},
                {"source_tool", row.sourceTool},
                {"agent_id", row.agentId},
                {"status", row.status},
                {"title", orNull(row.title)},
                {"started_at", formatIso8601(row.startedAt)},
                {"ended_at", row.endedAt ? Json(formatIso8601(*row.endedAt)) : Json(nullptr)},
                {"retry_count", row.retryCount},
                {"input_tokens", row.tokensKnown ? Json(row.inputTokens) : Json(nullptr)},
                {"output_tokens", row.tokensKnown ? Json(row.outputTokens) : Json(nullptr)},
                {"tokens_known", row.tokensKnown},
                {"repo_name", orNull(row.repoName)},
                {"git_branch", orNull(row.gitBranch)},
                {"project_root", orNull(row.projectRoot)},
                {"model", orNull(row.model)},
                {"estimated_cost_usd",
                 row.costBasis != CostBasis::unknown ? Json(row.costUsd) : Json(nullptr)},
                {"cost_basis", costBasisName(row.costBasis)},
                {"unpriced", row.unpriced}};
}

} // namespace

Json listTasks(Connection& db, const TaskFilter& filter, std::int64_t page, int size, Millis now) {
    const Scope scope = Scope::of(filter);
    const std::int64_t total = countTasks(db, filter);

    Json items = Json::array();
    Statement query(db.handle(),
                    scopedTasksCte(now) + "SELECT " + kTaskColumns +
                        " FROM T ORDER BY started_at DESC, id DESC LIMIT ?6 OFFSET ?7");
    bindScope(query, scope);
    query.bind(6, static_cast<std::int64_t>(size));
    // A page past any real count yields nothing rather than overflowing.
    query.bind(7, page > total ? total : page * size);
    while (query.step())
        items.push_back(taskJson(taskRow(query)));
    return Json{{"items", std::move(items)}, {"totalCount", total}, {"page", page}, {"size", size}};
}

Json taskDetail(Connection& db, const std::string& id, Millis now, TimelineLimits limits) {
    Statement query(db.handle(), "WITH T AS (SELECT t.*, " + taskStatusSql(now) +
                                     " AS st FROM tasks t WHERE t.id = ?1) SELECT " + kTaskColumns +
                                     " FROM T");
    query.bind(1, id);
    if (!query.step())
        throw NotFound("no task '" + id + "'");
    Json task = taskJson(taskRow(query));

    // One reply never grows without bound: a task that received millions of
    // events, or events with huge payloads through POST /events, gets its
    // timeline from the start up to the caps, and timelineTotal tells how many
    // there are in all.
    Statement count(db.handle(), "SELECT COUNT(*) FROM events WHERE task_id = ?1");
    count.bind(1, id);
    count.step();
    const std::int64_t total = count.integer(0);

    Json timeline = Json::array();
    Statement events(db.handle(),
                     "SELECT event_type, summary, occurred_at, is_retry_signal, "
                     "payload FROM events WHERE task_id = ?1 ORDER BY occurred_at, id LIMIT ?2");
    events.bind(1, id);
    events.bind(2, limits.events);
    std::size_t textBytes = 0;
    while (events.step()) {
        std::string summary = events.text(1);
        const std::string payloadText = events.text(4);
        textBytes += summary.size() + payloadText.size();
        if (textBytes > limits.bytes && !timeline.empty())
            break;
        Json payload = Json::parse(payloadText, nullptr, false);
        if (!payload.is_object())
            payload = Json::object();
        timeline.push_back({{"eventType", events.text(0)},
                            {"summary", std::move(summary)},
                            {"occurredAt", formatIso8601(events.integer(2))},
                            {"isRetrySignal", events.integer(3) != 0},
                            {"payload", std::move(payload)}});
    }
    task["timeline"] = std::move(timeline);
    task["timelineTotal"] = total;
    return task;
}

std::string exportTasksCsv(Connection& db, const TaskFilter& filter, Millis now) {
    std::string csv =
        "id,source_tool,status,title,started_at,ended_at,retry_count,input_tokens,"
        "output_tokens,estimated_cost_usd,model,repo_name,git_branch,project_root\r\n";
    Statement query(db.handle(), scopedTasksCte(now) + "SELECT " + kTaskColumns +
                                     " FROM T ORDER BY started_at DESC, id DESC");
    bindScope(query, Scope::of(filter));
    const auto cell = [&](std::string_view text, bool last = false) {
        csv.append(csvCell(text));
        csv.append(last ? "\r\n" : ",");
    };
    while (query.step()) {
        const TaskRow row = taskRow(query);
        cell(row.id);
        cell(row.sourceTool);
        cell(row.status);
        cell(row.title.value_or(""));
        cell(formatIso8601(row.startedAt));
        cell(row.endedAt ? formatIso8601(*row.endedAt) : "");
        cell(std::to_string(row.retryCount));
        // Unknown figures stay empty rather than reading as zero.
        cell(row.tokensKnown ? std::to_string(row.inputTokens) : "");
        cell(row.tokensKnown ? std::to_string(row.outputTokens) : "");
        cell(row.costBasis != CostBasis::unknown ? formatReal(row.costUsd) : "");
        cell(row.model.value_or(""));
        cell(row.repoName.value_or(""));
        cell(row.gitBranch.value_or(""));
        cell(row.projectRoot.value_or(""), true);
    }
    return csv;
}

Json listAgents(Connection& db) {
    Json agents = Json::array();
    Statement query(db.handle(), "SELECT id, name, hostname, os_username, tool, last_heartbeat_at, "
                                 "created_at FROM agents ORDER BY name, id");
    while (query.step()) {
        agents.push_back({{"id", query.text(0)},
                          {"name", query.text(1)},
                          {"hostname", query.text(2)},
                          {"os_username", orNull(query.optionalText(3))},
                          {"display_name", query.text(1) + " (" + query.text(2) + ")"},
                          {"installed_collectors", query.text(4)},
                          {"developer_email", nullptr},
                          {"last_heartbeat_at",
                           query.isNull(5) ? Json(nullptr) : Json(formatIso8601(query.integer(5)))},
                          {"created_at", formatIso8601(query.integer(6))}});
    }
    return agents;
}

} // namespace quorvane::backend
