#include "providers/app_providers.h"

#include "support/fake_stores.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/script_file.h"
#include "support/task_outcome.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace quorvane;
using quorvane::test::FakeSecureStore;
using quorvane::test::HttpTestServer;
using quorvane::test::MemoryPreferencesStore;
using quorvane::test::processAlive;
using quorvane::test::readText;
using quorvane::test::ScopedEnv;
using quorvane::test::waitForOutcome;
using quorvane::test::waitUntil;

namespace {

// Looks beside the test binary and returns an empty string when the backend is not there, which
// the launching tests take as their sign to skip.
QString realBackend() {
    const QString path = QCoreApplication::applicationDirPath() + "/quorvane-lite";
    return QFileInfo::exists(path) ? path : QString();
}

// A graph whose configuration store is in memory and whose install layout is
// a temporary directory (an application executable with nothing beside it).
class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        QDir().mkpath(root + "/home");
        QDir().mkpath(root + "/app");
        // The environment is settled before the graph exists, so whatever the cells create later
        // sees the temporary home and not the real one.
        env.set("HOME", root + "/home");
        // Values inherited from the shell that runs the tests would make results differ between
        // machines.
        for (const char* name : {"XDG_DATA_HOME", "USERPROFILE", "APPDATA", "QUORVANE_MANAGER",
                                 "QUORVAINLITE_MANAGER"})
            env.unset(name);
        graph = std::make_unique<state::Container>();
        // The override is in place before anything is read from the graph. Each service it makes
        // shares the fixture's two stores, so a test sees what the service saved and can make
        // either store fail.
        graph->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure,
                                                   AppPaths(root + "/app/quorvane-lite-app"));
        });
    }
    void TearDown() override {
        // The watcher was built on *graph, so it is released before the container.
        watcher.reset();
        graph.reset();
        // Children stopped by the graph's dispose hooks finish exiting.
        test::drainEvents();
    }

    // Writes the JSON straight into the preferences, past ConfigService and its notifier. A graph
    // that has already loaded its configuration does not hear of it, so call this before the first
    // read.
    void store(const AppConfig& config) {
        prefs->entries[ConfigService::kConfigKey] = QString::fromStdString(config.toJson().dump());
    }
    state::AsyncValue<AppConfig> configSnapshot() { return graph->read(appConfigProvider); }
    // Watches what the home screen watches from its first build.
    void watchLikeTheHomeScreen() {
        // The callback is empty because the tests poll the cells; the watcher is there to keep
        // them in use.
        watcher = std::make_unique<state::Watcher>(*graph, [] {});
        watcher->watch(appConfigProvider);
        watcher->watch(backendServiceProvider);
        watcher->watch(healthProvider);
    }
    // Waits for a finished check with the given answer. Loading and error states count as not yet,
    // so readyIs(false) needs a check that really ended in false. The long limit leaves room for
    // starting a process.
    bool readyIs(bool expected) {
        return waitUntil(
            [&] {
                const auto ready = graph->read(backendReadyProvider);
                // isData() is tested first because value() throws while a cell holds an error.
                return ready.isData() && *ready.value() == expected;
            },
            20000);
    }
    // The same token stored and in root/data's token file: the backend reuses
    // it, so the token sync changes nothing and replaces no supervisor.
    bool storeTokenTheBackendReuses() {
        // Must equal the text written to the file below; two different tokens would make the sync
        // publish a new configuration and so replace the supervisor. The caller's dataDir has to
        // be root/data for the file to be found.
        secure->entries[ConfigService::kSecureTokenKey] = "tok-x";
        QDir().mkpath(root + "/data");
        QFile token(root + "/data/admin-token");
        if (!token.open(QIODevice::WriteOnly))
            return false;
        token.write("tok-x");
        // The file is closed, and its text flushed, when the function returns, which is before the
        // caller starts a backend.
        return token.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    // Puts a link to the built backend beside the application path handed to AppPaths, where
    // start-up finds it. Call it before the first read that could launch something.
    void linkRealBackend() { ASSERT_TRUE(QFile::link(realBackend(), root + "/app/quorvane-lite")); }

    // Declared first and so destroyed last: the directory stays until the graph and the
    // environment are gone.
    QTemporaryDir tmp;
    QString root;
    ScopedEnv env;
    std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
    std::unique_ptr<state::Container> graph;
    std::unique_ptr<state::Watcher> watcher;
};

