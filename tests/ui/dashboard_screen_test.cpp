// The dashboard page against a local HTTP server with chosen replies, and
// against the real backend with its demonstration data.
#include "providers/app_providers.h"
#include "screens/dashboard_rows.h"
#include "screens/dashboard_screen.h"
#include "widgets/common_widgets.h"

#include "support/fake_stores.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

using namespace quorvane;
using namespace quorvane::dashboard;
using quorvane::test::HttpTestServer;
using quorvane::test::waitUntil;
using Json = nlohmann::ordered_json;

namespace {

// A dashboard reply with a few tools, models and agents offered.
Json baseReply() {
    // The figures divide evenly, so expected texts can be worked out by hand: 40 tasks against 20
    // before, and $12.00 over 40 tasks or over 1,500,000 + 500,000 = 2,000,000 tokens. The model
    // `mystery` costs 0 but carries `unpriced`, and agent `a2` has an empty name; both are edge
    // cases that tests below rely on. Changing a number here changes expectations in several
    // tests.
    return Json{
        {"taskCount", 40},
        {"prevTaskCount", 20},
        {"totalRetries", 10},
        {"prevTotalRetries", 12},
        {"retryRate", 0.25},
        {"prevRetryRate", 0.2},
        {"estimatedCostUsd", 12.0},
        {"prevEstimatedCostUsd", 6.0},
        {"inputTokens", 1500000},
        {"outputTokens", 500000},
        {"availableTools", {"CURSOR", "AIDER"}},
        {"availableModels", {"m1", "m2"}},
        {"availableAgents", {{{"id", "a1"}, {"name", "First"}}, {{"id", "a2"}, {"name", ""}}}},
        {"byModel",
         {{{"model", "gpt-x"},
           {"inputTokens", 1000},
           {"outputTokens", 200},
           {"events", 3},
           {"estimatedCostUsd", 0.5}},
          {{"model", "mystery"},
           {"inputTokens", 10},
           {"outputTokens", 5},
           {"events", 1},
           {"estimatedCostUsd", 0},
           {"unpriced", true}}}},
    };
}

// Fixture for the page against a local server. A test sets a reply, opens the page, then changes
// filters or calls refreshTick(), and settle() waits until the page is at rest again. The
// container is built anew for each test, so filters and cached replies do not carry over from one
// test to the next.
class DashboardScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph = std::make_unique<state::Container>();
        // Readiness is answered at once with true, so these tests exercise the fetch alone. The
        // start-up test overrides this provider again before it builds its page.
        graph->overrideWith(backendReadyProvider,
                            [](state::Ref) -> QCoro::Task<bool> { co_return true; });
        // The real service class is used, pointed at the local server, so each fetch goes over
        // HTTP and its path and query can be checked in the server's record.
        graph->overrideWith(apiServiceProvider, [this](state::Ref) {
            return std::shared_ptr<const ApiService>(
                std::make_shared<ApiService>(server.baseUrl(), QString()));
        });
        window.resize(1280, 820);
    }
    // The page goes first because it was built with a reference to the container. Deleting it here
    // also takes it out of the window's children, so the window does not delete it a second time.
    void TearDown() override {
        page.reset();
        graph.reset();
        test::drainEvents();
    }

    // Sets what later dashboard requests receive; a second call replaces the first. A delay holds
    // the answer back, which gives a test time to look at the page while a fetch is running.
    void reply(const Json& body, std::chrono::milliseconds delay = {}) {
        server.route("GET", "/api/v1/dashboard", {200, body.dump(), "application/json", delay});
    }
    // Counts by path alone; the query string is kept apart in rawQuery(), so requests with
    // different filters all count.
    size_t dashboardRequests() const {
        size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == "/api/v1/dashboard";
        return count;
    }
    // Opens the page and waits for its content.
    void open() {
        // Ids passed to the page's open callback are collected in `opened`, which the row click
        // test reads. The window is the page's parent, as in the other tests.
        page = std::make_unique<DashboardScreen>(
            *graph, [this](const QString& id) { opened.push_back(id); }, &window);
        window.show();
        // The error view's text is added to the failure message, so a failed fetch explains
        // itself. gtest's ASSERT macros return from the function they stand in, which is why this
        // helper and settle() return void.
        ASSERT_TRUE(waitUntil([&] { return page->view() == DashboardScreen::View::content; }))
            << page->errorView()->text().toStdString();
    }
    // Waits until the page shows the reply for the current filters.
    void settle() {
        // Events are drained first so that a change just made can start its fetch. Otherwise the
        // condition below could still hold from the previous reply and the wait would end too
        // early.
        test::drainEvents();
        ASSERT_TRUE(waitUntil([&] {
            return page->view() == DashboardScreen::View::content && !page->isRefreshing();
        })) << page->errorView()->text().toStdString();
    }
    // Shows `body` after a live refresh.
    void refreshWith(const Json& body) {
        // The new reply must be in place before the tick, or the fetch could still receive the old
        // one.
        reply(body);
        page->refreshTick();
        settle();
    }
    // The order is range, tool, model, agent; tests index the result and filterChips() by these
    // positions, 0 to 3.
    QStringList chipTexts() const {
        QStringList texts;
        for (FilterChip* chip : page->filterChips())
            texts << chip->text();
        return texts;
    }
    // The current filters are held through a shared pointer, so comparing two results compares
    // records by identity and not by their contents.
    FiltersKey filters() { return graph->read(dashboardFiltersProvider); }

    HttpTestServer server;
    std::unique_ptr<state::Container> graph;
    QWidget window;
    std::unique_ptr<DashboardScreen> page;
    std::vector<QString> opened;
};

