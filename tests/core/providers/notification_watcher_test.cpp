/*
 * Runs the notification watcher end to end: a dashboard reply served over HTTP goes in, and the
 * notifications that reach a fake server on a private bus come out. Several tests walk one watcher
 * through a table of steps, each setting a reply, running one check and comparing what arrived, so
 * the flags the watcher keeps carry over from row to row and the order of the rows matters. The
 * later tests obtain the watcher from its provider instead and cover the immediate first check,
 * the wait for the configuration and the timer. Where a test needs its own settings, it stores
 * them before the watcher is created.
 */
#include "providers/notification_watcher_provider.h"

#include "providers/app_providers.h"
#include "providers/notification_settings_provider.h"

#include "support/fake_notification_server.h"
#include "support/fake_stores.h"
#include "support/http_test_server.h"
#include "support/qt_printers.h"
#include "support/task_outcome.h"
#include "support/wait.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace quorvane;
using quorvane::test::FakeNotificationServer;
using quorvane::test::HttpTestServer;
using quorvane::test::PrivateBus;
using quorvane::test::waitForOutcome;
using quorvane::test::waitUntil;

namespace {

// One entry of the agentHealth array. The pointers own nothing; the rows point at string literals,
// which live for the whole run.
struct AgentRow {
    std::optional<const char*> id; // none: the entry has no id
    const char* name;
    bool stale;
};

// Absent optionals leave their member out of the reply instead of sending null. The rates are
// fractions, so 0.5 shows as 50% in a notification.
Json dashboardJson(const std::vector<AgentRow>& agents, std::optional<double> fraction = {},
                   std::optional<double> budget = {}, double retryRate = 0.0) {
    Json json = Json::object();
    // Created as an array explicitly, so that an empty agent list is sent as [] and not as null.
    Json health = Json::array();
    for (const AgentRow& agent : agents) {
        Json entry = Json::object();
        if (agent.id)
            entry["agentId"] = *agent.id;
        entry["agentName"] = agent.name;
        entry["stale"] = agent.stale;
        health.push_back(entry);
    }
    json["agentHealth"] = health;
    if (fraction)
        json["budgetUsedFraction"] = *fraction;
    if (budget)
        json["budgetUsd"] = *budget;
    json["retryRate"] = retryRate;
    return json;
}

// What one check is expected to send.
struct Sent {
    QString title;
    QString body;
    QString key; // hashed into the id
};

// The name goes in unchanged, so an empty one leaves a body that starts with a space.
QString staleBody(const QString& name) {
    return name + " has stopped reporting heartbeats.";
}

// A graph whose watcher talks to a real HTTP server on 127.0.0.1 and, over a
// bus daemon of its own, to a fake notification server.
class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running, so a missing bus daemon
        // shows up here and not as a timeout while waiting for notifications.
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(server.isRegistered());
        graph = graphWithStores();
        // This override bypasses the stored address and token. The test of the stored
        // configuration therefore builds a second graph without it.
        graph->overrideWith(apiServiceProvider, [this](state::Ref) {
            return std::make_shared<const ApiService>(http.baseUrl(), QString());
        });
        // Default reply with no agents, no budget and a rate of 0, so a test that sets none, such
        // as the timer test, still gets a dashboard that can be decoded.
        reply(dashboardJson({}));
    }
    // Stores in memory and a watcher that ticks only once an hour.
    std::unique_ptr<state::Container> graphWithStores() {
        // Each call gives a new container, but the stores and the notification service are the
        // fixture's own, so entries written to prefs or secure are seen by whichever graph is in
        // use.
        auto fresh = std::make_unique<state::Container>();
        fresh->overrideWith(preferencesStoreProvider, [this](state::Ref) { return prefs; });
        fresh->overrideWith(configServiceProvider, [this](state::Ref) {
            return std::make_shared<ConfigService>(prefs, secure, AppPaths(tmp.path() + "/app"));
        });
        fresh->overrideWith(notificationServiceProvider, [this](state::Ref) { return service; });
        fresh->overrideWith(notificationWatchIntervalProvider, [](state::Ref) {
            return std::chrono::milliseconds(std::chrono::hours(1));
        });
        return fresh;
    }
    // The graph goes first, while the stores, the HTTP server and the bus that its factories reach
    // through this still exist. Events left in the queue are then run before those members are
    // destroyed.
    void TearDown() override {
        graph.reset();
        test::drainEvents();
    }

    // Holds for later requests until the next call, which is how a table of steps changes what one
    // watcher sees.
    void reply(const Json& dashboard, int status = 200) {
        http.route("GET", "/api/v1/dashboard", {status, dashboard.dump()});
    }
    // Writes the serialized form straight into the memory store, so the settings take the same
    // loading path as ones saved earlier.
    void store(const NotificationSettings& settings) {
        prefs->entries[NotificationSettingsNotifier::kStorageKey] =
            QString::fromStdString(settings.toJson().dump());
    }
    // A watcher whose checks the test runs itself.
    std::shared_ptr<NotificationWatcher> manualWatcher() {
        // Created directly and not read from notificationWatcherProvider, so no first check runs
        // by itself. The exact request counts in the tests depend on that.
        return NotificationWatcher::create(*graph, service);
    }
    // A value is required even when the server answers with an error, so a check must swallow a
    // failed request and end normally. The assertion leaves this helper but not the calling test,
    // which goes on to its next line.
    void checkOnce(NotificationWatcher& watcher) {
        ASSERT_TRUE(waitForOutcome(watcher.check()).value.has_value());
    }
    // The notifications received since the last call, in order.
    QList<FakeNotificationServer::Call> newCalls() {
        const auto all = server.calls();
        // The server's list keeps growing, so the part already handed out is skipped: with 1 call
        // seen and 4 recorded, the last 3 are returned.
        const auto fresh = all.mid(m_seen);
        m_seen = all.size();
        return fresh;
    }
    // Compares number, order and text, and an empty list demands that nothing new was sent. The
    // sizes must agree before the loop, since it indexes the calls by the expected position.
    void expectSent(const std::vector<Sent>& expected) {
        const auto calls = newCalls();
        ASSERT_EQ(calls.size(), qsizetype(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& call = calls[qsizetype(i)];
            EXPECT_EQ(call.summary, expected[i].title);
            EXPECT_EQ(call.body, expected[i].body);
            // The id shows in the replaces-id of its next notification.
            EXPECT_EQ(call.replacesId, lastAnswered.value(expected[i].key, 0u));
            // Remembers the id the server answered for this key. The first notification for "a"
            // must replace 0, and the next one for "a" must name the id stored here, even if other
            // keys were notified in between.
            lastAnswered[expected[i].key] = call.answered;
        }
    }

    // Declared first because the fake server and the notification service both connect through it
    // while they are constructed. Members are destroyed in reverse order, so the bus also outlives
    // them.
    PrivateBus bus;
    FakeNotificationServer server{bus.connect()};
    HttpTestServer http;
    QTemporaryDir tmp;
    std::shared_ptr<test::MemoryPreferencesStore> prefs =
        std::make_shared<test::MemoryPreferencesStore>();
    std::shared_ptr<test::FakeSecureStore> secure = std::make_shared<test::FakeSecureStore>();
    std::shared_ptr<NotificationService> service =
        NotificationService::create(bus.connect(), std::chrono::milliseconds(2000));
    std::unique_ptr<state::Container> graph;
    // Last id answered for each Sent::key. It starts empty in every test, because each test gets a
    // fixture of its own.
    QHash<QString, uint> lastAnswered;

private:
    // How many of the server's calls newCalls has already returned.
    qsizetype m_seen = 0;
};

