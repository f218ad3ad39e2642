#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <string>

namespace quorvane::backend {

class Database;
class EventStore;

// MCP over standard input/output: JSON-RPC 2.0, one message per line.
// Tools: report_event, heartbeat, usage_summary, recent_tasks. Writes
// nothing to its output but protocol messages.
class McpServer {
public:
    McpServer(Database& database, EventStore& events);

    // The reply to one message, none for a notification.
    std::optional<nlohmann::ordered_json> handle(std::string_view line);

    // Serves until the input ends.
    void serve(std::istream& in, std::ostream& out);

private:
    nlohmann::ordered_json callTool(const std::string& name, const nlohmann::ordered_json& args);

    Database& m_database;
    EventStore& m_events;
};

} // namespace quorvane::backend
