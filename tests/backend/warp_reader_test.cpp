// Warp's SQLite store through a real collector pass, with Warp's side played
// by another connection writing the same file.
#include "collect_fixture.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;

const char* kTask = "warp:c0nv-0000-4000-8000-000000000001";

// The application's own connection to its store, in write-ahead-log mode as it keeps it.
class WarpSide {
public:
    explicit WarpSide(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        exec("PRAGMA journal_mode = WAL");
        // As long-running applications do: the log is not folded into the store at once.
        exec("PRAGMA wal_autocheckpoint = 0");
    }
    ~WarpSide() { sqlite3_close(m_db); }
    int exec(const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql.substr(0, 200);
        sqlite3_free(message);
        return rc;
    }

private:
    sqlite3* m_db = nullptr;
};

std::string fixtureSql() {
    std::ifstream in(fs::path(__FILE__).parent_path() / "data" / "warp" / "warp_sqlite.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture's tables without its rows.
std::string fixtureSchema() {
    const std::string sql = fixtureSql();
    return sql.substr(0, sql.find("INSERT"));
}

// Warp's folder, watched by the fixture's collector: the path of its store.
std::string watchWarp(CollectFixture& fx) {
    const std::string dir = fx.root() + "/warp-terminal";
    fs::create_directories(dir);
    fx.env["QUORVANE_WARP_PATHS"] = dir;
    return dir + "/warp.sqlite";
}

std::string where() {
    return std::string(" FROM tasks WHERE id = '") + kTask + "'";
}

std::string query(const std::string& exchange, const std::string& at, const std::string& status) {
    return "INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, "
           "working_directory, output_status) VALUES ('" +
           exchange + "', 'c0nv-0000-4000-8000-000000000001', '" + at +
           "', '[{\"Query\":{\"text\":\"" + exchange + "\"}}]', '/home/dev/src/ledgerly', '\"" +
           status + "\"')";
}

TEST(WarpReader, ConversationsPromptsAgentCommandsAndTheCostWarpRecorded) {
    CollectFixture fx;
    WarpSide warp(watchWarp(fx));
    warp.exec(fixtureSql());

    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0) << fx.collector().status().lastError.value_or("");
    // The person's own `ls` is not the agent's.
    EXPECT_EQ(fx.eventTypes(kTask),
              (std::vector<std::string>{"USER_PROMPT", "TOOL_USAGE", "TEST_FAIL", "TOKEN_USAGE",
                                        "TOKEN_USAGE"}));
    EXPECT_EQ(fx.scalar("SELECT title" + where()), "test_iso_week fails, fix it");
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where()), "20000");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where()), "0");
    // The provider cost Warp recorded, shared between the models by their tokens.
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where())), 0.125, 1e-9);
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd FROM api_calls WHERE model = 'gpt-5'")),
                0.125 * 1790 / 20000, 1e-9);
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where()), "ledgerly");
    EXPECT_EQ(fx.scalar("SELECT git_branch" + where()), "fix/iso-week");
    EXPECT_EQ(fx.status(kTask), "COMPLETED");

    // Warp's next turn: a prompt still pending, then answered; the conversation's figures grow.
    // Two hours ago: recent enough to be waited for, old enough not to be active.
    const Millis twoHoursAgo = nowMillis() - 2 * kHour;
    std::string recent = formatIso8601(twoHoursAgo); // 2026-12-14T08:00:00.000Z
    recent[10] = ' ';
    recent.pop_back();
    warp.exec(query("second", recent, "Pending"));
    warp.exec("UPDATE agent_conversations SET conversation_data = replace(replace("
              "conversation_data, '18210', '28210'), '12.5', '20.5'), last_modified_at = "
              "'2026-09-14 08:45:30.000'");
    EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE task_id = '" + std::string(kTask) +
                       "' AND event_type = 'USER_PROMPT'"),
              1);
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where()), "30000");
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where())), 0.205, 1e-9);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls"), 2);

    warp.exec("UPDATE ai_queries SET output_status = '\"Failed\"' WHERE exchange_id = 'second'");
    EXPECT_EQ(fx.pass().errors, 0);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE task_id = '" + std::string(kTask) +
                       "' AND event_type IN ('USER_PROMPT', 'API_ERROR')"),
              3);
    EXPECT_EQ(fx.status(kTask), "ABANDONED");
    // Read again from the start (a new collector, as after kill -9 before its state was kept):
    // nothing doubles.
    fx.database().write([](Connection& db) { db.exec("UPDATE files SET reader_state = NULL"); });
    const std::int64_t events = fx.count("SELECT COUNT(*) FROM events");
    warp.exec("UPDATE commands SET pwd = pwd"); // any write, so the store changes
    fx.pass();
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events"), events);
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where()), "30000");
}

