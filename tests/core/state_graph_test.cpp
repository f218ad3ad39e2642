#include "state/graph.h"
#include "support/wait.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace quorvane::state;
using quorvane::test::drainEvents;

namespace {

// A point in a computation that the test opens by hand, so the order in
// which replies arrive is the test's choice.
class Gate : public QObject {
    Q_OBJECT
public:
    void open(int value) { Q_EMIT opened(value); }
Q_SIGNALS:
    void opened(int value);
};

struct Counters {
    int flagA = 0; // computations of each cell
    int sum = 0;
    int branch = 0;
};

// Tiny providers; each test uses its own Container so cached state never leaks
// between tests, while the counters live in the test body.
Counters* g_counters = nullptr;
std::vector<QString>* g_log = nullptr;
std::vector<std::unique_ptr<Gate>>* g_gates = nullptr;
int g_asyncCalls = 0;

const StateProvider<bool> useLeft("useLeft", [](Ref) { return true; });
const StateProvider<int> left("left", [](Ref) { return 1; });
const StateProvider<int> right("right", [](Ref) { return 100; });
const Provider<int> branch("branch", [](Ref ref) {
    ++g_counters->branch;
    return ref.watch(useLeft) ? ref.watch(left) : ref.watch(right);
});

const Provider<int> withHooks("withHooks", [](Ref ref) {
    const int value = ref.watch(left);
    ref.onDispose([value] { g_log->push_back(QStringLiteral("first %1").arg(value)); });
    ref.onDispose([value] { g_log->push_back(QStringLiteral("second %1").arg(value)); });
    return value;
});

const Provider<int> readsOnly("readsOnly", [](Ref ref) {
    ++g_counters->sum;
    return ref.read(left) * 10;
});

// Each computation waits for its own gate and yields the gate's value.
const AsyncProvider<int> gated("gated", [](Ref ref) -> QCoro::Task<int> {
    ref.watch(left);
    const int index = g_asyncCalls++;
    Gate* gate = (*g_gates)[index].get();
    const int opened = co_await qCoro(gate, &Gate::opened);
    if (opened < 0)
        throw quorvane::Error(QStringLiteral("reply %1 failed").arg(index));
    co_return opened;
});

const AsyncProvider<int> waitsForGated("waitsForGated", [](Ref ref) -> QCoro::Task<int> {
    ++g_counters->sum;
    const int value = co_await ref.watchFuture(gated);
    co_return value * 2;
});

const AsyncFamily<QString, QString> echo("echo", [](Ref ref, QString arg) -> QCoro::Task<QString> {
    ref.onDispose([arg] { g_log->push_back(QStringLiteral("dispose ") + arg); });
    co_return arg + QStringLiteral("!");
});

extern const Provider<int> cycleB;
const Provider<int> cycleA("cycleA", [](Ref ref) { return ref.watch(cycleB) + 1; });
const Provider<int> cycleB("cycleB", [](Ref ref) { return ref.watch(cycleA) + 1; });

struct Record {
    int x = 0; // no equality operator on purpose: identity is by object
};
const StateProvider<std::shared_ptr<const Record>> record("record", [](Ref) {
    return std::make_shared<const Record>();
});

class CounterNotifier : public Notifier<int> {
public:
    CounterNotifier() : Notifier<int>(0) {}
    void assign(int v) { setState(v); }
};
const NotifierProvider<CounterNotifier> counter("counter", [](Ref) {
    return std::make_unique<CounterNotifier>();
});

// Cells of every synchronous kind whose computation throws while `failing` holds.
const StateProvider<bool> failing("failing", [](Ref) { return true; });
int failIfAsked(Ref ref, const char* kind) {
    if (ref.watch(failing))
        throw quorvane::Error(QStringLiteral("%1 failed").arg(QLatin1String(kind)));
    return 7;
}
const Provider<int> throwingCell("throwingCell", [](Ref ref) { return failIfAsked(ref, "cell"); });
const StateProvider<int> throwingState("throwingState",
                                       [](Ref ref) { return failIfAsked(ref, "state"); });
const NotifierProvider<CounterNotifier> throwingNotifier("throwingNotifier", [](Ref ref) {
    failIfAsked(ref, "notifier");
    return std::make_unique<CounterNotifier>();
});

class StateGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_counters = &counters;
        g_log = &log;
        g_gates = &gates;
        g_asyncCalls = 0;
        for (int i = 0; i < 8; ++i)
            gates.push_back(std::make_unique<Gate>());
    }
    void TearDown() override {
        container.reset();
        g_counters = nullptr;
        g_log = nullptr;
        g_gates = nullptr;
    }
    Container& graph() { return *container; }

    Counters counters;
    std::vector<QString> log;
    std::vector<std::unique_ptr<Gate>> gates;
    std::unique_ptr<Container> container = std::make_unique<Container>();
};

