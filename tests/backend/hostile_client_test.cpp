// Hostile local clients against the real service on 127.0.0.1: each is
// refused or cut off in bounded time, the service stays small, and a
// well-behaved client keeps getting answers throughout.
#include "backend_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace quorvane::backend::test {
namespace {

using namespace std::chrono_literals;

// The kernel reports VmRSS in kB, so the bound is kept in kB as well: 100 * 1024 is 102400 kB, or
// 100 MiB.
constexpr std::int64_t kMaxResidentKb = 100 * 1024;

class Socket {
public:
    // SOCK_CLOEXEC keeps these descriptors from leaking into any program the test process executes
    // while a socket is open.
    explicit Socket(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // A failed connect is only recorded, not thrown, so each test decides whether being turned
        // away matters to it; the idle-connection test leaves the result unread.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Socket() { ::close(m_fd); }
    // The destructor closes the descriptor, so a copy would close it twice, possibly hitting an
    // unrelated descriptor that had reused the number.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return m_connected; }

    // False once the peer no longer takes data.
    bool send(std::string_view data) {
        while (!data.empty()) {
            // The peer is expected to hang up mid-send. MSG_NOSIGNAL turns that into an error
            // return instead of a SIGPIPE that would kill the test process, and MSG_DONTWAIT turns
            // a full send buffer into EAGAIN so that the wait below can be bounded.
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{m_fd, POLLOUT, 0};
                // The 2 s limit applies to each stall, not to the whole send. A hang-up also wakes
                // the poll, and the next send then reports it.
                if (::poll(&p, 1, 2000) <= 0)
                    return false;
                continue;
            }
            if (n <= 0)
                return false;
            // The kernel may take only part of the data, so the view moves past what was accepted
            // and the loop goes on with the rest.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until the peer closes or `within` passes; true when it closed.
    bool closedWithin(std::chrono::milliseconds within) {
        // The deadline is fixed once, so a peer that keeps trickling bytes cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast truncates, so less than a full millisecond left counts as expired. Leaving
            // here also keeps a negative timeout from reaching poll, which would wait without
            // limit.
            if (left <= 0ms)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result is typically a reset, which TCP sends
            // when the peer closes with unread data. Both count as closed.
            if (n <= 0)
                return true;
            // Bytes gather across calls, so a test can examine the whole answer after the
            // connection has ended.
            m_received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    const std::string& received() const { return m_received; }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_received;
};

// Finds the line such as "VmRSS:   5120 kB", skips the six characters of the label and lets stoll
// pass over the blanks and stop at the unit, giving 5120. Without such a line the result is -1.
std::int64_t residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    }
    return -1;
}

// Linux lists one entry per open descriptor in this directory, and the iterator leaves out "." and
// "..". It throws if the directory cannot be opened.
std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class HostileClients : public ::testing::Test {
protected:
    // One service process is shared by all tests of the suite, so whatever an earlier test left
    // behind in it is still there for the next one's memory and descriptor checks.
    static void SetUpTestSuite() {
        dir = new TempDir;
        backend = new BackendProcess(dir->path() + "/data");
        ASSERT_TRUE(backend->start()) << backend->stderrText();
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's shadow memory and quarantine count as resident
        // (about 90 MB at start); the bound is on what the clients add to it.
        sanitizerBaselineKb = residentKb(backend->pid());
#endif
    }
    static void TearDownTestSuite() {
        // The reverse of the setup order: the backend was given a path inside the temporary
        // directory, so it goes first.
        delete backend;
        delete dir;
    }

    // A well-behaved client on a fresh connection, with a 1 s budget.
    static bool healthAnswers() {
        httplib::Client client("127.0.0.1", backend->port());
        client.set_connection_timeout(1);
        client.set_read_timeout(1);
        client.set_write_timeout(1);
        // Connecting, writing and reading each have their own 1 s timeout and could together take
        // longer, so the total is measured separately.
        const auto started = std::chrono::steady_clock::now();
        const auto res = client.Get("/api/v1/health");
        return res && res->status == 200 && std::chrono::steady_clock::now() - started < 1s;
    }

    // Ends with its own line break, so it can be spliced into a hand-written head as one complete
    // header. The port belongs in it because the service answers 403 to a loopback Host with a
    // different port.
    std::string host() const {
        return "Host: 127.0.0.1:" + std::to_string(backend->port()) + "\r\n";
    }

    static inline TempDir* dir = nullptr;
    static inline BackendProcess* backend = nullptr;
    static inline std::int64_t sanitizerBaselineKb = 0;

    // In ordinary builds the baseline stays 0 and the limit is 102400 kB; with a baseline of 90000
    // kB it would be 192400 kB.
    static std::int64_t maxResidentKb() {
        return kMaxResidentKb + sanitizerBaselineKb;
    }
};

TEST_F(HostileClients, OversizedOrEndlessRequestHeadsAreCutOff) {
    struct Row {
        const char* name;
        std::function<std::string()> head;
    };
    const std::string endless = "GET /" + std::string(4 * 1024 * 1024, 'A');
    std::string manyHeaders = "GET /api/v1/health HTTP/1.1\r\n" + host();
    for (int i = 0; i < 10000; ++i)
        manyHeaders += "X-Filler-" + std::to_string(i) + ": v\r\n";
    // This head is complete, so it must be refused for its size or header count; the other two
    // never reach their closing blank line.
    manyHeaders += "\r\n";
    const std::string hugeHeader =
        "GET /api/v1/health HTTP/1.1\r\n" + host() + "X-Big: " + std::string(4 * 1024 * 1024, 'b');
    const Row rows[] = {
        {"request line without a newline", [&] { return endless; }},
        {"10,000 headers", [&] { return manyHeaders; }},
        {"one endless header", [&] { return hugeHeader; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Socket socket(backend->port());
        ASSERT_TRUE(socket.connected());
        socket.send(row.head()); // may fail part-way: the service stopped reading
        EXPECT_TRUE(socket.closedWithin(3s));
        // Being dropped without an answer and getting an error status both pass; only a success is
        // ruled out.
        EXPECT_EQ(socket.received().find(" 200 "), std::string::npos) << socket.received();
        EXPECT_TRUE(healthAnswers());
        EXPECT_LT(residentKb(backend->pid()), maxResidentKb());
    }
}

TEST_F(HostileClients, AHeadDribbledByteByByteIsCutOffWhileOthersAreServed) {
    Socket slow(backend->port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send("GET /api/v1/health HTTP/1.1\r\n" + host() + "X-Slow: "));
    // The service's deadline for a whole request head is a few seconds.
    bool closed = false;
    for (int second = 0; second < 10 && !closed; ++second) {
        // Each round sends one more byte and then waits up to a second. A timeout that restarted
        // with every byte would never fire here, so only a limit on the whole head can end the
        // connection.
        closed = !slow.send("x") || slow.closedWithin(1s);
        EXPECT_TRUE(healthAnswers()) << "second " << second;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(slow.received().find(" 200 "), std::string::npos);
}

TEST_F(HostileClients, ThousandIdleConnectionsNeitherExhaustTheServiceNorKeepOthersOut) {
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 1000; ++i)
        idle.push_back(std::make_unique<Socket>(backend->port()));
    // Give the service a moment to take them all in.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(healthAnswers());
    // The client side holds up to 1000 sockets open at this point, so staying below 400
    // descriptors means the service does not keep one for each of them.
    EXPECT_LT(openDescriptors(backend->pid()), 400u);
    EXPECT_LT(residentKb(backend->pid()), maxResidentKb());
    // And a client on a kept-alive connection is still served.
    httplib::Client client("127.0.0.1", backend->port());
    client.set_keep_alive(true);
    client.set_read_timeout(1);
    for (int i = 0; i < 3; ++i) {
        const auto res = client.Get("/api/v1/health");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
}

TEST_F(HostileClients, ARefusedRequestsBodyIsNeverReadAsTheNextRequest) {
    // The body is itself a valid request: it must not be answered.
    const std::string inner = "GET /api/v1/health HTTP/1.1\r\n" + host() + "\r\n";
    for (const char* target : {"/api/v1/events", "/api/v1/nothing"}) {
        SCOPED_TRACE(target);
        Socket socket(backend->port());
        ASSERT_TRUE(socket.connected());
        // Content-Length matches the inner request exactly. If the service answered from the head
        // and left the body in the stream, those bytes would parse as a second request.
        ASSERT_TRUE(socket.send(std::string("POST ") + target + " HTTP/1.1\r\n" + host() +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(inner.size()) + "\r\n\r\n" + inner));
        // Called to collect the answer; the verdict rests on the bytes received, not on whether
        // the close came in time.
        socket.closedWithin(3s);
        // Each response starts with one status line, so a count of 2 would mean the inner request
        // was answered as well.
        EXPECT_EQ(countOf(socket.received(), "HTTP/1.1 "), 1u) << socket.received();
        EXPECT_TRUE(socket.received().rfind("HTTP/1.1 401", 0) == 0 ||
                    socket.received().rfind("HTTP/1.1 404", 0) == 0)
            << socket.received();
    }
}

TEST_F(HostileClients, AnOversizedBodyIsRefusedBeforeItIsRead) {
    Socket socket(backend->port());
    ASSERT_TRUE(socket.connected());
    // A billion bytes are announced but only "{" is sent, so a prompt answer can only come from
    // the declared length. The valid token keeps a missing login from being the reason for
    // refusal.
    ASSERT_TRUE(socket.send("PUT /api/v1/settings/budget HTTP/1.1\r\n" + host() +
                            "Authorization: Bearer " + backend->token() +
                            "\r\nContent-Length: 1000000000\r\n\r\n{"));
    EXPECT_TRUE(socket.closedWithin(3s));
    // A search limited to position 0 works as a prefix test: it gives 0 on a match and npos
    // otherwise.
    EXPECT_EQ(socket.received().rfind("HTTP/1.1 413", 0), 0u) << socket.received();
    EXPECT_LT(residentKb(backend->pid()), maxResidentKb());
}

TEST_F(HostileClients, ForeignHostsAndCrossSiteRequestsAreRefused) {
    const std::string port = std::to_string(backend->port());
    struct Row {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Row rows[] = {
        {"a rebound host name", {{"Host", "evil.example:" + port}}, 403},
        {"a loopback name on another port", {{"Host", "127.0.0.1:1"}}, 403},
        {"a cross-site origin", {{"Origin", "http://evil.example"}}, 403},
        {"a null origin", {{"Origin", "null"}}, 403},
        {"a cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"the loopback by name", {{"Host", "localhost:" + port}}, 200},
        {"our own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"a same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        httplib::Client client("127.0.0.1", backend->port());
        client.set_read_timeout(2);
        const auto res = client.Get("/api/v1/health", row.headers);
        // Even a refusal must arrive as an HTTP response, not as a dropped connection.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, row.status) << res->body;
        if (row.status == 403) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
            EXPECT_NE(res->body.find("\"error\""), std::string::npos);
        }
    }
}

} // namespace
} // namespace quorvane::backend::test
