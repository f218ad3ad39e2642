#pragma once

#include "query/scope.h"

#include <nlohmann/json.hpp>

namespace quorvane::backend {

class Connection;

// The dashboard reply for the filter at `now`, from the roll-ups.
nlohmann::ordered_json buildDashboard(Connection& db, const TaskFilter& filter, Millis now);

// The same reply computed straight from tasks, events and calls: the
// reference the roll-ups must agree with, and the answer in a time zone whose
// offset is not a whole number of hours (the roll-ups bucket by UTC hour).
nlohmann::ordered_json buildDashboardDirect(Connection& db, const TaskFilter& filter, Millis now);

// How many tasks the filter selects, from the roll-ups.
std::int64_t countTasks(Connection& db, const TaskFilter& filter);

// Labels of the task-duration buckets, in order.
inline constexpr const char* kDurationBuckets[] = {"<1m",    "1–5m", "5–15m", "15–30m",
                                                   "30–60m", "1–2h", ">2h"};

inline constexpr int kMaxTrendBuckets = 366;

} // namespace quorvane::backend
