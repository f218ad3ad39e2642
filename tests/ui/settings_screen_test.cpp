/*
 * Opens the settings page on a provider graph with stores in memory and a local server for the
 * backend's settings, then checks the form, the requests sent and what was stored. Most cases put
 * a configuration in the store, open the page and wait for the backend's values, then edit fields,
 * click a button and wait for the transient message that reports the outcome. Stored values and
 * replaced replies must be in place before the page asks for them. One case uses the real settings
 * file and keyring instead, to prove that values survive a new graph.
 */
#include "providers/app_providers.h"
#include "providers/theme_mode.h"
#include "screens/settings_screen.h"
#include "screens/settings_widgets.h"
#include "services/settings_actions.h"
#include "widgets/common_widgets.h"

#include "support/fake_stores.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/wait.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace quorvane;
using quorvane::test::FakeSecureStore;
using quorvane::test::HttpTestServer;
using quorvane::test::MemoryPreferencesStore;
using quorvane::test::ScopedEnv;
using quorvane::test::waitUntil;

namespace {

// Three entries matter to the tests: WARP is absent, so the page has to fill in defaults; WINDSURF
// has "yaml", which the format box does not offer; and AIDER has "plaintext", which the form shows
// as "log".
const char* const kCollectorsReply =
    R"({"CURSOR":{"filePattern":"*.jsonl","format":"jsonl"},)"
    R"("CLAUDE_CODE":{"filePattern":"*.jsonl","format":"jsonl"},)"
    R"("WINDSURF":{"filePattern":"*.log","format":"yaml"},)"
    R"("CLINE":{"filePattern":"ui_messages.json","format":"jsonl"},)"
    R"("AIDER":{"filePattern":".aider.chat.history.md","format":"plaintext"},)"
    R"("CONTINUE":{"filePattern":"*.jsonl","format":"jsonl"},)"
    R"("GITHUB_COPILOT":{"filePattern":"*.json","format":"jsonl"}})";

// The page over a graph whose configuration store is given by the test, whose
// backend is ready and whose client talks to a local test server.
class SettingsScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The environment is changed before any configuration service exists, so paths derived
        // from the home directory fall inside the temporary directory.
        env.set("HOME", tmp.path() + "/home");
        for (const char* name : {"XDG_DATA_HOME", "QUORVANE_DATA_DIR", "QUORVANE_DB_PATH"})
            env.unset(name);
        server.route("GET", "/api/v1/collectors/config", {200, kCollectorsReply});
        server.route("PUT", "/api/v1/collectors/config", {200, "{}"});
        server.route("GET", "/api/v1/settings/budget", {200, R"({"budgetUsd":25})"});
        server.route("PUT", "/api/v1/settings/budget", {200, "{}"});
        // The raw strings need the delimiter x because the Windsurf note contains a closing
        // parenthesis followed by a quote, which would end a plain raw string early.
        server.route("GET", "/api/v1/collectors",
                     {200, R"x({"running":true,"collectors":["CURSOR","CLAUDE_CODE"],"tools":[)x"
                           R"x({"key":"CURSOR","name":"Cursor","state":"watching","note":null},)x"
                           R"x({"key":"WINDSURF","name":"Windsurf","state":"hooks only",)x"
                           R"x("note":"hooks only (its transcripts are encrypted)"}]})x"});
        server.route("GET", "/api/v1/agents",
                     {200, R"([{"id":"a1","name":"x"},{"id":"a2","name":"y"}])"});
        // Nothing listens on this port, and auto-start is off below, so the supervisor stays
        // stopped. The API client is not affected, as it uses the test server's address.
        stored.port = HttpTestServer::unusedPort();
        stored.autoStartBackend = false;
        // The reset case deletes a database under this directory, so it must lie inside the
        // temporary one.
        stored.dataDir = tmp.path() + "/data";
        stored.managerPath = tmp.path() + "/manager";
        stored.claudeWatchPaths = "/logs/claude";
        // The graph has not read the configuration yet, so a test can still call store() or fill
        // secure. Without store() the page sees the default configuration, not the values in
        // stored.
        makeGraph(prefs, secure);
    }
    // The page inside the window refers to the graph and has to go first. Leftover events then run
    // while the server and stores still exist.
    void TearDown() override {
        window.reset();
        graph.reset();
        test::drainEvents();
    }

    // Can be called again within a test to start over with other stores. The window is dropped
    // first because its page refers to the graph that is about to be replaced.
    void makeGraph(std::shared_ptr<PreferencesStore> preferences,
                   std::shared_ptr<SecureStore> secureStore) {
        window.reset();
        graph = std::make_unique<state::Container>();
        // The stores are captured by value, so the graph shares their ownership and they live as
        // long as it needs them, even when the caller passed temporaries.
        graph->overrideWith(configServiceProvider, [this, preferences, secureStore](state::Ref) {
            return std::make_shared<ConfigService>(preferences, secureStore,
                                                   AppPaths(tmp.path() + "/app/quorvane-lite-app"));
        });
        graph->overrideWith(backendReadyProvider,
                            [](state::Ref) -> QCoro::Task<bool> { co_return true; });
        // The address is fixed to the test server, so saving another port in the form does not
        // redirect the page's own requests.
        graph->overrideWith(apiServiceProvider, [this](state::Ref) {
            return std::shared_ptr<const ApiService>(
                std::make_shared<ApiService>(server.baseUrl(), QString()));
        });
        // The theme has a store of its own in memory, also when the configuration goes to real
        // stores.
        graph->overrideWith(themeModeProvider, [this](state::Ref) {
            return std::make_unique<ThemeModeNotifier>(themePrefs);
        });
    }
    // Bypasses the service and writes the entry it will read. Tests that need a token add it to
    // secure separately.
    void store(const AppConfig& config) {
        prefs->entries[ConfigService::kConfigKey] = QString::fromStdString(config.toJson().dump());
    }
    // A fresh page in a window, once its form is filled and the backend's
    // settings are in.
    SettingsScreen* openPage() {
        // Replacing the window destroys the previous page, so a pointer from an earlier call must
        // not be used afterwards.
        window = std::make_unique<QWidget>();
        window->resize(900, 800);
        auto* page = new SettingsScreen(*graph, window.get());
        page->resize(900, 800);
        window->show();
        // Waits for both parts that come from the backend. A case in which one of them fails has
        // to build its page by hand, or this would run into the timeout.
        EXPECT_TRUE(waitUntil([&] { return page->collectorsLoaded() && page->budgetLoaded(); }));
        return page;
    }
    // Looks in the window rather than the page, and gives no value while no message is shown.
    std::optional<QString> message() { return transientMessageText(window.get()); }
    // Counts exact matches of method and path; each match adds 1.
    int requestsTo(const std::string& method, const std::string& path) {
        int n = 0;
        for (const auto& request : server.requests())
            n += request.method == method && request.path == path;
        return n;
    }
    // Searches from the newest request back, so a test that saves twice gets the later body. JSON
    // null is returned when there was no such request.
    nlohmann::ordered_json lastBody(const std::string& method, const std::string& path) {
        const auto requests = server.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->method == method && it->path == path)
                return nlohmann::ordered_json::parse(it->body);
        return nullptr;
    }
    // Falls back to a default configuration while loading and after a failure. Wait for a message
    // or for data first, or the checks compare against defaults.
    AppConfig config() {
        return graph->read(appConfigProvider).valueOrNone().value_or(AppConfig());
    }

    QTemporaryDir tmp;
    ScopedEnv env;
    HttpTestServer server;
    AppConfig stored;
    std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<MemoryPreferencesStore> themePrefs = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
    // The window is declared after the graph and therefore destroyed before it, as the page inside
    // requires.
    std::unique_ptr<state::Container> graph;
    std::unique_ptr<QWidget> window;
};

