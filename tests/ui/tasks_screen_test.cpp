// The tasks page against a local HTTP server: list, paging, export, the task
// detail with its timeline and change popup, and the session waterfall.
#include "providers/app_providers.h"
#include "screens/task_change_popup.h"
#include "screens/task_detail_view.h"
#include "screens/task_timeline.h"
#include "screens/tasks_screen.h"
#include "widgets/charts/session_waterfall.h"
#include "widgets/common_widgets.h"

#include "support/http_test_server.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/wait.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using namespace quorvane;
using quorvane::test::HttpTestServer;
using quorvane::test::ScopedEnv;
using quorvane::test::waitUntil;

namespace {

using nlohmann::ordered_json;

// A reply of `count` tasks numbered from `first`, with the given total (none:
// the member is left out).
std::string taskPage(int first, int count, std::optional<int> total) {
    // Ids and titles carry the task's number, so a check can tell which page arrived. The retry
    // count is i % 3: task 1 has 1, task 2 has 2 and task 3 has 0.
    ordered_json items = ordered_json::array();
    for (int i = first; i < first + count; ++i)
        items.push_back({{"id", "claude:t" + std::to_string(i)},
                         {"source_tool", "CLAUDE_CODE"},
                         {"retry_count", i % 3},
                         {"status", "DONE"},
                         {"title", "Task " + std::to_string(i)}});
    ordered_json reply = {{"items", items}};
    // Without a total the key is absent rather than null, which is the case where the page has to
    // count the items itself.
    if (total)
        reply["totalCount"] = *total;
    return reply.dump();
}

// Each test registers routes on the local server, calls open() and then polls the page's view,
// because replies arrive through the event loop. The page's callbacks write into selected and
// backs instead of navigating, so a test plays the shell and calls setInput itself.
class TasksScreenTest : public ::testing::Test {
protected:
    // Time zone and overrides have to be in place before open() builds the page. tzset makes the C
    // library read the changed TZ, and the detail test relies on UTC when it expects 10:00:00Z to
    // be shown as 10:00:00.
    void SetUp() override {
        env.set("TZ", QStringLiteral("UTC"));
        tzset();
        graph = std::make_unique<state::Container>();
        graph->overrideWith(backendReadyProvider,
                            [](state::Ref) -> QCoro::Task<bool> { co_return true; });
        // The service is built inside the lambda, when the provider is evaluated, and not here.
        // The lambda keeps this, so the fixture and its server must outlive the container.
        graph->overrideWith(apiServiceProvider, [this](state::Ref) {
            return std::shared_ptr<const ApiService>(
                std::make_shared<ApiService>(server.baseUrl(), QString()));
        });
        window.resize(1100, 800);
    }
    // The page goes first because it was built on *graph, then the container, then whatever events
    // the two left queued. Deleting a null page is harmless, which a test that deletes the page
    // itself depends on.
    void TearDown() override {
        delete page;
        graph.reset();
        test::drainEvents();
        tzset();
    }

    // Call this once per test: page holds a single pointer, so TearDown would delete just the
    // latest page before the container goes. Routes and provider state for the first request must
    // be set before the call.
    TasksScreen* open(std::optional<QString> taskId = std::nullopt) {
        page = new TasksScreen(*graph, input(taskId), &window);
        page->resize(window.size());
        window.show();
        return page;
    }
    // The callbacks capture the fixture and record what the page asked for. An absent taskId asks
    // for the list, a given one for that task's detail.
    PageInput input(std::optional<QString> taskId) {
        return {
            taskId, {}, [this](const QString& id) { selected.append(id); }, [this] { ++backs; }};
    }
    // This is the query of the latest request of whatever route, so read it before something else
    // on the page sends another one.
    std::string lastQuery() const { return server.lastRequest().rawQuery(); }
    // A closed popup is hidden at once and deleted later.
    bool popupShown() const {
        // The search still finds a popup that is closed but awaiting deletion, so the result rests
        // on visibility and not on whether a child exists.
        for (const auto* popup : window.findChildren<ChangePopup*>())
            if (popup->isVisible())
                return true;
        return false;
    }

