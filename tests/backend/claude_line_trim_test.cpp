// Long transcript lines are parsed without the texts the reader does not
// need: what is cut, and that a shortened line is refused exactly when the
// whole line is. (The reader's events from them: in the reader's tests.)
#include "collect/claude_line_trim.h"
#include "collect/log_reader.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>

namespace quorvane::backend {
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
        {"the tool's own result as text", R"({"type":"user","toolUseResult":"Error: abcdef"})",
         R"({"type":"user","toolUseResult":""})"},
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

// Characters good and bad at every place around the 64-byte blocks the cut
// text is checked in: the line is shortened exactly when its UTF-8 is valid,
// and checked a block at a time or a byte at a time the cut is the same.
TEST(ClaudeLineTrim, CutTextIsShortenedOnlyWhenItsUtf8IsValid) {
    const struct {
        const char* bytes;
        bool valid;
    } characters[] = {
        {"\xC3\xA9", true},         // two bytes
        {"\xE2\x9C\x93", true},     // three
        {"\xF0\x9F\x98\x80", true}, // four
        {"\xF4\x8F\xBF\xBF", true}, // the last code point
        {"\xC3", false},            // unfinished
        {"\xE2\x9C", false},
        {"\xF0\x9F\x98", false},
        {"\x80", false},         // a continuation alone
        {"\xC3\xA9\xA9", false}, // one too many
        {"\xC0\xAF", false},     // overlong
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF8\x88\x80\x80", false},
        {"\xFF", false},
    };
    TrimLimits bytes = kSmall;
    bytes.blocks = false;
    for (const auto& character : characters) {
        for (std::size_t at = 0; at < 140; ++at) {
            // The output keeps at least its first 3 bytes (here 16, the
            // first 16 bytes being looked at together); the rest is cut.
            for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{70}}) {
                const std::string line =
                    result(std::string(16 + at, 'x') + character.bytes + std::string(after, 'y'));
                const auto byBlocks = trimmed(line);
                SCOPED_TRACE(testing::Message() << line);
                ASSERT_EQ(parses(line), character.valid);
                ASSERT_EQ(byBlocks, trimmed(line, bytes));
                // Bytes that continue a character at the cut are kept with it.
                if (character.valid || at >= 4) {
                    ASSERT_EQ(byBlocks.has_value(), character.valid);
                }
                if (byBlocks) {
                    ASSERT_EQ(parses(*byBlocks), character.valid);
                }
            }
        }
    }
}

} // namespace
} // namespace quorvane::backend
