#include "services/backend_service.h"

#include "models/app_config.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/script_file.h"
#include "support/task_outcome.h"
#include "support/wait.h"
#include "utils/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

using namespace quorvane;
using quorvane::test::processAlive;
using quorvane::test::readText;
using quorvane::test::ScopedEnv;
using quorvane::test::waitForOutcome;
using quorvane::test::waitUntil;
using quorvane::test::writeScript;

namespace {

// Records how it was started, then stays alive until stopped.
const QString kRecorder = QStringLiteral(R"SH(
{
  echo "program:$0"
  echo "args:$*"
  echo "cwd:$(pwd)"
  echo "port:$QUORVANE_PORT"
  echo "headless:$QUORVANE_HEADLESS"
  echo "node_options:$NODE_OPTIONS"
} > "$RECORD_DIR/launch-$$"
exec sleep 30
)SH");

// Keeps home, configuration and launch records inside one temporary directory, so a backend
// installed in the real home is not picked up. The supervisors hold lambdas that point back at
// this object, so a start has to end before its test does.
class BackendServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        // Nothing installed: an empty home without an XDG data directory.
        QDir().mkpath(root + "/home");
        env.set("HOME", root + "/home");
        env.unset("XDG_DATA_HOME");
        env.set("RECORD_DIR", root);
        config.port = test::HttpTestServer::unusedPort();
    }

    // A supervisor whose running executable lives in `appDir` (where a shipped
    // backend would sit beside it).
    std::shared_ptr<BackendService> makeService(int attempts = 3) {
        // With 50 ms between attempts the default three fail within a fraction of a second; a test
        // that needs the start still in progress passes a larger count.
        BackendTiming timing;
        timing.healthAttempts = attempts;
        timing.healthIntervalMs = 50;
        timing.killGraceMs = 2000;
        // Reads healthy at the time of the check, so a test can change the answer while a
        // supervisor is in use.
        auto healthCheck = [this](AppConfig) -> QCoro::Task<bool> {
            ++healthChecks;
            co_return healthy;
        };
        return BackendService::create([this] { return config; }, healthCheck,
                                      AppPaths(root + "/app/quorvane-lite-app"), timing);
    }

    // The script names its file by its shell's pid, so two launches give two entries and the size
    // tells how often a child was started.
    QStringList launches() const {
        QStringList records;
        for (const QString& name : QDir(root).entryList({"launch-*"}, QDir::Files))
            records << readText(root + "/" + name);
        return records;
    }

    QTemporaryDir tmp;
    QString root;
    ScopedEnv env;
    AppConfig config;
    // Counts only checks made through makeService; tests that build their own supervisor leave it
    // at zero.
    int healthChecks = 0;
    bool healthy = false; // what the stand-in health check answers
};

