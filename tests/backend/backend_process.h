#pragma once

// Runs the real quorvane-lite executable as a child process on a free port
// with its own data directory, for tests that talk to it over HTTP.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::backend::test {

using Json = nlohmann::ordered_json;

// A private temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

int freePort();
std::string isoAt(std::int64_t millisSinceEpoch);
std::int64_t nowMs();

struct RunResult {
    int exitCode = -1; // -1: did not exit normally
    std::string out;
    std::string err;
};

// Runs the executable to completion with this environment (added to a small
// clean base environment).
RunResult runBackend(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

class BackendProcess {
public:
    // dataDir is created by the backend when missing.
    explicit BackendProcess(std::string dataDir, std::map<std::string, std::string> env = {});
    ~BackendProcess();

    // Starts the service and waits until health answers; false when it
    // exited or never answered (see stderrText()).
    bool start();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    const std::string& dataDir() const { return m_dataDir; }
    std::string token() const;
    std::string stderrText() const;

    // A client with a generous timeout; authorised when withToken.
    httplib::Client client(bool withToken = true) const;
    // GET that must answer 200 with a JSON body.
    Json getJson(const std::string& path) const;
    // POST /api/v1/events with body; returns the reply.
    httplib::Result postEvents(const std::string& body) const;

    // Sends the signal and waits up to `timeout`; the exit code, -1 when it
    // did not exit normally, nullopt when it was still running.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout);
    void kill9();

private:
    std::string m_dataDir;
    std::map<std::string, std::string> m_env;
    int m_port = 0;
    pid_t m_pid = -1;
    std::string m_stderrPath;
};

// One event in the generic schema.
Json event(const std::string& tool, const std::string& taskId, const std::string& type,
           std::int64_t occurredAt, Json extra = Json::object());

} // namespace quorvane::backend::test
