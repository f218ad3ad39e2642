#include "store/event_store.h"

#include "ingest/repo_lookup.h"
#include "pricing/prices.h"
#include "store/database.h"
#include "store/key_index.h"
#include "store/rollups.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"
#include "util/tools.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTitleChars = 120;

// Whether an event with this key (and its number) is stored.
bool eventStored(Connection& db, std::string_view key, std::int64_t hash) {
    auto& lookup = db.cached("SELECT 1 FROM events WHERE key_hash = ?2 AND unique_key = ?1");
    lookup.bindView(1, key).bind(2, hash);
    const bool found = lookup.step();
    lookup.reset();
    return found;
}

// The payload member storing reads of an event, by its type: a failed
// edit's error, and the text a prompt's or a session's title comes from.
const char* memberStoreReads(const GenericEvent& event) {
    return event.type == "EDIT"            ? "error"
           : event.type == "USER_PROMPT"   ? "prompt"
           : event.type == "SESSION_START" ? "initialQuery"
                                           : nullptr;
}

// A failed attempt: it counts as a retry once a further attempt follows.
bool isFailedAttempt(const GenericEvent& event) {
    if (event.type == "COMMAND_FAILED" || event.type == "TEST_FAIL" ||
        event.type == "DIFF_REJECTED")
        return true;
    // An edit that failed to apply carries the failure in its payload.
    if (event.type == "EDIT") {
        const auto it = event.payload.find(memberStoreReads(event));
        return it != event.payload.end() && !it->is_null() &&
               !(it->is_string() && it->get_ref<const std::string&>().empty());
    }
    return false;
}

// The events whose payload storing looks into (failed edits, titles from
// prompts, a turn's figures), beyond writing its text.
bool storeReadsPayload(const GenericEvent& event) {
    return memberStoreReads(event) != nullptr || event.turnKey.has_value();
}

// Of a payload, only its member named key (none for no key). A turn's
// figures are read whole, and only to see whether they are its own call's:
// without their members they are not.
Json memberOf(Json payload, const char* key) {
    Json kept = Json::object();
    if (key)
        if (const auto it = payload.find(key); it != payload.end())
            kept[key] = std::move(*it);
    return kept;
}

std::string payloadTextOf(const GenericEvent& event) {
    return compactJson(event.payload);
}

// Event types that are a further tool call or prompt.
constexpr std::array<std::string_view, 7> kFollowUpTypes = {
    "USER_PROMPT", "TOOL_USAGE",    "EDIT",    "COMMAND_FAILED",
    "TEST_FAIL",   "DIFF_REJECTED", "SUBAGENT"};

bool isFollowUp(const GenericEvent& event) {
    return std::find(kFollowUpTypes.begin(), kFollowUpTypes.end(), event.type) !=
           kFollowUpTypes.end();
}

// Sets a task's retry signals: its failed attempts that a further attempt
// followed (made once: the types are spelled out from kFollowUpTypes).
const std::string& retrySignalsSql() {
    static const std::string sql = [] {
        std::string types;
        for (const std::string_view type : kFollowUpTypes)
            types.append(types.empty() ? "('" : ",'").append(type).append("'");
        return "UPDATE events SET is_retry_signal = 1 WHERE task_id = ?1 AND retry_candidate = 1 "
               "AND is_retry_signal = 0 AND EXISTS (SELECT 1 FROM events f WHERE f.task_id = ?1 "
               "AND f.event_type IN " +
               types +
               ") "
               // the first term bounds the index range to the later events
               "AND f.occurred_at >= events.occurred_at AND (f.occurred_at > events.occurred_at "
               "OR f.id > events.id)) RETURNING occurred_at";
    }();
    return sql;
}

// Whether the failed attempt at `at` in `events` is followed, in the same
// events, by a further attempt of its task that is sure to be stored after it
// (its key is neither stored nor taken by an event before it): it is then a
// retry signal from the start, as finish() would make it. Only the first
// such attempt within a few events is looked at; otherwise finish() decides.
bool followedInBatch(Connection& db, const std::vector<GenericEvent>& events, std::size_t at) {
    constexpr std::size_t kLookAhead = 32;
    const GenericEvent& failed = events[at];
    for (std::size_t next = at + 1; next < events.size() && next <= at + kLookAhead; ++next) {
        const GenericEvent& later = events[next];
        if (later.tool != failed.tool || later.taskId != failed.taskId || !isFollowUp(later) ||
            later.occurredAt < failed.occurredAt)
            continue;
        if (later.turnKey)
            return false;
        for (std::size_t between = at; between < next; ++between)
            if (events[between].uniqueKey == later.uniqueKey)
                return false;
        return !eventStored(db, later.uniqueKey, keyHash(later.uniqueKey));
    }
    return false;
}

