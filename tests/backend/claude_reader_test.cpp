// The Claude Code transcript reader through a real collector pass: usage
// de-duplication, the timeline, retry signals, titles, repository and status.
#include "collect_fixture.h"

#include "collect/claude_reader.h"
#include "collect/command_kinds.h"
#include "store/event_store.h"
#include "util/iso_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace quorvane::backend::test {
namespace {

// The task id is the prefix claude: and the session's id. Later tests get claude:s1 from a
// transcript named s1.jsonl in the same way.
const std::string kSession = "claude:6f1c2d3e-4a5b-4c6d-8e7f-901234567890";

// Gives a fixed start plus an offset, so no test depends on the real clock: at(90) is one minute
// and thirty seconds after ten. The parsed value is in milliseconds, hence the factor of 1000.
std::string at(int second) {
    return formatIso8601(*parseIso8601("2024-03-01T10:00:00Z") + second * 1000LL);
}

std::string prompt(const std::string& uuid, int second, const Json& text,
                   Json extra = Json::object()) {
    Json fields = {{"type", "user"},
                   {"uuid", uuid},
                   {"timestamp", at(second)},
                   {"message", {{"role", "user"}, {"content", text}}}};
    fields.update(extra);
    return claudeLine(fields);
}

// cacheWrite is the total and cacheWrite1h the part of it written for one hour, so the second must
// not exceed the first. usage(0, 0, 0, 1000, 1000) therefore reports 1000 one-hour tokens and 0
// five-minute tokens.
Json usage(int input, int output, int cacheRead, int cacheWrite, int cacheWrite1h = 0) {
    return {{"input_tokens", input},
            {"output_tokens", output},
            {"cache_read_input_tokens", cacheRead},
            {"cache_creation_input_tokens", cacheWrite},
            {"cache_creation",
             {{"ephemeral_5m_input_tokens", cacheWrite - cacheWrite1h},
              {"ephemeral_1h_input_tokens", cacheWrite1h}}}};
}

// The request id is derived from messageId, so two lines with the same messageId are copies of one
// API call even though their uuids differ. Passing nullptr as stop writes a null stop reason, as
// in a snapshot of a response that is still streaming.
std::string assistant(const std::string& uuid, int second, const std::string& messageId,
                      const Json& content, const Json& stop, const Json& use,
                      const std::string& model = "claude-sonnet-4-5-20250929",
                      Json extra = Json::object()) {
    Json fields = {{"type", "assistant"},
                   {"uuid", uuid},
                   {"timestamp", at(second)},
                   {"requestId", "req_" + messageId},
                   {"message",
                    {{"id", messageId},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model},
                     {"content", content},
                     {"stop_reason", stop},
                     {"usage", use}}}};
    fields.update(extra);
    return claudeLine(fields);
}

// Wraps a single call in an array, the form message content takes. The id has to be repeated as
// toolId in toolResult for the result to be matched with its call.
Json toolUse(const std::string& id, const std::string& name, const Json& input) {
    return Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}});
}

// A tool's result travels as a line of type user, so the reader has to tell it from a human prompt
// by its content block and not by the line's type or role.
std::string toolResult(const std::string& uuid, int second, const std::string& toolId,
                       const std::string& text, bool isError) {
    return claudeLine({{"type", "user"},
                       {"uuid", uuid},
                       {"timestamp", at(second)},
                       {"message",
                        {{"role", "user"},
                         {"content", Json::array({{{"type", "tool_result"},
                                                   {"tool_use_id", toolId},
                                                   {"content", text},
                                                   {"is_error", isError}}})}}}});
}

TEST(ClaudeReader, SampleSessionWithItsSubAgentBecomesOneTask) {
    CollectFixture fx;
    // Finding the sample data from this source file's own path makes the test independent of the
    // directory it is started in, but the source tree has to be present when it runs.
    const auto data = std::filesystem::path(__FILE__).parent_path() / "data" / "claude_code";
    fx.env["QUORVANE_CLAUDE_PATHS"] = data.string();
    const PassSummary first = fx.pass();
    EXPECT_EQ(first.files, 2);
    EXPECT_EQ(first.errors, 0);
    EXPECT_EQ(first.tasks, 1);

    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks"), 1);
    // Five distinct calls: the streamed first response counts once, at its
    // final figures; sub-agent usage joins the parent task.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls"), 5);
    const std::string where = " FROM tasks WHERE id = '" + kSession + "'";
    // These totals cover the whole task. The first TOKEN_USAGE entry checked further down holds
    // 85706 and 421 of them, so 4103 input and 58 output tokens lie outside that entry.
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "89809");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where), "479");
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd" + where)), 0.049293, 1e-6);
    EXPECT_EQ(fx.scalar("SELECT title" + where), "Fix ISO-week date parser test");
    EXPECT_EQ(fx.scalar("SELECT repo_name" + where), "ledgerly");
    EXPECT_EQ(fx.scalar("SELECT project_root" + where), "/home/dev/src/ledgerly");
    EXPECT_EQ(fx.scalar("SELECT git_branch" + where), "fix/iso-week");
    EXPECT_EQ(fx.scalar("SELECT model" + where), "claude-sonnet-4-5-20250929");
    // The failed test run was followed by an edit: one retry.
    EXPECT_EQ(fx.scalar("SELECT retry_count" + where), "1");
    EXPECT_EQ(fx.status(kSession), "COMPLETED");

    // The comparison covers order and repeats as well as presence. TOKEN_USAGE appears twice
    // because there is an entry for each turn, not for each of the five calls.
    EXPECT_EQ(
        fx.eventTypes(kSession),
        (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOKEN_USAGE", "TEST_FAIL",
                                  "EDIT", "TOOL_USAGE", "TOKEN_USAGE", "API_ERROR", "COMPACTION"}));
    // Returns the earliest event of a type. For TOKEN_USAGE, which occurs twice in this session,
    // that means the first turn's figures.
    const auto payload = [&](const std::string& type) {
        return Json::parse(fx.scalar("SELECT payload FROM events WHERE event_type = '" + type +
                                     "' ORDER BY occurred_at LIMIT 1"));
    };
    EXPECT_EQ(payload("TOKEN_USAGE"), (Json{{"model", "claude-sonnet-4-5-20250929"},
                                            {"inputTokens", 85706},
                                            {"outputTokens", 421}}));
    const Json failed = payload("TEST_FAIL");
    EXPECT_EQ(failed["test"], "tests/test_dates.py::test_iso_week");
    EXPECT_EQ(failed["command"], "python -m pytest tests/test_dates.py -q");
    EXPECT_TRUE(failed.contains("error"));
    EXPECT_EQ(payload("EDIT")["file"], "/home/dev/src/ledgerly/ledgerly/dates.py");
    EXPECT_EQ(payload("EDIT")["search"], "return d.isocalendar()[1] - 1");
    EXPECT_EQ(payload("TOOL_USAGE"), (Json{{"runCommands", 2}, {"readFiles", 0}}));
    EXPECT_EQ(payload("API_ERROR"), (Json{{"status", 529}, {"message", "overloaded"}}));
    EXPECT_EQ(payload("COMPACTION")["summary"], "Conversation compacted (manual, 22110 tokens)");
    EXPECT_EQ(payload("SESSION_START")["initialQuery"],
              "tests/test_dates.py::test_iso_week fails on CI. Please fix it.");

    // Nothing new: the next pass reads nothing and stores nothing.
    const PassSummary second = fx.pass();
    // The count is of files with something to read, not of files found, so the two unchanged
    // transcripts give 0.
    EXPECT_EQ(second.files, 0);
    EXPECT_EQ(second.events, 0);
}

