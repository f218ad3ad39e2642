// The executable as the application's supervisor sees it: command line,
// exit codes, the files it writes, restarts and stopping on a signal.
#include "backend_process.h"

#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace quorvane::backend::test {
namespace {

// Runs the executable as a separate process and judges it by exit code, output, files and HTTP
// replies. Runs that should end by themselves go through runBackend; services that stay up go
// through BackendProcess, which is started, used, and stopped by a signal or killed. Each test
// works in its own temporary directory, and the restart tests open a second BackendProcess on the
// same data directory to see what was kept. modeOf gives the nine permission bits, or -1 when the
// path cannot be examined, so a missing file fails a mode check.
int modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 0777);
}

TEST(ServiceCommandLine, ExitCodesAndMessages) {
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // any row runs. A directory cannot be created below it.
    std::ofstream(dir.path() + "/plain-file") << "x";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        const char* stdoutHas;
        const char* stderrHas;
    };
    const std::string data = dir.path() + "/data";
    // The port rows sit at the edges of the range: 0 is just below the first usable port and 65536
    // just above the last, 65535. "80x" starts with digits, so a parser that stopped at the first
    // other character would wrongly take it as 80.
    const std::vector<Row> rows = {
        {"version", {"--version"}, {}, 0, "quorvane-lite 0.1.0", ""},
        {"help", {"--help"}, {}, 0, "seed [--days N]", ""},
        {"port not a number",
         {},
         {{"QUORVANE_PORT", "80x"}, {"QUORVANE_DATA_DIR", data}},
         2,
         "",
         "QUORVANE_PORT"},
        {"port zero",
         {},
         {{"QUORVANE_PORT", "0"}, {"QUORVANE_DATA_DIR", data}},
         2,
         "",
         "QUORVANE_PORT"},
        {"port too large",
         {},
         {{"QUORVANE_PORT", "65536"}, {"QUORVANE_DATA_DIR", data}},
         2,
         "",
         "QUORVANE_PORT"},
        {"negative port",
         {},
         {{"QUORVANE_PORT", "-1"}, {"QUORVANE_DATA_DIR", data}},
         2,
         "",
         "QUORVANE_PORT"},
        {"data dir under a file",
         {"--headless"},
         {{"QUORVANE_DATA_DIR", dir.path() + "/plain-file/data"}},
         2,
         "",
         "plain-file"},
        {"unknown argument", {"--frobnicate"}, {}, 2, "", "unknown argument"},
        {"seed with a bad option",
         {"seed", "--days", "many"},
         {{"QUORVANE_DATA_DIR", data}},
         2,
         "",
         "--days"},
        {"ingest without --once", {"ingest"}, {{"QUORVANE_DATA_DIR", data}}, 2, "", "--once"},
        {"ingest with nothing to read",
         {"ingest", "--once"},
         {{"QUORVANE_DATA_DIR", data}},
         0,
         "ingested 0 files, 0 lines, 0 events, 0 tasks, 0 bytes",
         ""},
        {"mcp with an extra argument", {"mcp", "--x"}, {}, 2, "", "unknown argument"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto env = row.env;
        // emplace leaves a HOME given by the row alone. Otherwise home is the temporary directory,
        // which holds no agent logs, and the ingest row relies on that for its zero counts.
        env.emplace("HOME", dir.path());
        const RunResult result = runBackend(row.args, env);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
        // An empty expected text is found at position 0 of any string, so "" in a row means that
        // stream is not checked.
        EXPECT_NE(result.out.find(row.stdoutHas), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(row.stderrHas), std::string::npos) << result.err;
    }
}

TEST(ServiceCommandLine, PortInUseExitsWithThreeNamingTheAddress) {
    TempDir dir;
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel for a free one. getsockname below reads back the
    // port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The listening socket stays open until this run has ended, so the port is taken for the whole
    // attempt.
    const RunResult result = runBackend(
        {"--headless"}, {{"QUORVANE_PORT", port}, {"QUORVANE_DATA_DIR", dir.path() + "/data"}});
    ::close(sock);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("127.0.0.1:" + port), std::string::npos) << result.err;
}