// The colour of the label showing `text` inside `root`.
std::optional<QColor> labelColour(QWidget* root, const QString& text) {
    // Takes the first label whose text matches exactly and gives nullopt when there is none.
    // Callers that dereference the result need the text to be on screen already, so they check or
    // wait for it first.
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text)
            return label->palette().color(QPalette::WindowText);
    return std::nullopt;
}

// Every widget below the page (the stack reorders its children, so a set).
std::set<QWidget*> widgetSet(const QWidget& page) {
    const auto children = page.findChildren<QWidget*>();
    // The set holds addresses, so two equal sets mean that the same widget objects are still
    // there, not merely widgets that look alike.
    return std::set<QWidget*>(children.begin(), children.end());
}

bool showsLabel(QWidget* root, const QString& text) {
    // isVisibleTo() asks whether the label would show if `root` were shown. It is false for a
    // label hidden itself or inside a hidden parent below `root`, and does not depend on whether
    // the window is on screen.
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(root))
            return true;
    return false;
}

TEST_F(DashboardScreenTest, StartsOnTheDefaultFiltersWithDeltasAgainstTheLast24Hours) {
    reply(baseReply());
    open();
    // No filter was set by the test, so these are the defaults. The `from=` check shows that the
    // 24h range reaches the server as a start time.
    EXPECT_EQ(chipTexts(),
              (QStringList{"Range: 24h", "Tool: (any)", "Model: (any)", "Agent: (any)"}));
    EXPECT_TRUE(server.lastRequest().rawQuery().find("from=") != std::string::npos);
    LiveKpiCard* tasks = page->overviewCards().at(0);
    EXPECT_EQ(tasks->shownText(), "40");
    // The delta is (40 - 20) / 20 = 1, shown as +100.0%.
    EXPECT_EQ(tasks->deltaText(), "+100.0%");
    EXPECT_TRUE(showsLabel(tasks, "vs prev 24h"));
    EXPECT_EQ(page->overviewCards().at(2)->shownText(), "25.0%");
    EXPECT_EQ(page->spendCard()->shownText(), "$12.00");
    // $12.00 / 40 tasks = $0.300, with three decimals where the spend card has two.
    EXPECT_EQ(page->costPerTaskCard()->shownText(), "$0.300");
    // Input and output tokens are added: $12.00 / 2 million tokens = $6.00 per million.
    EXPECT_EQ(page->costPerMillionCard()->shownText(), "$6.00");
    // gpt-x at 0.5 beats the unpriced model, whose cost is 0. The card's text is the cost, a line
    // break and the name.
    EXPECT_EQ(page->topModelCard()->valueText(), "$0.500\ngpt-x");
    // The base reply has no budget fields, so the card does not exist at all and the accessor
    // gives null.
    EXPECT_EQ(page->budgetCard(), nullptr);
    // Before the first tick the label shows when the page opened.
    EXPECT_TRUE(page->refreshedText().startsWith("refreshed "));
    EXPECT_EQ(page->refreshTimer()->interval(), 15000);
    EXPECT_TRUE(page->refreshTimer()->isActive());

    // With range `all` no card has a delta, and nothing is sent for the range.
    page->_cycleRange(-1);
    // The ranges run 24h, 7d, 30d, all and wrap, so one step back from 24h lands on `all`.
    settle();
    EXPECT_EQ(filters()->range, DashboardRange::all);
    EXPECT_EQ(server.lastRequest().rawQuery(), "");
    EXPECT_EQ(chipTexts().at(0), "Range: all");
    // The server still sends the previous period's figures, 20 tasks for example, so it is the
    // page that must leave the deltas out for this range.
    for (LiveKpiCard* card : page->overviewCards())
        EXPECT_EQ(card->deltaText(), "") << card->shownText().toStdString();
    EXPECT_EQ(page->spendCard()->deltaText(), "");
}