// The rows differ in the files they leave on disk, and the mode has to follow from that alone: a
// shipped executable first, then a built checkout run by node, then npm in the manager directory.
TEST_F(BackendServiceTest, LaunchesEachModeWithItsProgramArgumentsAndDirectory) {
    struct Row {
        const char* name;
        QString expectedProgram;
        QString expectedArgs;
        QString expectedCwd;
    };
    const QString manager = root + "/manager";
    const std::vector<Row> rows = {
        {"executable", root + "/app/quorvane-lite", "--headless", root + "/data"},
        {"node", root + "/bin/node", manager + "/dist/index.js", manager},
        {"npm", root + "/bin/npm", "run start:api", manager},
    };
    // The fake node and npm come ahead of real ones in the search path; the system directories
    // stay because the recorder still needs sleep.
    env.set("PATH", root + "/bin:/usr/bin:/bin");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the scripts and records of the previous row, otherwise the executable left by the
        // first row would win again in the second. The temporary directory itself goes too and is
        // made again by the mkpath calls.
        QDir(root).removeRecursively();
        QDir().mkpath(root + "/home");
        QDir().mkpath(manager);
        config.managerPath = manager;
        // The executable is expected to run in the parent of its data directory, here root/data
        // for root/data/q.
        config.dataDir = root + "/data/q";
        writeScript(root + "/bin", "node", kRecorder);
        writeScript(root + "/bin", "npm", kRecorder);
        if (QString(row.name) == "executable")
            writeScript(root + "/app", "quorvane-lite", kRecorder);
        // An empty index.js is enough, since the fake node only records its arguments. Without the
        // file, as in the last row, npm is expected.
        if (QString(row.name) == "node")
            writeScript(manager + "/dist", "index.js", "");

        auto service = makeService();
        const auto started = waitForOutcome(service->start());
        ASSERT_TRUE(started.value.has_value()) << started.errorText().toStdString();
        EXPECT_FALSE(*started.value); // never healthy
        EXPECT_EQ(service->state(), BackendState::error);

        const QStringList records = launches();
        ASSERT_EQ(records.size(), 1);
        EXPECT_TRUE(records[0].contains("program:" + row.expectedProgram))
            << records[0].toStdString();
        EXPECT_TRUE(records[0].contains("args:" + row.expectedArgs + "\n"));
        EXPECT_TRUE(records[0].contains("cwd:" + row.expectedCwd + "\n"));
        EXPECT_TRUE(records[0].contains(QStringLiteral("port:%1\n").arg(config.port)));
        EXPECT_TRUE(records[0].contains("headless:1\n"));
        EXPECT_TRUE(records[0].contains("node_options:--experimental-sqlite\n"));
        EXPECT_TRUE(QFileInfo(root + "/data").isDir()); // the working directory is created
        // start makes no check before launching, so three attempts give exactly three calls. The
        // reset below is needed because the rows share the fixture's counter.
        EXPECT_EQ(healthChecks, 3);
        healthChecks = 0;
        EXPECT_EQ(service->childPid(), 0); // stopped after the last attempt
    }
}

