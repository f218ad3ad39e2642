// In-process rules of the service: time parsing, prices, CSV cells, and how
// applied events become tasks (status, retries, titles, repositories, agents).
#include "ingest/generic_event.h"
#include "pricing/prices.h"
#include "query/task_queries.h"
#include "seed/demo_data.h"
#include "store/database.h"
#include "store/event_store.h"
#include "util/iso_time.h"
#include "util/text.h"
#include "util/tools.h"

#include "backend_process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvane::backend {
namespace {

using Json = nlohmann::ordered_json;

TEST(Iso8601, ParsesTheFormsAgentsWriteAndRefusesTheRest) {
    struct Row {
        const char* text;
        std::optional<Millis> expected;
    };
    const Millis base = 1714555800000; // 2024-05-01T09:30:00Z
    // Offsets are subtracted to reach UTC: 11:30 at +02:00 and 04:00 at -0530 are both 09:30Z.
    // Fraction digits beyond milliseconds are dropped, so .123456 gives 123. A time without a zone
    // is refused, as its instant would be ambiguous, and so is a day the calendar lacks: 29
    // February exists in 2024 but not in 2023.
    const Row rows[] = {
        {"2024-05-01T09:30:00Z", base},
        {"2024-05-01T09:30:00.123Z", base + 123},
        {"2024-05-01T09:30:00.123456Z", base + 123},
        {"2024-05-01t09:30:00z", base},
        {"2024-05-01 09:30:00Z", base},
        {"2024-05-01T11:30:00+02:00", base},
        {"2024-05-01T04:00:00-0530", base},
        {"2024-05-01T09:30Z", base},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2024-05-01T09:30:00", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T09:30:00.Z", std::nullopt},
        {"2024-05-01T09:30:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseIso8601(row.text), row.expected);
    }
    // Milliseconds are padded to three digits, so 7 is written as .007.
    EXPECT_EQ(formatIso8601(base + 7), "2024-05-01T09:30:00.007Z");
    EXPECT_EQ(formatIso8601(0), "1970-01-01T00:00:00.000Z");
    // Times before 1970 have to round down, not towards zero: -1 is 999 ms into the last second of
    // 1969.
    EXPECT_EQ(formatIso8601(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Prices, ModelNamesAreNormalisedBeforeLookup) {
    struct Row {
        const char* raw;
        const char* normalised;
    };
    // One price entry has to serve many spellings. Provider prefixes, date stamps, version tags
    // and "-latest" fall away, letters become lower case and dots become hyphens, so
    // "Gemini-2.5-Pro-latest" ends as "gemini-2-5-pro". A name with none of these, such as
    // "o3-mini", passes through unchanged.
    const Row rows[] = {
        {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
        {"anthropic/claude-3.5-sonnet", "claude-3-5-sonnet"},
        {"copilot/gpt-4.1", "gpt-4-1"},
        {"gpt-4o-2024-08-06", "gpt-4o"},
        {"claude-3-5-sonnet@20240620", "claude-3-5-sonnet"},
        {"anthropic.claude-3-5-sonnet-20240620-v1:0", "claude-3-5-sonnet"},
        {"Gemini-2.5-Pro-latest", "gemini-2-5-pro"},
        {"o3-mini", "o3-mini"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(normalizeModelName(row.raw), row.normalised);
    }
}

TEST(Prices, CostOfACallUsesEveryTokenKindAndTheLongContextTier) {
    const PriceTable table;
    CallTokens tokens;
    tokens.input = 1000;
    tokens.output = 500;
    tokens.cacheRead = 2000;
    tokens.cacheWrite5m = 400;
    tokens.cacheWrite1h = 100;
    // 1000*3 + 500*15 + 2000*0.3 + 400*3.75 + 100*6, per million
    EXPECT_NEAR(table.cost("claude-sonnet-4-5", tokens).usd, 0.0132, 1e-12);
    // Above 200,000 prompt tokens the whole call takes the long-context rates.
    tokens.cacheRead = 250000;
    // Cached tokens count towards the threshold: 1000 + 250000 + 400 + 100 is 251500 prompt
    // tokens, although plain input is only 1000. The sum comes to 0.17145 dollars. The longer
    // spelling also shows that cost() normalises the name itself.
    EXPECT_NEAR(table.cost("anthropic/claude-sonnet-4-5-20250929", tokens).usd,
                (1000 * 6 + 500 * 22.5 + 250000 * 0.6 + 400 * 7.5 + 100 * 12) / 1e6, 1e-12);
    // A model without a long-context tier keeps its rates.
    EXPECT_NEAR(table.cost("gpt-4o", tokens).usd,
                (1000 * 2.5 + 500 * 10 + 250000 * 1.25 + 500 * 2.5) / 1e6, 1e-12);

    // Unknown and free models both cost 0, so the flag is what tells them apart: it is set for the
    // mystery model and clear for the local one.
    EXPECT_TRUE(table.cost("mystery-model", tokens).unpriced);
    EXPECT_EQ(table.cost("mystery-model", tokens).usd, 0.0);
    const CallCost local = table.cost("ollama/llama3", tokens);
    EXPECT_FALSE(local.unpriced);
    EXPECT_EQ(local.usd, 0.0);
    EXPECT_FALSE(table.cost("claude-sonnet-4-5-thinking", tokens).unpriced); // extends a known name
}

TEST(Prices, OverridesAddAndReplaceEntriesAndReportBadOnes) {
    PriceTable table;
    // Bad entries are reported one by one while the good ones in the same document still take
    // effect.
    const auto problems = table.applyOverrides(R"({"models": {
        "acme/Coder-1": {"input": 1, "output": 2},
        "gpt-4o": {"input": 10, "output": 20, "cacheRead": 5},
        "broken": {"input": -1, "output": 2},
        "half": {"input": 1}
    }})");
    // One problem for the negative price and one for the entry that has no output price.
    EXPECT_EQ(problems.size(), 2u);
    CallTokens tokens;
    // With a million tokens of each kind, the cost equals the sum of the two per-million rates: 1
    // + 2 = 3 for the added model and 10 + 20 = 30 for the replaced one, where the built-in rates
    // would give 12.5.
    tokens.input = 1'000'000;
    tokens.output = 1'000'000;
    // The override was written as "acme/Coder-1" and is found as "coder-1", so override keys go
    // through the same normalisation as looked-up names.
    EXPECT_NEAR(table.cost("coder-1", tokens).usd, 3.0, 1e-12);
    EXPECT_NEAR(table.cost("gpt-4o", tokens).usd, 30.0, 1e-12);
    // A rejected entry leaves no trace in the table, so the model stays unknown instead of being
    // priced at -1.
    EXPECT_TRUE(table.cost("broken", tokens).unpriced);
    // A document that is not a JSON object, or not JSON at all, has no entries to report on and
    // throws instead.
    EXPECT_THROW(table.applyOverrides("[1,2]"), BackendError);
    EXPECT_THROW(table.applyOverrides("{nope"), BackendError);
}

TEST(Text, CsvCellsAreQuotedAndGuarded) {
    struct Row {
        const char* cell;
        const char* expected;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=a,b", "\"'=a,b\""},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cell);
        EXPECT_EQ(csvCell(row.cell), row.expected);
    }
    EXPECT_EQ(truncateUtf8("héllo", 2), "hé");
    // Counted in characters, not bytes, on either side of the byte length.
    EXPECT_EQ(truncateUtf8("héllo", 5), "héllo");
    EXPECT_EQ(truncateUtf8("héllo", 4), "héll");
    const std::string strayBytes = std::string("ab\xFF\xFF") + "cd";
    EXPECT_EQ(truncateUtf8(strayBytes, 3), "ab\xFF"); // a stray byte is one character
    // Long ASCII runs around other characters, cut at and off eight-byte steps.
    const std::string runs = std::string(20, 'a') + "é" + std::string(9, 'b') + "\xFF" + "cccc";
    EXPECT_EQ(truncateUtf8(runs, 8), std::string(8, 'a'));
    EXPECT_EQ(truncateUtf8(runs, 19), std::string(19, 'a'));
    EXPECT_EQ(truncateUtf8(runs, 21), std::string(20, 'a') + "é");
    EXPECT_EQ(truncateUtf8(runs, 31), std::string(20, 'a') + "é" + std::string(9, 'b') + "\xFF");
    EXPECT_EQ(truncateUtf8(runs, 100), runs);
    EXPECT_FALSE(isValidUtf8("\xC3\x28"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80")); // a lone surrogate
    EXPECT_TRUE(isValidUtf8("ok ✓"));
}

// Applies events to a real database file and reads tasks back.
class EventRules : public ::testing::Test {
protected:
    EventRules()
        : database(dir.path() + "/test.db"),
          store(database, prices, EventOrigin{"host", "me", false}) {}

    // Builds the event as JSON and runs it through the real decoder, so the rules are tested on
    // what a client could send.
    GenericEvent make(const char* type, Millis at, Json extra = Json::object()) {
        Json value = {{"v", 1},
                      {"tool", "CURSOR"},
                      {"taskId", "t"},
                      {"type", type},
                      {"occurredAt", formatIso8601(at)}};
        // Extras are written last and replace defaults of the same name, which is how a test gives
        // an event its own taskId.
        for (auto& [key, v] : extra.items())
            value[key] = v;
        DecodedEvent decoded = decodeGenericEvent(value);
        // The error is only fetched when the check fails, since the assertion does not evaluate
        // its message on success. After a failure the std::get below throws and ends the test.
        EXPECT_TRUE(std::holds_alternative<GenericEvent>(decoded))
            << std::get<EventError>(decoded).reason;
        return std::get<GenericEvent>(decoded);
    }
    // The default id is the tool's lower-case key joined to the taskId that make() uses. The
    // caller passes the current time because a task's status depends on how long it has been
    // quiet.
    Json task(Millis now, const std::string& id = "cursor:t") {
        return database.read([&](Connection& db) { return taskDetail(db, id, now); });
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the database file is opened in it, and the store needs both the prices and the database.
    test::TempDir dir;
    PriceTable prices;
    Database database;
    EventStore store;
    const Millis t0 = 1714555800000;
};

TEST_F(EventRules, StatusFollowsTheLastEventTheEndAndAnExplicitStatus) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, Json>> events; // type, extra; one minute apart
        Millis nowAfterLast;
        const char* status;
    };
    // The 29 and 31 minute rows bracket the point where a silent task stops being active. Silence
    // then reads as COMPLETED, or as ABANDONED if the last event was a failure. An explicit status
    // holds only until the next event, and an explicit ACTIVE still lapses with time.
    const Row rows[] = {
        {"recent activity", {{"EDIT", {}}}, 29 * kMinute, "ACTIVE"},
        {"quiet for 31 minutes", {{"EDIT", {}}}, 31 * kMinute, "COMPLETED"},
        {"quiet after a failure",
         {{"EDIT", {}}, {"COMMAND_FAILED", {}}},
         31 * kMinute,
         "ABANDONED"},
        {"explicitly ended just now", {{"EDIT", {}}, {"SESSION_END", {}}}, kMinute, "COMPLETED"},
        {"explicit status wins",
         {{"EDIT", {}}, {"EDIT", {{"status", "ABANDONED"}}}},
         kMinute,
         "ABANDONED"},
        {"resumed after an explicit status",
         {{"EDIT", {{"status", "COMPLETED"}}}, {"EDIT", {}}},
         kMinute,
         "ACTIVE"},
        {"explicit ACTIVE lapses without events",
         {{"EDIT", {{"status", "ACTIVE"}}}},
         40 * kMinute,
         "COMPLETED"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one database, so each needs its own task; otherwise events of earlier
        // rows would change the status.
        const std::string id = "s" + std::to_string(n++);
        std::vector<GenericEvent> events;
        Millis at = t0;
        for (const auto& [type, extra] : row.events) {
            Json withId = extra;
            // Assigning by key turns a null value into an object, so this works for rows with
            // empty extras too.
            withId["taskId"] = id;
            events.push_back(make(type, at, withId));
            at += kMinute;
        }
        store.apply(events);
        // The loop leaves `at` one minute past the last event, hence the subtraction. With two
        // events and 31 minutes of quiet, the status is asked for at t0 + 1 + 31 minutes.
        EXPECT_EQ(task(at - kMinute + row.nowAfterLast, "cursor:" + id)["status"], row.status);
    }
}

TEST_F(EventRules, RetrySignalsNeedAFollowUpAndApiErrorsNeverCount) {
    store.apply(
        {make("COMMAND_FAILED", t0), make("API_ERROR", t0 + 1000), make("TEST_FAIL", t0 + 2000)});
    // The failed test has no follow-up yet; the failed command has one.
    EXPECT_EQ(task(t0)["retry_count"], 1);
    // The new events give the failed test its follow-up, so a signal from an earlier batch must
    // start counting now. The rejected diff also has a follow-up, but opts out with retry: false.
    store.apply(
        {make("DIFF_REJECTED", t0 + 3000, {{"retry", false}}), make("USER_PROMPT", t0 + 4000)});
    const Json detail = task(t0);
    EXPECT_EQ(detail["retry_count"], 2);
    EXPECT_EQ(detail["timeline"][0]["isRetrySignal"], true);  // COMMAND_FAILED
    EXPECT_EQ(detail["timeline"][1]["isRetrySignal"], false); // API_ERROR
    EXPECT_EQ(detail["timeline"][2]["isRetrySignal"], true);  // TEST_FAIL
    EXPECT_EQ(detail["timeline"][3]["isRetrySignal"], false); // retry: false
}

// A failed attempt is a signal only once a further attempt of its own task is
// stored after it, whether that comes later in the same batch or in another.
TEST_F(EventRules, RetrySignalNeedsAFollowUpStoredInItsOwnTask) {
    // A prompt stored in another task, which a later copy repeats.
    GenericEvent elsewhere = make("USER_PROMPT", t0 + 5000, {{"taskId", "other"}});
    elsewhere.uniqueKey = "copied-prompt";
    store.apply({elsewhere});
    const auto in = [&](const char* type, Millis at, const std::string& task,
                        const char* key = nullptr) {
        GenericEvent event = make(type, at, {{"taskId", task}});
        if (key)
            event.uniqueKey = key;
        return event;
    };
    struct Row {
        const char* name;
        std::vector<std::vector<GenericEvent>> batches; // the failure is in task "f"
        bool signal;
    };
    const Row rows[] = {
        {"prompt later in the batch",
         {{in("COMMAND_FAILED", t0, "f"), in("USER_PROMPT", t0 + 1000, "f")}},
         true},
        {"prompt at the same instant after it",
         {{in("COMMAND_FAILED", t0, "f"), in("USER_PROMPT", t0, "f")}},
         true},
        {"prompt at the same instant before it",
         {{in("USER_PROMPT", t0, "f"), in("COMMAND_FAILED", t0, "f")}},
         false},
        {"prompt after it in the batch but earlier in time",
         {{in("COMMAND_FAILED", t0 + 1000, "f"), in("USER_PROMPT", t0, "f")}},
         false},
        {"prompt of another task",
         {{in("COMMAND_FAILED", t0, "f"), in("USER_PROMPT", t0 + 1000, "g")}},
         false},
        {"copy of a prompt stored in another task",
         {{in("COMMAND_FAILED", t0, "f"), in("USER_PROMPT", t0 + 5000, "f", "copied-prompt")}},
         false},
        {"prompt whose key an event of another task takes first",
         {{in("COMMAND_FAILED", t0, "f"), in("USER_PROMPT", t0 + 1000, "g", "taken"),
           in("USER_PROMPT", t0 + 2000, "f", "taken")}},
         false},
        {"prompt in the next batch",
         {{in("COMMAND_FAILED", t0, "f")}, {in("USER_PROMPT", t0 + 1000, "f")}},
         true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row in tasks of its own, with keys of its own.
        const std::string suffix = std::to_string(n++);
        for (std::vector<GenericEvent> batch : row.batches) {
            for (GenericEvent& event : batch) {
                event.taskId += suffix;
                if (event.uniqueKey != "copied-prompt")
                    event.uniqueKey += suffix;
            }
            store.apply(batch);
        }
        const auto [signal, count] = database.read([&](Connection& db) {
            Statement read(db.handle(),
                           "SELECT e.is_retry_signal, t.retry_count FROM events e JOIN tasks t ON "
                           "t.id = e.task_id WHERE e.task_id = ?1 AND e.event_type = "
                           "'COMMAND_FAILED'");
            read.bind(1, "cursor:f" + suffix);
            EXPECT_TRUE(read.step());
            return std::pair(read.integer(0), read.integer(1));
        });
        EXPECT_EQ(signal, row.signal ? 1 : 0);
        EXPECT_EQ(count, row.signal ? 1 : 0);
    }
}

// Notes of one batch on one task: the last title, and the outcome of the
// latest note (the last of those as late), as one update after another left them.
TEST_F(EventRules, NotesOfOneBatchLeaveWhatTheLastDecidingOneSays) {
    store.apply({make("USER_PROMPT", t0, {{"payload", {{"prompt", "from the prompt"}}}})});
    database.write([&](Connection& db) {
        store.noteIn(db, {
                             TaskNote{"cursor:t", t0 + 2000, std::nullopt, "COMPLETED"},
                             TaskNote{"cursor:t", t0 + 1000, "first title", "ABANDONED"},
                             TaskNote{"cursor:t", t0 + 2000, "second title", "ABANDONED"},
                             TaskNote{"cursor:t", t0 + 500, std::nullopt, "COMPLETED"},
                             TaskNote{"cursor:none", t0, "no such task", "COMPLETED"},
                         });
    });
    // A prompt read after the agent's title does not replace it.
    store.apply({make("USER_PROMPT", t0 - 1000, {{"payload", {{"prompt", "earlier prompt"}}}})});
    const auto [title, outcome, outcomeAt, tasks] = database.read([&](Connection& db) {
        Statement read(db.handle(), "SELECT title, outcome, outcome_at, (SELECT COUNT(*) FROM "
                                    "tasks) FROM tasks WHERE id = 'cursor:t'");
        EXPECT_TRUE(read.step());
        return std::tuple(read.text(0), read.text(1), read.integer(2), read.integer(3));
    });
    EXPECT_EQ(title, "second title");
    EXPECT_EQ(outcome, "ABANDONED");
    EXPECT_EQ(outcomeAt, t0 + 2000);
    EXPECT_EQ(tasks, 1);
}

TEST_F(EventRules, TimelineIsCutAtItsLimitsAndCountsEveryEvent) {
    std::vector<GenericEvent> events;
    for (int i = 0; i < 5; ++i)
        events.push_back(
            make("EDIT", t0 + i * 1000, {{"payload", {{"s", std::string(100, 'x')}}}}));
    store.apply(events);
    struct Row {
        const char* name;
        TimelineLimits limits;
        std::size_t shown;
    };
    // Each payload carries 100 letters, so two events fit in 250 bytes and a third cannot. The
    // event-limit row sets a 1 MiB byte limit and the byte rows allow 10 events, more than the 5
    // stored, so only one limit acts at a time. The first event is shown even when it alone is
    // over the limit.
    const Row rows[] = {
        {"within both limits", {}, 5},
        {"event limit", {3, 1 << 20}, 3},
        {"byte limit", {10, 250}, 2},
        {"one event over the byte limit still shows", {10, 10}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Json detail = database.read(
            [&](Connection& db) { return taskDetail(db, "cursor:t", t0, row.limits); });
        ASSERT_EQ(detail["timeline"].size(), row.shown);
        // The total counts what is stored, so a reader can tell that a timeline was cut.
        EXPECT_EQ(detail["timelineTotal"], 5);
        EXPECT_EQ(detail["timeline"][0]["occurredAt"], formatIso8601(t0)); // from the start
    }
}

TEST_F(EventRules, TitleIsTheAgentsOwnElseTheFirstPromptsFirstLine) {
    // Its first line is blank and must be skipped; the next has 130 letters, ten more than a title
    // keeps, and the last must not appear at all.
    const std::string longPrompt = "  \n" + std::string(130, 'p') + "\nsecond line";
    store.apply({make("USER_PROMPT", t0 + 2000, {{"payload", {{"prompt", "later prompt"}}}})});
    EXPECT_EQ(task(t0)["title"], "later prompt");
    // An earlier prompt read later replaces it, cut to 120 characters.
    store.apply({make("USER_PROMPT", t0 + 1000, {{"payload", {{"prompt", longPrompt}}}})});
    EXPECT_EQ(task(t0)["title"], std::string(120, 'p'));
    store.apply({make("EDIT", t0 + 3000, {{"title", "Agent's title"}})});
    // This prompt is older than all the others and would win among prompts, but it must not
    // displace a title the agent set itself.
    store.apply({make("USER_PROMPT", t0, {{"payload", {{"prompt", "earliest"}}}})});
    EXPECT_EQ(task(t0)["title"], "Agent's title");
}

TEST_F(EventRules, RepositoryIsTheGitRootAboveTheWorkingDirectory) {
    // An empty .git directory is enough to mark a root; no real repository is needed.
    std::filesystem::create_directories(dir.path() + "/proj/.git");
    std::filesystem::create_directories(dir.path() + "/proj/src/deep");
    struct Row {
        std::string cwd;
        std::string repoName;
        std::string root;
    };
    // The search climbs from src/deep to proj, and a trailing slash must not yield an empty name.
    // Where no .git is found, as for a path that does not exist, the working directory itself
    // becomes the root and its last part the name.
    const Row rows[] = {
        {dir.path() + "/proj/src/deep", "proj", dir.path() + "/proj"},
        {dir.path() + "/proj/", "proj", dir.path() + "/proj"},
        {dir.path() + "/gone/away", "away", dir.path() + "/gone/away"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cwd);
        const std::string id = "r" + std::to_string(n++);
        store.apply({make("EDIT", t0, {{"taskId", id}, {"cwd", row.cwd}, {"gitBranch", "dev"}})});
        const Json detail = task(t0, "cursor:" + id);
        EXPECT_EQ(detail["repo_name"], row.repoName);
        EXPECT_EQ(detail["project_root"], row.root);
        EXPECT_EQ(detail["git_branch"], "dev");
    }
}

TEST_F(EventRules, PrimaryModelProducedTheMostOutputAndCostsAddUp) {
    // gpt-4o has more events and more input, but its output is 10 + 5 = 15 against 20 for gpt-5,
    // so gpt-5 is the primary model. The third event states its own cost, and that 2.5 is taken as
    // it stands instead of being computed from its 5 output tokens.
    store.apply({
        make("TOKEN_USAGE", t0, {{"model", "gpt-4o"}, {"inputTokens", 100}, {"outputTokens", 10}}),
        make("TOKEN_USAGE", t0 + 1, {{"model", "gpt-5"}, {"inputTokens", 1}, {"outputTokens", 20}}),
        make("TOKEN_USAGE", t0 + 2, {{"model", "gpt-4o"}, {"outputTokens", 5}, {"costUsd", 2.5}}),
    });
    const Json detail = task(t0);
    EXPECT_EQ(detail["model"], "gpt-5");
    EXPECT_EQ(detail["input_tokens"], 101);
    EXPECT_EQ(detail["output_tokens"], 35);
    EXPECT_NEAR(detail["estimated_cost_usd"].get<double>(),
                (100 * 2.5 + 10 * 10) / 1e6 + (1 * 1.25 + 20 * 10) / 1e6 + 2.5, 1e-12);
}

TEST(DemoData, IsDeterministicAndCoversEveryToolAndEventType) {
    const Millis now = 1714555800000;
    // Flattens each generated event into one line of its main fields, so two runs can be compared
    // as plain lists and a difference in order shows up too.
    const auto collect = [&](std::uint64_t seed) {
        std::vector<std::string> lines;
        SeedOptions options;
        options.days = 5;
        options.seed = seed;
        generateDemoEvents(options, now, [&](std::vector<GenericEvent>& batch) {
            for (const GenericEvent& e : batch)
                lines.push_back(std::string(e.tool->key) + e.taskId + e.type +
                                std::to_string(e.occurredAt) + e.payload.dump());
        });
        return lines;
    };
    // Both runs also share the fixed `now`; with a moving clock the event times could differ even
    // for the same seed.
    EXPECT_EQ(collect(7), collect(7));
    EXPECT_NE(collect(7), collect(8));

    test::TempDir dir;
    Database database(dir.path() + "/demo.db");
    const PriceTable prices;
    SeedOptions options;
    options.days = 10;
    // Seeded against the real clock, unlike above, because the status query below also uses the
    // current time and must still find recent tasks.
    const SeedSummary summary = seedDemoData(database, prices, options, nowMillis());
    EXPECT_GT(summary.tasks, 50);
    database.read([&](Connection& db) {
        // The tool is stored on the task and not on the event, hence the join.
        Statement types(db.handle(), "SELECT COUNT(DISTINCT event_type), COUNT(DISTINCT "
                                     "source_tool), SUM(is_retry_signal) FROM events JOIN tasks "
                                     "ON tasks.id = events.task_id");
        types.step();
        EXPECT_EQ(types.integer(0), 13); // every event type of the timeline
        EXPECT_EQ(types.integer(1), 8);
        EXPECT_GT(types.integer(2), 0);
        // The status is worked out in SQL for a given moment, so this counts groups of a computed
        // value. Three rows mean that active, completed and abandoned tasks are all present.
        Statement statuses(db.handle(), "SELECT " + taskStatusSql(nowMillis()) +
                                            " AS s, COUNT(*) FROM tasks t GROUP BY s ORDER BY s");
        int kinds = 0;
        while (statuses.step())
            ++kinds;
        EXPECT_EQ(kinds, 3);
    });
    // Real rows survive a clear; demo rows do not.
    EventStore real(database, prices, EventOrigin{"host", "me", false});
    // std::get throws if the decoder refuses the event, so the test cannot go on without its real
    // row.
    real.apply({std::get<GenericEvent>(
        decodeGenericEvent(Json{{"tool", "AIDER"},
                                {"taskId", "mine"},
                                {"type", "EDIT"},
                                {"occurredAt", formatIso8601(nowMillis())}}))});
    clearDemoData(database);
    database.read([&](Connection& db) {
        Statement count(db.handle(), "SELECT (SELECT COUNT(*) FROM tasks), (SELECT COUNT(*) FROM "
                                     "events), (SELECT COUNT(*) FROM agents)");
        count.step();
        // Exactly one row per table checks both directions: a leftover demo row would raise a
        // count, and clearing too much would bring it to 0.
        EXPECT_EQ(count.integer(0), 1);
        EXPECT_EQ(count.integer(1), 1);
        EXPECT_EQ(count.integer(2), 1);
    });
}

} // namespace
} // namespace quorvane::backend
