// The HTTP API against a running service with a small hand-built data set
// whose figures were worked out by hand.
#include "backend_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane::backend::test {
namespace {

constexpr std::int64_t kMin = 60 * 1000;
constexpr std::int64_t kHourMs = 60 * kMin;

// The expected agent ids have the form tool@host, so they are built from this machine's name. The
// buffer starts zeroed and its last byte is kept back, because gethostname need not end a name it
// had to cut short.
std::string hostname() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Percent-encodes a query value: letters, digits and - _ . ~ pass, and each other byte becomes %
// and two hex digits, so ':' turns into %3A and '@' into %40. Times and agent ids hold such
// characters.
std::string encode(const std::string& text) {
    std::string out;
    // Unsigned, as isalnum is undefined for negative values other than EOF and a negative char
    // would print more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// The data set, relative to the instant N the suite starts:
//  A  CLAUDE_CODE  started N-5h, 10 min long, in a git repository; a failed
//     command and a failed test each followed by more work (2 retries); ends
//     with TASK_COMPLETE and SESSION_END -> COMPLETED.
//  B  CURSOR       started N-3h with its own title; its last event is a
//     failed command with nothing after it -> ABANDONED, 0 retries.
//  C  CURSOR       started N-10m, an unpriced model, a rejected diff the
//     agent marked as a retry -> ACTIVE, 1 retry.
//  D  CLAUDE_CODE  started N-30h (the previous 24 hours): 1 retry, explicit
//     COMPLETED status.
//  E  WARP         started N-60h, with a cost the agent recorded itself.
//  An AIDER heartbeat: an agent without tasks.
class DashboardApi : public ::testing::Test {
protected:
    // Starts one service and posts the data once; the tests share both, so a test that changes a
    // setting must put it back.
    static void SetUpTestSuite() {
        dir = new TempDir;
        std::filesystem::create_directories(dir->path() + "/repoA/.git");
        std::filesystem::create_directories(dir->path() + "/repoA/sub");
        backend = new BackendProcess(dir->path() + "/data");
        ASSERT_TRUE(backend->start()) << backend->stderrText();
        // Taken after the service has started and kept for the whole suite, so the times in the
        // data and in the expectations count back from one instant.
        N = nowMs();
        // A folder below the one with .git: the expected repoName "repoA" shows that the search
        // goes upwards.
        const std::string cwd = dir->path() + "/repoA/sub";
        const std::int64_t a = N - 5 * kHourMs, b = N - 3 * kHourMs, d = N - 30 * kHourMs;
        Json events = Json::array({
            event("CLAUDE_CODE", "a1", "SESSION_START", a,
                  {{"payload", {{"initialQuery", "Fix the login bug\nwith more detail"}}},
                   {"cwd", cwd},
                   {"gitBranch", "main"}}),
            event("CLAUDE_CODE", "a1", "TOKEN_USAGE", a + kMin,
                  {{"model", "claude-sonnet-4-5-20250929"},
                   {"inputTokens", 1000},
                   {"outputTokens", 500},
                   {"cacheReadTokens", 2000},
                   {"cacheWriteTokens", 400}}),
            event("CLAUDE_CODE", "a1", "COMMAND_FAILED", a + 2 * kMin,
                  {{"payload", {{"command", "npm test"}, {"error", "exit 1"}, {"exitCode", 1}}}}),
            event("CLAUDE_CODE", "a1", "EDIT", a + 3 * kMin, {{"payload", {{"file", "a.ts"}}}}),
            event("CLAUDE_CODE", "a1", "TEST_FAIL", a + 4 * kMin,
                  {{"payload", {{"test", "login works"}}}}),
            event("CLAUDE_CODE", "a1", "USER_PROMPT", a + 5 * kMin,
                  {{"payload", {{"prompt", "try again"}}}}),
            event("CLAUDE_CODE", "a1", "TASK_COMPLETE", a + 10 * kMin),
            event("CLAUDE_CODE", "a1", "SESSION_END", a + 10 * kMin),
            event("CURSOR", "b1", "USER_PROMPT", b,
                  {{"title", "Cursor's own title"}, {"payload", {{"prompt", "Add tests"}}}}),
            event("CURSOR", "b1", "TOKEN_USAGE", b + kMin,
                  {{"model", "gpt-5"}, {"inputTokens", 2000}, {"outputTokens", 1000}}),
            event("CURSOR", "b1", "COMMAND_FAILED", b + 2 * kMin,
                  {{"payload", {{"command", "make"}}}}),
            event("CURSOR", "c1", "SESSION_START", N - 10 * kMin),
            event("CURSOR", "c1", "TOKEN_USAGE", N - 9 * kMin,
                  {{"model", "mystery-model-x"}, {"inputTokens", 100}, {"outputTokens", 50}}),
            event("CURSOR", "c1", "DIFF_REJECTED", N - 8 * kMin, {{"retry", true}}),
            event("CLAUDE_CODE", "d1", "SESSION_START", d),
            event("CLAUDE_CODE", "d1", "COMMAND_FAILED", d + kMin),
            event("CLAUDE_CODE", "d1", "EDIT", d + 2 * kMin),
            event("CLAUDE_CODE", "d1", "SESSION_END", d + 3 * kMin, {{"status", "COMPLETED"}}),
            event("WARP", "e1", "TOKEN_USAGE", N - 60 * kHourMs,
                  {{"model", "gpt-4.1"},
                   {"inputTokens", 10},
                   {"outputTokens", 10},
                   {"costUsd", 1.5}}),
            Json{{"v", 1},
                 {"tool", "AIDER"},
                 {"type", "HEARTBEAT"},
                 {"occurredAt", isoAt(N - kMin)}},
        });
        auto reply = backend->postEvents(events.dump());
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
        // The count covers the heartbeat as well: 8 events of a1, 3 of b1, 3 of c1, 4 of d1, 1 of
        // e1 and the heartbeat make 20.
        ASSERT_EQ(Json::parse(reply->body)["accepted"], events.size()) << reply->body;
    }
    static void TearDownTestSuite() {
        // The service goes first, since its data folder lies inside dir.
        delete backend;
        delete dir;
    }

    static Json dashboard(const std::string& query) {
        return backend->getJson("/api/v1/dashboard" + query);
    }
    // With this start a1, b1 and c1 are in the window, d1 at 30 hours falls into the period before
    // it, and e1 at 60 hours into neither. Each is hours away from an edge, so a slow run does not
    // move one across.
    static std::string from24h() { return "?from=" + encode(isoAt(N - 24 * kHourMs)); }

    static inline TempDir* dir = nullptr;
    static inline BackendProcess* backend = nullptr;
    static inline std::int64_t N = 0;
};

// Sends each of the 13 requests with no token, a wrong one and the right one. A row gives the
// status for the right token; otherwise 401 is expected, except for health, which answers 200 all
// three times. The bodies carry no events, no budget and an empty config, so other tests still
// find the same data.
TEST_F(DashboardApi, EveryEndpointDemandsTheTokenExceptHealth) {
    struct Row {
        const char* method;
        const char* path;
        const char* body;
        int statusWithToken;
    };
    const Row rows[] = {
        {"GET", "/api/v1/health", nullptr, 200},
        {"GET", "/api/v1/dashboard", nullptr, 200},
        {"GET", "/api/v1/tasks", nullptr, 200},
        {"GET", "/api/v1/tasks/claude%3Aa1", nullptr, 200},
        {"GET", "/api/v1/tasks/export.csv", nullptr, 200},
        {"GET", "/api/v1/agents", nullptr, 200},
        {"GET", "/api/v1/collectors", nullptr, 200},
        {"GET", "/api/v1/collectors/config", nullptr, 200},
        {"PUT", "/api/v1/collectors/config", "{}", 200},
        {"GET", "/api/v1/settings/budget", nullptr, 200},
        {"PUT", "/api/v1/settings/budget", R"({"budgetUsd":null})", 200},
        {"GET", "/api/v1/mcp/config", nullptr, 200},
        {"POST", "/api/v1/events", "[]", 200},
    };
    const std::string token = backend->token();
    for (const Row& row : rows) {
        for (const char* auth : {"none", "wrong", "right"}) {
            SCOPED_TRACE(std::string(row.method) + " " + row.path + " with " + auth + " token");
            auto client = backend->client(false);
            // The wrong token is the right one shifted by a character: same length, other content.
            if (auth == std::string("wrong"))
                client.set_bearer_token_auth(token.substr(1) + "x");
            else if (auth == std::string("right"))
                client.set_bearer_token_auth(token);
            const auto res = row.method == std::string("GET") ? client.Get(row.path)
                             : row.method == std::string("PUT")
                                 ? client.Put(row.path, row.body, "application/json")
                                 : client.Post(row.path, row.body, "application/json");
            ASSERT_TRUE(res);
            const bool open = std::string(row.path) == "/api/v1/health";
            // || binds tighter than ?:, so this reads (right token or open) ? status : 401.
            const int expected = auth == std::string("right") || open ? row.statusWithToken : 401;
            EXPECT_EQ(res->status, expected) << res->body;
            if (expected == 401) {
                EXPECT_EQ(res->body, R"({"error":"unauthorized"})");
            }
        }
    }
}

// Each row must be refused with a JSON error whose text names the problem: 400 for a value that
// cannot be read or is out of range, 404 for an unknown task or path, 405 for a known path with
// another method. The client carries the token, as no row expects 401.
TEST_F(DashboardApi, BadRequestsGetJsonErrors) {
    struct Row {
        const char* name;
        std::string method, path;
        int status;
        const char* errorHas;
    };
    const Row rows[] = {
        {"from not ISO 8601", "GET", "/api/v1/dashboard?from=yesterday", 400, "from"},
        {"from without a zone", "GET", "/api/v1/tasks?from=2024-05-01T10:00:00", 400, "from"},
        {"negative page", "GET", "/api/v1/tasks?page=-1", 400, "page"},
        {"page not a number", "GET", "/api/v1/tasks?page=two", 400, "page"},
        {"size zero", "GET", "/api/v1/tasks?size=0", 400, "size"},
        {"size above 500", "GET", "/api/v1/tasks?size=501", 400, "size"},
        {"unknown task", "GET", "/api/v1/tasks/claude%3Anope", 404, "claude:nope"},
        {"unknown path", "GET", "/api/v1/nothing", 404, "not found"},
        {"outside the API", "GET", "/index.html", 404, "not found"},
        {"wrong method", "DELETE", "/api/v1/dashboard", 405, "not allowed"},
        {"wrong method on events", "GET", "/api/v1/events", 405, "not allowed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = backend->client();
        // The table holds only GET and DELETE rows; another method would need its own branch here,
        // or it would be sent as DELETE.
        const auto res = row.method == "GET" ? client.Get(row.path) : client.Delete(row.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, row.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        const Json body = Json::parse(res->body);
        ASSERT_TRUE(body["error"].is_string()) << res->body;
        EXPECT_NE(body["error"].get<std::string>().find(row.errorHas), std::string::npos)
            << res->body;
    }
}

// Three tasks started in the window: a1 (completed, 2 retries), b1 (abandoned, none) and c1
// (active, 1). d1 supplies the prev fields, which is why they show one completed task with one
// retry. A change to the data set means working out these figures again.
TEST_F(DashboardApi, FiguresOfTheLast24Hours) {
    const Json d = dashboard(from24h());
    const std::string agentHost = "@" + hostname();
    struct Row {
        const char* field;
        Json expected;
    };
    // Input includes cached tokens: a1 has 1000 + 2000 + 400 = 3400. d1 has no token events, so
    // the prev token fields are 0. In byEventType the largest count comes first and ties go by
    // name, as with COMMAND_FAILED, SESSION_START and USER_PROMPT at 2 each. Of the durations only
    // a1's 10 minutes are counted; b1 and c1, which are not completed, are missing.
    const Row rows[] = {
        {"taskCount", 3},
        {"activeCount", 1},
        {"completedCount", 1},
        {"abandonedCount", 1},
        {"totalRetries", 3},
        {"avgRetries", 1.0},
        {"inputTokens", 3400 + 2000 + 100},
        {"outputTokens", 500 + 1000 + 50},
        {"agentCount", 2},
        {"prevTaskCount", 1},
        {"prevTotalRetries", 1},
        {"prevActiveCount", 0},
        {"prevCompletedCount", 1},
        {"prevAbandonedCount", 0},
        {"prevInputTokens", 0},
        {"prevOutputTokens", 0},
        {"prevAvgRetries", 1.0},
        {"prevRetryRate", 1.0},
        {"prevAgentCount", 1},
        {"prevEstimatedCostUsd", 0.0},
        {"budgetUsd", nullptr},
        {"budgetUsedFraction", nullptr},
        {"sessionStarts", 2},
        {"sessionEnds", 1},
        {"subagentEvents", 0},
        {"compactionEvents", 0},
        {"byTool", Json::parse(R"([{"sourceTool":"CURSOR","count":2,"retries":1},
                                   {"sourceTool":"CLAUDE_CODE","count":1,"retries":2}])")},
        {"byEventType", Json::parse(R"([{"eventType":"TOKEN_USAGE","count":3},
            {"eventType":"COMMAND_FAILED","count":2},{"eventType":"SESSION_START","count":2},
            {"eventType":"USER_PROMPT","count":2},{"eventType":"DIFF_REJECTED","count":1},
            {"eventType":"EDIT","count":1},{"eventType":"SESSION_END","count":1},
            {"eventType":"TASK_COMPLETE","count":1},{"eventType":"TEST_FAIL","count":1}])")},
        {"availableTools", Json::array({"CLAUDE_CODE", "CURSOR"})},
        {"availableModels",
         Json::array({"claude-sonnet-4-5-20250929", "gpt-5", "mystery-model-x"})},
        {"availableAgents",
         Json::array({{{"id", "claude_code" + agentHost}, {"name", "Claude Code"}},
                      {{"id", "cursor" + agentHost}, {"name", "Cursor"}}})},
        {"byRepo",
         Json::parse(R"([{"repoName":null,"taskCount":2,"completedCount":0,"retryCount":1},
            {"repoName":"repoA","taskCount":1,"completedCount":1,"retryCount":2}])")},
        {"durationDistribution", Json::parse(R"([{"bucket":"<1m","count":0},
            {"bucket":"1–5m","count":0},{"bucket":"5–15m","count":1},{"bucket":"15–30m","count":0},
            {"bucket":"30–60m","count":0},{"bucket":"1–2h","count":0},{"bucket":">2h","count":0}])")},
        {"byModelRetryRate", Json::parse(R"([
            {"model":"claude-sonnet-4-5-20250929","retryRate":2.0,"totalTasks":1,"totalRetries":2},
            {"model":"gpt-5","retryRate":0.0,"totalTasks":1,"totalRetries":0},
            {"model":"mystery-model-x","retryRate":1.0,"totalTasks":1,"totalRetries":1}])")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        ASSERT_TRUE(d.contains(row.field));
        // Same value and same JSON kind (3 is not 3.0).
        EXPECT_EQ(d[row.field], row.expected) << d[row.field].dump();
        if (row.expected.is_number()) {
            EXPECT_EQ(d[row.field].is_number_float(), row.expected.is_number_float())
                << d[row.field].dump();
        }
    }
    // Reals within rounding.
    EXPECT_NEAR(d["retryRate"].get<double>(), 2.0 / 3, 1e-12);
    // The retryRate above is the share of tasks with at least one retry, a1 and c1 of three;
    // byModelRetryRate is retries per task and gives a1's model 2.0. The completion and abandon
    // rates also divide by all three, the active c1 included.
    EXPECT_NEAR(d["completionRate"].get<double>(), 1.0 / 3, 1e-12);
    EXPECT_NEAR(d["abandonRate"].get<double>(), 1.0 / 3, 1e-12);
    // sonnet: (1000*3 + 500*15 + 2000*0.3 + 400*3.75) / 1e6; gpt-5: (2000*1.25 + 1000*10) / 1e6
    EXPECT_NEAR(d["estimatedCostUsd"].get<double>(), 0.0126 + 0.0125, 1e-12);
    EXPECT_TRUE(d["estimatedCostUsd"].is_number_float());

    // The entries stand in the order of their costs: 0.0126, 0.0125 and 0. mystery-model-x has no
    // price, so it is listed at 0.0 and marked unpriced instead of being left out.
    const Json& byModel = d["byModel"];
    ASSERT_EQ(byModel.size(), 3u);
    EXPECT_EQ(byModel[0]["model"], "claude-sonnet-4-5-20250929");
    EXPECT_EQ(byModel[0]["inputTokens"], 3400);
    EXPECT_EQ(byModel[0]["outputTokens"], 500);
    EXPECT_EQ(byModel[0]["events"], 1);
    EXPECT_NEAR(byModel[0]["estimatedCostUsd"].get<double>(), 0.0126, 1e-12);
    EXPECT_EQ(byModel[0]["unpriced"], false);
    EXPECT_EQ(byModel[1]["model"], "gpt-5");
    EXPECT_EQ(byModel[2]["model"], "mystery-model-x");
    EXPECT_EQ(byModel[2]["unpriced"], true);
    EXPECT_EQ(byModel[2]["estimatedCostUsd"], 0.0);

    // b1 has no retries and is left out, so two of the three tasks remain.
    const Json& top = d["topRetryTasks"];
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]["id"], "claude:a1");
    EXPECT_EQ(top[0]["title"], "Fix the login bug");
    EXPECT_EQ(top[0]["retryCount"], 2);
    EXPECT_EQ(top[0]["status"], "COMPLETED");
    EXPECT_EQ(top[0]["startedAt"], isoAt(N - 5 * kHourMs));
    EXPECT_EQ(top[1]["id"], "cursor:c1");
    EXPECT_EQ(top[1]["status"], "ACTIVE");

    const Json& byAgent = d["byAgent"];
    ASSERT_EQ(byAgent.size(), 2u);
    // avgDurationSec is copied from the reply into the expected object, so this compares the other
    // fields; a duration is checked with byAgent[1] below. Cursor's tokens are 2000 + 100 and 1000
    // + 50.
    EXPECT_EQ(byAgent[0],
              Json::parse(R"({"agentId":"cursor)" + agentHost +
                          R"(","agentName":"Cursor","taskCount":2,"retryCount":1,
        "inputTokens":2100,"outputTokens":1050,"avgDurationSec":)" +
                          std::to_string(byAgent[0]["avgDurationSec"].get<double>()) + "}"));
    EXPECT_EQ(byAgent[1]["taskCount"], 1);
    EXPECT_EQ(byAgent[1]["avgDurationSec"], 600.0);