// Calls the static helpers of AppPaths directly, with no child process. The inherited values are
// set first so that the rows can tell a replaced variable from one passed through.
TEST_F(BackendServiceTest, EnvironmentCarriesTheConfigurationOnTopOfTheInheritedOne) {
    env.set("NODE_OPTIONS", "--inspect");
    env.set("QUORVANE_DATA_DIR", "/inherited");
    env.set("QUORVANE_AIDER_PATHS", "/inherited-aider");
    struct Row {
        const char* name;
        AppConfigChanges changes;
        std::vector<std::pair<QString, QString>> expected; // empty value: unset
    };
    // The database path is expected only where a data directory is configured: /data/q gives
    // /data/q/quorvane-lite.db, while the merely inherited /inherited in the defaults row gives
    // none.
    const std::vector<Row> rows = {
        {"defaults",
         {},
         {{"NODE_OPTIONS", "--experimental-sqlite"},
          {"QUORVANE_HEADLESS", "1"},
          {"QUORVANE_HOST", "127.0.0.1"},
          {"QUORVANE_PORT", "18081"},
          {"QUORVANE_DATA_DIR", "/inherited"}, // not set here: inherited
          {"QUORVANE_DB_PATH", ""},
          {"QUORVANE_AIDER_PATHS", "/inherited-aider"}}},
        {"data directory and host",
         {.host = "0.0.0.0", .port = 9000, .dataDir = "/data/q"},
         {{"QUORVANE_HOST", "0.0.0.0"},
          {"QUORVANE_PORT", "9000"},
          {"QUORVANE_DATA_DIR", "/data/q"},
          {"QUORVANE_DB_PATH", "/data/q/quorvane-lite.db"}}},
        {"watch paths",
         {.cursorWatchPaths = "~/c", .claudeWatchPaths = "/a;/b", .aiderWatchPaths = "/repo"},
         {{"QUORVANE_CURSOR_PATHS", "~/c"},
          {"QUORVANE_CLAUDE_PATHS", "/a;/b"},
          {"QUORVANE_AIDER_PATHS", "/repo"},
          {"QUORVANE_WARP_PATHS", ""}}},
        {"token and TLS are never passed",
         {.adminToken = "tok-fake", .useTls = true},
         {{"QUORVANE_ADMIN_TOKEN", ""}, {"QUORVANE_TLS", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto environment =
            AppPaths::backendEnvironment(AppConfig::defaultConfig().copyWith(row.changes));
        for (const auto& [name, value] : row.expected) {
            // An unset variable must be missing altogether; one present with an empty value fails
            // here.
            if (value.isEmpty())
                EXPECT_FALSE(environment.contains(name)) << name.toStdString();
            else
                EXPECT_EQ(environment.value(name), value) << name.toStdString();
        }
    }
    // The fallbacks in order: parent of the data directory, the installed place under the home
    // directory, the manager path once no home is known, and at last the current directory.
    EXPECT_EQ(AppPaths::backendWorkingDir("/data/q", "/m"), "/data");
    EXPECT_EQ(AppPaths::backendWorkingDir("", "/m"), root + "/home/.local/share/QuorvaneLite");
    env.set("HOME", "");
    EXPECT_EQ(AppPaths::backendWorkingDir("", "/m"), "/m");
    EXPECT_EQ(AppPaths::backendWorkingDir("", ""), QDir::currentPath());
}

TEST_F(BackendServiceTest, DecidesWithoutLaunchingWhenItCannotOrNeedNot) {
    // A backend already answering: running, no child; stop only sets stopped.
    healthy = true;
    auto answering = makeService();
    // No executable or manager is set up yet, so a true result can only come from the health check
    // that ensureRunning makes before any launch.
    auto ensured = waitForOutcome(answering->ensureRunning());
    ASSERT_TRUE(ensured.value.has_value());
    EXPECT_TRUE(*ensured.value);
    EXPECT_EQ(answering->state(), BackendState::running);
    EXPECT_EQ(answering->childPid(), 0);
    waitForOutcome(answering->stop());
    EXPECT_EQ(answering->state(), BackendState::stopped);
    healthy = false;

    // Auto-start off and nothing answering: stopped, nothing launched.
    writeScript(root + "/app", "quorvane-lite", kRecorder);
    config.autoStartBackend = false;
    // The recorder is in place now, so a launch would be possible and would leave a record; only
    // the setting holds it back.
    auto off = makeService();
    ensured = waitForOutcome(off->ensureRunning());
    EXPECT_FALSE(*ensured.value);
    EXPECT_EQ(off->state(), BackendState::stopped);

    // No executable, no checkout, no manager directory: error, nothing started.
    QFile::remove(root + "/app/quorvane-lite");
    config.autoStartBackend = true;
    config.managerPath = root + "/no-such-manager";
    auto none = makeService();
    ensured = waitForOutcome(none->ensureRunning());
    EXPECT_FALSE(*ensured.value);
    EXPECT_EQ(none->state(), BackendState::error);
    EXPECT_TRUE(none->log().isEmpty());
    EXPECT_TRUE(launches().isEmpty());
}

TEST_F(BackendServiceTest, AChildThatExitsAtOnceTurnsIntoErrorYetAllAttemptsAreMade) {
    writeScript(root + "/app", "quorvane-lite", "echo 'cannot bind'\nexit 3\n");
    auto service = makeService(6);
    std::vector<BackendState> states;
    QObject::connect(service.get(), &BackendService::stateChanged,
                     [&](BackendState s) { states.push_back(s); });
    const auto started = waitForOutcome(service->start());
    EXPECT_FALSE(*started.value);
    EXPECT_EQ(healthChecks, 6);
    // The child's exit and the end of the attempts may together report error only once.
    EXPECT_EQ(states, (std::vector<BackendState>{BackendState::starting, BackendState::error}));
    EXPECT_EQ(service->log(), "cannot bind\n");
}

TEST_F(BackendServiceTest, KeepsTheLastCharactersOfTheLogAndSurvivesMalformedOutput) {
    // 2,000 'a', then an invalid byte, then 7,999 'b': 10,000 characters.
    writeScript(root + "/app", "quorvane-lite",
                "{ head -c 2000 /dev/zero | tr '\\0' a; printf '\\377';"
                " head -c 7999 /dev/zero | tr '\\0' b; } >&2\nexec sleep 30\n");
    // Forty attempts at 50 ms keep the start polling for about two seconds, time for the output to
    // arrive before the supervisor gives up and stops the child.
    auto service = makeService(40);
    auto task = service->start();
    ASSERT_TRUE(waitUntil([&] { return service->log().endsWith(QString(7999, 'b')); }));
    // The invalid byte becomes one replacement character, so 1 + 7,999 = 8,000 characters remain
    // and the 2,000 'a' before them are dropped.
    EXPECT_EQ(service->log().size(), BackendService::kLogLimit);
    EXPECT_EQ(service->log(), QString(QChar::ReplacementCharacter) + QString(7999, 'b'));
    const qint64 pid = service->childPid();
    waitForOutcome(service->stop());
    EXPECT_FALSE(processAlive(pid));
    // The start is still a coroutine whose health check points at the fixture; it has to finish
    // before the fixture goes.
    waitForOutcome(std::move(task));
}

TEST_F(BackendServiceTest, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell disregards
    // SIGTERM too.
    writeScript(root + "/app", "quorvane-lite", "trap '' TERM\necho up\nexec sleep 60\n");
    BackendTiming timing; // the real five-second grace period
    timing.healthAttempts = 100;
    timing.healthIntervalMs = 50;
    auto service = BackendService::create([this] { return config; },
                                          [](AppConfig) -> QCoro::Task<bool> { co_return false; },
                                          AppPaths(root + "/app/quorvane-lite-app"), timing);
    auto task = service->start();
    // The line is printed after the trap is set. A stop before it appears could reach a shell that
    // still dies of SIGTERM, and the grace period would not be tested.
    ASSERT_TRUE(waitUntil([&] { return service->log() == "up\n"; }));
    const qint64 pid = service->childPid();
    QElapsedTimer clock;
    clock.start();
    waitForOutcome(service->stop());
    EXPECT_GE(clock.elapsed(), 4900);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }, 3000));
    EXPECT_EQ(service->state(), BackendState::stopped);
    const auto started = waitForOutcome(std::move(task));
    EXPECT_FALSE(*started.value); // a start whose supervisor was stopped ends early
    // Checked again after the start has ended, since its failure must not turn stopped into error.
    EXPECT_EQ(service->state(), BackendState::stopped);
}

