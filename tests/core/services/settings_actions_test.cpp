/*
 * Follows the settings screen's input to its effects, first through the plain functions that parse
 * fields, build the configuration and choose the reset directory, then through the save, budget,
 * token, restart and reset actions. The actions run on a provider graph whose ConfigService reads
 * in-memory stores. A test stores a configuration, loads it through the graph, runs an action and
 * then compares its message with the published configuration, the requests received or the files
 * left on disk. A local HTTP server plays the backend, except in two reset tests that start the
 * real executable and are skipped when it is not there.
 */
#include "services/settings_actions.h"

#include "providers/app_providers.h"
#include "services/api_service.h"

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

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace quorvane;
using quorvane::test::FakeSecureStore;
using quorvane::test::HttpTestServer;
using quorvane::test::MemoryPreferencesStore;
using quorvane::test::processAlive;
using quorvane::test::ScopedEnv;
using quorvane::test::waitForOutcome;
using quorvane::test::waitUntil;

namespace {

// Looks beside the test program; the empty string tells the caller to skip.
QString realBackend() {
    const QString path = QCoreApplication::applicationDirPath() + "/quorvane-lite";
    return QFileInfo::exists(path) ? path : QString();
}

// Creates missing parent directories first. The assertion leaves just this helper, so after a
// failure the calling test still runs on.
void writeFile(const QString& path, const QByteArray& content = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// The SQLite database and the two companions of its write-ahead log; a reset has to remove all
// three.
const QStringList kDatabaseFiles = {"quorvane-lite.db", "quorvane-lite.db-shm",
                                    "quorvane-lite.db-wal"};

// ---- the fields -----------------------------------------------------------------

TEST(SettingsFields, PortTable) {
    struct Row {
        const char* text;
        int port;
        bool refused;
    };
    // Text that is no whole number falls back to the given port, while a whole number outside 1 to
    // 65535 is refused: "80a" gives 18081 but "65536" gives an error. Blanks around the number and
    // a leading plus are accepted, and a number too long for an integer type counts as out of
    // range, not as bad text.
    const std::vector<Row> rows = {
        {"8080 ", 8080, false},  {" 443", 443, false}, {"+80", 80, false},
        {"80a", 18081, false},   {"", 18081, false},   {"8.5", 18081, false},
        {"65535", 65535, false}, {"1", 1, false},      {"0", 0, true},
        {"65536", 0, true},      {"-1", 0, true},      {"99999999999999999999999", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parsePortField(QString::fromLatin1(row.text), 18081);
        EXPECT_EQ(parsed.ok(), !row.refused);
        if (row.refused) {
            EXPECT_EQ(parsed.error, settings_text::portInvalid);
        } else {
            EXPECT_EQ(parsed.value, row.port);
        }
    }
}

TEST(SettingsFields, BudgetTable) {
    struct Row {
        const char* text;
        // Empty together with an empty error means that no budget is set; empty with an error
        // means the text was refused.
        std::optional<double> usd;
        QString error;
    };
    // "0" is a real budget of nothing and differs from blank text, which sets none. "1e400" is
    // well-formed but too large for a double, so it is reported as not finite, like "inf", and not
    // as invalid text.
    const std::vector<Row> rows = {
        {"12.5", 12.5, {}},
        {" 25 ", 25.0, {}},
        {"", std::nullopt, {}},
        {"   ", std::nullopt, {}},
        {"0", 0.0, {}},
        {"-0", 0.0, {}},
        {"1e3", 1000.0, {}},
        {"abc", std::nullopt, settings_text::budgetInvalid},
        {"12,5", std::nullopt, settings_text::budgetInvalid},
        {"$5", std::nullopt, settings_text::budgetInvalid},
        {"-1", std::nullopt, settings_text::budgetNegative},
        {"inf", std::nullopt, settings_text::budgetNotFinite},
        {"nan", std::nullopt, settings_text::budgetNotFinite},
        {"1e400", std::nullopt, settings_text::budgetNotFinite},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parseBudgetField(QString::fromLatin1(row.text));
        EXPECT_EQ(parsed.error, row.error);
        EXPECT_EQ(parsed.value, row.usd);
        // -0.0 compares equal to 0.0, so the comparison above passes with either; the sign bit is
        // what tells them apart.
        if (parsed.value) {
            EXPECT_FALSE(std::signbit(*parsed.value)); // -0 goes out as 0
        }
    }
    EXPECT_EQ(budgetFieldText(25.0), "25.00");
    EXPECT_EQ(budgetFieldText(12.5), "12.50");
    // 0.125 is exact in binary and so a true tie between 0.12 and 0.13. It goes up, where rounding
    // ties to even would give 0.12.
    EXPECT_EQ(budgetFieldText(0.125), "0.13");
    EXPECT_EQ(budgetFieldText(std::nullopt), "");
}

TEST(SettingsFields, TheFormBecomesTheConfigurationAndTheCollectorSettings) {
    AppConfig current;
    current.host = "10.0.0.1";
    current.port = 9000;
    current.adminToken = "tok-current";
    current.managerPath = "/m";
    current.dataDir = "/d";
    // The form below has no watch path for this tool, so the old value shows whether a missing
    // entry clears the field or keeps it.
    current.warpWatchPaths = "/old";

    SettingsForm form;
    form.host = "  ";
    form.port = "80a";
    form.adminToken = " ";
    form.managerPath = " ";
    form.dataDir = " /data ";
    form.useTls = true;
    form.autoStartBackend = false;
    // "unknown" is not a tool: it has to be dropped without an error and without reaching a field
    // of another tool.
    form.watchPaths = {{"claude", " /a;/b "}, {"unknown", "/x"}};
    form.filePatterns = {{"cursor", " *.log "}, {"aider", ""}};
    form.formats = {{"cline", "plaintext"}, {"warp", "yaml"}};

    const auto next = configFromForm(current, form);
    ASSERT_TRUE(next.ok());
    // Empty host and token and an unparsable port keep the current values;
    // paths are taken even when empty.
    EXPECT_EQ(next.value.host, "10.0.0.1");
    // "80a" takes the current port as its fallback, by the same rule as in the port table.
    EXPECT_EQ(next.value.port, 9000);
    EXPECT_EQ(next.value.adminToken, "tok-current");
    EXPECT_EQ(next.value.managerPath, "");
    EXPECT_EQ(next.value.dataDir, "/data");
    EXPECT_TRUE(next.value.useTls);
    EXPECT_FALSE(next.value.autoStartBackend);
    EXPECT_EQ(next.value.claudeWatchPaths, "/a;/b");
    EXPECT_EQ(next.value.warpWatchPaths, ""); // a tool missing from the form is emptied
    EXPECT_EQ(_pathValue(next.value, "claude"), "/a;/b");
    EXPECT_EQ(_pathValue(next.value, "unknown"), "");

    // Unlike "80a", a number out of range fails the whole conversion and does not fall back to
    // 9000.
    form.port = "70000";
    const auto refused = configFromForm(current, form);
    EXPECT_EQ(refused.error, settings_text::portInvalid);

    const CollectorConfigMap configs = collectorConfigsFromForm(form);
    // Compared as text, so the order of the keys counts as well. All eight tools appear even
    // though the form names just a few: a missing pattern becomes "" and a missing format becomes
    // "jsonl". Form keys are mapped to the backend's names, for example "claude" to CLAUDE_CODE.
    EXPECT_EQ(configs.toJson().dump(), R"({"CURSOR":{"filePattern":"*.log","format":"jsonl"},)"
                                       R"("CLAUDE_CODE":{"filePattern":"","format":"jsonl"},)"
                                       R"("WARP":{"filePattern":"","format":"yaml"},)"
                                       R"("WINDSURF":{"filePattern":"","format":"jsonl"},)"
                                       R"("CLINE":{"filePattern":"","format":"plaintext"},)"
                                       R"("AIDER":{"filePattern":"","format":"jsonl"},)"
                                       R"("CONTINUE":{"filePattern":"","format":"jsonl"},)"
                                       R"("GITHUB_COPILOT":{"filePattern":"","format":"jsonl"}})");
}

TEST(SettingsFields, TheResetDirectoryIsTheOneTheBackendUses) {
    QTemporaryDir tmp;
    const QString root = tmp.path();
    ScopedEnv env;
    env.set("HOME", root + "/home");
    for (const char* name : {"XDG_DATA_HOME", "QUORVANE_DATA_DIR", "QUORVANE_DB_PATH"})
        env.unset(name);
    // Built before the executable's file exists, so the rows that expect it to be found also show
    // that its presence is looked up when needed, not at construction.
    const AppPaths withExecutable(root + "/app/quorvane-lite-app");
    writeFile(root + "/app/quorvane-lite");
    const AppPaths withoutExecutable(root + "/bare/quorvane-lite-app");
    // The default place below HOME, which applies here because XDG_DATA_HOME and QUORVANE_DATA_DIR
    // are unset.
    const QString installed = root + "/home/.local/share/QuorvaneLite/data";

    struct Row {
        const char* name;
        QString dataDir;
        QString managerPath;
        bool executable;
        std::optional<QString> inheritedDataDir;
        std::optional<QString> inheritedDbPath;
        QString expected; // empty: refused with `error`
        QString error;
    };
    // The rows spell out the order of choice. A configured directory wins over both variables.
    // Without one, an executable beside the application means the inherited QUORVANE_DATA_DIR, or
    // else the installed default; without an executable it is "data" below the manager path. An
    // inherited database path must then agree with the choice: /other/q.db is refused for
    // /inherited, while /inherited/quorvane-lite.db is accepted.
    const std::vector<Row> rows = {
        {"configured", " /srv/q ", "/m", true, "/elsewhere", "/other/q.db", "/srv/q", {}},
        {"executable default", "", "/m", true, {}, {}, installed, {}},
        {"inherited by the child", "", "/m", true, "/inherited", {}, "/inherited", {}},
        {"manager checkout", "", "/m", false, {}, {}, "/m/data", {}},
        {"nothing known", "", "", false, {}, {}, {}, settings_text::noDataDir},
        {"relative", "data", "/m", true, {}, {}, {}, settings_text::relativeDataDir + "data"},
        {"parent segments",
         "/srv/../etc",
         "",
         true,
         {},
         {},
         {},
         "Invalid data directory path: /srv/../etc"},
        {"database kept elsewhere",
         "",
         "/m",
         true,
         "/inherited",
         "/other/q.db",
         {},
         settings_text::dbPathElsewhere + "/other/q.db"},
        {"database path agrees",
         "",
         "/m",
         true,
         "/inherited",
         "/inherited/quorvane-lite.db",
         "/inherited",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        env.assign("QUORVANE_DATA_DIR", row.inheritedDataDir);
        env.assign("QUORVANE_DB_PATH", row.inheritedDbPath);
        AppConfig config;
        config.dataDir = row.dataDir;
        config.managerPath = row.managerPath;
        try {
            const QString dir =
                resetDataDirectory(config, row.executable ? withExecutable : withoutExecutable);
            // A refused row expects the empty string, so returning a path where an error was due
            // fails here.
            EXPECT_EQ(dir, row.expected);
        } catch (const InvalidArgument& e) {
            // An error in a row that expects a directory fails here, with the error's text as the
            // explanation.
            EXPECT_TRUE(row.expected.isEmpty()) << e.text().toStdString();
            EXPECT_EQ(e.text(), row.error);
        }
    }
}

// ---- the actions against a real graph -----------------------------------------

class SettingsActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        QDir().mkpath(root + "/home");
        QDir().mkpath(root + "/app");
        // The environment is redirected before the graph exists, because default directories are
        // derived from it. A variable left over from the developer's session could otherwise point
        // a reset at real data.
        env.set("HOME", root + "/home");
        for (const char* name : {"XDG_DATA_HOME", "USERPROFILE", "APPDATA", "QUORVANE_MANAGER",
                                 "QUORVAINLITE_MANAGER", "QUORVANE_DATA_DIR", "QUORVANE_DB_PATH"})
            env.unset(name);
        graph = std::make_unique<state::Container>();
        // Has to be in place before the first read of a provider that depends on it. The
        // application path puts the search for a backend executable into root/app, where a test
        // can place a file or a link; otherwise none is found there.
        graph->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure,
                                                   AppPaths(root + "/app/quorvane-lite-app"));
        });
    }
    // The graph goes first, while the stores, the directory and the environment it works with
    // still exist. Events left over from its end are then handled before the fixture's members are
    // destroyed.
    void TearDown() override {
        graph.reset();
        test::drainEvents();
    }

    // Writes straight into the store's map, past ConfigService, as if an earlier run had saved it.
    // Tests call this before loaded(), which makes the graph read it.
    void store(const AppConfig& config) {
        prefs->entries[ConfigService::kConfigKey] = QString::fromStdString(config.toJson().dump());
    }
    // Loading is asynchronous, so this waits until the provider holds data. On a timeout the test
    // is marked as failed and goes on with a default configuration.
    AppConfig loaded() {
        EXPECT_TRUE(waitUntil([&] { return graph->read(appConfigProvider).isData(); }));
        return graph->read(appConfigProvider).valueOrNone().value_or(AppConfig());
    }
    // Changes the configuration through its notifier, so providers that depend on it see the
    // change, which a direct write to the store would not give them.
    void publish(const AppConfig& config) {
        ASSERT_FALSE(waitForOutcome(graph->notifier(appConfigProvider).update(config)).error);
    }
    // The actions report their failures in the message they return. An error that escapes from the
    // task is therefore a test failure in itself, and the caller then gets an empty message.
    SettingsMessage run(QCoro::Task<SettingsMessage> action) {
        auto outcome = waitForOutcome(std::move(action));
        EXPECT_FALSE(outcome.error) << outcome.errorText().toStdString();
        return outcome.value.value_or(SettingsMessage{});
    }
    int requestsTo(const HttpTestServer& server, const std::string& method,
                   const std::string& path) {
        int n = 0;
        for (const auto& request : server.requests())
            n += request.method == method && request.path == path;
        return n;
    }
    // Waits for a settled answer: while the provider is still loading or holds an error there is
    // no value to compare, so isData() is asked before the value is read.
    bool readyIs(bool expected) {
        return waitUntil(
            [&] {
                const auto ready = graph->read(backendReadyProvider);
                return ready.isData() && *ready.valueOrNone() == expected;
            },
            20000);
    }

    QTemporaryDir tmp;
    QString root;
    ScopedEnv env;
    std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
    std::unique_ptr<state::Container> graph;
};

