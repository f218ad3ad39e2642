#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::backend {

bool isValidUtf8(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// At most maxChars code points of valid UTF-8 text, cut on a code point boundary.
std::string truncateUtf8(std::string_view text, std::size_t maxChars);

// The first non-blank line with surrounding white space removed.
std::string firstLine(std::string_view text);

std::string trim(std::string_view text);
std::string toLower(std::string_view text);

// One CSV cell: a cell that a spreadsheet would run as a formula gets a
// leading apostrophe, then RFC 4180 quoting when the cell needs it.
std::string csvCell(std::string_view text);

std::string base64UrlUnpadded(const unsigned char* data, std::size_t size);
std::string sha256Hex(std::string_view data);

// A whole decimal number with an optional minus sign and nothing else (no
// blanks, no plus sign); none when the text is anything else or out of range.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
int hexValue(char c);

// Shortest decimal text that reads back to the same double.
std::string formatReal(double value);

// Constant-time comparison of two secrets of any length.
bool secretsEqual(std::string_view a, std::string_view b);

} // namespace quorvane::backend