TEST_F(StateGraphTest, CachesUntilAWatchedCellChangesAndDropsSwitchedDependencies) {
    EXPECT_EQ(graph().read(branch), 1);
    EXPECT_EQ(graph().read(branch), 1);
    EXPECT_EQ(counters.branch, 1);

    graph().setState(left, 2); // nobody watches branch: stale, recomputed at the next read
    EXPECT_EQ(counters.branch, 1);
    EXPECT_EQ(graph().read(branch), 2);
    EXPECT_EQ(counters.branch, 2);

    graph().setState(useLeft, false);
    EXPECT_EQ(graph().read(branch), 100);
    const int before = counters.branch;
    graph().setState(left, 3); // no longer a dependency
    EXPECT_EQ(graph().read(branch), 100);
    EXPECT_EQ(counters.branch, before);
}

TEST_F(StateGraphTest, ReadCreatesNoDependency) {
    EXPECT_EQ(graph().read(readsOnly), 10);
    graph().setState(left, 5);
    EXPECT_EQ(graph().read(readsOnly), 10);
    EXPECT_EQ(counters.sum, 1);
}

TEST_F(StateGraphTest, WatchedCellsRecomputeAtOnceAndViewsRebuildOnceWhileSubscribed) {
    int rebuilds = 0;
    auto watcher = std::make_unique<Watcher>(graph(), [&] { ++rebuilds; });
    EXPECT_EQ(watcher->watch(branch), 1);
    graph().setState(left, 7);
    graph().setState(left, 8);
    EXPECT_EQ(counters.branch, 3); // recomputed at once, without a read
    drainEvents();
    EXPECT_EQ(rebuilds, 1); // two changes, one coalesced rebuild

    watcher.reset(); // the view goes away
    graph().setState(left, 9);
    drainEvents();
    EXPECT_EQ(rebuilds, 1);
}

TEST_F(StateGraphTest, DisposeHooksRunInRegistrationOrderBeforeRecomputationAndAtTeardown) {
    EXPECT_EQ(graph().read(withHooks), 1);
    graph().setState(left, 2);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(graph().read(withHooks), 2);
    EXPECT_EQ(log, (std::vector<QString>{"first 1", "second 1"}));
    container.reset();
    EXPECT_EQ(log, (std::vector<QString>{"first 1", "second 1", "first 2", "second 2"}));
}

TEST_F(StateGraphTest, AssignmentAlwaysNotifiesEvenWithEqualContents) {
    int notified = 0;
    Watcher watcher(graph(), [&] { ++notified; });
    EXPECT_EQ(watcher.watch(counter), 0);
    graph().notifier(counter).assign(0);
    drainEvents();
    EXPECT_EQ(notified, 1);

    std::vector<std::shared_ptr<const Record>> seen;
    Watcher recordWatcher(graph(), [&] { seen.push_back(graph().read(record)); });
    const auto first = recordWatcher.watch(record);
    graph().setState(record, std::make_shared<const Record>(*first));
    drainEvents();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0], first); // a new object with equal contents is a new state
}