// The form has several sources: host, port and paths come from the configuration, the token from
// the secure store, and the budget and collector settings from the server.
TEST_F(SettingsScreenTest, FillsTheFormFromTheConfigurationAndTheBackend) {
    store(stored);
    secure->entries[ConfigService::kSecureTokenKey] = "tok-secret";
    SettingsScreen* page = openPage();
    ASSERT_TRUE(page->showsForm());
    EXPECT_EQ(page->hostField()->text(), "127.0.0.1");
    EXPECT_EQ(page->portField()->text(), QString::number(stored.port));
    EXPECT_EQ(page->dataDirField()->text(), stored.dataDir);
    EXPECT_EQ(page->managerField()->text(), stored.managerPath);
    EXPECT_FALSE(page->autoStartSwitch()->isOn());
    EXPECT_FALSE(page->tlsSwitch()->isOn());
    // The form's boxes go by lower-case tool keys, such as "claude", while the backend's replies
    // use names such as CLAUDE_CODE.
    EXPECT_EQ(page->collectorBox("claude")->paths()->text(), "/logs/claude");
    // The budget is shown with two decimals, so the reply's 25 becomes "25.00".
    EXPECT_EQ(page->budgetField()->text(), "25.00");

    // The token is hidden until the eye shows it.
    QLineEdit* token = page->tokenField()->edit();
    EXPECT_EQ(token->text(), "tok-secret");
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    page->eyeButton()->click();
    EXPECT_EQ(token->echoMode(), QLineEdit::Normal);
    page->eyeButton()->click();
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);

    // Collector settings: a tool the backend did not report gets the
    // defaults; a format we do not offer is shown and kept.
    EXPECT_EQ(page->collectorBox("warp")->pattern()->text(), "*.jsonl");
    EXPECT_EQ(page->collectorBox("warp")->formatBox()->currentText(), "jsonl");
    // "log" is the form's label for the backend's "plaintext". The label is checked here; the save
    // case checks the way back.
    EXPECT_EQ(page->collectorBox("aider")->formatBox()->currentText(), "log");
    EXPECT_EQ(page->collectorBox("windsurf")->formatBox()->currentText(), "yaml");
    EXPECT_EQ(page->formats().at("windsurf"), "yaml");
    // The pattern can be edited because the collector settings arrived; the next case shows the
    // opposite.
    EXPECT_TRUE(page->collectorBox("cline")->pattern()->isEnabled());

    // openPage waits for the collector settings and the budget, not for the agents or the
    // collectors' status, so these texts get waits of their own.
    ASSERT_TRUE(waitUntil([&] { return !page->agentsText().isEmpty(); }));
    EXPECT_EQ(page->agentsText(), "Registered agents: 2");
    // The first line lists the running collectors. A tool adds a line when it has a note: Cursor's
    // is null and adds none, while Windsurf's follows its display name.
    ASSERT_TRUE(waitUntil([&] { return !page->collectorsText().isEmpty(); }));
    // A tool read in an unusual way says how, instead of showing an error.
    EXPECT_EQ(page->collectorsText(), "Collectors: running (CURSOR, CLAUDE_CODE)\n"
                                      "Windsurf: hooks only (its transcripts are encrypted)");
    EXPECT_EQ(page->backendStateText(), "Backend state: stopped");

    // The theme selector follows and sets the theme mode.
    EXPECT_TRUE(page->themeSelector()->segment(ThemeMode::dark)->isChecked());
    // One click has two effects, a new mode in the graph and a stored preference, and both are
    // visible without waiting.
    page->themeSelector()->segment(ThemeMode::light)->click();
    EXPECT_EQ(graph->read(themeModeProvider), ThemeMode::light);
    EXPECT_EQ(themePrefs->entries[ThemeModeNotifier::kPreferenceKey], "light");
}

