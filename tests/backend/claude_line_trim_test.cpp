// Long transcript lines are parsed without the texts the reader does not
// need: what is cut, that a shortened line is refused exactly when the whole
// line is, and that the reader gives the same events either way.
#include "collect_fixture.h"

#include "collect/claude_line_trim.h"
#include "collect/claude_reader.h"
#include "util/iso_time.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>

namespace quorvane::backend::test {
namespace {

// Small limits show the cuts on short lines: a prompt keeps 4 bytes, an
// output 3.
constexpr TrimLimits kSmall{.minLine = 0, .prompt = 4, .output = 3};

// The line as the collector hands it over, followed by padding.
std::optional<std::string> trimmed(const std::string& line, const TrimLimits& limits = kSmall) {
    const std::string padded = line + std::string(kLinePadding, '}');
    std::vector<char> buffer;
    const auto result =
        trimClaudeLine(std::string_view(padded).substr(0, line.size()), buffer, limits);
    return result ? std::optional<std::string>(*result) : std::nullopt;
}

bool parses(const std::string& line) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(line);
    return parser.parse(padded).error() == simdjson::SUCCESS;
}

std::string result(const std::string& content) {
    return R"({"message":{"content":[{"type":"tool_result","content":")" + content + R"("}]}})";
}

TEST(ClaudeLineTrim, CutsOnlyTheTextsTheReaderReadsTheStartOfOrNothingOf) {
    const struct {
        const char* name;
        std::string line;
        std::optional<std::string> cut; // none: the line is parsed as it stands
    } cases[] = {
        {"a prompt, after its blanks", R"({"type":"user","message":{"content":" \n hello"}})",
         R"({"type":"user","message":{"content":" \n hell"}})"},
        {"texts and outputs of blocks",
         R"({"message":{"content":[{"type":"text","text":"abcdefgh"},)"
         R"({"type":"tool_result","content":"abcdefgh"},)"
         R"({"type":"tool_result","content":[{"type":"text","text":"abcdefgh"}]}]}})",
         R"({"message":{"content":[{"type":"text","text":"abcd"},)"
         R"({"type":"tool_result","content":"abc"},)"
         R"({"type":"tool_result","content":[{"type":"text","text":"abc"}]}]}})"},
        {"thinking", R"({"message":{"content":[{"type":"thinking","thinking":"abcdefgh"}]}})",
         R"({"message":{"content":[{"type":"thinking","thinking":""}]}})"},
        {"every text under the tool's own result",
         R"({"toolUseResult":{"stdout":"abcdef","lines":["xyz",{"a":"b"}],"n":1},"type":"user"})",
         R"({"toolUseResult":{"stdout":"","lines":["",{"a":""}],"n":1},"type":"user"})"},
        {"images, in a prompt and in a tool's output",
         R"({"message":{"content":[{"type":"image","source":{"type":"base64","data":"abcdef"}},)"
         R"({"type":"tool_result","content":[{"type":"image","source":{"data":"abcdef"}}]}]}})",
         R"({"message":{"content":[{"type":"image","source":{"type":"","data":""}},)"
         R"({"type":"tool_result","content":[{"type":"image","source":{"data":""}}]}]}})"},
        {"escapes count as the bytes they stand for", result(R"(\n\"\\abc)"), result(R"(\n\"\\)")},
        {"a surrogate pair stays whole", result(R"(\ud83d\ude00abc)"), result(R"(\ud83d\ude00)")},
        {"a character stays whole", result("\u00e9\u00e9\u00e9"), result("\u00e9\u00e9")},
        {"ids, titles, names and a sub-agent's brief",
         R"({"summary":"abcdefgh","message":{"id":"abcdefgh","content":[{"type":"tool_use",)"
         R"("name":"abcdefgh","input":{"description":"abcdefgh"}}]}})",
         std::nullopt},
        {"a key written with an escape", R"({"message":{"cont\u0065nt":"abcdefgh"}})",
         std::nullopt},
        {"short texts", result("abc"), std::nullopt},
        {"not an object", R"(["abcdefgh"])", std::nullopt},
        // What would be cut is not text the parser takes: the whole line is
        // parsed, and refused as it always was.
        {"a bad escape", result(R"(abcde\qf)"), std::nullopt},
        {"a control character", result("abcde\x01"), std::nullopt},
        {"invalid UTF-8", result("abcde\xC3\x28"), std::nullopt},
        {"a lone first half of a pair", result(R"(abcde\ud83dxy)"), std::nullopt},
        {"a lone second half of a pair", result(R"(abcde\ude00)"), std::nullopt},
        {"no closing quote", R"({"message":{"content":[{"type":"tool_result","content":"abcdefgh)",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool blocks : {true, false}) {
            TrimLimits limits = kSmall;
            limits.blocks = blocks;
            EXPECT_EQ(trimmed(c.line, limits), c.cut);
        }
    }
    EXPECT_EQ(trimmed(result("abcdefgh"), TrimLimits{.minLine = 100}), std::nullopt);
}

