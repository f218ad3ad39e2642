// The two sides must agree: the real backend, filled with demonstration data,
// read through the application's own API client and decoders.
#include "models/collector_config.h"
#include "models/dashboard.h"
#include "services/api_service.h"
#include "support/http_test_server.h"
#include "support/script_file.h"
#include "support/task_outcome.h"
#include "support/wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvane;
using quorvane::test::waitForOutcome;

namespace {

// The temporary directory, backend process and client are static, so the tests share one running
// backend and see whatever state earlier tests left in it.
class ContractTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<QTemporaryDir>();
        s_port = test::HttpTestServer::unusedPort();
        // The seeding run and the server get this same environment, so the server opens the data
        // directory that was just filled.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUORVANE_DATA_DIR", s_dir->path() + "/data");
        env.insert("QUORVANE_PORT", QString::number(s_port));

        QProcess seed;
        seed.setProcessEnvironment(env);
        seed.start(QUORVANE_BACKEND_EXE, {"seed", "--days", "30", "--seed", "7"});
        // A timeout makes this false, while a seeding run that ends with an error is caught by the
        // exit code below.
        ASSERT_TRUE(seed.waitForFinished(120000));
        ASSERT_EQ(seed.exitCode(), 0) << seed.readAllStandardError().toStdString();

        s_backend = std::make_unique<QProcess>();
        s_backend->setProcessEnvironment(env);
        s_backend->start(QUORVANE_BACKEND_EXE, {"--headless"});
        ASSERT_TRUE(s_backend->waitForStarted());
        // This client has no token and serves only to poll health. A started process may not be
        // listening yet, so the poll repeats for up to 20 seconds before the token file is read.
        s_api = std::make_unique<ApiService>(QStringLiteral("http://127.0.0.1:%1").arg(s_port),
                                             QString());
        ASSERT_TRUE(test::waitUntil([] { return !waitForOutcome(s_api->health()).error; }, 20000));
        const QString token = test::readText(s_dir->path() + "/data/admin-token").trimmed();
        ASSERT_FALSE(token.isEmpty());
        s_api =
            std::make_unique<ApiService>(QStringLiteral("http://127.0.0.1:%1").arg(s_port), token);
    }
    static void TearDownTestSuite() {
        // The order matters: the client goes first, then the process is stopped, and only then is
        // the directory it works in removed.
        s_api.reset();
        // Null when an assertion ended the setup before the process was created.
        if (s_backend) {
            s_backend->terminate();
            s_backend->waitForFinished(5000);
        }
        s_backend.reset();
        s_dir.reset();
    }

    // Waits for the task and returns its value. A failure is recorded without stopping the test,
    // and the caller gets a default T, so code that relies on the contents must check them itself.
    template <typename T> static T ok(QCoro::Task<T> task, const char* what) {
        auto outcome = waitForOutcome(std::move(task));
        EXPECT_FALSE(outcome.error) << what << ": " << outcome.errorText().toStdString();
        return outcome.value.value_or(T{});
    }

    static void done(QCoro::Task<> task, const char* what) {
        auto outcome = waitForOutcome(std::move(task));
        EXPECT_FALSE(outcome.error) << what << ": " << outcome.errorText().toStdString();
    }

    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline std::unique_ptr<QProcess> s_backend;
    static inline std::unique_ptr<ApiService> s_api;
    static inline int s_port = 0;
};

TEST_F(ContractTest, EveryDashboardRangeAndFilterDecodes) {
    const auto all =
        ok(s_api->dashboard(DashboardFilters{}.copyWith({.range = DashboardRange::all}).forQuery()),
           "dashboard, all time");
    EXPECT_GT(all.taskCount, 0);
    // Fatal checks, because first() is called on both lists below and must not run on an empty
    // one.
    ASSERT_FALSE(all.availableTools.isEmpty());
    ASSERT_FALSE(all.availableModels.isEmpty());
    for (DashboardRange range : {DashboardRange::h24, DashboardRange::d7, DashboardRange::d30}) {
        SCOPED_TRACE(static_cast<int>(range));
        ok(s_api->dashboard(DashboardFilters{}.copyWith({.range = range}).forQuery()), "range");
    }
    const auto filtered = DashboardFilters{}
                              .copyWith({.sourceTool = all.availableTools.first(),
                                         .model = all.availableModels.first(),
                                         .range = DashboardRange::all})
                              .forQuery();
    // The tool and the model are picked independently and may share no task, so only the decoding
    // is checked, not the number of results.
    ok(s_api->dashboard(filtered), "filtered dashboard");
    ok(s_api->tasks(filtered, 0), "filtered tasks");
}

TEST_F(ContractTest, TasksTheirDetailAndTheExportDecode) {
    const auto query = DashboardFilters{}.copyWith({.range = DashboardRange::all}).forQuery();
    const auto page = ok(s_api->tasks(query, 0), "tasks");
    ASSERT_FALSE(page.items.isEmpty());
    EXPECT_GT(page.totalCount, 0);
    // At most five details are fetched: a page of 3 items gives 3 requests, a page of 40 gives 5.
    for (int i = 0; i < std::min<qsizetype>(page.items.size(), 5); ++i) {
        const auto detail = ok(s_api->task(page.items[i].id), "task detail");
        EXPECT_EQ(detail.id, page.items[i].id);
    }
    const QString csv = ok(s_api->exportTasksCsv(query), "export");
    EXPECT_TRUE(csv.startsWith("id,")) << csv.left(80).toStdString();
}

TEST_F(ContractTest, AgentsCollectorsMcpAndSettingsDecodeAndRoundTrip) {
    EXPECT_FALSE(ok(s_api->agents(), "agents").isEmpty());
    ok(s_api->collectors(), "collectors");
    const auto mcp = ok(s_api->mcpConfig(), "mcp config");
    EXPECT_FALSE(mcp.configJson.isEmpty());

    done(s_api->setCostBudget(12.0), "set budget");
    EXPECT_EQ(ok(s_api->getCostBudget(), "budget"), std::optional<double>(12.0));
    done(s_api->setCostBudget(std::nullopt), "clear budget");
    // ok() also returns nullopt when the call fails, so a failed read shows up only through the
    // expectation inside it.
    EXPECT_EQ(ok(s_api->getCostBudget(), "budget"), std::nullopt);

    auto configs = ok(s_api->collectorConfigs(), "collector configs");
    // Saves back exactly what was read, so the comparison below shows whether anything is lost or
    // altered on the way through client and backend.
    done(s_api->saveCollectorConfigs(configs), "save collector configs");
    EXPECT_EQ(ok(s_api->collectorConfigs(), "collector configs").toJson(), configs.toJson());
}

} // namespace
