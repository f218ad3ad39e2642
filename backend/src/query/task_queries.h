#pragma once

#include "query/scope.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quorvane::backend {

class Connection;

inline constexpr int kDefaultPageSize = 80;
inline constexpr int kMaxPageSize = 500;

// {"items": [...], "totalCount": n, "page": p, "size": s}: newest start first.
nlohmann::ordered_json listTasks(Connection& db, const TaskFilter& filter, std::int64_t page,
                                 int size, Millis now);

// The task with its whole timeline in time order; NotFound when unknown.
nlohmann::ordered_json taskDetail(Connection& db, const std::string& id, Millis now);

// Every task of the filter, newest first, as CSV with a header row.
std::string exportTasksCsv(Connection& db, const TaskFilter& filter, Millis now);

// The agents: [{id, name, hostname, …}].
nlohmann::ordered_json listAgents(Connection& db);

} // namespace quorvane::backend
