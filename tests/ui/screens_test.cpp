/*
 * Puts the home shell, the app widget and the MCP page on a provider graph whose inputs the tests
 * control: stores in memory, a local HTTP server and a health value held in the fixture. A typical
 * case changes one input, invalidates the provider that reads it and waits for the widget to show
 * the result, since results arrive through the event loop. The input has to change before the
 * invalidation, and stored configuration before the widget is created. Widgets keep a reference to
 * the graph, so they are built after it and destroyed before it. The navigation and health rules
 * are checked first as plain values, without a graph.
 */
#include "providers/app_providers.h"
#include "providers/notification_watcher_provider.h"
#include "providers/theme_mode.h"
#include "quorvane_lite_app.h"
#include "screens/home_screen.h"
#include "screens/mcp_screen.h"
#include "screens/tasks_screen.h"
#include "services/notification_service.h"
#include "widgets/common_widgets.h"

#include "support/fake_notification_server.h"
#include "support/fake_settings_portal.h"
#include "support/fake_stores.h"
#include "support/http_test_server.h"
#include "support/wait.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace quorvane;
using quorvane::test::FakeSecureStore;
using quorvane::test::FakeSettingsPortal;
using quorvane::test::HttpTestServer;
using quorvane::test::MemoryPreferencesStore;
using quorvane::test::PrivateBus;
using quorvane::test::waitUntil;

namespace {

// HomeNavigation is a plain value of a page index and an optional task id. Opening a task jumps to
// page 1; after that the id survives selecting page 1 again but not a detour: pages 1, 2, 1 end
// with no task.
TEST(HomeNavigationTest, Transitions) {
    HomeNavigation nav;
    EXPECT_EQ(nav.pageKey(), "page_0");
    nav.openTask(QStringLiteral("claude:abc"));
    EXPECT_EQ(nav.pageIndex, 1);
    EXPECT_EQ(nav.taskId, "claude:abc");
    nav.selectPage(1); // Tasks again while a task is open keeps it
    EXPECT_EQ(nav.taskId, "claude:abc");
    nav.selectPage(2); // leaving forgets it
    nav.selectPage(1);
    EXPECT_FALSE(nav.taskId);
    // Page 1 is already selected here, so this shows that choosing or clearing a task leaves the
    // index where it is.
    nav.selectTask(QStringLiteral("x"));
    EXPECT_EQ(nav.pageIndex, 1);
    nav.clearTask();
    EXPECT_FALSE(nav.taskId);
    EXPECT_EQ(nav.pageIndex, 1);
}

// A health reply outranks the supervisor's state: "degraded" is unhealthy even while running, and
// "ok" is healthy even after an error. The state decides when there is no reply, and then running
// is the one value that counts as healthy.
TEST(HomeNavigationTest, BackendHealthyFlag) {
    const HealthStatus ok{QStringLiteral("ok")}, degraded{QStringLiteral("degraded")};
    EXPECT_FALSE(backendHealthy(degraded, BackendState::running));
    EXPECT_TRUE(backendHealthy(ok, BackendState::error));
    EXPECT_TRUE(backendHealthy(std::nullopt, BackendState::running));
    for (BackendState s : {BackendState::stopped, BackendState::starting, BackendState::error})
        EXPECT_FALSE(backendHealthy(std::nullopt, s));
}

// A graph with the configuration in memory, the backend ready, the client
// pointed at a local test server and health replies set by the test.
class ScreenTest : public ::testing::Test {
protected:
    // The override lambdas capture the fixture and look at its members when a provider is
    // computed, not when it is registered. A test body can therefore still change prefs, secure or
    // health before it creates a widget.
    void SetUp() override {
        graph = std::make_unique<state::Container>();
        graph->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure,
                                                   AppPaths(tmp.path() + "/app/quorvane-lite-app"));
        });
        // Completes at once with true, so no case has to start a backend process.
        graph->overrideWith(backendReadyProvider,
                            [](state::Ref) -> QCoro::Task<bool> { co_return true; });
        // Requests go to the test server's own address rather than to the configured host and
        // port, so nothing needs to listen on the 18099 stored below.
        graph->overrideWith(apiServiceProvider, [this](state::Ref) {
            return std::shared_ptr<const ApiService>(
                std::make_shared<ApiService>(server.baseUrl(), QString()));
        });
        // The value is read when the provider is computed. Assigning health has no effect on the
        // widgets until healthProvider is invalidated.
        graph->overrideWith(healthProvider,
                            [this](state::Ref) -> QCoro::Task<std::optional<HealthStatus>> {
                                // Counts computations of the provider, not HTTP requests; none is
                                // sent for health here.
                                ++healthFetches;
                                co_return health;
                            });
        // Hands out the fixture's own instance, so a test can ask the very object the graph uses
        // whether it was initialized.
        graph->overrideWith(notificationServiceProvider,
                            [this](state::Ref) { return notifications; });
        // The theme mode and the configuration share one store under different keys, so a case can
        // seed either through prefs.
        graph->overrideWith(themeModeProvider, [this](state::Ref) {
            return std::make_unique<ThemeModeNotifier>(prefs);
        });
        prefs->entries[ConfigService::kConfigKey] = R"({"host":"127.0.0.1","port":18099})";
    }
    // The widgets go first because they refer to the graph. Remaining events are then run while
    // the server and stores that the overrides use still exist.
    void TearDown() override {
        app.reset();
        home.reset();
        graph.reset();
        test::drainEvents();
    }

    QTemporaryDir tmp;
    HttpTestServer server;
    std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
    // Empty means that no health reply is known, which is different from an unhealthy one: the
    // supervisor's state then decides.
    std::optional<HealthStatus> health;
    int healthFetches = 0;
    std::shared_ptr<NotificationService> notifications =
        NotificationService::create(QDBusConnection::sessionBus(), std::chrono::milliseconds(500));
    // Members are destroyed in reverse order, so even without TearDown the widgets would go before
    // the graph, and the graph before the stores and server above it.
    std::unique_ptr<state::Container> graph;
    std::unique_ptr<HomeScreen> home;
    std::unique_ptr<QuorvaneLiteApp> app;
};