// ---- the configuration notifier ---------------------------------------------

TEST_F(GraphTest, TheFirstLoadHasNoValueWhileRunningThenDataOrTheLoadsError) {
    struct Row {
        const char* name;
        QString stored;
        bool fails;
    };
    // The port is stored as a string and must still load as the number 443. The array is valid
    // JSON but not an object, so it fails just like broken text.
    const std::vector<Row> rows = {
        {"an object", R"({"host":"10.0.0.2","port":"443"})", false},
        {"an array", "[1,2]", true},
        {"not JSON", "{port:", true},
    };
    // Holds the load open long enough for the loading state to be seen; without a delay it might
    // be over before the first check.
    secure->readDelay = std::chrono::milliseconds(20);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A container keeps the result of its load, so each row needs a new one, and the override
        // has to be repeated because it belongs to the container.
        graph = std::make_unique<state::Container>();
        graph->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure,
                                                   AppPaths(root + "/app/quorvane-lite-app"));
        });
        prefs->entries[ConfigService::kConfigKey] = row.stored;
        // Rows that fail are not checked for loading, since a parse error need not wait for the
        // keyring.
        if (!row.fails) {
            // The load waits for the keyring: still loading, and no value.
            EXPECT_TRUE(configSnapshot().isLoading());
            // While loading, value() is empty and does not throw; after an error it throws.
            // Callers have to tell the two apart.
            EXPECT_FALSE(configSnapshot().value().has_value());
        }
        ASSERT_TRUE(waitUntil([&] { return !configSnapshot().isLoading(); }));
        if (row.fails) {
            EXPECT_TRUE(configSnapshot().isError());
            EXPECT_ANY_THROW(configSnapshot().value());
            // The cells that need the configuration fail with the same error.
            EXPECT_ANY_THROW(graph->read(apiServiceProvider));
        } else {
            EXPECT_EQ(configSnapshot().value()->host, "10.0.0.2");
            EXPECT_EQ(configSnapshot().value()->port, 443);
        }
    }
}

TEST_F(GraphTest, UpdateSavesAndPublishesKeepingTheTokenUnlessReplaced) {
    secure->entries[ConfigService::kSecureTokenKey] = "tok-a";
    ASSERT_TRUE(waitUntil([&] { return configSnapshot().isData(); }));
    auto& notifier = graph->notifier(appConfigProvider);
    const auto apiBefore = graph->read(apiServiceProvider);

    // Fields not named in copyWith() keep their values. The empty token here is a request to leave
    // the token as it is, not to clear it; clearAdminToken() does that.
    auto changed = configSnapshot().value()->copyWith({.port = 9000, .adminToken = QString()});
    ASSERT_FALSE(waitForOutcome(notifier.update(changed)).error);
    EXPECT_EQ(configSnapshot().value()->port, 9000);
    EXPECT_EQ(configSnapshot().value()->adminToken, "tok-a"); // empty keeps the current token
    EXPECT_TRUE(prefs->entries[ConfigService::kConfigKey].contains("9000"));
    // The token belongs in the secure store and must not leak into the preferences JSON.
    EXPECT_FALSE(prefs->entries[ConfigService::kConfigKey].contains("tok-a"));
    EXPECT_NE(graph->read(apiServiceProvider), apiBefore); // a new client per configuration
    EXPECT_EQ(graph->read(apiServiceProvider)->baseUrl(), "http://127.0.0.1:9000");

    // changed still carries port 9000 and an empty token, so the token is the one thing that
    // differs in this update.
    ASSERT_FALSE(waitForOutcome(notifier.update(changed.copyWith({.adminToken = "tok-b"}))).error);
    EXPECT_EQ(configSnapshot().value()->adminToken, "tok-b");
    EXPECT_EQ(secure->token(), "tok-b");

    prefs->failWrites = true; // a failing save reaches the caller and changes nothing
    const auto failed = waitForOutcome(notifier.update(changed.copyWith({.port = 1})));
    EXPECT_TRUE(failed.failedWith<PreferencesError>());
    // Publishing has to follow a successful save: had it come first, port 1 would be visible here
    // though it was never stored.
    EXPECT_EQ(configSnapshot().value()->port, 9000);
    EXPECT_TRUE(configSnapshot().isData());
}