TEST(NotificationIdTest, IsAFixedNonNegativeHashBelowTwoToThe31) {
    // The right-hand string is put together at run time, so the id must depend on the characters
    // and not on where they are stored.
    EXPECT_EQ(notificationIdFor("budget"), notificationIdFor(QString("bud") + "get"));
    EXPECT_NE(notificationIdFor("budget"), notificationIdFor("retrySpike"));
    // The empty key is a real case: a stale agent without an id is notified under it.
    for (const QString& key : QStringList{"", "budget", "retrySpike", "agent-1", "ä"}) {
        EXPECT_GE(notificationIdFor(key), 0);
        // Compared in 64 bits because 2 to the 31 does not fit in a 32-bit int.
        EXPECT_LT(qint64(notificationIdFor(key)), qint64(1) << 31);
    }
    // Fixed across runs and builds, not seeded per process.
    EXPECT_EQ(notificationIdFor("budget"), 968532104);
}

TEST_F(WatcherTest, AStaleAgentIsReportedOncePerOccurrenceInListOrder) {
    struct Step {
        const char* name;
        std::vector<AgentRow> agents;
        std::vector<Sent> sent;
    };
    // An agent is armed again once it is seen active or is missing from the list. Row 1 notifies
    // a, rows 2 and 3 stay silent, and row 4 clears it. Row 5 then sends b, a and the empty key in
    // list order, row 6 drops a and the empty key, and row 7 sends a alone because b was stale
    // throughout.
    const std::vector<Step> steps = {
        {"goes stale",
         {{"a", "Alpha", true}, {"b", "Beta", false}},
         {{"Agent went stale", staleBody("Alpha"), "a"}}},
        {"still stale", {{"a", "Alpha", true}, {"b", "Beta", false}}, {}},
        {"stale a third time", {{"a", "Alpha", true}}, {}},
        {"active again", {{"a", "Alpha", false}}, {}},
        {"two at once, an empty name and no id",
         {{"b", "Beta", true}, {"a", "Alpha", true}, {std::nullopt, "", true}},
         {{"Agent went stale", staleBody("Beta"), "b"},
          {"Agent went stale", staleBody("Alpha"), "a"},
          {"Agent went stale", " has stopped reporting heartbeats.", ""}}},
        {"a leaves the list", {{"b", "Beta", true}}, {}},
        {"a comes back stale",
         {{"a", "Alpha", true}, {"b", "Beta", true}},
         {{"Agent went stale", staleBody("Alpha"), "a"}}},
    };
    auto watcher = manualWatcher();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        reply(dashboardJson(step.agents));
        checkOnce(*watcher);
        expectSent(step.sent);
    }
    // The empty key is gone because the entry without an id is missing from the last two replies.
    EXPECT_EQ(watcher->notifiedStaleAgents(), QSet<QString>({"a", "b"}));
}

