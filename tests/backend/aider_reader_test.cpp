// Aider's chat history through a real collector pass.
#include "collect_fixture.h"
#include "mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvane::backend::test {
namespace {

// Writes one history in two steps with a pass after each, then checks the two tasks that come out.
// The first session gets its totals from both passes, so the reader has to carry on a known task
// rather than start a new one.
TEST(AiderReader, SessionsPromptsUsageEditsAndFailures) {
    CollectFixture fx;
    const std::string repo = fx.root() + "/src/ledgerly";
    // The repo_name expected below is the folder that holds .git, not its parent, which the
    // environment variable names.
    std::filesystem::create_directories(repo + "/.git");
    fx.env["QUORVANE_AIDER_PATHS"] = fx.root() + "/src";
    const std::string history = repo + "/.aider.chat.history.md";
    CollectFixture::write(history,
                          "\n# aider chat started at 2024-03-01 10:00:00\n\n"
                          "> Main model: claude-3-5-sonnet-20241022 with diff edit format  \n"
                          "> Git repo: .git with 10 files  \n\n"
                          "#### Fix the date parser  \n"
                          "#### and add a test  \n\n"
                          "I'll fix it.\n\n"
                          "> Tokens: 6.2k sent, 3.1k cache write, 118 received. Cost: $0.03 "
                          "message, $0.03 session.  \n"
                          "> Applied edit to ledgerly/dates.py  \n"
                          "> Commit 1a2b3c4 fix: iso week  \n"
                          "The LLM did not conform to the edit format.\n");
    // This pass runs while the failed edit is still the last thing in the file, so nothing has
    // followed it yet.
    fx.pass();
    // The next prompt arrives in a later pass and makes the failed edit a retry.
    CollectFixture::write(history,
                          "#### try again  \n"
                          "> Tokens: 1,000 sent, 50 received. Cost: $0.01 message, $0.04 "
                          "session.  \n\n"
                          "# aider chat started at 2024-03-02 09:00:00\n\n"
                          "#### second session  \n",
                          true);
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0);

    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks WHERE source_tool = 'AIDER'"), 2);
    // Two adjacent #### lines make one prompt, and its first line is the title.
    const std::string first = fx.scalar("SELECT id FROM tasks WHERE title = 'Fix the date parser'");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(fx.eventTypes(first),
              (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOKEN_USAGE", "EDIT",
                                        "EDIT", "USER_PROMPT", "TOKEN_USAGE"}));
    const std::string where = " FROM tasks WHERE id = '" + first + "'";
    // 6.2k + 1,000 = 7200: the 3.1k of cache writes is not added. Output is 118 + 50 = 168.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "7200");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where), "168");
    // 0.03 + 0.01 from the message amounts; adding up the session amounts would give 0.07. The sum
    // is a floating-point number, hence the tolerance.
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where)), 0.04, 1e-9);
    EXPECT_EQ(fx.scalar("SELECT retry_count" + where), "1");
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where), "ledgerly");
    EXPECT_EQ(fx.scalar("SELECT model" + where), "claude-3-5-sonnet-20241022");
    // Local time as written; a day before the second session.
    EXPECT_EQ(fx.count("SELECT (SELECT started_at FROM tasks WHERE title = 'second session') - "
                       "started_at" +
                       where),
              kDay - kHour);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks WHERE title = 'second session'"), 1);
}

// A history written in Latin-1 keeps its task, and what reads it back as JSON
// (here the MCP tool) still answers.
TEST(AiderReader, BytesThatAreNotUtf8StillGiveATaskEveryReaderCanShow) {
    CollectFixture fx;
    fx.env["QUORVANE_AIDER_PATHS"] = fx.root() + "/src";
    // Each \xE9 is a lone Latin-1 byte, which is not valid UTF-8 here. A hex escape takes in all
    // hex digits after it, so the character that follows must not be a digit or a letter from a to
    // f.
    CollectFixture::write(fx.root() + "/src/.aider.chat.history.md",
                          "# aider chat started at 2024-03-01 10:00:00\n\n"
                          "#### R\xE9sum\xE9 the caf\xE9 parser  \n");
    EXPECT_EQ(fx.pass().errors, 0);
    ASSERT_EQ(fx.count("SELECT COUNT(*) FROM tasks WHERE source_tool = 'AIDER'"), 1);

    McpServer mcp(fx.database(), fx.events());
    const auto reply = mcp.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                  R"("params":{"name":"recent_tasks","arguments":{"limit":5}}})");
    // The reply is dumped with replacement, since a plain dump throws on bytes that are not UTF-8
    // and would hide the failure.
    ASSERT_TRUE(reply && reply->contains("result"))
        << (reply ? reply->dump(-1, ' ', false, Json::error_handler_t::replace) : "no reply");
    const Json& result = (*reply)["result"];
    EXPECT_EQ(result["isError"], false);
    // The tool's answer is JSON inside a text field, so it is parsed a second time.
    const Json tasks = Json::parse(result["content"][0]["text"].get<std::string>())["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    // Each bad byte became one U+FFFD.
    EXPECT_EQ(tasks[0]["title"], "R\uFFFDsum\uFFFD the caf\uFFFD parser");
}

} // namespace
} // namespace quorvane::backend::test
