#pragma once

// Roll-ups: what the dashboard sums, kept per UTC hour and day of the tasks'
// start, per tool, agent and primary model, so that its figures read a few
// hundred rows instead of every event. They hold only what does not depend on
// the clock; a task's status is counted as the one it has once inactive, and
// the dashboard corrects for the tasks that are active at the moment it asks.
#include "util/iso_time.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::backend {

class Connection;
class Database;
class Statement;

// The spans of the buckets, in `span` and as the step of `bucket`.
inline constexpr Millis kRollupSpans[] = {kHour, kDay};

// One roll-up table.
struct RollupKind {
    const char* table;
    const char* key; // the key column beyond span, bucket, tool, agent and model, or null
    std::vector<const char*> sums;
    // A row that holds nothing (removed after a task is taken out).
    const char* empty;
    // SELECT of the per-task rows: `at` (the task's start), source_tool,
    // agent_id, model ('' for none), the key column and the sums, for the
    // tasks `t` that match `condition`. Without `perTask` the rows of events
    // and calls are summed by the key column over all those tasks (cheaper
    // to read; the task's columns are then those of any one of them).
    std::string (*source)(const std::string& condition, bool perTask);
    // The table of the same rows summed over every tool, agent and model
    // (kept by triggers on this one), or null.
    const char* totals = nullptr;
};

const std::vector<RollupKind>& rollupKinds();
const RollupKind& rollupKind(std::string_view table);

// Adds (sign 1) or takes out (sign -1) what the tasks matching `condition`
// (SQL on `tasks t`; ?1 is the sign, `bind` binds ?2 onwards) contribute.
void applyRollups(Connection& db, int sign, const std::string& condition,
                  const std::function<void(Statement&)>& bind = {});

// Removes every row that holds nothing.
void dropEmptyRollups(Connection& db);

// Keeps the roll-ups in step while one write changes tasks: a task's old
// contribution is taken out before its first change, and its new one added
// by finish() once every change is made.
class RollupBatch {
public:
    explicit RollupBatch(Connection& db) : m_db(db) {}
    void beforeChange(const std::string& taskId);
    void finish();

private:
    Connection& m_db;
    std::set<std::string> m_tasks;
    bool m_listed = false; // the connection has its table of a batch's tasks
};

// A database that predates the roll-ups builds them once, in slices of tasks
// (one transaction each, resumed after a crash), logging its progress.
void buildPendingRollups(Database& database, std::int64_t sliceTasks = 5000);

} // namespace quorvane::backend
