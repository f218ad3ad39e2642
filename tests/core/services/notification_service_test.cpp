#include "services/notification_service.h"

#include "support/fake_notification_server.h"
#include "support/qt_printers.h"
#include "support/task_outcome.h"
#include "support/wait.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::test::FakeNotificationServer;
using quorvane::test::PrivateBus;
using quorvane::test::waitForOutcome;
using quorvane::test::waitUntil;

namespace {

// Each test on a bus daemon of its own, where it alone owns the server's name.
class NotificationServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }

    std::shared_ptr<NotificationService>
    makeService(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        return NotificationService::create(bus.connect(), timeout);
    }

    PrivateBus bus;
};

} // namespace

TEST_F(NotificationServiceTest, SendsNotifyWithDefaultDetailsAndReplacesPerId) {
    FakeNotificationServer server(bus.connect());
    ASSERT_TRUE(server.isRegistered());
    auto service = makeService();

    ASSERT_FALSE(waitForOutcome(service->show(7, "First", "one")).error);
    ASSERT_FALSE(waitForOutcome(service->show(8, "Other", "two")).error);
    ASSERT_FALSE(waitForOutcome(service->show(7, "Again", "three")).error);
    ASSERT_FALSE(waitForOutcome(service->show(7, "Third", "four")).error);
    EXPECT_TRUE(service->isInitialized());

    const auto& calls = server.calls();
    ASSERT_EQ(calls.size(), 4);
    const auto& first = calls[0];
    EXPECT_EQ(first.appName, "Quorvane Lite");
    EXPECT_EQ(first.appIcon, "");
    EXPECT_EQ(first.summary, "First");
    EXPECT_EQ(first.body, "one");
    EXPECT_EQ(first.actions, QStringList({"default", "Open"}));
    EXPECT_TRUE(first.hints.isEmpty());
    EXPECT_EQ(first.expireTimeout, -1);

    // Each id replaces the number the server last returned for it; a new id none.
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[1].replacesId, 0u);
    EXPECT_EQ(calls[2].replacesId, calls[0].answered);
    EXPECT_EQ(calls[3].replacesId, calls[2].answered);
}

TEST_F(NotificationServiceTest, AMissingOrRefusingServerIsIgnored) {
    auto service = makeService();
    // Nothing owns the name: the bus answers with an error at once.
    ASSERT_FALSE(waitForOutcome(service->show(1, "Nobody", "listens")).error);

    FakeNotificationServer server(bus.connect(), FakeNotificationServer::Mode::Refuse);
    ASSERT_TRUE(server.isRegistered());
    ASSERT_FALSE(waitForOutcome(service->show(1, "Refused", "once")).error);
    server.setMode(FakeNotificationServer::Mode::Answer);
    ASSERT_FALSE(waitForOutcome(service->show(1, "Shown", "now")).error);

    ASSERT_EQ(server.calls().size(), 2);
    EXPECT_EQ(server.calls()[1].summary, "Shown");
    // A refusal returned no number, so there is nothing to replace.
    EXPECT_EQ(server.calls()[1].replacesId, 0u);
}

TEST_F(NotificationServiceTest, AServerThatNeverAnswersDoesNotBlockTheEventLoop) {
    FakeNotificationServer server(bus.connect(), FakeNotificationServer::Mode::NeverAnswer);
    ASSERT_TRUE(server.isRegistered());
    auto service = makeService(std::chrono::milliseconds(2500));

    int ticks = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(10);

    bool finished = false;
    auto sender = [](std::shared_ptr<NotificationService> s, bool* done) -> QCoro::Task<void> {
        co_await s->show(3, "Hung", "server");
        *done = true;
    };
    sender(service, &finished);
    // Back at once: the call is on its way, not waited for.
    EXPECT_FALSE(finished);

    // The server (on this same thread) receives the call and the loop keeps
    // ticking while the reply is outstanding.
    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 1 && ticks >= 5; }));
    EXPECT_FALSE(finished);

    // The time limit ends the wait quietly; the sender stays usable.
    ASSERT_TRUE(waitUntil([&] { return finished; }, 10000));
    server.setMode(FakeNotificationServer::Mode::Answer);
    ASSERT_FALSE(waitForOutcome(service->show(3, "Later", "answered")).error);
    ASSERT_EQ(server.calls().size(), 2);
    EXPECT_EQ(server.calls()[1].replacesId, 0u);
}
