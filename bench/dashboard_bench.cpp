// The dashboard page at 1280 × 820 against a local HTTP server holding a large
// reply (366 trend points, 200 models, 200 agents, 1,000 repositories):
//   refresh tick: from the tick to the page painted with the new reply
//                 (fetch, decode, update, layout, paint); goal under 30 ms
//   filter presses: resident memory after 100 and after 1,000 presses, each
//                 press waiting for its reply; goal flat within 5 MB
#include "providers/app_providers.h"
#include "screens/dashboard_screen.h"
#include "theme/app_theme.h"
#include "widgets/kpi_cards.h"

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

using namespace quorvane;

namespace {

// Builds the body the local server sends, as JSON text. The seed moves many of the headline
// figures and list values, so a refresh from one reply to the other has changes to show, while the
// list lengths stay equal. The budget fraction 0.61728 is 1234.56 / 2000, the cost at seed 0 over
// the budget.
std::string largeReply(int seed) {
    Json reply = {{"taskCount", 12000 + seed},
                  {"prevTaskCount", 11000},
                  {"totalRetries", 3800 + seed},
                  {"prevTotalRetries", 3000},
                  {"retryRate", 0.21 + seed * 0.01},
                  {"prevRetryRate", 0.2},
                  {"avgRetries", 0.3},
                  {"activeCount", 3 + seed},
                  {"completedCount", 640},
                  {"abandonedCount", 90},
                  {"inputTokens", 912345678901LL},
                  {"outputTokens", 12345678 + seed},
                  {"agentCount", 200},
                  {"estimatedCostUsd", 1234.56 + seed},
                  {"prevEstimatedCostUsd", 1000.0},
                  {"budgetUsd", 2000},
                  {"budgetUsedFraction", 0.61728}};
    Json trend = Json::array();
    Json daily = Json::array();
    const QDate first(2025, 1, 1);
    // 2025 has 365 days, so the 366 points run from 2025-01-01 to 2026-01-01 inclusive.
    for (int i = 0; i < 366; ++i) {
        const std::string day = first.addDays(i).toString(Qt::ISODate).toStdString();
        trend.push_back({{"day", day},
                         {"retries", (i * 37 + seed) % 50},
                         {"tasks", 40 + (i * 11 + seed) % 60}});
        daily.push_back(
            {{"day", day}, {"completed", (i * 7 + seed) % 20}, {"abandoned", (i * 3) % 6}});
    }
    Json hours = Json::array();
    for (int h = 0; h < 24; ++h)
        hours.push_back({{"hour", h}, {"count", (h * 13 + seed) % 70}});
    Json tools = Json::array();
    for (int i = 0; i < 40; ++i)
        tools.push_back({{"sourceTool", "tool-" + std::to_string(i)}, {"count", 100 - i + seed}});
    Json events = Json::array();
    for (int i = 0; i < 60; ++i)
        events.push_back(
            {{"eventType", "EVENT_TYPE_" + std::to_string(i)}, {"count", 500 - i + seed}});
    Json models = Json::array();
    Json rates = Json::array();
    Json agents = Json::array();
    Json health = Json::array();
    for (int i = 0; i < 200; ++i) {
        const std::string model = "provider/model-" + std::to_string(i);
        // Input and output tokens exceed the 32-bit signed range, so decoding has to carry 64-bit
        // values.
        models.push_back({{"model", model},
                          {"inputTokens", 3000000000LL + i * 1000 + seed},
                          {"outputTokens", 2147483648LL},
                          {"events", 10},
                          {"estimatedCostUsd", 1.5 + i}});
        rates.push_back({{"model", model}, {"retryRate", 0.01 * (i % 40) + seed * 0.001}});
        const std::string agent = "agent-" + std::to_string(i);
        agents.push_back({{"agentId", agent},
                          {"agentName", agent},
                          {"taskCount", 40 + i + seed},
                          {"retryCount", i % 9},
                          {"inputTokens", 30000},
                          {"outputTokens", 12000}});
        // Every fifth agent is marked stale, 40 of the 200. The flag is set directly and does not
        // follow from the heartbeat time, which is the same for each agent.
        health.push_back({{"agentId", agent},
                          {"agentName", agent},
                          {"lastHeartbeatAt", "2025-05-01T09:30:00Z"},
                          {"stale", i % 5 == 0},
                          {"activeTasks", i % 4}});
    }
    Json repos = Json::array();
    for (int i = 0; i < 1000; ++i)
        repos.push_back(
            {{"repoName", "repository-" + std::to_string(i)}, {"taskCount", 1000 - i + seed}});
    Json buckets = Json::array();
    for (int i = 0; i < 12; ++i)
        buckets.push_back(
            {{"bucket", std::to_string(i * 5) + "-" + std::to_string(i * 5 + 5) + "m"},
             {"count", i * i + seed}});
    // Moving hands the large arrays over without copying them, so nothing may be added to the
    // locals after this point.
    reply["retryTrend"] = std::move(trend);
    reply["dailyCompletionRate"] = std::move(daily);
    reply["hourlyActivity"] = std::move(hours);
    reply["byTool"] = std::move(tools);
    reply["byEventType"] = std::move(events);
    reply["byModel"] = std::move(models);
    reply["byModelRetryRate"] = std::move(rates);
    reply["byAgent"] = std::move(agents);
    reply["agentHealth"] = std::move(health);
    reply["byRepo"] = std::move(repos);
    reply["durationDistribution"] = std::move(buckets);
    return reply.dump();
}

// Counts the CPU time of the whole process, all threads together. The server runs in this process,
// so its share of a refresh is included, and the result can exceed the wall time.
double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Takes the number from the VmRSS line, which the kernel gives in kB: 204800 becomes 200 MiB.
// Returns 0 if the file cannot be opened or has no such line. The figure covers the server and its
// replies as well as the page.
double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return 0;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// for 20 samples, index 10, the eleventh smallest. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the event loop on the calling thread until the condition holds, and returns false once the
// timeout has passed. The condition is tested before any event is handled, so one that already
// holds returns at once. With a condition that is always false it serves as a timed pause during
// which timers and painting go on.
template <class Done> bool pumpUntil(Done done, int timeoutMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // The 5 ms limit brings control back to the condition and the timeout even when events
        // keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Without a display the page is rendered offscreen. The choice has to be made before the
    // application object is constructed.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::loadFonts();

    // Both replies are serialized up front, so building them does not count towards a tick.
    const std::string replies[2] = {largeReply(0), largeReply(7)};
    // Guards current, which this thread flips while the server's threads read it. The replies
    // themselves do not change once the server runs.
    std::mutex mutex;
    int current = 0;
    httplib::Server server;
    server.Get("/api/v1/dashboard", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(mutex);
        // With a charset the server sends the reply uncompressed, as the
        // backend does; compressing 0.5 MB would dominate the figure.
        response.set_content(replies[current], "application/json; charset=utf-8");
    });
    // Binding before the thread starts makes the port known here, for the service address below.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    // The overrides are in place before the page is created with this graph, so its first fetch
    // already goes to the local server.
    state::Container graph;
    graph.overrideWith(backendReadyProvider,
                       [](state::Ref) -> QCoro::Task<bool> { co_return true; });
    graph.overrideWith(apiServiceProvider, [port](state::Ref) {
        return std::shared_ptr<const ApiService>(std::make_shared<ApiService>(
            QStringLiteral("http://127.0.0.1:%1").arg(port), QString()));
    });
    QWidget window;
    window.resize(1280, 820);
    auto* page = new DashboardScreen(
        graph, [](const QString&) {}, &window);
    page->resize(window.size());
    window.show();
    // The page counts as shown when it displays content and no refresh is under way.
    auto shown = [&] {
        return page->view() == DashboardScreen::View::content && !page->isRefreshing();
    };
    if (!pumpUntil(shown)) {
        std::fprintf(stderr, "the dashboard never showed its data\n");
        return 1;
    }
    // Paints the whole window once before any timing, so the very first paint is in no tick.
    window.grab();