// A page that takes input and can navigate from inside its own click handler.
class InputTestPage : public QWidget, public InputPage {
public:
    // The constructor's input goes through setInput too, so the counter starts at 1. Tests compare
    // it with an earlier reading instead of expecting an absolute number.
    explicit InputTestPage(const PageInput& input) : m_button(new QPushButton(this)) {
        setInput(input);
        QObject::connect(m_button, &QPushButton::clicked, this, [this] {
            // The shell may swap this page out during the call. Touching m_button afterwards is
            // what makes an immediate delete show up, since the button is a child of the page.
            m_input.openTask(QStringLiteral("claude:from-click"));
            // Still inside the handler: the page must not be gone yet.
            m_button->setText(QStringLiteral("clicked"));
        });
    }
    // Counts each delivery, even of an equal input, so a test can tell a rebuild that passed
    // nothing on from one that repeated the same value.
    void setInput(const PageInput& input) override {
        m_input = input;
        ++inputs;
    }
    std::optional<QString> taskId() const { return m_input.taskId; }
    QPushButton* button() const { return m_button; }
    int inputs = 0;

private:
    QPushButton* m_button;
    PageInput m_input;
};

TEST_F(ScreenTest, ShellShowsTitleCrumbChipAndBaseUrl) {
    // Holds back the token read for 50 ms, so the configuration cannot be complete before the
    // loading view is checked.
    secure->readDelay = std::chrono::milliseconds(50);
    home = std::make_unique<HomeScreen>(*graph);
    EXPECT_EQ(home->view(), HomeScreen::View::loading);
    ASSERT_TRUE(waitUntil([&] { return home->view() == HomeScreen::View::shell; }));
    EXPECT_EQ(home->titleBar()->title(), "Dashboard");
    EXPECT_FALSE(home->titleBar()->crumb());
    EXPECT_EQ(home->baseUrlText(), "http://127.0.0.1:18099");
    // The notification client was started and the watcher is kept alive.
    EXPECT_TRUE(waitUntil([&] { return notifications->isInitialized(); }));
    // No health value, supervisor stopped: orange and still.
    EXPECT_FALSE(home->titleBar()->statusChip()->pulses());
    // rgba() packs alpha first, so the leading FF means opaque and F2954A is the colour itself.
    EXPECT_EQ(home->titleBar()->statusChip()->color().rgba(), 0xFFF2954Au);

    // The new value must be in place before the invalidation, because the recomputation reads it.
    // With "ok" the chip turns green and starts to pulse although the supervisor is still stopped.
    health = HealthStatus{QStringLiteral("ok")};
    graph->invalidate(healthProvider);
    ASSERT_TRUE(waitUntil([&] { return home->isBackendHealthy(); }));
    ASSERT_TRUE(waitUntil([&] { return home->titleBar()->statusChip()->pulses(); }));
    EXPECT_EQ(home->titleBar()->statusChip()->color().rgba(), 0xFF4CC38Au);

    // The task's detail fails: the crumb shows the id after its first colon.
    server.route("GET", "/api/v1/tasks/claude:abc", {500, R"({"error":"boom"})"});
    home->_openTask(QStringLiteral("claude:abc"));
    EXPECT_EQ(home->titleBar()->title(), "Tasks");
    EXPECT_EQ(home->titleBar()->crumb(), "abc");
    // Leaving page 1 drops the open task, so coming back shows the tasks page without a crumb.
    home->selectPage(2);
    EXPECT_FALSE(home->titleBar()->crumb());
    EXPECT_EQ(home->pageArea()->key(), "page_2");
    home->selectPage(1);
    EXPECT_FALSE(home->titleBar()->crumb());
    // No page factory is set in this case, so the shell builds its own page for index 1.
    EXPECT_NE(dynamic_cast<TasksScreen*>(home->pageArea()->page()), nullptr);
}