    // Members are destroyed in reverse order: the window goes before the container, the container
    // before the server its override refers to, and the environment last.
    ScopedEnv env;
    HttpTestServer server;
    std::unique_ptr<state::Container> graph;
    QWidget window;
    // Deleted by TearDown. A test that deletes the page earlier must set this to null, or it would
    // be deleted twice.
    TasksScreen* page = nullptr;
    QStringList selected;
    int backs = 0;
};

// The upper edge of a single page: 80 tasks fill a page of size 80 exactly, so no second page may
// be offered.
TEST_F(TasksScreenTest, OnePageShowsNoPagingAndRowsAreNumbered) {
    server.route("GET", "/api/v1/tasks", {200, taskPage(1, 80, 80)});
    open();
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    // Just the end of the query is compared, which leaves the parameters that come from the
    // dashboard filters free to vary.
    EXPECT_TRUE(lastQuery().ends_with("&page=0&size=80")) << lastQuery();
    EXPECT_TRUE(page->pageText().isEmpty());
    EXPECT_FALSE(page->pagingShown());
    EXPECT_TRUE(page->exportButton()->isVisibleTo(page));
    ASSERT_EQ(page->rowCount(), 80);
    // Rows count from 0 and the number shown counts from 1. Task 1 has 1 % 3 = 1 retry, hence
    // "retries 1".
    EXPECT_EQ(page->rowTexts(0),
              (QStringList{"1", "Task 1", "CLAUDE_CODE", " · retries 1 · DONE"}));
    EXPECT_EQ(page->rowTexts(79).first(), "80");
    // Row 2 is the third task, so the callback must receive the full id with its prefix,
    // claude:t3.
    page->tapRow(2);
    EXPECT_EQ(selected, QStringList{"claude:t3"});

    // Without a total the items are counted: still one page.
    server.route("GET", "/api/v1/tasks", {200, taskPage(1, 80, std::nullopt)});
    // The provider is keyed by the filters, so the current ones are read first to invalidate the
    // entry that the page is watching.
    graph->invalidate(tasksProvider(graph->read(dashboardFiltersProvider)));
    // The page already shows a list, so waiting for the view alone would succeed at once. The
    // second request proves that the reload has begun.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    EXPECT_FALSE(page->pagingShown());
}

TEST_F(TasksScreenTest, EightyOneTasksMakeTwoPages) {
    // One task more than a page holds: 81 / 80 rounded up is 2 pages, and the last one has a
    // single row.
    server.route("GET", "/api/v1/tasks", {200, taskPage(1, 80, 81)});
    open();
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    EXPECT_EQ(page->pageText(), "Page 1 of 2 · 81 tasks");
    ASSERT_TRUE(page->pagingShown());
    EXPECT_FALSE(page->previousButton()->isEnabled());
    EXPECT_TRUE(page->nextButton()->isEnabled());

    // The route is swapped before the click so that the next request gets the new reply. The 200
    // ms delay keeps the loading state up long enough for polling to see it.
    server.route("GET", "/api/v1/tasks",
                 {200, taskPage(81, 1, 81), "application/json", std::chrono::milliseconds(200)});
    page->nextButton()->click();
    // A new page shows the loading indicator until it arrives.
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::loading; }));
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    EXPECT_TRUE(lastQuery().ends_with("&page=1&size=80")) << lastQuery();
    EXPECT_EQ(page->pageText(), "Page 2 of 2 · 81 tasks");
    ASSERT_EQ(page->rowCount(), 1);
    // Row numbers run on across pages: page index 1 starts at 1 * 80 + 1 = 81.
    EXPECT_EQ(page->rowTexts(0).first(), "81");
    EXPECT_TRUE(page->previousButton()->isEnabled());
    EXPECT_FALSE(page->nextButton()->isEnabled());
    page->nextButton()->click(); // disabled: nothing happens
    test::drainEvents();
    // The provider holds an index counted from 0, so "Page 2" is 1. A click that had got through
    // the disabled button would have made it 2.
    EXPECT_EQ(graph->read(tasksPageProvider), 1);

    // A refresh of the same page keeps the list shown while it reloads.
    graph->invalidate(tasksProvider(graph->read(dashboardFiltersProvider)));
    // The route still answers after 200 ms, so once the events are drained the reload is under way
    // and the view is read in the middle of it.
    test::drainEvents();
    EXPECT_EQ(page->view(), TasksScreen::View::list);
}

TEST_F(TasksScreenTest, APagePastTheEndMovesToTheLastPage) {
    // Set before open() so that the very first request already asks for a page that does not
    // exist.
    graph->setState(tasksPageProvider, 5);
    server.route("GET", "/api/v1/tasks", {200, R"({"items":[],"totalCount":170})"});
    open();
    // 170 tasks at 80 a page make 3 pages, so the last index is 2. The page has to write the
    // corrected index back into the provider by itself.
    ASSERT_TRUE(waitUntil([&] { return graph->read(tasksPageProvider) == 2; }));
    // The request for index 2 may already have been answered with the empty reply, so the route
    // gets real rows and the provider is invalidated to fetch them. Index 2 starts at task 161 and
    // holds the remaining 10.
    server.route("GET", "/api/v1/tasks", {200, taskPage(161, 10, 170)});
    graph->invalidate(tasksProvider(graph->read(dashboardFiltersProvider)));
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    EXPECT_TRUE(lastQuery().ends_with("&page=2&size=80")) << lastQuery();
    EXPECT_EQ(page->rowTexts(0).first(), "161");
}