TEST(ServiceFiles, TokenDataDirAndDatabaseAreSetUpAndTheTokenSurvivesRestarts) {
    TempDir dir;
    const std::string data = dir.path() + "/nested/data";
    std::string token;
    {
        // The block ends this process object before the next one starts on the same directory,
        // which makes the second start a real restart.
        BackendProcess backend(data);
        ASSERT_TRUE(backend.start()) << backend.stderrText();
        token = backend.token();
        EXPECT_EQ(modeOf(data), 0700);
        EXPECT_EQ(modeOf(data + "/hooks"), 0700);
        EXPECT_EQ(modeOf(data + "/admin-token"), 0600);
        // A write makes SQLite create its companion files: private too.
        ASSERT_EQ(backend.postEvents(event("WINDSURF", "t", "EDIT", nowMs()).dump())->status, 200);
        // The -wal and -shm files normally disappear when the last connection closes, so their
        // modes are read while the service is still up.
        for (const char* file :
             {"/quorvane-lite.db", "/quorvane-lite.db-wal", "/quorvane-lite.db-shm"})
            EXPECT_EQ(modeOf(data + file), 0600) << file;
        // 32 random bytes, base64url without padding.
        EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
        EXPECT_EQ(backend.client().Get("/api/v1/agents")->status, 200);
        ASSERT_EQ(backend.stop(SIGTERM, std::chrono::seconds(5)), 0);
        // Standard error is searched after the stop, so messages written during shutdown are
        // covered as well.
        EXPECT_EQ(backend.stderrText().find(token), std::string::npos);
    }
    {
        BackendProcess backend(data);
        ASSERT_TRUE(backend.start()) << backend.stderrText();
        // An equal token shows that the second start read the stored file instead of writing a new
        // one.
        EXPECT_EQ(backend.token(), token);
        EXPECT_EQ(backend.client().Get("/api/v1/agents")->status, 200);
    }
    // No leftover temporary token files.
    int entries = 0;
    // Each comparison adds 0 or 1. The match is on part of the name, so a temporary file named
    // after the token would be counted too and raise the sum above the one expected.
    for (const auto& entry : std::filesystem::directory_iterator(data))
        entries += entry.path().filename().string().find("admin-token") != std::string::npos;
    EXPECT_EQ(entries, 1);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/quorvane-lite.db").c_str(), &db), SQLITE_OK);
    // Returns the first column of the first row as text. The text belongs to the statement, so it
    // is copied into `value` before sqlite3_finalize releases it.
    const auto pragma = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        sqlite3_step(stmt);
        std::string value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    };
    // WAL mode is recorded in the database file itself, so this new connection sees it although
    // the service has ended.
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA user_version"), std::to_string(Database::schemaVersion()));
    sqlite3_close(db);
}

// The application starts the service while an agent may start `mcp`: on a
// data directory that does not exist yet both create it, its token and the
// database, and both come up, whichever is first.
TEST(ServiceFiles, ServiceAndMcpStartingTogetherOnANewDataDirectoryBothStart) {
    TempDir dir;
    // Which process gets ahead depends on scheduling, so the race is repeated. Every round uses a
    // new path, since a directory left from the last round would leave nothing to create.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string data = dir.path() + "/" + std::to_string(round) + "/data";
        // The lambda refers to this round's `data`, which outlives the task because mcp.get() is
        // called within the same round.
        auto mcp = std::async(std::launch::async, [&] {
            return runBackend({"mcp"}, {{"QUORVANE_DATA_DIR", data}});
        });
        BackendProcess service(data);
        // The result is kept and checked only after mcp.get(), so both processes have been through
        // their start before an assertion can leave the test.
        const bool started = service.start();
        const RunResult ended = mcp.get();
        ASSERT_TRUE(started) << service.stderrText();
        ASSERT_EQ(ended.exitCode, 0) << ended.err;
        // No request was made of `mcp`, so anything on its standard output would be a stray line
        // that a client would try to read as a message.
        EXPECT_EQ(ended.out, "");
        // Both use the one token the first of them wrote.
        EXPECT_EQ(service.client().Get("/api/v1/agents")->status, 200);
        EXPECT_EQ(service.stop(SIGTERM, std::chrono::seconds(2)), 0);
    }
}