TEST_F(DashboardScreenTest, FilterChipsStepStoreNewFiltersAndResetTheTaskPage) {
    reply(baseReply());
    open();
    struct Row {
        const char* name;
        int chip;
        int step;
        const char* text;
    };
    // The rows run in order and each starts from the state the one before left. The tool chip
    // steps through (any), CURSOR, AIDER and stops at both ends, while the range chip wraps: all
    // follows 30d, and one step back returns to 30d.
    const Row rows[] = {
        {"tool back from (any) stays", 1, -1, "Tool: (any)"},
        {"tool forward", 1, +1, "Tool: CURSOR"},
        {"tool forward", 1, +1, "Tool: AIDER"},
        {"tool forward from the last stays", 1, +1, "Tool: AIDER"},
        {"model forward", 2, +1, "Model: m1"},
        {"agent forward", 3, +1, "Agent: First"},
        {"agent with an empty name", 3, +1, "Agent: "},
        {"range forward", 0, +1, "Range: 7d"},
        {"range forward", 0, +1, "Range: 30d"},
        {"range wraps", 0, +1, "Range: all"},
        {"range wraps back", 0, -1, "Range: 30d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A page other than 0 is set before each press, so that the reset to 0 below can be seen.
        graph->setState(tasksPageProvider, 3);
        // Holding the old record keeps it alive through the press, so a new record cannot reuse
        // its address and the comparison below stays meaningful.
        const FiltersKey before = filters();
        const size_t requests = dashboardRequests();
        FilterChip* chip = page->filterChips().at(static_cast<size_t>(row.chip));
        InkSurface* button = row.step < 0 ? chip->backButton() : chip->forwardButton();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_NE(filters(), before); // a new record on every press
        EXPECT_EQ(graph->read(tasksPageProvider), 0);
        settle();
        EXPECT_GT(dashboardRequests(), requests); // fetched again, also when nothing moved
        EXPECT_EQ(chipTexts().at(row.chip), row.text);
    }
    // The chips show names, but the filters hold what is sent. The agent chip reads "Agent: " for
    // the empty name while the stored value is the id `a2`.
    EXPECT_EQ(filters()->sourceTool, "AIDER");
    EXPECT_EQ(filters()->model, "m1");
    EXPECT_EQ(filters()->agentId, "a2");
    const std::string query = server.lastRequest().rawQuery();
    EXPECT_NE(query.find("sourceTool=AIDER"), std::string::npos) << query;
    EXPECT_NE(query.find("agentId=a2"), std::string::npos) << query;
}

TEST_F(DashboardScreenTest, AValueNotOfferedShowsAnyButStillFilters) {
    // The filter is set before the page opens, so the first fetch already carries it. `gone` is
    // not among the offered ids a1 and a2.
    DashboardFilters start;
    start.agentId = "gone";
    graph->setState(dashboardFiltersProvider,
                    FiltersKey(std::make_shared<DashboardFilters>(start)));
    reply(baseReply());
    open();
    EXPECT_EQ(chipTexts().at(3), "Agent: (any)");
    EXPECT_NE(server.lastRequest().rawQuery().find("agentId=gone"), std::string::npos);
    // From a value that is not in the list, a step forward goes to the first one offered, a1. A
    // step back from there goes to (any), which is stored as no value.
    page->_cycleAgent(+1);
    EXPECT_EQ(filters()->agentId, "a1");
    page->_cycleAgent(-1);
    EXPECT_FALSE(filters()->agentId);

    // Nothing offered: either chevron clears the filter.
    Json none = baseReply();
    none["availableAgents"] = Json::array();
    graph->setState(dashboardFiltersProvider,
                    FiltersKey(std::make_shared<DashboardFilters>(start)));
    reply(none);
    settle();
    page->_cycleAgent(+1);
    EXPECT_FALSE(filters()->agentId);
    // The press above cleared the filter, so it is set again to try the other direction from the
    // same start.
    graph->setState(dashboardFiltersProvider,
                    FiltersKey(std::make_shared<DashboardFilters>(start)));
    settle();
    page->_cycleAgent(-1);
    EXPECT_FALSE(filters()->agentId);
}

TEST_F(DashboardScreenTest, BudgetCardColoursFootnoteAndTopModel) {
    reply(baseReply());
    open();
    // The values sit on the edges of the colour bands: 0.69 is still green, 0.7 is already orange
    // and 1.0 is already red. Both limits therefore belong to the upper band.
    const struct {
        double fraction;
        const char* shown;
        quint32 colour;
    } rows[] = {{0.69, "69%", 0xFF4CC38A}, {0.7, "70%", 0xFFF2954A}, {1.0, "100%", 0xFFEE6B64}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        Json body = baseReply();
        // The budget amount supplies the footnote, 50 becoming "of $50.00 budget"; the fraction
        // supplies the percentage and its colour.
        body["budgetUsd"] = 50;
        body["budgetUsedFraction"] = row.fraction;
        refreshWith(body);
        // The card is fetched anew after each refresh because it exists only while the reply has a
        // budget; the reply after this loop makes it go away.
        LiveKpiCard* budget = page->budgetCard();
        ASSERT_NE(budget, nullptr);
        // The number counts up to its new value, so the text is final only once counting ends. The
        // colour lookup below also finds its label by that final text.
        ASSERT_TRUE(waitUntil([&] { return !budget->isCounting(); }));
        EXPECT_EQ(budget->shownText(), row.shown);
        EXPECT_EQ(labelColour(budget, row.shown)->rgba(), row.colour);
        EXPECT_EQ(budget->footnoteText(), "of $50.00 budget");
    }
    // Only a fraction, no budget: no card.
    Json fractionOnly = baseReply();
    fractionOnly["budgetUsedFraction"] = 0.5;
    refreshWith(fractionOnly);
    EXPECT_EQ(page->budgetCard(), nullptr);

    // In the last case b and c both cost 3, the highest, and b wins because it comes first. An
    // empty list and a highest cost of 0 both read as a dash.
    const struct {
        const char* name;
        Json byModel;
        const char* text;
    } top[] = {
        {"no models", Json::array(), "—"},
        {"most expensive costs nothing", Json::array({{{"model", "a"}, {"estimatedCostUsd", 0}}}),
         "—"},
        {"equal cost: the first listed",
         Json::array({{{"model", "a"}, {"estimatedCostUsd", 2}},
                      {{"model", "b"}, {"estimatedCostUsd", 3}},
                      {{"model", "c"}, {"estimatedCostUsd", 3}}}),
         "$3.00\nb"},
    };
    for (const auto& row : top) {
        SCOPED_TRACE(row.name);
        Json body = baseReply();
        body["byModel"] = row.byModel;
        // The page stays open between the cases, so each one also checks that the card replaces
        // the text of the case before.
        refreshWith(body);
        EXPECT_EQ(page->topModelCard()->valueText(), row.text);
    }
}

TEST_F(DashboardScreenTest, RowsAndListsOfTheReply) {
    Json body = baseReply();
    // Seven tasks are sent although five rows are expected. The first has a title of spaces only,
    // and the retry counts 7 and 8 lie on both sides of the severity limit, with 1 and 0 for the
    // singular and plural wording.
    Json tasks = Json::array();
    for (int i = 0; i < 7; ++i)
        tasks.push_back({{"id", "claude:t" + std::to_string(i)},
                         {"title", i == 0 ? "   " : "Task " + std::to_string(i)},
                         {"sourceTool", "CLAUDE"},
                         {"retryCount", std::vector<int>{7, 8, 1, 0, 3, 3, 3}[size_t(i)]}});
    body["topRetryTasks"] = tasks;
    Json tools = Json::array();
    // Six tools have a count of 10 and the seventh has 40. The largest count is thus in the one
    // row that is not shown, which tells scaling over the whole list from scaling over the visible
    // rows.
    for (int i = 0; i < 7; ++i)
        tools.push_back({{"sourceTool", "T" + std::to_string(i)}, {"count", i == 6 ? 40 : 10}});
    body["byTool"] = tools;
    body["periodComparisons"] = {{{"label", "Today"},
                                  {"current", {{"totalRetries", 5}, {"estimatedCostUsd", 1.0}}},
                                  {"previous", {{"totalRetries", 5}, {"estimatedCostUsd", 2.0}}}}};
    // This model has no cost and is the only one the page should treat as local; it adds a third
    // row to the table of all models.
    body["byModel"].push_back(
        {{"model", "Ollama/llama3"}, {"inputTokens", 1200}, {"outputTokens", 300}});
    body["agentHealth"] = {{{"agentId", "a"}, {"agentName", "Quiet"}, {"stale", true}},
                           {{"agentId", "b"}, {"agentName", "Busy"}, {"activeTasks", 2}}};
    reply(body);
    open();

    // Needs attention: the first five, severity from 8 retries, id for a blank title.
    const auto attention = page->attentionRows();
    ASSERT_EQ(attention.size(), 5u);
    // The blank title falls back to the id `claude:t0` without the part up to the colon.
    EXPECT_EQ(attention[0]->titleText(), "t0");
    EXPECT_EQ(attention[0]->pillText(), "7 retries");
    EXPECT_EQ(attention[0]->severityColor().rgba(), 0xFFF2954Au);
    EXPECT_EQ(attention[1]->severityColor().rgba(), 0xFFEE6B64u);
    EXPECT_EQ(attention[2]->pillText(), "1 retry");
    EXPECT_EQ(attention[3]->pillText(), "0 retries");
    page->scrollArea()->ensureWidgetVisible(attention[1]);
    test::drainEvents();
    QTest::mouseClick(attention[1], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }));
    // The callback receives the full id, `claude:t1`, not the shortened form that a row shows.
    EXPECT_EQ(opened, std::vector<QString>{"claude:t1"});

    // Trends: an unchanged figure is "+0.0%" in red, a fall green.
    const auto trends = page->trendRows();
    ASSERT_EQ(trends.size(), 1u);
    // Figures read from previous to current, so spend falling from 2.0 to 1.0 shows as "$2.00 →
    // $1.00".
    EXPECT_EQ(trends[0]->retries()->valuesText(), "5 → 5");
    EXPECT_EQ(trends[0]->retries()->deltaText(), "+0.0%");
    EXPECT_EQ(trends[0]->retries()->deltaColor().rgba(), 0xFFEE6B64u);
    EXPECT_EQ(trends[0]->spend()->valuesText(), "$2.00 → $1.00");
    EXPECT_EQ(trends[0]->spend()->deltaColor().rgba(), 0xFF4CC38Au);

    // By source tool: six rows scaled by the largest count of all seven.
    const auto toolRows = page->toolRows();
    ASSERT_EQ(toolRows.size(), 6u);
    // 10 / 40 = 0.25. Scaled by the six visible rows alone, the bar would be full.
    EXPECT_DOUBLE_EQ(toolRows[0]->bar()->fraction(), 0.25);
    EXPECT_TRUE(page->noToolsText()->isHidden());

    // LLM models: "~$" with three decimals; an unpriced model is never free.
    const auto& models = page->modelTable()->rows();
    // Two models come from the base reply and the third was added above.
    ASSERT_EQ(models.size(), 3u);
    // Tokens are input plus output: 1000 + 200 = 1200, shown as 1.2k. The last column is the
    // number of events.
    EXPECT_EQ(models[0], (QStringList{"gpt-x", "1.2k", "~$0.500", "3"}));
    EXPECT_EQ(models[1], (QStringList{"mystery", "15", "unpriced", "1"}));

    // Local LLMs: only the models served on this machine.
    EXPECT_FALSE(page->localModelsPanel()->isHidden());
    EXPECT_EQ(page->localModelsSummary()->text(), "1 model detected");
    // 1200 + 300 = 1500 tokens, shown as 1.5k.
    EXPECT_TRUE(showsLabel(page->localModelsPanel(), "tok=1.5k"));

    // Agent health: no heartbeat reads a dash; stale is red and still.
    const auto health = page->healthRows();
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health[0]->lastSeenText(), "Last seen: —");
    EXPECT_EQ(health[0]->chip()->label(), "Stale");
    EXPECT_FALSE(health[0]->chip()->pulses());
    EXPECT_EQ(health[1]->chip()->label(), "Active");
    EXPECT_TRUE(health[1]->chip()->pulses());

    // Empty lists hide their sections or show their empty text.
    Json empty = baseReply();
    // A single tool with count 0 makes the largest count 0 as well; the row must still appear with
    // a fraction of 0.0, not the result of 0 / 0.
    empty["byTool"] = {{{"sourceTool", "A"}, {"count", 0}}};
    refreshWith(empty);
    EXPECT_TRUE(page->attentionPanel()->isHidden());
    EXPECT_TRUE(page->trendsPanel()->isHidden());
    EXPECT_TRUE(page->agentHealthPanel()->isHidden());
    EXPECT_TRUE(page->localModelsPanel()->isHidden());
    ASSERT_EQ(page->toolRows().size(), 1u);
    EXPECT_EQ(page->toolRows()[0]->bar()->fraction(), 0.0);
    // An empty object is still a valid reply: the page stays on its content, with no tool rows and
    // the empty text in their place.
    refreshWith(Json::object());
    EXPECT_FALSE(page->noToolsText()->isHidden());
    EXPECT_TRUE(page->toolRows().empty());
}

