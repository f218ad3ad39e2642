/*
 * Builds synthetic session data in four application formats, sized by a byte target and driven by
 * a seeded random generator. Each generator loops over conversations, moves a simulated clock
 * forward and stops once enough bytes exist, so the last conversation may overshoot the request.
 * Two of them build each document as one string and write it to its own file. The other two insert
 * rows through a small SQLite wrapper, which must be destroyed before the database is measured
 * because its destructor commits the data. Text from the bank is already JSON-escaped and is
 * pasted between quotes, while prompts, commands and nested JSON documents go through jsonString.
 */
#include "reader_corpus.h"

#include "corpus_kit.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorvane::bench {

namespace {

namespace fs = std::filesystem;

// In epoch milliseconds. The clock in each of the four generators starts here and only moves
// forward, so timestamps don't depend on when the benchmark runs.
constexpr std::int64_t kStart = 1788000000000; // 2026-08-29

const char* const kPrompts[] = {"test_iso_week fails, fix it",
                                "Add a CSV export to the invoices page",
                                "Why does the parser drop the last record?",
                                "Refactor the ledger store to use prepared statements",
                                "Bump the dependencies and fix what breaks"};
const char* const kCommands[] = {"python -m pytest tests -q",
                                 "npm test",
                                 "cargo test",
                                 "go test ./...",
                                 "git status",
                                 "make -j4"};
// The first model fills two of the four slots, which doubles its weight in a pick.
const char* const kModels[] = {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5-20250929", "gpt-5",
                               "claude-haiku-4-5-20251001"};

// Creates missing parent folders and replaces an existing file. A failed open leaves the stream in
// a failed state and turns the write into a no-op, so the one test after the write also catches a
// path that could not be opened.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A tool's output: a few hundred bytes to tens of kilobytes of escaped text.
std::string_view output(const TextBank& bank, Rng& rng) {
    // The size is drawn afresh on each call, so outputs vary widely in length. Callers copy the
    // view into a std::string at once while the bank is still alive.
    return bank.slice(rng, static_cast<std::size_t>(rng.logNormal(3000, 1.0)));
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

// ---- Cline: one JSON document per task, messages with their own JSON texts.

std::string clineTask(const TextBank& bank, Rng& rng, std::int64_t at, std::int64_t target) {
    // Messages are appended until the document reaches the target. The size is tested only between
    // rounds, so the result runs past the target by part of a round plus the closing messages, and
    // a tiny target still gives a complete JSON array.
    std::string doc = "[\n";
    const auto message = [&](const std::string& body) {
        // The opening bracket and newline are two characters, so a size of 2 means no message has
        // been written yet and no comma is due.
        if (doc.size() > 2)
            doc += ",\n";
        doc += "{\"ts\":" + number(at) + "," + body + "}";
        // The clock moves after the message is written, so each message is stamped later than the
        // one before it.
        at += rng.between(200, 20000);
    };
    message(std::string("\"type\":\"say\",\"say\":\"task\",\"text\":") +
            jsonString(rng.pick(kPrompts)));
    // Picked once, outside the loop, so the requests of one task agree on their model.
    const std::string model = rng.pick(kModels);
    while (static_cast<std::int64_t>(doc.size()) < target) {
        const std::int64_t in = rng.between(50, 4000), out = rng.between(20, 2000);
        const std::int64_t reads = rng.between(0, 60000), writes = rng.between(0, 8000);
        char cost[32];
        // Output tokens weigh five times as much as input and cache tokens are left out. With 1000
        // in and 200 out, (1000 + 1000) * 3e-6 gives "0.00600".
        std::snprintf(cost, sizeof cost, "%.5f", static_cast<double>(in + out * 5) * 3e-6);
        // This is a complete JSON document of its own. The message below stores it as a string, so
        // a reader has to parse twice to reach the token counts.
        const std::string request =
            "{\"request\":\"[execute_command] Result: ...\",\"tokensIn\":" + number(in) +
            ",\"tokensOut\":" + number(out) + ",\"cacheWrites\":" + number(writes) +
            ",\"cacheReads\":" + number(reads) + ",\"cost\":" + cost + "}";
        message("\"type\":\"say\",\"say\":\"api_req_started\",\"text\":" + jsonString(request) +
                ",\"modelInfo\":{\"providerId\":\"anthropic\",\"modelId\":\"" + model +
                "\",\"mode\":\"act\"}");
        // About six rounds in ten run a command, which adds two messages, the command and its
        // output. The others add a single file edit.
        if (rng.chance(0.6)) {
            message(std::string("\"type\":\"ask\",\"ask\":\"command\",\"text\":") +
                    jsonString(rng.pick(kCommands)));
            message("\"type\":\"say\",\"say\":\"command_output\",\"text\":\"" +
                    std::string(output(bank, rng)) + "\"");
        } else {
            // The bank's slices are escaped once for this inner document, and jsonString below
            // escapes the whole text again for the outer one. Dropping either level would break
            // one of the two parses.
            const std::string tool =
                "{\"tool\":\"editedExistingFile\",\"path\":\"src/m" + number(rng.between(1, 40)) +
                ".py\",\"diff\":\"------- SEARCH\\n" + std::string(bank.slice(rng, 400)) +
                "\\n=======\\n" + std::string(bank.slice(rng, 400)) + "\\n+++++++ REPLACE\"}";
            message("\"type\":\"ask\",\"ask\":\"tool\",\"text\":" + jsonString(tool));
        }
    }
    // Written after the loop, so a task ends as completed whatever its size.
    message("\"type\":\"say\",\"say\":\"completion_result\",\"text\":\"Done.\"");
    message("\"type\":\"ask\",\"ask\":\"completion_result\",\"text\":\"\"");
    return doc + "\n]\n";
}

// ---- Copilot: the command-line agent's events and the editor's patch logs.

std::string copilotEvents(const TextBank& bank, Rng& rng, const std::string& id, std::int64_t at,
                          std::int64_t target) {
    // Builds a log of one JSON object per line, linked into a chain by parentId. A turn is
    // finished once begun, so the log can pass the target by up to four tool calls and their
    // outputs.
    std::string log;
    int n = 0;
    // Holds JSON source rather than a bare id: the first event gets an unquoted null, and later
    // ones get the previous event's id with its quotes.
    std::string parent = "null";
    const auto event = [&](const char* type, const std::string& data) {
        // The first 24 characters of a UUID run up to and including its last dash, so adding 12
        // hex digits gives another id of UUID shape that shares the session's prefix.
        const std::string eventId = id.substr(0, 24) + hexId(rng, 12);
        log += std::string("{\"type\":\"") + type + "\",\"data\":" + data + ",\"id\":\"" + eventId +
               "\",\"timestamp\":\"" + isoTime(at) + "\",\"parentId\":" + parent + "}\n";
        parent = "\"" + eventId + "\"";
        at += rng.between(10, 8000);
        ++n;
    };
    const std::string model = "claude-sonnet-4.5";
    event("session.start",
          "{\"sessionId\":\"" + id +
              "\",\"version\":1,\"producer\":\"copilot-agent\","
              "\"selectedModel\":\"" +
              model + "\",\"context\":{\"cwd\":\"/home/dev/src/ledgerly\",\"branch\":\"main\"}}");
    for (int turn = 0; static_cast<std::int64_t>(log.size()) < target; ++turn) {
        event("user.message",
              "{\"content\":" + jsonString(rng.pick(kPrompts)) + ",\"attachments\":[]}");
        event("assistant.turn_start", "{\"turnId\":\"" + number(turn) + "\"}");
        const int calls = static_cast<int>(rng.between(1, 4));
        for (int c = 0; c < calls; ++c) {
            // One id ties together the request in the assistant's message, the start event and the
            // completion event. The command is also drawn once, so the request and the start show
            // the same text.
            const std::string call = "call_" + hexId(rng, 16);
            const std::string command = jsonString(rng.pick(kCommands));
            event("assistant.message",
                  "{\"messageId\":\"m-" + hexId(rng, 8) +
                      "\",\"content\":\"Running it.\",\"toolRequests\":[{"
                      "\"toolCallId\":\"" +
                      call + "\",\"name\":\"bash\",\"arguments\":{\"command\":" + command + "}}]}");
            event("tool.execution_start", "{\"toolCallId\":\"" + call +
                                              "\",\"toolName\":\"bash\",\"arguments\":{"
                                              "\"command\":" +
                                              command + "}}");
            event("tool.execution_complete",
                  "{\"toolCallId\":\"" + call +
                      "\",\"success\":" + (rng.chance(0.2) ? "false" : "true") +
                      ",\"result\":{\"content\":\"" + std::string(output(bank, rng)) + "\"}}");
            // Usage is logged once per tool call and not per turn, so a turn with three calls has
            // three usage events to add up.
            event("assistant.usage",
                  "{\"model\":\"" + model + "\",\"inputTokens\":" + number(rng.between(50, 3000)) +
                      ",\"outputTokens\":" + number(rng.between(20, 1500)) +
                      ",\"cacheReadTokens\":" + number(rng.between(0, 40000)) +
                      ",\"cacheWriteTokens\":" + number(rng.between(0, 4000)) + "}");
        }
        event("assistant.turn_end", "{\"turnId\":\"" + number(turn) + "\"}");
    }
    return log;
}

std::string copilotChatSession(const TextBank& bank, Rng& rng, const std::string& id,
                               std::int64_t at, std::int64_t target) {
    // The first line holds the whole session with an empty request list. Later lines are patches
    // to that state: kind 2 adds to the array named by k, and kind 1 sets the value at the path in
    // k.
    std::string log = "{\"kind\":0,\"v\":{\"version\":3,\"creationDate\":" + number(at) +
                      ",\"sessionId\":\"" + id +
                      "\",\"requests\":[],\"inputState\":{\"selectedModel\":{\"identifier\":"
                      "\"copilot/claude-sonnet-4.5\"}}}}\n";
    // The counter doubles as the request's index in the array. Each round must therefore add
    // exactly one request, or the two patches below would address the wrong element.
    for (int i = 0; static_cast<std::int64_t>(log.size()) < target; ++i) {
        at += rng.between(5000, 120000);
        log += "{\"kind\":2,\"k\":[\"requests\"],\"v\":[{\"requestId\":\"request_" + uuid(rng) +
               "\",\"timestamp\":" + number(at) +
               ",\"modelId\":\"copilot/claude-sonnet-4.5\",\"message\":{\"text\":" +
               jsonString(rng.pick(kPrompts)) +
               "},\"response\":[{\"kind\":\"toolInvocationSerialized\",\"toolId\":\"run_in_"
               "terminal\",\"toolCallId\":\"call_" +
               number(i) + "\"},{\"value\":\"" + std::string(output(bank, rng)) + "\"}]}]}\n";
        // Both counts appear twice under different names, in metadata and in usage. They describe
        // the same request, so a reader adding the two places together would count it double.
        const std::int64_t prompt = rng.between(2000, 40000), completion = rng.between(50, 3000);
        log +=
            "{\"kind\":1,\"k\":[\"requests\"," + number(i) +
            ",\"result\"],\"v\":{\"timings\":{\"totalElapsed\":" + number(rng.between(500, 60000)) +
            "},\"metadata\":{\"promptTokens\":" + number(prompt) +
            ",\"outputTokens\":" + number(completion) +
            "},\"usage\":{\"promptTokens\":" + number(prompt) +
            ",\"completionTokens\":" + number(completion) + "}}}\n";
        // A separate patch marks the request as finished, so the state of a request is complete
        // only after three lines have been applied.
        log += "{\"kind\":1,\"k\":[\"requests\"," + number(i) +
               ",\"modelState\"],\"v\":{\"value\":1,\"completedAt\":" +
               number(at + rng.between(500, 60000)) + "}}\n";
    }
    return log;
}

// ---- SQLite stores, written as the applications write theirs.

class Store {
public:
    // Starts from an empty database by deleting the old file; a missing one is no error. The
    // journal mode is set before BEGIN because SQLite can't switch to or from WAL inside a
    // transaction. The transaction then stays open for the object's lifetime, which spares a
    // commit per inserted row.
    explicit Store(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::remove(path);
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            throw std::runtime_error("cannot create " + path.string());
        exec("PRAGMA journal_mode = WAL; BEGIN");
    }
    ~Store() {
        // The commit has to come first, since a checkpoint can't run inside the open write
        // transaction. The checkpoint moves the log's pages into the main file and empties the
        // log, so the main file's size covers the inserted data.
        exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
        // sqlite3_close refuses to close while prepared statements remain, so the generators
        // finalize theirs before the Store leaves scope.
        sqlite3_close(m_db);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Accepts several statements separated by semicolons and stops at the first that fails.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The message belongs to SQLite, so it is copied before being freed and the exception
            // carries the copy.
            const std::string text = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

    // Runs an INSERT with text parameters.
    void insert(sqlite3_stmt*& statement, const char* sql,
                std::initializer_list<std::string> values) {
        // The statement is prepared on the first call and kept in the caller's variable, which the
        // caller must finalize. Later calls ignore the sql argument, so each variable has to stay
        // paired with one SQL text.
        if (!statement && sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        // SQLite numbers parameters from 1. Values are bound as text, and the column's affinity
        // converts them where needed: "1" bound to the INTEGER column exit_code is stored as the
        // number 1.
        int index = 1;
        for (const std::string& value : values)
            sqlite3_bind_text(statement, index++, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        // Makes the statement ready to run again. Reset keeps the old bindings, so each call has
        // to supply a value for every parameter.
        sqlite3_reset(statement);
    }

private:
    sqlite3* m_db = nullptr;
};

// Turns an ISO time into the form SQLite's date functions use, with a space at index 10 in place
// of the T and no zone letter. kStart, for instance, begins "2026-08-29 10:40:00". The value
// remains in UTC.
std::string sqlTime(std::int64_t ms) {
    std::string text = isoTime(ms);
    text[10] = ' ';
    text.pop_back(); // the Z
    return text;
}

// Returns 0 instead of throwing when the size can't be read.
std::int64_t sizeOf(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

} // namespace

ReaderCorpus generateClineCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed) {
    Rng rng(seed);
    const TextBank bank(seed);
    ReaderCorpus corpus{root};
    std::int64_t at = kStart;
    while (corpus.bytes < bytes) {
        // Each start is at least a minute after the last, so the start time can name the task's
        // folder without two tasks sharing one. The gap counts from the previous start and not its
        // end, so tasks may overlap in time.
        at += rng.between(60000, 3600000);
        const std::string doc =
            clineTask(bank, rng, at, static_cast<std::int64_t>(rng.logNormal(150000, 0.9)));
        writeFile(fs::path(root) / "tasks" / number(at) / "ui_messages.json", doc);
        // Counts the text as written, so the loop needs no file sizes. A target of zero or less
        // produces no files.
        corpus.bytes += static_cast<std::int64_t>(doc.size());
        ++corpus.files;
        ++corpus.sessions;
    }
    return corpus;
}

ReaderCorpus generateCopilotCorpus(const std::string& root, std::int64_t bytes,
                                   std::uint64_t seed) {
    Rng rng(seed);
    const TextBank bank(seed);
    ReaderCorpus corpus{root};
    std::int64_t at = kStart;
    for (int i = 0; corpus.bytes < bytes; ++i) {
        at += rng.between(60000, 3600000);
        const std::string id = uuid(rng);
        const auto size = static_cast<std::int64_t>(rng.logNormal(200000, 1.0));
        fs::path path;
        std::string text;
        // Even rounds write a command-line agent log and odd rounds an editor session, so the two
        // formats alternate beginning with the agent's. Both take the same session id and size
        // draw.
        if (i % 2 == 0) {
            path = fs::path(root) / "session-state" / id / "events.jsonl";
            text = copilotEvents(bank, rng, id, at, size);
        } else {
            const fs::path workspace = fs::path(root) / "workspaceStorage" / hexId(rng, 12);
            // The session log doesn't name its project folder; this file beside it does. It is
            // left out of the corpus's file and byte counts.
            writeFile(workspace / "workspace.json",
                      "{\"folder\":\"file:///home/dev/src/ledgerly\"}");
            path = workspace / "chatSessions" / (id + ".jsonl");
            text = copilotChatSession(bank, rng, id, at, size);
        }
        writeFile(path, text);
        corpus.bytes += static_cast<std::int64_t>(text.size());
        ++corpus.files;
        ++corpus.sessions;
    }
    return corpus;
}

ReaderCorpus generateCursorCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed) {
    Rng rng(seed);
    const TextBank bank(seed);
    const fs::path path = fs::path(root) / "state.vscdb";
    // The corpus points at the database file itself here, while the other three generators give
    // the root folder.
    ReaderCorpus corpus{path.string()};
    // Counts the row values only and decides when to stop. The reported size is taken from the
    // finished file, which also holds keys, indexes and page overhead.
    std::int64_t written = 0;
    {
        Store store(path);
        // A repeated key would silently replace the earlier row, so keys combine the
        // conversation's UUID with a bubble number. The last statement adds one row that belongs
        // to no conversation.
        store.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                   "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                   "INSERT INTO cursorDiskKV VALUES ('cursorAuth/accessToken', 'not-read')");
        sqlite3_stmt* insert = nullptr;
        const char* sql = "INSERT INTO cursorDiskKV VALUES (?1, ?2)";
        std::int64_t at = kStart;
        while (written < bytes) {
            const std::string composer = uuid(rng);
            at += rng.between(60000, 3600000);
            // Kept apart because the clock advances with each bubble: the conversation row needs
            // the first time as createdAt and the final one as lastUpdatedAt.
            const std::int64_t created = at;
            const std::int64_t target = static_cast<std::int64_t>(rng.logNormal(150000, 0.9));
            std::string headers;
            std::int64_t size = 0;
            // Stored only in the conversation row. A reader has to join a bubble to its
            // conversation to learn the model behind its tokens.
            const std::string model = rng.chance(0.5) ? "claude-4.5-sonnet" : "gpt-5";
            for (int b = 0; size < target; ++b) {
                const std::string bubble = "b-" + number(b);
                // Bubbles 0, 4, 8 and so on are the user's, with three assistant bubbles between
                // them. User bubbles carry zero token counts.
                const bool user = b % 4 == 0;
                std::string value;
                if (user) {
                    value = "{\"_v\":3,\"type\":1,\"bubbleId\":\"" + bubble +
                            "\",\"text\":" + jsonString(rng.pick(kPrompts)) + ",\"createdAt\":\"" +
                            isoTime(at) +
                            "\",\"workspaceUris\":[\"file:///home/dev/src/ledgerly\"],"
                            "\"tokenCount\":{\"inputTokens\":0,\"outputTokens\":0}}";
                } else {
                    const std::string args =
                        "{\"command\":" + jsonString(rng.pick(kCommands)) + "}";
                    // The output is escaped once inside this document, and jsonString escapes it
                    // again when the document becomes a string in the bubble. The stored value is
                    // thus longer than the raw output.
                    const std::string result =
                        "{\"output\":\"" + std::string(output(bank, rng)) + "\"}";
                    value = "{\"_v\":3,\"type\":2,\"bubbleId\":\"" + bubble +
                            "\",\"text\":\"\",\"createdAt\":\"" + isoTime(at) +
                            "\",\"toolFormerData\":{\"tool\":15,\"name\":\"run_terminal_cmd\","
                            "\"status\":\"completed\",\"rawArgs\":" +
                            jsonString(args) + ",\"result\":" + jsonString(result) +
                            "},\"tokenCount\":{\"inputTokens\":" + number(rng.between(500, 30000)) +
                            ",\"outputTokens\":" + number(rng.between(20, 2000)) + "}}";
                }
                store.insert(insert, sql, {"bubbleId:" + composer + ":" + bubble, value});
                // Collects the bubbles' ids in conversation order, since the rows themselves are
                // separate and linked only by key.
                headers += std::string(headers.empty() ? "" : ",") + "{\"bubbleId\":\"" + bubble +
                           "\",\"type\":" + (user ? "1" : "2") + "}";
                size += static_cast<std::int64_t>(value.size());
                at += rng.between(500, 30000);
            }
            const std::string data =
                "{\"_v\":10,\"composerId\":\"" + composer +
                "\",\"name\":" + jsonString(rng.pick(kPrompts)) +
                ",\"createdAt\":" + number(created) + ",\"lastUpdatedAt\":" + number(at) +
                ",\"status\":\"completed\",\"modelConfig\":{\"modelName\":\"" + model +
                "\"},\"createdOnBranch\":\"main\",\"fullConversationHeadersOnly\":[" + headers +
                "]}";
            // Written after its bubbles because it holds the finished header list and the last
            // timestamp.
            store.insert(insert, sql, {"composerData:" + composer, data});
            written += size + static_cast<std::int64_t>(data.size());
            ++corpus.sessions;
        }
        // Must happen inside this block, before the Store's destructor closes the database.
        sqlite3_finalize(insert);
    }
    corpus.files = 1;
    corpus.bytes = sizeOf(path);
    return corpus;
}

ReaderCorpus generateWarpCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed) {
    Rng rng(seed);
    const TextBank bank(seed);
    const fs::path path = fs::path(root) / "warp.sqlite";
    ReaderCorpus corpus{root};
    // Like the row counter above, this only steers the loop; the reported size comes from the
    // file.
    std::int64_t written = 0;
    {
        Store store(path);
        store.exec(
            "CREATE TABLE ai_queries (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, exchange_id "
            "TEXT NOT NULL, conversation_id TEXT NOT NULL, start_ts DATETIME NOT NULL, input TEXT "
            "NOT NULL, working_directory TEXT, output_status TEXT NOT NULL, model_id TEXT NOT NULL "
            "DEFAULT '', planning_model_id TEXT NOT NULL DEFAULT '', coding_model_id TEXT NOT "
            "NULL DEFAULT '');"
            "CREATE TABLE commands (id INTEGER PRIMARY KEY NOT NULL, command TEXT NOT NULL, "
            "exit_code INTEGER, start_ts DATETIME, completed_ts DATETIME, pwd TEXT, shell TEXT, "
            "username TEXT, hostname TEXT, session_id BIGINT, git_branch TEXT, is_agent_executed "
            "BOOLEAN NOT NULL DEFAULT FALSE);"
            "CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
            "conversation_id TEXT NOT NULL UNIQUE, conversation_data TEXT NOT NULL, "
            "last_modified_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)");
        // One handle for each INSERT, prepared on its first use. They stay null if the loop
        // doesn't run.
        sqlite3_stmt *query = nullptr, *command = nullptr, *conversation = nullptr;
        std::int64_t at = kStart;
        while (written < bytes) {
            const std::string id = uuid(rng);
            at += rng.between(60000, 3600000);
            const std::int64_t target = static_cast<std::int64_t>(rng.logNormal(100000, 0.9));
            // Size ends the conversation's loop, while tokens gathers a total for the usage row
            // written after it.
            std::int64_t size = 0, tokens = 0;
            const std::string model = rng.chance(0.5) ? "claude-4-5-sonnet" : "gpt-5";
            while (size < target) {
                // The query's context (files, earlier output) makes most of its size.
                const std::string input =
                    "[{\"Query\":{\"text\":" + jsonString(rng.pick(kPrompts)) + ",\"context\":[\"" +
                    std::string(output(bank, rng)) + "\"],\"referenced_attachments\":{}}}]";
                // The status is stored as a JSON string, so its quotes are part of the column's
                // value. The row has no token count.
                store.insert(
                    query,
                    "INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, "
                    "working_directory, output_status, model_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                    "?7)",
                    {uuid(rng), id, sqlTime(at), input, "/home/dev/src/ledgerly", "\"Completed\"",
                     model});
                at += rng.between(1000, 20000);
                const std::string text = rng.pick(kCommands);
                // Command rows hold no conversation id; only the folder and the times relate them
                // to a query. About one in five gets exit code 1.
                store.insert(command,
                             "INSERT INTO commands (command, exit_code, start_ts, completed_ts, "
                             "pwd, shell, username, hostname, session_id, git_branch, "
                             "is_agent_executed) VALUES (?1, ?2, ?3, ?4, '/home/dev/src/ledgerly', "
                             "'bash', 'dev', 'devbox', 1, 'main', 1)",
                             {text, rng.chance(0.2) ? "1" : "0", sqlTime(at),
                              sqlTime(at + rng.between(100, 20000))});
                at += rng.between(1000, 20000);
                // A flat 200 is added to the two measured texts, so this is an estimate of the
                // round's size and not an exact count.
                size += static_cast<std::int64_t>(input.size() + text.size() + 200);
                tokens += rng.between(2000, 40000);
            }
            // Tokens are reported once per conversation, as a total under its single model. The
            // cost uses integer division, so 50,000 tokens give 25 cents and 51,999 also give 25.
            const std::string data =
                "{\"conversation_usage_metadata\":{\"was_summarized\":false,\"total_provider_"
                "cost_in_cents\":" +
                number(tokens / 2000) + ",\"token_usage\":[{\"model_id\":\"" + model +
                "\",\"warp_tokens\":" + number(tokens) +
                ",\"byok_tokens\":0,\"custom_endpoint_tokens\":0}]}}";
            store.insert(conversation,
                         "INSERT INTO agent_conversations (conversation_id, conversation_data, "
                         "last_modified_at) VALUES (?1, ?2, ?3)",
                         {id, data, sqlTime(at)});
            written += size + static_cast<std::int64_t>(data.size());
            ++corpus.sessions;
        }
        // Needed before the Store closes the database. Finalizing a null statement does nothing,
        // so handles that were not used need no check.
        for (sqlite3_stmt* statement : {query, command, conversation})
            sqlite3_finalize(statement);
    }
    corpus.files = 1;
    // Read after the block above has ended, when the commit and checkpoint have put the rows into
    // the main file.
    corpus.bytes = sizeOf(path);
    return corpus;
}

} // namespace quorvane::bench