TEST_F(StateGraphTest, AListenerThatWritesAnotherCellWhileNotifiedLeavesBothConsistent) {
    Watcher watcher(graph(), [] {});
    watcher.watch(branch);
    auto& node = right.resolve(graph());
    node.get();
    const uint64_t id =
        graph().listen(&node, [&] { graph().setState(left, graph().read(right) + 1); });
    graph().setState(right, 41);
    EXPECT_EQ(graph().read(left), 42);
    EXPECT_EQ(graph().read(branch), 42);
    graph().unlisten(&node, id);
}

TEST_F(StateGraphTest, AsyncSnapshotsFollowTheValueRules) {
    auto snapshot = graph().read(gated);
    EXPECT_TRUE(snapshot.isLoading());
    EXPECT_FALSE(snapshot.value().has_value()); // loading without a previous value: none

    gates[0]->open(5);
    drainEvents();
    snapshot = graph().read(gated);
    ASSERT_TRUE(snapshot.isData());
    EXPECT_EQ(*snapshot.value(), 5);

    graph().invalidate(gated);
    snapshot = graph().read(gated);
    EXPECT_TRUE(snapshot.isLoading());
    EXPECT_TRUE(snapshot.isRefreshing());
    EXPECT_EQ(*snapshot.value(), 5); // loading carries the previous value

    gates[1]->open(-1);
    drainEvents(); // an error after data keeps the previous value
    snapshot = graph().read(gated);
    ASSERT_TRUE(snapshot.isError());
    EXPECT_EQ(*snapshot.value(), 5);
    EXPECT_EQ(snapshot.errorText(), QStringLiteral("reply 1 failed"));
}

TEST_F(StateGraphTest, AnErrorWithoutAPreviousValueRaisesOnRead) {
    graph().read(gated);
    gates[0]->open(-1);
    drainEvents();
    const auto snapshot = graph().read(gated);
    ASSERT_TRUE(snapshot.isError());
    EXPECT_THROW(snapshot.value(), quorvane::Error);

    graph().invalidate(gated); // loading that carries only an error has no value
    const auto reloading = graph().read(gated);
    EXPECT_TRUE(reloading.isLoading());
    EXPECT_FALSE(reloading.value().has_value());
    EXPECT_TRUE(reloading.hasError());
}

TEST_F(StateGraphTest, OnlyTheNewestComputationsResultIsShown) {
    int rebuilds = 0;
    Watcher watcher(graph(), [&] { ++rebuilds; });
    watcher.watch(gated);
    graph().invalidate(gated); // computation 0 is now outdated
    gates[1]->open(2);
    drainEvents();
    gates[0]->open(1);
    drainEvents(); // the old reply arrives last
    const auto snapshot = graph().read(gated);
    ASSERT_TRUE(snapshot.isData());
    EXPECT_EQ(*snapshot.value(), 2);
}

TEST_F(StateGraphTest, AFutureWatcherWaitsWithoutRestartingAndRestartsWhenTheSourceDoes) {
    Watcher watcher(graph(), [] {});
    EXPECT_TRUE(watcher.watch(waitsForGated).isLoading());
    gates[0]->open(4);
    drainEvents();
    drainEvents();
    auto snapshot = graph().read(waitsForGated);
    ASSERT_TRUE(snapshot.isData());
    EXPECT_EQ(*snapshot.value(), 8);
    EXPECT_EQ(counters.sum, 1); // the source finishing did not restart the waiter

    graph().setState(left, 2); // the source recomputes, so does the waiter
    EXPECT_EQ(counters.sum, 2);
    snapshot = graph().read(waitsForGated);
    EXPECT_TRUE(snapshot.isLoading());
    EXPECT_EQ(*snapshot.value(), 8);
    gates[1]->open(10);
    drainEvents();
    EXPECT_EQ(*graph().read(waitsForGated).value(), 20);
}

