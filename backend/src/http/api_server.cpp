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

#include <httplib.h>
#include <sys/socket.h>

#include <regex>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxEventsPerRequest = 100000;
constexpr std::size_t kWorkerThreads = 4;

struct Route {
    std::string method;
    std::regex pattern;
    bool authenticated;
};

void sendJson(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, Json{{"error", message}}, status);
}

std::multimap<std::string, std::string> paramsOf(const httplib::Request& req) {
    return {req.params.begin(), req.params.end()};
}

// A query value that must be a whole number within [min, max].
std::int64_t integerParam(const httplib::Request& req, const char* key, std::int64_t fallback,
                          std::int64_t min, std::int64_t max, const char* rule) {
    if (!req.has_param(key) || req.get_param_value(key).empty())
        return fallback;
    const std::string text = req.get_param_value(key);
    const auto value = parseWholeNumber(text);
    if (!value || *value < min || *value > max)
        throw BadRequest(std::string(key) + ": '" + text + "' " + rule);
    return *value;
}

nlohmann::json parseBody(const httplib::Request& req) {
    try {
        return nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception& error) {
        throw BadRequest(std::string("body is not valid JSON: ") + error.what());
    }
}

// For replies the HTTP layer makes itself (oversized body, malformed request).
std::string statusText(int status) {
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 413:
        return "request body too large";
    case 414:
        return "request URI too long";
    case 416:
        return "range not satisfiable";
    default:
        return status >= 500 ? "internal error" : "request failed";
    }
}

std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

struct ApiServer::Impl {
    explicit Impl(ApiContext ctx) : context(std::move(ctx)) {}

    ApiContext context;
    httplib::Server server;
    std::vector<Route> routes;

    bool authorized(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
            return false;
        return secretsEqual(std::string_view(header).substr(scheme.size()), context.adminToken);
    }