std::optional<std::string> promptText(const GenericEvent& event) {
    if (event.type != "USER_PROMPT" && event.type != "SESSION_START")
        return std::nullopt;
    const char* key = memberStoreReads(event);
    std::string text;
    if (const auto it = event.payload.find(key); it != event.payload.end() && it->is_string())
        text = it->get<std::string>();
    else if (event.type == "USER_PROMPT")
        text = event.summary;
    text = firstLine(text);
    if (text.empty())
        return std::nullopt;
    return truncateUtf8(text, kTitleChars);
}

// What events and calls move in their task's row: the start, the last event
// and its type, an explicit end or status, the branch, the token and cost
// sums. Kept in memory for a batch (one read and one write per task instead
// of a write per event or call); each event sees the row as the events before
// it left it, and the cost is summed in the order the updates would have
// summed it.
struct TaskTimeline {
    Millis startedAt = 0, lastEventAt = 0;
    std::string lastEventType;
    std::optional<Millis> endedAt, explicitStatusAt;
    std::optional<std::string> explicitStatus, gitBranch;
    std::int64_t inputTokens = 0, outputTokens = 0;
    double costUsd = 0;
    // The title and when the prompt it came from was written (none for the
    // agent's own title), and how the agent says the last turn ended.
    std::optional<std::string> title, outcome;
    std::optional<Millis> titleAt, outcomeAt;
    bool folderKnown = false;

    // False when the task has no row (yet).
    bool load(Connection& db, const std::string& taskId) {
        auto& row = db.cached("SELECT started_at, last_event_at, last_event_type, ended_at, "
                              "explicit_status, explicit_status_at, git_branch, input_tokens, "
                              "output_tokens, cost_usd, title, title_at, outcome, outcome_at, "
                              "cwd IS NOT NULL FROM tasks WHERE id = ?1");
        row.bind(1, taskId);
        if (!row.step()) {
            row.reset();
            return false;
        }
        startedAt = row.integer(0);
        lastEventAt = row.integer(1);
        lastEventType = row.text(2);
        endedAt = row.optionalInteger(3);
        explicitStatus = row.optionalText(4);
        explicitStatusAt = row.optionalInteger(5);
        gitBranch = row.optionalText(6);
        inputTokens = row.integer(7);
        outputTokens = row.integer(8);
        costUsd = row.real(9);
        title = row.optionalText(10);
        titleAt = row.optionalInteger(11);
        outcome = row.optionalText(12);
        outcomeAt = row.optionalInteger(13);
        folderKnown = row.integer(14) != 0;
        row.reset();
        return true;
    }

    // The agent's own title replaces any other.
    void setAgentTitle(std::string text) {
        title = std::move(text);
        titleAt.reset();
    }

    // A prompt's first line is the title while the agent gave none and no
    // earlier prompt is known.
    void offerPromptTitle(std::string text, Millis at) {
        if (title && (!titleAt || *titleAt <= at))
            return;
        title = std::move(text);
        titleAt = at;
    }

    // The latest note on how the last turn ended decides (the last of equals).
    void noteOutcome(const std::string& text, Millis at) {
        if (outcomeAt && *outcomeAt > at)
            return;
        outcome = text;
        outcomeAt = at;
    }

    void add(const GenericEvent& event) {
        const Millis at = event.occurredAt;
        const bool latest = at >= lastEventAt;
        startedAt = std::min(startedAt, at);
        if (latest)
            lastEventType = event.type;
        lastEventAt = std::max(lastEventAt, at);
        if (event.type == "SESSION_END" || event.type == "TASK_COMPLETE")
            endedAt = std::max(endedAt.value_or(at), at);
        if (event.status && (!explicitStatusAt || at >= *explicitStatusAt)) {
            explicitStatus = event.status;
            explicitStatusAt = at;
        }
        if (event.gitBranch && (!gitBranch || latest))
            gitBranch = event.gitBranch;
    }

    void store(Connection& db, const std::string& taskId) const {
        db.cached("UPDATE tasks SET started_at = ?2, last_event_at = ?3, last_event_type = ?4, "
                  "ended_at = ?5, explicit_status = ?6, explicit_status_at = ?7, git_branch = ?8, "
                  "input_tokens = ?9, output_tokens = ?10, cost_usd = ?11, title = ?12, "
                  "title_at = ?13, outcome = ?14, outcome_at = ?15 WHERE id = ?1")
            .bind(1, taskId)
            .bind(2, startedAt)
            .bind(3, lastEventAt)
            .bind(4, lastEventType)
            .bind(5, endedAt)
            .bind(6, explicitStatus)
            .bind(7, explicitStatusAt)
            .bind(8, gitBranch)
            .bind(9, inputTokens)
            .bind(10, outputTokens)
            .bind(11, costUsd)
            .bind(12, title)
            .bind(13, titleAt)
            .bind(14, outcome)
            .bind(15, outcomeAt)
            .run();
    }
};

} // namespace