    // There is one entry for each hour of the day, empty hours included. Which hour an event falls
    // in depends on when the suite runs, so only the sum is fixed: 8 events of a1, 3 of b1 and 3
    // of c1. The AIDER heartbeat is recent too but not in the sum.
    std::int64_t hourly = 0;
    ASSERT_EQ(d["hourlyActivity"].size(), 24u);
    for (int h = 0; h < 24; ++h) {
        EXPECT_EQ(d["hourlyActivity"][h]["hour"], h);
        hourly += d["hourlyActivity"][h]["count"].get<std::int64_t>();
    }
    EXPECT_EQ(hourly, 14);

    // Which of the two days holds a1 or b1 also depends on the clock, so the counts are added over
    // both. A day's total is completed plus abandoned, without the active c1.
    std::int64_t completed = 0, abandoned = 0;
    ASSERT_EQ(d["dailyCompletionRate"].size(), 2u); // yesterday and today
    for (const auto& day : d["dailyCompletionRate"]) {
        completed += day["completed"].get<std::int64_t>();
        abandoned += day["abandoned"].get<std::int64_t>();
        EXPECT_EQ(day["total"],
                  day["completed"].get<std::int64_t>() + day["abandoned"].get<std::int64_t>());
    }
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(abandoned, 1);

    // Every known agent, whatever the filters.
    const Json& health = d["agentHealth"];
    // The order is by name: Aider, Claude Code, Cursor, Warp. Aider sent only a heartbeat and so
    // has no sessions; Warp is here though e1 lies outside the window.
    ASSERT_EQ(health.size(), 4u);
    EXPECT_EQ(health[0]["agentName"], "Aider");
    EXPECT_EQ(health[0]["totalSessions"], 0);
    EXPECT_EQ(health[0]["lastHeartbeatAt"], isoAt(N - kMin));
    EXPECT_EQ(health[2]["agentName"], "Cursor");
    EXPECT_EQ(health[2]["activeTasks"], 1);
    EXPECT_EQ(health[2]["stale"], false);
    EXPECT_EQ(health[1]["totalSessions"], 2); // Claude Code: a1 and d1
    EXPECT_EQ(health[3]["agentName"], "Warp");

