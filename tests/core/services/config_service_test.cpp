/*
 * Tests how the application's configuration is loaded, saved and completed from several sources: a
 * preferences file, a secure store for the admin token, token files on disk and defaults searched
 * for in the file system. The fixture gives each test its own home, current directory and
 * executable path below one temporary directory. Preferences are mostly real settings files, while
 * the secure store is a fake whose entries and availability the tests set. A new service is built
 * for each operation, so what one call leaves for the next has to pass through the stores or the
 * disk.
 */
#include "services/config_service.h"

#include "support/fake_stores.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/task_outcome.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace quorvane;
using quorvane::test::BrokenPreferencesStore;
using quorvane::test::FakeSecureStore;
using quorvane::test::ScopedCurrentDir;
using quorvane::test::ScopedEnv;
using quorvane::test::waitForOutcome;

namespace {

const char* const kStoredJson =
    R"({"host":"10.1.1.1","port":9000,"managerPath":"/srv/m","autoStartBackend":false,)"
    R"("dataDir":"/srv/d","useTls":true})";

// Makes the parent directories first, so path needs at least one slash. A failed open ends only
// this helper; the calling test goes on with the failure recorded.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(path.left(path.lastIndexOf('/')));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// A home, a current directory and an executable of their own; nothing stored.
class ConfigServiceTest : public ::testing::Test {
protected:
    // The comma expression creates the directory before ScopedCurrentDir is given it. Members are
    // built in the order of their declaration, so m_root has to stay ahead of m_cwd and m_prefs,
    // whose paths come from it.
    ConfigServiceTest()
        : m_cwd((QDir().mkpath(root("cwd")), root("cwd"))), m_prefs(prefsAt(root("settings.ini"))) {
        m_env.set("HOME", root("home"));
        for (const char* name : {"XDG_DATA_HOME", "USERPROFILE", "APPDATA", "QUORVANE_MANAGER",
                                 "QUORVAINLITE_MANAGER"})
            m_env.unset(name);
        writeFile(executable(), "");
    }

    QString root(const QString& sub = {}) const {
        return sub.isEmpty() ? m_root.path() : m_root.path() + '/' + sub;
    }
    QString executable() const { return root("app/bin/quorvane-lite-app"); }
    QString installedData() const { return root("home/.local/share/QuorvaneLite/data"); }
    static std::shared_ptr<SettingsPreferencesStore> prefsAt(const QString& path) {
        return std::make_shared<SettingsPreferencesStore>(path);
    }

    // Returns a new service at each call, over the same secure store and, by default, the same
    // preferences. As a temporary it lives until the end of the full expression, so waitForOutcome
    // has to stand in the same expression as the operation.
    ConfigService service(std::shared_ptr<PreferencesStore> prefs = {}) {
        return ConfigService(prefs ? prefs : m_prefs, m_secure, AppPaths(executable()));
    }
    // A failed load is recorded and a default configuration returned, so the test's later
    // comparisons still run.
    AppConfig load() {
        auto outcome = waitForOutcome(service().load());
        if (outcome.error)
            ADD_FAILURE() << "load failed: " << outcome.errorText().toStdString();
        return outcome.value.value_or(AppConfig{});
    }
    std::optional<QString> stored(const QString& key) { return m_prefs->getText(key); }

