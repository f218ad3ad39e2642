// The tasks page under load, in a 1280 × 820 window:
//   open     a task of 10,000 events from a local HTTP server: reply decoded,
//            detail built, first paint done (goal under 200 ms);
//   scroll   its timeline from top to bottom a wheel step at a time, each
//            step painted (worst frame under 16 ms);
//   export   (with a backend's base URL) the CSV of every task fetched and
//            written to the download folder: time and peak memory.
// Usage: quorvane_tasks_bench            open and scroll
//        quorvane_tasks_bench URL         export from the backend at URL (with the
//                                         token in QUORVANE_ADMIN_TOKEN)
#include "models/task.h"
#include "models/task_view_logic.h"
#include "providers/app_providers.h"
#include "screens/task_detail_view.h"
#include "screens/task_timeline.h"
#include "services/platform_file_ops.h"
#include "theme/app_theme.h"
#include "utils/errors.h"
#include "widgets/charts/session_waterfall.h"
#include "widgets/loading_error.h"

#include "support/http_test_server.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace quorvane;

namespace {

using nlohmann::ordered_json;

const int kEvents = qEnvironmentVariableIntValue("QUORVANE_BENCH_EVENTS") > 0
                        ? qEnvironmentVariableIntValue("QUORVANE_BENCH_EVENTS")
                        : 10'000;
constexpr int kRuns = 5;

// A reply of a long session: the event kinds the timeline and the waterfall
// describe, a retry now and then, one event without a time.
std::string longTaskReply() {
    static const char* const types[] = {"SESSION_START", "EDIT",       "TOOL_USAGE", "TOKEN_USAGE",
                                        "TEST_FAIL",     "COMPACTION", "SUBAGENT",   "PROMPT"};
    const QDateTime start(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC);
    ordered_json timeline = ordered_json::array();
    for (int i = 0; i < kEvents; ++i) {
        const std::string type = types[i % 8];
        ordered_json payload = ordered_json::object();
        if (type == "EDIT")
            payload = {{"file", "src/module_" + std::to_string(i % 97) + "/file.cpp"},
                       {"search", std::string(80, 'x')}};
        else if (type == "TOOL_USAGE")
            payload = {{"runCommands", i % 7}, {"readFiles", i % 11}};
        else if (type == "TOKEN_USAGE")
            payload = {
                {"model", "provider/model-large"}, {"inputTokens", 1200 + i}, {"outputTokens", 34}};
        else if (type == "TEST_FAIL")
            payload = {{"error", "expected 3 but got 4 in test case " + std::to_string(i)}};
        const std::string time =
            i == 17 ? std::string()
                    : start.addMSecs(i * 1300LL).toString(Qt::ISODateWithMs).toStdString();
        timeline.push_back(
            {{"event_type", type},
             {"summary", "Step " + std::to_string(i) + ": the agent worked on part of the change " +
                             std::string(static_cast<size_t>(i % 5) * 30, 'y')},
             {"occurred_at", time},
             {"is_retry_signal", i % 50 == 49},
             {"payload", payload}});
    }
    const ordered_json reply = {{"id", "claude:long-session"},
                                {"source_tool", "CLAUDE_CODE"},
                                {"status", "DONE"},
                                {"title", "A long session"},
                                {"retry_count", 200},
                                {"input_tokens", 1'000'000},
                                {"output_tokens", 90'000},
                                {"repo_name", "quorvane"},
                                {"started_at", "2025-03-01T09:00:00Z"},
                                {"timeline", timeline}};
    return reply.dump();
}

double ms(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// CPU time of this thread: on a machine shared with other work the wall
// clock also counts the time the thread waited for a core.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall clock and this thread's CPU time since it was made.
struct Stopwatch {
    QElapsedTimer wall;
    double cpuStart = threadCpuMs();
    Stopwatch() { wall.start(); }
    double wallMs() const { return ms(wall); }
    double cpuMs() const { return threadCpuMs() - cpuStart; }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::unique_ptr<state::Container> graphFor(const QString& baseUrl) {
    auto graph = std::make_unique<state::Container>();
    graph->overrideWith(backendReadyProvider,
                        [](state::Ref) -> QCoro::Task<bool> { co_return true; });
    graph->overrideWith(apiServiceProvider, [baseUrl](state::Ref) {
        return std::shared_ptr<const ApiService>(std::make_shared<ApiService>(baseUrl, QString()));
    });
    return graph;
}

int openAndScroll() {
    const std::string body = longTaskReply();
    test::HttpTestServer server;
    // Served as it is: a JSON type would make the test server compress it,
    // which the real backend does not do and which would dominate the time.
    server.route("GET", "/api/v1/tasks/claude:long-session",
                 {200, body, "application/octet-stream"});
    if (qEnvironmentVariableIsSet("QUORVANE_BENCH_VERBOSE"))
        std::fprintf(stderr, "serving on %s\n", qPrintable(server.baseUrl()));

    std::vector<double> decode;
    for (int run = 0; run < kRuns; ++run) {
        const Stopwatch watch;
        const TaskDetail detail = TaskDetail::fromJson(Json::parse(body));
        decode.push_back(watch.cpuMs());
    }

    QWidget window;
    window.resize(1280, 820);
    window.show();
    QApplication::processEvents();

    std::vector<double> openWall, openCpu;
    std::unique_ptr<state::Container> graph;
    TaskDetailView* view = nullptr;
    for (int run = 0; run < kRuns; ++run) {
        delete view;
        graph = graphFor(server.baseUrl());
        const Stopwatch watch;
        view = new TaskDetailView(*graph, QStringLiteral("claude:long-session"), {}, &window);
        view->resize(window.size());
        view->show();
        while (view->view() != TaskDetailView::View::detail) {
            if (view->view() == TaskDetailView::View::error) {
                std::fprintf(stderr, "the task did not open: %s\n",
                             qPrintable(view->errorView()->text()));
                return 1;
            }
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        window.repaint();
        openWall.push_back(watch.wallMs());
        openCpu.push_back(watch.cpuMs());
    }
    std::printf("open a task of %d events to first paint: median %.1f ms CPU, %.1f ms wall "
                "(goal < 200 ms)\n",
                kEvents, median(openCpu), median(openWall));
    std::printf("  of which decoding its %d events (%.1f KB): median %.1f ms CPU\n", kEvents,
                static_cast<double>(body.size()) / 1024, median(decode));

    // Scroll the area that holds the timeline a wheel step at a time; each
    // step repaints what the scrolled area covers, as the window would.
    QScrollArea* scroll = nullptr;
    for (QWidget* w = view->timeline(); w && !scroll; w = w->parentWidget())
        scroll = qobject_cast<QScrollArea*>(w);
    // The page scrolls down to the timeline first.
    for (QWidget* w = scroll->parentWidget(); w; w = w->parentWidget())
        if (auto* page = qobject_cast<QScrollArea*>(w)) {
            page->ensureWidgetVisible(scroll, 0, 0);
            break;
        }
    QApplication::processEvents();
    QScrollBar* bar = scroll->verticalScrollBar();
    const QRect area(scroll->viewport()->mapTo(&window, QPoint()), scroll->viewport()->size());
    const int step = 3 * 20; // three lines of 20 units, as a wheel notch scrolls
    std::vector<double> frameWall, frameCpu;
    bar->setValue(0);
    QApplication::processEvents();
    for (int value = 0; value <= bar->maximum() + step; value += step) {
        const Stopwatch watch;
        bar->setValue(std::min(value, bar->maximum()));
        window.repaint(area);
        frameWall.push_back(watch.wallMs());
        frameCpu.push_back(watch.cpuMs());
    }
    const auto worstAt = std::max_element(frameCpu.begin(), frameCpu.end()) - frameCpu.begin();
    std::sort(frameWall.begin(), frameWall.end());
    std::sort(frameCpu.begin(), frameCpu.end());
    const auto over =
        std::count_if(frameCpu.begin(), frameCpu.end(), [](double f) { return f >= 16; });
    std::printf("scroll the timeline end to end (%zu steps of %d units, %d × %d): worst frame "
                "%.2f ms CPU, %.2f ms wall (goal < 16 ms); median %.2f ms, 99th %.2f ms CPU; "
                "%td frames of 16 ms or more; the worst is step %td\n",
                frameCpu.size(), step, area.width(), area.height(), frameCpu.back(),
                frameWall.back(), frameCpu[frameCpu.size() / 2],
                frameCpu[frameCpu.size() * 99 / 100], over, worstAt);
    delete view;
    return 0;
}

long peakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QCoro::Task<QString> exportOnce(const QString& baseUrl, const QString& token) {
    const ApiService api(baseUrl, token);
    auto request = api.exportTasksCsv(DashboardFilters{});
    const QString csv = co_await std::move(request);
    auto save = saveCsvExport(csv, csvExportFileName(QDateTime::currentMSecsSinceEpoch()));
    co_return co_await std::move(save);
}

int exportAll(const QString& baseUrl, const QString& token) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    const long before = peakKb();
    QElapsedTimer timer;
    timer.start();
    QString path;
    QString error;
    bool done = false;
    // A named closure: the coroutine keeps a pointer to it while it runs.
    const auto run = [&]() -> QCoro::Task<void> {
        try {
            path = co_await exportOnce(baseUrl, token);
        } catch (...) {
            error = errorText(std::current_exception());
        }
        done = true;
    };
    auto running = run();
    while (!done)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "the export failed: %s\n", qPrintable(error));
        return 1;
    }
    const double elapsed = ms(timer);
    QFile file(path);
    qint64 lines = 0;
    if (file.open(QIODevice::ReadOnly))
        while (!file.readLine().isEmpty())
            ++lines;
    // No figure is asked for: these goals are ours (about a second per 25,000
    // tasks; memory a few times the CSV's size).
    std::printf("export %lld tasks (%.1f MB): %.0f ms (goal < 2000 ms); app peak resident "
                "%ld MB, %ld MB above its level before (goal < 100 MB)\n",
                lines - 1, static_cast<double>(file.size()) / (1 << 20), elapsed, peakKb() / 1024,
                (peakKb() - before) / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::loadFonts();
    AppTheme::install(app, Brightness::dark);
    if (argc > 1)
        return exportAll(QString::fromLocal8Bit(argv[1]),
                         QString::fromLocal8Bit(qgetenv("QUORVANE_ADMIN_TOKEN")).trimmed());
    return openAndScroll();
}
