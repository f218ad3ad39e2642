#pragma once

#include "ingest/generic_event.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::backend {

class Connection;
class Database;
class PriceTable;
class RollupBatch;

// Who recorded the events: the agent of each tool on this host.
struct EventOrigin {
    std::string hostname;
    std::string osUser;
    bool demo = false; // demonstration rows, removable as a whole
};

// What a log says about a task beyond its events: the agent's own title, and
// how its last turn ended (COMPLETED or ABANDONED).
struct TaskNote {
    std::string taskId; // with the tool's prefix
    Millis at = 0;
    std::optional<std::string> title;
    std::optional<std::string> outcome;
    // The folder the task worked in, for a task whose events did not say.
    std::optional<std::string> cwd = std::nullopt;
};

struct ApplyResult {
    std::int64_t inserted = 0;
    std::int64_t duplicates = 0; // already stored (same unique key)
};

// The one path by which events reach the database, for the API, the hooks
// folder and every collector: events, usage, tasks, agents and retry signals.
class EventStore {
public:
    EventStore(Database& database, const PriceTable& prices, EventOrigin origin);

    // All events in one transaction: after a crash either all or none are stored.
    ApplyResult apply(const std::vector<GenericEvent>& events);

    // What the writes of one transaction re-derive per task they touch (retry
    // signals, primary model, roll-ups): done once per task, by finish(),
    // however many batches of events touched it. Call finish() before the
    // commit; a transaction rolled back drops the batch as it is.
    class Batch {
    public:
        explicit Batch(Connection& connection);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        void finish();

    private:
        friend class EventStore;
        Connection& m_db;
        std::unique_ptr<RollupBatch> m_rollups;
        std::set<std::string> m_touched;
        std::set<std::string> m_called; // of those, tasks whose calls changed (model re-picked)
        const std::string* m_lastCalled = nullptr; // in m_called
        std::set<std::string> m_recount; // tasks whose retry signals changed apart from finish()
        std::set<std::string> m_turns;   // re-summed at the end of each applyIn
        std::set<std::string> m_settled; // of those, turns that already show their one call
        struct Rows;
        std::unique_ptr<Rows> m_rows; // task rows moved by the applyIn under way
    };

    // Inside a write transaction the caller holds (a collector adds its file
    // offsets to the same transaction).
    ApplyResult applyIn(Connection& connection, const std::vector<GenericEvent>& events);
    ApplyResult applyIn(Connection& connection, const std::vector<GenericEvent>& events,
                        Batch& batch);

    // Notes on tasks that exist (after their events were applied).
    void noteIn(Connection& connection, const std::vector<TaskNote>& notes);
    void noteIn(Connection& connection, const std::vector<TaskNote>& notes, Batch& batch);

private:
    // True when the call is new.
    bool recordCall(Connection& connection, const GenericEvent& event, const std::string& taskId,
                    int demo, Batch& batch);

    Database& m_database;
    const PriceTable& m_prices;
    EventOrigin m_origin;
};

// What storing the events needs and can be made without the database (the
// payloads' text), made ahead by a thread that is not the writer. Of each
// payload only what storing reads is kept; the events store as they were.
void prepareForStore(std::vector<GenericEvent>& events);

// SQL expression of a task's status for rows of `tasks` aliased `t` at the
// instant `now`: an explicit status set on the task's latest event wins;
// otherwise ACTIVE while an event is at most 30 minutes old and the task is not
// explicitly ended; then ABANDONED when it ended on a failure, else COMPLETED.
std::string taskStatusSql(std::int64_t now);

// The two halves of that status, neither depending on the clock: the status
// the task has once it is not active (`settledStatusSql`), and whether an event
// in the active window makes it ACTIVE (`mayBeActiveSql`, 0 or 1).
std::string settledStatusSql();
std::string mayBeActiveSql();

inline constexpr std::int64_t kActiveWindowMs = 30 * 60 * 1000;
inline constexpr std::int64_t kStaleAfterMs = 10 * 60 * 1000;

} // namespace quorvane::backend
