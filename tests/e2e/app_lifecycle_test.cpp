// The application as a user runs it: the real window program under the
// offscreen platform with a fresh home, starting the real backend beside it.
// However the application ends, its own backend goes with it; a backend it
// found already running is left alone.
#include "support/http_test_server.h"
#include "support/script_file.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <optional>
#include <set>
#include <vector>

using quorvane::test::processAlive;
using quorvane::test::waitUntil;

namespace {

QString binary(const char* name) {
    // Looks beside the running test program. An empty result means not built, and SetUp turns that
    // into a skip.
    const QString path = QCoreApplication::applicationDirPath() + "/" + name;
    return QFileInfo::exists(path) ? path : QString();
}

bool healthOk(int port) {
    httplib::Client client("127.0.0.1", port);
    // Short limits, in seconds, because this is called again and again while waiting and one stuck
    // attempt must not use up the whole wait.
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    const auto reply = client.Get("/api/v1/health");
    // The reply is empty when the connection failed, so it is tested before its status and body
    // are read.
    return reply && reply->status == 200 && reply->body.find("\"ok\"") != std::string::npos;
}

// The processes whose parent is `parent`, by scanning /proc.
std::vector<qint64> childrenOf(qint64 parent) {
    std::vector<qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        // /proc also holds names such as self and sys, and the failed conversion leaves these out.
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        // A process may end between the listing and this open, so a failure just means it is gone.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid …; comm may hold spaces and parentheses.
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // For "42 (a b) S 7 1" the rest starts with S and 7, the state and the parent. A zombie
        // has ended and only waits to be collected, so it does not count as a running child. The
        // size check covers an empty read.
        if (rest.size() > 1 && rest[1].toLongLong() == parent && rest[0] != "Z")
            children.push_back(pid);
    }
    return children;
}

// Gives each test a fresh home, port and settings file, and the means to start the application and
// find the backend it launched. GoogleTest builds a new object for every test, so nothing carries
// over except within a single test body.
class AppLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = binary("quorvane-lite-app");
        backend = binary("quorvane-lite");
        // A skip still runs TearDown, which therefore has to cope with processes that were never
        // started and a backendPid of 0.
        if (app.isEmpty() || backend.isEmpty())
            GTEST_SKIP() << "the application or the backend is not built";
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        port = quorvane::test::HttpTestServer::unusedPort();
        dataDir = root + "/share/QuorvaneLite/data";
        // The directories come before writeSettings, because opening the settings file does not
        // create its parent.
        QDir().mkpath(dataDir);
        QDir().mkpath(root + "/no-logs");
        QDir().mkpath(root + "/config/QuorvaneLite");
        writeSettings();
    }

    void TearDown() override {
        for (QProcess* process : {&appProcess, &external}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        // The application launches its backend itself, so no QProcess here owns it and it must be
        // ended by pid. The check for a positive pid matters: kill with 0 would signal the test's
        // own process group.
        if (backendPid > 0 && processAlive(backendPid))
            ::kill(static_cast<pid_t>(backendPid), SIGKILL);
    }

    // The configuration a user would have saved: our port and data directory,
    // no agent logs to read.
    void writeSettings() {
        QString json = QStringLiteral(R"({"host":"127.0.0.1","port":%1,"autoStartBackend":true,)"
                                      R"("useTls":false,"managerPath":"","dataDir":"%2")")
                           .arg(port)
                           .arg(dataDir);
        // Adds one key per tool, such as cursorWatchPaths, each pointing at the empty directory so
        // that no real logs of the user are read.
        for (const char* tool :
             {"cursor", "claude", "warp", "windsurf", "cline", "aider", "continue", "copilot"})
            json += QStringLiteral(R"(,"%1WatchPaths":"%2")").arg(tool, root + "/no-logs");
        json += '}';
        QFile file(root + "/config/QuorvaneLite/settings.ini");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The JSON is stored as one quoted INI value with its own quotes escaped. Without the
        // outer quotes, QSettings would split the text at its commas into a list.
        file.write("[General]\nquorvane_lite_app_config=\"" + json.toUtf8().replace('"', "\\\"") +
                   "\"\n");
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These directories must agree with SetUp: the settings lie under root/config and the data
        // directory under root/share.
        env.insert("HOME", root + "/home");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_DATA_HOME", root + "/share");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Values set in the developer's shell could otherwise point the application at another
        // port, database or manager than the settings name.
        for (const char* name : {"QUORVANE_MANAGER", "QUORVAINLITE_MANAGER", "QUORVANE_PORT",
                                 "QUORVANE_DATA_DIR", "QUORVANE_DB_PATH"})
            env.remove(name);
        return env;
    }

    void startApp() {
        appProcess.setProcessEnvironment(environment());
        // The application's error output goes straight to the test's own, so its messages appear
        // beside a failure.
        appProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        appProcess.start(app, {});
        ASSERT_TRUE(appProcess.waitForStarted(5000));
    }

    // Starts the application and waits until the backend it launched answers.
    void startAppWithItsBackend() {
        startApp();
        ASSERT_TRUE(waitUntil(
            [&] {
                // Both conditions are needed. A child exists before it can answer, and an answer
                // alone would not show that this application launched the process. The pid is read
                // afresh at each attempt and kept for the tests and TearDown.
                const auto children = childrenOf(appProcess.processId());
                backendPid = children.empty() ? 0 : children.front();
                return backendPid > 0 && healthOk(port);
            },
            20000))
            << "the application did not start its backend";
    }

    bool appEnded(int timeoutMs) {
        return waitUntil([&] { return appProcess.state() == QProcess::NotRunning; }, timeoutMs);
    }

    // Declared before the processes and so destroyed after them: the directory outlives whatever
    // still uses it.
    QTemporaryDir tmp;
    QString root;
    QString app;
    QString backend;
    QString dataDir;
    int port = 0;
    QProcess appProcess;
    // A backend the test starts itself, as opposed to the one launched by the application.
    QProcess external;
    // Stays 0 until a child of the application has been seen.
    qint64 backendPid = 0;
};

