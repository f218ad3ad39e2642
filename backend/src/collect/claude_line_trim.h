#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::backend {

// How much of a long text on a transcript line the reader needs. A tool's
// output can run to megabytes and is on the line twice (in the message and
// in the tool's own result), yet the reader takes only its first few
// kilobytes; parsing all of it is most of the work on a large history.
// These limits, and which texts trimClaudeLine cuts, follow what the reader
// reads: a reader that reads more of a cut text must raise them (its tests
// and fuzz target compare it with and without shortening).
struct TrimLimits {
    std::size_t minLine = 64 * 1024; // shorter lines are parsed as they stand
    // Bytes of text kept (at least: escapes are counted as the fewest bytes
    // they stand for). The reader takes up to 64 KB of a prompt, counted
    // from its start, or to decide where it starts, from its first
    // character that is not blank; here the count starts after any spaces
    // and escapes.
    std::size_t prompt = 128 * 1024;
    // Of a tool's output the reader takes 8,000 bytes.
    std::size_t output = 16 * 1024;
    // Cut text is checked 64 bytes at a time where the processor can, else
    // a byte at a time (the tests compare the two).
    bool blocks = true;
};

// The line with the texts the transcript reader reads only the start of, or
// none of, cut short: the message's content and the text and output of its
// blocks, the blocks' thinking, and every text under the tool's own result
// and under an image's source.
// The result is in buffer, followed by padding for the parser. None when the
// line is short or not an object, when nothing is cut, or when a part that
// would be cut is not valid JSON text (a bad escape, a control character,
// invalid UTF-8, no closing quote): the line is then parsed whole, so that it
// is refused exactly as before. The JSON outside the cut parts is copied as it
// stands, so the shortened line parses wherever the whole line does.
// The line must be followed by kLinePadding readable bytes.
std::optional<std::string_view> trimClaudeLine(std::string_view line, std::vector<char>& buffer,
                                               const TrimLimits& limits = {});

} // namespace quorvane::backend