TEST_F(BackendServiceTest, OverlappingStartsLaunchOneChildAndAHeldChildIsAskedNotRelaunched) {
    writeScript(root + "/app", "quorvane-lite", kRecorder);
    auto service = makeService(4);
    // Both calls are made before either is waited for, so the second meets a start already in
    // progress.
    auto first = service->ensureRunning();
    auto second = service->ensureRunning();
    EXPECT_FALSE(*waitForOutcome(std::move(first)).value);
    EXPECT_FALSE(*waitForOutcome(std::move(second)).value);
    EXPECT_EQ(launches().size(), 1);

    // A child that became healthy and then stopped answering: the next check
    // asks it once instead of launching another or looping.
    healthy = true;
    // The first child was stopped after its failed attempts, so this start launches a second one;
    // that makes the total of two below.
    EXPECT_TRUE(*waitForOutcome(service->start()).value);
    ASSERT_NE(service->childPid(), 0);
    healthy = false;
    const int checksBefore = healthChecks;
    EXPECT_FALSE(*waitForOutcome(service->ensureRunning()).value);
    EXPECT_EQ(healthChecks, checksBefore + 2); // ensureRunning's own, then start's single one
    EXPECT_EQ(launches().size(), 2);
    waitForOutcome(service->stop());
}

TEST_F(BackendServiceTest, ADisposedSupervisorStillStopsAChildWhoseLaunchCompletesLater) {
    writeScript(root + "/app", "quorvane-lite", kRecorder);
    // A hundred attempts at 50 ms give about five seconds of polling, so the start is still under
    // way when the supervisor is disposed.
    auto service = makeService(100);
    std::weak_ptr<BackendService> weak = service;
    auto task = service->start();
    ASSERT_TRUE(waitUntil([&] { return service->childPid() != 0; }));
    const qint64 pid = service->childPid();
    service->dispose();
    service.reset(); // the graph lets go of it; the running operations keep it alive
    ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }));
    EXPECT_FALSE(*waitForOutcome(std::move(task)).value);
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// Quick restarts: 100 ms, doubling, five failures within a minute give up.
// A launch waits long enough to see a child that exits at once do so, even
// on a busy machine.
BackendTiming restartTiming() {
    BackendTiming timing;
    // Ten checks give a launch about half a second. Five such launches and delays of 100 + 200 +
    // 400 + 800 ms come to roughly four seconds, so all five failures fall inside the 60-second
    // window and the 10-second cap on the delay is not reached.
    timing.healthAttempts = 10;
    timing.healthIntervalMs = 50;
    timing.killGraceMs = 2000;
    timing.restartBaseMs = 100;
    timing.restartMaxMs = 10000;
    timing.restartWindowMs = 60000;
    return timing;
}