TEST_F(AppLifecycleTest, EndingSignalsQuitTheApplicationAndStopItsBackend) {
    struct Row {
        const char* name;
        int signal;
    };
    const std::vector<Row> rows = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    // The rounds share one port and data directory, so each can succeed only if the backend of the
    // round before has let go of them.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startAppWithItsBackend();
        ::kill(static_cast<pid_t>(appProcess.processId()), row.signal);
        ASSERT_TRUE(appEnded(6000));
        // A quit through the event loop, not death by the signal.
        EXPECT_EQ(appProcess.exitStatus(), QProcess::NormalExit);
        // The backend may outlast the application by a moment, hence a wait and not a single look.
        EXPECT_TRUE(waitUntil([&] { return !processAlive(backendPid); }, 6000));
        EXPECT_FALSE(healthOk(port));
    }
}

TEST_F(AppLifecycleTest, KillingTheApplicationOutrightLeavesNoBackendBehind) {
    startAppWithItsBackend();
    appProcess.kill(); // SIGKILL: no code of ours runs
    ASSERT_TRUE(appEnded(3000));
    // The application had no chance to stop anything, so the backend's end must not depend on the
    // application's shutdown code.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(backendPid); }, 2000));
}

TEST_F(AppLifecycleTest, ABackendThatWasAlreadyRunningIsNeitherStoppedNorRestarted) {
    QProcessEnvironment env = environment();
    // environment() has removed these variables, so they are put back with the port and data
    // directory from the settings. That is how the application comes to find this backend.
    env.insert("QUORVANE_HOST", "127.0.0.1");
    env.insert("QUORVANE_PORT", QString::number(port));
    env.insert("QUORVANE_DATA_DIR", dataDir);
    env.insert("QUORVANE_DB_PATH", dataDir + "/quorvane-lite.db");
    external.setProcessEnvironment(env);
    external.start(backend, {"--headless"});
    ASSERT_TRUE(external.waitForStarted(5000));
    // It must answer before the application starts, or the application could find nothing there
    // and launch its own.
    ASSERT_TRUE(waitUntil([&] { return healthOk(port); }, 10000));

    startApp();
    // The application finds it answering, adopts it and launches nothing.
    const qint64 appPid = appProcess.processId();
    // Here running out of time is the good result: for three seconds no child may appear. A
    // passing run therefore always takes that long.
    const bool launched = waitUntil([&] { return !childrenOf(appPid).empty(); }, 3000);
    EXPECT_FALSE(launched);
    ::kill(static_cast<pid_t>(appPid), SIGTERM);
    ASSERT_TRUE(appEnded(6000));
    // Both are checked: the process we started is still the one running, and it still serves
    // requests after the application has gone.
    EXPECT_EQ(external.state(), QProcess::Running);
    EXPECT_TRUE(healthOk(port));
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {0, 0};
    // A PNG opens with an 8-byte signature, then the length and type of the first chunk, 4 bytes
    // each. Width and height follow at offsets 16 and 20, so 24 bytes are enough.
    const QByteArray head = file.read(24);
    if (head.size() < 24 || !head.startsWith("\x89PNG"))
        return {0, 0};
    auto be32 = [&](int at) {
        int value = 0;
        // The numbers are stored with the highest byte first: 00 00 01 00 gives 256. Without the
        // unsigned cast, a byte of 0x80 or more could become negative and fill the upper bits with
        // ones.
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(head[at + i]);
        return value;
    };
    return {be32(16), be32(20)};
}

