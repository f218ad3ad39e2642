#pragma once

// Roll-ups: what the dashboard sums, kept per UTC hour and day of the tasks'
// start, per tool, agent and primary model, so that its figures read a few
// hundred rows instead of every event. They hold only what does not depend on
// the clock; a task's status is counted as the one it has once inactive, and
// the dashboard corrects for the tasks that are active at the moment it asks.
#include "util/iso_time.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::backend {

class Connection;
class Database;
class Statement;

// What a roll-up's rows are made of: the columns of the task's own row
// (status, sums, repository, start and end), or its events and calls.
enum class RollupPart { All, TaskRows, Events };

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
    std::string source(const std::string& condition, bool perTask,
                       RollupPart part = RollupPart::All) const {
        return parts(condition, perTask, part);
    }
    // The table of the same rows summed over every tool, agent and model
    // (kept by triggers on this one), or null.
    const char* totals = nullptr;
    // The source, or only one part of it ('' when the roll-up has none).
    std::string (*parts)(const std::string& condition, bool perTask, RollupPart part) = nullptr;
};

const std::vector<RollupKind>& rollupKinds();
const RollupKind& rollupKind(std::string_view table);

// Adds (sign 1) or takes out (sign -1) what the tasks matching `condition`
// (SQL on `tasks t`; ?1 is the sign, `bind` binds ?2 onwards) contribute.
void applyRollups(Connection& db, int sign, const std::string& condition,
                  const std::function<void(Statement&)>& bind = {},
                  RollupPart part = RollupPart::All);

// Removes every row that holds nothing.
void dropEmptyRollups(Connection& db);

// What a change of one model call moves in its task's roll-up by that model.
struct RollupCallChange {
    std::int64_t inputTokens = 0, outputTokens = 0, calls = 0;
    double costUsd = 0;
    std::int64_t unpriced = 0, estimated = 0;

    RollupCallChange& operator+=(const RollupCallChange& o) {
        inputTokens += o.inputTokens;
        outputTokens += o.outputTokens;
        calls += o.calls;
        costUsd += o.costUsd;
        unpriced += o.unpriced;
        estimated += o.estimated;
        return *this;
    }
};

// Keeps the roll-ups in step while one write changes tasks. What comes of a
// task's own row is taken out before its first change and added again by
// finish(); what comes of its events and calls is added up as they change and
// written once by finish(), so the task's stored events are not read again
// (unless its start's hour or its primary model moved, which moves them all).
class RollupBatch {
public:
    explicit RollupBatch(Connection& db);
    ~RollupBatch();
    RollupBatch(const RollupBatch&) = delete;
    RollupBatch& operator=(const RollupBatch&) = delete;

    void beforeChange(const std::string& taskId);
    // An event stored (sign 1) or removed (-1); a retry signal set on a stored one.
    void eventChanged(const std::string& taskId, const std::string& type, Millis at, int sign,
                      bool retrySignal);
    void retrySignalSet(const std::string& taskId, Millis at);
    void callChanged(const std::string& taskId, const std::string& callModel,
                     const RollupCallChange& change);
    // The primary model of a task the batch made, when every call it has
    // was made by the batch too (the batch's sums are then its calls' own):
    // the model or none; nullopt when not known that way.
    std::optional<std::optional<std::string>> primaryModelIfAllNew(const std::string& taskId);
    void finish();

private:
    struct Task;
    // Whether every call the task has was made by this batch.
    bool allCallsNew(const std::string& taskId, Task& changed);
    Task& task(const std::string& taskId);

    Connection& m_db;
    std::map<std::string, Task> m_tasks;
    const std::string* m_lastId = nullptr; // the task last changed, in m_tasks
    Task* m_lastTask = nullptr;
    bool m_listed = false; // the connection has its table of a batch's tasks
};

// A database that predates the roll-ups builds them once, in slices of tasks
// (one transaction each, resumed after a crash), logging its progress.
void buildPendingRollups(Database& database, std::int64_t sliceTasks = 5000);

} // namespace quorvane::backend
