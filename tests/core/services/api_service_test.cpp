// ApiService against a real HTTP server on 127.0.0.1.
#include "services/api_service.h"
#include "support/http_test_server.h"
#include "support/task_outcome.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quorvane;
using quorvane::test::HttpTestServer;
using quorvane::test::waitForOutcome;
using namespace std::chrono_literals;

namespace {

// Full text of a 401 on the dashboard, health and agents calls. The server's body does not appear
// in it.
const char* const unauthorized =
    "ApiException(401): Unauthorized \u2014 paste admin token in Settings "
    "(the data directory's admin-token file)";

// Every test gets its own server, so routes and recorded requests do not carry over between tests.
class ApiServiceTest : public ::testing::Test {
protected:
    // Returns a new client by value. In the tests it is a temporary that lives until the end of
    // the full expression, and waitForOutcome finishes the task within that expression. Storing
    // the task and awaiting it in a later statement would leave it running on a destroyed client.
    ApiService api(const QString& token = QStringLiteral("s3cret"), ApiTimeLimits limits = {}) {
        return ApiService(server.baseUrl(), token, limits);
    }
    HttpTestServer server;
};

// Runs one operation and gives its failure's text form, or "" on success.
using Operation = std::function<QString(const ApiService&)>;
// Turns tasks of different result types into a plain string, which lets calls as unlike as health
// and exportTasksCsv share one Operation type in a table. The task is moved on because it has a
// single owner.
template <typename T> QString failureText(QCoro::Task<T> task) {
    const auto outcome = waitForOutcome(std::move(task));
    return outcome.error ? outcome.errorText() : QString();
}

} // namespace