TEST_F(DashboardScreenTest, ALiveRefreshUpdatesInPlaceAndCountsUp) {
    reply(baseReply());
    open();
    page->scrollArea()->verticalScrollBar()->setValue(300);
    // The value is read back because a scroll bar limits what it is given to its own range, so it
    // may not be 300.
    const int scrolled = page->scrollArea()->verticalScrollBar()->value();
    const auto before = widgetSet(*page);

    Json next = baseReply();
    next["taskCount"] = 60;
    // The delay keeps the fetch open long enough for the test to see the page refreshing with its
    // old figures.
    reply(next, std::chrono::milliseconds(300));
    page->refreshTick();
    // While the fetch runs the old figures stay, marked as refreshing.
    ASSERT_TRUE(waitUntil([&] { return page->isRefreshing(); }));
    EXPECT_EQ(page->view(), DashboardScreen::View::content);
    EXPECT_EQ(page->overviewCards().at(0)->shownText(), "40");

    LiveKpiCard* tasks = page->overviewCards().at(0);
    ASSERT_TRUE(waitUntil([&] { return tasks->isCounting(); }));
    // Counting starts from the figure on screen, 40, and not from zero, and ends at 60.
    EXPECT_EQ(tasks->startValue(), 40);
    ASSERT_TRUE(waitUntil([&] { return !tasks->isCounting(); }));
    EXPECT_EQ(tasks->shownText(), "60");
    EXPECT_FALSE(page->isRefreshing());
    EXPECT_EQ(widgetSet(*page), before); // no widget created or replaced
    EXPECT_EQ(page->scrollArea()->verticalScrollBar()->value(), scrolled);
}