TEST_F(StateGraphTest, TeardownWhileLoadingCallsNobodyBackAndCrashesNothing) {
    int rebuilds = 0;
    auto watcher = std::make_unique<Watcher>(graph(), [&] { ++rebuilds; });
    watcher->watch(waitsForGated);
    watcher.reset();
    container.reset(); // the waiter wakes, finds the graph gone and ends
    gates[0]->open(1);
    drainEvents(); // the reply arrives after its owner is gone
    drainEvents();
    EXPECT_EQ(rebuilds, 0);
}

TEST_F(StateGraphTest, FamilyInstancesAreKeyedByArgumentAndDisposedOncePerInstance) {
    const auto a1 = graph().read(echo(QStringLiteral("a")));
    const auto b = graph().read(echo(QStringLiteral("b")));
    EXPECT_EQ(*a1.value(), QStringLiteral("a!"));
    EXPECT_EQ(*b.value(), QStringLiteral("b!"));
    EXPECT_EQ(&echo(QStringLiteral("a")).resolve(graph()),
              &echo(QString::fromLatin1("a")).resolve(graph())); // equal texts, same cell
    graph().read(echo(QStringLiteral("a")));                     // read again: still cached

    graph().invalidate(echo(QStringLiteral("a")));
    graph().read(echo(QStringLiteral("a")));
    EXPECT_EQ(log, std::vector<QString>{"dispose a"}); // b untouched
    container.reset();
    // teardown goes newest cell first
    EXPECT_EQ(log, (std::vector<QString>{"dispose a", "dispose b", "dispose a"}));
}

TEST_F(StateGraphTest, RecordsWithoutEqualityKeyFamiliesByIdentity) {
    const AsyncFamily<int, std::shared_ptr<const Record>> byRecord(
        "byRecord",
        [](Ref, std::shared_ptr<const Record> r) -> QCoro::Task<int> { co_return r->x; });
    auto one = std::make_shared<const Record>(Record{3});
    auto twin = std::make_shared<const Record>(Record{3});
    EXPECT_EQ(&byRecord(one).resolve(graph()), &byRecord(one).resolve(graph()));
    EXPECT_NE(&byRecord(one).resolve(graph()), &byRecord(twin).resolve(graph()));
}

