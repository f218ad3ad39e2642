/*
 * Turns GitHub Copilot's session files into events and task notes. The factory picks a reader by
 * path: one for the CLI's event log, fed line by line, or one for the editor's chat sessions,
 * loaded as a document or rebuilt by replaying patches. The line reader carries state between
 * records: a tool call is remembered when requested or started and yields events only when its
 * completion arrives, so that state is saved and restored. Both readers must set the output, time
 * and session before calling their own add, which stamps them onto an event and builds its unique
 * key.
 */
#include "collect/copilot_reader.h"

#include "collect/command_kinds.h"
#include "collect/document_reader.h"
#include "util/text.h"
#include "util/tools.h"

#include <fstream>
#include <map>
#include <set>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTextChars = 16 * 1024;
constexpr std::size_t kErrorChars = 2000;
// Tool calls awaiting their results that a reader keeps at most.
constexpr std::size_t kMaxPending = 256;
// Lines of a chat session's patch log longer than this are refused.
constexpr std::size_t kMaxPatchLine = 16 * 1024 * 1024;

// Looked up once and kept. The tool table must hold this key, because the result is dereferenced
// without a check.
const ToolInfo& copilot() {
    static const ToolInfo& tool = *findTool("GITHUB_COPILOT");
    return tool;
}

// The three name lists are matched exactly, case included. A tool in none of them gives no event
// of its own in either reader, so a new tool name has to be added here to be counted.
bool isShellTool(std::string_view name) {
    return name == "bash" || name == "shell" || name == "run_in_terminal" ||
           name == "runInTerminal" || name == "powershell";
}

bool isEditTool(std::string_view name) {
    return name == "edit" || name == "create" || name == "str_replace_editor" || name == "write" ||
           name == "apply_patch" || name == "replace_string_in_file" ||
           name == "multi_replace_string_in_file" || name == "insert_edit_into_file" ||
           name == "create_file" || name == "edit_file";
}

bool isReadTool(std::string_view name) {
    return name == "view" || name == "rg" || name == "grep" || name == "glob" ||
           name == "read_file" || name == "grep_search" || name == "file_search" ||
           name == "list_dir" || name == "semantic_search";
}

// N from "<exited with exit code N>" or "Exit code N".
std::optional<int> exitCodeIn(std::string_view output) {
    if (auto code = exitCodeOf(output))
        return code;
    // The last mention wins, so a command that prints an exit code of its own earlier does not
    // hide the final one.
    const auto at = output.rfind("exit code ");
    if (at == std::string_view::npos)
        return std::nullopt;
    int code = 0;
    // Starts just past the 10 characters of the phrase. Six digits at most keep the int from
    // overflowing: "exit code 127>" goes 1, 12, 127 and stops at the bracket.
    std::size_t i = at + 10, digits = 0;
    for (; i < output.size() && digits < 6 && output[i] >= '0' && output[i] <= '9'; ++i, ++digits)
        code = code * 10 + (output[i] - '0');
    // Without a digit right after the phrase, as in "exit code -1", there is no code, and the
    // event's exitCode becomes null.
    return digits > 0 ? std::optional<int>(code) : std::nullopt;
}

// A tool's result is either plain text or an object; in an object, content is preferred and
// message is used only when content is empty.
std::string resultText(const Json& result) {
    if (result.is_string())
        return truncateUtf8(result.get<std::string>(), kErrorChars);
    std::string text(textOf(result, "content"));
    if (text.empty())
        text = std::string(textOf(result, "message"));
    return truncateUtf8(text, kErrorChars);
}

// The CLI's events: one JSON envelope per line, {type, data, id, timestamp}.
class CopilotEventsReader final : public LogReader {
public:
    // The session id comes from the path alone: "abc/events.jsonl" gives "abc" from the folder,
    // while "abc.jsonl" gives "abc" by dropping the six characters of the extension. The min keeps
    // the unsigned subtraction from wrapping on a shorter name.
    explicit CopilotEventsReader(const std::string& path) {
        const std::string name = baseName(path);
        m_session = name == "events.jsonl"
                        ? baseName(parentOf(path))
                        : name.substr(0, name.size() - std::min<std::size_t>(name.size(), 6));
    }

