#pragma once

#include <memory>
#include <string>

namespace quorvane::backend {

class Collector;
class Database;
class EventStore;

struct ApiContext {
    Database& database;
    EventStore& events;
    std::string adminToken;
    std::string host;
    int port = 0;
    std::string dataDir;
    std::string executable;
    const Collector* collector = nullptr; // none: events arrive through the API only
};

// The JSON HTTP API under /api/v1 on libmicrohttpd. Request heads are
// bounded in size, count and time before any handler runs, and connections
// per peer and in all are bounded, so a hostile local client cannot exhaust
// the service or keep the application out.
class ApiServer {
public:
    explicit ApiServer(ApiContext context);
    ~ApiServer();

    // Binds and listens; false when that fails. Connections wait until run().
    bool bind();
    // Serves until stop(); requests in flight finish before it returns.
    bool run();
    // Thread-safe; may be called before run() has started listening.
    void stop();
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorvane::backend
