// Task list, detail and CSV export, event intake and its refusals, and the
// settings endpoints, against a running service.
#include "backend_process.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvane::backend::test {
namespace {

// Posts events to a running service and reads them back through the task list, task detail, CSV
// export and dashboard, and checks what the settings endpoints accept. The fixture gives each of
// its tests a new data directory and service, which is why exact totals can be expected. Events
// usually go in through post, and getJson reads results; the raw client is used where status,
// headers or exact bytes matter. Event times are offsets from the current time, counted in minutes
// of 60000 ms, so results do not depend on the date of the run. The time zone test starts its own
// service because it needs a different environment.
constexpr std::int64_t kMin = 60 * 1000;

class TasksAndEventsApi : public ::testing::Test {
protected:
    // A failed assertion in SetUp makes the framework skip the test body, so no test runs against
    // a service that did not start.
    void SetUp() override {
        backend = std::make_unique<BackendProcess>(dir.path() + "/data");
        ASSERT_TRUE(backend->start()) << backend->stderrText();
    }

    // Returns the parsed body whatever the status, so refusals can be examined too. A wrong status
    // is recorded without ending the test, and a lost connection gives a null value instead of a
    // dereferenced empty reply.
    Json post(const Json& body, int expectedStatus = 200) {
        auto reply = backend->postEvents(body.dump());
        EXPECT_TRUE(reply);
        if (!reply)
            return Json();
        EXPECT_EQ(reply->status, expectedStatus) << reply->body;
        return Json::parse(reply->body);
    }

