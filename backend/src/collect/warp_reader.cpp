/*
 * Turns prompts, agent commands and token usage in Warp's SQLite store into events. readWholeFile
 * opens the store through readForeignStore and runs three table readers over one snapshot, each
 * from a bookmark that restore loads and save hands back. The bookmarks for prompts and commands
 * stop short of rows still open, and holdsBack asks for another visit after a busy store or a full
 * portion. Commands carry no conversation in the columns read, so placeCommands assigns them by
 * time. Rows read twice yield the same unique keys, on which this rereading relies.
 */
#include "collect/warp_reader.h"

#include "collect/command_kinds.h"
#include "collect/document_reader.h"
#include "collect/foreign_store.h"
#include "util/text.h"
#include "util/tools.h"

#include <algorithm>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTextChars = 16 * 1024;
// Rows still open (a prompt awaiting its answer, a command still running) are
// read again until they settle, unless they are older than this.
constexpr Millis kSettleWithin = kDay;
// A command the agent ran belongs to the conversation of the latest prompt
// this shortly before it.
constexpr Millis kCommandReach = 2 * kHour;
// Rows read per change at most; the rest on the next look.
constexpr std::int64_t kRowsPerRead = 20000;

// Looked up once and dereferenced without a test, so the tool table must contain WARP.
const ToolInfo& warp() {
    static const ToolInfo& tool = *findTool("WARP");
    return tool;
}

// Warp writes UTC without a zone: "2026-09-14 08:40:00.123".
std::optional<Millis> warpTime(std::string text) {
    // "2026-09-14 08:40:00.123" becomes "2026-09-14T08:40:00.123Z". The length test comes first
    // because it guards the access to index 10.
    if (text.size() >= 19 && text[10] == ' ')
        text[10] = 'T';
    // The search for an offset starts after the ten characters of the date; a time that already
    // has a plus offset or a Z is left alone.
    if (!text.empty() && text.back() != 'Z' && text.find('+', 10) == std::string::npos)
        text += 'Z';
    return parseIso8601(text);
}

// The text of a query's input: [{"Query":{"text":…}}].
std::string queryText(const std::string& input) {
    try {
        const Json parsed = parseJsonLimited(input);
        std::string text;
        // Anything but an array is walked as an empty one and gives an empty prompt. The
        // conditional produces a copy that the loop keeps alive, so the views taken from its items
        // stay valid.
        for (const Json& item : parsed.is_array() ? parsed : Json::array()) {
            // Items of another kind have no Query member, so their text is empty and they are
            // skipped. Texts "a" and "b" are joined as two lines.
            const std::string_view part = textOf(memberOf(item, "Query"), "text");
            if (part.empty())
                continue;
            if (!text.empty())
                text += '\n';
            text += part;
        }
        return truncateUtf8(text, kTextChars);
    } catch (const Json::exception&) {
        // Malformed input costs only the prompt's text; readQueries still makes the event.
        return {};
    }
}

// "\"Completed\"" (a JSON string) or Completed.
std::string statusText(const std::string& column) {
    try {
        const Json parsed = parseJsonLimited(column);
        if (parsed.is_string())
            return parsed.get<std::string>();
        if (parsed.is_object() && !parsed.empty())
            return parsed.begin().key(); // {"Failed":{…}}
    } catch (const Json::exception&) {
    }
    // A bare word is not valid JSON and arrives here through the catch, as does JSON of another
    // shape.
    return column;
}

// The output pointers refer to the caller's objects during readWholeFile, so add, note and
// rowError may run only inside it. The bookmarks are what lasts from one pass to the next.
class WarpReader final : public DocumentReader {
public:
    void restore(const Json& state) override {
        // Without a saved object the bookmarks keep their initial values and the tables are read
        // from the start.
        if (!state.is_object())
            return;
        m_queries = state.value("queries", std::int64_t{0});
        m_commands = state.value("commands", std::int64_t{0});
        m_conversations = state.value("conversations", std::string());
    }

    Json save() const override {
        return Json{
            {"queries", m_queries}, {"commands", m_commands}, {"conversations", m_conversations}};
    }

    bool holdsBack() const override { return m_retry; }