TEST(ClaudeReader, UsageIsTheMaximumOfEveryCopyOfACallAcrossPassesAndFiles) {
    // One database is kept through four passes, and each block adds lines to what the earlier ones
    // stored. The expected figures therefore depend on the blocks staying in this order.
    CollectFixture fx;
    const std::string dir = fx.root() + "/projects/-src-app";
    fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/projects";
    const std::string main = dir + "/s1.jsonl";
    CollectFixture::write(
        main, prompt("u1", 0, "Build the parser") +
                  assistant("u2", 1, "m1", Json::array(), nullptr, usage(4, 9, 100, 50)));
    fx.pass();
    EXPECT_EQ(fx.scalar("SELECT output_tokens FROM tasks"), "9");

    // The final snapshot of the same response arrives in the next pass.
    CollectFixture::write(main,
                          assistant("u3", 2, "m1",
                                    Json::array({{{"type", "text"}, {"text", "ok"}}}), "end_turn",
                                    usage(4, 96, 100, 50)),
                          true);
    fx.pass();
    // The stored 9 is raised to 96, not added to it, which would give 105. The shared message id
    // m1 is what ties the new line to the call already stored.
    EXPECT_EQ(fx.scalar("SELECT output_tokens FROM tasks"), "96");
    // A task's input includes cache traffic: 4 uncached, 100 read and 50 written make 154.
    EXPECT_EQ(fx.scalar("SELECT input_tokens FROM tasks"), "154");

    // A copy in a sub-agent file with a larger uncached input and a smaller
    // output: each field keeps its maximum. A synthetic line counts nothing.
    CollectFixture::write(
        dir + "/s1/subagents/agent-x.jsonl",
        assistant("v1", 3, "m1", Json::array(), "end_turn", usage(5, 20, 100, 50),
                  "claude-sonnet-4-5-20250929", {{"isSidechain", true}, {"agentId", "x"}}) +
            assistant("v2", 4, "m9", Json::array(), "end_turn", usage(1000, 1000, 0, 0),
                      "<synthetic>", {{"isSidechain", true}}));
    fx.pass();
    // The call m9 leaves no row although it claims 1000 tokens each way, because its model is
    // <synthetic>. The copy of m1 merges into the existing row even though it comes from another
    // file.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls"), 1);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'TOKEN_USAGE'"), 1);
    // The uncached input becomes max(4, 5) = 5, so the sum is 5 + 100 + 50 = 155. The output stays
    // at max(96, 20) = 96. Taking one whole copy instead of the maximum of each field would get
    // one of the two wrong.
    EXPECT_EQ(fx.scalar("SELECT input_tokens FROM tasks"), "155");
    EXPECT_EQ(fx.scalar("SELECT output_tokens FROM tasks"), "96");
    // The turn's timeline entry follows the merged call.
    EXPECT_EQ(Json::parse(fx.scalar("SELECT payload FROM events WHERE event_type = 'TOKEN_USAGE'")),
              (Json{{"model", "claude-sonnet-4-5-20250929"},
                    {"inputTokens", 155},
                    {"outputTokens", 96}}));

    // One-hour cache writes are kept apart and priced as such.
    CollectFixture::write(
        main, assistant("u4", 5, "m2", Json::array(), "end_turn", usage(0, 0, 0, 1000, 1000)),
        true);
    fx.pass();
    EXPECT_EQ(fx.scalar("SELECT cache_write_1h_tokens || '/' || cache_write_5m_tokens FROM "
                        "api_calls WHERE unique_key LIKE '%m2%'"),
              "1000/0");
    // The expected cost comes from the price table itself, so a change of prices does not break
    // the test. Only the one-hour field is set, which makes the check fail if the tokens were
    // priced as five-minute writes at a different rate.
    CallTokens oneHour;
    oneHour.cacheWrite1h = 1000;
    const double expected = PriceTable().cost("claude-sonnet-4-5-20250929", oneHour).usd;
    // Guards the comparison below: if the model had no price, both sides could be zero and would
    // agree without proving anything.
    EXPECT_GT(expected, 0);
    EXPECT_NEAR(std::stod(fx.scalar("SELECT cost_usd FROM api_calls WHERE unique_key LIKE '%m2%'")),
                expected, 1e-12);
}