TEST_F(GraphTest, ClearingTheTokenPublishesWithoutItAndLeavesTheStoredJsonAlone) {
    AppConfig stored;
    stored.port = 9100;
    store(stored);
    secure->entries[ConfigService::kSecureTokenKey] = "tok-a";
    ASSERT_TRUE(waitUntil([&] { return configSnapshot().isData(); }));
    // Kept to compare the stored text exactly; clearing the token must not rewrite it.
    const QString json = prefs->entries[ConfigService::kConfigKey];
    auto& notifier = graph->notifier(appConfigProvider);

    secure->available = false; // an unavailable keyring makes clearing fail
    EXPECT_TRUE(waitForOutcome(notifier.clearAdminToken()).failedWith<SecureStoreError>());
    // The published token stays because the keyring still holds it; the two must not drift apart
    // when clearing fails.
    EXPECT_EQ(configSnapshot().value()->adminToken, "tok-a");

    secure->available = true;
    ASSERT_FALSE(waitForOutcome(notifier.clearAdminToken()).error);
    EXPECT_EQ(configSnapshot().value()->adminToken, "");
    EXPECT_EQ(configSnapshot().value()->port, 9100);
    // The entry is gone altogether, which differs from an entry holding an empty string.
    EXPECT_EQ(secure->token(), std::nullopt);
    EXPECT_EQ(prefs->entries[ConfigService::kConfigKey], json);
}