TEST_F(DashboardScreenTest, AFailedRefreshShowsTheErrorAndALaterTickRecovers) {
    reply(baseReply());
    open();
    // A 500 whose JSON body has an `error` text; the page must show that text and not just the
    // status.
    server.route("GET", "/api/v1/dashboard", {500, R"({"error":"db locked"})"});
    page->refreshTick();
    ASSERT_TRUE(waitUntil([&] { return page->view() == DashboardScreen::View::error; }));
    EXPECT_TRUE(page->errorView()->text().contains("db locked"))
        << page->errorView()->text().toStdString();
    EXPECT_FALSE(page->errorView()->retryButton()->isHidden());
    // The timer has to keep running after a failure, since its ticks are what bring the page back
    // without a press.
    EXPECT_TRUE(page->refreshTimer()->isActive());

    // The next tick re-fetches while the error stays on screen, then recovers.
    Json next = baseReply();
    next["taskCount"] = 41;
    // The reply is held for 200 ms so that the check after the tick sees the page while the fetch
    // is still on its way.
    reply(next, std::chrono::milliseconds(200));
    page->refreshTick();
    test::drainEvents();
    EXPECT_EQ(page->view(), DashboardScreen::View::error);
    ASSERT_TRUE(waitUntil([&] { return page->view() == DashboardScreen::View::content; }));
    // Content can appear before the card reaches its number, because it counts from 40 to 41, so
    // the text gets a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return page->overviewCards().at(0)->shownText() == "41"; }));

    // Retry fetches again.
    server.route("GET", "/api/v1/dashboard", {500, R"({"error":"down"})"});
    page->refreshTick();
    ASSERT_TRUE(waitUntil([&] { return page->view() == DashboardScreen::View::error; }));
    reply(baseReply());
    QTest::mouseClick(page->errorView()->retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->view() == DashboardScreen::View::content; }));
}