// A turn's timeline entry sums its calls, read in one pass or over two, and
// names the model that wrote the most.
TEST(ClaudeReader, ATurnShowsTheSumsOfItsCalls) {
    // The first turn adds up to (1 + 100) + (2 + 5) = 108 input and 10 + 20 = 30 output tokens.
    // The second prompt starts a new turn, whose first call is still in this part of the text.
    const std::string first =
        prompt("u1", 0, "Plan it") +
        assistant("a1", 1, "m1", Json::array(), "tool_use", usage(1, 10, 100, 0)) +
        assistant("a2", 2, "m2", Json::array(), "end_turn", usage(2, 20, 0, 5)) +
        prompt("u2", 3, "Now build it") +
        assistant("b1", 4, "m3", Json::array(), "tool_use", usage(1, 5, 0, 0));
    // Splitting here puts the boundary inside the second turn, so the second pass has to extend an
    // entry that is already stored. The turn ends with 1 + 1 = 2 input and 5 + 50 = 55 output
    // tokens, and takes this model's name because 50 is more than 5.
    const std::string rest = assistant("b2", 5, "m4", Json::array(), "end_turn", usage(1, 50, 0, 0),
                                       "claude-haiku-4-5-20251001");
    const Json expected = Json::array(
        {{{"model", "claude-sonnet-4-5-20250929"}, {"inputTokens", 108}, {"outputTokens", 30}},
         {{"model", "claude-haiku-4-5-20251001"}, {"inputTokens", 2}, {"outputTokens", 55}}});
    for (const bool twoPasses : {false, true}) {
        // A new fixture for each round keeps the first round's database and read positions from
        // affecting the second.
        CollectFixture fx;
        const std::string file = fx.root() + "/p/s1.jsonl";
        fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/p";
        CollectFixture::write(file, twoPasses ? first : first + rest);
        fx.pass();
        if (twoPasses) {
            CollectFixture::write(file, rest, true);
            fx.pass();
        }
        // json(payload) embeds each payload as an object and not as a quoted string. The inner
        // query sorts by time so that the turns line up with the expected array.
        EXPECT_EQ(Json::parse(fx.scalar("SELECT json_group_array(json(payload)) FROM (SELECT "
                                        "payload FROM events WHERE event_type = 'TOKEN_USAGE' "
                                        "ORDER BY occurred_at)")),
                  expected)
            << (twoPasses ? "over two passes" : "in one pass");
    }
}

TEST(ClaudeReader, PromptsFailuresRejectionsTitlesAndAbandonment) {
    CollectFixture fx;
    fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/projects";
    const std::string main = fx.root() + "/projects/-app/s1.jsonl";
    std::string text;
    // A slash command is also recorded as a user line. It must not become the title or count as a
    // human prompt.
    text += prompt("u0", 0, "<command-name>/clear</command-name>");
    text += prompt("u1", 1, "Make the build pass\nand keep it green");
    text += prompt("u1m", 2, "Caveat: injected", {{"isMeta", true}});
    // The id t1 links this call to the failed result on the next line. The command is a build and
    // not a test run, so the failure is expected as COMMAND_FAILED and not as TEST_FAIL.
    text += assistant("a1", 3, "m1", toolUse("t1", "Bash", {{"command", "npm run build"}}),
                      "tool_use", usage(1, 1, 0, 0));
    text += toolResult("r1", 4, "t1", "Exit code 2\nerror TS2304", true);
    text +=
        assistant("a2", 5, "m2",
                  toolUse("t2", "Edit",
                          {{"file_path", "/app/a.ts"}, {"old_string", "x"}, {"new_string", "y"}}),
                  "tool_use", usage(1, 1, 0, 0));
    // A rejection is flagged as an error just like a real failure, so its wording is what sets it
    // apart. It is expected as DIFF_REJECTED, with a note built from the tool's name and file.
    text += toolResult("r2", 6, "t2",
                       "The user doesn't want to proceed with this tool use. The tool use was "
                       "rejected (eg. if it was a file edit, the new_string was NOT written to the "
                       "file).",
                       true);
    // No result follows for t3, yet a SUBAGENT event is expected, so the call alone has to be
    // enough to produce it.
    text += assistant("a3", 7, "m3", toolUse("t3", "Task", {{"subagent_type", "Explore"}}),
                      "tool_use", usage(1, 1, 0, 0));
    text += prompt("u2", 8, "[Request interrupted by user for tool use]");
    // This line has no uuid or timestamp of its own, and its title has to win over the one the
    // first prompt would give.
    text += claudeLine({{"type", "ai-title"}, {"sessionId", "s1"}, {"aiTitle", "Fix the build"}});
    text += prompt("u3", 9, "try again with the other approach");
    text += assistant("a4", 10, "m4", Json::array({{{"type", "text"}, {"text", "API Error: 500"}}}),
                      "stop_sequence", usage(0, 0, 0, 0), "<synthetic>",
                      {{"isApiErrorMessage", true}, {"apiErrorStatus", 500}});
    CollectFixture::write(main, text);
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0);

    // Five prompt lines were written, but USER_PROMPT appears twice, for u1 and u3. The slash
    // command, the injected line and the interruption notice add none. TOKEN_USAGE appears once
    // because the first three calls belong to one turn and the synthetic error line counts no
    // usage.
    EXPECT_EQ(fx.eventTypes("claude:s1"),
              (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOKEN_USAGE",
                                        "COMMAND_FAILED", "DIFF_REJECTED", "SUBAGENT", "TOOL_USAGE",
                                        "USER_PROMPT", "API_ERROR"}));
    // The exit code is not a field of the transcript. It is taken from the words Exit code 2 at
    // the start of the result's text, which is also kept whole as the error.
    EXPECT_EQ(
        Json::parse(fx.scalar("SELECT payload FROM events WHERE event_type = 'COMMAND_FAILED'")),
        (Json{{"command", "npm run build"},
              {"error", "Exit code 2\nerror TS2304"},
              {"exitCode", 2}}));
    EXPECT_EQ(Json::parse(fx.scalar(
                  "SELECT payload FROM events WHERE event_type = 'DIFF_REJECTED'"))["note"],
              "Edit /app/a.ts");
    EXPECT_EQ(Json::parse(fx.scalar("SELECT payload FROM events WHERE event_type = 'SUBAGENT'")),
              (Json{{"name", "Explore"}}));
    // Compared as raw text, unlike the payloads above, so this also fixes the order of the keys
    // and the absence of spaces.
    EXPECT_EQ(fx.scalar("SELECT payload FROM events WHERE event_type = 'API_ERROR'"),
              R"({"status":500,"message":"API Error: 500"})");
    // Both failures were followed by a further attempt.
    EXPECT_EQ(fx.scalar("SELECT retry_count FROM tasks"), "2");
    EXPECT_EQ(fx.scalar("SELECT title FROM tasks"), "Fix the build");
    // The session ended on a final API error.
    EXPECT_EQ(fx.status("claude:s1"), "ABANDONED");
    EXPECT_EQ(fx.scalar("SELECT git_branch FROM tasks"), "main");
}