TEST(ServiceFiles, FilesOthersCouldReadOrReplaceAreRefusedAndLeftAlone) {
    struct Row {
        const char* name;
        std::function<void(const std::string& data)> arrange;
        const char* stderrHas;
    };
    // The mode is set explicitly after writing, so the umask of the test run does not decide it.
    // The fixed content lets the check below recognise the file as untouched.
    const auto token = [](const std::string& data, int mode) {
        std::ofstream(data + "/admin-token") << "secret-token\n";
        ::chmod((data + "/admin-token").c_str(), static_cast<mode_t>(mode));
    };
    const Row rows[] = {
        {"a data directory others can write to",
         [](const std::string& data) { ::chmod(data.c_str(), 0777); }, "writable by other users"},
        {"a token others can read", [&](const std::string& data) { token(data, 0644); },
         "admin-token can be read"},
        {"a token that is a link",
         [&](const std::string& data) {
             // The link's target is a regular file with mode 0600, placed outside the data
             // directory. Its permissions are acceptable, which leaves the link itself as the
             // reason for the refusal.
             token(data + "/..", 0600);
             std::filesystem::create_symlink(data + "/../admin-token", data + "/admin-token");
         },
         "not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row keeps the modes and files of one case from causing the
        // refusal of the next.
        TempDir dir;
        const std::string data = dir.path() + "/data";
        std::filesystem::create_directories(data);
        row.arrange(data);
        const RunResult result =
            runBackend({"--headless"},
                       {{"QUORVANE_DATA_DIR", data}, {"QUORVANE_PORT", std::to_string(freePort())}},
                       std::chrono::seconds(10));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(row.stderrHas), std::string::npos) << result.err;
        // Nothing was created or changed.
        EXPECT_FALSE(std::filesystem::exists(data + "/quorvane-lite.db"));
        // is_regular_file follows links, so in the link case the target's content is compared. The
        // first row has no token file and skips this.
        if (std::filesystem::is_regular_file(data + "/admin-token")) {
            std::ifstream in(data + "/admin-token");
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "secret-token");
        }
    }
}

TEST(ServiceFiles, AnEmptyTokenFileIsReplacedByAUsableToken) {
    TempDir dir;
    const std::string data = dir.path() + "/data";
    std::filesystem::create_directories(data);
    // The file is not zero bytes long: it holds a lone newline, so the token is empty only once
    // the line ending is disregarded.
    std::ofstream(data + "/admin-token") << "\n";
    BackendProcess backend(data);
    ASSERT_TRUE(backend.start()) << backend.stderrText();
    // 32 bytes are 256 bits. At six bits a character that takes 42 full characters and one
    // partial, 43 without padding.
    EXPECT_EQ(backend.token().size(), 43u);
    EXPECT_EQ(backend.client().Get("/api/v1/agents")->status, 200);
}

TEST(ServiceShutdown, SigtermAndSigintEndTheServiceWithExitCodeZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        BackendProcess backend(dir.path() + "/data");
        ASSERT_TRUE(backend.start()) << backend.stderrText();
        // An idle keep-alive connection must not hold the shutdown up.
        auto client = backend.client();
        // The client keeps its connection open after the reply and outlives the stop() call, so
        // the service has to end the connection from its side.
        client.set_keep_alive(true);
        ASSERT_EQ(client.Get("/api/v1/health")->status, 200);
        // A bounded wait, not a benchmark: the limit is the service's own 2 s.
        EXPECT_EQ(backend.stop(signal, std::chrono::seconds(3)), 0) << backend.stderrText();
    }
}

TEST(ServiceShutdown, ARequestInFlightFinishesBeforeTheServiceExits) {
    TempDir dir;
    BackendProcess backend(dir.path() + "/data");
    ASSERT_TRUE(backend.start()) << backend.stderrText();
    Json batch = Json::array();
    const std::int64_t now = nowMs();
    // The 3000 events are spread over 30 task ids, 100 for each, which is where the count of 30
    // below comes from.
    for (int i = 0; i < 3000; ++i)
        batch.push_back(event("CURSOR", "inflight-" + std::to_string(i % 30), "EDIT", now - i,
                              {{"payload", {{"file", "f" + std::to_string(i)}}}}));
    // Written by the poster thread and read only after join(), so it needs no lock. It stays 0
    // when the connection breaks before a reply.
    int replyStatus = 0;
    std::thread poster([&] {
        if (auto reply = backend.postEvents(batch.dump()))
            replyStatus = reply->status;
    });
    // Wait until the service is working on it (the write-ahead log grows).
    const std::string wal = dir.path() + "/data/quorvane-lite.db-wal";
    // The deadline only bounds the wait. If it passes, the test continues, because the checks
    // below hold for any moment of stopping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           !(std::filesystem::exists(wal) && std::filesystem::file_size(wal) > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The signal goes out while the poster may still be waiting for its reply. The thread is
    // joined before anything is checked, since destroying a joinable std::thread terminates the
    // program.
    const auto code = backend.stop(SIGTERM, std::chrono::seconds(3));
    poster.join();
    EXPECT_EQ(code, 0) << backend.stderrText();

    // Whatever the timing, the batch is whole or absent, and a reply of
    // success means it is stored.
    BackendProcess again(dir.path() + "/data");
    ASSERT_TRUE(again.start()) << again.stderrText();
    // totalCount covers all matching tasks, not just the page, so one item per page is enough and
    // keeps the reply small.
    const Json tasks = again.getJson("/api/v1/tasks?size=1");
    if (replyStatus == 200)
        EXPECT_EQ(tasks["totalCount"], 30);
    else
        EXPECT_TRUE(tasks["totalCount"] == 0 || tasks["totalCount"] == 30) << tasks.dump();
}

