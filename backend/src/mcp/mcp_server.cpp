/*
 * Answers JSON-RPC requests read line by line and turns four tool calls into event writes or
 * database queries. serve reads a line and passes it to handle, which parses and checks the
 * message, picks the method and, for tools/call, runs callTool. callTool sends events through
 * decodeGenericEvent to the event store and reads its figures straight from the database. Failures
 * travel as exceptions: an RpcError becomes an error reply with its code, while an event the
 * decoder refuses is an ordinary result marked isError.
 */
#include "mcp/mcp_server.h"

#include "ingest/generic_event.h"
#include "store/database.h"
#include "store/event_store.h"
#include "util/iso_time.h"
#include "util/log.h"
#include "util/tools.h"

#include <istream>
#include <ostream>

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "0.0.0"
#endif

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// Offered to a client whose initialize request names no version as a string; otherwise the
// client's own version is sent back.
constexpr const char* kProtocolVersion = "2025-06-18";
// Error codes reserved by JSON-RPC 2.0; clients tell the failures apart by them, so the numbers
// are fixed.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Thrown anywhere below handle to end a request with a chosen code. It does not derive from
// std::exception, so handle needs its own catch for it.
struct RpcError {
    int code;
    std::string message;
};

Json toolKeys() {
    Json keys = Json::array();
    for (const ToolInfo& tool : kTools)
        keys.push_back(tool.key);
    return keys;
}

// The reply to tools/list. The names here must match the ones callTool compares with. The choices
// for period and the range of limit are checked again in callTool, since a schema does not stop a
// client from sending other values.
Json toolList() {
    return Json::array({
        {{"name", "report_event"},
         {"description", "Record one event of the calling agent's task in the generic event "
                         "schema (v, tool, taskId, type, occurredAt, and optional summary, "
                         "payload, title, status, model, token counts, costUsd, retry, cwd, "
                         "gitBranch)."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"v", {{"type", "integer"}}},
             {"tool", {{"type", "string"}, {"enum", toolKeys()}}},
             {"taskId", {{"type", "string"}}},
             {"type", {{"type", "string"}}},
             {"occurredAt", {{"type", "string"}, {"description", "ISO 8601 with a zone"}}},
             {"summary", {{"type", "string"}}},
             {"payload", {{"type", "object"}}}}},
           {"required", Json::array({"tool", "taskId", "type", "occurredAt"})}}}},
        {{"name", "heartbeat"},
         {"description", "Tell the monitor the calling agent is alive."},
         {"inputSchema",
          {{"type", "object"},
           {"properties", {{"tool", {{"type", "string"}, {"enum", toolKeys()}}}}},
           {"required", Json::array({"tool"})}}}},
        {{"name", "usage_summary"},
         {"description", "Tasks, retries, estimated cost and top models over a period."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"period",
              {{"type", "string"}, {"enum", Json::array({"24h", "7d", "30d", "all"})}}}}}}}},
        {{"name", "recent_tasks"},
         {"description", "The most recently started tasks with their status and retries."},
         {"inputSchema",
          {{"type", "object"},
           {"properties", {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}}}}}},
    });
}

// Wraps a value as a tool result: its JSON is written as text inside one content block. Bytes that
// are not valid UTF-8 are replaced, because dump would otherwise throw on them.
Json textResult(const Json& value, bool isError = false) {
    return Json{
        {"content",
         Json::array({{{"type", "text"},
                       {"text", value.dump(2, ' ', false, Json::error_handler_t::replace)}}})},
        {"isError", isError}};
}

} // namespace

McpServer::McpServer(Database& database, EventStore& events)
    : m_database(database), m_events(events) {}