TEST_F(GraphTest, TheTokenSyncAdoptsTheBackendsTokenAndReportsFailuresInOneLine) {
    AppConfig stored;
    stored.dataDir = root + "/data";
    store(stored);
    QDir().mkpath(root + "/data");
    // The stored token and the one in the file differ, so each check below shows which source won.
    secure->entries[ConfigService::kSecureTokenKey] = "tok-stored";
    {
        QFile file(root + "/data/admin-token");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The newline is not part of the token: the sync has to adopt "tok-file" without it.
        file.write("tok-file\n");
    }
    ASSERT_TRUE(waitUntil([&] { return configSnapshot().isData(); }));
    EXPECT_EQ(configSnapshot().value()->adminToken, "tok-stored"); // the store wins at load
    auto& notifier = graph->notifier(appConfigProvider);

    waitForOutcome(notifier.syncAdminTokenFromBackend());
    EXPECT_EQ(configSnapshot().value()->adminToken, "tok-file");
    EXPECT_EQ(secure->token(), "tok-file");

    {
        // The inner scope closes the file, so the bytes are on disk before the sync reads them.
        // WriteOnly also empties the file, leaving nothing of the earlier token.
        QFile file(root + "/data/admin-token");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The bytes 0xff 0xfe are not valid UTF-8, which makes the sync fail. The space ends the
        // second escape; without it the letters of "bad" would be read as more hex digits.
        file.write("\xff\xfe bad");
    }
    // Capturing starts after the successful sync, so the text holds output from the failing one
    // alone.
    testing::internal::CaptureStdout();
    waitForOutcome(notifier.syncAdminTokenFromBackend());
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind() with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix.
    EXPECT_EQ(out.rfind("[quorvane-lite] syncAdminTokenFromBackend failed: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(out.find("tok-"), std::string::npos); // no secret in the line
    EXPECT_EQ(configSnapshot().value()->adminToken, "tok-file");
}

// ---- the backend and data cells ---------------------------------------------

TEST_F(GraphTest, WithNothingToStartEveryDataCellFailsWithTheConnectionError) {
    AppConfig stored;
    // Nothing listens on this port and the manager path does not exist, so there is neither a
    // running backend to use nor one to start.
    stored.port = test::HttpTestServer::unusedPort();
    stored.managerPath = root + "/no-manager";
    store(stored);
    watchLikeTheHomeScreen();
    ASSERT_TRUE(readyIs(false));
    EXPECT_EQ(graph->read(backendServiceProvider)->state(), BackendState::error);

    const auto filters = graph->read(dashboardFiltersProvider);
    ASSERT_TRUE(waitUntil([&] {
        return graph->read(dashboardProvider(filters)).isError() &&
               graph->read(agentsProvider).isError() && graph->read(mcpConfigProvider).isError();
    }));
    const QString text = graph->read(dashboardProvider(filters)).errorText();
    EXPECT_TRUE(text.contains("refused", Qt::CaseInsensitive)) << text.toStdString();
    // Both cells report the same connection error, not a message of their own.
    EXPECT_EQ(graph->read(agentsProvider).errorText(), text);
    // The health cell never fails: it has nothing.
    ASSERT_TRUE(waitUntil([&] { return graph->read(healthProvider).isData(); }));
    EXPECT_TRUE(waitUntil([&] {
        const auto health = graph->read(healthProvider);
        // Two layers: the cell itself has data, and that data is an optional without a health
        // reply.
        return health.isData() && !health.value()->has_value();
    }));
}

TEST_F(GraphTest, ReadinessRefetchesEveryDataCellOnceAndRecoversFromFailure) {
    HttpTestServer server;
    server.route("GET", "/api/v1/health", {200, R"({"status":"ok"})"});
    server.route("GET", "/api/v1/agents", {200, "[]"});
    server.route("GET", "/api/v1/mcp/config", {200, "{}"});
    AppConfig stored;
    stored.port = server.port();
    // The test's server already answers the health check, so no process is needed.
    stored.autoStartBackend = false;
    store(stored);
    watchLikeTheHomeScreen();
    watcher->watch(agentsProvider);
    watcher->watch(mcpConfigProvider);
    ASSERT_TRUE(readyIs(true));
    ASSERT_TRUE(waitUntil([&] {
        return graph->read(agentsProvider).isData() && graph->read(mcpConfigProvider).isData() &&
               graph->read(healthProvider).isData();
    }));
    // Counts the requests received so far whose path matches exactly.
    auto count = [&](const std::string& path) {
        int n = 0;
        for (const auto& request : server.requests())
            n += request.path == path;
        return n;
    };
    // Start-up may have fetched more than once, so the checks below compare with these counts
    // instead of expecting a total.
    const int agents = count("/api/v1/agents");
    const int mcp = count("/api/v1/mcp/config");
    graph->invalidate(backendReadyProvider);
    ASSERT_TRUE(readyIs(true));
    ASSERT_TRUE(waitUntil([&] {
        return graph->read(agentsProvider).isData() && graph->read(mcpConfigProvider).isData();
    }));
    // Gives a late second request the chance to arrive; counting at once could miss a duplicate.
    test::drainEvents();
    // Nothing is sent while the check runs; once it is done, one request each.
    EXPECT_EQ(count("/api/v1/agents") - agents, 1);
    EXPECT_EQ(count("/api/v1/mcp/config") - mcp, 1);

    server.stop(); // the backend goes away: the cells fail, keeping what they had
    graph->invalidate(agentsProvider);
    ASSERT_TRUE(waitUntil([&] { return graph->read(agentsProvider).isError(); }));
    // An error does not wipe the last good value, so a page can go on showing it.
    EXPECT_TRUE(graph->read(agentsProvider).hasValue());
}

// While the keyring holds the configuration's load back, the API client
// would have the default address and no token: the data cells send nothing
// (a server stands at the default address to catch it) and stay loading.
// Once the load has ended they ask the configured backend, once each; a load
// that fails ends them with its error instead of leaving them loading.
TEST_F(GraphTest, DataCellsWaitForTheConfigurationsFirstLoadAndThenAskItsBackendOnce) {
    std::optional<HttpTestServer> atDefault;
    try {
        atDefault.emplace(AppConfig::kDefaultPort);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "something else listens on the default port here";
    }
    HttpTestServer configured;
    for (HttpTestServer* server : {&*atDefault, &configured}) {
        server->route("GET", "/api/v1/health", {200, R"({"status":"ok"})"});
        server->route("GET", "/api/v1/agents", {200, "[]"});
        server->route("GET", "/api/v1/mcp/config", {200, "{}"});
    }
    struct Row {
        const char* name;
        bool decodes; // the stored configuration
        bool keyring; // answers, late, or fails late
        const char* authorization;
    };
    const std::vector<Row> rows = {
        {"a keyring that answers late", true, true, "Bearer tok-c"},
        {"a keyring that fails late", true, false, ""},
        {"a stored configuration that does not decode", false, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        watcher.reset();
        graph = std::make_unique<state::Container>();
        graph->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure,
                                                   AppPaths(root + "/app/quorvane-lite-app"));
        });
        test::drainEvents();
        const size_t before = configured.requests().size();
        AppConfig stored;
        stored.port = configured.port();
        stored.autoStartBackend = false;
        store(stored);
        if (!row.decodes)
            prefs->entries[ConfigService::kConfigKey] = "{port:";
        secure->entries[ConfigService::kSecureTokenKey] = "tok-c";
        secure->available = row.keyring;
        secure->readDelay = std::chrono::milliseconds(400);

        watchLikeTheHomeScreen();
        watcher->watch(agentsProvider);
        watcher->watch(mcpConfigProvider);
        if (row.decodes) {
            QTest::qWait(250);
            ASSERT_TRUE(configSnapshot().isFirstLoad());
            EXPECT_TRUE(graph->read(agentsProvider).isFirstLoad());
            EXPECT_TRUE(graph->read(mcpConfigProvider).isFirstLoad());
            EXPECT_TRUE(graph->read(healthProvider).isFirstLoad());
            EXPECT_EQ(configured.requests().size(), before);
        }
        ASSERT_TRUE(waitUntil([&] {
            const auto agents = graph->read(agentsProvider);
            const auto mcp = graph->read(mcpConfigProvider);
            return !agents.isLoading() && !mcp.isLoading() &&
                   !graph->read(healthProvider).isLoading();
        }));
        test::drainEvents();
        EXPECT_TRUE(atDefault->requests().empty()) << atDefault->requests().front().path;
        if (!row.decodes) {
            const QString loadError = configSnapshot().errorText();
            EXPECT_FALSE(loadError.isEmpty());
            EXPECT_EQ(graph->read(agentsProvider).errorText(), loadError);
            EXPECT_EQ(graph->read(mcpConfigProvider).errorText(), loadError);
            EXPECT_EQ(configured.requests().size(), before);
            continue;
        }
        ASSERT_TRUE(graph->read(agentsProvider).isData())
            << graph->read(agentsProvider).errorText().toStdString();
        ASSERT_TRUE(graph->read(mcpConfigProvider).isData());
        EXPECT_TRUE(readyIs(true));
        const auto all = configured.requests();
        const std::vector<HttpTestServer::Request> sent(all.begin() + before, all.end());
        auto sentTo = [&](const std::string& path) {
            return std::count_if(sent.begin(), sent.end(),
                                 [&](const auto& request) { return request.path == path; });
        };
        EXPECT_EQ(sentTo("/api/v1/agents"), 1);
        EXPECT_EQ(sentTo("/api/v1/mcp/config"), 1);
        // The readiness check's own and the health cell's.
        EXPECT_EQ(sentTo("/api/v1/health"), 2);
        for (const auto& request : sent)
            EXPECT_EQ(request.header("authorization"), row.authorization) << request.path;
    }
}