    void readWholeFile(const std::string& path, ReaderOutput& out,
                       std::vector<std::string>& errors) override {
        m_out = &out;
        m_errors = &errors;
        // The table readers only ever raise this flag, so it has to be cleared before they run.
        m_more = false;
        // Warp may hold it a moment: then it is looked at again next pass.
        m_retry = readForeignStore(path, errors, [&](ForeignStore& store) {
            bool busy = false;
            // Each part alone: a table Warp no longer has, or has changed,
            // leaves the others readable.
            const auto part = [&](const char* table, auto read) {
                // hasTable sits inside the try because it queries the store too, and can fail on a
                // lock like the read itself.
                try {
                    if (store.hasTable(table))
                        (this->*read)(store);
                } catch (const DatabaseError& error) {
                    // Ask now: the next part's statements would replace the error code that busy
                    // looks at.
                    busy = busy || store.busy();
                    errors.push_back(std::string(table) + ": " + error.what());
                }
            };
            // The parts do not feed one another; placeCommands queries ai_queries itself, within
            // the same snapshot.
            part("ai_queries", &WarpReader::readQueries);
            part("commands", &WarpReader::readCommands);
            part("agent_conversations", &WarpReader::readConversations);
            return busy;
        });
        // A full portion is treated like a busy store: holdsBack brings the reader back even if
        // the file does not change.
        m_retry = m_retry || m_more;
    }

private:
    // key must come out the same on each read of a row, such as the exchange id, "cmd" plus the
    // row id, or "usage:" plus the model. The returned reference is good only until the next add.
    GenericEvent& add(const std::string& conversation, std::string type, Millis at,
                      const std::string& key, std::string summary, Json payload) {
        return addEvent(*m_out, warp(), conversation, std::move(type), at, summary,
                        std::move(payload), "warp:" + conversation + ":" + key);
    }

    void note(const std::string& conversation, Millis at, const char* outcome) {
        m_out->notes.push_back(
            TaskNote{taskIdFor(warp(), conversation), at, std::nullopt, std::string(outcome)});
    }

    // A read that took its full portion and got further: the rest next pass.
    void readPortion(std::int64_t rows, bool progressed) {
        // A short portion means nothing is left. A full one that did not move the bookmark would
        // fetch the same rows again, so an immediate repeat would gain nothing and could go on
        // without end.
        m_more = m_more || (rows >= kRowsPerRead && progressed);
    }

    void rowError(const char* table, std::int64_t id, const std::string& reason) {
        m_errors->push_back(std::string(table) + " row " + std::to_string(id) + ": " + reason);
    }

    // Reads one portion above the bookmark in id order. A settled row gives a prompt event,
    // perhaps an error event, and a note when its status is one of the three known outcomes.
    void readQueries(ForeignStore& store) {
        Statement rows(store.handle(),
                       "SELECT id, exchange_id, conversation_id, start_ts, input, "
                       "working_directory, output_status FROM ai_queries WHERE id > ?1 "
                       "ORDER BY id LIMIT ?2");
        rows.bind(1, m_queries);
        rows.bind(2, kRowsPerRead);
        std::optional<std::int64_t> firstOpen;
        const Millis now = nowMillis();
        const std::int64_t from = m_queries;
        std::int64_t read = 0;
        while (rows.step()) {
            ++read;
            const std::int64_t id = rows.integer(0);
            // Advance before the checks, so a malformed row is reported and passed over instead of
            // holding up the rows behind it.
            m_queries = std::max(m_queries, id);
            const std::string conversation = rows.optionalText(2).value_or("");
            const auto at = warpTime(rows.optionalText(3).value_or(""));
            if (!usableId(conversation) || !at) {
                rowError("ai_queries", id, "expected a conversation_id and a start_ts");
                continue;
            }
            std::string exchange = rows.optionalText(1).value_or("");
            // The row id replaces an unusable exchange id: row 42 gets "q42", which is the same on
            // each read.
            if (!usableId(exchange))
                exchange = std::string("q").append(std::to_string(id));
            const std::string status = statusText(rows.optionalText(6).value_or(""));
            // A prompt pending for a day or more is taken as it stands, without an outcome;
            // otherwise it would hold the bookmark back for good.
            if (status == "Pending" && now - *at < kSettleWithin) {
                // Read again once it has its answer.
                if (!firstOpen)
                    firstOpen = id;
                continue;
            }
            const std::string prompt = queryText(rows.optionalText(4).value_or(""));
            GenericEvent& event = add(conversation, "USER_PROMPT", *at, exchange, firstLine(prompt),
                                      Json{{"prompt", prompt}});
            // Set the folder before the error event below is added, since that add may move the
            // events and leave this reference dangling.
            if (auto cwd = rows.optionalText(5); cwd && !cwd->empty())
                event.cwd = *cwd;
            if (status == "Completed") {
                note(conversation, *at, "COMPLETED");
            } else if (status == "Failed") {
                // The prompt already uses the bare exchange id as its key, hence the suffix.
                add(conversation, "API_ERROR", *at, exchange + ".failed", "Request failed",
                    Json{{"status", "Failed"}, {"message", "Warp reported the request failed"}});
                note(conversation, *at, "ABANDONED");
            } else if (status == "Cancelled") {
                note(conversation, *at, "ABANDONED");
            }
        }
        // Step back to just before the first open row. If rows 11 to 15 were read and 13 is open,
        // the bookmark becomes 12, and 13 to 15 are read again; 14 and 15 then repeat their keys.
        if (firstOpen)
            m_queries = *firstOpen - 1;
        readPortion(read, m_queries > from);
    }

