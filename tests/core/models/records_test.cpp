// What each record decodes to: defaults, fallback keys, conversions.
#include "models/agent.h"
#include "models/collector_config.h"
#include "models/dashboard.h"
#include "models/json_text.h"
#include "models/task.h"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {
// Parses and decodes in one step. A throw from either leaves the test body and fails it, so
// callers need no check of their own.
template <typename T> T decode(const char* text) {
    return T::fromJson(parseJson(text));
}
} // namespace

// Missing lists come out empty and missing counts zero, but the budget figures stay unset, so no
// budget can be told from a budget of 0.
TEST(DashboardRecord, EmptyReplyGivesDefaults) {
    const auto d = decode<AgenticDashboard>("{}");
    EXPECT_EQ(d.taskCount, 0);
    EXPECT_EQ(d.avgRetries, 0.0);
    EXPECT_TRUE(d.byTool.isEmpty());
    EXPECT_TRUE(d.availableTools.isEmpty());
    EXPECT_TRUE(d.periodComparisons.isEmpty());
    EXPECT_FALSE(d.budgetUsd.has_value());
    EXPECT_FALSE(d.budgetUsedFraction.has_value());
    // null is the same as absent
    EXPECT_FALSE(decode<AgenticDashboard>(R"({"budgetUsd": null, "byTool": null})").budgetUsd);
}

// One large reply covers the conversions together. Whole numbers are accepted for reals, so
// avgRetries 2 becomes 2.0, and a member the record does not know is passed over.
TEST(DashboardRecord, DecodesMembersWithConversionsAndFallbacks) {
    const auto d = decode<AgenticDashboard>(R"({
        "taskCount": 12, "avgRetries": 2, "retryRate": 0.25, "budgetUsd": 50,
        "budgetUsedFraction": 1.5, "inputTokens": 9000000000,
        "completionRate": 1, "sessionStarts": 4, "unknownMember": [1, 2],
        "availableTools": ["CURSOR", 7, 1.5],
        "byTool": [{"sourceTool": "AIDER", "count": 3, "retries": 1}],
        "byModel": [{"model": "priced", "estimatedCostUsd": 0.5},
                    {"model": "mystery", "estimatedCostUsd": 0, "unpriced": true},
                    {"model": "recorded", "estimatedCostUsd": 0.2, "estimated": false}],
        "topRetryTasks": [{"id": "t1", "title": null, "retryCount": 4, "status": "DONE"}],
        "byRepo": [{"taskCount": 2}, {"repo_name": "snake", "repoName": "camel"},
                   {"repoName": null, "repo_name": "fallback"}],
        "byModelRetryRate": [{"model": "m", "retry_rate": 0}, {"retryRate": 0.5, "retry_rate": 9}],
        "agentHealth": [{"agentId": "a", "stale": true, "lastHeartbeatAt": "2024-01-01T00:00:00Z"}],
        "periodComparisons": [{"label": "Week", "current": {"totalRetries": 3,
                               "estimatedCostUsd": 1}, "previous": null}]
    })");
    EXPECT_EQ(d.taskCount, 12);
    EXPECT_DOUBLE_EQ(d.avgRetries, 2.0);
    // Above the 32-bit maximum of 2147483647, so this fails if the counter is ever narrowed.
    EXPECT_EQ(d.inputTokens, 9000000000LL);
    EXPECT_EQ(d.budgetUsd, 50.0);
    EXPECT_EQ(d.budgetUsedFraction, 1.5);
    // Numbers in a list of text become their JSON spelling, so 7 and 1.5 sit beside CURSOR as
    // strings.
    EXPECT_EQ(d.availableTools, (QStringList{"CURSOR", "7", "1.5"}));
    ASSERT_EQ(d.byTool.size(), 1);
    EXPECT_EQ(d.byTool[0].sourceTool, QStringLiteral("AIDER"));
    EXPECT_EQ(d.byTool[0].count, 3);
    EXPECT_FALSE(d.topRetryTasks[0].title.has_value());
    ASSERT_EQ(d.byModel.size(), 3);
    EXPECT_FALSE(d.byModel[0].unpriced);
    EXPECT_TRUE(d.byModel[1].unpriced);
    EXPECT_TRUE(d.byModel[0].estimated); // without the member: our estimate, as before
    EXPECT_FALSE(d.byModel[2].estimated);
    ASSERT_EQ(d.byRepo.size(), 3);
    // The three rows show the order for a name: with neither key it is (unknown), repoName wins
    // when both are present, and a null repoName counts as absent, so repo_name is read.
    EXPECT_EQ(d.byRepo[0].repoName, QStringLiteral("(unknown)"));
    EXPECT_EQ(d.byRepo[1].repoName, QStringLiteral("camel"));
    EXPECT_EQ(d.byRepo[2].repoName, QStringLiteral("fallback"));
    EXPECT_EQ(d.byModelRetryRate[0].retryRate, 0.0);
    // Both keys are present here, and retryRate wins over the 9 in retry_rate.
    EXPECT_EQ(d.byModelRetryRate[1].retryRate, 0.5);
    EXPECT_TRUE(d.agentHealth[0].stale);
    // Instants stay the text that was sent.
    EXPECT_EQ(d.agentHealth[0].lastHeartbeatAt, QStringLiteral("2024-01-01T00:00:00Z"));
    EXPECT_EQ(d.periodComparisons[0].current.totalRetries, 3);
    EXPECT_EQ(d.periodComparisons[0].current.estimatedCostUsd, 1.0);
    // A null nested record decodes like an empty one, so its counts are zero and readers need no
    // null check.
    EXPECT_EQ(d.periodComparisons[0].previous.totalRetries, 0);
}