TEST(ClaudeReader, MessagesWithoutContentAreReadAsEmpty) {
    // Drives the reader directly, with no collector or database, so that the return value and the
    // events of single lines can be checked.
    auto reader = makeClaudeReader("/p/s1.jsonl");
    ReaderOutput out;
    const std::string lines[] = {
        claudeLine({{"type", "user"},
                    {"uuid", "u1"},
                    {"timestamp", at(1)},
                    {"message", {{"role", "user"}}}}),
        claudeLine(
            {{"type", "user"},
             {"uuid", "u2"},
             {"timestamp", at(2)},
             {"message",
              {{"role", "user"},
               {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}}})}}}}),
        claudeLine({{"type", "assistant"},
                    {"uuid", "a1"},
                    {"timestamp", at(3)},
                    {"isApiErrorMessage", true},
                    {"message", {{"role", "assistant"}}}}),
    };
    // The lines built by claudeLine end in a newline, while readLine is given a line without one,
    // so the last character is cut off. An empty optional means the line was accepted.
    for (const std::string& line : lines)
        EXPECT_EQ(reader->readLine(std::string_view(line).substr(0, line.size() - 1), out),
                  std::nullopt);
    // Only the API error line produces an event. This has to be an ASSERT, because the next line
    // would read past the end of an empty vector.
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].payload["message"], "");
}

// Of a long prompt only the first 16384 characters are kept, however far
// into the text it starts and whatever its characters' widths.
TEST(ClaudeReader, LongPromptsKeepTheirFirstCharacters) {
    std::string accents;
    for (int i = 0; i < 40000; ++i)
        accents += "\u00e9";
    std::string keptAccents;
    for (int i = 0; i < 16384; ++i)
        keptAccents += "\u00e9";
    const Json blocks = Json::array(
        {{{"type", "text"}, {"text", accents}}, {{"type", "text"}, {"text", "and more"}}});
    const struct {
        const char* name;
        Json content;
        std::optional<std::string> prompt; // none: not a person's prompt
    } cases[] = {
        {"ascii", std::string(100000, 'a'), std::string(16384, 'a')},
        {"two-byte characters in blocks", blocks, keptAccents},
        {"text after many blanks", std::string(70000, ' ') + "hello", std::string(16384, ' ')},
        {"injected after many blanks", std::string(65530, ' ') + "<command-name>/x</command-name>",
         std::nullopt},
        {"all blanks", std::string(70000, '\n'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = makeClaudeReader("/p/s1.jsonl");
        ReaderOutput out;
        const std::string line =
            claudeLine({{"type", "user"},
                        {"uuid", "u1"},
                        {"timestamp", at(1)},
                        {"message", {{"role", "user"}, {"content", c.content}}}});
        ASSERT_EQ(reader->readLine(std::string_view(line).substr(0, line.size() - 1), out),
                  std::nullopt);
        if (!c.prompt) {
            EXPECT_TRUE(out.events.empty());
            continue;
        }
        ASSERT_EQ(out.events.size(), 2u);
        EXPECT_EQ(out.events[1].type, "USER_PROMPT");
        EXPECT_EQ(out.events[1].payload["prompt"], *c.prompt);
        EXPECT_EQ(out.events[0].payload["initialQuery"], *c.prompt);
    }
}

TEST(ClaudeReader, TitleFromTheFirstHumanPromptAndCompletionAfterAFinishedAnswer) {
    CollectFixture fx;
    fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/p";
    // The transcript begins with a result whose tool id matches no call. It must neither fail the
    // pass nor supply the title, which has to come from the prompt after it.
    CollectFixture::write(
        fx.root() + "/p/s1.jsonl",
        toolResult("r0", 0, "unknown", "stray result", false) +
            prompt("u1", 1, std::string(130, 'x') + "\nsecond line") +
            assistant("a1", 2, "m1", Json::array(), "end_turn", usage(1, 1, 0, 0)) +
            claudeLine({{"type", "system"},
                        {"subtype", "turn_duration"},
                        {"uuid", "d1"},
                        {"timestamp", at(3)}}));
    fx.pass();
    // The title stops at the first line break and is then cut to 120 characters, so 10 of the 130
    // are lost and the second line never shows.
    EXPECT_EQ(fx.scalar("SELECT title FROM tasks"), std::string(120, 'x'));
    EXPECT_EQ(fx.status("claude:s1"), "COMPLETED");
}

// Lines longer than a read of the file, of every size around its multiples,
// some ending in CR LF, among short ones: each is read whole, once; a long
// last line without its newline waits until it is complete.
TEST(ClaudeReader, LongLinesAreReadWholeAcrossReads) {
    CollectFixture fx;
    fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/p";
    const std::string file = fx.root() + "/p/s1.jsonl";
    const auto failure = [](int n, std::size_t bytes) {
        const std::string id = "t" + std::to_string(n);
        return assistant("a" + std::to_string(n), 2 * n, "m" + std::to_string(n),
                         toolUse(id, "Bash", {{"command", "make " + std::to_string(n)}}),
                         "tool_use", usage(1, 1, 0, 0)) +
               toolResult("r" + std::to_string(n), 2 * n + 1, id,
                          "Exit code 1\nfailure " + std::to_string(n) + "\n" +
                              std::string(bytes, 'o'),
                          true);
    };
    const auto crlf = [](std::string line) { return line.insert(line.size() - 1, "\r"); };
    std::string text = prompt("p0", 0, "build it");
    const std::size_t sizes[] = {65400, 65536,  65600, 131000, 131072,
                                 10,    200000, 65500, 300000, 20};
    int n = 1;
    for (const std::size_t bytes : sizes) {
        text += n % 3 == 0 ? crlf(failure(n, bytes)) : failure(n, bytes);
        ++n;
    }
    const std::string last = failure(n, 150000);
    CollectFixture::write(file, text + last.substr(0, last.size() - 1));
    fx.pass();
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'COMMAND_FAILED'"),
              static_cast<std::int64_t>(std::size(sizes)));
    EXPECT_EQ(fx.count("SELECT offset FROM files WHERE path = '" + file + "'"),
              static_cast<std::int64_t>(text.size() + last.find('\n') + 1));
    EXPECT_EQ(fx.scalar("SELECT json_extract(payload, '$.command') FROM events WHERE "
                        "event_type = 'COMMAND_FAILED' ORDER BY occurred_at DESC LIMIT 1"),
              "make 10");
    const std::string error = fx.scalar("SELECT json_extract(payload, '$.error') FROM events "
                                        "WHERE json_extract(payload, '$.command') = 'make 9'");
    const std::string start = "Exit code 1\nfailure 9\n";
    EXPECT_EQ(error, start + std::string(2000 - start.size(), 'o'));

    CollectFixture::write(file, "\n" + prompt("p1", 100, "again"), true);
    fx.pass();
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'COMMAND_FAILED'"),
              static_cast<std::int64_t>(std::size(sizes)) + 1);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'USER_PROMPT'"), 2);
    EXPECT_EQ(fx.count("SELECT offset FROM files WHERE path = '" + file + "'"),
              static_cast<std::int64_t>(std::filesystem::file_size(file)));
}

