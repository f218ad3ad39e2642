#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvane::backend {

// The compact text of a JSON value, byte for byte what
// value.dump(-1, ' ', false, error_handler_t::replace) gives. Texts that are
// valid UTF-8 (all but a few) are copied with only their quotes, backslashes
// and control characters escaped, instead of being decoded a byte at a time;
// the others, and fractional numbers, are written by the library itself.
std::string compactJson(const nlohmann::ordered_json& value);

} // namespace quorvane::backend
