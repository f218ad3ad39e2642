/*
 * Turns one JSON record written by a Windsurf or Cursor hook into events and outcome notes for the
 * conversation it names. takeHookPayload recognizes the sender by a pair of members, checks id and
 * time, and fills a Hook with the context its events share; readWindsurf or readCursor then
 * chooses the events by action name. A recognized record whose action has no branch is consumed
 * without an event. Unique keys derive from the raw line, so the same line read again yields the
 * same keys.
 */
#include "collect/hook_payloads.h"

#include "collect/command_kinds.h"
#include "collect/document_reader.h"
#include "util/text.h"
#include "util/tools.h"

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTextChars = 16 * 1024;
constexpr std::size_t kErrorChars = 2000;

// Context shared by the events of one payload. tool and out are borrowed and must be set before
// add or note runs, as both dereference them.
struct Hook {
    const ToolInfo* tool = nullptr;
    std::string task;
    Millis at = 0;
    std::string key;
    std::optional<std::string> cwd;
    ReaderOutput* out = nullptr;

    // The suffix sets apart two events made from one payload: a failed command yields one key
    // ending in the hash and one ending in ".failed". Without it both would carry the same unique
    // key.
    GenericEvent& add(std::string type, const std::string& suffix, std::string summary,
                      Json payload) {
        GenericEvent& event =
            addEvent(*out, *tool, task, std::move(type), at, summary, std::move(payload),
                     std::string(tool->taskPrefix) + ":hook:" + task + ":" + key + suffix);
        event.cwd = cwd;
        return event;
    }

    // A note names its task through taskIdFor, while an event carries the tool and the raw task id
    // separately.
    void note(const char* outcome) {
        out->notes.push_back(
            TaskNote{taskIdFor(*tool, task), at, std::nullopt, std::string(outcome)});
    }
};

// The first member that parses wins, so an unreadable timestamp falls through to the received time
// instead of failing the record.
std::optional<Millis> hookTime(const Json& record) {
    for (const char* key : {"timestamp", "received_at", "receivedAt"}) {
        if (auto at = parseIso8601(textOf(record, key)))
            return at;
    }
    return std::nullopt;
}

// info is the payload's tool_info; a member missing from it reads as empty text, and the event is
// still made.
void readWindsurf(Hook& hook, std::string_view action, const Json& info) {
    if (action == "pre_user_prompt") {
        const std::string prompt = truncateUtf8(textOf(info, "user_prompt"), kTextChars);
        hook.add("USER_PROMPT", "", firstLine(prompt), Json{{"prompt", prompt}});
        hook.note("ABANDONED"); // until Cascade's response arrives
    } else if (action == "post_cascade_response") {
        hook.add("TASK_COMPLETE", "", "Cascade answered", Json::object());
        hook.note("COMPLETED");
    } else if (action == "post_run_command") {
        const std::string command = truncateUtf8(textOf(info, "command_line"), 4096);
        // Commands and file reads share the TOOL_USAGE type; the two counters in the payload tell
        // them apart.
        hook.add("TOOL_USAGE", "", "Ran " + firstLine(command),
                 Json{{"runCommands", 1}, {"readFiles", 0}});
    } else if (action == "post_write_code") {
        const std::string file = truncateUtf8(textOf(info, "file_path"), 1024);
        hook.add("EDIT", "", "Edited " + file, Json{{"file", file}, {"search", ""}, {"note", ""}});
    } else if (action == "post_read_code") {
        hook.add("TOOL_USAGE", "", "Read " + truncateUtf8(textOf(info, "file_path"), 1024),
                 Json{{"runCommands", 0}, {"readFiles", 1}});
    }
    // The pre_ hooks of tools are followed by their post_ hooks; MCP calls are not counted.
}