TEST_F(StateGraphTest, AThrowingComputationIsKeptAsTheCellsErrorUntilItRecovers) {
    struct Row {
        const char* name;
        std::function<int(Container&)> read;
        std::function<int(Watcher&)> watch;
    };
    const std::vector<Row> rows = {
        {"cell", [](Container& c) { return c.read(throwingCell); },
         [](Watcher& w) { return w.watch(throwingCell); }},
        {"state", [](Container& c) { return c.read(throwingState); },
         [](Watcher& w) { return w.watch(throwingState); }},
        {"notifier", [](Container& c) { return c.read(throwingNotifier) + 7; },
         [](Watcher& w) { return w.watch(throwingNotifier) + 7; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        container = std::make_unique<Container>();
        int rebuilds = 0;
        Watcher watcher(graph(), [&] { ++rebuilds; });
        EXPECT_THROW(row.watch(watcher), quorvane::Error);
        // Every later read raises the same error again; nothing reads an empty value.
        for (int i = 0; i < 2; ++i) {
            try {
                row.read(graph());
                ADD_FAILURE() << "no error on read " << i;
            } catch (const quorvane::Error& e) {
                EXPECT_EQ(e.text(), QStringLiteral("%1 failed").arg(QString::fromUtf8(row.name)));
            }
        }
        // The watcher hears of the recovery.
        graph().setState(failing, false);
        drainEvents();
        EXPECT_GE(rebuilds, 1);
        EXPECT_EQ(row.read(graph()), 7);
    }
    EXPECT_THROW(Container().notifier(throwingNotifier), quorvane::Error);
}

const AsyncFamily<int, int> gatedFamily("gatedFamily", [](Ref ref, int arg) -> QCoro::Task<int> {
    ref.onDispose([arg] { g_log->push_back(QStringLiteral("dispose %1").arg(arg)); });
    Gate* gate = (*g_gates)[static_cast<size_t>(arg)].get();
    co_return co_await qCoro(gate, &Gate::opened);
});

const StateProvider<int> which("which", [](Ref) { return 1; });
const AsyncProvider<int> waitsForFamily("waitsForFamily", [](Ref ref) -> QCoro::Task<int> {
    co_return co_await ref.watchFuture(gatedFamily(ref.watch(which)));
});

TEST_F(StateGraphTest, FamilyInstancesNobodyWatchesAreReleasedOnTheNextTurn) {
    int rebuilds = 0;
    Watcher watcher(graph(), [&] { ++rebuilds; });
    auto* first = &gatedFamily(0).resolve(graph());
    watcher.watch(gatedFamily(0));
    // A rebuild drops and re-takes its subscriptions: the instance is kept.
    watcher.clear();
    watcher.watch(gatedFamily(0));
    drainEvents();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(&gatedFamily(0).resolve(graph()), first);

    // The view moves on to another argument while the old fetch is in flight.
    watcher.clear();
    watcher.watch(gatedFamily(2));
    drainEvents();
    EXPECT_EQ(log, std::vector<QString>{"dispose 0"});
    gates[0]->open(5); // the released instance's reply arrives: nobody is told
    gates[2]->open(7);
    drainEvents();
    EXPECT_EQ(*graph().read(gatedFamily(2)).value(), 7);

    // Asking again for the released argument computes a fresh instance.
    gates[0] = std::make_unique<Gate>();
    EXPECT_TRUE(graph().read(gatedFamily(0)).isLoading());
    gates[0]->open(9);
    drainEvents();
    EXPECT_EQ(*graph().read(gatedFamily(0)).value(), 9);
    // Plain cells and instances only ever read are never released.
    drainEvents();
    EXPECT_EQ(log, std::vector<QString>{"dispose 0"});
}

int g_keyedRuns = 0;
const AsyncFamily<int, std::shared_ptr<const int>>
    keyedFamily("keyedFamily", [](Ref, std::shared_ptr<const int> key) -> QCoro::Task<int> {
        ++g_keyedRuns;
        co_return *key;
    });

TEST_F(StateGraphTest, InvalidatingAnArgumentNobodyAskedForKeepsNothingAlive) {
    auto key = std::make_shared<const int>(4);
    const std::weak_ptr<const int> weak = key;
    graph().invalidate(keyedFamily(key));
    key.reset();
    drainEvents();
    EXPECT_TRUE(weak.expired());

    // An instance that exists is refreshed as before.
    Watcher watcher(graph(), [] {});
    key = std::make_shared<const int>(5);
    watcher.watch(keyedFamily(key));
    drainEvents();
    auto* node = &keyedFamily(key).resolve(graph());
    const int runs = g_keyedRuns;
    graph().invalidate(keyedFamily(key));
    drainEvents();
    EXPECT_EQ(g_keyedRuns, runs + 1) << "computed again";
    EXPECT_EQ(*graph().read(keyedFamily(key)).value(), 5);
    EXPECT_EQ(&keyedFamily(key).resolve(graph()), node);
}

TEST_F(StateGraphTest, AWaiterOnAReleasedInstanceEndsInsteadOfTouchingIt) {
    Watcher watcher(graph(), [] {});
    watcher.watch(waitsForFamily);
    // The waiter moves to another instance; its outdated computation still
    // waits on the first one, which nothing watches any more.
    graph().setState(which, 2);
    drainEvents();
    EXPECT_EQ(log, std::vector<QString>{"dispose 1"});
    gates[1]->open(3); // the released instance's own reply: published nowhere
    gates[2]->open(4);
    drainEvents();
    drainEvents();
    const auto snapshot = graph().read(waitsForFamily);
    ASSERT_TRUE(snapshot.isData());
    EXPECT_EQ(*snapshot.value(), 4);
}

TEST_F(StateGraphTest, ACycleIsReportedNotAHang) {
    EXPECT_THROW(graph().read(cycleA), CycleError);
}

} // namespace

#include "state_graph_test.moc"