// Page identity is the point here. Comparing pointers tells a page that received new input from
// one that was rebuilt, which would lose whatever state the widget held.
TEST_F(ScreenTest, PagesTakeNewInputInPlaceAndMayNavigateFromTheirOwnHandlers) {
    home = std::make_unique<HomeScreen>(*graph);
    // Pages 0 and 1 are the ones this case visits, so the factory supplies just those two.
    home->setPageFactory([](int index, const PageInput& input) -> QWidget* {
        return index == 0 || index == 1 ? new InputTestPage(input) : nullptr;
    });
    home->resize(900, 600);
    home->show();
    ASSERT_TRUE(waitUntil([&] { return home->view() == HomeScreen::View::shell; }));
    home->selectPage(1);
    auto* tasks = dynamic_cast<InputTestPage*>(home->pageArea()->page());
    ASSERT_NE(tasks, nullptr);
    EXPECT_FALSE(tasks->taskId());

    // Selecting a task reaches the shown page itself; clearing it as well.
    home->selectTask(QStringLiteral("claude:a"));
    EXPECT_EQ(home->pageArea()->page(), tasks);
    EXPECT_EQ(tasks->taskId(), "claude:a");
    // Remembered so that the next check is about the rebuild alone and does not depend on how many
    // deliveries came before.
    const int inputs = tasks->inputs;
    graph->invalidate(healthProvider); // a rebuild that changes nothing a page takes
    test::drainEvents();
    EXPECT_EQ(tasks->inputs, inputs);
    home->_clearTask();
    EXPECT_EQ(home->pageArea()->page(), tasks);
    EXPECT_FALSE(tasks->taskId());

    // The dashboard opens a task from a click: the new page gets it, and the
    // dashboard outlives its own handler and goes afterwards.
    home->selectPage(0);
    // QPointer becomes null when its object is destroyed. That lets the test check first that the
    // page survives its own click and later that it really goes, without touching freed memory.
    QPointer<InputTestPage> dashboard = dynamic_cast<InputTestPage*>(home->pageArea()->page());
    ASSERT_TRUE(dashboard);
    // The handler has finished when mouseClick returns, but the deferred deletion has not been
    // handled yet, so the old page can still be inspected: alive, relabelled and hidden.
    QTest::mouseClick(dashboard->button(), Qt::LeftButton);
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->button()->text(), "clicked");
    EXPECT_TRUE(dashboard->isHidden());
    EXPECT_EQ(home->navigation().pageIndex, 1);
    auto* opened = dynamic_cast<InputTestPage*>(home->pageArea()->page());
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(opened, dashboard.data());
    EXPECT_EQ(opened->taskId(), "claude:from-click");
    EXPECT_EQ(home->titleBar()->crumb(), "from-click");
    // Back in the event loop, the retired page goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Naming the DeferredDelete type makes sendPostedEvents carry out such deletions even though
    // the test is not inside a running event loop.
    EXPECT_TRUE(dashboard.isNull());
}

