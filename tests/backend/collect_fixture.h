#pragma once

// An in-process collector over a real SQLite file and real watched files.
#include "collect/collector.h"
#include "pricing/prices.h"
#include "store/database.h"
#include "store/event_store.h"

#include "backend_process.h"

#include <map>
#include <memory>
#include <string>

namespace quorvane::backend::test {

class CollectFixture {
public:
    CollectFixture();

    // Watch paths per tool variable (QUORVANE_CLAUDE_PATHS, …); others unset.
    std::map<std::string, std::string> env;
    const std::string& root() const { return m_dir.path(); }
    std::string dataDir() const { return m_dir.path() + "/data"; }

    PassSummary pass();
    Collector& collector();

    // Text of the first column of the first row (empty when none or NULL).
    std::string scalar(const std::string& sql);
    std::int64_t count(const std::string& sql) { return std::stoll("0" + scalar(sql)); }
    // The task's status as the API would give it now.
    std::string status(const std::string& taskId);
    // The task's events as "TYPE" in time order.
    std::vector<std::string> eventTypes(const std::string& taskId);

    static void write(const std::string& path, const std::string& text, bool append = false);

    Database& database() { return *m_database; }
    EventStore& events() { return *m_events; }

private:
    TempDir m_dir;
    std::unique_ptr<Database> m_database;
    PriceTable m_prices;
    std::unique_ptr<EventStore> m_events;
    std::unique_ptr<Collector> m_collector;
};

// A Claude Code transcript line.
std::string claudeLine(const Json& fields);

} // namespace quorvane::backend::test