TEST_F(ApiServiceTest, SendsAcceptAlwaysAndTheTokenOnlyWhenSet) {
    server.route("GET", "/api/v1/health", {200, R"({"status": "ok"})"});
    // A 204 without a body must count as success for the PUT.
    server.route("PUT", "/api/v1/settings/budget", {204, ""});

    auto withToken = waitForOutcome(api("s3cret").health());
    ASSERT_TRUE(withToken.value) << withToken.errorText().toStdString();
    EXPECT_TRUE(withToken.value->isOk());
    auto sent = server.lastRequest();
    EXPECT_EQ(sent.header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    // A GET has no body, so no content type is announced.
    EXPECT_FALSE(sent.hasHeader("content-type"));

    // An empty token leaves the header out altogether; it does not send "Bearer" with nothing
    // behind it.
    ASSERT_TRUE(waitForOutcome(api("").health()).value);
    sent = server.lastRequest();
    EXPECT_FALSE(sent.hasHeader("authorization"));
    EXPECT_EQ(sent.header("Accept"), "application/json");

    ASSERT_TRUE(waitForOutcome(api("").setCostBudget(12.0)).value);
    sent = server.lastRequest();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_FALSE(sent.hasHeader("authorization"));
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Compared as exact text: a whole amount is written as a floating-point number, 12.0.
    EXPECT_EQ(sent.body, R"({"budgetUsd":12.0})");
}

TEST_F(ApiServiceTest, QueryParametersGoInOrderFormEncoded) {
    server.route("GET", "/api/v1/tasks", {200, R"({"items": [{"id": "a"}], "totalCount": 90})"});
    server.route("GET", "/api/v1/dashboard", {200, "{}"});

    DashboardFilters onlyStart;
    onlyStart.from = "2024-05-01T09:30:00.123456Z";
    // The page is passed through as given, while the size of 80 comes from the client and not from
    // the caller.
    const auto page = waitForOutcome(api().tasks(onlyStart, 2));
    ASSERT_TRUE(page.value) << page.errorText().toStdString();
    // The total is taken from the reply and not from the items, of which there is just one.
    EXPECT_EQ(page.value->totalCount, 90);
    EXPECT_EQ(server.lastRequest().rawQuery(),
              "from=2024-05-01T09%3A30%3A00.123456Z&page=2&size=80");

    DashboardFilters all;
    all.from = "x";
    all.sourceTool = "CLAUDE_CODE";
    // In a query a space becomes +, and & and = must be escaped or they would split the value into
    // further parameters. In the model below, é becomes its two UTF-8 bytes, %C3%A9, and the
    // literal + becomes %2B so that it is not read back as a space.
    all.agentId = "a b&c=d";
    all.model = "caf\u00e9+1";
    ASSERT_TRUE(waitForOutcome(api().dashboard(all)).value);
    EXPECT_EQ(server.lastRequest().rawQuery(),
              "from=x&sourceTool=CLAUDE_CODE&agentId=a+b%26c%3Dd&model=caf%C3%A9%2B1");

    // With no filter set, the target must not even end in a question mark.
    ASSERT_TRUE(waitForOutcome(api().dashboard(DashboardFilters{})).value);
    EXPECT_EQ(server.lastRequest().target, "/api/v1/dashboard");
}

TEST_F(ApiServiceTest, TaskIdTravelsAsOnePathSegment) {
    // The route is registered under the decoded path, while the target checked below is the
    // encoded form as sent. In a path the space becomes %20 and not +, and the slash becomes %2F,
    // as a bare one would start a new segment.
    server.route("GET", "/api/v1/tasks/cursor:a/b c\u00e9",
                 {200, R"({"id": "cursor:a/b c", "timeline": [{"eventType": "EDIT"}]})"});
    const auto detail = waitForOutcome(api().task(QStringLiteral("cursor:a/b c\u00e9")));
    ASSERT_TRUE(detail.value) << detail.errorText().toStdString();
    EXPECT_EQ(detail.value->timeline.size(), 1);
    EXPECT_EQ(server.lastRequest().target, "/api/v1/tasks/cursor%3Aa%2Fb%20c%C3%A9");
    // These marks pass through unescaped.
    EXPECT_EQ(ApiService::encodePathSegment("-_.!~*'()"), "-_.!~*'()");
}

TEST_F(ApiServiceTest, FailuresByStatusAndBody) {
    // A 401 on the JSON reads is replaced by the token hint, even though the server sends "raw",
    // whereas a PUT and the CSV export keep the body. Other statuses carry the body as it came. A
    // 200 whose JSON has the wrong shape is an error too, and its text names the place, such as
    // items[0].id.
    const struct {
        const char* name;
        const char* method;
        const char* path;
        HttpTestServer::Reply reply;
        Operation call;
        // Null where only the beginning of the text is compared, because the rest is left open.
        const char* error;
    } rows[] = {
        {"401 on a JSON GET gets the token hint",
         "GET",
         "/api/v1/dashboard",
         {401, "raw"},
         [](auto& a) { return failureText(a.dashboard({})); },
         unauthorized},
        {"401 on health too",
         "GET",
         "/api/v1/health",
         {401, "raw"},
         [](auto& a) { return failureText(a.health()); },
         unauthorized},
        {"401 on the agents list",
         "GET",
         "/api/v1/agents",
         {401, "raw"},
         [](auto& a) { return failureText(a.agents()); },
         unauthorized},
        {"401 on a PUT keeps the body",
         "PUT",
         "/api/v1/settings/budget",
         {401, "token missing", "text/plain"},
         [](auto& a) { return failureText(a.setCostBudget(std::nullopt)); },
         "ApiException(401): token missing"},
        {"401 on the export keeps the body",
         "GET",
         "/api/v1/tasks/export.csv",
         {401, "denied", "text/plain"},
         [](auto& a) { return failureText(a.exportTasksCsv({})); },
         "ApiException(401): denied"},
        {"other status carries the body",
         "GET",
         "/api/v1/collectors",
         {500, R"({"error":"boom"})"},
         [](auto& a) { return failureText(a.collectors()); },
         R"(ApiException(500): {"error":"boom"})"},
        {"save refused",
         "PUT",
         "/api/v1/collectors/config",
         {403, "read-only"},
         [](auto& a) { return failureText(a.saveCollectorConfigs({})); },
         "ApiException(403): read-only"},
        {"body not JSON",
         "GET",
         "/api/v1/mcp/config",
         {200, "<html>", "text/html"},
         [](auto& a) { return failureText(a.mcpConfig()); },
         nullptr},
        {"array where an object belongs",
         "GET",
         "/api/v1/dashboard",
         {200, "[]"},
         [](auto& a) { return failureText(a.dashboard({})); },
         "expected an object, got an array"},
        {"object where the agents array belongs",
         "GET",
         "/api/v1/agents",
         {200, "{}"},
         [](auto& a) { return failureText(a.agents()); },
         "expected an array, got an object"},
        {"budget of the wrong kind",
         "GET",
         "/api/v1/settings/budget",
         {200, R"({"budgetUsd":"5"})"},
         [](auto& a) { return failureText(a.getCostBudget()); },
         "budgetUsd: expected a number, got \"5\""},
        {"member of the wrong kind",
         "GET",
         "/api/v1/tasks",
         {200, R"({"items": [{}]})"},
         [](auto& a) { return failureText(a.tasks({}, 0)); },
         "items[0].id: missing"},
        {"404 from an unknown route",
         "GET",
         "/unused",
         {},
         [](auto& a) { return failureText(a.task("nope")); },
         "ApiException(404): no route"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row, since some paths appear twice with different replies. The last
        // row registers a path it does not request, so its call gets the server's own 404.
        server.route(row.method, row.path, row.reply);
        const QString error = row.call(api());
        if (row.error)
            EXPECT_EQ(error.toStdString(), row.error);
        else
            EXPECT_TRUE(error.startsWith("the reply is not valid JSON")) << error.toStdString();
    }
}

TEST_F(ApiServiceTest, DecodesBodiesInTheirCharacterSet) {
    const struct {
        const char* name;
        std::string contentType;
        // Raw bytes written as hex escapes. Such an escape takes in every hex digit that follows
        // it, so a digit or a letter from a to f must not come directly after one within the same
        // literal.
        std::string body;
        // Expected result, given by a row only when it differs from this default.
        QString command = QStringLiteral("caf\u00e9");
    } rows[] = {
        {"JSON without charset is UTF-8", "application/json", "{\"command\": \"caf\xc3\xa9\"}"},
        {"JSON with a Latin-1 charset", "application/json; charset=ISO-8859-1",
         "{\"command\": \"caf\xe9\"}"},
        {"JSON with a quoted charset", "application/json;charset=\"utf-8\"",
         "{\"command\": \"caf\xc3\xa9\"}"},
        {"text without charset is Latin-1", "text/plain", "{\"command\": \"caf\xe9\"}"},
        {"no content type is Latin-1", "", "{\"command\": \"caf\xe9\"}"},
        {"UTF-8 JSON with a byte order mark", "application/json",
         "\xef\xbb\xbf{\"command\": \"caf\xc3\xa9\"}"},
        {"a byte that is not UTF-8 is replaced", "application/json; charset=utf-8",
         "{\"command\": \"caf\xe9\"}", QStringLiteral("caf\ufffd")},
    };
    // The same é is the bytes C3 A9 in UTF-8 and the single byte E9 in Latin-1. A stated charset
    // decides; without one, JSON is read as UTF-8 and everything else as Latin-1. E9 alone is not
    // valid UTF-8, so the last row yields the replacement character and no error. The byte order
    // mark must be dropped before parsing.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.route("GET", "/api/v1/mcp/config", {200, row.body, row.contentType});
        const auto mcp = waitForOutcome(api().mcpConfig());
        ASSERT_TRUE(mcp.value) << mcp.errorText().toStdString();
        EXPECT_EQ(mcp.value->command, row.command);
        // None of the bodies has a transport, so this is the default for a missing member.
        EXPECT_EQ(mcp.value->transport, QStringLiteral("stdio"));
    }

    // The export follows the same rule as text: Latin-1 unless a charset is given, as in the
    // second reply.
    server.route("GET", "/api/v1/tasks/export.csv", {200, "id,title\nt1,caf\xe9\n", "text/csv"});
    const auto csv = waitForOutcome(api().exportTasksCsv({}));
    ASSERT_TRUE(csv.value) << csv.errorText().toStdString();
    EXPECT_EQ(*csv.value, QStringLiteral("id,title\nt1,caf\u00e9\n"));
    server.route("GET", "/api/v1/tasks/export.csv",
                 {200, "t1,caf\xc3\xa9\n", "text/csv; charset=utf-8"});
    EXPECT_EQ(*waitForOutcome(api().exportTasksCsv({})).value, QStringLiteral("t1,caf\u00e9\n"));
}

TEST_F(ApiServiceTest, BudgetAndCollectorSettingsRoundTrip) {
    // A null budget and a missing one both mean that no budget is set, and neither is an error.
    const struct {
        const char* body;
        std::optional<double> budget;
    } budgets[] = {{R"({"budgetUsd": 50})", 50.0},
                   {R"({"budgetUsd": 12.5})", 12.5},
                   {R"({"budgetUsd": null})", std::nullopt},
                   {"{}", std::nullopt}};
    for (const auto& row : budgets) {
        SCOPED_TRACE(row.body);
        server.route("GET", "/api/v1/settings/budget", {200, row.body});
        const auto budget = waitForOutcome(api().getCostBudget());
        ASSERT_TRUE(budget.value) << budget.errorText().toStdString();
        EXPECT_EQ(*budget.value, row.budget);
    }

    server.route("PUT", "/api/v1/settings/budget", {200, "{}"});
    ASSERT_TRUE(waitForOutcome(api().setCostBudget(std::nullopt)).value);
    // Clearing the budget sends an explicit null, not an empty object.
    EXPECT_EQ(server.lastRequest().body, R"({"budgetUsd":null})");
    // JSON has no way to write infinity, so the amount must be refused before a request is made.
    // The count taken here shows that none went out.
    const auto requestsBefore = server.requests().size();
    const auto infinite = waitForOutcome(api().setCostBudget(HUGE_VAL));
    EXPECT_TRUE(infinite.failedWith<InvalidArgument>());
    EXPECT_EQ(server.requests().size(), requestsBefore); // nothing was sent

    // The entry for WARP is a number and not an object, yet it must decode to the default settings
    // without failing the whole map. CURSOR gives a format of its own.
    server.route("GET", "/api/v1/collectors/config",
                 {200, R"({"CURSOR": {"format": "json"}, "WARP": 5})"});
    const auto configs = waitForOutcome(api().collectorConfigs());
    ASSERT_TRUE(configs.value) << configs.errorText().toStdString();
    ASSERT_EQ(configs.value->size(), 2);
    EXPECT_EQ(configs.value->entries()[0].first, QStringLiteral("CURSOR"));
    EXPECT_EQ(configs.value->value("CURSOR").format, QStringLiteral("json"));
    EXPECT_EQ(configs.value->value("WARP").filePattern, QStringLiteral("*.jsonl"));

    // Inserted out of alphabetical order to show that the map is written in insertion order. The
    // empty entry for AIDER is sent with its defaults spelled out.
    CollectorConfigMap changed;
    changed.insert("WARP", {"*.log", "text"});
    changed.insert("AIDER", {});
    server.route("PUT", "/api/v1/collectors/config", {200, ""});
    ASSERT_TRUE(waitForOutcome(api().saveCollectorConfigs(changed)).value);
    EXPECT_EQ(server.lastRequest().body, R"({"WARP":{"filePattern":"*.log","format":"text"},)"
                                         R"("AIDER":{"filePattern":"*.jsonl","format":"jsonl"}})");
}

TEST_F(ApiServiceTest, AgentsAreCountedFromTheArray) {
    // The reply is a bare array with no total beside it, so the count has to come from its
    // elements.
    server.route("GET", "/api/v1/agents",
                 {200, R"([{"id": "a1", "name": "x"}, {"id": "a2", "name": "y"}])"});
    const auto agents = waitForOutcome(api().agents());
    ASSERT_TRUE(agents.value) << agents.errorText().toStdString();
    EXPECT_EQ(agents.value->size(), 2);
}

TEST_F(ApiServiceTest, ASlowReplyTimesOut) {
    // The reply is held back for 5000 ms, far beyond the 300 ms limit set below, so the limit must
    // end the call.
    server.route("GET", "/api/v1/dashboard", {200, "{}", "application/json", 5000ms});
    ApiTimeLimits limits;
    limits.standard = 300ms;
    const auto outcome = waitForOutcome(api("t", limits).dashboard({}));
    ASSERT_TRUE(outcome.failedWith<TimeoutError>()) << outcome.errorText().toStdString();
    // Only the beginning is compared, because the port that follows differs from run to run.
    EXPECT_TRUE(
        outcome.errorText().startsWith("Request timed out after 300 ms: GET http://127.0.0.1:"))
        << outcome.errorText().toStdString();
}

TEST(ApiServiceNetwork, NothingListeningIsAConnectionError) {
    // Starting a server and stopping it again yields a port on which nothing listens any more.
    // Address and port are read while it is still running.
    HttpTestServer server;
    const QString baseUrl = server.baseUrl();
    const int port = server.port();
    server.stop();
    const auto outcome = waitForOutcome(ApiService(baseUrl, "t").health());
    ASSERT_TRUE(outcome.failedWith<NetworkError>());
    // An ApiException stands for a reply with a status. Here no reply came, so the two kinds of
    // error must stay distinct.
    EXPECT_FALSE(outcome.failedWith<ApiException>());
    EXPECT_EQ(outcome.errorText(),
              QStringLiteral("Connection refused: nothing is listening at 127.0.0.1:%1").arg(port));
}

TEST(ApiServiceNetwork, AnUnusableAddressIsRejectedBeforeSending) {
    // In order: nothing at all, no scheme, a scheme other than HTTP, and a scheme without a host.
    for (const char* baseUrl : {"", "127.0.0.1:18081", "ftp://127.0.0.1", "http://"}) {
        SCOPED_TRACE(baseUrl);
        const auto outcome = waitForOutcome(ApiService(baseUrl, "t").collectors());
        EXPECT_TRUE(outcome.failedWith<InvalidArgument>()) << outcome.errorText().toStdString();
    }
}