TEST_F(BackendServiceTest, AChildKilledOutrightIsNoticedAtOnceAndRelaunchedOnlyWithAutoStart) {
    struct Row {
        const char* name;
        bool autoStart;
        int launchesAfter;
    };
    const std::vector<Row> rows = {{"auto-start on", true, 2}, {"auto-start off", false, 1}};
    writeScript(root + "/app", "quorvane-lite", kRecorder);
    healthy = true; // whatever runs answers "ok"
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const QString& name : QDir(root).entryList({"launch-*"}, QDir::Files))
            QFile::remove(root + "/" + name);
        config.autoStartBackend = row.autoStart;
        auto service =
            BackendService::create([this] { return config; },
                                   [this](AppConfig) -> QCoro::Task<bool> { co_return healthy; },
                                   AppPaths(root + "/app/quorvane-lite-app"), restartTiming());
        int lost = 0;
        QObject::connect(service.get(), &BackendService::childLost, [&] { ++lost; });
        ASSERT_TRUE(*waitForOutcome(service->start()).value);
        const qint64 pid = service->childPid();
        ASSERT_NE(pid, 0);

        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The health check goes on answering true, so only the exit of the process itself can
        // bring about this state. With auto-start on it is brief: the first restart delay is 100
        // ms.
        ASSERT_TRUE(waitUntil([&] { return service->state() == BackendState::error; }, 1000));
        EXPECT_EQ(lost, 1);
        EXPECT_TRUE(service->lastError().contains("signal 9"))
            << service->lastError().toStdString();
        if (row.autoStart) {
            ASSERT_TRUE(waitUntil([&] {
                return service->state() == BackendState::running && service->childPid() != 0;
            }));
            EXPECT_NE(service->childPid(), pid);
            EXPECT_TRUE(service->lastError().isEmpty());
        } else {
            QThread::msleep(300); // past the first restart delay
            // The sleep blocks the event loop, so a restart timer that fell due meanwhile would
            // fire only here.
            test::drainEvents();
            EXPECT_EQ(service->childPid(), 0);
            EXPECT_EQ(service->state(), BackendState::error);
        }
        EXPECT_EQ(launches().size(), row.launchesAfter);
        const qint64 last = service->childPid();
        waitForOutcome(service->stop()); // a stop of ours is no failure
        EXPECT_FALSE(processAlive(last));
        test::drainEvents();
        EXPECT_EQ(lost, 1);
        EXPECT_EQ(launches().size(), row.launchesAfter);
    }
}