// Each switch covers the change with a picture of the old look that fades out. A second switch
// during a fade must replace that picture, or they would pile up over the window.
TEST_F(ScreenTest, ThemeAndPageSwitchesLeaveNoPictureBehind) {
    app = std::make_unique<QuorvaneLiteApp>(*graph);
    app->show();
    ASSERT_TRUE(waitUntil([&] { return app->home()->view() == HomeScreen::View::shell; }));
    // findChildren searches the whole tree below the app, so pictures of the theme fade and of the
    // page area are counted together. Each successful cast adds 1.
    auto pictures = [&] {
        size_t n = 0;
        for (QWidget* child : app->findChildren<QWidget*>())
            n += dynamic_cast<FadingSnapshot*>(child) != nullptr;
        return n;
    };

    // Two theme switches within 200 ms: one picture at a time, none afterwards.
    auto& theme = graph->notifier(themeModeProvider);
    // With no stored preference the mode starts as dark, so light is a real change and causes a
    // fade.
    theme.setThemeMode(ThemeMode::light);
    test::drainEvents();
    EXPECT_EQ(app->brightness(), Brightness::light);
    EXPECT_EQ(pictures(), 1u);
    // 50 ms is well inside the 200 ms fade, so the first picture is still there when the second
    // switch comes. A count of 1 afterwards means it was replaced, not joined by another.
    QTest::qWait(50);
    theme.setThemeMode(ThemeMode::dark);
    test::drainEvents();
    EXPECT_EQ(app->brightness(), Brightness::dark);
    EXPECT_EQ(pictures(), 1u);
    // Longer than one whole fade, counted from the second switch.
    QTest::qWait(300);
    EXPECT_TRUE(waitUntil([&] { return pictures() == 0; }, 200)); // slack for a busy machine

    // The same for two page switches; the one picture is the page area's.
    app->home()->selectPage(2);
    EXPECT_TRUE(app->home()->pageArea()->isFading());
    // No events run between the two calls, so the second switch meets a fade that has barely
    // begun.
    app->home()->selectPage(3);
    EXPECT_EQ(pictures(), 1u);
    // One picture in total and none held by the theme fade leaves the page area as its owner.
    EXPECT_EQ(app->themeFade()->snapshot(), nullptr);
    QTest::qWait(300);
    EXPECT_TRUE(waitUntil([&] { return pictures() == 0; }, 3000)); // slack for a busy machine
    EXPECT_FALSE(app->home()->pageArea()->isFading());
}

// The same sequence runs against both kinds of portal, on a private bus so that the settings of
// the desktop running the tests cannot interfere.
TEST_F(ScreenTest, SystemModeFollowsTheDesktopPortalWhileRunning) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // Seeded before the theme notifier is first read. The later mode changes go through the
    // notifier instead, since the graph keeps it for both passes.
    prefs->entries[ThemeModeNotifier::kPreferenceKey] = "system";
    // Current portals answer ReadOne; older ones only Read, inside a second variant.
    for (const bool knowsReadOne : {true, false}) {
        SCOPED_TRACE(knowsReadOne ? "ReadOne" : "Read");
        // Dark first: the platform's own palette here is light, so reaching
        // dark proves the portal's answer arrived (and with it the app's
        // subscription to changes, which was sent before the read).
        FakeSettingsPortal portal(bus.connect(), 1, knowsReadOne);
        // The portal's values are 1 for dark and 2 for light. Registration is checked before the
        // app starts, so a portal that never came up is not mistaken for an app that ignores it.
        ASSERT_TRUE(portal.isRegistered());
        app = std::make_unique<QuorvaneLiteApp>(*graph, bus.connect());
        app->show();
        ASSERT_TRUE(waitUntil([&] { return app->brightness() == Brightness::dark; }));
        portal.setColorScheme(2);
        ASSERT_TRUE(waitUntil([&] { return app->brightness() == Brightness::light; }));
        // Back to dark, so that fixing the mode to dark next changes nothing visible. The portal's
        // later switch to light would then show at once if the app still followed it.
        portal.setColorScheme(1);
        ASSERT_TRUE(waitUntil([&] { return app->brightness() == Brightness::dark; }));
        // Outside "system" the desktop has no say.
        graph->notifier(themeModeProvider).setThemeMode(ThemeMode::dark);
        test::drainEvents();
        portal.setColorScheme(2);
        test::drainEvents();
        // There is no condition to wait for when nothing should happen, so a fixed pause gives the
        // change signal time to arrive.
        QTest::qWait(50);
        EXPECT_EQ(app->brightness(), Brightness::dark);
        // The graph outlives the loop, so the mode must return to "system" or the second pass
        // would start fixed to dark.
        graph->notifier(themeModeProvider).setThemeMode(ThemeMode::system);
        // The app is a fixture member and would otherwise outlive the portal and the bus it is
        // connected to.
        app.reset();
    }
}