    // Takes back what save wrote, so the member names in the two must match. The session id is not
    // part of it, since the constructor derives it again from the path.
    void restore(const Json& state) override {
        if (!state.is_object())
            return;
        m_model = state.value("model", std::string());
        m_cwd = state.value("cwd", std::string());
        m_branch = state.value("branch", std::string());
        // Pending calls are looked up by key, so anything but an object is refused and the empty
        // object stays.
        if (const Json& pending = memberOf(state, "pending"); pending.is_object())
            m_pending = pending;
    }

    Json save() const override {
        return Json{
            {"model", m_model}, {"cwd", m_cwd}, {"branch", m_branch}, {"pending", m_pending}};
    }

    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        std::optional<LineError> error;
        const auto record = readJsonRecord(line, out, error);
        if (!record)
            return error;
        const std::string_view type = textOf(*record, "type");
        // Records of other kinds (and other programs' files in the same
        // folders) are passed over.
        static const std::set<std::string_view> kKnown = {
            "session.start",     "session.model_change", "user.message",
            "assistant.message", "tool.execution_start", "tool.execution_complete",
            "assistant.usage",   "assistant.turn_end",   "session.shutdown"};
        // Checked before the time and the session id, so that a foreign record lacking either is
        // skipped rather than reported as an error.
        if (!kKnown.count(type))
            return std::nullopt;
        const auto at = parseIso8601(textOf(*record, "timestamp"));
        if (!at)
            return LineError{"timestamp: expected an ISO 8601 time"};
        if (!usableId(m_session))
            return LineError{"the file's name gives no usable session id"};
        // A record without a usable id gets one from the hash of its own text, so reading the same
        // line again gives the same event key.
        std::string id(textOf(*record, "id"));
        if (!usableId(id))
            id = sha256Hex(line).substr(0, 32);
        // These three hold for the current record only; add and the helpers below read them, so
        // they are set before any event is made. The pointer refers to the caller's output and is
        // replaced on the next line read.
        m_out = &out;
        m_at = *at;
        m_id = id;
        const Json& data = memberOf(*record, "data");

        if (type == "session.start") {
            const Json& context = memberOf(data, "context");
            // Set before the event is added so that the start event already carries the folder and
            // branch. Later events take them from here too, and the model serves usage records
            // that name none.
            m_cwd = std::string(textOf(context, "cwd"));
            m_branch = std::string(textOf(context, "branch"));
            m_model = std::string(textOf(data, "selectedModel"));
            add("SESSION_START", "start", "Session started", Json{{"initialQuery", ""}});
        } else if (type == "session.model_change") {
            // A change record without a model name leaves the former model in force.
            if (const std::string_view model = textOf(data, "newModel"); !model.empty())
                m_model = std::string(model);
        } else if (type == "user.message") {
            const std::string text = truncateUtf8(textOf(data, "content"), kTextChars);
            add("USER_PROMPT", id, firstLine(text), Json{{"prompt", text}});
            // Open until the answer's turn ends.
            out.notes.push_back(TaskNote{taskIdFor(copilot(), m_session), m_at, std::nullopt,
                                         std::string("ABANDONED")});
        } else if (type == "assistant.message") {
            // A message may ask for several tools at once. Each is kept until its own completion
            // record arrives, matched by call id.
            for (const Json& request : memberOf(data, "toolRequests"))
                remember(textOf(request, "toolCallId"), textOf(request, "name"),
                         memberOf(request, "arguments"));
        } else if (type == "tool.execution_start") {
            const std::string callId(textOf(data, "toolCallId"));
            // The call is often known already from the assistant's message; the start record only
            // fills in for calls not seen there and does not overwrite them.
            if (!m_pending.contains(callId))
                remember(callId, textOf(data, "toolName"), memberOf(data, "arguments"));
        } else if (type == "tool.execution_complete") {
            completeTool(data);
        } else if (type == "assistant.usage") {
            addUsage(data);
        } else if (type == "assistant.turn_end") {
            // Counterpart of the note written at the user's prompt: same task, later time, new
            // outcome.
            out.notes.push_back(TaskNote{taskIdFor(copilot(), m_session), m_at, std::nullopt,
                                         std::string("COMPLETED")});
        } else if (type == "session.shutdown") {
            add("SESSION_END", "end", "Session ended", Json::object());
        }
        return std::nullopt;
    }