// At start-up the first fetch runs while the backend may still be starting:
// its failure waits for the first readiness check, which repeats the fetch.
TEST_F(DashboardScreenTest, AFetchThatFailsBeforeTheFirstReadinessCheckEndsShowsTheSpinner) {
    // The window owns the timer, and the window outlives the container, so the timer is still
    // there for as long as the readiness check may wait on it.
    auto* done = new QTimer(&window);
    done->setSingleShot(true);
    graph->overrideWith(backendReadyProvider, [done](state::Ref) -> QCoro::Task<bool> {
        // The timer starts when the check first runs, not when the test sets it up, so the 400 ms
        // are measured from the page's own start.
        done->start(400);
        co_await qCoro(done).waitForTimeout();
        co_return false;
    });
    server.route("GET", "/api/v1/dashboard", {500, R"({"error":"not up yet"})"});
    // Built by hand, because open() waits for content and would fail here.
    page = std::make_unique<DashboardScreen>(
        *graph, [](const QString&) {}, &window);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return dashboardRequests() >= 1; }));
    // The failure arrives at once, while the check needs 400 ms. After 100 ms the page has had
    // time to handle the failure but must still show the spinner.
    QTest::qWait(100);
    EXPECT_EQ(page->view(), DashboardScreen::View::loading);
    // Once the check has ended, the repeated fetch's failure shows.
    ASSERT_TRUE(waitUntil([&] { return page->view() == DashboardScreen::View::error; }));
    // A stopped timer shows that the error came only after the check had ended. The check ends
    // with false, and even so the failure is then shown.
    EXPECT_FALSE(done->isActive());
    EXPECT_TRUE(waitUntil([&] { return dashboardRequests() >= 2; }));
    EXPECT_TRUE(page->errorView()->text().contains("not up yet"));
}

TEST_F(DashboardScreenTest, AReplyForFiltersNoLongerCurrentNeverShows) {
    Json slow = baseReply();
    slow["taskCount"] = 111;
    // The first reply carries 111 tasks and takes 600 ms, so it arrives after the reply for the
    // next filters, which has 40. If 111 ever shows, the late reply was used.
    reply(slow, std::chrono::milliseconds(600));
    page = std::make_unique<DashboardScreen>(
        *graph, [](const QString&) {}, &window);
    // The request must have reached the server before the route changes, otherwise it would
    // receive the fast reply.
    ASSERT_TRUE(waitUntil([&] { return dashboardRequests() == 1; }));
    // A weak pointer observes the first record without keeping it alive, so the last check can
    // tell whether anything else still holds it.
    std::weak_ptr<const DashboardFilters> first = filters();
    reply(baseReply());
    page->_cycleRange(+1);
    settle();
    EXPECT_EQ(page->overviewCards().at(0)->shownText(), "40");
    QTest::qWait(900); // the old reply has arrived by now
    EXPECT_EQ(page->overviewCards().at(0)->shownText(), "40");
    EXPECT_EQ(chipTexts().at(0), "Range: 7d");

    // Presses release what only the old filters needed.
    for (int i = 0; i < 20; ++i)
        page->_cycleRange(+1);
    // Twenty steps over four ranges end where they began, at 7d, but each press stores a new
    // record. The first record must be gone by then, or cached replies would pile up with every
    // press.
    settle();
    test::drainEvents();
    EXPECT_TRUE(first.expired());
}