    // The 7 days hold all five tasks: a1, c1 and d1 had retries, 3 / 5 = 0.6, and the cost is
    // 0.0251 plus the 1.5 that e1 brought itself. Nothing is older, so the 7 days before are
    // empty.
    const Json& periods = d["periodComparisons"];
    ASSERT_EQ(periods.size(), 3u);
    EXPECT_EQ(periods[0]["label"], "Last 24 hours");
    EXPECT_EQ(periods[0]["current"]["taskCount"], 3);
    EXPECT_EQ(periods[0]["current"]["totalRetries"], 3);
    EXPECT_EQ(periods[0]["previous"]["taskCount"], 1);
    EXPECT_EQ(periods[0]["previous"]["retryRate"], 1.0);
    EXPECT_EQ(periods[1]["label"], "Last 7 days");
    EXPECT_EQ(periods[1]["current"]["taskCount"], 5);
    EXPECT_NEAR(periods[1]["current"]["retryRate"].get<double>(), 0.6, 1e-12);
    EXPECT_NEAR(periods[1]["current"]["estimatedCostUsd"].get<double>(), 1.5251, 1e-12);
    EXPECT_EQ(periods[1]["previous"]["taskCount"], 0);
    EXPECT_EQ(periods[2]["label"], "Last 30 days");
}