    // Unknown paths, wrong methods and missing authentication are answered
    // before any body is read.
    httplib::Server::HandlerResponse preRoute(const httplib::Request& req,
                                              httplib::Response& res) const {
        std::string allowed;
        const Route* match = nullptr;
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        for (const Route& route : routes) {
            if (!std::regex_match(req.path, route.pattern))
                continue;
            if (route.method == method)
                match = &route;
            allowed += (allowed.empty() ? "" : ", ") + route.method;
        }
        if (allowed.empty()) {
            sendError(res, 404, "not found");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!match) {
            res.set_header("Allow", allowed);
            sendError(res, 405, "method " + req.method + " not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (match->authenticated && !authorized(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendError(res, 401, "unauthorized");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    using Body = std::function<void(const httplib::Request&, httplib::Response&)>;

    void add(const std::string& method, const std::string& pattern, bool authenticated, Body body) {
        routes.push_back({method, std::regex(pattern), authenticated});
        auto guarded = [body = std::move(body)](const httplib::Request& req,
                                                httplib::Response& res) {
            try {
                body(req, res);
            } catch (const BadRequest& error) {
                sendError(res, 400, error.what());
            } catch (const NotFound& error) {
                sendError(res, 404, error.what());
            }
        };
        if (method == "GET")
            server.Get(pattern, guarded);
        else if (method == "POST")
            server.Post(pattern, guarded);
        else if (method == "PUT")
            server.Put(pattern, guarded);
    }

    void setUp() {
        server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        // SO_REUSEADDR only: a second instance on the same port must fail to bind.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Short idle keep-alive so a stop never waits long for idle connections.
        server.set_keep_alive_timeout(1);
        server.set_read_timeout(5);
        server.set_write_timeout(5);
        server.set_payload_max_length(kMaxBodyBytes);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return preRoute(req, res);
        });
        server.set_exception_handler(
            [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
                std::string detail = "unknown failure";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    detail = e.what();
                } catch (...) {
                }
                logError("http", req.method + " " + req.path + " failed: " + detail);
                sendError(res, 500, "internal error");
            });
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                sendError(res, res.status, statusText(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));

        add("GET", "/api/v1/health", false, [this](const auto&, auto& res) {
            sendJson(res, Json{{"status", "ok"},
                               {"service", "quorvane-lite"},
                               {"collectors", context.collector != nullptr}});
        });
        add("GET", "/api/v1/dashboard", true, [this](const auto& req, auto& res) {
            const TaskFilter filter = parseTaskFilter(paramsOf(req));
            sendJson(res, context.database.read([&](Connection& db) {
                return buildDashboard(db, filter, nowMillis());
            }));
        });
        add("GET", "/api/v1/tasks", true, [this](const auto& req, auto& res) {
            const TaskFilter filter = parseTaskFilter(paramsOf(req));
            const auto page =
                integerParam(req, "page", 0, 0, std::numeric_limits<std::int32_t>::max(),
                             "must be a whole number of at least 0");
            const auto size = integerParam(req, "size", kDefaultPageSize, 1, kMaxPageSize,
                                           "must be a whole number from 1 to 500");
            sendJson(res, context.database.read([&](Connection& db) {
                return listTasks(db, filter, page, static_cast<int>(size), nowMillis());
            }));
        });
        add("GET", "/api/v1/tasks/export.csv", true, [this](const auto& req, auto& res) {
            const TaskFilter filter = parseTaskFilter(paramsOf(req));
            std::string csv = context.database.read(
                [&](Connection& db) { return exportTasksCsv(db, filter, nowMillis()); });
            res.set_header("Content-Disposition", "attachment; filename=\"tasks.csv\"");
            res.set_content(std::move(csv), "text/csv; charset=utf-8");
        });
        add("GET", "/api/v1/tasks/(.+)", true, [this](const auto& req, auto& res) {
            const std::string id = req.matches[1];
            sendJson(res, context.database.read(
                              [&](Connection& db) { return taskDetail(db, id, nowMillis()); }));
        });
        add("GET", "/api/v1/agents", true, [this](const auto&, auto& res) {
            sendJson(res, context.database.read([](Connection& db) { return listAgents(db); }));
        });
        add("GET", "/api/v1/collectors", true, [this](const auto&, auto& res) {
            const CollectorStatus status =
                context.collector ? context.collector->status() : CollectorStatus{};
            const auto instant = [](const std::optional<Millis>& at) {
                return at ? Json(formatIso8601(*at)) : Json(nullptr);
            };
            sendJson(res, Json{{"running", status.running},
                               {"enabled", status.enabled},
                               {"collectors", status.collectors},
                               {"agentId", nullptr},
                               {"lastPollAt", instant(status.lastPollAt)},
                               {"lastFlushAt", instant(status.lastFlushAt)},
                               {"lastError",
                                status.lastError ? Json(*status.lastError) : Json(nullptr)}});
        });
        add("GET", "/api/v1/collectors/config", true, [this](const auto&, auto& res) {
            sendJson(res,
                     context.database.read([](Connection& db) { return loadCollectorConfig(db); }));
        });
        add("PUT", "/api/v1/collectors/config", true, [this](const auto& req, auto& res) {
            const nlohmann::json body = parseBody(req);
            sendJson(res, context.database.write([&](Connection& db) {
                storeCollectorConfig(db, body);
                return loadCollectorConfig(db);
            }));
        });
        add("GET", "/api/v1/settings/budget", true, [this](const auto&, auto& res) {
            const auto budget =
                context.database.read([](Connection& db) { return loadBudget(db); });
            sendJson(res, Json{{"budgetUsd", budget ? Json(*budget) : Json(nullptr)}});
        });
        add("PUT", "/api/v1/settings/budget", true, [this](const auto& req, auto& res) {
            const auto budget = parseBudgetBody(parseBody(req));
            context.database.write([&](Connection& db) { storeBudget(db, budget); });
            sendJson(res, Json{{"budgetUsd", budget ? Json(*budget) : Json(nullptr)}});
        });
        add("GET", "/api/v1/mcp/config", true, [this](const auto&, auto& res) {
            const Json server = {{"command", context.executable},
                                 {"args", Json::array({"mcp"})},
                                 {"env", {{"QUORVANE_DATA_DIR", context.dataDir}}}};
            const Json snippet = {{"mcpServers", {{"quorvane-lite", server}}}};
            sendJson(res, Json{{"transport", "stdio"},
                               {"command", context.executable},
                               {"args", Json::array({"mcp"})},
                               {"endpointHint", "http://" + urlHost(context.host) + ":" +
                                                    std::to_string(context.port)},
                               {"configJson", snippet.dump(2)}});
        });
        add("POST", "/api/v1/events", true,
            [this](const auto& req, auto& res) { postEvents(req, res); });
    }

    void postEvents(const httplib::Request& req, httplib::Response& res) {
        Json body;
        try {
            body = parseJsonLimited(req.body);
        } catch (const Json::exception& error) {
            throw BadRequest(std::string("body is not valid JSON: ") + error.what());
        }
        if (!body.is_object() && !body.is_array())
            throw BadRequest("expected one event object or an array of events");
        if (body.is_array() && body.size() > kMaxEventsPerRequest)
            throw BadRequest("more than " + std::to_string(kMaxEventsPerRequest) +
                             " events in one request");

        std::vector<GenericEvent> accepted;
        Json rejected = Json::array();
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
        const ApplyResult result =
            accepted.empty() ? ApplyResult{} : context.events.apply(accepted);
        Json reply = {{"accepted", accepted.size()},
                      {"inserted", result.inserted},
                      {"duplicates", result.duplicates},
                      {"rejected", rejected}};
        if (accepted.empty() && !rejected.empty()) {
            reply["error"] = rejected[0]["error"];
            sendJson(res, reply, 400);
        } else {
            sendJson(res, reply);
        }
    }
};

ApiServer::ApiServer(ApiContext context) : m_impl(std::make_unique<Impl>(std::move(context))) {
    m_impl->setUp();
}

ApiServer::~ApiServer() = default;

bool ApiServer::bind() {
    return m_impl->server.bind_to_port(m_impl->context.host, m_impl->context.port);
}

bool ApiServer::run() {
    return m_impl->server.listen_after_bind();
}

void ApiServer::stop() {
    m_impl->server.stop();
}

bool ApiServer::isRunning() const {
    return m_impl->server.is_running();
}

} // namespace quorvane::backend