TEST_F(ScreenTest, RefreshInvalidatesTheCellsForTheCurrentFilters) {
    home = std::make_unique<HomeScreen>(*graph);
    ASSERT_TRUE(waitUntil([&] { return home->view() == HomeScreen::View::shell; }));
    // Startup has already fetched health, so the refresh is measured against this count.
    const int before = healthFetches;
    home->_refreshAll();
    ASSERT_TRUE(waitUntil([&] { return healthFetches == before + 1; }));
}

TEST_F(ScreenTest, AFailedConfigurationShowsOnlyTheErrorWithoutRetry) {
    // Valid JSON of the wrong kind: it parses, then fails because an array is not an object. It
    // replaces the entry from SetUp before the graph first reads it.
    prefs->entries[ConfigService::kConfigKey] = "[1,2]";
    home = std::make_unique<HomeScreen>(*graph);
    ASSERT_TRUE(waitUntil([&] { return home->view() == HomeScreen::View::error; }));
    EXPECT_TRUE(home->errorView()->text().contains("not a JSON object"))
        << home->errorView()->text().toStdString();
    // isHidden looks at the button's own flag. isVisible would be false in any case, because home
    // is never shown here.
    EXPECT_TRUE(home->errorView()->retryButton()->isHidden());
}

// The command line is the command, one space, then the arguments joined by spaces. The space stays
// when a side is empty: "/opt/q" without arguments gives "/opt/q ", and arguments a and b without
// a command give " a b".
TEST_F(ScreenTest, McpPageCopiesTheCommandLineAndTheJsonExactly) {
    struct Row {
        const char* name;
        const char* reply;
        const char* commandLine;
        const char* json;
    };
    const std::vector<Row> rows = {
        {"command and args",
         R"({"transport":"stdio","command":"/opt/q","args":["mcp","-v"],"configJson":"{\n  \"a\": 1\n}"})",
         "/opt/q mcp -v", "{\n  \"a\": 1\n}"},
        {"no args", R"({"command":"/opt/q","args":[]})", "/opt/q ", ""},
        {"no command", R"({"args":["a","b"],"configJson":""})", " a b", ""},
    };
    QWidget window;
    window.resize(900, 700);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.route("GET", "/api/v1/mcp/config", {200, row.reply});
        // The graph keeps the previous row's reply, so without this a new page could start from
        // old data. The route has to be replaced first.
        graph->invalidate(mcpConfigProvider);
        auto* page = new McpScreen(*graph, &window);
        window.show();
        ASSERT_TRUE(
            waitUntil([&] { return page->commandLine() == QString::fromUtf8(row.commandLine); }));
        // A known text makes a copy that did nothing visible. The rows without JSON also show that
        // copying an empty text replaces the clipboard instead of leaving the command line there.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        page->_copy(page->commandLine());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(row.commandLine));
        page->_copy(page->configJson());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(row.json));
        EXPECT_EQ(transientMessageText(page), "Copied to clipboard");
        // The window owns the page and would keep it until the end of the test; deleting it here
        // gives the next row a window without old pages.
        delete page;
    }
    // The copy buttons are the panels' header actions.
    server.route("GET", "/api/v1/mcp/config", {200, R"({"command":"c","args":["x"]})"});
    graph->invalidate(mcpConfigProvider);
    // Declared after its parent window, so it is destroyed first and detaches itself. In the other
    // order the window would try to delete an object on the stack.
    McpScreen page(*graph, &window);
    ASSERT_TRUE(waitUntil([&] { return page.commandLine() == "c x"; }));
    const auto buttons = page.findChildren<QPushButton*>();
    QPushButton* copy = nullptr;
    // Takes the first button labelled "Copy"; the clipboard check below shows that it belongs to
    // the command line.
    for (QPushButton* b : buttons)
        if (b->text() == "Copy") {
            copy = b;
            break;
        }
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "c x");
}

