#pragma once

#include <string_view>
#include <vector>

namespace quorvane::backend {

// Ordered migrations: entry i brings the schema from version i to i + 1
// (PRAGMA user_version). Append only; never edit a released entry.
const std::vector<std::string_view>& schemaMigrations();

} // namespace quorvane::backend