// Warp writing while we read: its write never fails because of us, and we
// see either all of a transaction or none of it.
TEST(WarpReader, StoreBeingWrittenIsReadConsistentlyWithoutDisturbingTheWriter) {
    CollectFixture fx;
    const std::string store = watchWarp(fx);
    WarpSide warp(store);
    warp.exec(fixtureSql());
    fx.pass();

    warp.exec("BEGIN IMMEDIATE");
    warp.exec(query("third", "2026-09-14 09:00:00.000", "Completed"));
    EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE summary = 'third'"), 0);
    warp.exec(query("fourth", "2026-09-14 09:01:00.000", "Completed"));
    EXPECT_EQ(warp.exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE summary IN ('third', 'fourth')"), 2);
    // Nothing of ours was written into Warp's folder.
    for (const auto& entry : fs::directory_iterator(fs::path(store).parent_path()))
        EXPECT_TRUE(entry.path().filename().string().starts_with("warp.sqlite")) << entry.path();
}

// Each agent command belongs to the conversation of the latest prompt at or
// before it (within two hours), whatever order Warp gave the rows their ids
// in, and also when a later read brings commands from before earlier ones.
TEST(WarpReader, CommandsAcrossConversationsGoToTheLatestPromptBeforeThem) {
    CollectFixture fx;
    WarpSide warp(watchWarp(fx));
    warp.exec(fixtureSchema());
    const auto prompt = [&](const char* conversation, const char* at) {
        warp.exec(std::string("INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, "
                              "input, output_status) VALUES ('") +
                  conversation + at + "', '" + conversation + "', '2026-09-14 " + at +
                  "', '[]', '\"Completed\"')");
    };
    const auto command = [&](const char* name, const char* at) {
        warp.exec(std::string("INSERT INTO commands (command, exit_code, start_ts, completed_ts, "
                              "is_agent_executed) VALUES ('") +
                  name + "', 0, '2026-09-14 " + at + "', '2026-09-14 " + at + "', 1)");
    };
    prompt("conv-a", "08:00:00.000");
    prompt("conv-b", "09:00:00.000");
    prompt("conv-a", "10:00:00.000");
    command("a1", "08:30:00.000");
    command("b1", "09:59:59.999");
    command("a2", "10:00:00.000"); // the very instant of the prompt
    command("none-early", "07:00:00.000");
    command("b0", "09:00:01.000"); // a later id, an earlier time
    command("none-late", "12:00:00.001");
    command("a3", "11:00:00.000");
    fx.pass();
    command("a4", "11:30:00.000");
    command("b2", "09:30:00.000");
    prompt("conv-b", "13:00:00.000");
    command("b3", "13:00:00.500");
    fx.pass();

    EXPECT_EQ(fx.scalar("SELECT group_concat(placed, ' ') FROM (SELECT substr(task_id, 11) || ':' "
                        "|| substr(summary, 5) AS placed FROM events WHERE event_type = "
                        "'TOOL_USAGE' ORDER BY 1)"),
              "a:a1 a:a2 a:a3 a:a4 b:b0 b:b1 b:b2 b:b3");
}

// A store larger than one read's portion: the rest comes in the following
// passes although Warp wrote nothing more.
TEST(WarpReader, StoreLargerThanOneReadIsReadToItsEnd) {
    CollectFixture fx;
    WarpSide warp(watchWarp(fx));
    warp.exec(fixtureSchema());
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 20100) ";
    warp.exec(rows +
              "INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, "
              "output_status) SELECT 'q' || i, 'conv-big', strftime('%Y-%m-%d %H:%M:%f', "
              "'2026-09-14 08:00:00', '+' || i || ' seconds'), '[]', '\"Completed\"' FROM n");
    warp.exec(rows +
              "INSERT INTO commands (command, exit_code, start_ts, completed_ts, "
              "is_agent_executed) SELECT 'make', 0, strftime('%Y-%m-%d %H:%M:%f', "
              "'2026-09-14 08:00:00.5', '+' || i || ' seconds'), '2026-09-15 00:00:00', 1 FROM n");

    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'USER_PROMPT'"), 20100);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'TOOL_USAGE' AND task_id "
                       "= 'warp:conv-big'"),
              20100);
}

TEST(WarpReader, MalformedRowsAndStoresAreReportedAndSkipped) {
    CollectFixture fx;
    const std::string dir = fx.root() + "/warp-terminal";
    fs::create_directories(dir + "/broken");
    fx.env["QUORVANE_WARP_PATHS"] = dir;
    CollectFixture::write(dir + "/broken/warp.sqlite", "not a database, but long enough to look");
    WarpSide warp(dir + "/warp.sqlite");
    warp.exec(fixtureSql());
    warp.exec("INSERT INTO agent_conversations (conversation_id, conversation_data, "
              "last_modified_at) VALUES ('c2', '{broken', '2026-09-14 08:50:00')");
    warp.exec(query("fifth", "yesterday", "Completed"));

    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 3);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE path LIKE '%broken/warp.sqlite' AND "
                       "last_error LIKE '%not a database%'"),
              1)
        << fx.scalar("SELECT group_concat(last_error, ' | ') FROM files");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE last_error LIKE '%conversation_data: not "
                       "valid JSON%'"),
              1)
        << fx.scalar("SELECT group_concat(last_error, ' | ') FROM files");
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where()), "20000");
}

} // namespace
} // namespace quorvane::backend::test