// Filters apply to the previous period too: CLAUDE_CODE finds a1 now and d1 before, CURSOR nothing
// before. WARP gives 0 and 0, as e1 is older than both periods. The offered tools and the number
// of agents in agentHealth must not change with a filter.
TEST_F(DashboardApi, FiltersNarrowTheTasksButNotTheOfferedValues) {
    const std::string base = from24h();
    struct Row {
        std::string query;
        int tasks;
        int prevTasks;
    };
    const Row rows[] = {
        {"&sourceTool=CURSOR", 2, 0}, {"&sourceTool=CLAUDE_CODE", 1, 1},
        {"&model=gpt-5", 1, 0},       {"&agentId=" + encode("claude_code@" + hostname()), 1, 1},
        {"&sourceTool=WARP", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        const Json d = dashboard(base + row.query);
        EXPECT_EQ(d["taskCount"], row.tasks);
        EXPECT_EQ(d["prevTaskCount"], row.prevTasks);
        EXPECT_EQ(d["availableTools"], Json::array({"CLAUDE_CODE", "CURSOR"}));
        EXPECT_EQ(d["agentHealth"].size(), 4u);
    }
}

// With no start given, all five tasks count and e1's own cost is in the total. The prev fields are
// 0 rather than null.
TEST_F(DashboardApi, WithoutFromEverythingCountsAndThereIsNoPreviousPeriod) {
    const Json d = dashboard("");
    EXPECT_EQ(d["taskCount"], 5);
    EXPECT_EQ(d["prevTaskCount"], 0);
    EXPECT_EQ(d["prevRetryRate"], 0.0);
    EXPECT_NEAR(d["estimatedCostUsd"].get<double>(), 1.5251, 1e-12);
    // From the first task (60 hours back): more than 48 hours, so days.
    const Json& trend = d["retryTrend"];
    // 60 hours are two and a half days, so they touch at least three dates. A label of 10
    // characters is as long as a date such as 2024-03-01.
    ASSERT_GE(trend.size(), 3u);
    EXPECT_EQ(trend[0]["day"].get<std::string>().size(), 10u);
    std::int64_t tasks = 0, retries = 0;
    for (const auto& point : trend) {
        tasks += point["tasks"].get<std::int64_t>();
        retries += point["retries"].get<std::int64_t>();
    }
    EXPECT_EQ(tasks, 5);
    EXPECT_EQ(retries, 4);
}

// The label length tells the buckets apart: 16 characters for an hour, 10 for a day. Both ends
// count, so 24 hours touch 25 clock hours and 47 touch 48. 49 hours reach back two days and one
// hour: 3 dates, or 4 in the first hour of a day. Seven days touch 8.
TEST_F(DashboardApi, TrendBucketsAreHoursUpTo48HoursAndDaysBeyond) {
    struct Row {
        std::int64_t windowHours;
        std::size_t labelLength;
        std::size_t minBuckets, maxBuckets;
    };
    const Row rows[] = {{24, 16, 25, 25}, {47, 16, 48, 48}, {49, 10, 3, 4}, {24 * 7, 10, 8, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.windowHours);
        const Json trend =
            dashboard("?from=" + encode(isoAt(nowMs() - row.windowHours * kHourMs)))["retryTrend"];
        EXPECT_GE(trend.size(), row.minBuckets);
        EXPECT_LE(trend.size(), row.maxBuckets);
        std::int64_t retries = 0;
        for (const auto& point : trend) {
            EXPECT_EQ(point["day"].get<std::string>().size(), row.labelLength) << point.dump();
            retries += point["retries"].get<std::int64_t>();
        }
        // The retry signals of the window's tasks: a1 (2), c1 (1), and d1 (1) from 30h back.
        EXPECT_EQ(retries, row.windowHours >= 30 ? 4 : 3);
    }
}

// Sets a budget of 10 and expects the share of it spent this month, not in the 24 hours the query
// asks for. FiguresOfTheLast24Hours expects no budget from the same service, so it has to be
// cleared again at the end.
TEST_F(DashboardApi, BudgetFractionUsesThisMonthsSpend) {
    auto client = backend->client();
    ASSERT_EQ(
        client.Put("/api/v1/settings/budget", R"({"budgetUsd":10})", "application/json")->status,
        200);
    const Json d = dashboard(from24h());
    EXPECT_EQ(d["budgetUsd"], 10.0);
    EXPECT_TRUE(d["budgetUsd"].is_number_float());
    // This month (UTC here) holds a1, b1, c1 always; d1 and e1 when they started in it.
    const std::time_t nowSeconds = static_cast<std::time_t>(N / 1000);
    std::tm parts{};
    gmtime_r(&nowSeconds, &parts);
    // Gives the first of the month at 00:00 UTC. timegm reads the parts as UTC, matching gmtime_r;
    // mktime would read them as local time.
    parts.tm_mday = 1;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    const std::int64_t monthStart = static_cast<std::int64_t>(timegm(&parts)) * 1000;
    // Of the two older tasks only e1 has a cost, so d1 needs no term. The fraction is 0.0251 / 10
    // = 0.00251, or 0.15251 with e1.
    const double spend = 0.0251 + (N - 60 * kHourMs >= monthStart ? 1.5 : 0.0);
    EXPECT_NEAR(d["budgetUsedFraction"].get<double>(), spend / 10, 1e-12);
    // The checks above are EXPECTs, so a mismatch there does not skip this reset.
    ASSERT_EQ(
        client.Put("/api/v1/settings/budget", R"({"budgetUsd":null})", "application/json")->status,
        200);
    EXPECT_TRUE(dashboard("")["budgetUsedFraction"].is_null());
}

} // namespace
} // namespace quorvane::backend::test
