#pragma once

#include "util/iso_time.h"

#include <limits>
#include <map>
#include <optional>
#include <string>

namespace quorvane::backend {

class Statement;

// The query filters of the dashboard, the task list and the export.
struct TaskFilter {
    std::optional<Millis> from;
    std::optional<std::string> sourceTool;
    std::optional<std::string> agentId;
    std::optional<std::string> model;
};

// Reads from, sourceTool, agentId and model; empty values count as absent.
// A `from` that is not ISO 8601 throws BadRequest.
TaskFilter parseTaskFilter(const std::multimap<std::string, std::string>& params);

// A task set: tasks started in [from, to) matching the filters.
struct Scope {
    Millis from = std::numeric_limits<Millis>::min();
    Millis to = std::numeric_limits<Millis>::max();
    std::optional<std::string> sourceTool;
    std::optional<std::string> agentId;
    std::optional<std::string> model;

    static Scope of(const TaskFilter& filter);
    Scope between(Millis start, Millis end) const; // same filters, other window
};

// Condition on `tasks t` using parameters ?1 to ?5, bound by bindScope.
inline constexpr const char* kScopeWhere =
    "t.started_at >= ?1 AND t.started_at < ?2 AND (?3 IS NULL OR t.source_tool = ?3) AND "
    "(?4 IS NULL OR t.agent_id = ?4) AND (?5 IS NULL OR t.model = ?5)";

void bindScope(Statement& statement, const Scope& scope);

// `WITH T AS (…)`: the scope's tasks with their status `st` at `now`.
std::string scopedTasksCte(Millis now);

} // namespace quorvane::backend