// Runs one tool and returns its result; args is known to be an object, as handle checks that
// first. A rejected period, limit or tool name throws RpcError, which handle turns into an error
// reply.
Json McpServer::callTool(const std::string& name, const Json& args) {
    if (name == "report_event" || name == "heartbeat") {
        Json value = args;
        if (name == "heartbeat") {
            // A heartbeat is built as a generic event with the server's clock, taking only the
            // tool from the arguments. A missing tool becomes null and is left to
            // decodeGenericEvent to judge.
            value = Json{{"v", 1},
                         {"tool", args.value("tool", Json(nullptr))},
                         {"type", "HEARTBEAT"},
                         {"occurredAt", formatIso8601(nowMillis())}};
        } else if (!value.contains("v")) {
            // The tool's schema does not require v, so a report without it is given 1 before
            // decoding.
            value["v"] = 1;
        }
        DecodedEvent decoded = decodeGenericEvent(value);
        // A refusal is returned as a result with isError set rather than thrown, so the calling
        // agent can read the reason and correct the event.
        if (const auto* refused = std::get_if<EventError>(&decoded))
            return textResult(Json{{"accepted", 0}, {"error", refused->reason}}, true);
        // The store takes a list, here of one event; a duplicate still reports accepted 1 and is
        // told apart by the second member.
        const ApplyResult applied = m_events.apply({std::get<GenericEvent>(decoded)});
        return textResult(Json{{"accepted", 1}, {"duplicate", applied.duplicates > 0}});
    }
    if (name == "usage_summary") {
        const std::string period = args.value("period", std::string("24h"));
        // Stays 0 for "all", which takes in every task started at the epoch or later.
        Millis since = 0;
        const Millis now = nowMillis();
        if (period == "24h")
            since = now - kDay;
        else if (period == "7d")
            since = now - 7 * kDay;
        else if (period == "30d")
            since = now - 30 * kDay;
        else if (period != "all")
            throw RpcError{kInvalidParams, "period: expected 24h, 7d, 30d or all"};
        return textResult(m_database.read([&](Connection& db) {
            // COALESCE turns the NULL that SUM gives over no rows into 0, so an empty period
            // reports zeros.
            Statement totals(db.handle(), "SELECT COUNT(*), COALESCE(SUM(retry_count), 0), "
                                          "COALESCE(SUM(cost_usd), 0) FROM tasks WHERE "
                                          "started_at >= ?1");
            totals.bind(1, since);
            totals.step();
            Json summary = {{"period", period},
                            {"tasks", totals.integer(0)},
                            {"retries", totals.integer(1)},
                            {"estimatedCostUsd", totals.real(2)}};
            // Calls are chosen by the start of their task, not by their own time, so both queries
            // cover the same tasks. Input adds cache reads and both kinds of cache write to the
            // uncached tokens.
            Statement models(db.handle(),
                             "SELECT c.model, COUNT(*), SUM(c.input_tokens + c.cache_read_tokens + "
                             "c.cache_write_5m_tokens + c.cache_write_1h_tokens), "
                             "SUM(c.output_tokens), SUM(c.cost_usd) FROM api_calls c JOIN tasks t "
                             "ON t.id = c.task_id WHERE t.started_at >= ?1 GROUP BY c.model "
                             "ORDER BY SUM(c.cost_usd) DESC, COUNT(*) DESC LIMIT 5");
            models.bind(1, since);
            Json top = Json::array();
            while (models.step())
                top.push_back({{"model", models.text(0)},
                               {"calls", models.integer(1)},
                               {"inputTokens", models.integer(2)},
                               {"outputTokens", models.integer(3)},
                               {"estimatedCostUsd", models.real(4)}});
            summary["topModels"] = std::move(top);
            return summary;
        }));
    }
    if (name == "recent_tasks") {
        // Read as raw JSON so that a string or a fraction such as 2.5 gets the message below; a
        // typed read would cut the fraction or throw another exception.
        const Json limit = args.value("limit", Json(10));
        if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 ||
            limit.get<std::int64_t>() > 100)
            throw RpcError{kInvalidParams, "limit: expected a whole number from 1 to 100"};
        return textResult(m_database.read([&](Connection& db) {
            Statement query(db.handle(), "SELECT t.id, t.title, t.source_tool, " +
                                             taskStatusSql(nowMillis()) +
                                             ", t.retry_count, t.started_at FROM tasks t ORDER "
                                             "BY t.started_at DESC LIMIT ?1");
            query.bind(1, limit.get<std::int64_t>());
            Json tasks = Json::array();
            while (query.step())
                tasks.push_back({{"id", query.text(0)},
                                 {"title", query.optionalText(1) ? Json(*query.optionalText(1))
                                                                 : Json(nullptr)},
                                 {"sourceTool", query.text(2)},
                                 {"status", query.text(3)},
                                 {"retryCount", query.integer(4)},
                                 {"startedAt", formatIso8601(query.integer(5))}});
            return Json{{"tasks", std::move(tasks)}};
        }));
    }
    throw RpcError{kInvalidParams, "unknown tool '" + name + "'"};
}

