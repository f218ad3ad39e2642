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

// The JSON HTTP API under /api/v1 on cpp-httplib.
class ApiServer {
public:
    explicit ApiServer(ApiContext context);
    ~ApiServer();

    // Binds the listening socket; false when that fails.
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