TEST_F(SettingsScreenTest, CollectorSettingsThatNeverLoadedCannotBeEditedNorOverwritten) {
    server.route("GET", "/api/v1/collectors/config", {500, R"({"error":"down"})"});
    store(stored);
    // Built by hand because openPage waits for collectorsLoaded, which stays false here.
    window = std::make_unique<QWidget>();
    auto* page = new SettingsScreen(*graph, window.get());
    window->show();
    ASSERT_TRUE(waitUntil([&] { return page->budgetLoaded(); }));
    ASSERT_TRUE(waitUntil([&] { return requestsTo("GET", "/api/v1/collectors/config") == 1; }));
    // The server has seen the request by now, but the page may not have handled the failed reply
    // yet.
    test::drainEvents();
    EXPECT_FALSE(page->collectorsLoaded());
    EXPECT_FALSE(page->collectorBox("cline")->pattern()->isEnabled());
    EXPECT_FALSE(page->collectorBox("cline")->formatBox()->isEnabled());

    // Saving is still possible and ends with a message of its own. The collector settings must not
    // be sent, because the form holds defaults that would overwrite whatever the backend has.
    page->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return message().has_value(); }));
    EXPECT_EQ(*message(), settings_text::savedCollectorsNotLoaded);
    EXPECT_EQ(requestsTo("PUT", "/api/v1/collectors/config"), 0);
}