TEST_F(WatcherTest, TheBudgetIsReportedWhenReachedAndAgainOnlyAfterFallingBelow) {
    struct Step {
        const char* name;
        std::optional<double> fraction;
        std::optional<double> budget;
        std::vector<Sent> sent;
        bool notifiedAfter;
    };
    const QString title = "Cost budget exceeded";
    // The limit counts as reached at a fraction of exactly 1.0, and 0.999 arms the notification
    // again. Percent and dollars are rounded to whole numbers: 1.234 gives 123, 1.125 is 112.5 and
    // gives 113, and 49.5 gives 50. Rounding halves to even would give 112 in the last row.
    const std::vector<Step> steps = {
        {"exactly reached",
         1.0,
         50.0,
         {{title, "Estimated spend is at 100% of your $50 budget.", "budget"}},
         true},
        {"no fraction keeps the flag", std::nullopt, 50.0, {}, true},
        {"still over", 1.234, 50.0, {}, true},
        {"just below clears", 0.999, 50.0, {}, false},
        {"over again",
         1.234,
         50.0,
         {{title, "Estimated spend is at 123% of your $50 budget.", "budget"}},
         true},
        {"below", 0.5, 50.0, {}, false},
        {"a fraction without a budget is not reported", 1.2, std::nullopt, {}, false},
        {"halves round away from zero",
         1.125,
         49.5,
         {{title, "Estimated spend is at 113% of your $50 budget.", "budget"}},
         true},
    };
    auto watcher = manualWatcher();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        reply(dashboardJson({}, step.fraction, step.budget));
        checkOnce(*watcher);
        expectSent(step.sent);
        // The row without a fraction sends nothing whether the flag is kept or cleared, so this
        // comparison is what tells the two apart.
        EXPECT_EQ(watcher->budgetNotified(), step.notifiedAfter);
    }
}

