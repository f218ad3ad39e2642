// GitHub Copilot's CLI events and the editor's chat sessions through a real collector pass.
#include "collect_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;

// Each test copies sample logs into a fixture's own folder, points the collector at the copy, runs
// one or more passes and checks the rows they left in the database. The expected values come from
// the sample logs, so a change to the samples moves the numbers here. Tests that run several
// passes compare counts from before and after a change to a file, to show that what was already
// read is not added again.
const fs::path kData = fs::path(__FILE__).parent_path() / "data" / "copilot";
const std::string kCli = "copilot:2b3c4d5e-0000-4000-8000-000000000001";
// The part after the colon is also the name of the chat's log file, without its extension.
const std::string kChat = "copilot:0f1e2d3c-4b5a-4697-8877-665544332211";

// Tests append to the logs and add new ones, so they work on a copy and leave the samples alone.
// Call it once per fixture: the copy overwrites nothing, and a second one would throw on the files
// already there.
std::string copyData(CollectFixture& fx) {
    const std::string root = fx.root() + "/copilot";
    fs::copy(kData, root, fs::copy_options::recursive);
    fx.env["QUORVANE_COPILOT_PATHS"] = root + "/session-state;" + root + "/workspaceStorage";
    return root;
}

// The leading space lets a caller put the column straight before it. The id is pasted in
// unescaped, so it must not contain a single quote.
std::string where(const std::string& task) {
    return " FROM tasks WHERE id = '" + task + "'";
}

TEST(CopilotReader, CliEventsAndChatSessionsMapToTasksPricedByUs) {
    CollectFixture fx;
    copyData(fx);
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0) << fx.collector().status().lastError.value_or("");

    EXPECT_EQ(fx.eventTypes(kCli),
              (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOOL_USAGE", "TEST_FAIL",
                                        "TOKEN_USAGE", "SESSION_END"}));
    // Input includes the cached tokens: 120 plain + 15800 read from the cache + 2100 written to it
    // = 18020. The cost below needs them apart, as each has its own price.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where(kCli)), "18020");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where(kCli)), "95");
    // Copilot bills requests, not tokens: the cost is our estimate at the model's
    // prices (3 / 15 / 0.30 / 3.75 dollars per million tokens).
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where(kCli))),
                (120 * 3 + 95 * 15 + 15800 * 0.3 + 2100 * 3.75) / 1e6, 1e-9);
    EXPECT_EQ(
        fx.count("SELECT COUNT(*) FROM api_calls WHERE unpriced = 0 AND task_id = '" + kCli + "'"),
        1);
    EXPECT_EQ(fx.scalar("SELECT git_branch" + where(kCli)), "fix/iso-week");
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where(kCli)), "ledgerly");
    EXPECT_EQ(fx.scalar("SELECT title" + where(kCli)), "test_iso_week fails, fix it");
    EXPECT_EQ(fx.status(kCli), "COMPLETED");
    // The search is not limited to one task: a single TEST_FAIL in the whole database may name
    // this test.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'TEST_FAIL' AND payload "
                       "LIKE '%tests/test_dates.py::test_iso_week%'"),
              1);

    EXPECT_EQ(fx.eventTypes(kChat),
              (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOKEN_USAGE", "EDIT",
                                        "TOOL_USAGE"}));
    EXPECT_EQ(fx.scalar("SELECT title" + where(kChat)), "Fix ISO week test");
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where(kChat)), "24310");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where(kChat)), "402");
    EXPECT_EQ(fx.scalar("SELECT model" + where(kChat)), "copilot/claude-sonnet-4.5");
    EXPECT_GT(std::stod(fx.scalar("SELECT cost_usd" + where(kChat))), 0);
    // The folder's name has a space, so a path left percent-encoded would not match.
    EXPECT_EQ(fx.scalar("SELECT cwd" + where(kChat)), "/home/dev/src/led gerly");
    // The chat's events above hold no SESSION_END, so its status has to come from something else.
    EXPECT_EQ(fx.status(kChat), "COMPLETED");
}