TEST_F(SettingsActionsTest, SaveSendsTheCollectorSettingsOnlyOnceTheNewBackendAnswers) {
    HttpTestServer server;
    server.route("GET", "/api/v1/health", {200, R"({"status":"ok"})"});
    server.route("PUT", "/api/v1/collectors/config", {200, "{}"});
    AppConfig stored;
    // The old configuration points where nothing listens, so a collector request sent to the old
    // backend could not reach the server and the count below would stay at 0.
    stored.port = HttpTestServer::unusedPort();
    stored.autoStartBackend = false;
    stored.dataDir = root + "/data";
    store(stored);
    loaded();

    SettingsForm form;
    form.port = QString::number(server.port());
    form.autoStartBackend = false;
    form.dataDir = root + "/data";
    form.formats = {{"cline", "plaintext"}};
    // The last argument says that the collector settings had been loaded into the form; with false
    // they are not sent, as the next test shows.
    const SettingsMessage message = run(saveSettings(*graph, form, true));
    EXPECT_EQ(message.text, settings_text::saved);
    EXPECT_FALSE(message.error);
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->port, server.port());
    EXPECT_TRUE(prefs->entries[ConfigService::kConfigKey].contains(QString::number(server.port())));
    // The collectors went to the backend of the new configuration, after its
    // health check.
    ASSERT_EQ(requestsTo(server, "PUT", "/api/v1/collectors/config"), 1);
    const auto requests = server.requests();
    // With the health check as the first request, the collector settings cannot have gone out
    // before the backend had answered.
    EXPECT_EQ(requests.front().path, "/api/v1/health");
    const auto body = nlohmann::ordered_json::parse(server.lastRequest().body);
    // The form set one format, but the request carries all eight tools.
    EXPECT_EQ(body.size(), 8u);
    EXPECT_EQ(body["CLINE"]["format"], "plaintext");
}