// A transcript larger than a slice is committed in several transactions, each
// ending on a whole line with the reader's state: the result is the same as
// reading it in one go, with streamed copies and tool calls on both sides of
// every boundary.
TEST(ClaudeReader, ReadingInSlicesGivesWhatOneReadGives) {
    // Each turn holds two calls: one written twice, first with 5 and then with 50 output tokens,
    // and one long text answer. The padding of 3000 characters is there to make the transcript
    // span several reads.
    std::string text, agent;
    const std::string output(3000, 'o');
    for (int turn = 0; turn < 400; ++turn) {
        const std::string n = std::to_string(turn);
        text += prompt("p" + n, turn * 10, "step " + n);
        // Every third turn runs pytest and the others make, while even turns fail. Turn 0 is thus
        // a failed test, turn 2 a failed plain command and turn 3 a passing test, so the mix
        // repeats every six turns.
        const Json bash = toolUse("t" + n, "Bash", {{"command", turn % 3 ? "make" : "pytest"}});
        text += assistant("a" + n, turn * 10 + 1, "m" + n, bash, nullptr, usage(1, 5, 100, 10));
        text += assistant("b" + n, turn * 10 + 2, "m" + n, bash, "tool_use", usage(1, 50, 100, 10));
        text +=
            toolResult("r" + n, turn * 10 + 3, "t" + n, "Exit code 1\n" + output, turn % 2 == 0);
        text += assistant("c" + n, turn * 10 + 4, "e" + n,
                          Json::array({{{"type", "text"}, {"text", output}}}), "end_turn",
                          usage(2, 70, 200, 0));
        // Eight turns also have a copy of their first call in the agent file, with input 9 instead
        // of 1 but output 1 instead of 50. The maximum of each field then has to be merged across
        // files as well as across slices.
        if (turn % 50 == 0)
            agent += assistant("s" + n, turn * 10 + 5, "m" + n, Json::array(), nullptr,
                               usage(9, 1, 100, 10), "claude-sonnet-4-5-20250929",
                               {{"isSidechain", true}});
    }
    // If the generated text shrank below 3 MiB, the comparison could pass without crossing enough
    // read boundaries, so the size is checked first.
    ASSERT_GT(text.size(), 3u << 20); // several 1 MiB reads
    // Reads the same two files into a new database with the given slice size and returns the
    // stored rows as one string, so that two runs can be compared directly.
    const auto dump = [&](std::int64_t sliceBytes) {
        CollectFixture fx;
        fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/p";
        CollectFixture::write(fx.root() + "/p/s1.jsonl", text);
        CollectFixture::write(fx.root() + "/p/s1/subagents/agent-x.jsonl", agent);
        fx.collector().setSliceBytes(sliceBytes);
        const PassSummary summary = fx.pass();
        EXPECT_EQ(summary.files, 2);
        EXPECT_EQ(summary.errors, 0);
        std::string all;
        // The queries also cover the saved offset, line number and reader state, so a run that
        // stored the right rows but would resume differently is caught. The fixture's root is
        // removed from the paths because it is not the same in both runs.
        for (const std::string& sql : std::vector<std::string>{
                 "SELECT group_concat(id || title || started_at || last_event_at || "
                 "last_event_type "
                 "|| "
                 "retry_count || input_tokens || output_tokens || cost_usd || model || outcome, "
                 "'|') "
                 "FROM tasks",
                 "SELECT group_concat(event_type || summary || occurred_at || is_retry_signal || "
                 "payload || unique_key, '|') FROM (SELECT * FROM events ORDER BY id)",
                 "SELECT group_concat(unique_key || input_tokens || output_tokens || "
                 "cache_read_tokens || cost_usd || turn_key, '|') FROM (SELECT * FROM api_calls "
                 "ORDER BY unique_key)",
                 "SELECT group_concat(replace(path, '" + fx.root() +
                     "', '') || offset || line || reader_state, '|') FROM files"})
            all += fx.scalar(sql) + "\n";
        return all;
    };
    // One GiB is far more than either file holds, so this run never has to split and serves as the
    // reference.
    const std::string whole = dump(1 << 30);
    // Makes sure the reference holds real events, since two empty dumps would compare equal.
    EXPECT_NE(whole.find("TEST_FAIL"), std::string::npos);
    // One byte is less than the length of any line here, the strictest limit a positive size can
    // set.
    const std::string sliced = dump(1);
    // Passing both end positions keeps the search within bounds when the dumps differ in length. A
    // failure then prints 200 characters from the first difference instead of two very long
    // strings.
    const auto differ = std::mismatch(whole.begin(), whole.end(), sliced.begin(), sliced.end());
    EXPECT_TRUE(sliced == whole) << "first difference: "
                                 << whole.substr(differ.first - whole.begin(), 200) << " / "
                                 << sliced.substr(differ.second - sliced.begin(), 200);
}