TEST_F(GraphTest, FilterRecordsSelectFamilyInstancesByIdentity) {
    const auto first = std::make_shared<const DashboardFilters>();
    // Equal in content but a separate object, so it selects another instance of the family. Code
    // that wants the same dashboard cell must pass on the pointer read from
    // dashboardFiltersProvider, not build an equal record.
    const auto twin = std::make_shared<const DashboardFilters>(*first);
    EXPECT_NE(&dashboardProvider(first).resolve(*graph), &dashboardProvider(twin).resolve(*graph));
    graph->setState(dashboardFiltersProvider, first);
    // Setting the same pointer again still leads to the same cell.
    graph->setState(dashboardFiltersProvider, first);
    EXPECT_EQ(&dashboardProvider(graph->read(dashboardFiltersProvider)).resolve(*graph),
              &dashboardProvider(first).resolve(*graph));
    EXPECT_EQ(graph->read(tasksPageProvider), 0);
    EXPECT_EQ(graph->read(dashboardFiltersProvider)->range, DashboardRange::h24);
}

TEST_F(GraphTest, StartUpLaunchesTheBackendAndAdoptsTheTokenItWrote) {
    if (realBackend().isEmpty())
        GTEST_SKIP() << "the backend executable is not built";
    linkRealBackend();
    AppConfig stored;
    stored.port = test::HttpTestServer::unusedPort();
    stored.dataDir = root + "/data";
    store(stored);
    watchLikeTheHomeScreen();
    ASSERT_TRUE(readyIs(true)) << graph->read(backendServiceProvider)->log().toStdString();
    const QString fileToken = readText(root + "/data/admin-token").trimmed();
    ASSERT_FALSE(fileToken.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return configSnapshot().value()->adminToken == fileToken; }));
    // Adopting the token changes the configuration, which replaces the supervisor, so readiness is
    // awaited a second time before the data cells are used.
    ASSERT_TRUE(readyIs(true));
    EXPECT_EQ(secure->token(), fileToken);

    // The token lets the data cells through.
    const auto filters = graph->read(dashboardFiltersProvider);
    watcher->watch(dashboardProvider(filters));
    ASSERT_TRUE(waitUntil([&] { return graph->read(dashboardProvider(filters)).isData(); }, 10000))
        << graph->read(dashboardProvider(filters)).errorText().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        const auto health = graph->read(healthProvider);
        return health.isData() && health.value()->has_value();
    }));

    // A configuration change replaces the supervisor and stops the old child.
    const auto supervisor = graph->read(backendServiceProvider);
    // Zero means the supervisor has no child, so a real process id is needed to follow the old
    // child to its end.
    const qint64 oldPid = supervisor->childPid();
    ASSERT_NE(oldPid, 0);
    auto& notifier = graph->notifier(appConfigProvider);
    // The new port is again unused, so the replacement has to launch its own child and cannot find
    // one already serving.
    const AppConfig moved =
        configSnapshot().value()->copyWith({.port = test::HttpTestServer::unusedPort()});
    ASSERT_FALSE(waitForOutcome(notifier.update(moved)).error);
    EXPECT_NE(graph->read(backendServiceProvider), supervisor);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(oldPid); }, 8000));
    ASSERT_TRUE(readyIs(true));
    const qint64 newPid = graph->read(backendServiceProvider)->childPid();
    EXPECT_NE(newPid, 0);
    EXPECT_NE(newPid, oldPid);
    // Afterwards the pointer is null, so the reset in TearDown does nothing more.
    graph.reset(); // exit: the dispose hook stops the child
    ASSERT_TRUE(waitUntil([&] { return !processAlive(newPid); }, 8000));
}