TEST_F(SettingsActionsTest, SaveReportsEveryPartThatWasNotSaved) {
    HttpTestServer server;
    server.route("GET", "/api/v1/health", {200, R"({"status":"ok"})"});
    AppConfig stored;
    // Same port as in the form, so a request that should not have been sent would arrive here and
    // be counted.
    stored.port = server.port();
    stored.autoStartBackend = false;
    stored.dataDir = root + "/data";
    store(stored);
    loaded();
    SettingsForm form;
    form.port = QString::number(server.port());
    form.autoStartBackend = false;
    form.dataDir = root + "/data";
    form.host = "127.0.0.1";
    const QString managerBefore = graph->read(appConfigProvider).valueOrNone()->managerPath;

    // A port out of range: nothing stored, nothing sent.
    form.managerPath = "/changed";
    // The manager path was changed together with this bad port, so finding the old path afterwards
    // shows that the save is refused as a whole and not field by field.
    form.port = "70000";
    EXPECT_EQ(run(saveSettings(*graph, form, true)).text, settings_text::portInvalid);
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->managerPath, managerBefore);
    form.port = QString::number(server.port());

    // A failing store: reported, the configuration unchanged, nothing sent.
    prefs->failWrites = true;
    SettingsMessage message = run(saveSettings(*graph, form, true));
    EXPECT_EQ(message.text, settings_text::saveFailed + "disk full");
    EXPECT_TRUE(message.error);
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->managerPath, managerBefore);
    prefs->failWrites = false;

    // Collector settings never loaded: the configuration is stored, the
    // backend's collector settings are left alone.
    message = run(saveSettings(*graph, form, false));
    EXPECT_EQ(message.text, settings_text::savedCollectorsNotLoaded);
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->managerPath, "/changed");
    // Requests add up over the test, so this zero covers the two refused saves above as well.
    EXPECT_EQ(requestsTo(server, "PUT", "/api/v1/collectors/config"), 0);

    // The backend refuses them.
    server.route("PUT", "/api/v1/collectors/config", {400, R"({"error":"bad format"})"});
    // A path not used before, so the last check can tell this save from the previous one. The
    // configuration stays saved although the collector settings were refused: nothing is rolled
    // back.
    form.managerPath = "/changed-again";
    message = run(saveSettings(*graph, form, true));
    EXPECT_EQ(message.text, settings_text::savedCollectorsFailed +
                                R"(ApiException(400): {"error":"bad format"})");
    EXPECT_TRUE(message.error);
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->managerPath, "/changed-again");
}