// Cursor puts its details at the top level of the record, so this takes the record itself.
void readCursor(Hook& hook, std::string_view name, const Json& record) {
    if (name == "sessionStart") {
        hook.add("SESSION_START", "", "Session started", Json{{"initialQuery", ""}});
    } else if (name == "beforeSubmitPrompt") {
        const std::string prompt = truncateUtf8(textOf(record, "prompt"), kTextChars);
        hook.add("USER_PROMPT", "", firstLine(prompt), Json{{"prompt", prompt}});
        hook.note("ABANDONED"); // until the agent stops
    } else if (name == "afterShellExecution") {
        const std::string command = truncateUtf8(textOf(record, "command"), 4096);
        // The search for a failing test below works on this shortened text.
        const std::string output = truncateUtf8(textOf(record, "output"), kErrorChars);
        // The run is counted whether or not it failed; a failure adds a second event.
        hook.add("TOOL_USAGE", "", "Ran " + firstLine(command),
                 Json{{"runCommands", 1}, {"readFiles", 0}});
        const Json& code = memberOf(record, "exit_code");
        // Either sign is enough: a nonzero exit code or, for a test command, output that names a
        // failing test. A test run with exit code 0 or none at all therefore still counts as
        // failed when its output names one.
        const bool failed = (code.is_number_integer() && code.get<std::int64_t>() != 0) ||
                            (isTestCommand(command) && !failingTestOf(output).empty());
        if (!failed)
            return;
        if (isTestCommand(command)) {
            std::string test = failingTestOf(output);
            // The exit code alone may have shown the failure, with no test named in the output;
            // the command then stands in for the test.
            hook.add("TEST_FAIL", ".failed", "Tests failed: " + firstLine(command),
                     Json{{"test", test.empty() ? command : test},
                          {"error", output},
                          {"command", command}});
        } else {
            hook.add("COMMAND_FAILED", ".failed", "Command failed: " + firstLine(command),
                     Json{{"command", command}, {"error", output}, {"exitCode", code}});
        }
    } else if (name == "afterFileEdit") {
        const std::string file = truncateUtf8(textOf(record, "file_path"), 1024);
        hook.add("EDIT", "", "Edited " + file, Json{{"file", file}, {"search", ""}, {"note", ""}});
    } else if (name == "preCompact") {
        hook.add("COMPACTION", "", "Conversation compacted", Json{{"summary", ""}});
    } else if (name == "subagentStart") {
        hook.add("SUBAGENT", "", "Sub-agent",
                 Json{{"name", truncateUtf8(textOf(record, "subagent_type"), 200)}});
    } else if (name == "stop") {
        const std::string_view status = textOf(record, "status");
        if (status == "completed") {
            hook.add("TASK_COMPLETE", "", "Agent finished", Json::object());
            hook.note("COMPLETED");
        } else {
            // Any status but "completed" lands here, an absent one included.
            hook.add("SESSION_END", "", "Agent stopped (" + std::string(status) + ")",
                     Json::object());
            hook.note("ABANDONED");
        }
    } else if (name == "sessionEnd") {
        // No note goes with this event, so the end of a session does not itself put forward an
        // outcome.
        hook.add("SESSION_END", "", "Session ended", Json::object());
    }
}

} // namespace

bool takeHookPayload(const Json& record, std::string_view line, ReaderOutput& out,
                     std::optional<LineError>& error) {
    // A record that has both pairs of members is treated as Windsurf's, since the choices below
    // test windsurf first.
    const bool windsurf = record.contains("agent_action_name") && record.contains("trajectory_id");
    const bool cursor = record.contains("hook_event_name") && record.contains("conversation_id");
    if (!windsurf && !cursor)
        return false;
    Hook hook;
    hook.tool = findTool(windsurf ? "WINDSURF" : "CURSOR");
    hook.task = std::string(textOf(record, windsurf ? "trajectory_id" : "conversation_id"));
    // The id becomes part of the unique keys, so an empty one or one with control characters is
    // refused before any event is made.
    if (!usableId(hook.task)) {
        error = LineError{windsurf ? "trajectory_id: expected the conversation's id"
                                   : "conversation_id: expected the conversation's id"};
        return true;
    }
    const auto at = hookTime(record);
    if (!at) {
        error = LineError{"no time: expected timestamp or received_at (ISO 8601), as the "
                          "README's hook command adds"};
        return true;
    }
    hook.at = *at;
    hook.out = &out;
    // Only Windsurf's id stays in the final key, as a prefix. For Cursor the key is just the first
    // 24 hex digits of the line's hash.
    hook.key = std::string(textOf(record, windsurf ? "execution_id" : "generation_id"));
    // One generation runs many hooks: the line itself tells them apart.
    hook.key = (usableId(hook.key) && windsurf ? hook.key + ":" : std::string()) +
               sha256Hex(line).substr(0, 24);
    if (windsurf) {
        const Json& info = memberOf(record, "tool_info");
        if (const std::string_view cwd = textOf(info, "cwd"); !cwd.empty())
            hook.cwd = std::string(cwd);
        readWindsurf(hook, textOf(record, "agent_action_name"), info);
    } else {
        const Json& roots = memberOf(record, "workspace_roots");
        // An event holds one folder, so the first workspace root stands for all of them.
        if (roots.is_array() && !roots.empty() && roots[0].is_string())
            hook.cwd = roots[0].get<std::string>();
        readCursor(hook, textOf(record, "hook_event_name"), record);
    }
    return true;
}

} // namespace quorvane::backend
