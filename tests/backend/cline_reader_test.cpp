// Cline's task documents through a real collector pass.
#include "collect_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(__FILE__).parent_path() / "data" / "cline";
const char* kTask = "cline:1789372862113";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the fixtures the test may rewrite; Cline's paths point at it.
std::string copyData(CollectFixture& fx) {
    const std::string root = fx.root() + "/cline";
    fs::copy(kData, root, fs::copy_options::recursive);
    fx.env["QUORVANE_CLINE_PATHS"] = root + "/saoudrizwan.claude-dev;" + root + "/sessions";
    return root;
}

// ui_messages.json as Cline writes it: one line, no newline at the end.
std::string messagesOf(const std::vector<Json>& messages) {
    return Json(messages).dump();
}

std::vector<Json> exampleMessages() {
    return Json::parse(
               readText(kData / "saoudrizwan.claude-dev/tasks/1789372862113/ui_messages.json"))
        .get<std::vector<Json>>();
}

TEST(ClineReader, TaskFolderAndSessionMapToTasksWithTheirOwnCost) {
    CollectFixture fx;
    copyData(fx);
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0) << fx.collector().status().lastError.value_or("");

    EXPECT_EQ(fx.eventTypes(kTask),
              (std::vector<std::string>{"SESSION_START", "TOKEN_USAGE", "TOOL_USAGE", "TEST_FAIL",
                                        "TOKEN_USAGE", "DIFF_REJECTED", "USER_PROMPT",
                                        "TOKEN_USAGE", "API_ERROR", "TASK_COMPLETE"}));
    const std::string where = std::string(" FROM tasks WHERE id = '") + kTask + "'";
    // Uncached input, cache writes and cache reads of the three requests.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "36418");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where), "402");
    // The cost Cline wrote, not one of ours: the history's total.
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where)), 0.05652, 1e-9);
    EXPECT_EQ(fx.scalar("SELECT model" + where), "claude-sonnet-4-5-20250929");
    EXPECT_EQ(fx.scalar("SELECT title" + where),
              "Fix the failing ISO-week test in tests/test_dates.py");
    // The failed test run and the refused edit were each followed by more work.
    EXPECT_EQ(fx.scalar("SELECT retry_count" + where), "2");
    EXPECT_EQ(fx.scalar("SELECT cwd" + where), "/home/dev/src/ledgerly");
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where), "ledgerly");
    EXPECT_EQ(fx.status(kTask), "COMPLETED");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'API_ERROR' AND "
                       "payload LIKE '%\"status\":\"529\"%'"),
              1);

    const std::string session = "cline:1789372862113_ab12c";
    // The prompt and the session share an instant: the messages file is read first.
    EXPECT_EQ(fx.eventTypes(session),
              (std::vector<std::string>{"USER_PROMPT", "SESSION_START", "TOKEN_USAGE", "TOOL_USAGE",
                                        "TEST_FAIL", "TASK_COMPLETE"}));
    const std::string inSession = " FROM tasks WHERE id = '" + session + "'";
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + inSession), "23733");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + inSession), "142");
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + inSession)), 0.04667, 1e-9);
    EXPECT_EQ(fx.scalar("SELECT title" + inSession), "Fix the failing ISO-week test");
    EXPECT_EQ(fx.scalar("SELECT repo_name" + inSession), "ledgerly");
    EXPECT_EQ(fx.status(session), "COMPLETED");

    // Nothing changed: nothing read; changed without news: nothing stored twice.
    EXPECT_EQ(fx.pass().files, 0);
    const std::int64_t events = fx.count("SELECT COUNT(*) FROM events");
    fs::last_write_time(fx.root() +
                            "/cline/saoudrizwan.claude-dev/tasks/1789372862113/ui_messages.json",
                        fs::file_time_type::clock::now());
    EXPECT_EQ(fx.pass().files, 1);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events"), events);
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "36418");
}