TEST_F(AppLifecycleTest, AnInstalledCopyHoldsItsFilesAndStartsTheInstalledBackend) {
    QTemporaryDir prefixDir;
    ASSERT_TRUE(prefixDir.isValid());
    const QString prefix = prefixDir.path();
    QProcess install;
    // Errors are merged into the output, so a failed install shows its reason in the assertion
    // message.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QUORVANE_CMAKE_COMMAND, {"--install", QUORVANE_BUILD_DIR, "--prefix", prefix});
    ASSERT_TRUE(install.waitForFinished(120000));
    const QString output = QString::fromUtf8(install.readAll());
    ASSERT_EQ(install.exitCode(), 0) << output.toStdString();

    // Every file went under the prefix, and these are all of them.
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        // A line reads "-- Installing: /path", so the path begins two characters after the colon
        // is found.
        const qsizetype at = line.indexOf(": ");
        if (line.startsWith("-- Installing") || line.startsWith("-- Up-to-date")) {
            EXPECT_TRUE(line.mid(at + 2).startsWith(prefix + "/")) << line.toStdString();
        }
    }
    const QString id = "io.github.quorvane.QuorvaneLite";
    // Paths are relative to the prefix. Comparing whole sets reports a missing file as well as an
    // unexpected one, so a newly installed file has to be added here.
    std::set<QString> expected = {
        "bin/quorvane-lite-app",
        "bin/quorvane-lite",
        "share/applications/" + id + ".desktop",
        "share/metainfo/" + id + ".metainfo.xml",
        "share/icons/hicolor/scalable/apps/" + id + ".svg",
        "share/systemd/user/quorvane-lite.service",
        "share/man/man1/quorvane-lite-app.1.gz",
        "share/man/man1/quorvane-lite.1.gz",
        "share/doc/quorvane-lite/copyright",
        "share/doc/quorvane-lite/changelog.gz",
    };
    const std::vector<int> sizes = {16, 22, 24, 32, 48, 64, 128, 256, 512};
    for (const int size : sizes)
        expected.insert(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(id));
    std::set<QString> found;
    QDirIterator files(prefix, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        found.insert(QDir(prefix).relativeFilePath(files.next()));
    EXPECT_EQ(found, expected);
    // The directory name only promises a size, so the size is read from the image itself.
    for (const int size : sizes) {
        const auto [width, height] =
            pngSize(QStringLiteral("%1/share/icons/hicolor/%2x%2/apps/%3.png")
                        .arg(prefix)
                        .arg(size)
                        .arg(id));
        EXPECT_EQ(width, size);
        EXPECT_EQ(height, size);
    }
    const QString entry =
        quorvane::test::readText(prefix + "/share/applications/" + id + ".desktop");
    const QStringList entryLines = {"Exec=quorvane-lite-app", "Icon=" + id,
                                    "StartupWMClass=QuorvaneLite",
                                    "Categories=Development;Monitor;"};
    // The line break is part of the match, so a value with anything added after it does not pass.
    for (const QString& line : entryLines)
        EXPECT_TRUE(entry.contains(line + "\n")) << line.toStdString();
    // The launchable entry must name the installed desktop file exactly, since that name is what
    // ties the two together.
    EXPECT_TRUE(quorvane::test::readText(prefix + "/share/metainfo/" + id + ".metainfo.xml")
                    .contains("<launchable type=\"desktop-id\">" + id + ".desktop</launchable>"));
    // The unit runs the backend installed beside it, and is not enabled.
    EXPECT_TRUE(quorvane::test::readText(prefix + "/share/systemd/user/quorvane-lite.service")
                    .contains("ExecStart=" + prefix + "/bin/quorvane-lite --headless\n"));

    // The installed application starts the installed backend, not the build's.
    app = prefix + "/bin/quorvane-lite-app";
    // startApp reads the app member, so the change above makes it run the installed copy with the
    // same settings and port.
    startAppWithItsBackend();
    // The kernel's exe link gives the file the process really runs, whatever name it was started
    // under.
    EXPECT_EQ(QFileInfo("/proc/" + QString::number(backendPid) + "/exe").symLinkTarget(),
              prefix + "/bin/quorvane-lite");
    ::kill(static_cast<pid_t>(appProcess.processId()), SIGTERM);
    ASSERT_TRUE(appEnded(6000));
    // Both processes should be gone before the test body ends, because prefixDir is a local and
    // its files are removed then, ahead of TearDown.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(backendPid); }, 6000));
}

} // namespace