// Lines the reader refuses are counted and named; the lines after them are read.
TEST(ClaudeReader, MalformedLinesAreReportedAndSkipped) {
    // Builds arrays inside arrays: nested(2) is [[]]. The object around them adds one level, so
    // nested(63) tests the accepted depth of 64 and nested(64) the refused depth of 65.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // One malformed or unusual first line together with the start of the message it should cause.
    // The line is a std::string because some rows are built at run time.
    struct Row {
        const char* name;
        std::string line;
        const char* reason; // empty: accepted
    };
    // In the invalid UTF-8 row, the byte C3 announces a two-byte character, but 28 cannot be its
    // second byte. The structure is otherwise sound JSON, so the encoding alone is what gets it
    // refused.
    const std::vector<Row> rows = {
        {"not JSON", "{not json", "not valid JSON"},
        {"invalid UTF-8", "{\"type\":\"user\",\"x\":\"\xC3\x28\"}", "not valid JSON"},
        {"not an object", "[1,2]", "expected a JSON object"},
        {"64 levels", "{\"type\":\"progress\",\"data\":" + nested(63) + "}", ""},
        {"65 levels", "{\"type\":\"progress\",\"data\":" + nested(64) + "}", "not valid JSON"},
        {"no timestamp", "{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}",
         "timestamp: missing"},
        // Members a reader must not assume: no content, a result without content.
        {"message without content",
         claudeLine({{"type", "user"}, {"timestamp", at(0)}, {"message", {{"role", "user"}}}}), ""},
        {"tool result without content",
         claudeLine(
             {{"type", "user"},
              {"timestamp", at(0)},
              {"message",
               {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}}})}}}}),
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CollectFixture fx;
        fx.env["QUORVANE_CLAUDE_PATHS"] = fx.root() + "/p";
        const std::string file = fx.root() + "/p/s1.jsonl";
        std::string line = row.line;
        // Rows made by claudeLine already end in a newline and the handwritten ones do not.
        // Removing it gives each file exactly two lines, with no blank line between them.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        CollectFixture::write(file, line + "\n" + prompt("u1", 1, "after it"));
        const PassSummary summary = fx.pass();
        // A refused line is still counted as read, so the number is the same for accepted and
        // refused rows.
        EXPECT_EQ(summary.lines, 2);
        // The same two events are expected for each row, and they come from the prompt on the
        // second line. A row that is accepted must stay silent too, and one that is refused must
        // not stop the reading.
        EXPECT_EQ(fx.eventTypes("claude:s1"),
                  (std::vector<std::string>{"SESSION_START", "USER_PROMPT"}));
        const auto error = fx.collector().status().lastError;
        // Tests the first character: an empty reason begins with the terminating zero, which is
        // false and marks the row as accepted.
        if (*row.reason) {
            EXPECT_EQ(summary.errors, 1);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->rfind(file + ":1: " + row.reason, 0), 0u) << *error;
        } else {
            EXPECT_EQ(summary.errors, 0);
            EXPECT_FALSE(error);
        }
    }
}

