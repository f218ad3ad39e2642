// libFuzzer target: a transcript line shortened before it is parsed. Checked
// 64 bytes at a time or a byte at a time the cut is the same, and the
// shortened line parses exactly when the whole line does.
#include "collect/claude_line_trim.h"
#include "collect/log_reader.h"

#include <simdjson.h>

#include <cstdint>
#include <string>

namespace {

bool parses(std::string_view line) {
    static simdjson::dom::parser parser;
    const simdjson::padded_string padded(line);
    return parser.parse(padded).error() == simdjson::SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::backend;
    if (size < 2)
        return 0;
    // The first two bytes choose how much of a prompt and an output is kept.
    TrimLimits limits{.minLine = 0, .prompt = data[0] % 16u, .output = data[1] % 16u};
    std::string padded(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t length = padded.size();
    padded.append(kLinePadding, '"');
    const std::string_view line(padded.data(), length);
    std::vector<char> blocks, bytes;
    const auto byBlocks = trimClaudeLine(line, blocks, limits);
    limits.blocks = false;
    const auto byBytes = trimClaudeLine(line, bytes, limits);
    if (byBlocks.has_value() != byBytes.has_value() || (byBlocks && *byBlocks != *byBytes))
        __builtin_trap();
    if (byBlocks && parses(*byBlocks) != parses(line))
        __builtin_trap();
    return 0;
}
