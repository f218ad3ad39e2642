#include "services/config_service.h"
#include "services/secure_store.h"

#include "support/qt_printers.h"
#include "support/task_outcome.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::test::waitForOutcome;

namespace {

const QString kTestService = QStringLiteral("QuorvaneLiteTest");

// Only inside the private test session (scripts/lib/test-session), so a run
// on a desktop never touches the user's own keyring.
bool inTestSession() {
    return qEnvironmentVariableIsSet("QUORVANE_TEST_SCRATCH");
}

bool secretServiceOnBus() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

TEST(KeychainSecureStore, KeepsOneEntryPerKeyOnTheSessionKeyring) {
    if (!inTestSession())
        GTEST_SKIP() << "needs the private keyring of scripts/lib/test-session";
    // The test session starts a keyring; if it is missing that is a fault of
    // the environment worth failing for, not a skip.
    ASSERT_TRUE(secretServiceOnBus()) << "no Secret Service on the test session bus";

    KeychainSecureStore store(kTestService);
    const QString key = QStringLiteral("entry-%1").arg(QCoreApplication::applicationPid());
    EXPECT_EQ(waitForOutcome(store.read(key)).value.value(), std::nullopt);
    ASSERT_FALSE(waitForOutcome(store.write(key, "fake-secret-1")).error);
    ASSERT_FALSE(waitForOutcome(store.write(key + "-other", "fake-secret-2")).error);
    EXPECT_EQ(waitForOutcome(store.read(key)).value.value(), "fake-secret-1");
    ASSERT_FALSE(waitForOutcome(store.write(key, "fake-secret-3")).error);
    EXPECT_EQ(waitForOutcome(store.read(key)).value.value(), "fake-secret-3");
    ASSERT_FALSE(waitForOutcome(store.remove(key)).error);
    EXPECT_EQ(waitForOutcome(store.read(key)).value.value(), std::nullopt);
    EXPECT_EQ(waitForOutcome(store.read(key + "-other")).value.value(), "fake-secret-2");
    // Deleting what is not there is not an error.
    EXPECT_FALSE(waitForOutcome(store.remove(key)).error);
    EXPECT_FALSE(waitForOutcome(store.remove(key + "-other")).error);

    // The configuration store's token lives there and nowhere else.
    QTemporaryDir dir;
    const QString settingsPath = dir.path() + "/settings.ini";
    ConfigService service(std::make_shared<SettingsPreferencesStore>(settingsPath),
                          std::make_shared<KeychainSecureStore>(kTestService),
                          AppPaths(dir.path() + "/app"));
    const AppConfig config = AppConfig{}.copyWith(
        {.adminToken = "fake-keyring-token", .managerPath = "/none", .dataDir = "/none"});
    ASSERT_FALSE(waitForOutcome(service.save(config)).error);
    EXPECT_EQ(waitForOutcome(service.load()).value, config);
    QFile settings(settingsPath);
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains("fake-keyring-token"));
    ASSERT_FALSE(waitForOutcome(service.clearAdminToken()).error);
    EXPECT_EQ(waitForOutcome(service.load()).value->adminToken, "");
}

// Runs in a child process whose session bus has no working keyring: loading
// and saving still finish, without the token reaching the keyring, and only
// clearing the token fails.
TEST(KeychainChild, DISABLED_WorksWithoutAKeyring) {
    if (!qEnvironmentVariableIsSet("QUORVANE_KEYRING_CHILD"))
        GTEST_SKIP() << "runs only as the child of KeychainSecureStore.*WithoutAKeyring";
    QTemporaryDir dir;
    auto prefs = std::make_shared<SettingsPreferencesStore>(dir.path() + "/settings.ini");
    prefs->setText(ConfigService::kLegacyTokenKey, "fake-older-token");
    ConfigService service(prefs, std::make_shared<KeychainSecureStore>(kTestService),
                          AppPaths(dir.path() + "/app"));

    const auto loaded = waitForOutcome(service.load());
    ASSERT_FALSE(loaded.error) << loaded.errorText().toStdString();
    EXPECT_EQ(loaded.value->adminToken, "fake-older-token");
    // The move into the keyring failed at its first step; the token stays.
    EXPECT_EQ(prefs->getText(ConfigService::kLegacyTokenKey), "fake-older-token");

    const auto saved = waitForOutcome(service.save(*loaded.value));
    ASSERT_FALSE(saved.error) << saved.errorText().toStdString();
    EXPECT_TRUE(prefs->getText(ConfigService::kConfigKey).has_value());

    const auto cleared = waitForOutcome(service.clearAdminToken());
    EXPECT_TRUE(cleared.failedWith<SecureStoreError>());
    EXPECT_TRUE(
        waitForOutcome(KeychainSecureStore(kTestService).read("k")).failedWith<SecureStoreError>());
}

// Runs the child test above with the given session bus address.
void runChildWithBus(const QString& busAddress) {
    QTemporaryDir home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    env.insert("QUORVANE_KEYRING_CHILD", "1");
    env.insert("HOME", home.path());
    env.remove("GNOME_KEYRING_CONTROL");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=KeychainChild.DISABLED_WorksWithoutAKeyring"});
    ASSERT_TRUE(child.waitForStarted());
    // Well below the 25 s a D-Bus call waits by default: only the store's own
    // time limit lets the child finish in time.
    const bool finished = child.waitForFinished(20000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    const QByteArray output = child.readAll();
    EXPECT_TRUE(finished) << "child hung:\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(KeychainSecureStore, LoadingWorksWithoutAKeyring) {
    QTemporaryDir dir;
    runChildWithBus("unix:path=" + dir.path() + "/no-bus-here");
}

// Owns the Secret Service name and swallows every call without answering.
class SilentObject : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

TEST(KeychainSecureStore, LoadingWorksWhenTheKeyringNeverAnswers) {
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted())
        GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(daemon.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, "silent-keyring");
        ASSERT_TRUE(bus.isConnected());
        SilentObject silent;
        ASSERT_TRUE(bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
        ASSERT_TRUE(bus.registerService("org.freedesktop.secrets"));
        runChildWithBus(address);
        bus.unregisterObject("/", QDBusConnection::UnregisterTree);
    }
    QDBusConnection::disconnectFromBus("silent-keyring");
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished();
    }
}

} // namespace
