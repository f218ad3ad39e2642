/*
 * Turns the JSON files Cline leaves on disk into events and task notes. The file's name, compared
 * with its folder's, picks one of four parsers: two for the older task layout (messages and
 * history) and two for the session layout (messages and manifest). Except for the history, a
 * parser first settles the task id, folder and model in members, because the helpers that build
 * events and notes stamp those onto what they make. Keys built from the task id and a message's
 * time, id or position let a later reading of a growing file give the same message the same key.
 */
#include "collect/cline_reader.h"

#include "collect/command_kinds.h"
#include "collect/document_reader.h"
#include "util/text.h"
#include "util/tools.h"

#include <map>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// Cap on prompts and other message text. JSON embedded in a message is parsed from the uncut text
// instead, since a cut would break it.
constexpr std::size_t kTextChars = 16 * 1024;
// Cap on error excerpts and diffs. Output is gathered up to about four times this, 8000, before it
// is cut.
constexpr std::size_t kErrorChars = 2000;

// What Cline tells the model when the person turned a tool call down.
bool mentionsDenial(std::string_view text) {
    return text.find("The user denied this operation") != std::string_view::npos ||
           text.find("The user denied this edit") != std::string_view::npos;
}

// Both layouts ask this, so the list mixes the names found in UI messages with those of tool_use
// blocks. A name missing here and from isReadTool gives no event, unless it is one of the command
// tools readToolUse names itself.
bool isEditTool(std::string_view tool) {
    return tool == "editedExistingFile" || tool == "newFileCreated" || tool == "fileDeleted" ||
           tool == "replace_in_file" || tool == "write_to_file" || tool == "editor" ||
           tool == "apply_patch" || tool == "edit_file";
}

// The listFiles test is by prefix, so any suffix after it counts as a read too.
bool isReadTool(std::string_view tool) {
    return tool == "readFile" || tool.starts_with("listFiles") || tool == "searchFiles" ||
           tool == "listCodeDefinitionNames" || tool == "read_files" || tool == "search_codebase";
}