TEST_F(SettingsActionsTest, BudgetTokenAndRestartReportWhatHappened) {
    HttpTestServer server;
    server.route("GET", "/api/v1/health", {200, R"({"status":"ok"})"});
    server.route("PUT", "/api/v1/settings/budget", {200, "{}"});
    AppConfig stored;
    stored.port = server.port();
    stored.autoStartBackend = false;
    stored.dataDir = root + "/data";
    store(stored);
    // The token is placed in the secure store, apart from the stored configuration; loading joins
    // the two, which is why adminToken is "tok-a" further down.
    secure->entries[ConfigService::kSecureTokenKey] = "tok-a";
    loaded();

    EXPECT_EQ(run(saveBudget(*graph, "abc")).text, settings_text::budgetInvalid);
    EXPECT_EQ(run(saveBudget(*graph, "-3")).text, settings_text::budgetNegative);
    // Both texts were turned down by the field parser before a request was made.
    EXPECT_EQ(requestsTo(server, "PUT", "/api/v1/settings/budget"), 0);
    EXPECT_EQ(run(saveBudget(*graph, "12.5")).text, settings_text::budgetSaved);
    EXPECT_EQ(server.lastRequest().body, R"({"budgetUsd":12.5})");
    EXPECT_EQ(run(saveBudget(*graph, "  ")).text, settings_text::budgetCleared);
    // Clearing sends an explicit null, so the backend can tell it from a request that leaves the
    // budget out.
    EXPECT_EQ(server.lastRequest().body, R"({"budgetUsd":null})");
    server.route("PUT", "/api/v1/settings/budget", {400, R"({"error":"no"})"});
    const SettingsMessage refused = run(saveBudget(*graph, "5"));
    EXPECT_EQ(refused.text, settings_text::budgetFailed + R"(ApiException(400): {"error":"no"})");
    EXPECT_TRUE(refused.error);

    // While the secure store cannot be reached the token is still stored, so the published
    // configuration has to keep it too; dropping it there would make it look cleared until the
    // next load.
    secure->available = false;
    SettingsMessage cleared = run(clearToken(*graph));
    EXPECT_TRUE(cleared.error);
    EXPECT_TRUE(cleared.text.startsWith(settings_text::tokenClearFailed));
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->adminToken, "tok-a");
    secure->available = true;
    cleared = run(clearToken(*graph));
    EXPECT_EQ(cleared.text, settings_text::tokenCleared);
    EXPECT_EQ(graph->read(appConfigProvider).valueOrNone()->adminToken, "");

    // A backend that answers: restarted.
    EXPECT_EQ(run(restartBackend(*graph)).text, settings_text::restarted);
    // Running means that the health check was answered; no process had to be launched for it.
    EXPECT_EQ(graph->read(backendServiceProvider)->state(), BackendState::running);
    // Nothing answers and auto-start is off: it stays stopped and says so.
    server.stop();
    const SettingsMessage stopped = run(restartBackend(*graph));
    EXPECT_EQ(stopped.text, settings_text::stoppedAutoStartOff);
    EXPECT_TRUE(stopped.error);
    EXPECT_EQ(graph->read(backendServiceProvider)->state(), BackendState::stopped);
    // Nothing can be launched: the state says why it is not running.
    AppConfig launchable = *graph->read(appConfigProvider).valueOrNone();
    // Auto-start is on now, but the manager path does not exist and root/app holds no executable,
    // so the launch fails. The message ends with the name of the resulting state, "error".
    launchable.autoStartBackend = true;
    launchable.managerPath = root + "/no-manager";
    publish(launchable);
    const SettingsMessage failed = run(restartBackend(*graph));
    EXPECT_EQ(failed.text, settings_text::restartFailed + "error");
    EXPECT_TRUE(failed.error);
}