TEST_F(TasksScreenTest, EmptyAndFailedListsAndRetry) {
    // Zero items with a total of zero is a successful reply, and it must lead to the empty view
    // and not to the error view.
    server.route("GET", "/api/v1/tasks", {200, R"({"items":[],"totalCount":0})"});
    open();
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::empty; }));
    EXPECT_FALSE(page->exportButton()->isVisible());
    EXPECT_FALSE(page->findChildren<QLabel*>().isEmpty());
    bool found = false;
    // The hint has no accessor of its own, so the labels below the page are searched for its exact
    // text.
    for (const QLabel* label : page->findChildren<QLabel*>())
        found |=
            label->text() == "No tasks. Start coding with Cursor/Claude or run quorvane-lite seed.";
    EXPECT_TRUE(found);

    server.route("GET", "/api/v1/tasks", {500, R"({"error":"down"})"});
    graph->invalidate(tasksProvider(graph->read(dashboardFiltersProvider)));
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::error; }));
    EXPECT_TRUE(page->errorView()->text().startsWith("ApiException(500)"))
        << page->errorView()->text().toStdString();
    // The delay leaves a gap between the click on retry and the new result, in which the view can
    // be read.
    server.route("GET", "/api/v1/tasks",
                 {200, taskPage(1, 3, 3), "application/json", std::chrono::milliseconds(200)});
    page->errorView()->retryButton()->click();
    test::drainEvents();
    // The error stays until the new result arrives.
    EXPECT_EQ(page->view(), TasksScreen::View::error);
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
}

// Three exports in a row: one that succeeds through the button, one refused by the server and one
// that cannot be saved. Each ends in a transient message on the window, which is where the test
// reads the outcome.
TEST_F(TasksScreenTest, ExportWritesIntoDownloadsAndReportsEveryOutcome) {
    QTemporaryDir home;
    // With a Downloads directory in the home directory the file goes there. The next test leaves
    // it out and expects the file directly in the home directory.
    ASSERT_TRUE(QDir(home.path()).mkdir("Downloads"));
    // HOME points into a temporary directory, so the export writes there and its files vanish with
    // the directory.
    env.set("HOME", home.path());
    server.route("GET", "/api/v1/tasks", {200, taskPage(1, 1, 1)});
    server.route("GET", "/api/v1/tasks/export.csv", {200, "id,title\nt1,Task 1\n", "text/csv"});
    // The source tool should reach the export query, while the seven-day range should not add a
    // start time. Both are set before open() so that the button exports with them.
    DashboardFilters filters;
    filters.sourceTool = QStringLiteral("CURSOR");
    filters.range = DashboardRange::d7;
    graph->setState(dashboardFiltersProvider, std::make_shared<const DashboardFilters>(filters));
    open();
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));

    page->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] { return transientMessageText(&window).has_value(); }));
    // Only the set filters, no start time for the range.
    EXPECT_EQ(lastQuery(), "sourceTool=CURSOR");
    const QString message = *transientMessageText(&window);
    // The first group captures the whole path, so the test opens the very file that the message
    // names and compares its bytes with the reply.
    const QRegularExpression pattern("^Exported to (.*/Downloads/quorvane-tasks-\\d{13}\\.csv)$");
    const auto match = pattern.match(message);
    ASSERT_TRUE(match.hasMatch()) << message.toStdString();
    QFile written(match.captured(1));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "id,title\nt1,Task 1\n");

    // A 401 keeps the reply body as the message.
    server.route("GET", "/api/v1/tasks/export.csv", {401, "unauthorised", "text/plain"});
    // A message is already showing, so waiting for one to appear would succeed at once. Calling
    // the export directly and waiting for its task guarantees that the text read next belongs to
    // this run.
    auto failed = page->_exportCsv(graph->read(dashboardFiltersProvider));
    QCoro::waitFor(failed);
    EXPECT_EQ(transientMessageText(&window), "Export failed: ApiException(401): unauthorised");

    // No home directory: nothing written, the save's error reported.
    server.route("GET", "/api/v1/tasks/export.csv", {200, "id\n", "text/csv"});
    // The server answers normally here, so the failure can come from the save alone and its
    // message carries no ApiException.
    env.unset("HOME");
    env.unset("USERPROFILE");
    auto homeless = page->_exportCsv(graph->read(dashboardFiltersProvider));
    QCoro::waitFor(homeless);
    EXPECT_EQ(transientMessageText(&window),
              "Export failed: Could not determine a home directory to save into");
}

