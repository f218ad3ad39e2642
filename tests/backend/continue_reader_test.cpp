// Continue's dev data: sessions joined by time across the per-event files,
// through real collector passes, plus the record mappings on the reader itself.
#include "collect_fixture.h"

#include "collect/continue_reader.h"
#include "store/event_store.h"
#include "util/iso_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace quorvane::backend::test {
namespace {

// Task ids in the database are the tool's prefix plus the session id. Events straight from the
// reader carry the id without the prefix, as the held-records test shows.
const std::string kSampleTask = "continue:0d9e4c2a-1b3f-4e5d-9a8b-7c6d5e4f3a2b";

// Takes the earliest event of the type, so it is exact only where the task has a single one or the
// first is wanted.
Json payloadOf(CollectFixture& fx, const std::string& taskId, const std::string& type) {
    return Json::parse(fx.scalar("SELECT payload FROM events WHERE task_id = '" + taskId +
                                 "' AND event_type = '" + type + "' ORDER BY occurred_at LIMIT 1"));
}

// One dev-data line of `eventName` at `at`.
std::string record(const std::string& eventName, Millis at, Json fields = Json::object()) {
    // The fields shared by all dev-data records. None of them names a chat session, so a record
    // that adds no sessionId can only be placed by its timestamp.
    Json line = {{"eventName", eventName},
                 {"schema", "0.2.0"},
                 {"timestamp", formatIso8601(at)},
                 {"userId", ""},
                 {"userAgent", "Visual Studio Code/1.105.0 (Continue/1.4.12)"},
                 {"selectedProfileId", "local"}};
    // update replaces keys of the same name and adds the rest, so a caller can also override one
    // of the common fields.
    line.update(fields);
    return line.dump() + "\n";
}

// The prompt is wrapped in user tags as in the recorded data; the reader has to unwrap it before
// it serves as prompt or title. Of the builders here, this is the only one that names a session.
std::string chat(Millis at, const std::string& session, const std::string& prompt) {
    return record("chatInteraction", at,
                  {{"prompt", "<user>" + prompt + "</user>"},
                   {"completion", "…"},
                   {"modelName", "gpt-5"},
                   {"sessionId", session}});
}

// Carries token counts but no session id, so the tests can check which session the reader picks
// for it by time.
std::string tokens(Millis at, int prompt, int generated, const std::string& model = "gpt-5") {
    return record("tokensGenerated", at,
                  {{"model", model},
                   {"provider", "openai"},
                   {"promptTokens", prompt},
                   {"generatedTokens", generated}});
}

// The parameters are given twice, as an object and as a JSON string. The call id is derived from
// the time, so two calls in one test need different timestamps to have different ids.
std::string tool(Millis at, const std::string& name, const Json& params, bool accepted,
                 bool succeeded, const std::string& output = "") {
    return record("toolUsage", at,
                  {{"toolCallId", "call_" + std::to_string(at)},
                   {"functionName", name},
                   {"functionParams", params},
                   {"toolCallArgs", params.dump()},
                   {"accepted", accepted},
                   {"succeeded", succeeded},
                   {"output", Json::array({{{"name", "Terminal"}, {"content", output}}})}});
}

// One line through a fresh reader (no chat file beside it), then what it holds back.
std::optional<LineError> readOne(const TempDir& dir, std::string line, ReaderOutput& out) {
    // Uses the real clock. The fixed dates in the tests that call this are long past, so finish
    // does not wait for a chat record and releases what it held.
    auto reader = makeContinueReader(dir.path() + "/x.jsonl", nowMillis);
    // readLine expects the line without its newline. Rows written by hand have none, hence the
    // check.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::optional<LineError> error = reader->readLine(line, out);
    // Records without a session may be held until now, so reading the line alone could leave out
    // empty even for a good record.
    reader->finish(out);
    return error;
}

TEST(ContinueReader, SampleFilesBecomeOneSessionWithItsTokensFailuresAndRejection) {
    CollectFixture fx;
    const auto data = std::filesystem::path(__FILE__).parent_path() / "data" / "continue";
    fx.env["QUORVANE_CONTINUE_PATHS"] = data.string();
    // One pass is enough to join all four files, because the sample records are old enough to be
    // settled at once.
    const PassSummary first = fx.pass();
    EXPECT_EQ(first.files, 4);
    EXPECT_EQ(first.errors, 0);

    // Only the chat record names the session; the other three join it by time.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks"), 1);
    const std::string where = " FROM tasks WHERE id = '" + kSampleTask + "'";
    EXPECT_EQ(fx.scalar("SELECT input_tokens" + where), "9412");
    EXPECT_EQ(fx.scalar("SELECT output_tokens" + where), "388");
    EXPECT_EQ(fx.scalar("SELECT model" + where), "claude-sonnet-4-5-20250929");
    EXPECT_EQ(fx.scalar("SELECT title" + where), "why does test_iso_week fail?");
    // The failed test run was followed by another attempt (the rejected edit).
    EXPECT_EQ(fx.scalar("SELECT retry_count" + where), "1");
    // Long over, and the last thing that happened was a rejected edit.
    EXPECT_EQ(fx.status(kSampleTask), "ABANDONED");

    // The order is by time. Token usage comes before the session start because the call is logged
    // shortly before the chat record that names the session.
    EXPECT_EQ(fx.eventTypes(kSampleTask),
              (std::vector<std::string>{"TOKEN_USAGE", "SESSION_START", "USER_PROMPT", "TOOL_USAGE",
                                        "TEST_FAIL", "DIFF_REJECTED"}));
    EXPECT_EQ(payloadOf(fx, kSampleTask, "TOKEN_USAGE"),
              (Json{{"model", "claude-sonnet-4-5-20250929"},
                    {"inputTokens", 9412},
                    {"outputTokens", 388}}));
    EXPECT_EQ(payloadOf(fx, kSampleTask, "SESSION_START")["initialQuery"],
              "why does test_iso_week fail?");
    EXPECT_EQ(payloadOf(fx, kSampleTask, "USER_PROMPT")["prompt"], "why does test_iso_week fail?");
    EXPECT_EQ(payloadOf(fx, kSampleTask, "TOOL_USAGE"),
              (Json{{"runCommands", 1}, {"readFiles", 0}}));
    const Json failed = payloadOf(fx, kSampleTask, "TEST_FAIL");
    // The test's name is taken from the output of the failed run, while the command comes from the
    // call's parameters.
    EXPECT_EQ(failed["test"], "tests/test_dates.py::test_iso_week");
    EXPECT_EQ(failed["command"], "python -m pytest tests/test_dates.py -q");
    EXPECT_NE(failed["error"].get<std::string>().find("assert 52 == 1"), std::string::npos);
    const Json rejected = payloadOf(fx, kSampleTask, "DIFF_REJECTED");
    EXPECT_EQ(rejected["note"], "Fix the off-by-one");
    EXPECT_EQ(rejected["file"], "/home/dev/src/ledgerly/ledgerly/dates.py");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE is_retry_signal = 1 AND event_type = "
                       "'TEST_FAIL'"),
              1);

    // Everything was settled: nothing is held back, the next pass reads nothing.
    const PassSummary second = fx.pass();
    // A record still held back would make its file be looked at again even though it did not
    // change, so zero files shows that nothing is waiting.
    EXPECT_EQ(second.files, 0);
    EXPECT_EQ(second.events, 0);
}