    // The conversation of each agent command with ids in (after, last]: that
    // of the latest prompt at or before its start, if shortly before. Warp's
    // tables have no index on start_ts, so both sides are read once, merged
    // in time order by SQLite, and only prompts from the latest one at or
    // before the batch's first command onwards. Sorted by command id.
    std::vector<std::pair<std::int64_t, std::string>>
    placeCommands(ForeignStore& store, std::int64_t after, std::int64_t last) {
        // since is the latest prompt time not after the batch's first command; when there is none,
        // the IS NULL branch admits prompts from the beginning. The second column is 0 for prompts
        // and 1 for commands, so at equal times the prompt sorts first and can claim the command.
        Statement merged(
            store.handle(),
            "WITH batch AS (SELECT id, start_ts FROM commands WHERE id > ?1 AND id <= ?2 AND "
            "is_agent_executed = 1 AND start_ts IS NOT NULL), "
            "since AS (SELECT max(start_ts) AS at FROM ai_queries WHERE start_ts <= "
            "(SELECT min(start_ts) FROM batch)) "
            "SELECT start_ts, 0, id, conversation_id FROM ai_queries WHERE start_ts <= "
            "(SELECT max(start_ts) FROM batch) AND ((SELECT at FROM since) IS NULL OR start_ts >= "
            "(SELECT at FROM since)) "
            "UNION ALL SELECT start_ts, 1, id, NULL FROM batch ORDER BY 1, 2, 3");
        merged.bind(1, after);
        merged.bind(2, last);
        std::vector<std::pair<std::int64_t, std::string>> placed;
        std::string conversation;
        std::optional<Millis> asked;
        while (merged.step()) {
            if (merged.integer(1) == 0) {
                // A prompt takes over even if its id or time is unusable. Commands after it then
                // stay unplaced rather than going to an older conversation.
                conversation = merged.optionalText(3).value_or("");
                asked = warpTime(merged.optionalText(0).value_or(""));
                continue;
            }
            const auto at = warpTime(merged.optionalText(0).value_or(""));
            // After a prompt at 10:00, a command at 12:00 is still placed and one at 12:01 is not.
            if (at && asked && *at - *asked <= kCommandReach && usableId(conversation))
                placed.emplace_back(merged.integer(2), conversation);
        }
        // The rows came in time order, but readCommands searches by id.
        std::sort(placed.begin(), placed.end());
        return placed;
    }