    // Members are destroyed in reverse order, so `backend` goes before `dir`. Declared the other
    // way round, the directory would go away under a running service.
    TempDir dir;
    std::unique_ptr<BackendProcess> backend;
};

TEST_F(TasksAndEventsApi, TaskListPagesNewestFirstWithTheTotalCount) {
    const std::int64_t now = nowMs();
    Json events = Json::array();
    // A higher i means an older event: t0 is one minute old and t6 seven. With three to a page,
    // page 0 holds t0 to t2 and page 2 holds t6 alone.
    for (int i = 0; i < 7; ++i)
        events.push_back(event("CLINE", "t" + std::to_string(i), "USER_PROMPT",
                               now - (i + 1) * kMin,
                               {{"payload", {{"prompt", "task " + std::to_string(i)}}}}));
    post(events);

    const Json first = backend->getJson("/api/v1/tasks?page=0&size=3");
    EXPECT_EQ(first["totalCount"], 7);
    ASSERT_EQ(first["items"].size(), 3u);
    EXPECT_EQ(first["items"][0]["id"], "cline:t0");
    EXPECT_EQ(first["items"][2]["id"], "cline:t2");
    const Json last = backend->getJson("/api/v1/tasks?page=2&size=3");
    ASSERT_EQ(last["items"].size(), 1u);
    EXPECT_EQ(last["items"][0]["id"], "cline:t6");
    // A page past the end is an empty list, not an error.
    EXPECT_EQ(backend->getJson("/api/v1/tasks?page=9&size=3")["items"].size(), 0u);
    EXPECT_EQ(backend->getJson("/api/v1/tasks")["items"].size(), 7u); // default size 80

    const Json& row = first["items"][0];
    for (const char* member : {"id", "source_tool", "status", "title", "started_at", "retry_count",
                               "input_tokens", "output_tokens", "repo_name", "git_branch",
                               "project_root", "ended_at", "model", "estimated_cost_usd"})
        EXPECT_TRUE(row.contains(member)) << member;
    EXPECT_EQ(row["source_tool"], "CLINE");
    EXPECT_EQ(row["status"], "ACTIVE");
    EXPECT_EQ(row["title"], "task 0");
    // The start is the time given in the event, not the moment the service received it.
    EXPECT_EQ(row["started_at"], isoAt(now - kMin));
    EXPECT_TRUE(row["ended_at"].is_null());
    EXPECT_TRUE(row["retry_count"].is_number_integer());

    // The limit lies one millisecond before t2's time, so t0, t1 and t2 are inside whether or not
    // the bound itself is included, and t3, a minute older, is outside.
    const Json filtered =
        backend->getJson("/api/v1/tasks?from=" + isoAt(now - 3 * kMin - 1) + "&size=500");
    EXPECT_EQ(filtered["totalCount"], 3);
}

TEST_F(TasksAndEventsApi, TaskDetailHoldsTheTimelineInTimeOrder) {
    // The newest event will be 37 minutes old and none of the four carries a status. The expected
    // COMPLETED therefore comes from the task having been quiet, with the last event's time as its
    // end.
    const std::int64_t t = nowMs() - 40 * kMin;
    // Sent out of order; a failed edit followed by another edit is a retry.
    post(Json::array({
        event("CLAUDE_CODE", "x/1", "EDIT", t + 2 * kMin, {{"payload", {{"file", "b.cc"}}}}),
        event("CLAUDE_CODE", "x/1", "EDIT", t + kMin,
              {{"summary", "edit failed"}, {"payload", {{"file", "a.cc"}, {"error", "no match"}}}}),
        event("CLAUDE_CODE", "x/1", "SESSION_START", t, {{"payload", {{"initialQuery", "Go"}}}}),
        event("CLAUDE_CODE", "x/1", "TOKEN_USAGE", t + 3 * kMin,
              {{"model", "m"}, {"inputTokens", 5}, {"outputTokens", 7}}),
    }));
    // The task id contains a slash, so it is sent as %2F to stay one path segment; %3A is the
    // colon after the tool prefix.
    const Json detail = backend->getJson("/api/v1/tasks/claude%3Ax%2F1");
    EXPECT_EQ(detail["id"], "claude:x/1");
    EXPECT_EQ(detail["status"], "COMPLETED");
    EXPECT_EQ(detail["ended_at"], isoAt(t + 3 * kMin));
    EXPECT_EQ(detail["retry_count"], 1);
    EXPECT_EQ(detail["title"], "Go");
    const Json& timeline = detail["timeline"];
    ASSERT_EQ(timeline.size(), 4u);
    EXPECT_EQ(timeline[0]["eventType"], "SESSION_START");
    EXPECT_EQ(timeline[1]["summary"], "edit failed");
    // The mark belongs to the failed edit, not to the edit that followed it, so the two together
    // count as one retry.
    EXPECT_EQ(timeline[1]["isRetrySignal"], true);
    EXPECT_EQ(timeline[2]["isRetrySignal"], false);
    EXPECT_EQ(timeline[1]["occurredAt"], isoAt(t + kMin));
    // Payload keys keep their order; a usage event shows its figures.
    EXPECT_EQ(timeline[1]["payload"].dump(), R"({"file":"a.cc","error":"no match"})");
    // This event was sent without a payload. The object shown is built from its top-level model
    // and token fields.
    EXPECT_EQ(timeline[3]["payload"].dump(), R"({"model":"m","inputTokens":5,"outputTokens":7})");
    EXPECT_TRUE(timeline[2]["payload"].is_object());
}

TEST_F(TasksAndEventsApi, CsvExportQuotesGuardsFormulasAndFilters) {
    const std::int64_t now = nowMs();
    // Each title or branch triggers a different rule: a leading = or - for the formula guard, and
    // a comma, quotes or a line break for quoting. The raw strings use the delimiter x because the
    // text itself contains a parenthesis followed by a quote.
    post(Json::array({
        event("AIDER", "csv1", "USER_PROMPT", now - 3 * kMin,
              {{"title", R"x(=HYPERLINK("http://x"))x"}, {"gitBranch", "a,b"}}),
        event("AIDER", "csv2", "USER_PROMPT", now - 2 * kMin,
              {{"title", "plain \"quoted\" title"}, {"gitBranch", "-rm"}}),
        event("CURSOR", "csv3", "USER_PROMPT", now - kMin, {{"title", "line\nbreak"}}),
    }));
    auto res = backend->client().Get("/api/v1/tasks/export.csv?sourceTool=AIDER");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    const std::string& csv = res->body;
    // Comparing everything up to the first CRLF fixes both the column order and the line ending.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "id,source_tool,status,title,started_at,ended_at,retry_count,input_tokens,"
              "output_tokens,estimated_cost_usd,model,repo_name,git_branch,project_root");
    // Newest first, the tool filter applied: two rows after the header.
    const auto rows = std::count(csv.begin(), csv.end(), '\n');
    // Counting newlines equals counting rows only because csv3, whose title contains a line break,
    // is filtered out here.
    EXPECT_EQ(rows, 3);
    EXPECT_LT(csv.find("aider:csv2"), csv.find("aider:csv1"));
    EXPECT_EQ(csv.find("cursor:csv3"), std::string::npos);
    // Two rules meet in this cell: an apostrophe goes before the = so that a spreadsheet reads
    // text, and the quotes inside are doubled because the cell is quoted.
    EXPECT_NE(csv.find(R"x(,"'=HYPERLINK(""http://x"")",)x"), std::string::npos) << csv;
    EXPECT_NE(csv.find(R"(,"plain ""quoted"" title",)"), std::string::npos) << csv;
    EXPECT_NE(csv.find(R"(,"a,b",)"), std::string::npos) << csv;
    // The guard alone does not call for quoting: -rm has no comma, quote or line break, so it
    // becomes '-rm without quotes.
    EXPECT_NE(csv.find(",'-rm,"), std::string::npos) << csv;

    auto all = backend->client().Get("/api/v1/tasks/export.csv");
    ASSERT_TRUE(all);
    EXPECT_NE(all->body.find("\"line\nbreak\""), std::string::npos) << all->body;

    // A Range is ignored: the whole export, never parts of it built many times over.
    std::string many = "bytes=0-0";
    // Builds 500 one-byte ranges in a single header, from 0-0 to 499-499.
    for (int i = 1; i < 500; ++i)
        many += "," + std::to_string(i) + "-" + std::to_string(i);
    // The three headers are a range from the start, one counted from the end, and the long list.
    // Each has to give status 200 with the full body, where an honoured range would give 206 and a
    // part.
    for (const std::string& range : {std::string("bytes=0-9"), std::string("bytes=-5"), many}) {
        auto part = backend->client().Get("/api/v1/tasks/export.csv", {{"Range", range}});
        ASSERT_TRUE(part) << range.substr(0, 20);
        EXPECT_EQ(part->status, 200);
        EXPECT_FALSE(part->has_header("Content-Range"));
        EXPECT_EQ(part->body, all->body);
    }
}

TEST_F(TasksAndEventsApi, MalformedEventsAreRefusedWithAReason) {
    const std::string when = isoAt(nowMs());
    const Json good = event("CURSOR", "ok", "EDIT", nowMs());
    struct Row {
        const char* name;
        Json value;
        const char* reasonHas;
    };
    // Both helpers change a single key in a copy of `good`, so the reason returned can only
    // concern that key and `good` stays valid for the next row.
    const auto with = [&](const char* key, Json value) {
        Json e = good;
        e[key] = std::move(value);
        return e;
    };
    const auto without = [&](const char* key) {
        Json e = good;
        e.erase(key);
        return e;
    };
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "[";
    // reasonHas is matched as a part of the message. Rows that give just a field name, such as
    // "occurredAt", require the right field to be blamed but leave the wording free.
    const std::vector<Row> rows = {
        {"not an object", Json(5), "expected object"},
        {"missing tool", without("tool"), "tool: missing"},
        {"unknown tool", with("tool", "EMACS"), "unknown tool"},
        {"missing task id", without("taskId"), "taskId: missing"},
        {"task id a number", with("taskId", 7), "taskId: expected string, got integer"},
        {"missing type", without("type"), "type: missing"},
        {"lower-case type", with("type", "edit"), "type"},
        {"missing time", without("occurredAt"), "occurredAt: missing"},
        {"time without zone", with("occurredAt", "2024-05-01T10:00:00"), "occurredAt"},
        {"impossible date", with("occurredAt", "2024-02-30T10:00:00Z"), "occurredAt"},
        {"payload an array", with("payload", Json::array({1})), "payload: expected object"},
        {"tokens a real", with("inputTokens", 3.5), "inputTokens: expected integer, got real"},
        {"tokens negative", with("outputTokens", -1), "outputTokens: out of range"},
        {"cost a string", with("costUsd", "1"), "costUsd: expected number"},
        {"retry a string", with("retry", "yes"), "retry: expected boolean"},
        {"unknown status", with("status", "DONE"), "status"},
        {"relative cwd", with("cwd", "src/app"), "cwd"},
        {"schema version 2", with("v", 2), "v:"},
        {"huge summary", with("summary", std::string(70 * 1024, 's')), "summary: longer than"},
        {"huge payload", with("payload", {{"blob", std::string(300 * 1024, 'p')}}),
         "payload: larger than"},
    };
    // The valid event goes first, at index 0, so row i of the table is element i + 1 of the batch.
    Json batch = Json::array({good});
    for (const Row& row : rows)
        batch.push_back(row.value);
    // The batch as a whole is answered with 200 although 20 of its 21 elements are refused: one
    // bad event does not keep a good one from being stored.
    const Json reply = post(batch);
    EXPECT_EQ(reply["accepted"], 1);
    ASSERT_EQ(reply["rejected"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Refusals are reported in the order sent, each with its position in the batch, so a
        // sender can tell which event to correct.
        EXPECT_EQ(reply["rejected"][i]["index"], i + 1);
        EXPECT_NE(reply["rejected"][i]["error"].get<std::string>().find(rows[i].reasonHas),
                  std::string::npos)
            << reply["rejected"][i].dump();
    }

    // A lone refused event is a 400 with its reason.
    const Json single = post(without("tool"), 400);
    EXPECT_EQ(single["error"], "tool: missing");

    // Bodies that are not JSON at all.
    struct Body {
        const char* name;
        std::string text;
    };
    // In the first body 0xC3 announces a two-byte character, but 0x28 is not a continuation byte.
    // It is written as raw text because a JSON value could not carry the broken bytes through
    // dump(). The last body parses as JSON but is neither an object nor an array.
    const Body bodies[] = {
        {"invalid UTF-8", R"({"v":1,"tool":"CURSOR","taskId":"u","type":"EDIT","occurredAt":")" +
                              when + "\",\"summary\":\"\xC3\x28\"}"},
        {"truncated", R"([{"v":1,"tool":)"},
        {"deeply nested", deep},
        {"a string", R"("event")"}};
    for (const Body& body : bodies) {
        SCOPED_TRACE(body.name);
        auto res = backend->postEvents(body.text);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(Json::parse(res->body)["error"].is_string()) << res->body;
    }
    // Still serving, and only the good event is stored.
    EXPECT_EQ(backend->getJson("/api/v1/tasks")["totalCount"], 1);
}

TEST_F(TasksAndEventsApi, ReSendingEventsNeverDuplicatesThem) {
    const std::int64_t now = nowMs();
    const Json batch = Json::array({
        event("CONTINUE", "d1", "TOKEN_USAGE", now - 2 * kMin,
              {{"model", "gemini-2.5-pro"}, {"inputTokens", 1000}, {"outputTokens", 100}}),
        event("CONTINUE", "d1", "COMMAND_FAILED", now - kMin),
        event("CONTINUE", "d1", "EDIT", now),
    });
    EXPECT_EQ(post(batch)["inserted"], 3);
    // The same batch goes in again unchanged, so all three events have to be recognised from their
    // content.
    const Json again = post(batch);
    EXPECT_EQ(again["inserted"], 0);
    EXPECT_EQ(again["duplicates"], 3);
    const Json task = backend->getJson("/api/v1/tasks/continue%3Ad1");
    // Counting the resent usage event again would show 2000 here. The retry, a failed command
    // followed by an edit, must likewise stay at one.
    EXPECT_EQ(task["input_tokens"], 1000);
    EXPECT_EQ(task["retry_count"], 1);
    EXPECT_EQ(task["timeline"].size(), 3u);
}

// Tokens and cost as the agent's logs allow: unknown where it keeps none,
// estimated from our prices, or the figure the agent recorded itself.
TEST_F(TasksAndEventsApi, UnknownTokensAndCostAreNotZeroAndEstimatesAreMarked) {
    const std::int64_t t = nowMs() - 10 * kMin;
    // Fields in `extra` are laid over the defaults, so a case names only what sets it apart, such
    // as a recorded cost. With nothing given the loop does not run.
    const auto usage = [&](const char* tool, const char* task, const char* model, Json extra = {}) {
        Json fields = {{"model", model}, {"inputTokens", 1000}, {"outputTokens", 100}};
        for (auto& [key, value] : extra.items())
            fields[key] = value;
        return event(tool, task, "TOKEN_USAGE", t + kMin, fields);
    };
    post(Json::array({
        event("WINDSURF", "hooks", "USER_PROMPT", t, {{"payload", {{"prompt", "no usage"}}}}),
        usage("CLAUDE_CODE", "priced", "claude-sonnet-4-5"),
        usage("CLINE", "recorded", "claude-sonnet-4-5", {{"costUsd", 0.25}}),
        // a request without the cost written: priced by us
        usage("CLINE", "unwritten", "claude-sonnet-4-5"),
        usage("GITHUB_COPILOT", "mystery", "mystery-model"),
    }));
    // inputTokens is a JSON value and not a number, so a row can ask for null. That is how unknown
    // is told apart from a count of zero.
    struct Row {
        const char* id;
        Json inputTokens;
        bool tokensKnown;
        const char* basis;
        bool costKnown;
        bool unpriced;
    };
    // The first and last rows both have an unknown cost, for different reasons: the first has no
    // token figures at all, while the last has tokens but a model without a price. Only the second
    // kind is `unpriced`.
    for (const Row& want : {Row{"windsurf:hooks", nullptr, false, "unknown", false, false},
                            Row{"claude:priced", 1000, true, "estimated", true, false},
                            Row{"cline:recorded", 1000, true, "recorded", true, false},
                            Row{"cline:unwritten", 1000, true, "estimated", true, false},
                            Row{"copilot:mystery", 1000, true, "unknown", false, true}}) {
        SCOPED_TRACE(want.id);
        const Json task = backend->getJson(std::string("/api/v1/tasks/") + want.id);
        EXPECT_EQ(task["input_tokens"], want.inputTokens);
        EXPECT_EQ(task["output_tokens"].is_null(), !want.tokensKnown);
        EXPECT_EQ(task["tokens_known"], want.tokensKnown);
        EXPECT_EQ(task["cost_basis"], want.basis);
        EXPECT_EQ(task["estimated_cost_usd"].is_number(), want.costKnown);
        EXPECT_EQ(task["unpriced"], want.unpriced);
    }
    // The recorded figure is kept as it was, not recalculated from tokens. 0.25 has an exact
    // binary form, so plain equality works.
    EXPECT_EQ(backend->getJson("/api/v1/tasks/cline%3Arecorded")["estimated_cost_usd"], 0.25);

    // The list says the same; the export leaves unknown cells empty.
    const Json list = backend->getJson("/api/v1/tasks");
    for (const Json& row : list["items"]) {
        if (row["id"] == "windsurf:hooks") {
            EXPECT_EQ(row["cost_basis"], "unknown");
        }
    }
    auto csv = backend->client().Get("/api/v1/tasks/export.csv?sourceTool=WINDSURF");
    ASSERT_TRUE(csv);
    // The columns after retry_count are the two token counts, the cost and the model. A retry
    // count of 0 followed by four commas therefore means three empty cells and not three zeros.
    EXPECT_NE(csv->body.find(",0,,,,"), std::string::npos) << csv->body; // retries, then unknowns

    // The dashboard's models: our estimate, or what the agent recorded.
    std::map<std::string, Json> models;
    const Json byModel = backend->getJson("/api/v1/dashboard")["byModel"];
    for (const Json& model : byModel)
        models[model["model"].get<std::string>()] = model;
    // Three usage events share one model and are merged into one entry, mystery-model is the
    // second, and the prompt without a model adds none.
    ASSERT_EQ(models.size(), 2u) << byModel.dump();
    EXPECT_EQ(models.at("mystery-model")["unpriced"], true);
    // A sum that contains even one estimated cost is marked as estimated, although a recorded cost
    // is part of it.
    EXPECT_EQ(models.at("claude-sonnet-4-5")["estimated"], true); // one call of each kind
    post(Json::array({usage("WARP", "w", "gpt-5", {{"costUsd", 0.5}})}));
    const Json warp = backend->getJson("/api/v1/dashboard?sourceTool=WARP");
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(warp["byModel"].empty()) << warp.dump();
    for (const Json& model : warp["byModel"])
        EXPECT_EQ(model["estimated"], false) << model.dump();
}

TEST_F(TasksAndEventsApi, BudgetAndCollectorSettingsAreValidated) {
    auto client = backend->client();
    struct Row {
        const char* name;
        const char* path;
        const char* body;
        int status;
    };
    // 1e400 is valid JSON but beyond the largest double, about 1.8e308. The unknown collector row
    // puts a valid CURSOR entry next to VIM, so it also shows that a body is refused as a whole.
    const Row rows[] = {
        {"budget negative", "/api/v1/settings/budget", R"({"budgetUsd":-1})", 400},
        {"budget a string", "/api/v1/settings/budget", R"({"budgetUsd":"12"})", 400},
        {"budget overflowing", "/api/v1/settings/budget", R"({"budgetUsd":1e400})", 400},
        {"budget missing", "/api/v1/settings/budget", R"({})", 400},
        {"budget not JSON", "/api/v1/settings/budget", "twelve", 400},
        {"budget whole", "/api/v1/settings/budget", R"({"budgetUsd":12})", 200},
        {"unknown collector", "/api/v1/collectors/config",
         R"({"CURSOR":{"filePattern":"*.log","format":"jsonl"},"VIM":{"filePattern":"*","format":"jsonl"}})",
         400},
        {"bad format", "/api/v1/collectors/config",
         R"({"CURSOR":{"filePattern":"*.log","format":"xml"}})", 400},
        {"pattern with a slash", "/api/v1/collectors/config",
         R"({"CURSOR":{"filePattern":"logs/*.jsonl","format":"jsonl"}})", 400},
        {"entry not an object", "/api/v1/collectors/config", R"({"CURSOR":"*.jsonl"})", 400},
        {"good subset", "/api/v1/collectors/config",
         R"({"AIDER":{"filePattern":"history.md","format":"plaintext"},"WARP":{"filePattern":"","format":"jsonl"}})",
         200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto res = client.Put(row.path, row.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, row.status) << res->body;
        if (row.status == 400) {
            EXPECT_TRUE(Json::parse(res->body)["error"].is_string());
        }
    }
    const Json budget = backend->getJson("/api/v1/settings/budget");
    // The budget was sent as the integer 12 and comes back as 12.0, so the stored value is a real
    // number. Comparing the dumped text shows this, where comparing numbers would not.
    EXPECT_EQ(budget.dump(), R"({"budgetUsd":12.0})");

    // The refused bodies changed nothing (CURSOR keeps its default); all eight
    // tools are always reported; an empty pattern restores the default.
    const Json config = backend->getJson("/api/v1/collectors/config");
    EXPECT_EQ(config.size(), 8u);
    EXPECT_EQ(config["CURSOR"].dump(), R"({"filePattern":"*.jsonl","format":"jsonl"})");
    EXPECT_EQ(config["AIDER"].dump(), R"({"filePattern":"history.md","format":"plaintext"})");
    EXPECT_EQ(config["WARP"].dump(), R"({"filePattern":"warp.sqlite","format":"jsonl"})");
    for (const char* key : {"CURSOR", "CLAUDE_CODE", "WARP", "WINDSURF", "CLINE", "AIDER",
                            "CONTINUE", "GITHUB_COPILOT"})
        EXPECT_TRUE(config.contains(key)) << key;
}

TEST_F(TasksAndEventsApi, McpConfigNamesThisExecutableAndDataDirectory) {
    const Json mcp = backend->getJson("/api/v1/mcp/config");
    EXPECT_EQ(mcp["transport"], "stdio");
    // canonical resolves links and relative parts of the build's path, so it can be compared with
    // the absolute path the service reports.
    EXPECT_EQ(mcp["command"], std::filesystem::canonical(QUORVANE_BACKEND_EXE).string());
    EXPECT_EQ(mcp["args"], Json::array({"mcp"}));
    EXPECT_EQ(mcp["endpointHint"], "http://127.0.0.1:" + std::to_string(backend->port()));
    // configJson is a string that itself holds JSON, ready to paste into a client's settings, so
    // it is parsed separately from the reply around it.
    const Json snippet = Json::parse(mcp["configJson"].get<std::string>());
    EXPECT_EQ(snippet["mcpServers"]["quorvane-lite"]["command"], mcp["command"]);
    EXPECT_EQ(snippet["mcpServers"]["quorvane-lite"]["env"]["QUORVANE_DATA_DIR"],
              backend->dataDir());
    EXPECT_NE(mcp["configJson"].get<std::string>().find("\n  "), std::string::npos); // pretty

    const Json collectors = backend->getJson("/api/v1/collectors");
    EXPECT_TRUE(collectors["running"].is_boolean());
    EXPECT_TRUE(collectors["collectors"].is_array());
    const Json agents = backend->getJson("/api/v1/agents");
    EXPECT_TRUE(agents.is_array());
}

TEST(LocalTimeBuckets, LabelsFollowTheServicesTimeZone) {
    // POSIX writes TZ offsets with the sign reversed, as what must be added to local time to get
    // UTC. "XST-5:30" is therefore ahead of UTC.
    TempDir dir;
    // UTC+05:30, no daylight saving: the local hour is the UTC one shifted.
    BackendProcess backend(dir.path() + "/data", {{"TZ", "XST-5:30"}});
    ASSERT_TRUE(backend.start()) << backend.stderrText();
    const std::int64_t now = nowMs();
    ASSERT_EQ(backend.postEvents(Json::array({event("WARP", "tz", "EDIT", now - 2 * kMin)}).dump())
                  ->status,
              200);
    const Json d = backend.getJson("/api/v1/dashboard?from=" + isoAt(now - 24 * 3600 * 1000));
    // Adding the offset, 330 minutes, and formatting the result as UTC gives the text of the local
    // clock without changing the test's own time zone.
    const std::int64_t local = now + (5 * 60 + 30) * kMin;
    const std::string iso = isoAt(local);
    // Characters 0 to 9 are the date and 11 to 12 the hour. The minutes are replaced by 00, so a
    // local time of 14:23 belongs to the label ending in 14:00.
    const std::string hourLabel = iso.substr(0, 10) + " " + iso.substr(11, 2) + ":00";
    ASSERT_FALSE(d["retryTrend"].empty());
    EXPECT_EQ(d["retryTrend"].back()["day"], hourLabel);
    // The event is two minutes old. Just after a full hour it falls into the bucket before the
    // current one, so the last two are added together: 1 + 0 or 0 + 1.
    EXPECT_EQ(d["retryTrend"].back()["tasks"].get<int>() +
                  d["retryTrend"][d["retryTrend"].size() - 2]["tasks"].get<int>(),
              1);
    EXPECT_EQ(d["dailyCompletionRate"].back()["day"], iso.substr(0, 10));
    // The index is the local hour of the event itself, not of `now`, since the two can differ
    // right after a full hour.
    const int localHour = std::stoi(isoAt(now - 2 * kMin + (5 * 60 + 30) * kMin).substr(11, 2));
    EXPECT_EQ(d["hourlyActivity"][localHour]["count"], 1);
}

} // namespace
} // namespace quorvane::backend::test