TEST(ContinueReader, RecordsJoinTheLatestChatSessionAcrossFilesAndPasses) {
    CollectFixture fx;
    // No watch path is set in the environment here, so the files are found only through the
    // default location under the home directory.
    const std::string dir = fx.root() + "/home/.continue/dev_data/0.2.0";
    const Millis t0 = *parseIso8601("2024-03-01T10:00:00Z");
    // Chats: A, then B, then back to A; a lone record two hours later.
    CollectFixture::write(dir + "/chatInteraction.jsonl",
                          chat(t0, "A", "Fix the parser\nit breaks on leap years") +
                              chat(t0 + 5 * kMinute, "B", "Rename the module") +
                              chat(t0 + 10 * kMinute, "A", "still failing"));
    // The first call of each session is counted just before its chat record.
    CollectFixture::write(dir + "/tokensGenerated.jsonl",
                          tokens(t0 - 20, 1000, 100) + tokens(t0 + 5 * kMinute - 15, 200, 20));
    // Runs before the other records exist, so the second pass has to place new lines among chats
    // that were read earlier from another file.
    fx.pass(); // the default watch path under the home directory
    CollectFixture::write(dir + "/tokensGenerated.jsonl",
                          tokens(t0 + 10 * kMinute - 10, 3000, 300, "claude-sonnet-4-5") +
                              tokens(t0 + 2 * kHour, 50, 5),
                          true);
    CollectFixture::write(
        dir + "/toolUsage.jsonl",
        tool(t0 + 30 * kSecond, "run_terminal_command", {{"command", "make"}}, true, false,
             "Exit code 2") +
            tool(t0 + 6 * kMinute, "read_file", {{"filepath", "a.py"}}, true, true));
    const PassSummary second = fx.pass();
    EXPECT_EQ(second.errors, 0);

    // Returns the column as text, which is why the numbers below are compared with strings.
    const auto sum = [&](const std::string& task, const std::string& column) {
        return fx.scalar("SELECT " + column + " FROM tasks WHERE id = 'continue:" + task + "'");
    };
    // The call 20 ms before A's first chat adds 1000 and the one 10 ms before A's return adds
    // 3000. The latter lies after B's chat, so simply taking the latest earlier chat would have
    // given it to B.
    EXPECT_EQ(sum("A", "input_tokens"), "4000");
    EXPECT_EQ(sum("A", "output_tokens"), "400");
    // Only the call 15 ms before B's chat counts here, although A was the latest session at that
    // moment.
    EXPECT_EQ(sum("B", "input_tokens"), "200");
    EXPECT_EQ(sum("B", "output_tokens"), "20");
    // The later call used another model, and the task shows that one instead of the first.
    EXPECT_EQ(sum("A", "model"), "claude-sonnet-4-5");
    // The title is the first line of the first prompt; the second line and the later prompt do not
    // change it.
    EXPECT_EQ(sum("A", "title"), "Fix the parser");
    // A's second chat record adds a prompt but no second SESSION_START, as the session is already
    // known.
    EXPECT_EQ(fx.eventTypes("continue:A"),
              (std::vector<std::string>{"TOKEN_USAGE", "SESSION_START", "USER_PROMPT", "TOOL_USAGE",
                                        "COMMAND_FAILED", "TOKEN_USAGE", "USER_PROMPT"}));
    EXPECT_EQ(fx.eventTypes("continue:B"), (std::vector<std::string>{"TOKEN_USAGE", "SESSION_START",
                                                                     "USER_PROMPT", "TOOL_USAGE"}));
    // The failed command was followed by the next prompt in its session.
    EXPECT_EQ(sum("A", "retry_count"), "1");
    // The exit code is read out of the output text "Exit code 2"; the record has no field of its
    // own for it.
    EXPECT_EQ(payloadOf(fx, "continue:A", "COMMAND_FAILED"),
              (Json{{"command", "make"}, {"error", "Exit code 2"}, {"exitCode", 2}}));
    EXPECT_EQ(fx.status("continue:A"), "COMPLETED");
    EXPECT_EQ(fx.status("continue:B"), "COMPLETED");

    // Far from any chat: the day's task outside chat sessions, not session A.
    const std::string outside = "continue:outside-chat-2024-03-01";
    // These tokens come two hours after t0 and no chat is near them. They go to a task named after
    // the record's day, so A's total stays at 4000.
    EXPECT_EQ(sum("outside-chat-2024-03-01", "input_tokens"), "50");
    EXPECT_EQ(sum("outside-chat-2024-03-01", "title"),
              "Continue outside chat sessions, 2024-03-01");
    // The sessions A and B and the one day task; no stray task was made for the records that had
    // to be joined.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks WHERE source_tool = 'CONTINUE'"), 3);
}