    // Works in three steps: fix the id range of this portion, place its commands, then read their
    // rows. Both later queries use the same range, so a row missing from placed really has no
    // conversation.
    void readCommands(ForeignStore& store) {
        std::int64_t last = 0;
        std::int64_t read = 0;
        {
            Statement batch(store.handle(),
                            "SELECT max(id), count(*) FROM (SELECT id FROM commands WHERE id > ?1 "
                            "AND is_agent_executed = 1 ORDER BY id LIMIT ?2)");
            batch.bind(1, m_commands);
            batch.bind(2, kRowsPerRead);
            // An aggregate returns a row even when nothing matched, with max(id) null, so the null
            // test is what detects that there are no new commands.
            if (!batch.step() || batch.isNull(0))
                return;
            last = batch.integer(0);
            read = batch.integer(1);
        }
        const std::int64_t from = m_commands;
        const auto placed = placeCommands(store, m_commands, last);
        Statement rows(store.handle(),
                       "SELECT id, command, exit_code, start_ts, completed_ts, pwd, git_branch "
                       "FROM commands WHERE id > ?1 AND id <= ?2 AND is_agent_executed = 1 "
                       "ORDER BY id");
        rows.bind(1, m_commands);
        rows.bind(2, last);
        std::optional<std::int64_t> firstOpen;
        const Millis now = nowMillis();
        while (rows.step()) {
            const std::int64_t id = rows.integer(0);
            m_commands = std::max(m_commands, id);
            const std::string startText = rows.optionalText(3).value_or("");
            const auto at = warpTime(startText);
            if (!at) {
                rowError("commands", id, "expected a start_ts");
                continue;
            }
            // No completion time means the command is still running. After a day it is taken
            // anyway, with whatever exit code the row holds.
            if (rows.isNull(4) && now - *at < kSettleWithin) {
                if (!firstOpen)
                    firstOpen = id;
                continue;
            }
            // The search gives the first entry whose id is not below this one, so the ids must
            // still be compared for equality.
            const auto place = std::lower_bound(
                placed.begin(), placed.end(), id,
                [](const auto& entry, std::int64_t value) { return entry.first < value; });
            if (place == placed.end() || place->first != id)
                continue; // the person's own command, or one we cannot place
            const std::string* conversation = &place->second;
            const std::string command = truncateUtf8(rows.optionalText(1).value_or(""), 4096);
            const std::string key = "cmd" + std::to_string(id);
            // Applied to each event straight after add returns it, while the reference still
            // holds, so the failure event gets the same folder and branch as the usage event.
            const auto tag = [&](GenericEvent& event) {
                if (auto cwd = rows.optionalText(5); cwd && !cwd->empty())
                    event.cwd = *cwd;
                if (auto branch = rows.optionalText(6); branch && !branch->empty())
                    event.gitBranch = *branch;
            };
            tag(add(*conversation, "TOOL_USAGE", *at, key, "Ran " + firstLine(command),
                    Json{{"runCommands", 1}, {"readFiles", 0}}));
            const auto exitCode = rows.optionalInteger(2);
            // A missing exit code is not taken as a failure.
            if (!exitCode || *exitCode == 0)
                continue;
            const std::string error = "exit code " + std::to_string(*exitCode);
            // The columns read hold no output, so the exit code serves as the error text and the
            // command as the test's name.
            if (isTestCommand(command))
                tag(add(*conversation, "TEST_FAIL", *at, key + ".failed",
                        "Tests failed: " + firstLine(command),
                        Json{{"test", command}, {"error", error}, {"command", command}}));
            else
                tag(add(*conversation, "COMMAND_FAILED", *at, key + ".failed",
                        "Command failed: " + firstLine(command),
                        Json{{"command", command}, {"error", error}, {"exitCode", *exitCode}}));
        }
        // The same step back as for prompts; commands after the open one come again under the same
        // "cmd" keys.
        if (firstOpen)
            m_commands = *firstOpen - 1;
        readPortion(read, m_commands > from);
    }