TEST_F(TasksScreenTest, AnExportFinishingAfterThePageIsGoneStillReports) {
    QTemporaryDir home;
    env.set("HOME", home.path());
    server.route("GET", "/api/v1/tasks", {200, taskPage(1, 1, 1)});
    // The 300 ms delay keeps the export in flight while the page is deleted below.
    server.route("GET", "/api/v1/tasks/export.csv",
                 {200, "id\n", "text/csv", std::chrono::milliseconds(300)});
    open();
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    page->exportButton()->click();
    delete page;
    // Cleared so that TearDown does not delete the page a second time.
    page = nullptr;
    // The message is looked up on the window, which outlives the page. A report tied to the page
    // itself would be lost here.
    ASSERT_TRUE(waitUntil([&] { return transientMessageText(&window).has_value(); }));
    EXPECT_TRUE(transientMessageText(&window)->startsWith("Exported to " + home.path() +
                                                          "/quorvane-tasks-"));
}

// A detail whose timeline covers every kind of line.
std::string detailReply() {
    // Four events: a start at 0 s, a retry at 2 s, one without a time and one at 5 s. Together
    // they feed the expected waterfall figures and detail lines of the test below.
    ordered_json timeline = ordered_json::array();
    timeline.push_back({{"eventType", "SESSION_START"},
                        {"summary", "Session started"},
                        {"occurredAt", "2024-05-01T10:00:00Z"},
                        {"payload", ordered_json::object()}});
    // The empty note comes before the file, so a detail line that took the first member without
    // looking at its value would be blank.
    timeline.push_back({{"eventType", "EDIT"},
                        {"summary", "Edited"},
                        {"occurredAt", "2024-05-01T10:00:02Z"},
                        {"isRetrySignal", true},
                        {"payload", {{"note", ""}, {"file", "src/a.cpp"}}}});
    // This event spells its type event_type where the others use eventType, so both spellings must
    // be read. It must stay in the timeline although it has no summary or time.
    timeline.push_back({{"event_type", "NOTE"},
                        {"summary", ""},
                        {"occurredAt", ""},
                        {"payload", ordered_json::object()}});
    // The strings of 120 and 121 characters lie on either side of the length from which the popup
    // puts a value in a box. Without a read count the detail line shows a question mark in its
    // place.
    timeline.push_back({{"eventType", "TOOL_USAGE"},
                        {"summary", "Tools"},
                        {"occurredAt", "2024-05-01T10:00:05Z"},
                        {"payload",
                         {{"runCommands", 3},
                          {"short", std::string(120, 'a')},
                          {"long", std::string(121, 'b')}}}});
    return ordered_json{{"id", "claude:abc"},      {"source_tool", "CLAUDE_CODE"},
                        {"status", "DONE"},        {"retry_count", 1},
                        {"input_tokens", 1200},    {"output_tokens", 34},
                        {"repo_name", "quorvane"}, {"started_at", "2024-05-01T10:00:00Z"},
                        {"timeline", timeline}}
        .dump();
}