// ---- the real backend with its demonstration data ---------------------------------

class SeededBackend {
public:
    // Fills a new data folder by running the program once with `seed`, then starts the same
    // program as a server on that folder. Gives false if the folder, the seeding or the server
    // fails.
    bool start() {
        if (!m_dir.isValid())
            return false;
        m_port = HttpTestServer::unusedPort();
        // The environment starts empty, so the child sees only what is set here and none of the
        // settings of the machine running the tests.
        QProcessEnvironment env;
        env.insert("HOME", m_dir.path());
        env.insert("TZ", "UTC");
        env.insert("QUORVANE_DATA_DIR", m_dir.path() + "/data");
        env.insert("QUORVANE_HOST", "127.0.0.1");
        env.insert("QUORVANE_PORT", QString::number(m_port));
        for (const char* tool :
             {"CURSOR", "CLAUDE", "WARP", "WINDSURF", "CLINE", "AIDER", "CONTINUE", "COPILOT"})
            env.insert(QStringLiteral("QUORVANE_%1_PATHS").arg(tool), QString());
        QProcess seed;
        seed.setProcessEnvironment(env);
        seed.start(executable(), {"seed", "--days", "30"});
        if (!seed.waitForFinished(60000) || seed.exitCode() != 0)
            return false;
        // The process object keeps this environment, so a later restart() uses the same port and
        // data folder.
        m_process.setProcessEnvironment(env);
        return restart();
    }
    // Also used after stop(). Port and folder are unchanged, so clients that hold the old base URL
    // reach the new process and find the seeded data.
    bool restart() {
        m_process.start(executable(), {"--headless"});
        if (!m_process.waitForStarted(10000))
            return false;
        httplib::Client probe("127.0.0.1", m_port);
        probe.set_connection_timeout(std::chrono::milliseconds(200));
        // A started process is not yet listening, so the health address is polled until it answers
        // 200, for at most 30 seconds.
        return waitUntil(
            [&] {
                const auto res = probe.Get("/api/v1/health");
                return res && res->status == 200;
            },
            30000);
    }
    void stop() {
        m_process.terminate();
        m_process.waitForFinished(10000);
    }
    // Runs after a failed start and after an explicit stop() too; terminating a process that is
    // not running does nothing.
    ~SeededBackend() { stop(); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    int port() const { return m_port; }
    QString dataDir() const { return m_dir.path() + "/data"; }
    // Reads the token file in the data folder and trims the line end. Gives an empty string when
    // the file cannot be opened, so call it after start().
    QString token() const {
        QFile file(m_dir.path() + "/data/admin-token");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                              : QString();
    }

private:
    static QString executable() {
        // The server program is expected in the same folder as the test program.
        return QCoreApplication::applicationDirPath() + "/quorvane-lite";
    }
    // Declared before the process, so it is destroyed after it and the folder stays in place while
    // the server shuts down.
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

TEST(DashboardWithSeededBackend, ShowsTheDemoDataUpdatesInPlaceAndRecoversAfterAnOutage) {
    SeededBackend backend;
    ASSERT_TRUE(backend.start());
    state::Container graph;
    graph.overrideWith(backendReadyProvider,
                       [](state::Ref) -> QCoro::Task<bool> { co_return true; });
    graph.overrideWith(apiServiceProvider, [&](state::Ref) {
        return std::shared_ptr<const ApiService>(
            std::make_shared<ApiService>(backend.baseUrl(), backend.token()));
    });
    // The range matches the 30 days that were seeded; the default of 24h would cover only a small
    // part of them.
    graph.setState(dashboardFiltersProvider,
                   FiltersKey(std::make_shared<DashboardFilters>(
                       DashboardFilters{}.copyWith({.range = DashboardRange::d30}))));
    QWidget window;
    window.resize(1280, 820);
    DashboardScreen page(
        graph, [](const QString&) {}, &window);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return page.view() == DashboardScreen::View::content; }, 20000))
        << page.errorView()->text().toStdString();
    EXPECT_NE(page.overviewCards().at(0)->shownText(), "0");
    EXPECT_FALSE(page.attentionRows().empty());
    EXPECT_FALSE(page.toolRows().empty());
    EXPECT_FALSE(page.modelTable()->rows().empty());

    const auto before = widgetSet(page);
    page.refreshTick();
    // Two waits are needed: the first sees the refresh begin, as the second alone could pass
    // before it had started.
    ASSERT_TRUE(waitUntil([&] { return page.isRefreshing(); }));
    ASSERT_TRUE(waitUntil([&] { return !page.isRefreshing(); }, 20000));
    test::drainEvents();
    EXPECT_EQ(page.view(), DashboardScreen::View::content);
    EXPECT_EQ(widgetSet(page), before);

    // The outage is real: the process ends, so the next fetch finds nothing listening on the port.
    backend.stop();
    page.refreshTick();
    ASSERT_TRUE(waitUntil([&] { return page.view() == DashboardScreen::View::error; }, 20000));
    ASSERT_TRUE(backend.restart());
    // The next tick that reaches the backend brings the page back.
    page.refreshTick();
    ASSERT_TRUE(waitUntil([&] { return page.view() == DashboardScreen::View::content; }, 20000))
        << page.errorView()->text().toStdString();
    // The content widgets were kept while the error was showing, so recovery fills the same
    // objects again.
    EXPECT_EQ(widgetSet(page), before);
}