TEST_F(SettingsActionsTest, ResetDeletesNothingWhileABackendThisAppDidNotStartAnswers) {
    if (realBackend().isEmpty())
        GTEST_SKIP() << "the backend executable is not built";
    const int port = HttpTestServer::unusedPort();
    const QString dataDir = root + "/foreign";
    QProcess foreign;
    // A copy of the test's own environment, to which the port and the data directory are added, so
    // this backend uses the very directory that the reset would clear.
    QProcessEnvironment foreignEnv = QProcessEnvironment::systemEnvironment();
    foreignEnv.insert("QUORVANE_PORT", QString::number(port));
    foreignEnv.insert("QUORVANE_DATA_DIR", dataDir);
    foreign.setProcessEnvironment(foreignEnv);
    foreign.start(realBackend(), {"--headless"});
    ASSERT_TRUE(foreign.waitForStarted());
    AppConfig stored;
    stored.port = port;
    stored.dataDir = dataDir;
    stored.autoStartBackend = false;
    // Waits for the answer before the graph loads anything. With auto-start off, a graph that
    // looked too early would find no backend.
    ASSERT_TRUE(waitUntil([&] { return *waitForOutcome(backendAnswers(stored)).value; }, 10000));
    store(stored);
    loaded();
    ASSERT_TRUE(readyIs(true)); // healthy without a child of ours
    // No child process: the backend is healthy, but this application does not own it and so cannot
    // stop it before deleting.
    EXPECT_EQ(graph->read(backendServiceProvider)->childPid(), 0);
    ASSERT_TRUE(QFileInfo::exists(dataDir + "/quorvane-lite.db"));

    const SettingsMessage message = run(resetDatabase(*graph));
    EXPECT_EQ(message.text, settings_text::resetFailed + settings_text::foreignBackend +
                                QStringLiteral("http://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(message.error);
    EXPECT_TRUE(QFileInfo::exists(dataDir + "/quorvane-lite.db"));
    // The refusal must leave the other process alone as well as its files.
    EXPECT_EQ(foreign.state(), QProcess::Running);
    foreign.terminate();
    foreign.waitForFinished(5000);
}

TEST_F(SettingsActionsTest, ResetWithoutADataDirectoryDeletesWhereTheExecutableKeepsItsData) {
    // A backend executable beside the application: its default data
    // directory holds the database, not the manager path's "data".
    writeFile(root + "/app/quorvane-lite");
    const QString installed = root + "/home/.local/share/QuorvaneLite/data";
    // Both candidate directories get the full set of files, so a reset that picked the wrong one
    // would show in either check below.
    for (const QString& name : kDatabaseFiles) {
        writeFile(installed + "/" + name);
        writeFile(root + "/manager/data/" + name);
    }
    AppConfig stored;
    stored.port = HttpTestServer::unusedPort();
    stored.autoStartBackend = false;
    stored.managerPath = root + "/manager";
    store(stored);
    // The empty directory is published after loading, so the reset sees none configured whatever
    // loading may have filled in.
    publish(loaded().copyWith({.dataDir = QString()}));

    // The dialog's question promises no restart when none will follow.
    EXPECT_EQ(resetConfirmationText(false), "This will delete all data. Continue?");
    EXPECT_EQ(resetConfirmationText(true),
              "This will delete all data and restart the backend. Continue?");

    const SettingsMessage message = run(resetDatabase(*graph));
    EXPECT_EQ(message.text, settings_text::resetDone);
    EXPECT_FALSE(message.error);
    for (const QString& name : kDatabaseFiles) {
        EXPECT_FALSE(QFileInfo::exists(installed + "/" + name)) << name.toStdString();
        // The manager path is configured and holds files with the same names, yet the executable's
        // own default takes precedence over it.
        EXPECT_TRUE(QFileInfo::exists(root + "/manager/data/" + name)) << name.toStdString();
    }
    // Auto-start is off: the backend stays stopped after the reset.
    ASSERT_TRUE(readyIs(false));
    EXPECT_EQ(graph->read(backendServiceProvider)->state(), BackendState::stopped);
}

TEST_F(SettingsActionsTest, AResetWhoseDirectoryCheckFailsLeavesTheBackendStopped) {
    if (realBackend().isEmpty())
        GTEST_SKIP() << "the backend executable is not built";
    // With the real executable linked beside the application, the graph can start a backend as its
    // own child.
    ASSERT_TRUE(QFile::link(realBackend(), root + "/app/quorvane-lite"));
    // The database file leads out of the data directory.
    const QString dataDir = root + "/data";
    QDir().mkpath(dataDir);
    QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(root + "/outside");
    // The link dangles at first. The backend creates real.db through it when it opens its
    // database, which is checked before the reset.
    ASSERT_TRUE(QFile::link(root + "/outside/real.db", dataDir + "/quorvane-lite.db"));
    AppConfig stored;
    stored.port = HttpTestServer::unusedPort();
    stored.dataDir = dataDir;
    store(stored);
    loaded();
    ASSERT_TRUE(readyIs(true)) << graph->read(backendServiceProvider)->log().toStdString();
    // Kept so that the later comparison can show that the graph still holds this same supervisor
    // and has not built a new one with a fresh child.
    const auto supervisor = graph->read(backendServiceProvider);
    const qint64 pid = supervisor->childPid();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(QFileInfo::exists(root + "/outside/real.db"));

    // This directory is acceptable by its text; that the database leads outside shows only when
    // the files are checked, and by then the backend has been stopped for the deletion.
    const SettingsMessage message = run(resetDatabase(*graph));
    EXPECT_TRUE(message.error);
    EXPECT_TRUE(
        message.text.startsWith(settings_text::resetFailed + "File outside data directory: "))
        << message.text.toStdString();
    EXPECT_TRUE(QFileInfo::exists(root + "/outside/real.db"));
    EXPECT_TRUE(QFileInfo(dataDir + "/quorvane-lite.db").isSymLink());
    // Stopped, and nothing starts it again behind the user's back.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 8000));
    // Gives a restart that might still be queued the chance to run, so the checks below would
    // notice it.
    test::drainEvents();
    EXPECT_EQ(graph->read(backendServiceProvider), supervisor);
    EXPECT_EQ(supervisor->state(), BackendState::stopped);
    EXPECT_EQ(supervisor->childPid(), 0);

    // A directory refused by its text is refused before the backend is touched.
    publish(
        graph->read(appConfigProvider).valueOrNone()->copyWith({.dataDir = dataDir + "/../data"}));
    // Publishing a changed configuration brings the backend up again, so the second reset starts
    // with a running child.
    ASSERT_TRUE(readyIs(true));
    const auto running = graph->read(backendServiceProvider);
    const SettingsMessage refused = run(resetDatabase(*graph));
    EXPECT_EQ(refused.text,
              settings_text::resetFailed + "Invalid data directory path: " + dataDir + "/../data");
    // The ".." is seen in the text alone, before anything is stopped, so here the backend survives
    // the refusal, unlike after the first reset.
    EXPECT_EQ(running->state(), BackendState::running);
    EXPECT_NE(running->childPid(), 0);
}

} // namespace