// Parses text expected to hold one JSON object. Anything not starting with a brace, even with a
// space before it, is turned away without a parse, and a parse error gives nothing as well, so the
// caller decides whether that deserves an error.
std::optional<Json> embeddedObject(std::string_view text) {
    if (text.empty() || text.front() != '{')
        return std::nullopt;
    try {
        Json parsed = parseJsonLimited(text);
        if (parsed.is_object())
            return parsed;
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

// The leading HTTP status of an API failure ("529 {…}"), or empty.
std::string statusOf(std::string_view text) {
    // At most three digits are counted, then the next character must be a space or the end: "529
    // {" and "529" both give "529", while "5290" and "52" give an empty string.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    return digits == 3 && (text.size() == 3 || text[3] == ' ') ? std::string(text.substr(0, 3))
                                                               : std::string();
}

// The command's failure as an event type and payload, when its output shows one.
std::optional<std::pair<const char*, Json>> commandFailure(const std::string& command,
                                                           const std::string& output) {
    // A test command whose output names a failing test is a TEST_FAIL whatever its exit code. With
    // no test named it falls through to the exit code like any other command, and an exit code of
    // 0, or none found, means no failure.
    const std::string error = truncateUtf8(output, kErrorChars);
    if (isTestCommand(command)) {
        std::string test = failingTestOf(output);
        if (!test.empty())
            return std::make_pair("TEST_FAIL",
                                  Json{{"test", test}, {"error", error}, {"command", command}});
    }
    if (const auto code = exitCodeOf(output); code && *code != 0)
        return std::make_pair("COMMAND_FAILED",
                              Json{{"command", command}, {"error", error}, {"exitCode", *code}});
    return std::nullopt;
}

// Holds the state of the file being read. The parsers must set m_task before calling add or note,
// and m_cwd too if the results are to carry a folder.
class ClineReader final : public DocumentReader {
public:
    explicit ClineReader(std::string path) : m_path(std::move(path)) {}

    // Keeps pointers to the caller's output and error list, so both must outlive the call. In a
    // folder "abc" the session files are "abc.messages.json" and "abc.json"; the two fixed names
    // are tested first.
    void readWholeFile(const std::string& path, ReaderOutput& out,
                       std::vector<std::string>& errors) override {
        m_out = &out;
        m_errors = &errors;
        const std::string name = baseName(path);
        const std::string folder = baseName(parentOf(path));
        if (name == "ui_messages.json")
            readUiMessages(path, folder);
        else if (name == "taskHistory.json")
            readHistory(path);
        else if (name == folder + ".messages.json")
            readSessionMessages(path, folder);
        else if (name == folder + ".json")
            readManifest(path, folder);
        // Everything else (API history, settings, metadata, indexes) is read
        // only beside the files above, or not at all.
    }

private:
    // For a document the parser can't do without: a failure is reported and the caller just
    // returns. Companion files go through loadOptionalJsonDocument instead, and their absence adds
    // no error here.
    std::optional<Json> load(const std::string& path) {
        std::string error;
        auto document = loadJsonDocument(path, error);
        if (!document)
            m_errors->push_back(error);
        return document;
    }

    // Appends an event for m_task under a key unique within the task: task "17" and key "500.0"
    // give "cline:17:500.0". Two events from one message therefore need different keys. Callers
    // finish with the returned reference before they add another event.
    GenericEvent& add(std::string type, Millis at, const std::string& key, std::string summary,
                      Json payload) {
        GenericEvent& event = addEvent(*m_out, *findTool("CLINE"), m_task, std::move(type), at,
                                       summary, std::move(payload), "cline:" + m_task + ":" + key);
        // An unknown folder is left unset rather than stored as an empty string.
        if (!m_cwd.empty())
            event.cwd = m_cwd;
        return event;
    }

    // Both layouts report usage through here, so info must use the UI messages' member names; the
    // session parser renames its metrics to fit. What counts is whether a figure is present, not
    // its size: a request with zero tokens is still recorded.
    void addUsage(Millis at, const std::string& key, const Json& info, std::string model) {
        const auto input = countMember(info, "tokensIn");
        const auto output = countMember(info, "tokensOut");
        const auto cost = amountMember(info, "cost");
        // A request still streaming has no figures yet; it is read again when it has.
        if (!input && !output && !cost)
            return;
        GenericEvent& event = add("TOKEN_USAGE", at, key, "Model request", Json::object());
        event.model = model.empty() ? std::string("unknown") : std::move(model);
        event.inputTokens = input.value_or(0);
        event.outputTokens = output.value_or(0);
        event.cacheReadTokens = countMember(info, "cacheReads").value_or(0);
        event.cacheWriteTokens = countMember(info, "cacheWrites").value_or(0);
        // Left unset when the request gives no cost, unlike the token counts, which default to 0.
        event.costUsd = cost;
        // Cline fills a request's figures in as it streams: each reading keeps the largest.
        event.callKey = event.uniqueKey;
        event.turnKey = event.uniqueKey;
        // Built last, because it reads the fields set above. Its input figure includes the cache:
        // 100 tokens in, 900 read and 50 written give 1050 here, while event.inputTokens stays
        // 100.
        event.payload = {
            {"model", *event.model},
            {"inputTokens", *event.inputTokens + *event.cacheReadTokens + *event.cacheWriteTokens},
            {"outputTokens", *event.outputTokens}};
    }

    // Queues what is known of m_task at a time. With no outcome given, the note only passes on the
    // folder.
    void note(Millis at, std::optional<std::string> outcome) {
        TaskNote taskNote{taskIdFor(*findTool("CLINE"), m_task), at, std::nullopt,
                          std::move(outcome)};
        if (!m_cwd.empty())
            taskNote.cwd = m_cwd;
        m_out->notes.push_back(std::move(taskNote));
    }

    // The task's entry in the history two folders up: its folder and model.
    void lookUpHistory(const std::string& tasksFolder) {
        // For "/x/tasks/17/ui_messages.json" the caller passes "/x/tasks", so this opens
        // "/x/state/taskHistory.json".
        const auto history =
            loadOptionalJsonDocument(parentOf(tasksFolder) + "/state/taskHistory.json");
        if (!history || !history->is_array())
            return;
        // Matches on m_task, which must be set by now. The first entry with that id wins.
        for (const Json& item : *history) {
            if (textOf(item, "id") != m_task)
                continue;
            m_cwd = std::string(textOf(item, "cwdOnTaskInitialization"));
            m_model = std::string(textOf(item, "modelId"));
            return;
        }
    }

    // The model in use at an instant, from the task's metadata beside its messages.
    std::string modelAt(const Json& metadata, Millis at) const {
        // The task's own model is the fallback when no recorded use is early enough.
        std::string model = m_model;
        // Starts below zero so that a use without a time, taken as 0, can still be chosen.
        Millis best = -1;
        for (const Json& use : memberOf(metadata, "model_usage")) {
            const Millis ts = countMember(use, "ts").value_or(0);
            const std::string_view id = textOf(use, "model_id");
            // Picks the latest use not after the instant, whatever the list's order; on equal
            // times the later entry wins. With A at 100 and B at 200, 150 gives A, 200 gives B and
            // 50 gives the fallback.
            if (!id.empty() && ts <= at && ts >= best) {
                best = ts;
                model = std::string(id);
            }
        }
        return model;
    }

    // Works in three passes: give each message a key, find the request that follows it, then turn
    // messages into events. The third needs both tables, since an edit or command can only be
    // judged by what comes after it.
    void readUiMessages(const std::string& path, const std::string& taskId) {
        if (!usableId(taskId)) {
            m_errors->push_back("the task folder's name is not a usable id");
            return;
        }
        // Set before lookUpHistory, which searches for this id.
        m_task = taskId;
        const auto messages = load(path);
        if (!messages)
            return;
        if (!messages->is_array()) {
            m_errors->push_back("expected an array of messages");
            return;
        }
        const std::string tasksFolder = parentOf(parentOf(path));
        lookUpHistory(tasksFolder);
        const Json metadata =
            loadOptionalJsonDocument(parentOf(path) + "/task_metadata.json").value_or(Json());

        // Messages sharing an instant are told apart by their order among them.
        std::map<Millis, int> seen;
        // Times 500, 500, 700 give "500.0", "500.1", "700.0". Partial and malformed messages are
        // counted too, so a message's key doesn't shift when one before it is completed.
        std::vector<std::string> keys(messages->size());
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const Json& message = (*messages)[i];
            const Millis ts = countMember(message, "ts").value_or(0);
            keys[i] = std::to_string(ts) + "." + std::to_string(seen[ts]++);
        }
        // Where each message's turn ends: the next request to the model, which
        // also says whether the person let a tool call go ahead.
        std::vector<std::size_t> nextRequest(messages->size(), messages->size());
        // Runs backwards so each message can copy its successor's answer; the array's size stands
        // for "no later request". With requests at 0 and 3 among four messages the table becomes
        // 3, 3, 3, 4. The loop stops after index 1, as message 0 has nothing before it, and an
        // empty or one-message array skips it.
        for (std::size_t i = messages->size(); i-- > 1;)
            nextRequest[i - 1] =
                textOf((*messages)[i], "say") == "api_req_started" ? i : nextRequest[i];

        std::size_t malformed = 0;
        // The last message with a say decides: completed at 900 and then resumed at 950 ends as
        // abandoned at 950, while feedback at 950 clears it because the task is going on.
        std::optional<std::pair<Millis, std::string>> outcome;
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const Json& message = (*messages)[i];
            const auto ts = countMember(message, "ts");
            const std::string_view type = textOf(message, "type");
            if (!message.is_object() || !ts || (type != "say" && type != "ask")) {
                // Only the first bad message gets an error of its own, so a damaged file doesn't
                // flood the list.
                if (++malformed == 1)
                    m_errors->push_back(
                        "message " + std::to_string(i + 1) +
                        ": expected an object with a time (ts) and type say or ask");
                continue;
            }
            // Cline rewrites a message while it streams; it is taken once complete.
            if (memberOf(message, "partial") == true)
                continue;
            const Millis at = *ts;
            // The kind sits in the member named after the type: a "say" message has it under
            // "say", an "ask" under "ask".
            const std::string_view kind = textOf(message, type == "say" ? "say" : "ask");
            const std::string text = truncateUtf8(textOf(message, "text"), kTextChars);
            const std::string& key = keys[i];
            // False while the model hasn't been called again, which means the answer to an ask
            // isn't known yet.
            const bool resolved = nextRequest[i] < messages->size();
            // What the next request told the model (kept: `answer` points into it).
            const Json request = resolved
                                     ? embeddedObject(textOf((*messages)[nextRequest[i]], "text"))
                                           .value_or(Json::object())
                                     : Json::object();
            // If that request's text isn't a JSON object there is no denial to find, and the call
            // is taken as carried out.
            const std::string_view answer = textOf(request, "request");

            if (kind == "task") {
                // Uses the fixed key "start" rather than the message's own, so a task has one
                // start key; readManifest uses the same one.
                add("SESSION_START", at, "start", firstLine(text), Json{{"initialQuery", text}});
            } else if (kind == "user_feedback") {
                add("USER_PROMPT", at, key, firstLine(text), Json{{"prompt", text}});
            } else if (kind == "api_req_started" || kind == "deleted_api_reqs" ||
                       kind == "subagent_usage") {
                // Reads the message's full text, not the shortened copy above, which might no
                // longer parse.
                const auto info = embeddedObject(textOf(message, "text"));
                if (!info) {
                    m_errors->push_back("message " + std::to_string(i + 1) + " (" +
                                        std::string(kind) + "): its text is not a JSON object");
                    continue;
                }
                // The message's own model is the most exact; the metadata is asked only when it
                // names none.
                std::string model(textOf(memberOf(message, "modelInfo"), "modelId"));
                if (model.empty())
                    model = modelAt(metadata, at);
                addUsage(at, key, *info, std::move(model));
            } else if (kind == "command" && type == "ask") {
                // Its output follows until the next request to the model.
                if (!resolved)
                    continue;
                // A refused command was not run, so it gives a rejection and no TOOL_USAGE.
                if (mentionsDenial(answer)) {
                    add("DIFF_REJECTED", at, key, "Rejected command: " + firstLine(text),
                        Json{{"note", "command " + text},
                             {"error", "The user denied this operation."}});
                    continue;
                }
                // Output comes in separate messages, as either a say or an ask, and is joined up
                // to the next request.
                std::string output;
                for (std::size_t j = i + 1; j < nextRequest[i]; ++j) {
                    if (textOf((*messages)[j], "say") == "command_output" ||
                        textOf((*messages)[j], "ask") == "command_output") {
                        output += textOf((*messages)[j], "text");
                        output += '\n';
                        // Checked after appending, so the last piece stays whole and the text can
                        // run past the limit.
                        if (output.size() > 4 * kErrorChars)
                            break;
                    }
                }
                add("TOOL_USAGE", at, key, "Ran " + firstLine(text),
                    Json{{"runCommands", 1}, {"readFiles", 0}});
                // A failed command gives two events, the run above and this one; the ".failed"
                // suffix keeps their keys apart. The failure type is compared through a
                // string_view to compare characters, not pointers.
                if (auto failure = commandFailure(text, output))
                    add(failure->first, at, key + ".failed",
                        std::string(failure->first == std::string_view("TEST_FAIL")
                                        ? "Tests failed: "
                                        : "Command failed: ") +
                            firstLine(text),
                        std::move(failure->second));
            } else if (kind == "tool") {
                // Again from the full text, as the diff inside can be longer than the cap. A tool
                // message that doesn't parse is skipped without an error.
                const auto tool = embeddedObject(textOf(message, "text"));
                if (!tool)
                    continue;
                const std::string name(textOf(*tool, "tool"));
                const std::string file = truncateUtf8(textOf(*tool, "path"), 1024);
                if (isEditTool(name)) {
                    // An edit asked for is known to be made (or refused) once the model is told.
                    if (type == "ask" && !resolved)
                        continue;
                    // Only an ask can be refused; a say is taken as an edit already made.
                    if (type == "ask" && mentionsDenial(answer))
                        add("DIFF_REJECTED", at, key, "Rejected edit of " + file,
                            Json{{"note", name + " " + file},
                                 {"error", "The user denied this operation."}});
                    else
                        add("EDIT", at, key, "Edited " + file,
                            Json{{"file", file},
                                 {"search", truncateUtf8(textOf(*tool, "diff"), kErrorChars)},
                                 {"note", name}});
                } else if (isReadTool(name)) {
                    // Reads are counted at once, without waiting for the next request.
                    add("TOOL_USAGE", at, key, "Read " + file,
                        Json{{"runCommands", 0}, {"readFiles", 1}});
                }
            } else if (kind == "diff_error") {
                // Still an EDIT, told apart from a successful one by its error member. The
                // message's text becomes the error, so no file is named.
                add("EDIT", at, key, "Edit failed",
                    Json{{"file", ""},
                         {"search", ""},
                         {"note", "diff_error"},
                         {"error", truncateUtf8(text, kErrorChars)}});
            } else if (kind == "api_req_failed") {
                add("API_ERROR", at, key, "Model request failed: " + firstLine(text),
                    Json{{"status", statusOf(text)}, {"message", truncateUtf8(text, kErrorChars)}});
            } else if (kind == "error") {
                add("API_ERROR", at, key, "Error: " + firstLine(text),
                    Json{{"status", ""}, {"message", truncateUtf8(text, kErrorChars)}});
            } else if (kind == "compaction" || kind == "condense") {
                add("COMPACTION", at, key, "Conversation compacted", Json{{"summary", text}});
            } else if (kind == "subagent") {
                add("SUBAGENT", at, key, "Sub-agent", Json{{"name", firstLine(text)}});
            } else if (kind == "completion_result" && type == "say") {
                // Only the say form gives an event, but either form sets the outcome below.
                add("TASK_COMPLETE", at, key, "Task completed", Json::object());
            }

            // How the task stands after its last message that says so.
            if (kind == "completion_result")
                outcome = std::make_pair(at, std::string("COMPLETED"));
            else if (kind == "api_req_failed" || kind == "mistake_limit_reached" ||
                     kind == "resume_task")
                outcome = std::make_pair(at, std::string("ABANDONED"));
            else if (kind == "user_feedback" || kind == "api_req_started")
                outcome.reset();
        }
        if (malformed > 1)
            m_errors->back() += " (and " + std::to_string(malformed - 1) + " more)";
        // With an outcome, the note carries its time. Without one, a note at time 0 still hands on
        // the folder if it is known; with neither there is nothing to tell.
        if (outcome)
            note(outcome->first, outcome->second);
        else if (!m_cwd.empty())
            note(0, std::nullopt);
    }

    // The history's entries give folders to tasks whose messages were read
    // before the history named them.
    void readHistory(const std::string& path) {
        // Each entry names a task of its own, so the notes are built here instead of through
        // note(), which speaks for m_task.
        const auto history = load(path);
        if (!history)
            return;
        if (!history->is_array()) {
            m_errors->push_back("expected an array of tasks");
            return;
        }
        for (const Json& item : *history) {
            const std::string id(textOf(item, "id"));
            const std::string cwd(textOf(item, "cwdOnTaskInitialization"));
            // Without a usable id or a folder an entry has nothing to add, and is passed over
            // without an error.
            if (!usableId(id) || cwd.empty())
                continue;
            TaskNote taskNote{taskIdFor(*findTool("CLINE"), id), 0, std::nullopt, std::nullopt};
            taskNote.cwd = cwd;
            m_out->notes.push_back(std::move(taskNote));
        }
    }

    // Shared by both session parsers, and called before their first event so that add can stamp
    // the folder. It overwrites both members: a manifest without a model leaves m_model empty.
    void readManifestInto(const Json& manifest) {
        m_cwd = std::string(textOf(manifest, "cwd"));
        if (m_cwd.empty())
            m_cwd = std::string(textOf(manifest, "workspace_root"));
        m_model = std::string(textOf(manifest, "model"));
    }

    void readManifest(const std::string& path, const std::string& sessionId) {
        const auto manifest = load(path);
        if (!manifest)
            return;
        // Another file that happens to be named after its folder.
        if (!manifest->is_object() || !manifest->contains("session_id"))
            return;
        // The id inside the file comes first, then the folder's name. If neither is usable nothing
        // is recorded, as every key would lack its task.
        m_task = std::string(textOf(*manifest, "session_id"));
        if (!usableId(m_task))
            m_task = sessionId;
        if (!usableId(m_task)) {
            m_errors->push_back("the session id is not usable");
            return;
        }
        readManifestInto(*manifest);
        const auto started = parseIso8601(textOf(*manifest, "started_at"));
        // The start time is required: it dates the start event and stands in for a missing end
        // time.
        if (!started) {
            m_errors->push_back("started_at: expected an ISO 8601 time");
            return;
        }
        const std::string prompt = truncateUtf8(textOf(*manifest, "prompt"), kTextChars);
        GenericEvent& start = add("SESSION_START", *started, "start", firstLine(prompt),
                                  Json{{"initialQuery", prompt}});
        const std::string title(textOf(memberOf(*manifest, "metadata"), "title"));
        if (!title.empty())
            start.title = truncateUtf8(firstLine(title), 120);

        const std::string_view status = textOf(*manifest, "status");
        // An ended_at that is missing or can't be parsed falls back to the start, so a finished
        // session still gets its closing event.
        const Millis ended = parseIso8601(textOf(*manifest, "ended_at")).value_or(*started);
        // Any other status gives no end event and no outcome, so such a session shows only its
        // start. Both branches use the key "end", leaving one end per session.
        if (status == "completed") {
            add("TASK_COMPLETE", ended, "end", "Session completed", Json::object());
            note(ended, "COMPLETED");
        } else if (status == "failed" || status == "cancelled") {
            add("SESSION_END", ended, "end", "Session " + std::string(status), Json::object());
            note(ended, "ABANDONED");
        }
    }

    // Handles the session's conversation; its start and end come from readManifest. Tool calls and
    // their results are separate blocks, paired through the commands map passed to both helpers.
    void readSessionMessages(const std::string& path, const std::string& sessionId) {
        const auto document = load(path);
        if (!document)
            return;
        const Json& messages = memberOf(*document, "messages");
        if (!messages.is_array()) {
            m_errors->push_back("expected an object with an array of messages");
            return;
        }
        m_task = std::string(textOf(*document, "sessionId"));
        if (!usableId(m_task))
            m_task = sessionId;
        if (!usableId(m_task)) {
            m_errors->push_back("the session id is not usable");
            return;
        }
        // Looked up by the folder's name, which the file is named after, even if the document gave
        // another id. It must come before the loop, because the events take their folder and
        // fallback model from it.
        if (const auto manifest =
                loadOptionalJsonDocument(parentOf(path) + "/" + sessionId + ".json"))
            readManifestInto(*manifest);

        // Commands by their call's id, until their result arrives.
        std::map<std::string, std::string> commands;
        std::size_t malformed = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Json& message = messages[i];
            const std::string_view role = textOf(message, "role");
            const auto ts = countMember(message, "ts");
            if (!ts || (role != "user" && role != "assistant")) {
                if (++malformed == 1)
                    m_errors->push_back("message " + std::to_string(i + 1) +
                                        ": expected a time (ts) and role user or assistant");
                continue;
            }
            // A message without a usable id is named by position, the fifth being "m4". That name
            // holds between readings as long as the messages before it stay in place.
            std::string id(textOf(message, "id"));
            if (!usableId(id))
                id = "m" + std::to_string(i);
            const Millis at = *ts;
            const Json& content = memberOf(message, "content");
            if (role == "assistant") {
                if (const Json& metrics = memberOf(message, "metrics"); metrics.is_object()) {
                    std::string model(textOf(memberOf(message, "modelInfo"), "id"));
                    // Renames the metrics to the members addUsage reads; a missing figure is
                    // passed as null. The plain message id is the key, which can't clash with the
                    // blocks' keys as those end in a number.
                    addUsage(at, id,
                             Json{{"tokensIn", metrics.value("inputTokens", Json())},
                                  {"tokensOut", metrics.value("outputTokens", Json())},
                                  {"cacheReads", metrics.value("cacheReadTokens", Json())},
                                  {"cacheWrites", metrics.value("cacheWriteTokens", Json())},
                                  {"cost", metrics.value("cost", Json())}},
                             model.empty() ? m_model : model);
                }
            }
            // Plain string content matters only from the person; an assistant's is dropped by the
            // array check that follows.
            if (content.is_string() && role == "user") {
                const std::string text = truncateUtf8(content.get<std::string>(), kTextChars);
                add("USER_PROMPT", at, id, firstLine(text), Json{{"prompt", text}});
                continue;
            }
            if (!content.is_array())
                continue;
            std::size_t block = 0;
            for (const Json& part : content) {
                // Every block is numbered, including those that give no event, so the third block
                // of "m4" is "m4.2" whatever the first two were.
                const std::string key = id + "." + std::to_string(block++);
                const std::string_view type = textOf(part, "type");
                if (role == "user" && type == "text") {
                    const std::string text = truncateUtf8(textOf(part, "text"), kTextChars);
                    add("USER_PROMPT", at, key, firstLine(text), Json{{"prompt", text}});
                } else if (type == "tool_use") {
                    readToolUse(part, at, key, commands);
                } else if (type == "tool_result") {
                    readToolResult(part, at, key, commands);
                }
            }
        }
        if (malformed > 1)
            m_errors->back() += " (and " + std::to_string(malformed - 1) + " more)";
    }

    void readToolUse(const Json& part, Millis at, const std::string& key,
                     std::map<std::string, std::string>& commands) {
        const std::string name(textOf(part, "name"));
        const Json& input = memberOf(part, "input");
        if (name == "run_commands" || name == "execute_command" || name == "bash") {
            std::string command(textOf(input, "command"));
            // The single command and the list are joined: "npm ci" and "npm test" become "npm ci
            // && npm test". A bare string under "commands" works too, since the library iterates a
            // lone value as one element.
            for (const Json& each : memberOf(input, "commands")) {
                if (each.is_string())
                    command += (command.empty() ? "" : " && ") + each.get<std::string>();
            }
            // Remembered under the call's id so that readToolResult can tell which command failed.
            // The run itself is recorded now, before its result is known.
            commands[std::string(textOf(part, "id"))] = truncateUtf8(command, 4096);
            add("TOOL_USAGE", at, key, "Ran " + firstLine(command),
                Json{{"runCommands", 1}, {"readFiles", 0}});
        } else if (isEditTool(name)) {
            // The file can stand under either member; "path" wins when both are filled.
            std::string file(textOf(input, "path"));
            if (file.empty())
                file = std::string(textOf(input, "file_path"));
            add("EDIT", at, key, "Edited " + file,
                Json{{"file", truncateUtf8(file, 1024)}, {"search", ""}, {"note", name}});
        } else if (isReadTool(name) || name == "read_file") {
            add("TOOL_USAGE", at, key, "Read files", Json{{"runCommands", 0}, {"readFiles", 1}});
        }
    }

    void readToolResult(const Json& part, Millis at, const std::string& key,
                        std::map<std::string, std::string>& commands) {
        const Json& content = memberOf(part, "content");
        std::string output;
        if (content.is_string()) {
            output = content.get<std::string>();
        } else if (content.is_array()) {
            // Joins the text of the result's parts, stopping once there is far more than the
            // excerpt will keep.
            for (const Json& item : content) {
                output += textOf(item, "text");
                if (output.size() > 4 * kErrorChars)
                    break;
            }
        }
        // Everything below, the denial and exit code checks included, looks at this shortened
        // text.
        output = truncateUtf8(output, kErrorChars);
        const std::string id(textOf(part, "tool_use_id"));
        const auto command = commands.find(id);
        // Comes before the failure check, because a refused command can also be flagged as an
        // error and would then be reported as failed. A result that is neither a refusal nor a
        // remembered command's error gives no event.
        if (mentionsDenial(output)) {
            add("DIFF_REJECTED", at, key, "Rejected tool use",
                Json{{"note", ""}, {"error", output}});
        } else if (command != commands.end() && memberOf(part, "is_error") == true) {
            // Refers into the map, so the entry must stay until the events are built.
            const std::string& text = command->second;
            if (isTestCommand(text)) {
                // Unlike commandFailure, the error flag has already settled that this failed. A
                // test run naming no failing test is therefore still a TEST_FAIL, with the command
                // in place of the test's name.
                std::string test = failingTestOf(output);
                add("TEST_FAIL", at, key, "Tests failed: " + firstLine(text),
                    Json{{"test", test.empty() ? text : test},
                         {"error", output},
                         {"command", text}});
            } else {
                // Null when the output shows no exit code, which keeps "unknown" apart from 0.
                const auto code = exitCodeOf(output);
                add("COMMAND_FAILED", at, key, "Command failed: " + firstLine(text),
                    Json{{"command", text},
                         {"error", output},
                         {"exitCode", code ? Json(*code) : Json(nullptr)}});
            }
        }
        // The result closes the call, so a second one with the same id no longer finds a command.
        if (command != commands.end())
            commands.erase(command);
    }

    std::string m_path;
    // Borrowed from the caller of readWholeFile and null until its first call.
    ReaderOutput* m_out = nullptr;
    std::vector<std::string>* m_errors = nullptr;
    // Part of every event key, so it must have passed usableId before an event is added.
    std::string m_task;
    // Empty means unknown, in which case events and notes go out without a folder.
    std::string m_cwd;
    // Fallback for requests that don't name their own model; if it is empty too, addUsage writes
    // "unknown".
    std::string m_model;
};

} // namespace

// The only way to get this reader from outside, as its class is local to this file; the caller
// owns the result.
std::unique_ptr<LogReader> makeClineReader(const std::string& path) {
    return std::make_unique<ClineReader>(path);
}

} // namespace quorvane::backend
