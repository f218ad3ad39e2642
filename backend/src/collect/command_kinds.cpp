/*
 * Recognises test runs and pulls the exit code and failing test out of command output, by plain
 * text matching with no state kept between calls. For a failed terminal command the Continue
 * reader asks isTestCommand first, then failingTestOf if it was a test run, else exitCodeOf. What
 * does not match gives false, nullopt or an empty string.
 */
#include "collect/command_kinds.h"

#include "util/text.h"

#include <array>
#include <cctype>

namespace quorvane::backend {

namespace {

// Words of a command line, split on blanks and shell separators.
bool containsWords(std::string_view haystack, std::string_view words) {
    std::size_t from = 0;
    while ((from = haystack.find(words, from)) != std::string_view::npos) {
        // A slash may come before the words but not after: "./bin/jest" matches, "jest/setup" does
        // not.
        const bool startOk = from == 0 || std::string_view(" \t;&|(/").find(haystack[from - 1]) !=
                                              std::string_view::npos;
        const std::size_t end = from + words.size();
        const bool endOk = end == haystack.size() || std::string_view(" \t;&|)").find(
                                                         haystack[end]) != std::string_view::npos;
        if (startOk && endOk)
            return true;
        // Moves on only if words is not empty; an empty one could loop here forever.
        from = end;
    }
    return false;
}

} // namespace

bool isTestCommand(std::string_view command) {
    // Lower case, since the command is lowered first. Keep the size equal to the entries: a spare
    // slot would be an empty string.
    static constexpr std::array<std::string_view, 22> kRunners = {
        "pytest",        "py.test",   "jest",         "vitest",       "go test",       "cargo test",
        "ctest",         "npm test",  "npm run test", "yarn test",    "yarn run test", "pnpm test",
        "pnpm run test", "mvn test",  "gradle test",  "gradlew test", "rspec",         "phpunit",
        "dotnet test",   "make test", "make check",   "unittest"};
    const std::string lower = toLower(command);
    for (std::string_view runner : kRunners) {
        if (containsWords(lower, runner))
            return true;
    }
    return false;
}

std::optional<int> exitCodeOf(std::string_view output) {
    if (output.substr(0, 7) == "Error: ")
        output.remove_prefix(7);
    constexpr std::string_view kPrefix = "Exit code ";
    if (output.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    output.remove_prefix(kPrefix.size());
    int code = 0, digits = 0;
    const bool negative = !output.empty() && output[0] == '-';
    if (negative)
        output.remove_prefix(1);
    for (char c : output) {
        // Nine digits at most, so code cannot overflow an int; "127\n" builds 1, 12, 127 and
        // stops.
        if (!std::isdigit(static_cast<unsigned char>(c)) || digits >= 9)
            break;
        code = code * 10 + (c - '0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    return negative ? -code : code;
}

std::string failingTestOf(std::string_view output) {
    // "FAILED " wins wherever it stands; only each marker's first occurrence is tried.
    for (std::string_view marker : {std::string_view("FAILED "), std::string_view("--- FAIL: ")}) {
        const auto at = output.find(marker);
        if (at == std::string_view::npos)
            continue;
        std::string_view rest = output.substr(at + marker.size());
        rest = rest.substr(0, rest.find_first_of(" \n\t"));
        if (!rest.empty())
            return std::string(rest);
    }
    return {};
}

} // namespace quorvane::backend