TEST_F(GraphTest, AChildKilledOutrightIsNoticedRestartedAndTheDataFetchedAgain) {
    if (realBackend().isEmpty())
        GTEST_SKIP() << "the backend executable is not built";
    linkRealBackend();
    AppConfig stored;
    stored.port = test::HttpTestServer::unusedPort();
    stored.dataDir = root + "/data";
    // With matching tokens the sync replaces no supervisor, so the one held below is still the one
    // in the graph when the child dies.
    ASSERT_TRUE(storeTokenTheBackendReuses());
    store(stored);
    watchLikeTheHomeScreen();
    watcher->watch(agentsProvider);
    ASSERT_TRUE(readyIs(true)) << graph->read(backendServiceProvider)->log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return graph->read(agentsProvider).isData(); }, 10000));
    const auto supervisor = graph->read(backendServiceProvider);
    const qint64 pid = supervisor->childPid();
    ASSERT_NE(pid, 0);

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The error state is brief, as a restart follows, so the polling begins right after the kill.
    ASSERT_TRUE(waitUntil([&] { return supervisor->state() == BackendState::error; }, 1000));
    // The pages ask again while it is down …
    ASSERT_TRUE(waitUntil([&] { return graph->read(agentsProvider).isError(); }));
    EXPECT_TRUE(waitUntil([&] {
        const auto health = graph->read(healthProvider);
        return health.isData() && !health.value()->has_value();
    }));
    // … and once more when the new child answers.
    ASSERT_TRUE(waitUntil(
        [&] { return supervisor->state() == BackendState::running && supervisor->childPid() != 0; },
        3000))
        << supervisor->lastError().toStdString();
    EXPECT_NE(supervisor->childPid(), pid);
    // A crash is repaired inside the same supervisor with a new child, unlike a configuration
    // change, which brings a new supervisor.
    EXPECT_EQ(graph->read(backendServiceProvider), supervisor);
    ASSERT_TRUE(waitUntil([&] {
        const auto health = graph->read(healthProvider);
        return graph->read(agentsProvider).isData() && health.isData() &&
               health.value()->has_value();
    }));
    EXPECT_TRUE(readyIs(true));
}

