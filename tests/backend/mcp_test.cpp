// Speaks MCP to the real `quorvane-lite mcp` over pipes, then sees what it
// recorded through the HTTP API of a service on the same data directory.
#include "backend_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::backend::test {
namespace {

// Runs `mcp` as a forked child on two pipes, one JSON message per line, and checks its replies
// before reading the same data directory through the HTTP service. callTool builds on request, and
// request pairs one send with one receive, so the exchange runs in lockstep and each reply is
// matched by its id. A message without an id goes through send alone, since no reply is read for
// it. The child must be ended with wait, which closes its input and drains its output, before the
// service starts and shows what was stored.
class McpChild {
public:
    explicit McpChild(const std::string& dataDir) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // The child gets an environment of two variables and inherits none of the test
            // runner's own. `data` has to live until execve, because env holds a pointer into it.
            const std::string data = "QUORVANE_DATA_DIR=" + dataDir;
            char* const env[] = {const_cast<char*>(data.c_str()),
                                 const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            char* const argv[] = {const_cast<char*>(QUORVANE_BACKEND_EXE), const_cast<char*>("mcp"),
                                  nullptr};
            ::execve(QUORVANE_BACKEND_EXE, argv, env);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copy of the child's writing end by now. If it kept out[1]
        // open, reading until EOF in wait() would never finish.
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
    }
    ~McpChild() {
        closeInput();
        if (m_out)
            std::fclose(m_out);
        // wait() sets m_pid to -1, so a child already reaped is not signalled again. When an
        // assertion leaves the test early the child may still be running, and SIGKILL keeps
        // waitpid from blocking.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void send(const Json& message) {
        const std::string text = message.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), m_in);
        // A stream on a pipe is fully buffered. Without the flush the message could stay here
        // while receive() blocks waiting for its answer.
        std::fflush(m_in);
    }
    // The next line of output, which must be a JSON-RPC message.
    Json receive() {
        std::string line;
        // `c` is an int so that EOF stays distinct from the byte 0xFF.
        for (int c; (c = std::fgetc(m_out)) != EOF && c != '\n';)
            line += static_cast<char>(c);
        return Json::parse(line);
    }
    Json request(int id, const std::string& method, Json params = Json::object()) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        Json reply = receive();
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        EXPECT_EQ(reply["id"], id);
        return reply;
    }
    // A tool that refuses its input still answers with a `result`, marked by isError. A protocol
    // error has no `result` and fails here, so calls expecting one use request() directly.
    Json callTool(int id, const std::string& name, Json args) {
        const Json reply = request(id, "tools/call", {{"name", name}, {"arguments", args}});
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"];
    }
    void closeInput() {
        if (m_in)
            std::fclose(m_in);
        // Clearing the pointer lets wait() and then the destructor both call this without closing
        // the stream twice.
        m_in = nullptr;
    }
    // Exit code after the input ended; rest of the output in `rest`.
    int wait(std::string& rest) {
        closeInput();
        // The output is drained before waitpid: a child blocked on a full pipe could not exit.
        for (int c; (c = std::fgetc(m_out)) != EOF;)
            rest += static_cast<char>(c);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        // Death by a signal gives -1, which cannot be mistaken for an exit code of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

// A tool's answer is JSON carried as a string in the first content item, so it is parsed a second
// time.
Json resultText(const Json& result) {
    return Json::parse(result["content"][0]["text"].get<std::string>());
}

TEST(McpServer, ToolsOverStdioReachTheDatabaseTheApiReads) {
    TempDir dir;
    const std::string data = dir.path() + "/data";
    McpChild mcp(data);

    const Json init = mcp.request(1, "initialize",
                                  {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "quorvane-lite");
    EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
    // A notification has no id and gets no reply. If one came, the next request would read it
    // instead of its own and fail the id check.
    mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

    const Json list = mcp.request(2, "tools/list");
    std::vector<std::string> names;
    for (const Json& tool : list["result"]["tools"]) {
        names.push_back(tool["name"]);
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"report_event", "heartbeat", "usage_summary",
                                               "recent_tasks"}));

    const std::int64_t now = nowMs();
    Json reported = mcp.callTool(3, "report_event",
                                 event("CLAUDE_CODE", "mcp-task", "USER_PROMPT", now - 1000,
                                       {{"payload", {{"prompt", "Port the parser"}}},
                                        {"inputTokens", 10},
                                        {"outputTokens", 5},
                                        {"model", "claude-sonnet-4-5"}}));
    EXPECT_EQ(reported["isError"], false);
    EXPECT_EQ(resultText(reported)["accepted"], 1);
    // A refused event says why, as a tool error.
    const Json refused = mcp.callTool(4, "report_event", {{"tool", "NOPE"}});
    EXPECT_EQ(refused["isError"], true);
    EXPECT_NE(resultText(refused)["error"].get<std::string>().find("tool"), std::string::npos);

    EXPECT_EQ(mcp.callTool(5, "heartbeat", {{"tool", "CLAUDE_CODE"}})["isError"], false);

    const Json summary = resultText(mcp.callTool(6, "usage_summary", {{"period", "24h"}}));
    EXPECT_EQ(summary["tasks"], 1);
    EXPECT_EQ(summary["topModels"][0]["model"], "claude-sonnet-4-5");
    EXPECT_EQ(summary["topModels"][0]["outputTokens"], 5);

    const Json recent = resultText(mcp.callTool(7, "recent_tasks", {{"limit", 5}}));
    ASSERT_EQ(recent["tasks"].size(), 1u);
    EXPECT_EQ(recent["tasks"][0]["id"], "claude:mcp-task");
    EXPECT_EQ(recent["tasks"][0]["status"], "ACTIVE");
    EXPECT_EQ(recent["tasks"][0]["title"], "Port the parser");

    // Protocol errors are replies, not crashes.
    EXPECT_EQ(mcp.request(8, "no/such")["error"]["code"], -32601);
    // A bad argument for a known tool is a JSON-RPC error, unlike the refused event above, which
    // came back as a tool result.
    EXPECT_EQ(
        mcp.request(9, "tools/call",
                    {{"name", "recent_tasks"}, {"arguments", {{"limit", 0}}}})["error"]["code"],
        -32602);
    mcp.send(Json("x")); // not a request
    EXPECT_EQ(mcp.receive()["error"]["code"], -32600);
    std::string rest;
    EXPECT_EQ(mcp.wait(rest), 0);
    EXPECT_EQ(rest, ""); // nothing but protocol messages on standard output

    BackendProcess backend(data);
    ASSERT_TRUE(backend.start()) << backend.stderrText();
    const Json task = backend.getJson("/api/v1/tasks/claude:mcp-task");
    EXPECT_EQ(task["timeline"][0]["eventType"], "USER_PROMPT");
    const Json agents = backend.getJson("/api/v1/agents");
    ASSERT_FALSE(agents.empty());
}

} // namespace
} // namespace quorvane::backend::test
