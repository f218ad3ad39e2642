/*
 * Launches the backend executable for tests, either for one run whose output is collected or as a
 * service that is polled until it answers over HTTP. Both ways build a fresh environment, fork and
 * exec through the same helper, and send the child's error output to a file that is read back
 * later. For the service, the process id doubles as the state: positive while a child is owned, -1
 * once it has been waited for. The start has to succeed before the HTTP helpers can reach
 * anything, because that is where the port is chosen.
 */
#include "backend_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvane::backend::test {

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers see a missing file
// and an empty one alike.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Layers three sources, later ones winning: a few inherited variables, fixed test values, then the
// caller's. Other variables of the test runner, such as HOME, do not reach the child.
std::vector<std::string> environmentFor(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env[name] = value;
    }
    env["TZ"] = "UTC";
    env["QUORVANE_HOST"] = "127.0.0.1";
    // The machine's own agent logs stay out of the tests unless a test names them.
    for (const char* name :
         {"QUORVANE_CURSOR_PATHS", "QUORVANE_CLAUDE_PATHS", "QUORVANE_WARP_PATHS",
          "QUORVANE_WINDSURF_PATHS", "QUORVANE_CLINE_PATHS", "QUORVANE_AIDER_PATHS",
          "QUORVANE_CONTINUE_PATHS", "QUORVANE_COPILOT_PATHS"})
        env[name] = "";
    // Written last so that a test can undo a default, for example by giving QUORVANE_CLAUDE_PATHS
    // a real directory in place of the empty value above.
    for (const auto& [key, value] : extra)
        env[key] = value;
    std::vector<std::string> list;
    for (const auto& [key, value] : env)
        list.push_back(key + "=" + value);
    return list;
}

// Returns the child's pid, which the caller has to reap, or -1 when fork fails. A failed exec
// shows up only later, as exit code 127.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> argv = {QUORVANE_BACKEND_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays borrow the characters of argv and env, which must stay unchanged until execve.
    // Building them before the fork spares the child from allocating memory, which could deadlock
    // if another thread held the allocator's lock.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that crashes or aborts never reaches the code that stops its
        // child: the child goes with it instead of living on as an orphan.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that dies after prctl. If it died before that, the
        // child already has a new parent, so getppid differs from the id taken before the fork and
        // the child leaves by itself.
        if (::getppid() != parent)
            ::_exit(127);
        // O_TRUNC drops the text of an earlier start, so the error file describes the latest
        // attempt.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Nothing to read: `mcp` ends at once instead of waiting on the test's terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Signals the test runner blocks must not stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child up to timeout: its exit code (-1 when killed), or
// nullopt when it is still running.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child runs. A match also reaps it, after which the pid may be
        // reused and must not be signalled again.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
    // known only after the call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-backend.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // The overload taking an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed before returning, so nothing reserves the port for the caller.
int freePort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
    const int port = ntohs(addr.sin_port);
    ::close(sock);
    return port;
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Formats UTC with milliseconds: 1709287200045 splits into 1709287200 seconds and 45 ms, giving
// 2024-03-01T10:00:00.045Z.
std::string isoAt(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
    return buffer;
}

RunResult runBackend(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
    TempDir scratch;
    const std::string outPath = scratch.path() + "/out", errPath = scratch.path() + "/err";
    const pid_t pid = spawn(args, environmentFor(env), outPath, errPath);
    RunResult result;
    const auto code = waitFor(pid, timeout);
    if (!code) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child before its files are read. The first wait's empty result is kept,
        // so a timeout reports -1 along with the output written so far.
        waitFor(pid, std::chrono::seconds(5));
    }
    result.exitCode = code.value_or(-1);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

BackendProcess::BackendProcess(std::string dataDir, std::map<std::string, std::string> env)
    : m_dataDir(std::move(dataDir)), m_env(std::move(env)) {
    // The log sits beside the data directory, so it can be opened before the backend has created
    // that directory. Only the parent has to exist.
    m_stderrPath = m_dataDir + ".stderr";
    std::filesystem::create_directories(std::filesystem::path(m_dataDir).parent_path());
}

BackendProcess::~BackendProcess() {
    kill9();
}

bool BackendProcess::start() {
    // A port found free can be taken by any other process (an outgoing
    // connection's local port included) before the service binds it; such a
    // start is tried again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = freePort();
        auto env = m_env;
        // Set after copying the test's variables, so they cannot redirect the directory or the
        // port that this object relies on.
        env["QUORVANE_DATA_DIR"] = m_dataDir;
        env["QUORVANE_PORT"] = std::to_string(m_port);
        m_pid = spawn({"--headless"}, environmentFor(env), "/dev/null", m_stderrPath);
        httplib::Client probe("127.0.0.1", m_port);
        probe.set_connection_timeout(std::chrono::milliseconds(200));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Looking for an exit before each probe ends the wait early when the service dies,
            // instead of using up the 30 seconds.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                exited = true;
                break;
            }
            if (auto res = probe.Get("/api/v1/health"); res && res->status == 200)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Only an exit with this message leads to another attempt. After a timeout the child is
        // still owned, so running() stays true until stop or kill9.
        if (!exited || stderrText().find("address already in use") == std::string::npos)
            return false;
    }
    return false;
}

std::string BackendProcess::token() const {
    return readFile(m_dataDir + "/admin-token");
}

std::string BackendProcess::stderrText() const {
    return readFile(m_stderrPath);
}

httplib::Client BackendProcess::client(bool withToken) const {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(std::chrono::seconds(60));
    client.set_write_timeout(std::chrono::seconds(60));
    if (withToken)
        client.set_bearer_token_auth(token());
    return client;
}

Json BackendProcess::getJson(const std::string& path) const {
    auto res = client().Get(path);
    if (!res)
        throw std::runtime_error("GET " + path + ": no reply");
    if (res->status != 200)
        throw std::runtime_error("GET " + path + ": status " + std::to_string(res->status) + " " +
                                 res->body);
    return Json::parse(res->body);
}

httplib::Result BackendProcess::postEvents(const std::string& body) const {
    return client().Post("/api/v1/events", body, "application/json");
}

// When the wait times out the pid is kept, so kill9 or the destructor can still end the child.
// Without a child the result is nullopt as well.
std::optional<int> BackendProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return std::nullopt;
    ::kill(m_pid, signal);
    auto code = waitFor(m_pid, timeout);
    if (code)
        m_pid = -1;
    return code;
}

void BackendProcess::kill9() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    waitFor(m_pid, std::chrono::seconds(10));
    m_pid = -1;
}

Json event(const std::string& tool, const std::string& taskId, const std::string& type,
           std::int64_t occurredAt, Json extra) {
    Json e = {{"v", 1},
              {"tool", tool},
              {"taskId", taskId},
              {"type", type},
              {"occurredAt", isoAt(occurredAt)}};
    // Applied last, so a field in extra replaces a base field of the same name and new ones are
    // appended.
    for (auto& [key, value] : extra.items())
        e[key] = value;
    return e;
}

} // namespace quorvane::backend::test
