/*
 * Serves the JSON API through libmicrohttpd, from a table of regex routes, with limits on time,
 * body size and connections. The library calls onRequest repeatedly for one request: the first
 * call picks the route or refuses, later calls collect the body, and the last one runs the handler
 * and queues the reply. The constructor fills the routes, which then stay unchanged while worker
 * threads read them without a lock. The registry of connections is shared, under the mutex,
 * between those threads and the loop in run, which cuts late connections until stop is called and
 * then drains what is in flight.
 */
#include "http/api_server.h"

#include "collect/collector.h"

#include "ingest/generic_event.h"
#include "query/dashboard.h"
#include "query/task_queries.h"
#include "store/database.h"
#include "store/event_store.h"
#include "store/settings_store.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/tools.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kJsonType = "application/json; charset=utf-8";
// Counted after parsing, so the byte limit on the body applies first.
constexpr std::size_t kMaxEventsPerRequest = 100000;
// Four bodies of this size fill the limit on all buffered bodies below.
constexpr std::size_t kMaxEventsBodyBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxSettingsBodyBytes = 1024 * 1024;
// All bodies being received at once, over every connection.
constexpr std::size_t kMaxBufferedBodyBytes = 64 * 1024 * 1024;

// The request line and headers live in the connection's memory pool: this
// bounds their size and, with it, their count.
constexpr std::size_t kConnectionMemoryBytes = 32 * 1024;
// Handlers run on these threads, so a slow one holds up the other connections that its thread
// serves.
constexpr unsigned kWorkerThreads = 4;
constexpr unsigned kMaxConnections = 256;
// Half of the total, so one address cannot take up every connection.
constexpr unsigned kMaxConnectionsPerPeer = 128;
// Connections that are between requests or still sending one. Past this
// many the oldest is closed, so idle and slow clients never keep out a new one.
constexpr std::size_t kMaxWaitingConnections = 32;
// A whole request (head and body) must arrive within this time, however it trickles in.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// The library's own limit on inactivity. Waiting connections meet the shorter request deadline
// first, so this one matters mainly for a client that stops reading its reply.
constexpr unsigned kIdleTimeoutSeconds = 10;
// A late connection is cut about this long after its deadline at the latest.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);
// How long requests in flight may take to finish after stop before the library is shut down.
constexpr auto kDrainDeadline = std::chrono::milliseconds(1500);

struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    // Holds iterators into path, so path must not change, and the Request must not be copied or
    // moved, between matching and the last use of the captures.
    std::smatch matches;

    bool hasParam(const char* key) const { return params.count(key) > 0; }
    // A missing parameter and an empty one both give an empty string; use hasParam to tell them
    // apart.
    std::string param(const char* key) const {
        const auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    }
    std::string header(const std::string& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Response {
    int status = 200;
    std::string body;
    std::string contentType = kJsonType;
    std::vector<std::pair<std::string, std::string>> headers;

    void setHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    void setContent(std::string text, std::string type) {
        body = std::move(text);
        contentType = std::move(type);
    }
};

struct Route {
    std::string method;
    std::regex pattern;
    bool authenticated;
    // Zero means that the route accepts no body: any declared length above 0 is refused with 413.
    std::size_t maxBodyBytes;
    std::function<void(Request&, Response&)> body;
};

void sendJson(Response& res, const Json& body, int status = 200) {
    res.status = status;
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would make dump throw.
    res.setContent(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

void sendError(Response& res, int status, const std::string& message) {
    sendJson(res, Json{{"error", message}}, status);
}

const std::multimap<std::string, std::string>& paramsOf(const Request& req) {
    return req.params;
}

// A query value that must be a whole number within [min, max].
std::int64_t integerParam(const Request& req, const char* key, std::int64_t fallback,
                          std::int64_t min, std::int64_t max, const char* rule) {
    // An empty value counts as missing, so "page=" gives the fallback.
    if (!req.hasParam(key) || req.param(key).empty())
        return fallback;
    const std::string text = req.param(key);
    const auto value = parseWholeNumber(text);
    // The message names the parameter and quotes the value: "page=-1" gives "page: '-1' must be a
    // whole number of at least 0", which the wrapper made by add answers with 400.
    if (!value || *value < min || *value > max)
        throw BadRequest(std::string(key) + ": '" + text + "' " + rule);
    return *value;
}

nlohmann::json parseBody(const Request& req) {
    try {
        return nlohmann::json(parseJsonLimited(req.body));
    } catch (const nlohmann::json::exception& error) {
        // Translated here because a JSON exception that reached dispatch would be answered as an
        // internal error, 500.
        throw BadRequest(std::string("body is not valid JSON: ") + error.what());
    }
}

std::string urlHost(const std::string& host) {
    // An IPv6 address contains colons and needs brackets before a port can follow: "::1" becomes
    // "[::1]".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isLoopbackHost(const std::string& host) {
    // Judged from the text alone, without a name lookup; the IPv6 form is expected without
    // brackets.
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// Each tool's collector: whether it reads anything, how, and what went wrong last.
Json toolCollectorsJson(const CollectorStatus& status) {
    const auto instant = [](const std::optional<Millis>& at) {
        return at ? Json(formatIso8601(*at)) : Json(nullptr);
    };
    Json tools = Json::array();
    for (const ToolCollectorStatus& entry : status.tools) {
        // The key may be unknown to the tool table; the name below then falls back to the key
        // itself.
        const ToolInfo* tool = findTool(entry.key);
        // Windsurf encrypts its transcripts: only its hooks' output can be read.
        const bool hooksOnly = entry.key == "WINDSURF";
        // The order of the tests decides: a stopped collector reports "stopped" whatever the
        // tool's own flags say. When running, a tool that is configured but not enabled is "not
        // found", and one that is neither has "no paths".
        const char* state = !status.running    ? "stopped"
                            : hooksOnly        ? "hooks only"
                            : entry.enabled    ? "watching"
                            : entry.configured ? "not found"
                                               : "no paths";
        tools.push_back({{"key", entry.key},
                         {"name", tool ? std::string(tool->displayName) : entry.key},
                         {"enabled", entry.enabled},
                         {"state", state},
                         {"paths", entry.paths},
                         {"files", entry.files},
                         {"errors", entry.errors},
                         {"lastError", entry.lastError ? Json(*entry.lastError) : Json(nullptr)},
                         {"lastErrorAt", instant(entry.lastErrorAt)},
                         {"note", hooksOnly ? Json("hooks only (its transcripts are encrypted)")
                                            : Json(nullptr)}});
    }
    return tools;
}

// What one connection is doing, for the deadline and the limit on waiting
// connections. Owned by the server's registry from connect to close.
struct ConnectionState {
    // Stays -1 when the library gives no descriptor; cut then only sets the flag.
    int fd = -1;
    // When the current phase began: set on connect and again at each change made by setWaiting.
    Clock::time_point since;
    bool waiting = true; // no request, or one that has not fully arrived
    bool cut = false;    // shut down by us; the library closes it next
};

// What one request accumulates between the library's calls.
struct RequestState {
    // Points into Impl::routes, so that vector must not grow or shrink while requests are being
    // handled.
    const Route* route = nullptr;
    Response refusal; // answered before the body, when set
    bool refused = false;
    std::string body;
    bool tooLarge = false;
};

} // namespace

// Holds all the server's state and the library's callbacks, which receive a pointer to it as cls.
// It has to outlive the daemon, and its address must not change, since the route handlers capture
// it too.
struct ApiServer::Impl {
    explicit Impl(ApiContext ctx) : context(std::move(ctx)) {}

    ApiContext context;
    std::vector<Route> routes;
    std::set<std::string> allowedHosts; // lower case, with the port
    // Set by bindSocket and reset to -1 once run has closed the socket, so that the destructor
    // does not close it a second time.
    int listenFd = -1;
    MHD_Daemon* daemon = nullptr;

    // Guards connections, the changing fields of each ConnectionState, and stopRequested.
    std::mutex mutex;
    std::condition_variable wake;
    // Not reset after a run, so a stop that comes before run makes it start the daemon and then
    // shut down straight away.
    bool stopRequested = false;
    std::atomic<bool> running{false};
    std::set<ConnectionState*> connections;
    // Counted from the arrival of a request's head until onCompleted, so it includes requests
    // whose body is still coming in.
    std::atomic<int> requestsInFlight{0};
    std::atomic<std::size_t> bufferedBodyBytes{0};

    bool authorized(const Request& req) const {
        const std::string header = req.header("authorization");
        constexpr std::string_view scheme = "Bearer ";
        // "Bearer " with nothing after it is rejected here, so an empty token never gets as far as
        // the comparison. The scheme must be written in exactly this case.
        if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
            return false;
        return secretsEqual(std::string_view(header).substr(scheme.size()), context.adminToken);
    }

    // Bound to loopback, only the loopback names with our port may reach us,
    // and no browser page of another site (DNS rebinding, cross-site requests).
    std::optional<std::string> refusedOrigin(const Request& req) const {
        // The set is empty when the server is bound to something other than loopback; the checks
        // on host and origin then do not apply.
        if (allowedHosts.empty())
            return std::nullopt;
        const auto host = req.headers.find("host");
        // The port is part of the comparison. A request without a Host header passes this test.
        if (host != req.headers.end() && !allowedHosts.count(toLower(host->second)))
            return "host not allowed";
        const auto origin = req.headers.find("origin");
        if (origin != req.headers.end()) {
            const std::string value = toLower(origin->second);
            constexpr std::string_view scheme = "http://";
            if (value.rfind(scheme, 0) != 0 || !allowedHosts.count(value.substr(scheme.size())))
                return "cross-site request refused";
        }
        if (toLower(req.header("sec-fetch-site")) == "cross-site")
            return "cross-site request refused";
        return std::nullopt;
    }

    // Hosts, unknown paths, wrong methods and missing authentication are
    // answered before any body is read.
    const Route* preRoute(Request& req, Response& res) const {
        // The order of the checks sets which answer wins: 403 for the host or origin, then 404,
        // 405 and last 401. An unknown path therefore gets 404 even without a token.
        if (const auto refusal = refusedOrigin(req)) {
            sendError(res, 403, *refusal);
            return nullptr;
        }
        std::string allowed;
        const Route* match = nullptr;
        // HEAD runs the GET handler; the library sends the headers and leaves out the body.
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        // The first route that fits both path and method wins, but the loop goes on to collect the
        // methods for the Allow header. A POST to the budget path passes both of its routes and
        // ends with "GET, PUT".
        for (const Route& route : routes) {
            std::smatch matches;
            if (!std::regex_match(req.path, matches, route.pattern))
                continue;
            if (route.method == method && !match) {
                match = &route;
                req.matches = std::move(matches);
            }
            allowed += (allowed.empty() ? "" : ", ") + route.method;
        }
        if (allowed.empty()) {
            sendError(res, 404, "not found");
            return nullptr;
        }
        if (!match) {
            res.setHeader("Allow", allowed);
            sendError(res, 405, "method " + req.method + " not allowed");
            return nullptr;
        }
        if (match->authenticated && !authorized(req)) {
            res.setHeader("WWW-Authenticate", "Bearer");
            sendError(res, 401, "unauthorized");
            return nullptr;
        }
        return match;
    }

    using Body = std::function<void(Request&, Response&)>;

    void add(const std::string& method, const std::string& pattern, bool authenticated, Body body,
             std::size_t maxBodyBytes = 0) {
        // Each handler is wrapped so that BadRequest becomes 400 and NotFound becomes 404, with
        // the exception's text in the reply. Other exceptions pass through to dispatch.
        routes.push_back({method, std::regex(pattern), authenticated, maxBodyBytes,
                          [body = std::move(body)](Request& req, Response& res) {
                              try {
                                  body(req, res);
                              } catch (const BadRequest& error) {
                                  sendError(res, 400, error.what());
                              } catch (const NotFound& error) {
                                  sendError(res, 404, error.what());
                              }
                          }});
    }

    void dispatch(const Route& route, Request& req, Response& res) {
        // No exception may leave this method: its caller is a callback run by a C library, which
        // cannot unwind one.
        try {
            route.body(req, res);
        } catch (const std::exception& error) {
            logError("http", req.method + " " + req.path + " failed: " + error.what());
            // Starts over with an empty response, so headers that the handler had already set do
            // not go out with the error. The details go to the log only.
            res = Response{};
            sendError(res, 500, "internal error");
        } catch (...) {
            logError("http", req.method + " " + req.path + " failed");
            res = Response{};
            sendError(res, 500, "internal error");
        }
    }

    void setUp() {
        if (isLoopbackHost(context.host)) {
            const std::string port = ":" + std::to_string(context.port);
            for (const std::string& name : {std::string("localhost"), std::string("127.0.0.1"),
                                            std::string("[::1]"), toLower(urlHost(context.host))}) {
                allowedHosts.insert(name + port);
                // Browsers leave the default port out of Host and Origin, so on port 80 the bare
                // names must match too.
                if (context.port == 80)
                    allowedHosts.insert(name);
            }
        }

        // Answers without a token, though the host and origin checks in preRoute still apply.
        add("GET", "/api/v1/health", false, [this](const auto&, auto& res) {
            sendJson(res, Json{{"status", "ok"},
                               {"service", "quorvane-lite"},
                               {"collectors", context.collector != nullptr}});
        });
        add("GET", "/api/v1/dashboard", true, [this](const auto& req, auto& res) {
            // Parsed before the database is used, so a filter that is rejected costs no read.
            const TaskFilter filter = parseTaskFilter(paramsOf(req));
            sendJson(res, context.database.read([&](Connection& db) {
                return buildDashboard(db, filter, nowMillis());
            }));
        });
        add("GET", "/api/v1/tasks", true, [this](const auto& req, auto& res) {
            const TaskFilter filter = parseTaskFilter(paramsOf(req));
            // Pages count from 0.
            const auto page =
                integerParam(req, "page", 0, 0, std::numeric_limits<std::int32_t>::max(),
                             "must be a whole number of at least 0");
            const auto size = integerParam(req, "size", kDefaultPageSize, 1, kMaxPageSize,
                                           "must be a whole number from 1 to 500");
            sendJson(res, context.database.read([&](Connection& db) {
                return listTasks(db, filter, page, static_cast<int>(size), nowMillis());
            }));
        });
        // Must be registered before the route for a single task, whose pattern also matches this
        // path; the first match wins, and "export.csv" would otherwise be looked up as a task id.
        add("GET", "/api/v1/tasks/export.csv", true, [this](const auto& req, auto& res) {
            const TaskFilter filter = parseTaskFilter(paramsOf(req));
            // The whole export is built in memory before the reply starts.
            std::string csv = context.database.read(
                [&](Connection& db) { return exportTasksCsv(db, filter, nowMillis()); });
            res.setHeader("Content-Disposition", "attachment; filename=\"tasks.csv\"");
            res.setContent(std::move(csv), "text/csv; charset=utf-8");
        });
        add("GET", "/api/v1/tasks/(.+)", true, [this](const auto& req, auto& res) {
            // The capture takes slashes as well, so an id that contains one arrives whole.
            const std::string id = req.matches[1].str();
            sendJson(res, context.database.read(
                              [&](Connection& db) { return taskDetail(db, id, nowMillis()); }));
        });
        add("GET", "/api/v1/agents", true, [this](const auto&, auto& res) {
            sendJson(res, context.database.read([](Connection& db) { return listAgents(db); }));
        });
        add("GET", "/api/v1/collectors", true, [this](const auto&, auto& res) {
            // Without a collector, a default status is reported, so the reply keeps the same keys.
            const CollectorStatus status =
                context.collector ? context.collector->status() : CollectorStatus{};
            const auto instant = [](const std::optional<Millis>& at) {
                return at ? Json(formatIso8601(*at)) : Json(nullptr);
            };
            sendJson(res,
                     Json{{"running", status.running},
                          {"enabled", status.enabled},
                          {"collectors", status.collectors},
                          {"agentId", nullptr},
                          {"lastPollAt", instant(status.lastPollAt)},
                          {"lastFlushAt", instant(status.lastFlushAt)},
                          {"lastError", status.lastError ? Json(*status.lastError) : Json(nullptr)},
                          {"tools", toolCollectorsJson(status)}});
        });
        add("GET", "/api/v1/collectors/config", true, [this](const auto&, auto& res) {
            sendJson(res,
                     context.database.read([](Connection& db) { return loadCollectorConfig(db); }));
        });
        add(
            "PUT", "/api/v1/collectors/config", true,
            [this](const auto& req, auto& res) {
                // Parsed before the write begins, so malformed JSON never gets as far as the
                // database.
                const nlohmann::json body = parseBody(req);
                // Storing and loading share one write callback, so the reply shows the
                // configuration as read back from the database, not the body as it was sent.
                sendJson(res, context.database.write([&](Connection& db) {
                    storeCollectorConfig(db, body);
                    return loadCollectorConfig(db);
                }));
            },
            kMaxSettingsBodyBytes);
        add("GET", "/api/v1/settings/budget", true, [this](const auto&, auto& res) {
            const auto budget =
                context.database.read([](Connection& db) { return loadBudget(db); });
            // A null budget means that none is set.
            sendJson(res, Json{{"budgetUsd", budget ? Json(*budget) : Json(nullptr)}});
        });
        add(
            "PUT", "/api/v1/settings/budget", true,
            [this](const auto& req, auto& res) {
                const auto budget = parseBudgetBody(parseBody(req));
                context.database.write([&](Connection& db) { storeBudget(db, budget); });
                sendJson(res, Json{{"budgetUsd", budget ? Json(*budget) : Json(nullptr)}});
            },
            kMaxSettingsBodyBytes);
        add("GET", "/api/v1/mcp/config", true, [this](const auto&, auto& res) {
            // The doubled braces matter: a single pair around two values would make nlohmann's
            // library build an array, not an object with one key. The environment entry points the
            // started command at this server's data directory.
            const Json server = {{"command", context.executable},
                                 {"args", Json::array({"mcp"})},
                                 {"env", {{"QUORVANE_DATA_DIR", context.dataDir}}}};
            // Sent as configJson, a string holding indented JSON, so a client can show it as text
            // without formatting it again.
            const Json snippet = {{"mcpServers", {{"quorvane-lite", server}}}};
            sendJson(res, Json{{"transport", "stdio"},
                               {"command", context.executable},
                               {"args", Json::array({"mcp"})},
                               {"endpointHint", "http://" + urlHost(context.host) + ":" +
                                                    std::to_string(context.port)},
                               {"configJson",
                                snippet.dump(2, ' ', false, Json::error_handler_t::replace)}});
        });
        add(
            "POST", "/api/v1/events", true,
            [this](const auto& req, auto& res) { postEvents(req, res); }, kMaxEventsBodyBytes);
    }

    void postEvents(const Request& req, Response& res) {
        Json body;
        try {
            body = parseJsonLimited(req.body);
        } catch (const Json::exception& error) {
            throw BadRequest(std::string("body is not valid JSON: ") + error.what());
        }
        if (!body.is_object() && !body.is_array())
            throw BadRequest("expected one event object or an array of events");
        // Only arrays need this check, since a single object is one event.
        if (body.is_array() && body.size() > kMaxEventsPerRequest)
            throw BadRequest("more than " + std::to_string(kMaxEventsPerRequest) +
                             " events in one request");

        std::vector<GenericEvent> accepted;
        Json rejected = Json::array();
        // Decodes one event and files it under accepted or rejected. The index is its position in
        // the posted array, so a sender can tell which events failed; a bad event does not hold
        // back the others.
        const auto take = [&](const Json& value, std::size_t index) {
            DecodedEvent decoded = decodeGenericEvent(value);
            if (auto* event = std::get_if<GenericEvent>(&decoded))
                accepted.push_back(std::move(*event));
            else
                rejected.push_back(
                    {{"index", index}, {"error", std::get<EventError>(decoded).reason}});
        };
        if (body.is_array()) {
            for (std::size_t i = 0; i < body.size(); ++i)
                take(body[i], i);
        } else {
            take(body, 0);
        }
        // All accepted events go to the store in one call, which is skipped when there are none.
        const ApplyResult result =
            accepted.empty() ? ApplyResult{} : context.events.apply(accepted);
        Json reply = {{"accepted", accepted.size()},
                      {"inserted", result.inserted},
                      {"duplicates", result.duplicates},
                      {"rejected", rejected}};
        // Fails only when nothing was accepted and something was rejected. Three events with one
        // bad give 200, with accepted 2 and one entry in rejected; an empty array gives 200 with
        // zero counts.
        if (accepted.empty() && !rejected.empty()) {
            reply["error"] = rejected[0]["error"];
            sendJson(res, reply, 400);
        } else {
            sendJson(res, reply);
        }
    }
    // The library's callbacks.

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            // Freed in the closed branch below; the library carries the pointer in between as the
            // socket context.
            auto* state = new ConnectionState;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            state->fd = info ? info->connect_fd : -1;
            state->since = Clock::now();
            *socketContext = state;
            std::lock_guard lock(self->mutex);
            self->connections.insert(state);
            // Runs after the insertion, so the new connection counts as waiting. With 32 already
            // waiting, it is the 33rd and the oldest is cut.
            self->evictOldestWaiting();
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* state = static_cast<ConnectionState*>(*socketContext);
            if (!state)
                return;
            {
                // Removed before the library closes the descriptor, so the
                // sweep never shuts down a number the system has reused.
                std::lock_guard lock(self->mutex);
                self->connections.erase(state);
            }
            // Deleted only after it has left the registry: sweep and evictOldestWaiting reach it
            // through that set under the mutex, so neither can still hold it.
            delete state;
            *socketContext = nullptr;
        }
    }

    // Called with the mutex held.
    void evictOldestWaiting() {
        std::size_t waiting = 0;
        ConnectionState* oldest = nullptr;
        for (ConnectionState* state : connections) {
            // A connection already cut stays in the set until the library closes it. Counting it
            // again could make it the oldest once more and spare one that is still open.
            if (!state->waiting || state->cut)
                continue;
            ++waiting;
            if (!oldest || state->since < oldest->since)
                oldest = state;
        }
        if (waiting > kMaxWaitingConnections && oldest)
            cut(*oldest);
    }

    static void cut(ConnectionState& state) {
        state.cut = true;
        // Shut down but not closed: the descriptor belongs to the library, which notices the end
        // of the stream and closes it itself.
        if (state.fd >= 0)
            ::shutdown(state.fd, SHUT_RDWR);
    }

    // Closes connections whose request has not fully arrived in time.
    void sweep() {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        for (ConnectionState* state : connections) {
            // Only waiting connections are subject to the deadline, so a handler that takes longer
            // than 5 seconds is not interrupted.
            if (state->waiting && !state->cut && now - state->since > kRequestDeadline)
                cut(*state);
        }
    }

    static ConnectionState* connectionState(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        // The socket context is the pointer that onConnection stored for this connection.
        return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    }

    void setWaiting(MHD_Connection* connection, bool waiting) {
        ConnectionState* state = connectionState(connection);
        if (!state)
            return;
        std::lock_guard lock(mutex);
        state->waiting = waiting;
        // The clock restarts here and not when the next request begins, so on a connection kept
        // open the pause between requests counts towards the deadline.
        state->since = Clock::now();
    }

    static MHD_Result collectValue(void* cls, MHD_ValueKind kind, const char* key,
                                   const char* value) {
        auto* req = static_cast<Request*>(cls);
        // Returning MHD_YES goes on to the next value; MHD_NO would end the iteration early.
        if (!key)
            return MHD_YES;
        // If a header is repeated, emplace keeps the first value. A query argument without a
        // value, as in "?flag", arrives as null and is stored as an empty string.
        if (kind == MHD_HEADER_KIND)
            req->headers.emplace(toLower(key), value ? value : "");
        else if (kind == MHD_GET_ARGUMENT_KIND)
            req->params.emplace(key, value ? value : "");
        return MHD_YES;
    }

    static MHD_Result reply(MHD_Connection* connection, const Response& res) {
        // The library sends the reply after this method returns, when the caller's Response may be
        // gone, so it must copy the body.
        MHD_Response* response = MHD_create_response_from_buffer(
            res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
        for (const auto& [name, value] : res.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
        // Gives up only our reference; a queued response lives on in the library until it has been
        // sent.
        MHD_destroy_response(response);
        return queued;
    }

    void releaseBody(RequestState& state) {
        // Gives back the bytes of an upload that was broken off. After a normal request the body
        // is already empty, and this subtracts nothing.
        bufferedBodyBytes -= state.body.size();
        state.body.clear();
        state.body.shrink_to_fit();
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* /*version*/, const char* uploadData,
                                std::size_t* uploadSize, void** requestContext) {
        auto* self = static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestContext);
        // A null context marks the first call for a request. The state created here is freed in
        // onCompleted, which also lowers the count of requests in flight.
        if (!state) {
            // The head has arrived: decide now, before any body is read.
            state = new RequestState;
            *requestContext = state;
            ++self->requestsInFlight;
            Request head;
            head.method = method;
            head.path = url;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectValue, &head);
            state->route = self->preRoute(head, state->refusal);
            if (state->route) {
                const char* length =
                    MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
                // A missing or unreadable length leaves this empty; the running check on each
                // piece of the body then enforces the limit.
                const auto declared = length ? parseWholeNumber(length) : std::nullopt;
                if (declared && *declared > static_cast<std::int64_t>(state->route->maxBodyBytes))
                    state->tooLarge = true;
            }
            // A refusal is sent at once; the library then closes the
            // connection rather than read its body as another request.
            if (!state->route || state->tooLarge) {
                state->refused = true;
                if (state->tooLarge)
                    sendError(state->refusal, 413, "request body too large");
                // Ends the deadline, so the sweep does not cut the connection while the refusal is
                // being sent.
                self->setWaiting(connection, false);
                return reply(connection, state->refusal);
            }
            // Returning without a reply asks the library to go on and deliver the body, or to call
            // again at once if there is none.
            return MHD_YES;
        }
        // Discards whatever the client still sends after a refusal; the reply is already queued.
        if (state->refused) {
            *uploadSize = 0;
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // Setting the caller's size to 0 tells the library that the whole piece was taken, so
            // the length is saved first.
            const std::size_t size = *uploadSize;
            *uploadSize = 0;
            // An undeclared body that grows past its limit, or past what all
            // bodies together may hold: drop the connection.
            if (state->body.size() + size > state->route->maxBodyBytes)
                return MHD_NO;
            // Adds first and checks the new total, so two threads cannot both pass on the same old
            // count. On refusal the piece is subtracted again, as it was never appended and
            // releaseBody would not count it.
            if (self->bufferedBodyBytes.fetch_add(size) + size > kMaxBufferedBodyBytes) {
                self->bufferedBodyBytes -= size;
                return MHD_NO;
            }
            state->body.append(uploadData, size);
            return MHD_YES;
        }

        // A later call with no data means that the request has fully arrived. The deadline ends
        // here, before the handler runs.
        self->setWaiting(connection, false);
        Request req;
        req.method = method;
        req.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectValue, &req);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectValue, &req);
        req.body = std::move(state->body);
        // The global limit covers bodies still being received, so these bytes stop counting as the
        // handler takes over.
        self->bufferedBodyBytes -= req.body.size();
        // A moved-from string has unspecified contents; clearing it makes sure that releaseBody
        // does not subtract the same bytes twice.
        state->body.clear();
        // Matched again because the captures from preRoute pointed into the path of a Request that
        // no longer exists.
        std::regex_match(req.path, req.matches, state->route->pattern);
        Response res;
        self->dispatch(*state->route, req, res);
        return reply(connection, res);
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** requestContext,
                            MHD_RequestTerminationCode) {
        auto* self = static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestContext);
        if (!state)
            return;
        // Also reached when a request is broken off midway, which is when body bytes can still be
        // held.
        self->releaseBody(*state);
        delete state;
        *requestContext = nullptr;
        --self->requestsInFlight;
        // The connection may be kept open for another request, so it counts as waiting again, with
        // a fresh deadline.
        self->setWaiting(connection, true);
    }

    bool bindSocket() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* result = nullptr;
        if (::getaddrinfo(context.host.c_str(), std::to_string(context.port).c_str(), &hints,
                          &result) != 0 ||
            !result)
            return false;
        // Takes the first address that can be bound and stops there, so a name that resolves to
        // both IPv4 and IPv6 is served on one of them. A socket that is already held is kept.
        for (addrinfo* at = result; at && listenFd < 0; at = at->ai_next) {
            const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
            if (fd < 0)
                continue;
            // SO_REUSEADDR only: a second instance on the same port must fail to bind.
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, 128) == 0)
                listenFd = fd;
            else
                ::close(fd);
        }
        ::freeaddrinfo(result);
        return listenFd >= 0;
    }

    bool run() {
        // Uses the socket from an earlier bind call if there is one, and binds now if not.
        if (listenFd < 0 && !bindSocket())
            return false;
        // The listening socket is passed in, so the port argument of 0 is unused. MHD_USE_ITC
        // gives the library a channel to wake its threads, which quiescing needs. The SIGPIPE
        // option states that the application handles that signal, so the process must ignore it
        // itself.
        daemon = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &onRequest, this,
            MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_THREAD_POOL_SIZE, kWorkerThreads,
            MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            kMaxConnectionsPerPeer, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
            MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_NOTIFY_CONNECTION,
            &onConnection, this, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
            MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
        if (!daemon) {
            logError("http", "the HTTP server did not start");
            return false;
        }
        running = true;
        {
            std::unique_lock lock(mutex);
            while (!stopRequested) {
                // sweep takes the same mutex, which is not recursive, so it must be released
                // first. A stop that arrives during the sweep is noticed after one wait of 200 ms
                // at most.
                lock.unlock();
                sweep();
                lock.lock();
                wake.wait_for(lock, kSweepInterval);
            }
        }
        // Stop accepting, let the requests in flight answer, then close the rest.
        const int quiesced = MHD_quiesce_daemon(daemon);
        const auto drainUntil = Clock::now() + kDrainDeadline;
        // Sweeping goes on while draining, because requests that are still arriving count as in
        // flight too.
        while (requestsInFlight > 0 && Clock::now() < drainUntil) {
            sweep();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Closes the remaining connections and joins the threads; the callbacks still run during
        // this, so the state they use must exist until it returns.
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        if (quiesced >= 0)
            ::close(quiesced);
        // The number may be reused by the system from now on, and the destructor must not close
        // it.
        listenFd = -1;
        running = false;
        return true;
    }
};

// The state lives behind a pointer, so the address that the handlers capture in setUp stays the
// same for its whole life.
ApiServer::ApiServer(ApiContext context) : m_impl(std::make_unique<Impl>(std::move(context))) {
    m_impl->setUp();
}

ApiServer::~ApiServer() {
    // Covers a server that was bound but never run; after a completed run the descriptor is -1.
    if (m_impl->listenFd >= 0)
        ::close(m_impl->listenFd);
}

bool ApiServer::bind() {
    // Taking the port ahead of run lets a caller learn that it is in use before run blocks.
    return m_impl->bindSocket();
}

bool ApiServer::run() {
    // Blocks the calling thread until stop is called from another one and the drain is over; false
    // means that the server did not start.
    return m_impl->run();
}

void ApiServer::stop() {
    // Returns without waiting for the shutdown. It takes a mutex, so it must not be called from a
    // signal handler.
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopRequested = true;
    m_impl->wake.notify_all();
}

bool ApiServer::isRunning() const {
    // Stays true while requests drain and turns false just before run returns.
    return m_impl->running;
}

} // namespace quorvane::backend