// Cline rewrites its documents whole, in place or by renaming a new file over
// the old: each reading stores only what the earlier ones did not, and a
// request's figures filled in later replace, not add to, the first ones.
TEST(ClineReader, RewrittenDocumentAddsOnlyWhatIsNew) {
    for (const bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "renamed over" : "rewritten in place");
        CollectFixture fx;
        const std::string root = copyData(fx);
        const std::string file =
            root + "/saoudrizwan.claude-dev/tasks/1789372862113/ui_messages.json";
        const auto replace = [&](const std::string& text) {
            if (rename) {
                CollectFixture::write(file + ".tmp", text);
                fs::rename(file + ".tmp", file);
            } else {
                CollectFixture::write(file, text);
            }
        };
        std::vector<Json> all = exampleMessages();
        // The first request still streaming, the command not yet answered.
        std::vector<Json> early(all.begin(), all.begin() + 4);
        early[1]["text"] = Json{{"request", "<task>"}, {"tokensIn", 11873}}.dump();
        early[1]["partial"] = false;
        early.push_back({{"ts", 1789372867200},
                         {"type", "say"},
                         {"say", "text"},
                         {"partial", true},
                         {"text", "Looking"}});
        replace(messagesOf(early));
        EXPECT_EQ(fx.pass().errors, 0);
        const std::string where = std::string(" FROM tasks WHERE id = '") + kTask + "'";
        EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "11873");
        EXPECT_EQ(fx.eventTypes(kTask), (std::vector<std::string>{"SESSION_START", "TOKEN_USAGE"}));
        // No cost written yet: ours, until Cline's own replaces it.
        const std::string calls =
            "SELECT group_concat(cost_recorded, '') FROM api_calls WHERE task_id = '" +
            std::string(kTask) + "'";
        EXPECT_EQ(fx.scalar(calls), "0");

        replace(messagesOf(all));
        EXPECT_EQ(fx.pass().errors, 0);
        EXPECT_EQ(
            fx.eventTypes(kTask),
            (std::vector<std::string>{"SESSION_START", "TOKEN_USAGE", "TOOL_USAGE", "TEST_FAIL",
                                      "TOKEN_USAGE", "DIFF_REJECTED", "USER_PROMPT", "TOKEN_USAGE",
                                      "API_ERROR", "TASK_COMPLETE"}));
        EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "36418");
        EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where)), 0.05652, 1e-9);
        EXPECT_EQ(fx.scalar(calls), "111");
    }
}

// A task read before the history names it gets its folder when the history comes.
TEST(ClineReader, HistoryWrittenAfterTheMessagesStillGivesTheFolder) {
    CollectFixture fx;
    const std::string root = copyData(fx);
    const std::string history = root + "/saoudrizwan.claude-dev/state/taskHistory.json";
    const std::string text = readText(history);
    fs::remove(history);
    fx.pass();
    const std::string where = std::string(" FROM tasks WHERE id = '") + kTask + "'";
    EXPECT_EQ(fx.scalar("SELECT cwd IS NULL" + where), "1");
    CollectFixture::write(history, text);
    EXPECT_EQ(fx.pass().errors, 0);
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where), "ledgerly");
}

TEST(ClineReader, MalformedDocumentsAndMessagesAreReportedAndSkipped) {
    CollectFixture fx;
    const std::string root = copyData(fx);
    const std::string tasks = root + "/saoudrizwan.claude-dev/tasks/";
    CollectFixture::write(tasks + "222/ui_messages.json",
                          "[{\"ts\":1789372862113,\"type\":\"say\"");
    std::vector<Json> messages = exampleMessages();
    messages.insert(messages.begin() + 2, Json{{"type", "say"}, {"say", "text"}});
    messages.insert(messages.begin() + 3, Json("not a message"));
    messages[1]["text"] = "{not json";
    CollectFixture::write(tasks + "1789372862113/ui_messages.json", messagesOf(messages));

    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 3);
    const std::string error = fx.collector().status().lastError.value_or("");
    EXPECT_NE(error.find("ui_messages.json"), std::string::npos) << error;
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE last_error LIKE '%222/ui_messages.json: "
                       "not valid JSON%'"),
              1);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE last_error LIKE '%message 3: expected an "
                       "object%(and 1 more)'"),
              1)
        << fx.scalar("SELECT group_concat(last_error, ' | ') FROM files");
    // The rest of the task is read: two of its three requests.
    EXPECT_EQ(
        fx.count("SELECT COUNT(*) FROM api_calls WHERE task_id = '" + std::string(kTask) + "'"), 2);
    EXPECT_EQ(fx.status(kTask), "COMPLETED");
    // The session folder is read as before.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks WHERE id = 'cline:1789372862113_ab12c'"), 1);
}

} // namespace
} // namespace quorvane::backend::test