// Each edit aims at one rule for turning form text into stored or sent values; the checks after
// the save take them up one by one.
TEST_F(SettingsScreenTest, SaveSendsWhatTheFormHolds) {
    store(stored);
    secure->entries[ConfigService::kSecureTokenKey] = "tok-kept";
    SettingsScreen* page = openPage();
    // The trailing space is dropped, so this is stored as the number 8080.
    page->portField()->setText("8080 ");
    page->tokenField()->setText("   "); // an emptied token field keeps the token
    // An empty pattern is a value in its own right: it is sent as "" and not replaced by the
    // default "*.jsonl".
    page->collectorBox("aider")->pattern()->setText("");
    QComboBox* cline = page->collectorBox("cline")->formatBox();
    // QComboBox emits activated for a user's choice, not for setCurrentIndex, so the signal is
    // sent by hand on the next line.
    cline->setCurrentIndex(1);
    Q_EMIT cline->activated(1); // the user picks "log"
    page->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::saved; }));

    EXPECT_EQ(config().port, 8080);
    EXPECT_EQ(config().adminToken, "tok-kept");
    EXPECT_FALSE(config().useTls);
    const auto body = lastBody("PUT", "/api/v1/collectors/config");
    // The label "log" at index 1 goes out as "plaintext".
    EXPECT_EQ(body["CLINE"]["format"], "plaintext");
    EXPECT_EQ(body["AIDER"]["filePattern"], "");
    EXPECT_EQ(body["AIDER"]["format"], "plaintext");
    // A format the box does not offer is sent back as it came, so saving other fields does not
    // change it.
    EXPECT_EQ(body["WINDSURF"]["format"], "yaml");
    // WARP was not in the backend's reply, yet the save includes it with the defaults that the
    // form showed.
    EXPECT_EQ(body["WARP"]["filePattern"], "*.jsonl");

    // A port out of range is refused at the field.
    page->portField()->setText("70000");
    // 70000 is above 65535, the highest port. The message differs from the one for the earlier
    // save, so the wait cannot end on the old one, and the stored 8080 must stay.
    page->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::portInvalid; }));
    EXPECT_EQ(config().port, 8080);
}

// The save has to finish by itself once started. If it relied on the page after its first
// suspension, deleting the page would lose part of the data or touch freed memory.
TEST_F(SettingsScreenTest, LeavingThePageDuringSaveStillSavesEverything) {
    store(stored);
    server.route("PUT", "/api/v1/collectors/config",
                 {200, "{}", "application/json", std::chrono::milliseconds(300)});
    SettingsScreen* page = openPage();
    page->managerField()->setText("/elsewhere");
    page->saveButton()->click();
    // The page goes straight after the click, before the event loop runs again, so the rest of the
    // save happens without it.
    delete page;
    // The request itself is the sign of progress here, since the page that would report the result
    // is gone.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("PUT", "/api/v1/collectors/config") == 1; }));
    test::drainEvents();
    EXPECT_EQ(config().managerPath, "/elsewhere");
    // Checks the stored text as well as the value in the graph, because the change must also
    // outlast this graph.
    EXPECT_TRUE(prefs->entries[ConfigService::kConfigKey].contains("/elsewhere"));
}