TEST_F(BackendServiceTest, AChildThatAlwaysDiesIsRetriedWithGrowingDelaysThenGivenUp) {
    writeScript(root + "/app", "quorvane-lite",
                "date +%s%N >> \"$RECORD_DIR/starts\"\necho 'port 4242 is in use' >&2\nexit 3\n");
    auto service = BackendService::create(
        [this] { return config; }, [](AppConfig) -> QCoro::Task<bool> { co_return false; },
        AppPaths(root + "/app/quorvane-lite-app"), restartTiming());
    // Turns the nanosecond stamps the script appends into milliseconds, one entry per launch,
    // oldest first: 5000000000 becomes 5000.
    auto starts = [&] {
        std::vector<qint64> times;
        for (const QString& line : readText(root + "/starts").split('\n', Qt::SkipEmptyParts))
            times.push_back(line.toLongLong() / 1000000);
        return times;
    };
    EXPECT_FALSE(*waitForOutcome(service->ensureRunning()).value);
    ASSERT_TRUE(waitUntil([&] { return service->restartsExhausted(); }, 20000));
    const std::vector<qint64> times = starts();
    ASSERT_EQ(times.size(), 5u);
    // At least 100, 200, 400 and 800 ms between launches.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 100 << (i - 1)) << "before launch " << i + 1;
    EXPECT_EQ(service->state(), BackendState::error);
    const QString error = service->lastError();
    EXPECT_TRUE(error.contains("exited with code 3")) << error.toStdString();
    EXPECT_TRUE(error.contains("5 times")) << error.toStdString();
    EXPECT_TRUE(error.endsWith("port 4242 is in use")) << error.toStdString();

    // Given up: nothing more, not even when readiness asks again.
    QThread::msleep(2000);
    // Another doubling would give 1,600 ms, so a sixth launch would have fallen due within the
    // 2,000 ms sleep and would show once the pending timers run here.
    test::drainEvents();
    EXPECT_FALSE(*waitForOutcome(service->ensureRunning()).value);
    EXPECT_EQ(starts().size(), 5u);

    // A restart by the user begins afresh.
    waitForOutcome(service->stop());
    // stop clears both the given-up state and the message; without that the next ensureRunning
    // would launch nothing, like the one before.
    EXPECT_FALSE(service->restartsExhausted());
    EXPECT_TRUE(service->lastError().isEmpty());
    EXPECT_FALSE(*waitForOutcome(service->ensureRunning()).value);
    EXPECT_EQ(starts().size(), 6u);
    waitForOutcome(service->stop());
}

// Runs the real program through a link, so it is found at the place under test although it was
// built elsewhere.
TEST_F(BackendServiceTest, RealBackendBesideTheApplicationReachesRunning) {
    const QString real = QCoreApplication::applicationDirPath() + "/quorvane-lite";
    if (!QFileInfo::exists(real))
        GTEST_SKIP() << "the backend executable is not built";
    struct Row {
        const char* name;
        QString appDir;     // where the running application is
        QString installDir; // where the backend is placed
    };
    const std::vector<Row> rows = {
        {"shipped beside the executable", root + "/app", root + "/app"},
        {"installed under XDG_DATA_HOME", root + "/elsewhere", root + "/xdg/QuorvaneLite/bin"},
    };
    env.set("XDG_DATA_HOME", root + "/xdg");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir().mkpath(row.installDir);
        QDir().mkpath(row.appDir);
        ASSERT_TRUE(QFile::link(real, row.installDir + "/quorvane-lite"));
        // A new port for each row, and with it a new data directory, so the second row cannot be
        // satisfied by a token file of the first.
        config.port = test::HttpTestServer::unusedPort();
        config.dataDir = root + "/data-" + QString::number(config.port);
        auto service = BackendService::create([this] { return config; }, {},
                                              AppPaths(row.appDir + "/quorvane-lite-app"));
        const auto ensured = waitForOutcome(service->ensureRunning());
        ASSERT_TRUE(ensured.value.has_value());
        EXPECT_TRUE(*ensured.value) << service->log().toStdString();
        EXPECT_EQ(service->state(), BackendState::running);
        // The test writes no such file itself, so finding it shows that the backend received the
        // configured data directory.
        EXPECT_TRUE(QFileInfo::exists(config.dataDir + "/admin-token"));
        const qint64 pid = service->childPid();
        EXPECT_NE(pid, 0);
        waitForOutcome(service->stop());
        EXPECT_FALSE(processAlive(pid));
        QFile::remove(row.installDir + "/quorvane-lite");
    }
}

} // namespace
