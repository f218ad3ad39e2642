#include "providers/app_providers.h"
#include "providers/notification_watcher_provider.h"
#include "screens/home_screen.h"
#include "screens/mcp_screen.h"
#include "screens/tasks_screen.h"
#include "services/notification_service.h"
#include "widgets/common_widgets.h"

#include "support/fake_stores.h"
#include "support/http_test_server.h"
#include "support/wait.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::test::FakeSecureStore;
using quorvane::test::HttpTestServer;
using quorvane::test::MemoryPreferencesStore;
using quorvane::test::waitUntil;

namespace {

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
    nav.selectTask(QStringLiteral("x"));
    EXPECT_EQ(nav.pageIndex, 1);
    nav.clearTask();
    EXPECT_FALSE(nav.taskId);
    EXPECT_EQ(nav.pageIndex, 1);
}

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
    void SetUp() override {
        graph = std::make_unique<state::Container>();
        graph->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure,
                                                   AppPaths(tmp.path() + "/app/quorvane-lite-app"));
        });
        graph->overrideWith(backendReadyProvider,
                            [](state::Ref) -> QCoro::Task<bool> { co_return true; });
        graph->overrideWith(apiServiceProvider, [this](state::Ref) {
            return std::shared_ptr<const ApiService>(
                std::make_shared<ApiService>(server.baseUrl(), QString()));
        });
        graph->overrideWith(healthProvider,
                            [this](state::Ref) -> QCoro::Task<std::optional<HealthStatus>> {
                                ++healthFetches;
                                co_return health;
                            });
        graph->overrideWith(notificationServiceProvider,
                            [this](state::Ref) { return notifications; });
        prefs->entries[ConfigService::kConfigKey] = R"({"host":"127.0.0.1","port":18099})";
    }
    void TearDown() override {
        home.reset();
        graph.reset();
        test::drainEvents();
    }

    QTemporaryDir tmp;
    HttpTestServer server;
    std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
    std::optional<HealthStatus> health;
    int healthFetches = 0;
    std::shared_ptr<NotificationService> notifications =
        NotificationService::create(QDBusConnection::sessionBus(), std::chrono::milliseconds(500));
    std::unique_ptr<state::Container> graph;
    std::unique_ptr<HomeScreen> home;
};

TEST_F(ScreenTest, ShellShowsTitleCrumbChipAndBaseUrl) {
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
    EXPECT_EQ(home->titleBar()->statusChip()->color().rgba(), 0xFFF2954Au);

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
    home->selectPage(2);
    EXPECT_FALSE(home->titleBar()->crumb());
    EXPECT_EQ(home->pageArea()->key(), "page_2");
    home->selectPage(1);
    EXPECT_FALSE(home->titleBar()->crumb());
    EXPECT_NE(dynamic_cast<TasksScreen*>(home->pageArea()->page()), nullptr);
}

TEST_F(ScreenTest, RefreshInvalidatesTheCellsForTheCurrentFilters) {
    home = std::make_unique<HomeScreen>(*graph);
    ASSERT_TRUE(waitUntil([&] { return home->view() == HomeScreen::View::shell; }));
    const int before = healthFetches;
    home->_refreshAll();
    ASSERT_TRUE(waitUntil([&] { return healthFetches == before + 1; }));
}

TEST_F(ScreenTest, AFailedConfigurationShowsOnlyTheErrorWithoutRetry) {
    prefs->entries[ConfigService::kConfigKey] = "[1,2]";
    home = std::make_unique<HomeScreen>(*graph);
    ASSERT_TRUE(waitUntil([&] { return home->view() == HomeScreen::View::error; }));
    EXPECT_TRUE(home->errorView()->text().contains("not a JSON object"))
        << home->errorView()->text().toStdString();
    EXPECT_TRUE(home->errorView()->retryButton()->isHidden());
}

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
        graph->invalidate(mcpConfigProvider);
        auto* page = new McpScreen(*graph, &window);
        window.show();
        ASSERT_TRUE(
            waitUntil([&] { return page->commandLine() == QString::fromUtf8(row.commandLine); }));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        page->_copy(page->commandLine());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(row.commandLine));
        page->_copy(page->configJson());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(row.json));
        EXPECT_EQ(transientMessageText(page), "Copied to clipboard");
        delete page;
    }
    // The copy buttons are the panels' header actions.
    server.route("GET", "/api/v1/mcp/config", {200, R"({"command":"c","args":["x"]})"});
    graph->invalidate(mcpConfigProvider);
    McpScreen page(*graph, &window);
    ASSERT_TRUE(waitUntil([&] { return page.commandLine() == "c x"; }));
    const auto buttons = page.findChildren<QPushButton*>();
    QPushButton* copy = nullptr;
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
    ASSERT_TRUE(waitUntil([&] { return !error()->text().isEmpty(); }, 12000))
        << server.requests().size();
    EXPECT_TRUE(error()->isVisibleTo(&page));
    EXPECT_TRUE(error()->text().startsWith("ApiException(500)"));
    server.route("GET", "/api/v1/mcp/config", {200, R"({"command":"c"})"});
    error()->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page.commandLine() == "c "; }));
}

} // namespace