    // ---- refresh ticks, alternating between the two replies -----------------
    std::vector<double> wall;
    std::vector<double> cpu;
    // 21 ticks with the first left out give 20 samples. The page starts on reply 0, so the first
    // tick switches to reply 1 and each later one switches back or forth.
    for (int tick = 0; tick < 21; ++tick) {
        {
            // The block releases the lock before the refresh starts, since the handler needs it to
            // answer.
            std::lock_guard lock(mutex);
            current = 1 - current;
        }
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = cpuMs();
        page->refreshTick();
        // The page learns of the new fetch on the next turn of the event
        // loop, so "shown" alone would hold before the reply has arrived: the
        // tick ends when the new reply's figures start counting up.
        if (!pumpUntil([&] { return shown() && page->overviewCards().front()->isCounting(); }))
            return 1;
        QCoreApplication::processEvents(); // pending layout requests
        // Grabbing renders the window right away, which puts the paint inside the measured time;
        // the clocks are read only afterwards.
        window.grab();
        if (tick > 0) { // the first one fills caches
            wall.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            cpu.push_back(cpuMs() - cpuStart);
        }
        // Let the count-ups and chart transitions end before the next tick.
        pumpUntil([] { return false; }, 700);
    }
    std::printf("refresh tick, large reply (fetch, decode, update, layout, paint): median %.1f ms "
                "wall, %.1f ms CPU (goal: under 30 ms)\n",
                median(wall), median(cpu));

    // ---- filter presses -------------------------------------------------------
    double after100 = 0;
    // The handler ignores the query, and 21 flips have left current at 1, so every fetch gets the
    // same reply whatever the range. Growth therefore does not come from differing data.
    for (int press = 1; press <= 1000; ++press) {
        page->_cycleRange(+1);
        if (!pumpUntil(shown))
            return 1;
        // The first 100 presses fill caches and pools; only what is added after them counts as
        // growth.
        if (press == 100) {
            pumpUntil([] { return false; }, 200);
            after100 = residentMiB();
        }
    }
    // The same 200 ms pause as before the first reading, so both are taken in the same state.
    pumpUntil([] { return false; }, 200);
    const double after1000 = residentMiB();
    std::printf("resident memory after 100 filter presses: %.1f MiB, after 1,000: %.1f MiB, "
                "growth %+.1f MiB (goal: flat within 5 MB)\n",
                after100, after1000, after1000 - after100);

    // The page goes while the graph and the server still exist. Deleting it also takes it off the
    // window's list of children, so the window does not delete it again.
    delete page;
    // Stopping makes the listening call return; joining first would wait forever. The join also
    // has to precede the end of main, because the handler refers to its locals.
    server.stop();
    serving.join();
    return 0;
}