namespace {

// A model name SQLite's json_object spells as nlohmann does.
bool plainModel(const std::string& model) {
    for (const unsigned char c : model)
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f)
            return false;
    return true;
}

// A call's model as stored: "unknown" when the agent named none.
const std::string& modelOf(const GenericEvent& event) {
    static const std::string kUnknownModel = "unknown";
    return event.model ? *event.model : kUnknownModel;
}

// Every prompt-side token of a call: uncached input, cache reads and writes.
std::int64_t promptTokensOf(const GenericEvent& event) {
    return event.inputTokens.value_or(0) + event.cacheReadTokens.value_or(0) +
           event.cacheWriteTokens.value_or(0) + event.cacheWrite1hTokens.value_or(0);
}

// A turn's payload as re-summing its calls writes it.
Json turnFigures(const std::string& model, std::int64_t inputTokens, std::int64_t outputTokens) {
    return {{"model", model}, {"inputTokens", inputTokens}, {"outputTokens", outputTokens}};
}

// Whether a turn's event, made with its one call, already holds what re-summing
// the turn would write.
bool showsOwnCall(const GenericEvent& event) {
    const std::string& model = modelOf(event);
    return plainModel(model) && event.payload == turnFigures(model, promptTokensOf(event),
                                                             event.outputTokens.value_or(0));
}

// The calls of a turn whose event the running applyIn made: while all of them
// are new and of one model, the turn's figures are their sums, and re-summing
// them in SQL is not needed.
struct TurnSum {
    std::string model;
    std::int64_t inputTokens = 0, outputTokens = 0;
    int calls = 0;
    bool exact = true;

    void add(const std::string& callModel, std::int64_t input, std::int64_t output) {
        exact = exact && (calls == 0 || callModel == model);
        model = callModel;
        inputTokens += input;
        outputTokens += output;
        ++calls;
    }

    bool sameFigures(const TurnSum& other) const {
        return calls == other.calls && model == other.model && inputTokens == other.inputTokens &&
               outputTokens == other.outputTokens;
    }
    std::string figuresText() const { return turnFigures(model, inputTokens, outputTokens).dump(); }
};

} // namespace

struct EventStore::Batch::Rows {
    // Written by finish(): each task's row once per transaction, however
    // many batches of events and notes moved it.
    std::map<std::string, TaskTimeline> rows;
    std::map<std::string, TurnSum> turns; // by turn key, for the applyIn under way
    // The newest heartbeat written per agent in this transaction.
    std::map<const ToolInfo*, Millis> heartbeats;

    // The task's row as this batch left it; null when the task has no row.
    TaskTimeline* find(Connection& db, const std::string& taskId) {
        if (const auto it = rows.find(taskId); it != rows.end())
            return &it->second;
        TaskTimeline row;
        if (!row.load(db, taskId))
            return nullptr;
        return &rows.emplace(taskId, std::move(row)).first->second;
    }

    void store(Connection& db) {
        for (const auto& [taskId, row] : rows)
            row.store(db, taskId);
        rows.clear();
    }
};

EventStore::Batch::Batch(Connection& connection)
    : m_db(connection), m_rollups(std::make_unique<RollupBatch>(connection)),
      m_rows(std::make_unique<Rows>()) {}

EventStore::Batch::~Batch() = default;

void EventStore::Batch::finish() {
    m_rows->store(m_db);
    m_rows->heartbeats.clear();
    for (const std::string& taskId : m_touched) {
        auto& signals = m_db.cached(retrySignalsSql());
        signals.bind(1, taskId);
        bool signalled = false;
        while (signals.step()) {
            m_rollups->retrySignalSet(taskId, signals.integer(0));
            signalled = true;
        }
        signals.reset();
        // Counted again only when a signal changed; the model only when a call did.
        if (signalled || m_recount.count(taskId))
            m_db.cached("UPDATE tasks SET retry_count = (SELECT COUNT(*) FROM events WHERE "
                        "task_id = ?1 AND is_retry_signal = 1) WHERE id = ?1")
                .bind(1, taskId)
                .run();
        if (!m_called.count(taskId))
            continue;
        // A task this transaction made with all of its calls: the roll-ups
        // added them up already.
        if (const auto model = m_rollups->primaryModelIfAllNew(taskId))
            m_db.cached("UPDATE tasks SET model = ?2 WHERE id = ?1")
                .bind(1, taskId)
                .bind(2, *model)
                .run();
        else
            m_db.cached("UPDATE tasks SET model = (SELECT model FROM api_calls WHERE task_id = ?1 "
                        "AND model <> 'unknown' GROUP BY model ORDER BY SUM(output_tokens) DESC, "
                        "COUNT(*) DESC, model LIMIT 1) WHERE id = ?1")
                .bind(1, taskId)
                .run();
    }
    m_touched.clear();
    m_lastCalled = nullptr;
    m_called.clear();
    m_recount.clear();
    m_rollups->finish();
}

