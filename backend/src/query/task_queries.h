#pragma once

#include "query/scope.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::backend {

class Connection;

inline constexpr int kDefaultPageSize = 80;
inline constexpr int kMaxPageSize = 500;

// {"items": [...], "totalCount": n, "page": p, "size": s}: newest start first.
nlohmann::ordered_json listTasks(Connection& db, const TaskFilter& filter, std::int64_t page,
                                 int size, Millis now);

// A task detail's timeline holds at most this many events and about this many
// bytes of summaries and payloads (always at least one event).
struct TimelineLimits {
    std::int64_t events = 20000;
    std::size_t bytes = std::size_t{32} << 20;
};

// The task with its timeline in time order, cut at the limits, and
// timelineTotal, the number of all its events; NotFound when unknown.
nlohmann::ordered_json taskDetail(Connection& db, const std::string& id, Millis now,
                                  TimelineLimits limits = {});

// Every task of the filter, newest first, as CSV with a header row.
std::string exportTasksCsv(Connection& db, const TaskFilter& filter, Millis now);

// The agents: [{id, name, hostname, …}].
nlohmann::ordered_json listAgents(Connection& db);

} // namespace quorvane::backend