// Texts made of escapes (good and bad), quotes, control characters and
// partial characters, long enough for several 64-byte blocks: checked a block
// at a time or a byte at a time the cut is the same, and a shortened line
// parses exactly when the whole line does.
TEST(ClaudeLineTrim, AShortenedLineIsRefusedExactlyWhenTheWholeLineIs) {
    const std::string pieces[] = {"a",       "\u00e9",
                                  "\u2713",  "\\n",
                                  "\\\"",    "\\\\",
                                  "\\u0041", "\\ud83d",
                                  "\\ude00", "\\ud83d\\ude00",
                                  "\\q",     "\\",
                                  "\"",      "\x01",
                                  "\xC3",    "\x28",
                                  "\\u12",   std::string(40, 'b'),
                                  "\\/"};
    std::mt19937 random(17);
    int shortened = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int count = static_cast<int>(random() % 40);
        for (int n = 0; n < count; ++n)
            text += pieces[random() % std::size(pieces)];
        const std::string line = R"({"type":"user","toolUseResult":{"stdout":")" + text +
                                 R"("},"message":{"content":[{"type":"tool_result","content":")" +
                                 text + "\"}]}}";
        const auto blocks = trimmed(line);
        TrimLimits bytes = kSmall;
        bytes.blocks = false;
        ASSERT_EQ(blocks, trimmed(line, bytes)) << line;
        if (!blocks)
            continue;
        ++shortened;
        const bool whole = parses(line);
        ASSERT_EQ(parses(*blocks), whole) << line;
        refused += whole ? 0 : 1;
    }
    // Both kinds came up often enough to mean something.
    EXPECT_GT(shortened, 1000);
    EXPECT_GT(refused, 100);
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

std::string at(int second) {
    return formatIso8601(*parseIso8601("2024-03-01T10:00:00Z") + second * 1000LL);
}

// Long texts in every place the reader looks, and in places it does not:
// with the lines shortened or not the reader gives the same events, notes
// and errors.
TEST(ClaudeLineTrim, TheReaderGivesTheSameFromShortenedLines) {
    std::string output = "Exit code 2\nFAILED tests/test_app.py::test_total - assert 3 == 4\n";
    while (output.size() < 300000)
        output += "line with \"quotes\", a tab\t, caf\u00e9 \u2713 and \\ backslashes\n";
    const std::string blanks(150000, ' ');
    const std::string spread = std::string(70000, '\n') + "hello after blanks";
    const auto user = [](int second, const std::string& uuid, const Json& content,
                         Json extra = Json::object()) {
        Json fields = {{"type", "user"},
                       {"uuid", uuid},
                       {"timestamp", at(second)},
                       {"message", {{"role", "user"}, {"content", content}}}};
        fields.update(extra);
        return claudeLine(fields);
    };
    const auto assistant = [](int second, const std::string& uuid, const Json& content,
                              Json extra = Json::object()) {
        Json fields = {{"type", "assistant"},
                       {"uuid", uuid},
                       {"timestamp", at(second)},
                       {"requestId", "req_" + uuid},
                       {"message",
                        {{"id", "msg_" + uuid},
                         {"model", "claude-sonnet-4-5-20250929"},
                         {"content", content},
                         {"stop_reason", "tool_use"},
                         {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}};
        fields.update(extra);
        return claudeLine(fields);
    };
    const auto tool = [](const std::string& id, const std::string& name, const Json& input) {
        return Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}});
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
        assistant(4, "a1",
                  Json::array({{{"type", "thinking"}, {"thinking", output}},
                               {{"type", "text"}, {"text", output}}})),
        assistant(5, "a2", tool("t1", "Bash", {{"command", "pytest -x " + output.substr(0, 900)}})),
        failed(6, "t1", output),
        assistant(
            7, "a3",
            tool("t2", "Edit",
                 {{"file_path", "/src/app.py"}, {"old_string", output}, {"new_string", output}})),
        failed(8, "t2", Json::array({{{"type", "text"}, {"text", output}}})),
        assistant(9, "a4", tool("t3", "Task", {{"description", output}, {"prompt", output}})),
        assistant(10, "a5", Json::array({{{"type", "text"}, {"text", output}}}),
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

} // namespace
} // namespace quorvane::backend::test