// id stays outside the try so that the catch blocks can answer with it; until it is read from the
// message, errors carry a null id.
std::optional<Json> McpServer::handle(std::string_view line) {
    Json id = nullptr;
    try {
        Json message;
        try {
            // The inner try keeps bad JSON apart from JSON errors raised later: only the former
            // becomes a parse error, the latter end in the general catch.
            message = parseJsonLimited(line);
        } catch (const Json::exception& error) {
            throw RpcError{kParseError, std::string("parse error: ") + error.what()};
        }
        if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0" ||
            !message.contains("method") || !message["method"].is_string())
            throw RpcError{kInvalidRequest, "expected a JSON-RPC 2.0 request"};
        const bool notification = !message.contains("id");
        if (!notification) {
            id = message["id"];
            if (!id.is_string() && !id.is_number_integer())
                throw RpcError{kInvalidRequest, "id: expected a string or an integer"};
        }
        const std::string method = message["method"].get<std::string>();
        const Json params = message.value("params", Json::object());
        // Returns before any method is looked at, so a tools/call without an id runs nothing.
        if (notification)
            return std::nullopt; // notifications/initialized and the like need no answer

        Json result;
        if (method == "initialize") {
            result = {{"protocolVersion", params.is_object() &&
                                                  params.contains("protocolVersion") &&
                                                  params["protocolVersion"].is_string()
                                              ? params["protocolVersion"]
                                              : Json(kProtocolVersion)},
                      {"capabilities", {{"tools", {{"listChanged", false}}}}},
                      {"serverInfo", {{"name", "quorvane-lite"}, {"version", QUORVANE_VERSION}}}};
        } else if (method == "ping") {
            result = Json::object();
        } else if (method == "tools/list") {
            result = {{"tools", toolList()}};
        } else if (method == "tools/call") {
            if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
                throw RpcError{kInvalidParams, "name: expected the tool's name"};
            const Json args = params.value("arguments", Json::object());
            if (!args.is_object())
                throw RpcError{kInvalidParams, "arguments: expected an object"};
            result = callTool(params["name"].get<std::string>(), args);
        } else {
            throw RpcError{kMethodNotFound, "method not found: " + method};
        }
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    } catch (const RpcError& error) {
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"error", {{"code", error.code}, {"message", error.message}}}};
    } catch (const std::exception& error) {
        logError("mcp", std::string("request failed: ") + error.what());
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"error", {{"code", -32603}, {"message", "internal error"}}}};
    }
}

void McpServer::serve(std::istream& in, std::ostream& out) {
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are skipped; otherwise each would be answered with a parse error.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (const auto reply = handle(line)) {
            // Compact output keeps the reply on one line, since line breaks inside strings are
            // escaped; the flush lets a client waiting on a pipe see it at once.
            out << reply->dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
            out.flush();
        }
    }
}

} // namespace quorvane::backend