// The match is exact, so OK in capitals does not count, and a reply without a status reads as
// unknown, which is not ok either.
TEST(HealthRecord, OkOnlyForStatusOk) {
    EXPECT_TRUE(
        decode<HealthStatus>(R"({"status": "ok", "service": "x", "collectors": true})").isOk());
    const auto unknown = decode<HealthStatus>("{}");
    EXPECT_EQ(unknown.status, QStringLiteral("unknown"));
    EXPECT_FALSE(unknown.isOk());
    EXPECT_FALSE(decode<HealthStatus>(R"({"status": "OK"})").isOk());
}

// Task rows read the snake_case key first, unlike the dashboard rows: in b, retry_count 2 wins
// over retryCount 5. A null first key is passed over, so c takes the 5. Spellings may be mixed
// within a row, as b does with started_at and endedAt.
TEST(TaskRecords, SummaryDefaultsAndSnakeCaseFirst) {
    const auto list = decode<TaskListResponse>(R"({"items": [
        {"id": "a"},
        {"id": "b", "retry_count": 2, "retryCount": 5, "source_tool": "CURSOR",
         "title": "T", "started_at": "s", "endedAt": "e", "input_tokens": 7, "repoName": "r"},
        {"id": "c", "retry_count": null, "retryCount": 5},
        {"id": "d", "input_tokens": null, "output_tokens": null, "tokens_known": false}
    ]})");
    ASSERT_EQ(list.items.size(), 4);
    EXPECT_EQ(list.totalCount, 4); // counts its own items without a total
    const auto& a = list.items[0];
    EXPECT_EQ(a.status, QStringLiteral("ACTIVE"));
    // These members are optional and test as false when unset, so one expression covers them all.
    EXPECT_FALSE(a.title || a.startedAt || a.endedAt || a.repoName || a.gitBranch || a.projectRoot);
    const auto& b = list.items[1];
    EXPECT_EQ(b.retryCount, 2);
    EXPECT_EQ(b.sourceTool, QStringLiteral("CURSOR"));
    EXPECT_EQ(b.startedAt, QStringLiteral("s"));
    EXPECT_EQ(b.endedAt, QStringLiteral("e"));
    EXPECT_EQ(b.inputTokens, 7);
    EXPECT_EQ(b.repoName, QStringLiteral("r"));
    EXPECT_EQ(list.items[2].retryCount, 5);
    // An agent that logs no tokens: unknown, not zero; an older backend's rows are known.
    EXPECT_TRUE(b.tokensKnown);
    EXPECT_FALSE(list.items[3].tokensKnown);
    // The count is still 0 when tokens are unknown, so readers have to look at tokensKnown before
    // trusting a zero.
    EXPECT_EQ(list.items[3].inputTokens, 0);

    // A total that is sent wins over the number of items, so an empty list can still report 41.
    EXPECT_EQ(decode<TaskListResponse>(R"({"items": [], "total_count": 41})").totalCount, 41);
    // For the total the order is the reverse of the rows' own members: totalCount is read before
    // total_count.
    EXPECT_EQ(decode<TaskListResponse>(R"({"totalCount": 7, "total_count": 41})").totalCount, 7);
}