// One reply is followed through header, chips, waterfall, timeline and popup, and then back to the
// list. The expected figures come from detailReply(), so a change there has to be carried over
// here.
TEST_F(TasksScreenTest, DetailShowsHeaderChipsWaterfallTimelineAndPopups) {
    server.route("GET", "/api/v1/tasks/claude:abc", {200, detailReply()});
    open(QStringLiteral("claude:abc"));
    // Asserted without waiting: the page switches to the detail at once, and the detail view then
    // loads by itself.
    ASSERT_EQ(page->view(), TasksScreen::View::detail);
    TaskDetailView* detail = page->detailView();
    ASSERT_TRUE(waitUntil([&] { return detail->view() == TaskDetailView::View::detail; }));
    // The reply has no title, so the header falls back to the id without the part up to the colon.
    EXPECT_EQ(detail->headerTitle(), "abc");
    EXPECT_EQ(detail->backButton()->toolTip(), "Back to tasks");
    EXPECT_EQ(detail->chips(),
              (QStringList{"STATUS=DONE", "RETRIES=1", "INPUT TOKENS=1200", "OUTPUT TOKENS=34",
                           "REPO=quorvane", "STARTED=2024-05-01 10:00:00"}));

    // Waterfall: three timed events; the one without a time is left out.
    ASSERT_NE(detail->waterfall(), nullptr);
    // From first to last event are 5 s, and the last one counts for 1 s more, which gives 6.0s.
    // Three events have a time and one of them is a retry.
    EXPECT_EQ(detail->waterfall()->statValues(), (QStringList{"6.0s", "3", "1"}));

    // Timeline: every event, detail only where it differs from the summary.
    TimelineList* timeline = detail->timeline();
    ASSERT_EQ(timeline->rowCount(), 4);
    EXPECT_EQ(timeline->detailLine(0), "");
    // The empty note is passed over and the line is made from the file.
    EXPECT_EQ(timeline->detailLine(1), "Modified src/a.cpp");
    EXPECT_EQ(timeline->detailLine(2), "");
    EXPECT_EQ(timeline->detailLine(3), "Ran 3 commands, read ? files");
    EXPECT_EQ(detail->findChild<QLabel*>(QStringLiteral("timelineCut")), nullptr); // whole

    // A tap on a line opens its popup over the window; long values are boxed.
    QTest::mouseClick(timeline, Qt::LeftButton, {}, timeline->rowRect(3).center());
    auto* popup = window.findChild<ChangePopup*>();
    ASSERT_NE(popup, nullptr);
    EXPECT_LE(popup->card()->width(), 560);
    EXPECT_LE(popup->card()->height(), 500);
    // Keys and values alternate after the summary, in the order of the payload. Of the two long
    // strings just the one with 121 characters is boxed.
    EXPECT_EQ(popup->bodyTexts(), (QStringList{"SUMMARY", "Tools", "runCommands", "3", "short",
                                               QString(120, u'a'), "long", QString(121, u'b')}));
    EXPECT_EQ(popup->boxedValues(), 1);
    popup->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !popupShown(); }));

    // Nothing to say: only the fixed text; a click beside the card closes it.
    popup = detail->_showChangePopup(TaskTimelineEvent{});
    EXPECT_EQ(popup->bodyTexts(), QStringList{"No additional details available for this event."});
    // The point (2, 2) is in the popup's own corner, away from the card, so the click reaches the
    // popup and not the card.
    QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(2, 2));
    ASSERT_TRUE(waitUntil([&] { return !popupShown(); }));

    // A megabyte value goes into the text view whole.
    TaskTimelineEvent huge;
    // 1 << 20 is 1,048,576 characters, and the check on the last body text expects that exact
    // length, so a shortened value would fail.
    huge.payload = ordered_json{{"diff", std::string(1 << 20, 'x')}};
    popup = detail->_showChangePopup(huge);
    EXPECT_EQ(popup->boxedValues(), 1);
    EXPECT_EQ(popup->bodyTexts().last().size(), 1 << 20);
    popup->close();

    // The back button just reports to the callback. The page stays on the detail until setInput
    // passes an input without a task, as done below.
    detail->backButton()->click();
    EXPECT_EQ(backs, 1);
    // The shell clears the task: the same page shows the list again.
    server.route("GET", "/api/v1/tasks", {200, taskPage(1, 2, 2)});
    page->setInput(input(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return page->view() == TasksScreen::View::list; }));
    EXPECT_EQ(page->detailView(), nullptr);
}