TEST_F(SettingsScreenTest, SaveRoundTripsEveryFieldThroughTheRealStores) {
    // GTEST_SKIP leaves the test at once, so outside that session no keyring entry is created.
    if (!qEnvironmentVariableIsSet("QUORVANE_TEST_SCRATCH"))
        GTEST_SKIP() << "needs the private keyring of scripts/lib/test-session";
    const QString settingsPath = tmp.path() + "/settings.ini";
    // The process id keeps test runs at the same time from sharing one keyring entry.
    const QString service =
        QStringLiteral("QuorvaneLiteSettingsTest-%1").arg(QCoreApplication::applicationPid());
    // Each call makes new store objects and a new graph. After the second call the values can come
    // from the file and the keyring alone, not from anything still held in memory.
    auto realStores = [&] {
        makeGraph(std::make_shared<SettingsPreferencesStore>(settingsPath),
                  std::make_shared<KeychainSecureStore>(service));
    };
    realStores();
    // Nothing was stored beforehand, so the form starts from the defaults, with TLS off and
    // auto-start on.
    SettingsScreen* page = openPage();
    // The surrounding spaces are dropped on saving; the check below expects "localhost".
    page->hostField()->setText(" localhost ");
    page->portField()->setText("18555");
    page->tokenField()->setText("tok-roundtrip");
    page->managerField()->setText(tmp.path() + "/m");
    page->dataDirField()->setText(tmp.path() + "/d");
    QTest::mouseClick(page->tlsSwitch(), Qt::LeftButton);
    QTest::mouseClick(page->autoStartSwitch(), Qt::LeftButton);
    ASSERT_TRUE(page->tlsSwitch()->isOn());
    ASSERT_FALSE(page->autoStartSwitch()->isOn()); // on by default
    // Each tool gets a path of its own, /w/1, /w/2 and so on, so two tools whose fields were mixed
    // up would be noticed. The check below walks the same list in the same order.
    int n = 0;
    for (const CollectorTool& tool : collectorTools())
        page->collectorBox(tool.key)->paths()->setText(QStringLiteral("/w/%1").arg(++n));
    page->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::saved; }));

    // The application's core again, from what was stored.
    realStores();
    // No page is open to request the configuration, so the read in this condition starts the
    // loading. config() would give defaults until data is there.
    ASSERT_TRUE(waitUntil([&] { return graph->read(appConfigProvider).isData(); }));
    const AppConfig back = config();
    EXPECT_EQ(back.host, "localhost");
    EXPECT_EQ(back.port, 18555);
    EXPECT_EQ(back.adminToken, "tok-roundtrip");
    EXPECT_TRUE(back.useTls);
    EXPECT_FALSE(back.autoStartBackend);
    EXPECT_EQ(back.managerPath, tmp.path() + "/m");
    EXPECT_EQ(back.dataDir, tmp.path() + "/d");
    n = 0;
    // watchPaths is a pointer to a member of AppConfig, so each tool names the field that holds
    // its own paths.
    for (const CollectorTool& tool : collectorTools())
        EXPECT_EQ(back.*tool.watchPaths, QStringLiteral("/w/%1").arg(++n));
    QFile settings(settingsPath);
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    // The token belongs in the keyring; the settings file is plain text and must not contain it.
    EXPECT_FALSE(settings.readAll().contains("tok-roundtrip"));
    KeychainSecureStore keyring(service);
    EXPECT_TRUE(waitUntil([&] { return graph->read(appConfigProvider).isData(); }));
    // The keyring entry would outlast the process, so it is removed at the end. The graph goes
    // first, and waitFor then runs the event loop until the removal is done.
    graph.reset();
    QCoro::waitFor(keyring.remove(ConfigService::kSecureTokenKey));
}

TEST_F(SettingsScreenTest, BudgetIsCheckedSavedAndShownOnTheNextVisit) {
    store(stored);
    SettingsScreen* page = openPage();
    page->budgetField()->setText("abc");
    page->budgetSaveButton()->click();
    // No waiting is needed: the text is checked within the click, before any request is made.
    EXPECT_EQ(message(), settings_text::budgetInvalid);
    EXPECT_EQ(requestsTo("PUT", "/api/v1/settings/budget"), 0);

    // Keeps the request open for a while, so the button's busy state belongs to a save that is
    // still running.
    server.route("PUT", "/api/v1/settings/budget",
                 {200, "{}", "application/json", std::chrono::milliseconds(200)});
    page->budgetField()->setText("12.5");
    page->budgetSaveButton()->click();
    EXPECT_FALSE(page->budgetSaveButton()->isEnabled());
    EXPECT_TRUE(page->budgetSaveButton()->isBusy());
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::budgetSaved; }));
    EXPECT_TRUE(page->budgetSaveButton()->isEnabled());
    // The amount is sent as a JSON number, not as the text from the field.
    EXPECT_EQ(lastBody("PUT", "/api/v1/settings/budget"),
              nlohmann::ordered_json::parse(R"({"budgetUsd":12.5})"));

    // A blank field is valid, unlike "abc", and means no budget: the body carries null and the
    // message says cleared.
    page->budgetField()->setText(" ");
    page->budgetSaveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::budgetCleared; }));
    EXPECT_EQ(lastBody("PUT", "/api/v1/settings/budget")["budgetUsd"], nullptr);

    // The server does not remember what was sent to it, so the reply for the next visit is set by
    // hand. 12.5 then appears as "12.50".
    server.route("GET", "/api/v1/settings/budget", {200, R"({"budgetUsd":12.5})"});
    page = openPage(); // a new visit
    EXPECT_EQ(page->budgetField()->text(), "12.50");
}