private:
    // Adds an event for the current record, with a key such as "copilot:abc:42.failed" for session
    // abc. Keys must differ between events of one session, hence the suffixes at the call sites.
    // Callers use the returned reference to fill in more fields before adding another event.
    GenericEvent& add(std::string type, const std::string& key, std::string summary, Json payload) {
        GenericEvent& event = addEvent(*m_out, copilot(), m_session, std::move(type), m_at, summary,
                                       std::move(payload), "copilot:" + m_session + ":" + key);
        if (!m_cwd.empty())
            event.cwd = m_cwd;
        if (!m_branch.empty())
            event.gitBranch = m_branch;
        return event;
    }

    // Keeps what completeTool needs from a call. A call with an unusable id, or one arriving while
    // the table is full, is dropped silently, and its completion then gives no event.
    void remember(std::string_view callId, std::string_view name, const Json& arguments) {
        if (!usableId(callId) || m_pending.size() >= kMaxPending)
            return;
        std::string command(textOf(arguments, "command"));
        std::string file(textOf(arguments, "path"));
        if (file.empty())
            file = std::string(textOf(arguments, "file_path"));
        // The short keys n, c and f hold the tool's name, command and file; completeTool reads
        // them back by the same keys. The cuts, together with the limit on entries, bound the size
        // of the saved state.
        m_pending[std::string(callId)] = Json{{"n", truncateUtf8(name, 128)},
                                              {"c", truncateUtf8(command, 4096)},
                                              {"f", truncateUtf8(file, 1024)}};
    }

    void completeTool(const Json& data) {
        const std::string callId(textOf(data, "toolCallId"));
        const auto it = m_pending.find(callId);
        // A completion whose call was never remembered is ignored, because nothing tells which
        // tool it was.
        if (it == m_pending.end())
            return;
        // Copied before the erase, which would leave the iterator and anything read through it
        // invalid. Erasing at once also frees a slot and keeps a repeated completion from counting
        // twice.
        const Json tool = *it;
        m_pending.erase(it);
        const std::string name = tool.value("n", std::string());
        const std::string command = tool.value("c", std::string());
        const std::string file = tool.value("f", std::string());
        // Only an explicit false counts as failure; a record without the member is taken as a
        // success.
        const bool failed = memberOf(data, "success") == false;
        const std::string output = resultText(memberOf(data, "result"));
        // A shell run always counts as usage, and a failed one adds a second event. Both come from
        // one record, so the second key carries ".failed" to stay distinct.
        if (isShellTool(name)) {
            add("TOOL_USAGE", m_id, "Ran " + firstLine(command),
                Json{{"runCommands", 1}, {"readFiles", 0}});
            if (!failed)
                return;
            if (isTestCommand(command)) {
                // When no failing test can be named from the output, the command itself stands in
                // for it.
                std::string test = failingTestOf(output);
                add("TEST_FAIL", m_id + ".failed", "Tests failed: " + firstLine(command),
                    Json{{"test", test.empty() ? command : test},
                         {"error", output},
                         {"command", command}});
            } else {
                const auto code = exitCodeIn(output);
                add("COMMAND_FAILED", m_id + ".failed", "Command failed: " + firstLine(command),
                    Json{{"command", command},
                         {"error", output},
                         {"exitCode", code ? Json(*code) : Json(nullptr)}});
            }
        } else if (isEditTool(name)) {
            // An edit gives a single event whether it worked or not; a failure shows in the
            // summary and in the added error member.
            Json payload = {{"file", file}, {"search", ""}, {"note", name}};
            if (failed)
                payload["error"] = output;
            add("EDIT", m_id, (failed ? "Edit failed: " : "Edited ") + file, std::move(payload));
        } else if (isReadTool(name)) {
            // Search tools may have no file, so the tool's name takes its place in the summary.
            // Success or failure makes no difference here.
            add("TOOL_USAGE", m_id, "Read " + (file.empty() ? name : file),
                Json{{"runCommands", 0}, {"readFiles", 1}});
        }
    }

    void addUsage(const Json& data) {
        // The model is taken from the record first, then from the session's current model, and is
        // "unknown" only when neither is there.
        std::string model(textOf(data, "model"));
        if (model.empty())
            model = m_model.empty() ? "unknown" : m_model;
        GenericEvent& event = add("TOKEN_USAGE", m_id, "Model request", Json::object());
        event.model = model;
        // Missing counts become 0, so the four optionals are set before the payload below
        // dereferences them.
        event.inputTokens = countMember(data, "inputTokens").value_or(0);
        event.outputTokens = countMember(data, "outputTokens").value_or(0);
        event.cacheReadTokens = countMember(data, "cacheReadTokens").value_or(0);
        event.cacheWriteTokens = countMember(data, "cacheWriteTokens").value_or(0);
        // The payload's input is the whole prompt, cached parts included, while the event's own
        // fields keep them apart: 100 input, 900 cache read and 50 cache write give 1050 here and
        // 100 in event.inputTokens.
        event.payload = {
            {"model", model},
            {"inputTokens", *event.inputTokens + *event.cacheReadTokens + *event.cacheWriteTokens},
            {"outputTokens", *event.outputTokens}};
    }

    std::string m_session;
    std::string m_model, m_cwd, m_branch;
    // Remembered tool calls by call id. It is JSON so that save can hand it over as it stands.
    Json m_pending = Json::object();
    ReaderOutput* m_out = nullptr;
    Millis m_at = 0;
    std::string m_id;
};