TEST(ContinueReader, ARecordWaitsForTheChatRecordWrittenJustAfterIt) {
    CollectFixture fx;
    const std::string dir = fx.root() + "/dev_data";
    fx.env["QUORVANE_CONTINUE_PATHS"] = dir;
    // The real clock is needed because the collector decides by it whether a record is still fresh
    // enough to be held. The tokens are one second old here, which is within the waiting time.
    const Millis now = nowMillis();
    CollectFixture::write(dir + "/chatInteraction.jsonl",
                          chat(now - 20 * kMinute, "old", "Earlier"));
    // A call's tokens are logged, its chat record not yet.
    CollectFixture::write(dir + "/tokensGenerated.jsonl", tokens(now - kSecond, 700, 70));
    fx.pass();
    // The old session is the latest chat so far, but the tokens are held instead of being given to
    // it, since stored events are not moved to another task later.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE event_type = 'TOKEN_USAGE'"), 0);

    // The chat record of a new session arrives: the held tokens go to it,
    // although their file did not change.
    CollectFixture::write(dir + "/chatInteraction.jsonl", chat(now - kSecond + 20, "new", "Next"),
                          true);
    fx.pass();
    // The new chat is dated 20 ms after the tokens, close enough to claim them, so the old session
    // stays at 0.
    EXPECT_EQ(fx.scalar("SELECT input_tokens FROM tasks WHERE id = 'continue:new'"), "700");
    EXPECT_EQ(fx.scalar("SELECT input_tokens FROM tasks WHERE id = 'continue:old'"), "0");
    EXPECT_EQ(fx.status("continue:new"), "ACTIVE");
    // Once the held record is placed, the token file is no longer revisited.
    EXPECT_EQ(fx.pass().files, 0);
}