// Payload texts the reader writes itself are the compact JSON of their
// members, whatever the texts hold; a member named twice counts once, first.
TEST(ClaudeReader, PayloadTextsAreTheCompactJsonOfTheirMembers) {
    const std::string texts[] = {
        "plain words",
        "quotes \" and \\ backslashes \\\" mixed",
        "controls \b\f\r\t and \x01\x1f\x7f end",
        "line one\nline two",
        "non-ASCII: caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 / </script>",
        std::string("a NUL \0 inside", 14),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(Json(text).dump());
        auto reader = makeClaudeReader("/p/s1.jsonl");
        ReaderOutput out;
        const std::string lines[] = {
            prompt("u1", 1, text + " please"),
            assistant("a1", 2, "m1",
                      toolUse("t1", "Edit", {{"file_path", "/app/" + text}, {"old_string", text}}),
                      "tool_use", usage(1, 1, 0, 0)),
            toolResult("r1", 3, "t1", text, true),
        };
        for (const std::string& line : lines)
            ASSERT_EQ(reader->readLine(std::string_view(line).substr(0, line.size() - 1), out),
                      std::nullopt);
        // Storing keeps of a payload only what it reads.
        std::vector<Json> payloads;
        for (const GenericEvent& event : out.events)
            payloads.push_back(event.payload);
        prepareForStore(out.events);
        std::vector<std::string> types;
        for (std::size_t i = 0; i < out.events.size(); ++i) {
            const GenericEvent& event = out.events[i];
            types.push_back(event.type);
            if (event.type == "TOKEN_USAGE")
                continue;
            EXPECT_EQ(event.payloadText,
                      payloads[i].dump(-1, ' ', false, Json::error_handler_t::replace))
                << event.type;
        }
        EXPECT_EQ(types, (std::vector<std::string>{"SESSION_START", "USER_PROMPT", "TOKEN_USAGE",
                                                   "EDIT"}));
        EXPECT_EQ(out.events.back().payload["error"], text);
    }

    auto reader = makeClaudeReader("/p/s1.jsonl");
    ReaderOutput out;
    const std::string twice = R"({"uuid":"u1","type":"user","timestamp":")" + at(1) +
                              R"(","message":{"role":"user","content":"first"},)" +
                              R"("type":"assistant","message":{"content":"second"},"uuid":"u2"})";
    ASSERT_EQ(reader->readLine(twice, out), std::nullopt);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[1].type, "USER_PROMPT");
    EXPECT_EQ(out.events[1].uniqueKey, "claude:u1");
    EXPECT_EQ(out.events[1].payload["prompt"], "first");
}

// Events prepared ahead of storing (payload texts made, and of each payload
// only what storing reads kept) are stored exactly as they came: titles from
// prompts, failed edits that become retries, turns of one call and of several.
TEST(ClaudeReader, PreparedEventsAreStoredAsTheyCame) {
    auto reader = makeClaudeReader("/p/s1.jsonl");
    ReaderOutput out;
    const Json edit = toolUse("t1", "Edit", {{"file_path", "/app/a.py"}, {"old_string", "x"}});
    const Json bash = toolUse("t2", "Bash", {{"command", "pytest"}});
    const std::string lines[] = {
        prompt("u1", 1, "  \n Fix the parser\nand more"),
        assistant("a1", 2, "m1", edit, "tool_use", usage(3, 7, 11, 13)),
        toolResult("r1", 3, "t1", "String to replace not found", true),
        assistant("a2", 4, "m2", bash, nullptr, usage(5, 1, 0, 0)),
        assistant("a3", 5, "m3", bash, "tool_use", usage(5, 9, 0, 0), "claude-opus-4-1-20250805"),
        toolResult("r2", 6, "t2", "1 failed", true),
        assistant("a4", 7, "m4", edit, "tool_use", usage(2, 4, 0, 0)),
        toolResult("r3", 8, "t1", "ok", false),
        assistant("a5", 9, "m5", Json::array({{{"type", "text"}, {"text", "Done."}}}), "end_turn",
                  usage(1, 2, 0, 0)),
        // A turn of one call.
        prompt("u2", 10, "Now the docs"),
        assistant("a6", 11, "m6", Json::array({{{"type", "text"}, {"text", "Done."}}}), "end_turn",
                  usage(4, 6, 0, 0)),
    };
    for (const std::string& line : lines)
        ASSERT_EQ(reader->readLine(std::string_view(line).substr(0, line.size() - 1), out),
                  std::nullopt);
    std::vector<GenericEvent> prepared = out.events;
    prepareForStore(prepared);

    const auto stored = [](const std::vector<GenericEvent>& events) {
        CollectFixture fx;
        fx.events().apply(events);
        std::string all;
        for (const char* sql :
             {"SELECT group_concat(id || title || started_at || last_event_at || last_event_type "
              "|| "
              "retry_count || input_tokens || output_tokens || cost_usd || model, '|') FROM tasks",
              "SELECT group_concat(event_type || summary || occurred_at || is_retry_signal || "
              "retry_candidate || payload || unique_key, '|') FROM (SELECT * FROM events ORDER BY "
              "id)",
              "SELECT group_concat(unique_key || model || input_tokens || output_tokens || "
              "cost_usd || turn_key, '|') FROM (SELECT * FROM api_calls ORDER BY id)"})
            all += fx.scalar(sql) + "\n";
        return all;
    };
    const std::string asRead = stored(out.events);
    EXPECT_NE(asRead.find("Fix the parser"), std::string::npos);
    EXPECT_NE(asRead.find("claude-opus-4-1-20250805"), std::string::npos);
    EXPECT_EQ(stored(prepared), asRead);
}

Json describe(const GenericEvent& event) {
    const auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    return {{"task", event.taskId},
            {"type", event.type},
            {"at", event.occurredAt},
            {"summary", event.summary},
            {"payload", event.payload},
            {"payloadText", event.payloadText},
            {"title", optional(event.title)},
            {"status", optional(event.status)},
            {"model", optional(event.model)},
            {"tokens",
             {optional(event.inputTokens), optional(event.outputTokens),
              optional(event.cacheReadTokens), optional(event.cacheWriteTokens),
              optional(event.cacheWrite1hTokens)}},
            {"cwd", optional(event.cwd)},
            {"branch", optional(event.gitBranch)},
            {"key", event.uniqueKey},
            {"call", optional(event.callKey)},
            {"turn", optional(event.turnKey)}};
}

