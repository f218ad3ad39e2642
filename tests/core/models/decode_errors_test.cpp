// Every kind of malformed reply fails the whole decode with the member's path.
#include "models/agent.h"
#include "models/collector_config.h"
#include "models/dashboard.h"
#include "models/task.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quorvane;

namespace {

using Decoder = std::function<void(const Json&)>;

// These wrappers drop the decoded result, which gives functions with different return types one
// common signature; for the table only the throw matters.
const Decoder dashboard = [](const Json& j) { AgenticDashboard::fromJson(j); };
const Decoder health = [](const Json& j) { HealthStatus::fromJson(j); };
const Decoder taskList = [](const Json& j) { TaskListResponse::fromJson(j); };
const Decoder taskDetail = [](const Json& j) { TaskDetail::fromJson(j); };
const Decoder agents = [](const Json& j) { Agent::listFromJson(j); };
const Decoder collectors = [](const Json& j) { CollectorStatus::fromJson(j); };
const Decoder mcp = [](const Json& j) { McpConfig::fromJson(j); };
const Decoder collectorConfigs = [](const Json& j) { CollectorConfigMap::fromJson(j); };

// A reply that must be refused, the decoder that must refuse it and the full message expected. The
// decoder is held by reference, so it has to outlive the row, which the constants above do.
struct Row {
    const char* name;
    const Decoder& decode;
    const char* reply;
    const char* error; // the DecodeError's text form
};

// A message is the member's path, a colon, what was expected and what was found. List positions
// count from zero, so the fourth entry of byRepo is byRepo[3], and a fault at the top level has no
// path and starts with the expectation. Scalars are shown as JSON, so 3.0 keeps its fraction and
// text its quotes, while arrays and objects are named by kind alone.
const Row rows[] = {
    {"whole real for an integer", dashboard, R"({"taskCount": 3.0})",
     "taskCount: expected an integer, got 3.0"},
    {"path of a list element", dashboard, R"({"byRepo": [{}, {}, {}, {"taskCount": 3.0}]})",
     "byRepo[3].taskCount: expected an integer, got 3.0"},
    {"string for an integer", dashboard, R"({"agentCount": "3"})",
     "agentCount: expected an integer, got \"3\""},
    {"integer beyond 64 bits", dashboard, R"({"inputTokens": 18446744073709551615})",
     "inputTokens: expected an integer that fits 64 bits, got 18446744073709551615"},
    {"string for a real", dashboard, R"({"retryRate": "0.5"})",
     "retryRate: expected a number, got \"0.5\""},
    {"string for an optional real", dashboard, R"({"budgetUsd": "50"})",
     "budgetUsd: expected a number, got \"50\""},
    {"tested number not kept", dashboard, R"({"completionRate": true})",
     "completionRate: expected a number, got true"},
    {"tested integer not kept", dashboard, R"({"sessionStarts": 1.5})",
     "sessionStarts: expected an integer, got 1.5"},
    {"object for a list", dashboard, R"({"byTool": {}})",
     "byTool: expected an array, got an object"},
    {"list element not an object", dashboard, R"({"byTool": [5]})",
     "byTool[0]: expected an object, got 5"},
    {"text list element neither text nor number", dashboard, R"({"availableTools": ["a", true]})",
     "availableTools[1]: expected a string or a number, got true"},
    {"string for a boolean", dashboard, R"({"agentHealth": [{"stale": "yes"}]})",
     "agentHealth[0].stale: expected true or false, got \"yes\""},
    {"nested record of the wrong kind", dashboard, R"({"periodComparisons": [{"current": 5}]})",
     "periodComparisons[0].current: expected an object, got 5"},
    {"fallback key read after null", dashboard,
     R"({"byRepo": [{"repoName": null, "repo_name": 7}]})",
     "byRepo[0].repo_name: expected a string, got 7"},
    {"tested fallback key", dashboard, R"({"byModelRetryRate": [{"total_tasks": "x"}]})",
     "byModelRetryRate[0].total_tasks: expected an integer, got \"x\""},
    {"top level not an object", dashboard, "[]", "expected an object, got an array"},
    {"health tested member", health, R"({"collectors": "yes"})",
     "collectors: expected true or false, got \"yes\""},
    {"task row without id", taskList, R"({"items": [{"status": "DONE"}]})", "items[0].id: missing"},
    {"task id not text", taskList, R"({"items": [{"id": 12}]})",
     "items[0].id: expected a string, got 12"},
    {"task id null", taskDetail, R"({"id": null})", "id: expected a string, got null"},
    {"total count a real", taskList, R"({"total_count": 2.5})",
     "total_count: expected an integer, got 2.5"},
    {"payload not an object", taskDetail, R"({"id": "a", "timeline": [{"payload": [1]}]})",
     "timeline[0].payload: expected an object, got an array"},
    {"agent without name", agents, R"([{"id": "a1", "name": "x"}, {"id": "a2"}])",
     "[1].name: missing"},
    {"agent hostname a number", agents, R"([{"id": "a", "name": "x", "hostname": 5}])",
     "[0].hostname: expected a string, got 5"},
    {"agent fallback key", agents, R"([{"id": "a", "name": "x", "createdAt": false}])",
     "[0].createdAt: expected a string, got false"},
    {"agents not an array", agents, "{}", "expected an array, got an object"},
    {"collectors running not boolean", collectors, R"({"running": 1})",
     "running: expected true or false, got 1"},
    {"collectors tested text", collectors, R"({"lastError": {}})",
     "lastError: expected a string, got an object"},
    {"mcp null argument", mcp, R"({"args": [null]})",
     "args[0]: expected a string or a number, got null"},
    {"collector config member of wrong kind", collectorConfigs, R"({"CURSOR": {"format": 5}})",
     "CURSOR.format: expected a string, got 5"},
    {"collector configs not an object", collectorConfigs, "[]", "expected an object, got an array"},
};

} // namespace

