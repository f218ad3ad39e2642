// Compact JSON text made without the library's byte-at-a-time writer: the
// same bytes as the library's compact dump, whatever the texts hold.
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quorvane::backend {
namespace {

using Json = nlohmann::ordered_json;

std::string libraryText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(CompactJson, IsTheLibrarysCompactDump) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    const struct {
        const char* name;
        Json value;
    } cases[] = {
        {"scalars", Json::array({nullptr, true, false, 0, -1, 42})},
        {"64-bit ends", Json::array({std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::uint64_t>::max()})},
        {"fractions", Json::array({0.1, -0.0, 1e300, 2.5, std::nan(""), 1.0})},
        {"empty containers", Json{{"o", Json::object()}, {"a", Json::array()}, {"s", ""}}},
        {"every control character, quotes and backslashes",
         Json{{controls, controls + "\"\\/\x7f" + controls}}},
        {"escapes at every offset of a word",
         Json::array({"a\"bcdefghij", "abcdefg\\hij", "abcdefgh\nij", "abcdefghijklmnop\x01"})},
        {"UTF-8", Json{{"caf\u00e9", "\u2713 \U0001F600 \u00e9t\u00e9"}}},
        {"invalid UTF-8",
         Json::array({"\xC3", "a\xC3(b", "\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF",
                      "ok \xE2\x82 then \"quoted\""})},
        {"nested, in member order",
         Json{{"z", 1}, {"a", Json::array({Json{{"y", "x\n"}}, Json::array({1, "2"})})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compactJson(c.value), libraryText(c.value));
    }
}

// Random bytes, mostly text with the bytes that need care mixed in.
TEST(CompactJson, RandomTextsAreWrittenAsTheLibraryWritesThem) {
    const std::string pieces[] = {
        "a",      "bcdefgh", "\"",         "\\",   "\n",   "\x01",         "\x1f",     "\x7f",
        "\u00e9", "\u2713",  "\U0001F600", "\xC3", "\x80", "\xED\xA0\x80", "\xF0\x9F", " "};
    std::mt19937 random(23);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const int count = static_cast<int>(random() % 30);
        for (int n = 0; n < count; ++n)
            text += pieces[random() % std::size(pieces)];
        const Json value = {{text, text}, {"list", Json::array({text, i})}};
        ASSERT_EQ(compactJson(value), libraryText(value)) << i;
    }
}

} // namespace
} // namespace quorvane::backend