namespace {

// A call's counts, cost and whether it is priced, as parameters first to first + 6.
Statement& bindFigures(Statement& statement, int first, const CallTokens& tokens,
                       const CallCost& cost) {
    return statement.bind(first, tokens.input)
        .bind(first + 1, tokens.output)
        .bind(first + 2, tokens.cacheRead)
        .bind(first + 3, tokens.cacheWrite5m)
        .bind(first + 4, tokens.cacheWrite1h)
        .bind(first + 5, cost.usd)
        .bind(first + 6, cost.unpriced ? 1 : 0);
}

} // namespace

// One model call: a new row, or the stored one raised to the maximum of each
// count; the task's sums move by what changed.
bool EventStore::recordCall(Connection& db, const GenericEvent& event, const std::string& taskId,
                            int demo, Batch& batch) {
    const std::string& key = event.callKey ? *event.callKey : event.uniqueKey;
    const std::string& model = modelOf(event);
    CallTokens tokens;
    tokens.input = event.inputTokens.value_or(0);
    tokens.output = event.outputTokens.value_or(0);
    tokens.cacheRead = event.cacheReadTokens.value_or(0);
    tokens.cacheWrite1h = event.cacheWrite1hTokens.value_or(0);
    tokens.cacheWrite5m = event.cacheWriteTokens.value_or(0);

    const auto promptSide = [](const CallTokens& t) {
        return t.input + t.cacheRead + t.cacheWrite5m + t.cacheWrite1h;
    };
    const auto addToTask = [&](const std::string& owner, const CallTokens& from,
                               const CallTokens& to, double costChange) {
        // A call whose task has no row moves no sums.
        if (TaskTimeline* row = batch.m_rows->find(db, owner)) {
            row->inputTokens += promptSide(to) - promptSide(from);
            row->outputTokens += to.output - from.output;
            row->costUsd += costChange;
        }
    };

    // A cost the agent recorded itself is used as it is, and marked as such.
    const auto costOf = [&](const CallTokens& counts) {
        return event.costUsd ? CallCost{*event.costUsd, false} : m_prices.cost(model, counts);
    };
    const int recorded = event.costUsd ? 1 : 0;
    // A priced call whose cost is ours, not the agent's.
    const auto estimated = [](bool unpriced, bool byAgent) {
        return !unpriced && !byAgent ? 1 : 0;
    };

    // Most calls are new: stored at once; a copy already stored is read back.
    const std::int64_t hash = keyHash(key);
    auto& stored =
        db.cached("SELECT task_id, input_tokens, output_tokens, cache_read_tokens, "
                  "cache_write_5m_tokens, cache_write_1h_tokens, cost_usd, turn_key, model, "
                  "unpriced, cost_recorded FROM api_calls WHERE key_hash = ?2 AND unique_key = ?1");
    stored.bindView(1, key).bind(2, hash);
    if (!stored.step()) {
        stored.reset();
        const CallCost cost = costOf(tokens);
        // The texts outlive the step: bound without a copy.
        auto& insert = db.cached(
            "INSERT INTO api_calls(task_id, occurred_at, model, input_tokens, "
            "output_tokens, cache_read_tokens, cache_write_5m_tokens, "
            "cache_write_1h_tokens, cost_usd, unpriced, unique_key, is_demo, turn_key, "
            "cost_recorded, key_hash, turn_hash) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        bindFigures(insert, 4, tokens, cost)
            .bindView(1, taskId)
            .bind(2, event.occurredAt)
            .bindView(3, model)
            .bindView(11, key)
            .bind(12, demo)
            .bindView(13, event.turnKey)
            .bind(14, recorded)
            .bind(15, hash)
            .bind(16, event.turnKey ? std::optional(keyHash(*event.turnKey)) : std::nullopt)
            .run();
        addToTask(taskId, CallTokens{}, tokens, cost.usd);
        batch.m_rollups->callChanged(taskId, model,
                                     {promptSide(tokens), tokens.output, 1, cost.usd,
                                      cost.unpriced ? 1 : 0,
                                      estimated(cost.unpriced, recorded != 0)});
        if (!batch.m_lastCalled || *batch.m_lastCalled != taskId)
            batch.m_lastCalled = &*batch.m_called.insert(taskId).first;
        if (event.turnKey)
            if (const auto turn = batch.m_rows->turns.find(*event.turnKey);
                turn != batch.m_rows->turns.end())
                turn->second.add(model, promptSide(tokens), tokens.output);
        return true;
    }

    const std::string owner = stored.text(0), storedModel = stored.text(8);
    const int oldUnpriced = static_cast<int>(stored.integer(9));
    const int oldEstimated = estimated(oldUnpriced != 0, stored.integer(10) != 0);
    CallTokens old;
    old.input = stored.integer(1);
    old.output = stored.integer(2);
    old.cacheRead = stored.integer(3);
    old.cacheWrite5m = stored.integer(4);
    old.cacheWrite1h = stored.integer(5);
    const double oldCost = stored.real(6);
    // The turn that holds the call shows its new figures.
    if (auto turn = stored.optionalText(7)) {
        batch.m_settled.erase(*turn);
        if (const auto sum = batch.m_rows->turns.find(*turn); sum != batch.m_rows->turns.end())
            sum->second.exact = false;
        batch.m_turns.insert(*std::move(turn));
    }
    tokens.input = std::max(tokens.input, old.input);
    tokens.output = std::max(tokens.output, old.output);
    tokens.cacheRead = std::max(tokens.cacheRead, old.cacheRead);
    tokens.cacheWrite5m = std::max(tokens.cacheWrite5m, old.cacheWrite5m);
    tokens.cacheWrite1h = std::max(tokens.cacheWrite1h, old.cacheWrite1h);
    stored.reset();
    // A cost the agent recorded may change without the counts (a share of a
    // conversation's cost): its latest figure stands.
    if (tokens.input == old.input && tokens.output == old.output &&
        tokens.cacheRead == old.cacheRead && tokens.cacheWrite5m == old.cacheWrite5m &&
        tokens.cacheWrite1h == old.cacheWrite1h && (!event.costUsd || *event.costUsd == oldCost))
        return false;

    // The call may belong to another task (a copy read from another file).
    batch.m_rollups->beforeChange(owner);
    batch.m_touched.insert(owner);
    batch.m_called.insert(owner);
    const CallCost cost = costOf(tokens);
    auto& update =
        db.cached("UPDATE api_calls SET input_tokens = ?2, output_tokens = ?3, "
                  "cache_read_tokens = ?4, cache_write_5m_tokens = ?5, cache_write_1h_tokens = ?6, "
                  "cost_usd = ?7, unpriced = ?8, cost_recorded = ?9 WHERE key_hash = ?10 AND "
                  "unique_key = ?1");
    bindFigures(update, 2, tokens, cost).bind(1, key).bind(10, hash).bind(9, recorded).run();
    addToTask(owner, old, tokens, cost.usd - oldCost);
    const int unpriced = cost.unpriced ? 1 : 0;
    batch.m_rollups->callChanged(owner, storedModel,
                                 {promptSide(tokens) - promptSide(old), tokens.output - old.output,
                                  0, cost.usd - oldCost, unpriced - oldUnpriced,
                                  estimated(cost.unpriced, recorded != 0) - oldEstimated});
    return false;
}

namespace {

// The task's working folder and the repository above it, unless already known.
void setFolderIfUnknown(Connection& db, const std::string& taskId, const std::string& cwd) {
    auto& hasCwd = db.cached("SELECT cwd IS NOT NULL FROM tasks WHERE id = ?1");
    hasCwd.bind(1, taskId);
    const bool known = hasCwd.step() && hasCwd.integer(0) != 0;
    hasCwd.reset();
    if (known)
        return;
    const RepoInfo repo = repositoryFor(cwd);
    db.cached("UPDATE tasks SET cwd = ?2, repo_name = ?3, project_root = ?4 WHERE id = ?1")
        .bind(1, taskId)
        .bind(2, cwd)
        .bind(3, repo.name)
        .bind(4, repo.root)
        .run();
}

} // namespace

void EventStore::noteIn(Connection& db, const std::vector<TaskNote>& notes) {
    Batch batch(db);
    noteIn(db, notes, batch);
    batch.finish();
}

void EventStore::noteIn(Connection& db, const std::vector<TaskNote>& notes, Batch& batch) {
    for (const TaskNote& note : notes) {
        batch.m_rollups->beforeChange(note.taskId);
        // A note on a task that has no row changes nothing.
        TaskTimeline* row = batch.m_rows->find(db, note.taskId);
        if (note.cwd && !note.cwd->empty() && !(row && row->folderKnown)) {
            setFolderIfUnknown(db, note.taskId, *note.cwd);
            if (row)
                row->folderKnown = true;
        }
        if (!row)
            continue;
        if (note.title)
            row->setAgentTitle(*note.title);
        if (note.outcome)
            row->noteOutcome(*note.outcome, note.at);
    }
}

void prepareForStore(std::vector<GenericEvent>& events) {
    for (GenericEvent& event : events) {
        if (!event.payloadText.empty() || event.isHeartbeat())
            continue;
        event.payloadText = payloadTextOf(event);
        // Held once, as text, but for what storing reads in it: a read
        // ahead of the writer holds many events.
        if (!storeReadsPayload(event))
            event.payload = Json::object();
        else if (!(event.turnKey && showsOwnCall(event)))
            event.payload = memberOf(std::move(event.payload), memberStoreReads(event));
    }
}

std::string taskStatusSql(std::int64_t now) {
    const std::string since = std::to_string(now - kActiveWindowMs);
    return "(CASE WHEN t.explicit_status IS NOT NULL AND t.explicit_status_at >= t.last_event_at "
           "AND t.explicit_status <> 'ACTIVE' THEN t.explicit_status "
           "WHEN t.last_event_at >= " +
           since +
           " AND (t.explicit_status = 'ACTIVE' AND t.explicit_status_at >= t.last_event_at "
           "OR t.ended_at IS NULL OR t.ended_at < t.last_event_at) THEN 'ACTIVE' "
           // how the agent's own record says the last turn ended
           "WHEN t.outcome IS NOT NULL THEN t.outcome "
           "WHEN t.last_event_type IN ('COMMAND_FAILED','TEST_FAIL','DIFF_REJECTED','API_ERROR') "
           "THEN 'ABANDONED' ELSE 'COMPLETED' END)";
}

namespace {

// An explicit final status given at or after the task's last event.
constexpr const char* kExplicitEnd = "(t.explicit_status IS NOT NULL AND t.explicit_status_at >= "
                                     "t.last_event_at AND t.explicit_status <> 'ACTIVE')";

} // namespace

std::string settledStatusSql() {
    return std::string("(CASE WHEN ") + kExplicitEnd +
           " THEN t.explicit_status WHEN t.outcome IS NOT NULL THEN t.outcome "
           "WHEN t.last_event_type IN ('COMMAND_FAILED','TEST_FAIL','DIFF_REJECTED','API_ERROR') "
           "THEN 'ABANDONED' ELSE 'COMPLETED' END)";
}

std::string mayBeActiveSql() {
    return std::string("COALESCE(NOT ") + kExplicitEnd +
           " AND (t.explicit_status = 'ACTIVE' AND t.explicit_status_at >= t.last_event_at OR "
           "t.ended_at IS NULL OR t.ended_at < t.last_event_at), 0)";
}

EventStore::EventStore(Database& database, const PriceTable& prices, EventOrigin origin)
    : m_database(database), m_prices(prices), m_origin(std::move(origin)) {}

ApplyResult EventStore::apply(const std::vector<GenericEvent>& events) {
    return m_database.write([&](Connection& connection) { return applyIn(connection, events); });
}

ApplyResult EventStore::applyIn(Connection& db, const std::vector<GenericEvent>& events) {
    Batch batch(db);
    const ApplyResult result = applyIn(db, events, batch);
    batch.finish();
    return result;
}

ApplyResult EventStore::applyIn(Connection& db, const std::vector<GenericEvent>& events,
                                Batch& batch) {
    ApplyResult result;
    std::set<std::string>& touched = batch.m_touched;
    std::set<std::string>& turns = batch.m_turns;
    // Turns whose own event this applyIn tried to insert: the row exists now,
    // and the turn's further events (one per call) need not try again.
    std::set<std::string> turnRows;
    const Millis now = nowMillis();
    const int demo = m_origin.demo ? 1 : 0;

    // One write per agent and batch: its newest heartbeat, unless this
    // transaction wrote as new a one already.
    std::map<const ToolInfo*, Millis> heartbeats;
    for (const GenericEvent& event : events) {
        // A heartbeat dated in the future would keep the agent fresh forever.
        const Millis heartbeat = std::min(event.occurredAt, now);
        const auto [it, added] = heartbeats.emplace(event.tool, heartbeat);
        if (!added)
            it->second = std::max(it->second, heartbeat);
    }
    for (const auto& [tool, heartbeat] : heartbeats) {
        const auto [written, first] = batch.m_rows->heartbeats.emplace(tool, heartbeat);
        if (!first && written->second >= heartbeat)
            continue;
        written->second = std::max(written->second, heartbeat);
        db.cached("INSERT INTO agents(id, tool, name, hostname, os_username, created_at, "
                  "last_heartbeat_at, is_demo) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                  "ON CONFLICT(id) DO UPDATE SET last_heartbeat_at = "
                  "MAX(COALESCE(last_heartbeat_at, 0), excluded.last_heartbeat_at)")
            .bind(1, agentIdFor(*tool, m_origin.hostname))
            .bind(2, tool->key)
            .bind(3, tool->displayName)
            .bind(4, m_origin.hostname)
            .bind(5, m_origin.osUser)
            .bind(6, now)
            .bind(7, heartbeat)
            .bind(8, demo)
            .run();
    }

    // The tasks' rows as this transaction moves them, written by finish().
    const auto timeline = [&](const std::string& taskId) -> TaskTimeline& {
        TaskTimeline* row = batch.m_rows->find(db, taskId);
        if (!row)
            throw DatabaseError("task " + taskId + " is missing");
        return *row;
    };

    // The turns with several calls in these events, as their sums will show
    // them if every call is new: their event is stored with those figures at
    // once, and rewritten at the end only when the calls turned out otherwise.
    std::map<std::string_view, TurnSum> planned;
    for (const GenericEvent& event : events)
        if (event.turnKey && event.carriesUsage())
            planned[*event.turnKey].add(modelOf(event), promptTokensOf(event),
                                        event.outputTokens.value_or(0));
    std::set<std::string_view> storedPlanned; // turns whose event took its planned figures

    // Runs of one task's events are the rule: its id is made, and the sets
    // keyed by it are looked up, once per run.
    std::string taskId;
    const GenericEvent* runStart = nullptr;
    bool runTouched = false;
    TaskTimeline* runRow = nullptr; // the run's task row, once it has one
    for (const GenericEvent& event : events) {
        if (event.isHeartbeat())
            continue;
        if (!runStart || runStart->tool != event.tool || runStart->taskId != event.taskId) {
            runStart = &event;
            taskId = taskIdFor(*event.tool, event.taskId);
            batch.m_rollups->beforeChange(taskId);
            runTouched = false;
            runRow = nullptr;
        }
        const auto touch = [&] {
            if (!runTouched)
                touched.insert(taskId);
            runTouched = true;
        };
        const bool failed = isFailedAttempt(event);
        const bool candidate = failed && !event.retry.has_value();
        const bool signal =
            event.retry.value_or(false) ||
            (candidate &&
             followedInBatch(db, events, static_cast<std::size_t>(&event - events.data())));
        const bool turnRow = event.turnKey && event.uniqueKey == *event.turnKey;
        bool inserted = false;
        if (!turnRow || turnRows.insert(event.uniqueKey).second) {
            // Made here only when the reading thread did not make it (no copy otherwise).
            std::string madeNow = event.payloadText.empty() ? payloadTextOf(event) : std::string();
            const std::string* payload = event.payloadText.empty() ? &madeNow : &event.payloadText;
            if (const auto plan = turnRow ? planned.find(*event.turnKey) : planned.end();
                plan != planned.end()) {
                if (plan->second.calls > 1 && plan->second.exact &&
                    plainModel(plan->second.model)) {
                    madeNow = plan->second.figuresText();
                    payload = &madeNow;
                    storedPlanned.insert(plan->first);
                }
            }
            const std::int64_t hash = keyHash(event.uniqueKey);
            inserted = !eventStored(db, event.uniqueKey, hash);
            if (inserted) {
                // The texts outlive the step: bound without a copy.
                db.cached(
                      "INSERT INTO events(task_id, event_type, summary, occurred_at, "
                      "is_retry_signal, retry_candidate, payload, unique_key, is_demo, key_hash) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
                    .bindView(1, taskId)
                    .bindView(2, event.type)
                    .bindView(3, event.summary)
                    .bind(4, event.occurredAt)
                    .bind(5, signal ? 1 : 0)
                    .bind(6, candidate ? 1 : 0)
                    .bindView(7, *payload)
                    .bindView(8, event.uniqueKey)
                    .bind(9, demo)
                    .bind(10, hash)
                    .run();
                batch.m_rollups->eventChanged(taskId, event.type, event.occurredAt, 1, signal);
            } else if (turnRow) {
                storedPlanned.erase(*event.turnKey);
            }
        }
        // A turn seen again in this batch is re-summed whatever it showed.
        bool firstOfTurn = false;
        if (event.turnKey) {
            firstOfTurn = turns.insert(*event.turnKey).second;
            if (!firstOfTurn)
                batch.m_settled.erase(*event.turnKey);
            else if (inserted && turnRow)
                batch.m_rows->turns.emplace(*event.turnKey, TurnSum{});
        }
        if (!inserted) {
            ++result.duplicates;
            // Another copy of a call already seen may carry larger counts.
            if (event.callKey && event.carriesUsage()) {
                recordCall(db, event, taskId, demo, batch);
                touch();
            }
            continue;
        }
        ++result.inserted;
        touch();
        if (signal)
            batch.m_recount.insert(taskId);

        // A transaction holds many events of one task: its row is made (and
        // its folder looked up) once.
        if (!runRow)
            runRow = batch.m_rows->find(db, taskId);
        if (!runRow) {
            db.cached("INSERT INTO tasks(id, source_tool, agent_id, started_at, last_event_at, "
                      "last_event_type, is_demo) VALUES(?1, ?2, ?3, ?4, ?4, ?5, ?6) "
                      "ON CONFLICT(id) DO NOTHING")
                .bind(1, taskId)
                .bind(2, event.tool->key)
                .bind(3, agentIdFor(*event.tool, m_origin.hostname))
                .bind(4, event.occurredAt)
                .bind(5, event.type)
                .bind(6, demo)
                .run();
            runRow = &timeline(taskId);
        }
        TaskTimeline* row = runRow;
        row->add(event);

        if (event.title)
            row->setAgentTitle(trim(*event.title));
        else if (auto prompt = promptText(event))
            row->offerPromptTitle(*std::move(prompt), event.occurredAt);

        if (event.cwd && !row->folderKnown) {
            setFolderIfUnknown(db, taskId, *event.cwd);
            row->folderKnown = true;
        }

        if (event.carriesUsage() && recordCall(db, event, taskId, demo, batch) && firstOfTurn &&
            event.uniqueKey == *event.turnKey && showsOwnCall(event))
            batch.m_settled.insert(*event.turnKey);
    }

    for (const std::string& turnKey : turns) {
        if (batch.m_settled.count(turnKey))
            continue;
        // The turn's own event has the turn's key.
        const std::int64_t turnHash = keyHash(turnKey);
        if (const auto sum = batch.m_rows->turns.find(turnKey);
            sum != batch.m_rows->turns.end() && sum->second.exact && sum->second.calls > 0 &&
            plainModel(sum->second.model)) {
            // Stored with these figures already when every call was new.
            if (storedPlanned.count(turnKey) &&
                planned.find(turnKey)->second.sameFigures(sum->second))
                continue;
            db.cached("UPDATE events SET payload = ?2 WHERE key_hash = ?3 AND unique_key = ?1")
                .bind(1, turnKey)
                .bind(3, turnHash)
                .bind(2, sum->second.figuresText())
                .run();
            continue;
        }
        // The turn's figures as its de-duplicated calls give them.
        db.cached("UPDATE events SET payload = (SELECT json_object('model', (SELECT model FROM "
                  "api_calls WHERE turn_hash = ?2 AND turn_key = ?1 GROUP BY model ORDER BY "
                  "SUM(output_tokens) DESC LIMIT 1), 'inputTokens', SUM(input_tokens + "
                  "cache_read_tokens + cache_write_5m_tokens + cache_write_1h_tokens), "
                  "'outputTokens', SUM(output_tokens)) FROM api_calls WHERE turn_hash = ?2 AND "
                  "turn_key = ?1) WHERE key_hash = ?2 AND unique_key = ?1")
            .bind(1, turnKey)
            .bind(2, turnHash)
            .run();
        // A turn whose calls all belong to an earlier turn (a response copied
        // into a sub-agent file) has nothing of its own to show.
        auto& emptyTurn =
            db.cached("SELECT task_id, event_type, occurred_at, is_retry_signal FROM events WHERE "
                      "key_hash = ?2 AND unique_key = ?1 AND NOT EXISTS (SELECT 1 FROM api_calls "
                      "WHERE turn_hash = ?2 AND turn_key = ?1)");
        emptyTurn.bind(1, turnKey).bind(2, turnHash);
        if (emptyTurn.step()) {
            const std::string owner = emptyTurn.text(0);
            batch.m_rollups->eventChanged(owner, emptyTurn.text(1), emptyTurn.integer(2), -1,
                                          emptyTurn.integer(3) != 0);
            batch.m_recount.insert(owner);
        }
        emptyTurn.reset();
        db.cached("DELETE FROM events WHERE key_hash = ?2 AND unique_key = ?1 AND NOT EXISTS "
                  "(SELECT 1 FROM api_calls WHERE turn_hash = ?2 AND turn_key = ?1)")
            .bind(1, turnKey)
            .bind(2, turnHash)
            .run();
    }

    turns.clear();
    batch.m_settled.clear();
    batch.m_rows->turns.clear();
    return result;
}

} // namespace quorvane::backend