// The chat log grows by patches, its last line may be half written, and a
// request's figures arrive after the request: each reading adds only what is new.
TEST(CopilotReader, ChatPatchLogReadAgainAddsOnlyTheNewRequest) {
    CollectFixture fx;
    const std::string root = copyData(fx);
    const std::string log =
        root +
        "/workspaceStorage/5f4e3d2c1b0a/chatSessions/0f1e2d3c-4b5a-4697-8877-665544332211.jsonl";
    fx.pass();
    // Baseline for both appends below, which are checked as +1 and then +3.
    const std::int64_t events = fx.count("SELECT COUNT(*) FROM events");

    const Json request = {{"requestId", "request_2"},
                          {"timestamp", 1789374100000},
                          {"modelId", "copilot/gpt-4.1"},
                          {"message", {{"text", "now the docs"}}}};
    // The first patch adds the request to the list, where the next one addresses it as index 1.
    // The second stops in the middle of its path, without a newline, and the next write supplies
    // the rest of that same line.
    CollectFixture::write(log,
                          Json{{"kind", 2}, {"k", {"requests"}}, {"v", {request}}}.dump() +
                              "\n{\"kind\":1,\"k\":[\"requests\",1,",
                          true);
    // A half-written last line is not an error; it has to wait until it is complete.
    EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events"), events + 1);
    // The request failed; its figures came with its result.
    CollectFixture::write(
        log,
        "\"result\"],\"v\":{\"errorDetails\":{\"code\":\"rate_limited\",\"message\":\"Too many "
        "requests\"},\"metadata\":{\"promptTokens\":1000,\"outputTokens\":10}}}\n"
        "{\"kind\":1,\"k\":[\"requests\",1,\"modelState\"],\"v\":{\"value\":3}}\n",
        true);
    EXPECT_EQ(fx.pass().errors, 0) << fx.collector().status().lastError.value_or("");
    // The completed patches add two events to the earlier one, among them the API_ERROR checked
    // below.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events"), events + 3);
    // 24310 from the sample + 1000 from the new request: tokens count even when the request
    // failed.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where(kChat)), "25310");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'API_ERROR' AND payload "
                       "LIKE '%rate_limited%'"),
              1);
    // With the sample alone this chat is COMPLETED; the failed last request changes that.
    EXPECT_EQ(fx.status(kChat), "ABANDONED");

    // Written anew (the editor compacts the log into one full object): nothing doubles.
    fx.pass();
    const std::int64_t before = fx.count("SELECT COUNT(*) FROM events");
    // The bytes stay the same and only the time moves, so the file looks changed though it holds
    // nothing new.
    fs::last_write_time(log, fs::file_time_type::clock::now());
    fx.pass();
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events"), before);
    // Counting the added request twice would give 26310.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where(kChat)), "25310");
}

TEST(CopilotReader, MalformedLinesAndPatchesAreReportedAndSkipped) {
    CollectFixture fx;
    const std::string root = copyData(fx);
    CollectFixture::write(
        root + "/session-state/3c/events.jsonl",
        "{\"type\":\"user.message\",\"data\":{\"content\":\"hi\"},\"id\":\"a\"}\n"
        "{not json\n"
        "{\"type\":\"something.new\",\"data\":{}}\n"
        "{\"type\":\"user.message\",\"data\":{\"content\":\"hello\"},\"id\":\"b\","
        "\"timestamp\":\"2026-09-14T09:00:00Z\"}\n");
    // The file's only line is a patch, with no full object before it to apply to.
    CollectFixture::write(root + "/workspaceStorage/5f4e3d2c1b0a/chatSessions/bad.jsonl",
                          "{\"kind\":1,\"k\":[\"requests\"],\"v\":[]}\n");
    const PassSummary summary = fx.pass();
    // The total spans both bad files; the checks below pin two of the three by file and line.
    EXPECT_EQ(summary.errors, 3);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE last_error LIKE '%events.jsonl:2: not "
                       "valid JSON%'"),
              1)
        << fx.scalar("SELECT group_concat(last_error, ' | ') FROM files");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE last_error LIKE '%bad.jsonl: line 1: "
                       "not a patch%'"),
              1);
    // The folder's name becomes the task's id. Of the two user messages only the one with id b has
    // a timestamp, and just one prompt is expected.
    EXPECT_EQ(fx.eventTypes("copilot:3c"), (std::vector<std::string>{"USER_PROMPT"}));
    // The good session beside the bad files is still read in the same pass.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks WHERE id = '" + kCli + "'"), 1);
}

} // namespace
} // namespace quorvane::backend::test
