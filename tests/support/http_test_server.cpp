#include "support/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvane::test {

namespace {
std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

// Names are stored in lower case, so the lookup ignores case. An absent header and an empty one
// both give an empty string.
std::string HttpTestServer::Request::header(const std::string& name) const {
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpTestServer::Request::rawQuery() const {
    // "/a?x=1" gives "x=1"; "/a" and "/a?" both give an empty string.
    const auto question = target.find('?');
    return question == std::string::npos ? std::string() : target.substr(question + 1);
}

HttpTestServer::HttpTestServer() : HttpTestServer(0) {}

HttpTestServer::HttpTestServer(int port) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    m_server.Get(".*", handler);
    m_server.Put(".*", handler);
    m_server.Post(".*", handler);
    // One request per connection: the server stops at once instead of waiting
    // out the keep-alive of connections the client has not closed yet.
    m_server.set_keep_alive_max_count(1);
    if (port == 0)
        m_port = m_server.bind_to_any_port("127.0.0.1");
    else
        m_port = m_server.bind_to_port("127.0.0.1", port) ? port : -1;
    if (m_port <= 0)
        throw std::runtime_error("test server could not bind");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() only ends a loop that is already running.
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpTestServer::~HttpTestServer() {
    stop();
}

void HttpTestServer::stop() {
    // Set first so that handlers waiting out a delay return soon; the join would otherwise last as
    // long as the delay. A second call, such as the destructor's after an explicit stop, finds no
    // joinable thread and does no harm.
    m_stopping = true;
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void HttpTestServer::route(const std::string& method, const std::string& path, Reply reply) {
    const std::lock_guard lock(m_mutex);
    // A later route for the same method and path replaces the earlier one.
    m_routes[{method, path}] = std::move(reply);
}

void HttpTestServer::forwardTo(int port) {
    const std::lock_guard lock(m_mutex);
    m_upstreamPort = port;
}

QString HttpTestServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    const std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, because the server may append while the test reads.
    return m_requests;
}

HttpTestServer::Request HttpTestServer::lastRequest() const {
    const std::lock_guard lock(m_mutex);
    return m_requests.empty() ? Request{} : m_requests.back();
}

void HttpTestServer::handle(const httplib::Request& request, httplib::Response& response) {
    Request received{request.method, request.path, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers)
        received.headers.emplace(lower(name), value);

    Reply reply{404, "no route", "text/plain"};
    int upstream = 0;
    {
        // The lock covers only recording and lookup. The reply is copied out, so a delay or a
        // relayed request does not block other requests or the test's own calls.
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(received));
        // A route wins over the upstream; the upstream port stays 0, meaning none, unless
        // forwardTo() was called.
        if (const auto it = m_routes.find({request.method, request.path}); it != m_routes.end())
            reply = it->second;
        else
            upstream = m_upstreamPort;
    }
    if (upstream) {
        forward(upstream, request, response);
        return;
    }
    // Wait in small steps so stopping the server never waits out a long delay.
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    response.status = reply.status;
    response.body = reply.body;
    if (!reply.contentType.empty())
        response.set_header("Content-Type", reply.contentType);
}

void HttpTestServer::forward(int port, const httplib::Request& request,
                             httplib::Response& response) {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers;
    // Host and Content-Length belong to the incoming connection; the client fills in its own for
    // the new request.
    for (const auto& [name, value] : request.headers)
        if (lower(name) != "host" && lower(name) != "content-length")
            headers.emplace(name, value);
    httplib::Request upstream;
    upstream.method = request.method;
    // The target is used because the decoded path has lost the query.
    upstream.path = request.target;
    upstream.headers = std::move(headers);
    upstream.body = request.body;
    const auto result = client.send(upstream);
    if (!result) {
        response.status = 502;
        response.set_content("upstream unreachable", "text/plain");
        return;
    }
    response.status = result->status;
    response.body = result->body;
    // Of the upstream's headers only Content-Type is passed back.
    if (result->has_header("Content-Type"))
        response.set_header("Content-Type", result->get_header_value("Content-Type"));
}

} // namespace quorvane::test