    QTemporaryDir m_root;
    ScopedEnv m_env;
    ScopedCurrentDir m_cwd;
    std::shared_ptr<SettingsPreferencesStore> m_prefs;
    std::shared_ptr<FakeSecureStore> m_secure = std::make_shared<FakeSecureStore>();
};

TEST_F(ConfigServiceTest, NothingStoredGivesDefaultsFoundOnDisk) {
    const AppConfig config = load();
    const QString manager = root("manager"); // normalised cwd/../manager
    // The whole configuration is compared, so any field filled in besides these two fails the
    // test.
    EXPECT_EQ(config, AppConfig{}.copyWith({.managerPath = manager, .dataDir = manager + "/data"}));
    EXPECT_EQ(config.baseUrl(), "http://127.0.0.1:18081");
    EXPECT_EQ(m_secure->writes, 0);
    // Defaults are not stored by loading.
    EXPECT_EQ(stored(ConfigService::kConfigKey), std::nullopt);
}

TEST_F(ConfigServiceTest, MigratesTheOlderConfigurationKey) {
    m_prefs->setText(ConfigService::kLegacyConfigKey, kStoredJson);
    const AppConfig config = load();
    EXPECT_EQ(config.host, "10.1.1.1");
    EXPECT_EQ(config.dataDir, "/srv/d");
    // The text moves over as it was, not parsed and written again: the stored JSON names only some
    // fields and must stay so.
    EXPECT_EQ(stored(ConfigService::kConfigKey), QString(kStoredJson));
    EXPECT_EQ(stored(ConfigService::kLegacyConfigKey), std::nullopt);

    // The current key wins over a leftover older one, which is then left alone.
    m_prefs->setText(ConfigService::kLegacyConfigKey, R"({"host":"old"})");
    EXPECT_EQ(load().host, "10.1.1.1");
    EXPECT_EQ(stored(ConfigService::kLegacyConfigKey), QString(R"({"host":"old"})"));
}

TEST_F(ConfigServiceTest, MovesAnOlderClearTextTokenIntoTheSecureStore) {
    // The older keys are tried one at a time, and both must be gone after each round. The secure
    // store is emptied first, since the token of the previous round would be preferred.
    for (const QString& key : {ConfigService::kLegacyTokenKey, ConfigService::kOlderTokenKey}) {
        SCOPED_TRACE(key.toStdString());
        m_secure->entries.clear();
        m_prefs->setText(key, "fake-older-token");
        EXPECT_EQ(load().adminToken, "fake-older-token");
        EXPECT_EQ(m_secure->token(), "fake-older-token");
        EXPECT_EQ(stored(ConfigService::kLegacyTokenKey), std::nullopt);
        EXPECT_EQ(stored(ConfigService::kOlderTokenKey), std::nullopt);
    }

    // Without a secure store the older token is used but stays where it is.
    m_secure->entries.clear();
    m_secure->available = false;
    m_prefs->setText(ConfigService::kLegacyTokenKey, "fake-older-token");
    // Removing the older copy here would lose the token, as the secure store cannot take it.
    EXPECT_EQ(load().adminToken, "fake-older-token");
    EXPECT_EQ(stored(ConfigService::kLegacyTokenKey), "fake-older-token");
}

TEST_F(ConfigServiceTest, StoredTokenIsPreferredAndFileTokensFillTheGap) {
    m_prefs->setText(ConfigService::kConfigKey, R"({"dataDir":")" + root("data") + R"("})");
    writeFile(root("data/admin-token"), "fake-file-token\n");

    // Only a file token: taken without its line break and kept in the secure store.
    AppConfig config = load();
    EXPECT_EQ(config.adminToken, "fake-file-token");
    EXPECT_EQ(m_secure->token(), "fake-file-token");

    // A stored token wins at load; the sync then adopts the file's and stores it.
    m_secure->entries[ConfigService::kSecureTokenKey] = "fake-stored-token";
    config = load();
    EXPECT_EQ(config.adminToken, "fake-stored-token");
    const AppConfig synced =
        waitForOutcome(service().syncAdminTokenFromBackend(config)).value.value();
    // Everything but the token is kept, and the adopted configuration is also written to the
    // preferences.
    EXPECT_EQ(synced, config.copyWith({.adminToken = "fake-file-token"}));
    EXPECT_EQ(m_secure->token(), "fake-file-token");
    EXPECT_EQ(stored(ConfigService::kConfigKey), QString::fromStdString(synced.toJson().dump()));

    // Nothing changes when the file agrees, or when there is no file.
    const int writes = m_secure->writes;
    // Agreement and a missing file must both return the configuration unchanged without a write to
    // the secure store, which the counter taken above checks.
    EXPECT_EQ(waitForOutcome(service().syncAdminTokenFromBackend(synced)).value, synced);
    QFile::remove(root("data/admin-token"));
    EXPECT_EQ(waitForOutcome(service().syncAdminTokenFromBackend(synced)).value, synced);
    EXPECT_EQ(m_secure->writes, writes);
}

// Token files lie in up to three places: the data directory, then data below the manager path,
// then the installed data directory. The first usable one ends the search, which is why the broken
// third file does no harm until the second is gone.
TEST_F(ConfigServiceTest, TokenFilesAreReadInOrderAndOnlyUntilOneIsUsable) {
    m_prefs->setText(ConfigService::kConfigKey, R"({"dataDir":")" + root("data") +
                                                    R"(","managerPath":")" + root("m") + R"("})");
    writeFile(root("data/admin-token"), "  \n"); // blank: passed over
    writeFile(root("m/data/admin-token"), "fake-manager-token");
    writeFile(installedData() + "/admin-token", "\xff\xfe"); // never reached
    EXPECT_EQ(load().adminToken, "fake-manager-token");

    // A file that is reached and is not UTF-8 text fails the load.
    QFile::remove(root("m/data/admin-token"));
    // The load above may have stored its token; left there, it would be preferred over the files
    // and the failure might not show.
    m_secure->entries.clear();
    const auto outcome = waitForOutcome(service().load());
    EXPECT_TRUE(outcome.failedWith<FileSystemError>());
    EXPECT_EQ(outcome.errorText(), QString("Could not read token file " + installedData() +
                                           "/admin-token: not valid UTF-8 text"));
}