// What a reader makes of the lines: per line its error, then every event and note.
Json readAll(const std::vector<std::string>& lines, const TrimLimits& limits) {
    auto reader = makeClaudeReader("/p/s1.jsonl", limits);
    ReaderOutput out;
    Json errors = Json::array();
    for (const std::string& line : lines) {
        const auto error = reader->readLine(line, out);
        errors.push_back(error ? Json(error->reason) : Json(nullptr));
    }
    reader->finish(out);
    Json events = Json::array(), notes = Json::array();
    for (const GenericEvent& event : out.events)
        events.push_back(describe(event));
    for (const TaskNote& note : out.notes)
        notes.push_back({note.taskId, note.at, note.title ? Json(*note.title) : Json(nullptr),
                         note.outcome ? Json(*note.outcome) : Json(nullptr)});
    return {{"errors", errors}, {"events", events}, {"notes", notes}};
}

// Long texts in every place the reader looks, and in places it does not:
// with the lines shortened or not the reader gives the same events, notes
// and errors.
TEST(ClaudeReader, ShortenedLongLinesGiveWhatWholeLinesGive) {
    std::string output = "Exit code 2\nFAILED tests/test_app.py::test_total - assert 3 == 4\n";
    while (output.size() < 300000)
        output += "line with \"quotes\", a tab\t, caf\u00e9 \u2713 and \\ backslashes\n";
    const std::string blanks(150000, ' ');
    const std::string spread = std::string(70000, '\n') + "hello after blanks";
    const auto user = [](int second, const std::string& uuid, const Json& content,
                         Json extra = Json::object()) {
        return prompt(uuid, second, content, std::move(extra));
    };
    const auto reply = [](int second, const std::string& uuid, const Json& content,
                          Json extra = Json::object()) {
        return assistant(uuid, second, "msg_" + uuid, content, "tool_use", usage(10, 5, 0, 0),
                         "claude-sonnet-4-5-20250929", std::move(extra));
    };
    const auto failed = [&](int second, const std::string& id, const Json& content) {
        return user(second, "r" + id,
                    Json::array({{{"type", "tool_result"},
                                  {"tool_use_id", id},
                                  {"content", content},
                                  {"is_error", true}}}),
                    {{"toolUseResult",
                      {{"stdout", output}, {"stderr", ""}, {"file", {{"content", output}}}}}});
    };
    std::vector<std::string> lines = {
        user(0, "p1", output),
        user(1, "p2", blanks + "<command-name>/clear</command-name>" + output),
        user(2, "p3", spread + output),
        user(3, "p4",
             Json::array({{{"type", "text"}, {"text", blanks + output}},
                          {{"type", "image"}, {"source", {{"type", "base64"}, {"data", output}}}},
                          {{"type", "text"}, {"text", "second block"}}})),
        reply(4, "a1",
              Json::array({{{"type", "thinking"}, {"thinking", output}},
                           {{"type", "text"}, {"text", output}}})),
        reply(5, "a2", toolUse("t1", "Bash", {{"command", "pytest -x " + output.substr(0, 900)}})),
        failed(6, "t1", output),
        reply(7, "a3",
              toolUse(
                  "t2", "Edit",
                  {{"file_path", "/src/app.py"}, {"old_string", output}, {"new_string", output}})),
        failed(8, "t2", Json::array({{{"type", "text"}, {"text", output}}})),
        reply(9, "a4", toolUse("t3", "Task", {{"description", output}, {"prompt", output}})),
        reply(10, "a5", Json::array({{{"type", "text"}, {"text", output}}}),
              {{"isApiErrorMessage", true}, {"apiErrorStatus", 529}}),
        claudeLine({{"type", "summary"}, {"summary", "title " + blanks + "end " + output}}),
    };
    // Refused: a bad escape and a control character deep in the tool's result.
    for (const std::string raw : {"\\q", "\x01"}) {
        std::string line = user(11, "bad", "fine", {{"toolUseResult", output + "@@"}});
        lines.push_back(line.replace(line.find("@@"), 2, raw));
    }
    for (std::string& line : lines)
        line.pop_back(); // the newline
    const Json whole = readAll(lines, TrimLimits{.minLine = SIZE_MAX});
    const Json shortened = readAll(lines, TrimLimits{});
    ASSERT_EQ(whole["errors"].size(), lines.size());
    EXPECT_TRUE(whole["errors"][12].is_string());
    EXPECT_TRUE(whole["errors"][13].is_string());
    EXPECT_GE(whole["events"].size(), 8u);
    EXPECT_EQ(shortened["errors"], whole["errors"]);
    EXPECT_EQ(shortened["notes"], whole["notes"]);
    ASSERT_EQ(shortened["events"].size(), whole["events"].size());
    for (std::size_t i = 0; i < whole["events"].size(); ++i)
        EXPECT_EQ(shortened["events"][i], whole["events"][i]) << i;
}

TEST(CommandKinds, TestRunnersAndExitCodes) {
    // The runner does not have to come first: a directory change, an environment assignment or
    // python -m may precede it, and options or a path may follow.
    for (const char* command : {"pytest -x", "cd app && npm test", "go test ./...", "cargo test",
                                "CI=1 yarn test --watch=false", "ctest --preset debug",
                                "./gradlew test", "make test", "python -m pytest tests/a.py"})
        EXPECT_TRUE(isTestCommand(command)) << command;
    // Near misses: pytest as part of a file name, make without the test target, and test as the
    // beginning of a longer word. A plain search for the word test would accept the last one.
    for (const char* command : {"npm run build", "cat pytest.ini", "make", "ls testdata"})
        EXPECT_FALSE(isTestCommand(command)) << command;
    // The number is found at the start or after a prefix such as Error:, but the capital E
    // matters. The lowercase form gives no code at all, which differs from a code of 0.
    EXPECT_EQ(exitCodeOf("Exit code 137\nkilled"), 137);
    EXPECT_EQ(exitCodeOf("Error: Exit code 1"), 1);
    EXPECT_EQ(exitCodeOf("exit code 1"), std::nullopt);
}

} // namespace
} // namespace quorvane::backend::test