TEST_F(WatcherTest, ARetrySpikeIsReportedOnceAndFailedChecksChangeNothing) {
    // The threshold is in percent while the reply carries a fraction, so a rate of 0.5 is exactly
    // at 50.
    store({.staleAgentEnabled = false,
           .budgetEnabled = true,
           .retrySpikeEnabled = true,
           .retrySpikeThresholdPct = 50.0});
    struct Step {
        const char* name;
        Json reply;
        int status;
        std::vector<Sent> sent;
        bool notifiedAfter;
    };
    const QString title = "Retry rate spike";
    const Json overBudget = dashboardJson({}, 1.5, 10.0, 0.6);
    // The spike and budget flags move independently: in row 2 the rate of 0.6 stays silent while
    // the budget is announced. The 500 and the undecodable reply leave both flags set, so the same
    // reply sent again produces nothing. A rate of 0.4999 is 49.99% and clears the spike, and
    // 0.625 is 62.5%, shown as 63%.
    const std::vector<Step> steps = {
        {"at the threshold",
         dashboardJson({{"a", "Alpha", true}}, {}, {}, 0.5),
         200,
         {{title, "Retry rate over the last 24h is 50%, over your 50% threshold.", "retrySpike"}},
         true},
        {"still over, budget reached too",
         overBudget,
         200,
         {{"Cost budget exceeded", "Estimated spend is at 150% of your $10 budget.", "budget"}},
         true},
        {"an HTTP error", Json{{"error", "boom"}}, 500, {}, true},
        {"a reply that cannot be decoded", Json{{"retryRate", "high"}}, 200, {}, true},
        {"nothing answers the watcher twice", overBudget, 200, {}, true},
        {"just below clears", dashboardJson({}, {}, {}, 0.4999), 200, {}, false},
        {"over again",
         dashboardJson({}, {}, {}, 0.625),
         200,
         {{title, "Retry rate over the last 24h is 63%, over your 50% threshold.", "retrySpike"}},
         true},
    };
    auto watcher = manualWatcher();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        reply(step.reply, step.status);
        checkOnce(*watcher);
        expectSent(step.sent);
        EXPECT_EQ(watcher->spikeNotified(), step.notifiedAfter);
    }
    // Still set, because the last two replies carry no fraction and so cannot clear it.
    EXPECT_TRUE(watcher->budgetNotified());
    EXPECT_TRUE(watcher->notifiedStaleAgents().isEmpty()); // switched off
}

TEST_F(WatcherTest, AThresholdOfZeroMakesEveryRateASpike) {
    store({.staleAgentEnabled = false,
           .budgetEnabled = false,
           .retrySpikeEnabled = true,
           .retrySpikeThresholdPct = 0});
    // The comparison includes equality, so a rate of 0 meets a threshold of 0.
    reply(dashboardJson({}, {}, {}, 0.0));
    auto watcher = manualWatcher();
    checkOnce(*watcher);
    expectSent({{"Retry rate spike", "Retry rate over the last 24h is 0%, over your 0% threshold.",
                 "retrySpike"}});
}

TEST_F(WatcherTest, WithEveryConditionOffNothingIsRequested) {
    store({.staleAgentEnabled = false, .budgetEnabled = false, .retrySpikeEnabled = false});
    // This reply would trigger all three conditions, so silence must come from the settings and
    // not from the data.
    reply(dashboardJson({{"a", "Alpha", true}}, 2.0, 1.0, 1.0));
    auto watcher = manualWatcher();
    checkOnce(*watcher);
    EXPECT_TRUE(http.requests().empty());
    EXPECT_TRUE(server.calls().isEmpty());
}

TEST_F(WatcherTest, OverlappingChecksSendEachNotificationOnce) {
    reply(dashboardJson({{"a", "Alpha", true}}, 1.0, 20.0));
    auto watcher = manualWatcher();
    int done = 0;
    // Watcher and counter are parameters and not captures, because a coroutine copies its
    // parameters into its own frame while captures stay in the lambda object. The shared pointer
    // thus keeps the watcher alive until the check ends.
    auto run = [](std::shared_ptr<NotificationWatcher> w, int* finished) -> QCoro::Task<void> {
        co_await w->check();
        ++*finished;
    };
    // Each call returns at its first suspension, so the second check starts before the first has
    // its reply.
    run(watcher, &done);
    run(watcher, &done);
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    // Both checks went to the server, so the single set of notifications is not the result of
    // skipping the second one.
    EXPECT_EQ(http.requests().size(), 2u);
    expectSent(
        {{"Agent went stale", staleBody("Alpha"), "a"},
         {"Cost budget exceeded", "Estimated spend is at 100% of your $20 budget.", "budget"}});
}