// Pins how strict the decoders are: 3.0 is no integer, "3" is no number and 1 is no boolean. Where
// a member has two keys, the message names the one that was actually read: with repoName null the
// decoder moves on to repo_name and reports the 7 found there. An absent task id is reported as
// missing, but an id of null as a wrong kind.
TEST(DecodeErrors, FailTheWholeReplyNamingTheMember) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Parsed outside the try block, because parseJson throws DecodeError as well, and a typing
        // slip in a row should not look like a decoder's refusal.
        const Json reply = parseJson(row.reply);
        try {
            row.decode(reply);
            // Not fatal, so the remaining rows still run after a decoder wrongly accepts its
            // reply.
            ADD_FAILURE() << "decoded without error";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.text().toStdString(), row.error);
        }
    }
}

TEST(DecodeErrors, LongValuesAreCutInTheMessage) {
    // Twice the length allowed below, so a message that carried the whole value could not pass.
    const std::string longText(200, 'x');
    // The double braces make an object with one member, since nlohmann reads a list of pairs that
    // start with a string as an object.
    const Json reply = {{"taskCount", longText}};
    try {
        AgenticDashboard::fromJson(reply);
        FAIL();
    } catch (const DecodeError& e) {
        // The path is also available apart from the message, and cutting the value leaves it
        // whole.
        EXPECT_EQ(e.path(), QStringLiteral("taskCount"));
        EXPECT_LT(e.text().size(), 100);
        // U+2026 is the one-character ellipsis. It must come last, so a cut value has no closing
        // quote after it.
        EXPECT_TRUE(e.text().endsWith(QChar(0x2026)));
    }
}

TEST(DecodeErrors, TextThatIsNotJsonIsADecodeError) {
    // Empty text, an unclosed object, markup, a number too large for a double, and bytes that are
    // not UTF-8. The JSON library reports the large number as out_of_range and not as a parse
    // error, yet both must arrive as DecodeError, so that callers can catch one type for bad text
    // and bad structure.
    for (const char* text : {"", "{", "<html>", "{\"a\": 1e400}", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseJson(text), DecodeError);
    }
}