// Three tasks pass through the same page one after the other by setInput: a bare one, one with a
// cut timeline and one that fails and is retried.
TEST_F(TasksScreenTest, DetailWithoutEventsOrExtrasAndAFailedDetail) {
    // An agent that logs no token counts: the figures are unknown, not zero.
    server.route("GET", "/api/v1/tasks/t1",
                 {200, R"({"id":"t1","title":"  ","status":"ACTIVE","timeline":[],)"
                       R"("input_tokens":null,"output_tokens":null,"tokens_known":false})"});
    open(QStringLiteral("t1"));
    TaskDetailView* detail = page->detailView();
    ASSERT_TRUE(waitUntil([&] { return detail->view() == TaskDetailView::View::detail; }));
    // A title of nothing but spaces counts as missing, so the header shows the id.
    EXPECT_EQ(detail->headerTitle(), "t1");
    // A missing retry count reads as 0, while repository and start time get no chip when the reply
    // lacks them. These four chips are therefore the minimum.
    EXPECT_EQ(detail->chips(), (QStringList{"STATUS=ACTIVE", "RETRIES=0", "INPUT TOKENS=unknown",
                                            "OUTPUT TOKENS=unknown"}));
    EXPECT_TRUE(detail->showsNoEvents());
    EXPECT_EQ(detail->waterfall(), nullptr);

    // A timeline the backend cut says how much of it shows.
    server.route("GET", "/api/v1/tasks/t3",
                 {200, R"({"id":"t3","timelineTotal":25000,"timeline":[{"eventType":"EDIT"}]})"});
    page->setInput(input(QStringLiteral("t3")));
    // Read the pointer again after setInput instead of using the one obtained for the former task.
    detail = page->detailView();
    ASSERT_TRUE(waitUntil([&] { return detail->view() == TaskDetailView::View::detail; }));
    auto* cut = detail->findChild<QLabel*>(QStringLiteral("timelineCut"));
    ASSERT_NE(cut, nullptr);
    // The comparison stops after the first two digits of 25000, so it does not depend on how
    // thousands are separated.
    EXPECT_TRUE(cut->text().startsWith("Showing the first 1 of 25")) << cut->text().toStdString();

    server.route("GET", "/api/v1/tasks/t2", {404, R"({"error":"no such task"})"});
    page->setInput(input(QStringLiteral("t2")));
    detail = page->detailView();
    // Checked before waiting, so that the error state cannot be read from the view of the previous
    // task.
    ASSERT_EQ(detail->taskId(), "t2");
    ASSERT_TRUE(waitUntil([&] { return detail->view() == TaskDetailView::View::error; }));
    EXPECT_TRUE(detail->errorView()->text().startsWith("ApiException(404)"));
    // The retry has to send a new request, since the route now succeeds. An id alone is enough for
    // a detail to be shown.
    server.route("GET", "/api/v1/tasks/t2", {200, R"({"id":"t2"})"});
    detail->errorView()->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return detail->view() == TaskDetailView::View::detail; }));
}

// ---- waterfall ----------------------------------------------------------------------

TaskTimelineEvent timedEvent(const QString& type, qint64 ms, bool retry = false) {
    // Builds an event at a given number of milliseconds since the epoch, written as ISO text in
    // UTC with milliseconds, because the chart reads its times from text. For example
    // 1'700'000'001'000 becomes 2023-11-14T22:13:21.000Z.
    TaskTimelineEvent e;
    e.eventType = type;
    e.summary = type + QStringLiteral(" happened");
    e.occurredAt = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
    e.isRetrySignal = retry;
    e.payload = ordered_json{{"file", "a.cpp"}};
    return e;
}

TEST_F(TasksScreenTest, WaterfallOfOneEventAndOfNone) {
    // A single event has no successor to measure against, so it counts for one second: a span of
    // 1.0s, one event, no retries.
    SessionWaterfallChart one({timedEvent("EDIT", 1'700'000'000'000)});
    EXPECT_EQ(one.statValues(), (QStringList{"1.0s", "1", "0"}));
    ASSERT_NE(one.body(), nullptr);
    // With one row the canvas, 56 high, is shorter than the scroll area, 80 high. The test with
    // 10,000 rows finds the area at 480, so beyond some point the rows scroll.
    EXPECT_EQ(one.body()->scrollArea()->height(), 80);
    EXPECT_EQ(one.body()->canvas()->height(), 56);

    TaskTimelineEvent untimed;
    // Text that is no date leaves the event out of the chart. With nothing left there is no body
    // at all, so body() must be checked for null before use.
    untimed.occurredAt = QStringLiteral("soon");
    SessionWaterfallChart none({untimed});
    EXPECT_EQ(none.body(), nullptr);
    EXPECT_TRUE(none.statValues().isEmpty());
}