TEST_F(WatcherTest, TheCellChecksAtOnceWithTheStoredSettingsAndAsksForTheLast24Hours) {
    store({.staleAgentEnabled = false, .budgetEnabled = true});
    reply(dashboardJson({{"a", "Alpha", true}}, 1.0, 20.0));
    // Taken before the watcher exists, which makes it the lower bound for the time in the request.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-24 * 3600);
    state::Watcher home(*graph, [] {});
    home.watch(notificationWatcherProvider);

    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 1; }));
    // The stale step comes first in a check, so had it run it would show here.
    expectSent(
        {{"Cost budget exceeded", "Estimated spend is at 100% of your $20 budget.", "budget"}});

    ASSERT_EQ(http.requests().size(), 1u);
    const auto request = http.lastRequest();
    EXPECT_EQ(request.path, "/api/v1/dashboard");
    const QString query = QString::fromStdString(request.rawQuery());
    ASSERT_TRUE(query.startsWith("from=")) << query.toStdString();
    // No separator means that from is the only parameter.
    EXPECT_FALSE(query.contains('&')) << query.toStdString();
    // Dropping 5 characters removes "from=", and the percent escapes must be decoded before the
    // rest can be parsed as a date.
    const auto from =
        QDateTime::fromString(QUrl::fromPercentEncoding(query.mid(5).toUtf8()), Qt::ISODateWithMs);
    ASSERT_TRUE(from.isValid()) << query.toStdString();
    EXPECT_EQ(from.timeSpec(), Qt::UTC);
    // The requested time must lie between the moment before watching and now, each moved back by
    // 86400 seconds, with 1000 ms of slack at both ends.
    EXPECT_GE(from.toMSecsSinceEpoch(), before.toMSecsSinceEpoch() - 1000);
    EXPECT_LE(from.toMSecsSinceEpoch(),
              QDateTime::currentDateTimeUtc().addSecs(-24 * 3600).toMSecsSinceEpoch() + 1000);
}

TEST_F(WatcherTest, TheFirstCheckWaitsForTheConfigurationAndUsesItsAddressAndToken) {
    // The real API client of the stored configuration; the keyring answers late.
    graph = graphWithStores();
    // Only the port is changed, so the default host has to reach the test server.
    AppConfig config = AppConfig::defaultConfig();
    config.port = http.port();
    prefs->entries[ConfigService::kConfigKey] = QString::fromStdString(config.toJson().dump());
    secure->entries[ConfigService::kSecureTokenKey] = "tok-w";
    secure->readDelay = std::chrono::milliseconds(150);
    store({.staleAgentEnabled = true});
    reply(dashboardJson({{"a", "Alpha", true}}));

    state::Watcher home(*graph, [] {});
    home.watch(notificationWatcherProvider);
    // Shows that the watcher was created while the configuration was still loading. Without the
    // delayed keyring the rest could pass with no waiting at all.
    EXPECT_TRUE(graph->read(appConfigProvider).isLoading());
    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 1; }));
    // A check sent too early would show as an additional request or as one without the token.
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.lastRequest().header("authorization"), "Bearer tok-w");
    expectSent({{"Agent went stale", staleBody("Alpha"), "a"}});
}

TEST_F(WatcherTest, TheTimerRepeatsChecksUntilTheCellIsDisposed) {
    graph->overrideWith(notificationWatchIntervalProvider,
                        [](state::Ref) { return std::chrono::milliseconds(20); });
    // The shared pointer keeps the watcher alive after the graph is gone, so it can still be asked
    // whether it runs.
    const auto watcher = graph->read(notificationWatcherProvider);
    EXPECT_TRUE(watcher->isRunning());
    // The check at the start accounts for one request, so three prove that the timer fired
    // repeatedly.
    ASSERT_TRUE(waitUntil([&] { return http.requests().size() >= 3; }));

    graph.reset();
    EXPECT_FALSE(watcher->isRunning());
    // Checks already under way finish; after that no tick starts another,
    // though several periods pass.
    const auto pause = [] {
        QTimer timer;
        timer.setSingleShot(true);
        // 200 ms spans ten periods of the 20 ms interval.
        timer.start(200);
        return waitUntil([&] { return !timer.isActive(); });
    };
    ASSERT_TRUE(pause());
    const auto count = http.requests().size();
    ASSERT_TRUE(pause());
    EXPECT_EQ(http.requests().size(), count);
}

} // namespace