// Follows a patch's key path (object members and array indices) from the
// session object, making missing members on the way; nullptr when the path
// does not fit what is there.
Json* walkTo(Json& root, const Json& path, std::size_t depth) {
    // The depth lets a caller stop short of the full path, as a removal does to reach the parent.
    // Members made before a step fails stay in the session.
    Json* at = &root;
    for (std::size_t i = 0; i < depth; ++i) {
        const Json& step = path[i];
        if (step.is_string()) {
            // Indexing an object by a new key inserts null, and the next named step turns that
            // null into an object. For path [a, b] on an empty session, a becomes an object
            // holding b as null, and the result points at b.
            if (at->is_null())
                *at = Json::object();
            if (!at->is_object())
                return nullptr;
            at = &(*at)[step.get<std::string>()];
        } else if (step.is_number_unsigned()) {
            const auto index = step.get<std::uint64_t>();
            // Arrays are not grown here: an index must already exist, so a patch that points past
            // the end is refused.
            if (!at->is_array() || index >= at->size())
                return nullptr;
            at = &(*at)[static_cast<std::size_t>(index)];
        } else {
            return nullptr;
        }
    }
    return at;
}

// One patch of a chat session's log applied to the session; false when it
// is not one (or does not fit the session as it stands).
bool applyPatch(Json& session, const Json& patch) {
    const Json& kind = memberOf(patch, "kind");
    if (!kind.is_number_unsigned())
        return false;
    const auto which = kind.get<std::uint64_t>();
    // Kind 0 replaces the whole session. The other kinds need a session object to work on, so they
    // are refused until one has been set this way.
    if (which == 0) {
        session = memberOf(patch, "v");
        return session.is_object();
    }
    const Json& path = memberOf(patch, "k");
    if (!path.is_array() || path.empty() || !session.is_object())
        return false;
    if (which == 1 || which == 2) {
        Json* target = walkTo(session, path, path.size());
        if (!target)
            return false;
        // Kind 1 sets the value at the path, replacing what is there or filling the member walkTo
        // has just made.
        if (which == 1) {
            *target = memberOf(patch, "v");
            return true;
        }
        // Kind 2 appends, and a missing or null target starts as an empty array.
        if (target->is_null())
            *target = Json::array();
        if (!target->is_array())
            return false;
        // An index cuts the array there before the items are added.
        if (const Json& cut = memberOf(patch, "i");
            cut.is_number_unsigned() && cut.get<std::uint64_t>() < target->size())
            target->erase(target->begin() + static_cast<std::ptrdiff_t>(cut.get<std::uint64_t>()),
                          target->end());
        // An array of items is added one by one, anything else as a single item. With i = 2 and v
        // = [x], the target [a, b, c, d] becomes [a, b, x]; an i at or past the end cuts nothing.
        const Json& items = memberOf(patch, "v");
        if (items.is_array()) {
            for (const Json& item : items)
                target->push_back(item);
        } else {
            target->push_back(items);
        }
        return true;
    }
    if (which == 3) {
        // Kind 3 removes. Erasing needs the container, so the walk stops one step early and the
        // last step names what goes.
        Json* parent = walkTo(session, path, path.size() - 1);
        const Json& last = path.back();
        if (!parent)
            return false;
        // Removing a member that is not there still counts as applied, whereas an array index must
        // exist. Later elements move down by one, so patches have to be applied in file order.
        if (parent->is_object() && last.is_string())
            parent->erase(last.get<std::string>());
        else if (parent->is_array() && last.is_number_unsigned() &&
                 last.get<std::uint64_t>() < parent->size())
            parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(last.get<std::uint64_t>()));
        else
            return false;
        return true;
    }
    return false;
}