TEST_F(SettingsScreenTest, ClearTokenAndRestartAreDisabledWhileTheyRun) {
    store(stored);
    secure->entries[ConfigService::kSecureTokenKey] = "tok-a";
    SettingsScreen* page = openPage();
    // Slows down the removal so that the clearing is still in progress when the button is checked.
    secure->removeDelay = std::chrono::milliseconds(100);
    page->clearTokenButton()->click();
    EXPECT_FALSE(page->clearTokenButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::tokenCleared; }));
    EXPECT_TRUE(page->clearTokenButton()->isEnabled());
    EXPECT_EQ(page->tokenField()->text(), "");
    // Both the field and the configuration in use must lose the token, not just the stored secret.
    EXPECT_EQ(config().adminToken, "");

    // Nothing answers and auto-start is off.
    page->restartButton()->click();
    // The restart finds nothing to stop on the unused port and may not start anything, so it ends
    // as stopped, with a message that names auto-start as the reason.
    EXPECT_FALSE(page->restartButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::stoppedAutoStartOff; }));
    EXPECT_TRUE(page->restartButton()->isEnabled());
    EXPECT_EQ(page->backendStateText(), "Backend state: stopped");
}

// The existence of the database file is the measure: two ways of declining must leave it in place,
// and confirming must remove it.
TEST_F(SettingsScreenTest, TheResetDialogAsksAndOnlyYesResets) {
    store(stored);
    const QString db = stored.dataDir + "/quorvane-lite.db";
    QDir().mkpath(stored.dataDir);
    {
        // An empty file is enough, since its existence is all that is checked. The block closes it
        // before the reset tries to delete it.
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    SettingsScreen* page = openPage();
    // Opens the dialog, lets the caller act on it and then runs the events that follow from the
    // answer. The dialog can be fetched right after the click because opening it does not block
    // the caller.
    const auto answer = [&](const std::function<void(ResetDialog*)>& how) {
        page->resetButton()->click();
        ResetDialog* dialog = page->resetDialog();
        EXPECT_NE(dialog, nullptr);
        // EXPECT_NE does not stop the test, so this guards the call when no dialog was opened.
        if (dialog)
            how(dialog);
        test::drainEvents();
    };
    answer([](ResetDialog* dialog) { dialog->cancelButton()->click(); });
    answer([](ResetDialog* dialog) { dialog->reject(); }); // Escape or closing it
    EXPECT_TRUE(QFileInfo::exists(db));
    EXPECT_TRUE(page->resetButton()->isEnabled());
    // Declining is silent: no message appears and the reset button stays usable.
    EXPECT_FALSE(message().has_value());

    QString question;
    bool busy = false;
    answer([&](ResetDialog* dialog) {
        // The text is copied while the dialog is open, because the dialog may be gone once the
        // events have run.
        question = dialog->question();
        dialog->resetButton()->click();
        // Looked at before the events run: a quick reset may already be over after them.
        busy = !page->resetButton()->isEnabled();
    });
    EXPECT_EQ(question, "This will delete all data. Continue?"); // auto-start is off
    EXPECT_TRUE(busy);
    // Allows up to 10 s for the reset to finish and prints the message actually shown if it does
    // not succeed.
    ASSERT_TRUE(waitUntil([&] { return message() == settings_text::resetDone; }, 10000))
        << message().value_or("").toStdString();
    EXPECT_FALSE(QFileInfo::exists(db));
    EXPECT_TRUE(page->resetButton()->isEnabled());
}

} // namespace
