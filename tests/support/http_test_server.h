#pragma once

#include <QString>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

// A real HTTP server on 127.0.0.1 with a port the OS picks (or a given one), answering from a
// table of routes and recording every request it receives.
class HttpTestServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // Sent as the Content-Type header unless empty.
        std::string contentType = "application/json";
        // The server waits this long before answering.
        std::chrono::milliseconds delay{0};
    };

    struct Request {
        std::string method;
        std::string path;                                // decoded
        std::string target;                              // as sent: raw path and query
        std::multimap<std::string, std::string> headers; // names lower-cased
        std::string body;

        bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
        std::string header(const std::string& name) const;
        std::string rawQuery() const;
    };

    HttpTestServer();
    // Listens on the given port of 127.0.0.1 instead; throws when it is taken.
    explicit HttpTestServer(int port);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Answers `method` `path` (the decoded path) with `reply`; unknown routes get 404.
    void route(const std::string& method, const std::string& path, Reply reply);
    // Passes every request without a route on to a server on 127.0.0.1:`port`
    // and returns its answer: a recording relay in front of a real server.
    void forwardTo(int port);
    int port() const { return m_port; }
    QString baseUrl() const;
    std::vector<Request> requests() const;
    Request lastRequest() const;

    // Stops listening; the port then refuses connections.
    void stop();

    // A port on 127.0.0.1 where nothing listens (for now).
    static int unusedPort() {
        HttpTestServer probe;
        const int port = probe.port();
        probe.stop();
        return port;
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    static void forward(int port, const httplib::Request& request, httplib::Response& response);

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Reply> m_routes;
    std::vector<Request> m_requests;
    int m_upstreamPort = 0;
};

} // namespace quorvane::test