TEST_F(GraphTest, AConfigurationChangeDuringALaunchLeavesNoOrphan) {
    if (realBackend().isEmpty())
        GTEST_SKIP() << "the backend executable is not built";
    // A backend that takes a moment before it starts serving.
    test::writeScript(root + "/app", "quorvane-lite",
                      "echo $$ > \"$PIDS/$$\"\nsleep 0.3\nexec \"" + realBackend() + "\" \"$@\"\n");
    // The script writes a file named after its process id into this directory, so directory and
    // variable must exist before the launch. Its exec keeps that id, so the file also names the
    // backend that follows, and its sleep leaves time to change the configuration first.
    QDir().mkpath(root + "/pids");
    env.set("PIDS", root + "/pids");
    AppConfig stored;
    stored.port = test::HttpTestServer::unusedPort();
    stored.dataDir = root + "/data";
    ASSERT_TRUE(storeTokenTheBackendReuses());
    store(stored);
    watchLikeTheHomeScreen();
    // QDir::count() includes "." and "..", so more than two entries means that the first script
    // has started.
    ASSERT_TRUE(waitUntil([&] { return QDir(root + "/pids").count() > 2; }));
    ASSERT_EQ(graph->read(backendServiceProvider)->state(), BackendState::starting);
    // At this point one launch has happened, so the first file is that child's.
    const qint64 firstPid = QDir(root + "/pids").entryList(QDir::Files).first().toLongLong();

    const AppConfig moved =
        configSnapshot().value()->copyWith({.port = test::HttpTestServer::unusedPort()});
    ASSERT_FALSE(waitForOutcome(graph->notifier(appConfigProvider).update(moved)).error);
    ASSERT_TRUE(readyIs(true));
    // The interrupted child must end even though it had not begun to serve when its supervisor was
    // replaced.
    ASSERT_TRUE(waitUntil([&] { return !processAlive(firstPid); }, 8000));
    // One file per launch: the first child and its replacement. A third would mean that a launch
    // was repeated.
    EXPECT_EQ(QDir(root + "/pids").entryList(QDir::Files).size(), 2); // exactly one relaunch
}

} // namespace