TEST(TaskRecords, DetailKeepsTimelineAndPayloadInReplyOrder) {
    const auto detail = decode<TaskDetail>(R"({"id": "cursor:1", "title": "  Fix  ",
        "timeline": [
          {"event_type": "EDIT", "occurred_at": "t1", "is_retry_signal": true,
           "payload": {"z": 1, "a": [1.0, "x"], "m": null}},
          {"eventType": "TEST_FAIL", "event_type": "IGNORED", "summary": "s", "payload": null}
        ]})");
    // The title is trimmed for display and, when it holds text, is preferred to the id.
    EXPECT_EQ(detail.displayLabel(), QStringLiteral("Fix"));
    ASSERT_EQ(detail.timeline.size(), 2);
    const auto& edit = detail.timeline[0];
    EXPECT_EQ(edit.eventType, QStringLiteral("EDIT"));
    EXPECT_EQ(edit.occurredAt, QStringLiteral("t1"));
    EXPECT_TRUE(edit.isRetrySignal);
    // The keys are not in alphabetical order, so a JSON type that sorts them would change this
    // text. Inside a payload, 1.0 keeps its fraction and null stays null.
    EXPECT_EQ(edit.payload.dump(), R"({"z":1,"a":[1.0,"x"],"m":null})");
    // Events read the camelCase key first, the reverse of the task rows, so TEST_FAIL wins over
    // IGNORED.
    EXPECT_EQ(detail.timeline[1].eventType, QStringLiteral("TEST_FAIL"));
    // A null payload becomes an empty object and not a JSON null, so its members can be walked
    // without a check.
    EXPECT_TRUE(detail.timeline[1].payload.is_object());
    EXPECT_TRUE(detail.timeline[1].payload.empty());
    EXPECT_EQ(detail.timelineTotal, 2); // no count sent: the timeline is whole

    // A cut timeline carries the full count; a count below the list is not believed.
    EXPECT_EQ(decode<TaskDetail>(R"({"id": "a", "timeline": [{}], "timelineTotal": 90000})")
                  .timelineTotal,
              90000);
    // The larger of the sent count and the list length is kept: with 1 sent and 2 events present,
    // the total is 2.
    EXPECT_EQ(decode<TaskDetail>(R"({"id": "a", "timeline": [{}, {}], "timelineTotal": 1})")
                  .timelineTotal,
              2);
}

TEST(TaskRecords, FormatTaskIdAndDisplayLabel) {
    // The part up to the first colon is dropped and the rest trimmed, so a:b:c gives b:c. If
    // nothing but blanks would remain, the id comes back unchanged, trailing blank included.
    const struct {
        const char* id;
        const char* formatted;
    } ids[] = {
        {"cursor:abc-1", "abc-1"},
        {"cursor: ", "cursor: "},
        {"cursor:", "cursor:"},
        {"plain", "plain"},
        {"a:b:c", "b:c"},
        {":x", "x"},
        {"", ""},
        {"tool:  spaced  ", "spaced"},
    };
    for (const auto& row : ids) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(formatTaskId(QString::fromUtf8(row.id)), QString::fromUtf8(row.formatted));
    }
    TaskSummary task;
    task.id = QStringLiteral("cursor:abc");
    EXPECT_EQ(task.displayLabel(), QStringLiteral("abc"));
    // A title of blanks counts as no title, so the label falls back to the formatted id.
    task.title = QStringLiteral("   ");
    EXPECT_EQ(task.displayLabel(), QStringLiteral("abc"));
}

