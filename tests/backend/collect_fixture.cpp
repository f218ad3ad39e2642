/*
 * Runs a collector inside the test process on a temporary directory and reads back what it stored
 * through SQL. The constructor opens the database and the event store; the collector itself is
 * built by the first call to pass() or collector() and then kept, so a second pass starts from
 * what the first one recorded.
 */
#include "collect_fixture.h"

#include "store/data_files.h"

#include <filesystem>
#include <fstream>

namespace quorvane::backend::test {

CollectFixture::CollectFixture() {
    makeDirectories(dataDir() + "/hooks");
    m_database = std::make_unique<Database>(dataDir() + "/quorvane-lite.db");
    m_events =
        std::make_unique<EventStore>(*m_database, m_prices, EventOrigin{"testhost", "dev", false});
}

Collector& CollectFixture::collector() {
    if (!m_collector) {
        m_collector = std::make_unique<Collector>(
            *m_database, *m_events, dataDir(),
            [this](const std::string& name) -> std::optional<std::string> {
                // Answered before env is looked at, so an entry for HOME there has no effect and
                // home lookups stay under the temporary root.
                if (name == "HOME")
                    return root() + "/home";
                const auto it = env.find(name);
                return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
            });
    }
    return *m_collector;
}

PassSummary CollectFixture::pass() {
    return collector().runPass();
}

std::string CollectFixture::scalar(const std::string& sql) {
    return m_database->read([&](Connection& db) {
        Statement query(db.handle(), sql);
        return query.step() ? query.optionalText(0).value_or("") : std::string();
    });
}

std::string CollectFixture::status(const std::string& taskId) {
    return m_database->read([&](Connection& db) {
        Statement query(db.handle(),
                        "SELECT " + taskStatusSql(nowMillis()) + " FROM tasks t WHERE id = ?1");
        query.bind(1, taskId);
        return query.step() ? query.text(0) : std::string();
    });
}

std::vector<std::string> CollectFixture::eventTypes(const std::string& taskId) {
    return m_database->read([&](Connection& db) {
        // The id settles the order of events that share an instant, which keeps the expected lists
        // stable.
        Statement query(
            db.handle(),
            "SELECT event_type FROM events WHERE task_id = ?1 ORDER BY occurred_at, id");
        query.bind(1, taskId);
        std::vector<std::string> types;
        while (query.step())
            types.push_back(query.text(0));
        return types;
    });
}

void CollectFixture::write(const std::string& path, const std::string& text, bool append) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Without append the existing file is truncated and refilled in place, not replaced by a new
    // one. The stream closes on return, so the next pass sees the whole text.
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
    out << text;
}

std::string claudeLine(const Json& fields) {
    Json line = {
        {"isSidechain", false}, {"userType", "external"}, {"cwd", "/nonexistent/src/ledgerly"},
        {"sessionId", "s1"},    {"version", "2.1.120"},   {"gitBranch", "main"}};
    // A field given by the caller replaces the default of the same name; others are added.
    for (const auto& [key, value] : fields.items())
        line[key] = value;
    return line.dump() + "\n";
}

} // namespace quorvane::backend::test