TEST(ServiceReliability, KillDuringALargeBatchLeavesAllOrNothing) {
    TempDir dir;
    const std::string data = dir.path() + "/data";
    BackendProcess backend(data);
    ASSERT_TRUE(backend.start()) << backend.stderrText();

    constexpr int kTasks = 100;
    constexpr int kEvents = 20000;
    Json batch = Json::array();
    const std::int64_t now = nowMs();
    const std::string filler(200, 'x');
    // Each of the 100 tasks gets 200 events. The times run from now - 20000 to now - 1, one
    // millisecond apart, so no two events share a time.
    for (int i = 0; i < kEvents; ++i)
        batch.push_back(event("CLAUDE_CODE", "batch-" + std::to_string(i % kTasks), "TOOL_USAGE",
                              now - kEvents + i,
                              {{"summary", filler}, {"payload", {{"runCommands", i}}}}));
    // Serialised once and sent twice: the second sending has to carry the very same events to be
    // recognised as duplicates.
    const std::string body = batch.dump();
    int replyStatus = 0;
    std::thread poster([&] {
        if (auto reply = backend.postEvents(body))
            replyStatus = reply->status;
    });
    const std::string wal = data + "/quorvane-lite.db-wal";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for more than 64 KiB of log, not just for a first byte, makes it likelier that the
    // kill lands in the middle of the write.
    while (std::chrono::steady_clock::now() < deadline &&
           !(std::filesystem::exists(wal) && std::filesystem::file_size(wal) > 64 * 1024))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGKILL cannot be handled, so no shutdown code runs. It also breaks the poster's connection
    // if no reply has arrived, which lets join() return.
    backend.kill9();
    poster.join();
    const bool answered = replyStatus == 200;
    if (answered)
        GTEST_LOG_(INFO) << "the batch was stored before the kill";

    BackendProcess again(data);
    ASSERT_TRUE(again.start()) << again.stderrText();
    // The task list counts tasks only, so events are counted by adding up the dashboard's figures
    // per event type. It is a lambda because the sum is needed before and after the resend.
    const auto storedEvents = [&] {
        std::int64_t total = 0;
        const Json dashboard = again.getJson("/api/v1/dashboard");
        for (const auto& type : dashboard["byEventType"])
            total += type["count"].get<std::int64_t>();
        return total;
    };
    const Json tasks = again.getJson("/api/v1/tasks?size=1");
    const std::int64_t events = storedEvents();
    if (answered) {
        EXPECT_EQ(tasks["totalCount"], kTasks);
        EXPECT_EQ(events, kEvents);
    } else {
        // Both counts have to agree. All 100 tasks with only some of the events would be a partly
        // stored batch, and so would events without tasks.
        EXPECT_TRUE((tasks["totalCount"] == 0 && events == 0) ||
                    (tasks["totalCount"] == kTasks && events == kEvents))
            << tasks["totalCount"] << " tasks, " << events << " events";
    }
    // Sending the batch again completes it without duplicates.
    auto resent = again.postEvents(body);
    ASSERT_TRUE(resent);
    ASSERT_EQ(resent->status, 200) << resent->body;
    const Json answer = Json::parse(resent->body);
    // The split depends on how the kill fell: 20000 inserted if nothing had survived, 20000
    // duplicates if everything had. Only the sum is fixed.
    EXPECT_EQ(answer["inserted"].get<std::int64_t>() + answer["duplicates"].get<std::int64_t>(),
              kEvents);
    EXPECT_EQ(storedEvents(), kEvents);
    EXPECT_EQ(again.getJson("/api/v1/tasks?size=1")["totalCount"], kTasks);
}

} // namespace
} // namespace quorvane::backend::test