TEST(SmallRecords, AgentsCollectorsAndMcp) {
    // A null hostname and an absent one are both accepted and do not fail the list.
    EXPECT_EQ(Agent::listFromJson(parseJson(R"([{"id": "a1", "name": "x", "hostname": null},
        {"id": "a2", "name": "y", "developerEmail": "e"}])"))
                  .size(),
              2);
    EXPECT_TRUE(Agent::listFromJson(parseJson("[]")).isEmpty());

    const auto running =
        decode<CollectorStatus>(R"({"running": true, "collectors": ["CURSOR", "CLAUDE_CODE"]})");
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.collectors, (QStringList{"CURSOR", "CLAUDE_CODE"}));
    // An empty reply reads as not running, with no collectors and no tools.
    const auto idle = decode<CollectorStatus>("{}");
    EXPECT_FALSE(idle.running);
    EXPECT_TRUE(idle.collectors.isEmpty());
    EXPECT_TRUE(idle.tools.isEmpty());
    // The literal needs its own delimiter x, because the note ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    const auto tools = decode<CollectorStatus>(R"x({"running": true, "tools": [
        {"key": "WINDSURF", "name": "Windsurf", "state": "hooks only", "note": "hooks only (x)"},
        {"key": "AIDER", "state": "no paths", "note": null, "files": 0}]})x");
    ASSERT_EQ(tools.tools.size(), 2);
    EXPECT_EQ(tools.tools[0].name, QStringLiteral("Windsurf"));
    EXPECT_EQ(tools.tools[0].note, QStringLiteral("hooks only (x)"));
    EXPECT_EQ(tools.tools[1].name, QStringLiteral("AIDER")); // the key without a name
    EXPECT_EQ(tools.tools[1].state, QStringLiteral("no paths"));
    EXPECT_FALSE(tools.tools[1].note);

    // Arguments may mix text and numbers, and the numbers become text. Without a transport the
    // record assumes stdio.
    const auto mcp = decode<McpConfig>(R"({"command": "node", "args": ["--port", 18081, -2.5]})");
    EXPECT_EQ(mcp.transport, QStringLiteral("stdio"));
    EXPECT_EQ(mcp.args, (QStringList{"--port", "18081", "-2.5"}));
    EXPECT_EQ(decode<McpConfig>(R"({"transport": "sse"})").transport, QStringLiteral("sse"));
}

TEST(CollectorConfigs, DecodeInReplyOrderWithDefaults) {
    // An entry that is no object, like the 5 and the null here, is kept with default members and
    // neither fails nor disappears, hence four entries. Inside an object, a null member takes its
    // default in the same way.
    const auto map =
        CollectorConfigMap::fromJson(parseJson(R"({"WARP": 5, "CURSOR": {"format": "json"},
            "AIDER": {"filePattern": "*.md", "format": null}, "CLINE": null})"));
    ASSERT_EQ(map.size(), 4);
    EXPECT_EQ(map.entries()[0].first, QStringLiteral("WARP"));
    EXPECT_EQ(map.value("WARP").filePattern, QStringLiteral("*.jsonl"));
    EXPECT_EQ(map.value("WARP").format, QStringLiteral("jsonl"));
    EXPECT_EQ(map.value("CURSOR").filePattern, QStringLiteral("*.jsonl"));
    EXPECT_EQ(map.value("CURSOR").format, QStringLiteral("json"));
    EXPECT_EQ(map.value("AIDER").filePattern, QStringLiteral("*.md"));
    EXPECT_EQ(map.value("AIDER").format, QStringLiteral("jsonl"));
    EXPECT_FALSE(map.contains("CONTINUE"));
    // Asking for an absent key gives the defaults, so contains is what tells an absent entry from
    // one that holds them.
    EXPECT_EQ(map.value("CONTINUE").format, QStringLiteral("jsonl"));
}

TEST(CollectorConfigs, EncodeInMapOrderWithExactlyTwoMembers) {
    CollectorConfigMap map;
    map.insert("WARP", {"*.log", "text"});
    // Empty braces give the default pattern and format, which are still written out when the map
    // is encoded.
    map.insert("CURSOR", {});
    map.insert("WARP", {"*.txt", "text"}); // replaced in place
    // WARP stays ahead of CURSOR although it was inserted again last: a repeated key changes the
    // value but keeps its place.
    EXPECT_EQ(map.toJson().dump(), R"({"WARP":{"filePattern":"*.txt","format":"text"},)"
                                   R"("CURSOR":{"filePattern":"*.jsonl","format":"jsonl"}})");
}

TEST(JsonText, ReadsAsAPersonWould) {
    // The text is like JSON without the quotes around strings and keys, with a blank after each
    // comma and colon. Members keep their order, and 2.0 keeps its fraction. It cannot be read
    // back reliably, since the string "true" and the boolean true would look alike.
    const struct {
        const char* json;
        const char* text;
    } rows[] = {
        {R"("plain")", "plain"},
        {"42", "42"},
        {"-7", "-7"},
        {"1.5", "1.5"},
        {"2.0", "2.0"},
        {"0.1", "0.1"},
        {"true", "true"},
        {"null", "null"},
        {R"([1, "a", [false]])", "[1, a, [false]]"},
        {R"({"b": 1, "a": {"x": null}})", "{b: 1, a: {x: null}}"},
        {"[]", "[]"},
        {"{}", "{}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(jsonText(parseJson(row.json)).toStdString(), row.text);
    }
}
