// Cursor's editor store, its CLI transcripts and its hook payloads through a
// real collector pass; the editor's side is played by another connection.
#include "collect_fixture.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;

// The tests build Cursor's data in a fixture's folder, run collector passes over it and check the
// tasks and events that result. For the editor, a second SQLite connection creates the store,
// fills it from a sample script and keeps writing between passes, so the reader meets a database
// that is in use. The transcripts and hook payloads are plain files, copied into place before a
// single pass.
const fs::path kData = fs::path(__FILE__).parent_path() / "data" / "cursor";
// Both the editor's sample rows and the hook payloads lead to this task id, though each test
// supplies only one of the two.
const std::string kComposer = "cursor:7d3f0a9e-1111-4222-8333-444455556666";

// A file that cannot be opened gives an empty string, which SQLite runs without an error; the
// missing rows then show up only in the later checks.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Plays the running editor. It must outlive the passes: closing the last connection to a WAL
// database checkpoints it and removes the log, and the reader would no longer face a store in use.
class EditorSide {
public:
    explicit EditorSide(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        // With automatic checkpoints off, committed rows stay in the WAL file, so reading the main
        // file alone would miss them. ON CONFLICT REPLACE makes an insert with a known key delete
        // the old row and add one with a new rowid. One login row sits in each table, so the
        // composers' own table holds one too.
        exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
             "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
             "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
             "INSERT INTO ItemTable VALUES ('cursorAuth/accessToken', 'secret-token');"
             "INSERT INTO cursorDiskKV VALUES ('cursorAuth/refreshToken', '\"secret-refresh\"');");
    }
    ~EditorSide() { sqlite3_close(m_db); }
    // Runs several statements from one string and stops at the first that fails. SQLite allocates
    // the message, so it is released with sqlite3_free, which accepts the null left by a success.
    void exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
    }

private:
    sqlite3* m_db = nullptr;
};

std::string where(const std::string& task) {
    return " FROM tasks WHERE id = '" + task + "'";
}

TEST(CursorReader, EditorComposersAndBubblesBecomeTasksWithoutTouchingTokens) {
    CollectFixture fx;
    const std::string store = fx.root() + "/Cursor/User/globalStorage/state.vscdb";
    // SQLite creates a missing database file but not its folders.
    fs::create_directories(fs::path(store).parent_path());
    fx.env["QUORVANE_CURSOR_PATHS"] = store;
    EditorSide editor(store);
    editor.exec(readText(kData / "state_vscdb_rows.sql"));

    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0) << fx.collector().status().lastError.value_or("");
    EXPECT_EQ(fx.eventTypes(kComposer),
              (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOKEN_USAGE", "TOOL_USAGE",
                                        "TEST_FAIL", "TOKEN_USAGE", "EDIT"}));
    EXPECT_EQ(fx.scalar("SELECT title" + where(kComposer)), "Fix ISO week test");
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where(kComposer)), "29230");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where(kComposer)), "306");
    EXPECT_EQ(fx.scalar("SELECT git_branch" + where(kComposer)), "fix/iso-week");
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where(kComposer)), "ledgerly");
    // The sample's one TEST_FAIL has more work after it and counts as one retry.
    EXPECT_EQ(fx.scalar("SELECT retry_count" + where(kComposer)), "1");
    EXPECT_EQ(fx.status(kComposer), "COMPLETED");
    // Cursor's own model name has no price of ours: reported unpriced, not free.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls WHERE unpriced = 1"), 2);
    // Nothing of the login rows reached the database.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE payload LIKE '%secret%' OR summary "
                       "LIKE '%secret%'"),
              0);

    // The editor goes on writing: a rewritten composer row and a new bubble;
    // a bubble that is not JSON is reported and skipped.
    editor.exec("INSERT INTO cursorDiskKV VALUES ('bubbleId:7d3f0a9e-1111-4222-8333-444455556666:"
                "b-user-2', '{\"_v\":3,\"type\":1,\"bubbleId\":\"b-user-2\",\"text\":\"and the "
                "docs\",\"createdAt\":\"2026-09-14T08:12:00.000Z\"}');"
                "INSERT INTO cursorDiskKV VALUES ('bubbleId:7d3f0a9e-1111-4222-8333-444455556666:"
                "b-bad', '{oops');"
                // The editor writes every change as an insert replacing the row.
                "INSERT INTO cursorDiskKV SELECT key, replace(value, '\"completed\"', "
                "'\"error\"') FROM cursorDiskKV WHERE key LIKE 'composerData:%'");
    const PassSummary second = fx.pass();
    // Only the broken bubble counts as an error; the new bubble and the rewritten composer in the
    // same batch still have to be read.
    EXPECT_EQ(second.errors, 1);
    EXPECT_NE(fx.collector().status().lastError.value_or("").find("b-bad: not valid JSON"),
              std::string::npos);
    // The first pass gave 7 events and the new bubble adds 1. The replaced composer row is read
    // again but must not repeat its events.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE task_id = '" + kComposer + "'"), 8);
    // Unchanged, as the new bubble carries no token figures and the rewritten row must not add its
    // own again.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where(kComposer)), "29230");
}

TEST(CursorReader, CliTranscriptAndHookPayloads) {
    CollectFixture fx;
    const std::string projects = fx.root() + "/.cursor/projects/home-dev-src-ledgerly";
    // The copy below creates only the last folder of its target, so the parents have to exist
    // first.
    fs::create_directories(projects);
    fs::copy(kData / "agent-transcripts", projects + "/agent-transcripts",
             fs::copy_options::recursive);
    fx.env["QUORVANE_CURSOR_PATHS"] = fx.root() + "/.cursor/projects";
    // Its lines have no times: they are dated by the file's, here an hour ago.
    for (const auto& entry : fs::recursive_directory_iterator(projects))
        if (entry.is_regular_file())
            fs::last_write_time(entry.path(),
                                fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::create_directories(fx.dataDir() + "/hooks");
    // The payloads go under the fixture's data folder, outside the path set above, so one pass has
    // to cover both places.
    fs::copy(kData / "hooks_events.jsonl", fx.dataDir() + "/hooks/cursor.jsonl");
    EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");

    const std::string cli = "cursor:9a8b7c6d-0000-4000-8000-000000000001";
    EXPECT_EQ(fx.eventTypes(cli), (std::vector<std::string>{"USER_PROMPT", "TOOL_USAGE"}));
    EXPECT_EQ(fx.scalar("SELECT title" + where(cli)), "test_iso_week fails, fix it");
    // Neither of the two events closes the task, and by the file times set above both are an hour
    // old.
    EXPECT_EQ(fx.status(cli), "COMPLETED");

    // The hooks' own payloads, as the README's hook appends them.
    EXPECT_EQ(fx.eventTypes(kComposer),
              (std::vector<std::string>{"TOOL_USAGE", "TEST_FAIL", "EDIT", "TASK_COMPLETE"}));
    EXPECT_EQ(fx.scalar("SELECT retry_count" + where(kComposer)), "1");
    // No editor store exists in this test, so the repository has to be found from the hook
    // payloads alone.
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where(kComposer)), "ledgerly");
}

} // namespace
} // namespace quorvane::backend::test