TEST_F(ConfigServiceTest, BadStoredConfigurationFailsTheLoad) {
    const struct {
        const char* stored;
        const char* message;
    } rows[] = {
        {"[1,2]", "Stored configuration is not a JSON object"},
        {R"({"host": 3})", "Invalid configuration: \"host\" must be a string, got number"},
        {"{not json", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        m_prefs->setText(ConfigService::kConfigKey, row.stored);
        const auto outcome = waitForOutcome(service().load());
        ASSERT_TRUE(outcome.failedWith<ConfigDecodeError>());
        // For text that is not JSON the parser's own wording follows, so the row with a null
        // message compares only the beginning.
        if (row.message)
            EXPECT_EQ(outcome.errorText(), row.message);
        else
            EXPECT_TRUE(outcome.errorText().startsWith("Stored configuration is not valid JSON"));
        // The stored text is left as it was.
        EXPECT_EQ(stored(ConfigService::kConfigKey), QString(row.stored));
    }
}

TEST_F(ConfigServiceTest, SaveKeepsTheTokenOutOfThePreferences) {
    m_prefs->setText(ConfigService::kLegacyTokenKey, "fake-older-token");
    m_prefs->setText(ConfigService::kOlderTokenKey, "fake-older-token");
    const AppConfig config = AppConfig{}.copyWith({.adminToken = "fake-token", .dataDir = "/d"});
    ASSERT_FALSE(waitForOutcome(service().save(config)).error);
    EXPECT_EQ(m_secure->token(), "fake-token");
    // The saved text equals toJson, and the next check shows that this form holds no token; the
    // secure store alone receives it.
    EXPECT_EQ(stored(ConfigService::kConfigKey), QString::fromStdString(config.toJson().dump()));
    EXPECT_FALSE(stored(ConfigService::kConfigKey)->contains("fake-token"));
    EXPECT_EQ(stored(ConfigService::kLegacyTokenKey), std::nullopt);
    EXPECT_EQ(stored(ConfigService::kOlderTokenKey), std::nullopt);

    // An empty token leaves the secure store alone; an unavailable one is skipped.
    ASSERT_FALSE(waitForOutcome(service().save(config.copyWith({.adminToken = QString()}))).error);
    EXPECT_EQ(m_secure->token(), "fake-token");
    m_secure->available = false;
    ASSERT_FALSE(waitForOutcome(service().save(config.copyWith({.port = 1}))).error);
    // The comma belongs to the match: the default port 18081 also begins with 1 and would pass
    // without it.
    EXPECT_TRUE(stored(ConfigService::kConfigKey)->contains(R"("port":1,)"));
}

TEST_F(ConfigServiceTest, ClearAdminTokenRemovesItEverywhereButNeedsTheSecureStore) {
    ASSERT_FALSE(
        waitForOutcome(service().save(AppConfig{}.copyWith({.adminToken = "fake-token"}))).error);
    const auto json = stored(ConfigService::kConfigKey);
    m_prefs->setText(ConfigService::kOlderTokenKey, "fake-older-token");

    // When the secure store fails, the older clear-text copy must remain, so a failed clear does
    // not leave the token half removed.
    m_secure->available = false;
    EXPECT_TRUE(waitForOutcome(service().clearAdminToken()).failedWith<SecureStoreError>());
    EXPECT_EQ(stored(ConfigService::kOlderTokenKey), "fake-older-token");

    m_secure->available = true;
    ASSERT_FALSE(waitForOutcome(service().clearAdminToken()).error);
    EXPECT_EQ(m_secure->token(), std::nullopt);
    EXPECT_EQ(stored(ConfigService::kOlderTokenKey), std::nullopt);
    EXPECT_EQ(stored(ConfigService::kConfigKey), json);
}

TEST_F(ConfigServiceTest, APreferencesStoreThatFailsFailsEveryOperation) {
    auto broken = std::make_shared<BrokenPreferencesStore>();
    EXPECT_TRUE(waitForOutcome(service(broken).load()).failedWith<PreferencesError>());
    EXPECT_TRUE(waitForOutcome(service(broken).save(AppConfig{})).failedWith<PreferencesError>());
    EXPECT_TRUE(waitForOutcome(service(broken).clearAdminToken()).failedWith<PreferencesError>());

    // Real files: a directory where the settings file should be cannot be
    // opened; a settings file below a regular file cannot be written.
    QDir().mkpath(root("dir.ini"));
    auto unopenable = prefsAt(root("dir.ini"));
    EXPECT_TRUE(waitForOutcome(service(unopenable).load()).failedWith<PreferencesError>());
    // An ordinary file where a directory is needed, so the settings file below it can be neither
    // created nor written.
    writeFile(root("blocker"), "");
    auto unwritable = prefsAt(root("blocker/settings.ini"));
    const auto saved = waitForOutcome(service(unwritable).save(AppConfig{}));
    EXPECT_TRUE(saved.failedWith<PreferencesError>());
    EXPECT_EQ(saved.errorText(), "Could not write preferences at " + root("blocker/settings.ini") +
                                     ": the file cannot be accessed");
}

TEST_F(ConfigServiceTest, AShippedExecutableMeansTheInstalledDataDirectory) {
    // The sibling executable is what switches the defaults: no manager path, and the data
    // directory under home instead of manager/data. The token file there is then read as well.
    writeFile(root("app/bin/quorvane-lite"), "");
    writeFile(installedData() + "/admin-token", "fake-installed-token");
    const AppConfig config = load();
    EXPECT_EQ(config.managerPath, "");
    EXPECT_EQ(config.dataDir, installedData());
    EXPECT_EQ(config.adminToken, "fake-installed-token");

    // Configured values are never replaced.
    m_prefs->setText(ConfigService::kConfigKey, kStoredJson);
    const AppConfig stored = load();
    EXPECT_EQ(stored.managerPath, "/srv/m");
    EXPECT_EQ(stored.dataDir, "/srv/d");
}

// Adds the candidates from lowest to highest priority and leaves the earlier ones in place, so a
// new result shows that the later one wins, not that the others are missing.
TEST_F(ConfigServiceTest, DefaultManagerPathSearchOrder) {
    // The current directory's own manager checkout, taken as joined.
    writeFile(root("cwd/manager/dist/index.js"), "");
    EXPECT_EQ(load().managerPath, root("cwd/manager"));

    // Beside an ancestor of the executable's directory, before the current directory.
    writeFile(root("manager/dist/index.js"), "");
    EXPECT_EQ(load().managerPath, root("manager"));
    EXPECT_EQ(load().dataDir, root("manager/data"));

    // The environment first: an unbuilt checkout is passed over, the next variable used.
    writeFile(root("env-m/dist/index.js"), "");
    QDir().mkpath(root("unbuilt"));
    m_env.set("QUORVANE_MANAGER", root("unbuilt"));
    // The trailing /./ must disappear from the result, so the path is expected to be normalised.
    m_env.set("QUORVAINLITE_MANAGER", root("env-m/./"));
    EXPECT_EQ(load().managerPath, root("env-m"));
    m_env.set("QUORVANE_MANAGER", root("env-m"));
    m_env.set("QUORVAINLITE_MANAGER", root("unbuilt"));
    EXPECT_EQ(load().managerPath, root("env-m"));
}

TEST(SettingsPreferencesStore, KeepsTextExactly) {
    QTemporaryDir dir;
    SettingsPreferencesStore store(dir.path() + "/sub/settings.ini");
    // Holds characters with a meaning of their own in INI files, such as comma, semicolon, equals
    // sign, quotes and backslash, besides a non-ASCII letter.
    const QString text = QString::fromUtf8(R"({"host":"a, b","x":"ü=;#\"q\\n"})");
    store.setText("quorvane_lite_app_config", text);
    // Reads through a second store object on the same path, so the text cannot be held in the
    // first object alone.
    EXPECT_EQ(SettingsPreferencesStore(dir.path() + "/sub/settings.ini")
                  .getText("quorvane_lite_app_config"),
              text);
    store.remove("quorvane_lite_app_config");
    EXPECT_EQ(store.getText("quorvane_lite_app_config"), std::nullopt);

    // A hand edit that the INI reader turns into a list is reported, not misread.
    QFile file(dir.path() + "/sub/settings.ini");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The comma stands outside the quotes, so the INI reader splits the value in two and drops the
    // quotes; the original text could not be rebuilt with certainty.
    file.write("[General]\nquorvane_lite_app_config={\"host\": \"a\", \"port\": 1}\n");
    file.close();
    // Uses the store made before the edit, so it has to take in the changed file.
    EXPECT_THROW(store.getText("quorvane_lite_app_config"), PreferencesError);
}

} // namespace