TEST(ContinueReader, HeldRecordsSurviveAPassAndSettleWhenNoChatCame) {
    TempDir dir;
    const std::string path = dir.path() + "/tokensGenerated.jsonl";
    const Millis at = *parseIso8601("2026-01-05T08:00:00Z");
    // The reader's clock refers to this variable, so the test moves time forward by assigning to
    // it and never sleeps.
    Millis now = at + kSecond;
    auto reader = makeContinueReader(path, [&] { return now; });
    ReaderOutput out;
    // Cuts off the newline that record adds. No error is returned, although the record is not yet
    // turned into an event.
    EXPECT_FALSE(reader->readLine(tokens(at, 10, 1).substr(0, tokens(at, 10, 1).size() - 1), out));
    reader->finish(out);
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(reader->holdsBack());

    // The next pass: a new reader from the saved state, a few seconds later.
    const Json state = Json::parse(reader->save().dump());
    reader = makeContinueReader(path, [&] { return now; });
    // Restored before finish; without it the new reader would know nothing of the held record, as
    // its line is not read again.
    reader->restore(state);
    now = at + 10 * kSecond;
    // Ten seconds after the record no chat can claim it any more, so it is released without any
    // new line being read. At one second it was still held.
    reader->finish(out);
    ASSERT_EQ(out.events.size(), 1u);
    // The day is that of the record, and the id has no tool prefix yet.
    EXPECT_EQ(out.events[0].taskId, "outside-chat-2026-01-05");
    EXPECT_EQ(out.events[0].inputTokens, 10);
    EXPECT_FALSE(reader->holdsBack());
}