TEST_F(ScreenTest, McpPageShowsAFailureWithRetry) {
    server.route("GET", "/api/v1/mcp/config", {500, R"({"error":"down"})"});
    McpScreen page(*graph);
    const auto error = [&] { return page.errorView(); };
    // Up to 12 s are allowed for the error to appear. If it does not, the output shows how many
    // requests the server had received.
    ASSERT_TRUE(waitUntil([&] { return !error()->text().isEmpty(); }, 12000))
        << server.requests().size();
    // The page itself is never shown, so this asks whether the error would be visible if it were.
    EXPECT_TRUE(error()->isVisibleTo(&page));
    EXPECT_TRUE(error()->text().startsWith("ApiException(500)"));
    server.route("GET", "/api/v1/mcp/config", {200, R"({"command":"c"})"});
    // The good reply is already in place, so the refetch can succeed. A command without arguments
    // keeps its trailing space.
    error()->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page.commandLine() == "c "; }));
}

// Walks through the combinations of a provider snapshot: loading without data shows progress
// alone, loading with earlier data shows that data plus progress, and a failure shows the error
// even though earlier data exists.
TEST_F(ScreenTest, McpPageChoosesItsViewFromTheSnapshotKind) {
    using View = McpScreen::View;
    // Long enough for the state during a fetch to be looked at after an event pass, before the
    // reply ends it.
    const std::chrono::milliseconds slow{800};
    const std::string json = "{\n\t\"a\":  [1,\n\t\t2]\n}";
    // dump() escapes the tabs and line breaks, so the text travels as a proper JSON string and
    // must come out of the page unchanged.
    const std::string reply = nlohmann::json{{"command", "first"}, {"configJson", json}}.dump();
    server.route("GET", "/api/v1/mcp/config", {200, reply, "application/json", slow});
    McpScreen page(*graph);
    page.resize(800, 600);
    page.show();
    EXPECT_EQ(page.view(), View::loading);
    ASSERT_TRUE(waitUntil([&] { return page.view() == View::data; }));
    EXPECT_FALSE(page.isRefreshing());
    // Tabs and runs of spaces are shown as they came.
    EXPECT_EQ(page.shownJson(), "{\n\t\"a\":  [1,\n\t\t2]\n}");

    // Refresh: progress over the content that stays.
    server.route("GET", "/api/v1/mcp/config",
                 {200, R"({"command":"second"})", "application/json", slow});
    graph->invalidate(mcpConfigProvider);
    // Lets the page notice the invalidation and start its fetch; the delayed reply is still far
    // off, so the old content is what shows.
    test::drainEvents();
    EXPECT_EQ(page.view(), View::data);
    EXPECT_TRUE(page.isRefreshing());
    EXPECT_EQ(page.commandLine(), "first ");
    ASSERT_TRUE(waitUntil([&] { return !page.isRefreshing(); }));
    EXPECT_EQ(page.commandLine(), "second ");

    // A failure after data shows the error with its Retry, not the old data.
    server.route("GET", "/api/v1/mcp/config", {500, R"({"error":"down"})"});
    graph->invalidate(mcpConfigProvider);
    ASSERT_TRUE(waitUntil([&] { return page.view() == View::error; }));
    EXPECT_TRUE(page.errorView()->text().startsWith("ApiException(500)"));
    ASSERT_FALSE(page.errorView()->retryButton()->isHidden());

    // Retry: progress while the previous content stays, then the new data.
    server.route("GET", "/api/v1/mcp/config",
                 {200, R"({"command":"third"})", "application/json", slow});
    page.errorView()->retryButton()->click();
    test::drainEvents();
    EXPECT_EQ(page.view(), View::data);
    EXPECT_TRUE(page.isRefreshing());
    // Both conditions are needed, since the content and the progress display are separate things
    // to settle.
    ASSERT_TRUE(waitUntil([&] { return page.commandLine() == "third " && !page.isRefreshing(); }));
    // The third reply has no configJson, so the panel must be empty rather than still show the
    // text of the first reply.
    EXPECT_EQ(page.shownJson(), "");
}

} // namespace