// The whole path from the stored configuration: the readiness check, the token
// sync and the page, with a recording relay in front of the backend.
TEST(DashboardWithSeededBackend, TheFirstLoadAndEachRefreshAskForTheDashboardOnce) {
    SeededBackend backend;
    ASSERT_TRUE(backend.start());
    // The relay passes requests on to the backend and records them, which lets the test count what
    // the app really sends.
    HttpTestServer relay;
    relay.forwardTo(backend.port());
    const auto count = [&](const std::string& path) {
        int n = 0;
        for (const auto& request : relay.requests())
            n += request.path == path;
        return n;
    };
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    test::ScopedEnv env;
    // HOME points to an empty folder, so the app's own files do not mix with those of the user
    // running the tests.
    env.set("HOME", home.path());
    AppConfig stored;
    // The app is told the relay's port, not the backend's; with the backend's port nothing would
    // be counted.
    stored.port = relay.port();
    // The backend is already running, so the app must not start one of its own.
    stored.autoStartBackend = false;
    stored.dataDir = backend.dataDir();
    auto prefs = std::make_shared<test::MemoryPreferencesStore>();
    // The configuration is stored as JSON text, so the app reads it through its normal loading
    // path instead of being handed an object.
    prefs->entries[ConfigService::kConfigKey] = QString::fromStdString(stored.toJson().dump());
    auto secure = std::make_shared<test::FakeSecureStore>();
    secure->entries[ConfigService::kSecureTokenKey] = backend.token();
    state::Container graph;
    graph.overrideWith(configServiceProvider, [&](state::Ref) {
        return std::make_shared<ConfigService>(prefs, secure,
                                               AppPaths(home.path() + "/app/quorvane-lite-app"));
    });
    // What the shell watches from its first build, then the page.
    state::Watcher shell(graph, [] {});
    // These are watched before the page exists. A provider used by both must be computed once and
    // shared, or the request counts below would rise.
    shell.watch(appConfigProvider);
    shell.watch(backendServiceProvider);
    shell.watch(healthProvider);
    QWidget window;
    window.resize(1280, 820);
    DashboardScreen page(
        graph, [](const QString&) {}, &window);
    window.show();
    // At rest means that readiness has a value and it is true, health has a value, and the page
    // shows content with no fetch running. The `isData()` test comes first because the value is
    // read only when there is one.
    const auto settled = [&] {
        const auto ready = graph.read(backendReadyProvider);
        return ready.isData() && *ready.value() && graph.read(healthProvider).isData() &&
               page.view() == DashboardScreen::View::content && !page.isRefreshing();
    };
    ASSERT_TRUE(waitUntil(settled, 20000)) << page.errorView()->text().toStdString();
    // Drained before counting, so that a surplus request already queued has a chance to go out and
    // be seen.
    test::drainEvents();
    EXPECT_EQ(count("/api/v1/dashboard"), 1);
    // The readiness check's own and the health cell's.
    EXPECT_EQ(count("/api/v1/health"), 2);

    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"live refresh", [&] { page.refreshTick(); }},
        {"filter press",
         [&] { QTest::mouseClick(page.filterChips().at(0)->forwardButton(), Qt::LeftButton); }},
        {"retry's readiness check, then the page",
         [&] {
             // Readiness is invalidated before the page's data, for the filters current at that
             // moment. Both changes together must still lead to a single dashboard fetch.
             graph.invalidate(backendReadyProvider);
             graph.invalidate(dashboardProvider(graph.read(dashboardFiltersProvider)));
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int before = count("/api/v1/dashboard");
        step.act();
        // Waits for the new request first, since `settled` may still be true from the step before.
        // Only then do the wait for rest and the exact count of one more request mean anything.
        ASSERT_TRUE(waitUntil([&] { return count("/api/v1/dashboard") > before; }, 10000));
        ASSERT_TRUE(waitUntil(settled, 10000)) << page.errorView()->text().toStdString();
        test::drainEvents();
        EXPECT_EQ(count("/api/v1/dashboard"), before + 1);
    }
}

} // namespace