    // The bookmark is a time, and the query uses >= because conversations can share one: with > a
    // row stored later under the same time would be missed. Rows at the bookmark are therefore
    // read again on each visit.
    void readConversations(ForeignStore& store) {
        Statement rows(store.handle(),
                       "SELECT conversation_id, conversation_data, last_modified_at FROM "
                       "agent_conversations WHERE last_modified_at >= ?1 ORDER BY "
                       "last_modified_at LIMIT ?2");
        rows.bind(1, m_conversations);
        rows.bind(2, kRowsPerRead);
        const std::string from = m_conversations;
        // Conversation ids are text, so errors name a row by its position in this portion.
        std::int64_t row = 0;
        while (rows.step()) {
            ++row;
            const std::string conversation = rows.optionalText(0).value_or("");
            const std::string modified = rows.optionalText(2).value_or("");
            const auto at = warpTime(modified);
            if (!usableId(conversation) || !at) {
                rowError("agent_conversations", row,
                         "expected a conversation_id and a last_modified_at");
                continue;
            }
            // Moved only after the time has parsed, so a malformed one cannot become the bookmark,
            // and before the data is parsed, so broken JSON does not hold it back.
            m_conversations = std::max(m_conversations, modified);
            Json data;
            try {
                data = parseJsonLimited(rows.optionalText(1).value_or(""));
            } catch (const Json::exception& failure) {
                rowError("agent_conversations", row,
                         std::string("conversation_data: not valid JSON: ") + failure.what());
                continue;
            }
            readUsage(conversation, *at, memberOf(data, "conversation_usage_metadata"));
        }
        readPortion(row, m_conversations > from);
    }

    // Tokens per model as Warp counts them (it does not split input from
    // output), with the provider's cost shared out by tokens when Warp
    // records one; without it the cost is our estimate.
    void readUsage(const std::string& conversation, Millis at, const Json& usage) {
        // Models are collected first because the total must be known before any share of the cost
        // can be worked out.
        std::vector<std::pair<std::string, std::int64_t>> models;
        std::int64_t total = 0;
        // A missing token_usage comes back as null, which iterates as empty.
        for (const Json& entry : memberOf(usage, "token_usage")) {
            const std::string model(textOf(entry, "model_id"));
            const std::int64_t tokens = countMember(entry, "warp_tokens").value_or(0) +
                                        countMember(entry, "byok_tokens").value_or(0) +
                                        countMember(entry, "custom_endpoint_tokens").value_or(0);
            // Skipped entries stay out of total as well, so the shares add up to the full cost. An
            // entry that is kept has tokens above 0, so the division below never has a zero total.
            if (model.empty() || tokens == 0)
                continue;
            models.emplace_back(model, tokens);
            total += tokens;
        }
        const auto cents = amountMember(usage, "total_provider_cost_in_cents");
        for (const auto& [model, tokens] : models) {
            // The key names the conversation and model but not the time, so a later reading falls
            // on the same key. The undivided count goes in as input with 0 output, which keeps the
            // sum right.
            GenericEvent& event =
                add(conversation, "TOKEN_USAGE", at, "usage:" + model, "Model usage",
                    Json{{"model", model}, {"inputTokens", tokens}, {"outputTokens", 0}});
            event.model = model;
            event.inputTokens = tokens;
            event.outputTokens = 0;
            // At 50 cents, a model with 300 of 1000 tokens gets 50 / 100 * 300 / 1000 = 0.15
            // dollars. Without a recorded cost the field is left unset here.
            if (cents)
                event.costUsd =
                    *cents / 100.0 * static_cast<double>(tokens) / static_cast<double>(total);
            // The conversation's figures grow: each reading keeps the largest.
            event.callKey = event.uniqueKey;
        }
        // Comparing with true also covers absence, as null is not equal to it. The fixed key gives
        // one compaction per conversation, however often it is read.
        if (memberOf(usage, "was_summarized") == true)
            add(conversation, "COMPACTION", at, "compaction", "Conversation summarized",
                Json{{"summary", "Warp summarized the conversation"}});
    }

    ReaderOutput* m_out = nullptr;
    std::vector<std::string>* m_errors = nullptr;
    // Both id bookmarks are exclusive: the queries ask for ids greater than these.
    std::int64_t m_queries = 0;
    std::int64_t m_commands = 0;
    // Kept as the text Warp wrote, so it can be compared in the query and with std::max without
    // conversion.
    std::string m_conversations;
    bool m_retry = false;
    // Lasts for one readWholeFile call and is folded into m_retry at its end.
    bool m_more = false;
};

} // namespace

// The path is not needed here because readWholeFile receives it with each call.
std::unique_ptr<LogReader> makeWarpReader(const std::string& path) {
    (void)path;
    return std::make_unique<WarpReader>();
}

} // namespace quorvane::backend