// The editor's chat sessions, read whole each time they change.
class CopilotChatReader final : public DocumentReader {
public:
    // Gives the events of the entire session on each read. Their keys are built from the session
    // id, the request ids and the order of tool calls, so an unchanged request gets the same keys
    // again.
    void readWholeFile(const std::string& path, ReaderOutput& out,
                       std::vector<std::string>& errors) override {
        m_out = &out;
        Json session;
        if (path.ends_with(".jsonl")) {
            if (!replay(path, session, errors))
                return;
        } else {
            std::string error;
            auto document = loadJsonDocument(path, error);
            if (!document) {
                errors.push_back(error);
                return;
            }
            session = std::move(*document);
        }
        if (!session.is_object()) {
            errors.push_back("expected a chat session object");
            return;
        }
        m_session = std::string(textOf(session, "sessionId"));
        // Without a usable id inside, the file's name without its extension serves, as "abc" for
        // "abc.json".
        if (!usableId(m_session)) {
            const std::string name = baseName(path);
            m_session = name.substr(0, name.rfind('.'));
        }
        if (!usableId(m_session)) {
            errors.push_back("the session has no usable id");
            return;
        }
        // The folder the window had open, from the workspace storage that holds the session.
        if (const auto workspace =
                loadOptionalJsonDocument(parentOf(parentOf(path)) + "/workspace.json")) {
            // For "X/chatSessions/s.json" the file read is "X/workspace.json". When it is missing
            // or names no folder, the events simply carry no folder from it.
            const std::string_view folder = textOf(*workspace, "folder");
            if (!folder.empty())
                m_cwd = filePathOf(folder);
        }
        // Starting value only: a request that names a model changes it for itself and for the
        // later requests that name none.
        std::string model(
            textOf(memberOf(memberOf(session, "inputState"), "selectedModel"), "identifier"));
        const std::string title(textOf(session, "customTitle"));
        const Json& requests = memberOf(session, "requests");
        std::optional<Millis> created = countMember(session, "creationDate");
        std::size_t index = 0, malformed = 0;
        for (const Json& request : requests) {
            ++index;
            const auto at = countMember(request, "timestamp");
            std::string id(textOf(request, "requestId"));
            if (!at || !usableId(id)) {
                // Only the first malformed request is described, with its position counted from 1;
                // the rest are counted, so a damaged file does not flood the error list.
                if (++malformed == 1)
                    errors.push_back("request " + std::to_string(index) +
                                     ": expected a requestId and a timestamp");
                continue;
            }
            // Has to precede readRequest, whose events and note are stamped with this time.
            m_at = *at;
            // Without a creation date, the first well-formed request's time stands in for it.
            if (!created)
                created = m_at;
            if (const std::string_view used = textOf(request, "modelId"); !used.empty())
                model = std::string(used);
            readRequest(request, id, model);
        }
        // The last error is still the first malformed request's, since nothing else in the loop
        // reports any. Three malformed requests end in "(and 2 more)".
        if (malformed > 1)
            errors.back() += " (and " + std::to_string(malformed - 1) + " more)";
        // Added after the requests but stamped with the creation time, so the order of events in
        // the output is not their order in time. A session without a title gets no start event.
        if (created && !title.empty()) {
            m_at = *created;
            GenericEvent& start = add("SESSION_START", "start", title, Json{{"initialQuery", ""}});
            start.title = truncateUtf8(firstLine(title), 120);
        }
    }

private:
    // Rebuilds the session by applying the log's patches from the top. A refused line is counted
    // and the replay goes on with the next.
    bool replay(const std::string& path, Json& session, std::vector<std::string>& errors) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            errors.push_back("cannot read the file");
            return false;
        }
        std::string line;
        std::size_t number = 0, malformed = 0;
        std::int64_t total = 0;
        while (std::getline(in, line)) {
            ++number;
            // getline reaches the end of file only when the last line has no newline. Such a line
            // is still applied if it parses; only a parse failure in it is passed over.
            const bool complete = !in.eof(); // ended by a newline
            total += static_cast<std::int64_t>(line.size());
            // Stops reading but keeps the session as built so far, so the requests already
            // replayed still give events.
            if (total > kMaxDocumentBytes) {
                errors.push_back("larger than the size limit; read in part");
                break;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            std::string reason;
            if (line.size() > kMaxPatchLine) {
                reason = "line too long";
            } else {
                try {
                    const Json patch = parseJsonLimited(line, 128);
                    if (!applyPatch(session, patch))
                        reason = "not a patch that fits the session";
                } catch (const Json::exception& failure) {
                    // A last line still being written is read again with the next change.
                    if (!complete)
                        continue;
                    reason = std::string("not valid JSON: ") + failure.what();
                }
            }
            if (!reason.empty() && ++malformed == 1)
                errors.push_back("line " + std::to_string(number) + ": " + reason);
        }
        if (malformed > 1)
            errors.back() += " (and " + std::to_string(malformed - 1) + " more)";
        // False when no patch ever set the session to an object, as with an empty file; the caller
        // then stops without adding events.
        return session.is_object();
    }

    GenericEvent& add(std::string type, const std::string& key, std::string summary, Json payload) {
        GenericEvent& event = addEvent(*m_out, copilot(), m_session, std::move(type), m_at, summary,
                                       std::move(payload), "copilot:" + m_session + ":" + key);
        if (!m_cwd.empty())
            event.cwd = m_cwd;
        return event;
    }

    void readRequest(const Json& request, const std::string& id, const std::string& model) {
        const std::string prompt =
            truncateUtf8(textOf(memberOf(request, "message"), "text"), kTextChars);
        // Added even while the answer is still being written; the outcome below follows on a later
        // read, once the request is over.
        add("USER_PROMPT", id, firstLine(prompt), Json{{"prompt", prompt}});

        const Json& result = memberOf(request, "result");
        const Json& metadata = memberOf(result, "metadata");
        const Json& usage = memberOf(result, "usage");
        // Each count falls back on its own, so the input may come from the metadata and the output
        // from the usage object.
        auto input = countMember(metadata, "promptTokens");
        auto output = countMember(metadata, "outputTokens");
        if (!input)
            input = countMember(usage, "promptTokens");
        if (!output)
            output = countMember(usage, "completionTokens");
        // Older sessions keep no token counts: no call is made up for them.
        if (input || output) {
            const std::string name = model.empty() ? "unknown" : model;
            GenericEvent& event = add("TOKEN_USAGE", id + ".usage", "Model request",
                                      Json{{"model", name},
                                           {"inputTokens", input.value_or(0)},
                                           {"outputTokens", output.value_or(0)}});
            event.model = name;
            event.inputTokens = input.value_or(0);
            event.outputTokens = output.value_or(0);
            event.callKey = event.uniqueKey;
        }

        // What the request did, once it is over.
        const auto state = countMember(memberOf(request, "modelState"), "value");
        // States 0 and 4 count as unfinished unless a result object is there. Without a state, the
        // result object alone decides.
        const bool over = (state && *state != 0 && *state != 4) || result.is_object();
        if (!over)
            return;
        int runs = 0, reads = 0;
        std::size_t call = 0;
        for (const Json& round : memberOf(metadata, "toolCallRounds")) {
            for (const Json& toolCall : memberOf(round, "toolCalls")) {
                const std::string_view name = textOf(toolCall, "name");
                const Json arguments = objectFromText(memberOf(toolCall, "arguments"));
                // The counter runs over every call in every round, not just the edits, so a call's
                // key depends only on its place: the third call of the request gets ".tool2".
                const std::string key = id + ".tool" + std::to_string(call++);
                if (isShellTool(name)) {
                    ++runs;
                } else if (isReadTool(name)) {
                    ++reads;
                } else if (isEditTool(name)) {
                    std::string file(textOf(arguments, "filePath"));
                    if (file.empty())
                        file = std::string(textOf(arguments, "path"));
                    add("EDIT", key, "Edited " + file,
                        Json{{"file", truncateUtf8(file, 1024)},
                             {"search", ""},
                             {"note", std::string(name)}});
                }
            }
        }
        // Shell runs and reads are summed into one event per request, unlike the CLI reader's one
        // per call.
        if (runs > 0 || reads > 0)
            add("TOOL_USAGE", id + ".tools", "Used tools",
                Json{{"runCommands", runs}, {"readFiles", reads}});
        // The code may be text or a number: 429 becomes "429", and any other type gives an empty
        // status.
        if (const Json& details = memberOf(result, "errorDetails"); details.is_object()) {
            const Json& code = memberOf(details, "code");
            const std::string message = truncateUtf8(textOf(details, "message"), kErrorChars);
            add("API_ERROR", id + ".error", "Request failed: " + firstLine(message),
                Json{{"status", code.is_string()   ? code.get<std::string>()
                                : code.is_number() ? code.dump()
                                                   : std::string()},
                     {"message", message}});
        }
        // How the session's latest request ended decides how the session stands.
        const bool completed = state ? *state == 1
                                     : !memberOf(request, "isCanceled").is_boolean() ||
                                           memberOf(request, "isCanceled") == false;
        // Either sign of trouble overrides a completed state: state 1 with error details ends as
        // ABANDONED, while a request with a result, no state and no isCanceled ends as COMPLETED.
        const bool failed =
            memberOf(result, "errorDetails").is_object() || memberOf(request, "isCanceled") == true;
        m_out->notes.push_back(
            TaskNote{taskIdFor(copilot(), m_session), m_at, std::nullopt,
                     std::string(completed && !failed ? "COMPLETED" : "ABANDONED")});
    }

    ReaderOutput* m_out = nullptr;
    std::string m_session;
    std::string m_cwd;
    Millis m_at = 0;
};

// A chat session of the editor's (a patch log or a legacy document), as
// opposed to the CLI's event logs.
bool isChatSession(const std::string& path) {
    // Only the folder directly above the file is looked at, so a session in a subfolder of these
    // would not be recognised.
    const std::string folder = baseName(parentOf(path));
    return folder == "chatSessions" || folder == "emptyWindowChatSessions";
}

// Files that are neither: other extensions' files in the editor's storage.
class IgnoredDocument final : public DocumentReader {};

} // namespace

std::unique_ptr<LogReader> makeCopilotReader(const std::string& path) {
    // The folder is tested before the extension because chat sessions can be ".jsonl" too and
    // would otherwise go to the CLI's reader.
    if (isChatSession(path))
        return std::make_unique<CopilotChatReader>();
    if (path.ends_with(".jsonl"))
        return std::make_unique<CopilotEventsReader>(path);
    return std::make_unique<IgnoredDocument>();
}

} // namespace quorvane::backend