TEST(ContinueReader, RecordMappings) {
    TempDir dir;
    const Millis at = *parseIso8601("2024-03-01T10:00:00Z");
    // Each row gives one line and the event types it must yield, in order. Where pointer is set,
    // one payload value is compared as well.
    struct Row {
        const char* name;
        std::string line;
        std::vector<std::string> types;
        std::string pointer; // into the payload of the first event that has it
        Json expected;
    };
    // A refused call still yields TOOL_USAGE, but with a run count of 0 because nothing ran. A
    // failed command becomes TEST_FAIL if it is a test run and COMMAND_FAILED otherwise. File URLs
    // turn into plain paths with their escapes decoded, so a%20b.py becomes "a b.py".
    // Autocompletions are accepted and give no event.
    const std::vector<Row> rows = {
        {"command run",
         tool(at, "run_terminal_command", {{"command", "ls"}}, true, true),
         {"TOOL_USAGE"},
         "/runCommands",
         1},
        {"file read",
         tool(at, "read_file", {{"filepath", "a.py"}}, true, true),
         {"TOOL_USAGE"},
         "/readFiles",
         1},
        {"failed test run",
         tool(at, "run_terminal_command", {{"command", "npm test"}}, true, false, "1 failing"),
         {"TOOL_USAGE", "TEST_FAIL"},
         "/test",
         "npm test"},
        {"failed other tool",
         tool(at, "read_file", {{"filepath", "gone.py"}}, true, false, "ENOENT"),
         {"TOOL_USAGE", "COMMAND_FAILED"},
         "/command",
         R"(read_file {"filepath":"gone.py"})"},
        {"refused command",
         tool(at, "run_terminal_command", {{"command", "rm -rf /"}}, false, false),
         {"TOOL_USAGE", "DIFF_REJECTED"},
         "/runCommands",
         0},
        {"rejected tool call",
         tool(at, "edit_existing_file", {{"filepath", "file:///src/a%20b.py"}}, false, false),
         {"TOOL_USAGE", "DIFF_REJECTED"},
         "/note",
         "edit_existing_file /src/a b.py"},
        {"accepted edit",
         record("editOutcome", at,
                {{"prompt", "Add types"}, {"accepted", true}, {"filepath", "file:///src/m.py"}}),
         {"EDIT"},
         "/file",
         "/src/m.py"},
        {"rejected edit",
         record("editOutcome", at,
                {{"prompt", "Add types"}, {"accepted", false}, {"filepath", "file:///src/m.py"}}),
         {"DIFF_REJECTED"},
         "/note",
         "Add types"},
        {"chat with earlier turns",
         record("chatInteraction", at,
                {{"prompt", "<user>first</user><assistant>ok</assistant><user>second\nmore</user>"},
                 {"sessionId", "s"}}),
         {"SESSION_START", "USER_PROMPT"},
         "/prompt",
         "second\nmore"},
        {"autocompletion", record("autocomplete", at, {{"accepted", true}}), {}, "", nullptr},
        {"generic event",
         Json{{"v", 1},
              {"tool", "CONTINUE"},
              {"taskId", "s"},
              {"type", "EDIT"},
              {"occurredAt", formatIso8601(at)},
              {"payload", {{"file", "/x"}}}}
             .dump(),
         {"EDIT"},
         "/file",
         "/x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderOutput out;
        EXPECT_EQ(readOne(dir, row.line, out), std::nullopt);
        std::vector<std::string> types;
        for (const GenericEvent& event : out.events)
            types.push_back(event.type);
        EXPECT_EQ(types, row.types);
        // An empty pointer marks a row without a payload check; as a JSON pointer it would mean
        // the whole payload.
        if (!row.pointer.empty()) {
            const Json::json_pointer pointer(row.pointer);
            // The value may sit in a later event: for the failed test run, /test is in TEST_FAIL
            // and not in the TOOL_USAGE before it.
            const auto has = std::find_if(out.events.begin(), out.events.end(), [&](const auto& e) {
                return e.payload.contains(pointer);
            });
            // Stops here if no event has the value, because the next line dereferences the
            // iterator.
            ASSERT_NE(has, out.events.end());
            EXPECT_EQ(has->payload.at(pointer), row.expected);
        }
    }
}

TEST(ContinueReader, MalformedLinesAreRefusedWithTheirReasonAndTheRestIsRead) {
    const Millis at = *parseIso8601("2024-03-01T10:00:00Z");
    // The reason is looked for as a substring, so a row may give only the field's name. The
    // replace swaps the 16 characters of "promptTokens":1 for a quoted number, which relies on
    // dump writing no space after the colon. In the last row the prompt alone is 4194304 bytes, so
    // the rest of the record takes it over the limit.
    const struct {
        std::string line;
        std::string reason;
    } rows[] = {
        {"{\"eventName\":", "not valid JSON"},
        {"[1,2]", "expected a JSON object"},
        {R"({"timestamp":"2024-03-01T10:00:00Z"})", "eventName: missing"},
        {R"({"eventName":"toolUsage","timestamp":"yesterday"})", "timestamp"},
        {record("chatInteraction", at, {{"prompt", "hi"}}), "sessionId"},
        {tokens(at, 1, 1).replace(tokens(at, 1, 1).find("\"promptTokens\":1"), 16,
                                  "\"promptTokens\":\"12\""),
         "promptTokens: expected a whole number"},
        {record("tokensGenerated", at, {{"generatedTokens", -3}}), "generatedTokens"},
        {record("toolUsage", at, {{"succeeded", "no"}}), "succeeded: expected true or false"},
        // Refused before it is parsed: a record is held in memory many times its size.
        {chat(at, "s", std::string(4 * 1024 * 1024, 'x')), "record larger than 4194304 bytes"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ReaderOutput out;
        const auto error = readOne(dir, row.line, out);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->reason.find(row.reason), std::string::npos) << error->reason;
        // Checked after finish has run, so a refused record must not have been held back either.
        EXPECT_TRUE(out.events.empty());
    }

    // Through the collector: the bad line is reported with its place, the good ones stored.
    CollectFixture fx;
    fx.env["QUORVANE_CONTINUE_PATHS"] = fx.root() + "/dev";
    CollectFixture::write(fx.root() + "/dev/tokensGenerated.jsonl",
                          tokens(at, 5, 1) + "{oops\n" + tokens(at + kSecond, 7, 2));
    // The bad line lies between two good ones, so the pass has to go on after the error. The
    // records are old, so their events are stored in this same pass.
    EXPECT_EQ(fx.pass().errors, 1);
    // 5 + 7 = 12: both good calls are counted, each once.
    EXPECT_EQ(fx.count("SELECT SUM(input_tokens) FROM api_calls"), 12);
    // Only one file is watched, so the query needs no path. The 2 in the expected text is the
    // line's place in the file.
    const std::string error = fx.scalar("SELECT last_error FROM files");
    EXPECT_NE(error.find("tokensGenerated.jsonl:2: not valid JSON"), std::string::npos) << error;
}

} // namespace
} // namespace quorvane::backend::test