TEST_F(TasksScreenTest, WaterfallPaintsOnlyExposedRowsAndTapsShowShortLivedPopups) {
    QList<TaskTimelineEvent> events;
    // Events are 1 s apart, so the last starts at 9,999 s and the span is 10,000 s. Multiples of 7
    // are EDIT, which makes row 0 an EDIT and row 1 a TOKEN_USAGE, and row 0 alone is a retry.
    for (int i = 0; i < 10'000; ++i)
        events.append(
            timedEvent(i % 7 ? "TOKEN_USAGE" : "EDIT", 1'700'000'000'000 + i * 1000LL, i == 0));
    auto* chart = new SessionWaterfallChart(events, &window);
    chart->resize(800, 700);
    window.show();
    // The labels take the first 110 pixels, so the canvas must have been laid out wider than that
    // before the chart width below means anything.
    ASSERT_TRUE(waitUntil([&] { return chart->body()->canvas()->width() > 118; }));
    WaterfallCanvas* canvas = chart->body()->canvas();
    EXPECT_EQ(chart->body()->scrollArea()->height(), 480);
    // Grabbing a strip 480 high exposes just that part, so the paint should touch about 20 rows
    // and not all 10,000.
    canvas->grab(QRect(0, 0, canvas->width(), 480));
    EXPECT_LE(canvas->lastPaintedRows(), 21);
    EXPECT_GE(canvas->lastPaintedRows(), 19);

    // Row 0 starts at the chart's left edge (the retry), row 1 a second later.
    const double c = canvas->chartWidth();
    // Row 1 starts 1 s into 10,000 s: with a chart width of 600 that is 0.06 pixels right of the
    // edge. Such a thin bar must still be found by a tap.
    canvas->_handleTap(QPointF(110 + c * 1000.0 / 10'000'000, 30), c);
    auto popups = window.findChildren<WaterfallPopup*>();
    ASSERT_EQ(popups.size(), 1);
    EXPECT_TRUE(popups[0]->texts().contains("TOKEN_USAGE"));
    EXPECT_TRUE(popups[0]->texts().contains("Duration: 1.0s"));
    // Beside the bars or in the label column: nothing.
    canvas->_handleTap(QPointF(100, 30), c);
    // The x of 110 + c is the right end of the chart, far from row 1's bar at the left.
    canvas->_handleTap(QPointF(110 + c, 30), c);
    EXPECT_EQ(window.findChildren<WaterfallPopup*>().size(), 1);
    // The chart going away leaves the popup to its own three seconds.
    delete chart;
    EXPECT_EQ(window.findChildren<WaterfallPopup*>().size(), 1);
    // The limit of 4500 ms leaves a margin over the three seconds that the popup stays.
    ASSERT_TRUE(waitUntil([&] { return window.findChildren<WaterfallPopup*>().isEmpty(); }, 4500));
}

TEST_F(TasksScreenTest, TimelineRowsTakeASecondLineExactlyWhenTheDetailIsWider) {
    // Notes of every length around the text column's width, in Latin text
    // (estimated, then measured near the edge) and in Greek (measured).
    QList<TaskTimelineEvent> events;
    // Lengths from 40 to 139 in two scripts make 200 rows, with the point where the text stops
    // fitting somewhere among them.
    for (int length = 40; length < 140; ++length)
        for (const QString& word : {QStringLiteral("fix wall "), QStringLiteral("λάθος ")}) {
            TaskTimelineEvent event;
            event.eventType = QStringLiteral("EDIT");
            event.summary = QStringLiteral("s");
            event.payload = {{"note", word.repeated(20).left(length).toStdString()}};
            events.append(event);
        }
    auto* timeline = new TimelineList(events, &window);
    window.show();
    // The font has to match the one the list uses for detail lines, since the test measures the
    // text itself and compares its verdict with the row's height.
    QFont italic = AppTheme::uiFont(12);
    italic.setItalic(true);
    const QFontMetricsF metrics(italic);
    for (const int width : {700, 900}) {
        timeline->resize(width, timeline->height());
        // The subtraction leaves 408 pixels at a width of 700 and 608 at 900. These constants
        // mirror the row's layout and must change with it.
        const double column = width - 268 - 16 - 8; // text column of the row
        int twoLines = 0;
        for (int row = 0; row < timeline->rowCount(); ++row) {
            const bool wide = metrics.horizontalAdvance(timeline->detailLine(row)) > column;
            twoLines += wide;
            // Row 0 holds the shortest Latin note and serves as the one-line height. Another row
            // must be taller by exactly one italic line when its text is wider than the column,
            // and otherwise equal.
            EXPECT_EQ(timeline->rowRect(row).height() - timeline->rowRect(0).height(),
                      wide ? QFontMetrics(italic).height() : 0)
                << width << " " << timeline->detailLine(row).toStdString();
        }
        // Guards against an empty proof: at each width at least one row must really have needed
        // the second line.
        EXPECT_GT(twoLines, 0);
    }
}

TEST_F(TasksScreenTest, ANarrowWaterfallDrawsWithoutBarsAndIgnoresTaps) {
    auto* chart = new SessionWaterfallChart(
        {timedEvent("EDIT", 1'700'000'000'000), timedEvent("EDIT", 1'700'000'001'000)}, &window);
    // At 60 pixels the chart is narrower than the label column of 110, so no room is left for
    // bars.
    chart->resize(60, 300);
    window.show();
    test::drainEvents();
    WaterfallCanvas* canvas = chart->body()->canvas();
    EXPECT_LT(canvas->chartWidth(), 2);
    // The grab forces a paint, so the drawing code runs with the tiny chart width.
    const QImage image = canvas->grab().toImage();
    EXPECT_FALSE(image.isNull());
    // In a wide chart this point is where the first bar begins. Here the same tap must open
    // nothing.
    canvas->_handleTap(QPointF(110, 5), canvas->chartWidth());
    EXPECT_TRUE(window.findChildren<WaterfallPopup*>().isEmpty());
    delete chart;
}

// ---- against the real backend ---------------------------------------------------------

// The real backend on a free port with seeded demonstration data.
class RealBackend {
public:
    // Seeding runs to its end before the service starts on the same data directory, so the service
    // finds the data complete. Both processes get the environment built here and not the test's
    // own. Callers must check seeded(), since a constructor cannot report the failure.
    RealBackend() {
        const QString exe = QCoreApplication::applicationDirPath() + "/quorvane-lite";
        QProcessEnvironment env;
        env.insert("TZ", "UTC");
        env.insert("QUORVANE_DATA_DIR", m_data.path());
        env.insert("QUORVANE_HOST", "127.0.0.1");
        env.insert("QUORVANE_PORT", QString::number(m_port));
        for (const char* tool :
             {"CURSOR", "CLAUDE", "WARP", "WINDSURF", "CLINE", "AIDER", "CONTINUE", "COPILOT"})
            env.insert(QStringLiteral("QUORVANE_%1_PATHS").arg(tool), QString());
        QProcess seed;
        seed.setProcessEnvironment(env);
        seed.start(exe, {"seed", "--days", "2"});
        // waitForFinished is false when the program did not start or took longer than two minutes,
        // and the exit code is then not looked at.
        m_seeded = seed.waitForFinished(120000) && seed.exitCode() == 0;
        m_service.setProcessEnvironment(env);
        // start() returns without waiting for the service to be ready, so the test has to poll for
        // the token and for the first good reply.
        m_service.start(exe, {"--headless"});
    }
    // Asks the service to end and kills it after 5 s. The process member is declared after the
    // data directory and so is destroyed before it, which keeps the directory in place until the
    // process is dealt with.
    ~RealBackend() {
        m_service.terminate();
        if (!m_service.waitForFinished(5000))
            m_service.kill();
    }
    bool seeded() const { return m_seeded; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // The token the backend wrote, once it is there.
    QString token() const {
        // The file is opened anew on each call and the result is empty while it cannot be read, so
        // the function can be polled.
        QFile file(m_data.path() + "/admin-token");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                              : QString();
    }

private:
    QTemporaryDir m_data;
    int m_port = HttpTestServer::unusedPort();
    QProcess m_service;
    bool m_seeded = false;
};

TEST_F(TasksScreenTest, ATaskOfTheRealBackendOpensWithChipsPopupAndBack) {
    RealBackend backend;
    ASSERT_TRUE(backend.seeded());
    ASSERT_TRUE(waitUntil([&] { return !backend.token().isEmpty(); }, 20000));
    const QString token = backend.token();
    // This replaces the service of SetUp and must come before open(), or the page would start out
    // against the local test server.
    graph->overrideWith(apiServiceProvider, [&](state::Ref) {
        return std::shared_ptr<const ApiService>(
            std::make_shared<ApiService>(backend.baseUrl(), token));
    });
    DashboardFilters all;
    all.range = DashboardRange::all;
    graph->setState(dashboardFiltersProvider, std::make_shared<const DashboardFilters>(all));
    open();
    // The service may still be starting: retry until the list is there.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each poll that finds the error view presses retry, so a refused connection during
            // start-up leads to another attempt.
            if (page->view() == TasksScreen::View::error)
                page->errorView()->retryButton()->click();
            return page->view() == TasksScreen::View::list;
        },
        20000));
    ASSERT_GT(page->rowCount(), 0);
    page->tapRow(0);
    ASSERT_EQ(selected.size(), 1);
    // The tap has just reported the id. Passing it back as input is the shell's part, and it is
    // what opens the detail.
    page->setInput(input(selected[0]));
    TaskDetailView* detail = page->detailView();
    ASSERT_TRUE(waitUntil([&] { return detail->view() == TaskDetailView::View::detail; }, 10000));
    // Status, retries and the two token figures appear even for a bare task, so four is the
    // minimum for whatever task the seed put first.
    ASSERT_GE(detail->chips().size(), 4);
    EXPECT_TRUE(detail->chips()[0].startsWith("STATUS="));
    ASSERT_NE(detail->timeline(), nullptr);
    QTest::mouseClick(detail->timeline(), Qt::LeftButton, {},
                      detail->timeline()->rowRect(0).center());
    auto* popup = window.findChild<ChangePopup*>();
    ASSERT_NE(popup, nullptr);
    popup->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !popupShown(); }));
    detail->backButton()->click();
    EXPECT_EQ(backs, 1);
}

} // namespace
