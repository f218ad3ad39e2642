#include "collect/claude_reader.h"

#include "collect/claude_line_trim.h"
#include "collect/command_kinds.h"
#include "util/text.h"
#include "util/tools.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <filesystem>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxPendingTools = 1000;
constexpr std::size_t kErrorChars = 2000;
constexpr std::size_t kErrorBytes = 4 * kErrorChars; // enough for kErrorChars code points
constexpr std::size_t kPromptChars = 16 * 1024;
constexpr std::size_t kParserDepth = kMaxJsonDepth;

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

// A JSON object of key, value, key, value…, made in place: from an
// initializer list each member is first made an array of two, and the object
// then grows one member at a time. Keys are distinct, in the order given.
inline void addMembers(Json::object_t&) {}

template <typename Value, typename... Rest>
void addMembers(Json::object_t& members, const char* key, Value&& value, Rest&&... rest) {
    members.emplace_back(key, std::forward<Value>(value));
    addMembers(members, std::forward<Rest>(rest)...);
}

template <typename... Members> Json jsonObject(Members&&... members) {
    static_assert(sizeof...(Members) % 2 == 0, "keys and values");
    Json object(Json::value_t::object);
    auto& map = object.get_ref<Json::object_t&>();
    map.reserve(sizeof...(Members) / 2);
    addMembers(map, std::forward<Members>(members)...);
    return object;
}

// Accessors over a parsed line: a member missing or of another kind reads as
// empty, false or 0, as it did when the line was a nlohmann document.
std::optional<Element> memberOf(Object object, std::string_view key) {
    // A member holding null still counts as present; only a missing key gives nothing.
    Element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<Object> objectOf(const std::optional<Element>& value) {
    Object object;
    if (!value || value->get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    return object;
}

std::string_view textOf(const std::optional<Element>& value) {
    std::string_view text;
    if (!value || value->get_string().get(text) != simdjson::SUCCESS)
        return {};
    return text;
}

bool flag(const std::optional<Element>& value) {
    bool set = false;
    return value && value->get_bool().get(set) == simdjson::SUCCESS && set;
}

std::optional<Object> objectOf(Object object, std::string_view key) {
    return objectOf(memberOf(object, key));
}

std::string_view textOf(Object object, std::string_view key) {
    return textOf(memberOf(object, key));
}

// Lets callers read from an object that may itself be missing, such as a tool call without input.
std::string_view textOf(const std::optional<Object>& object, std::string_view key) {
    return object ? textOf(*object, key) : std::string_view();
}

bool flag(Object object, std::string_view key) {
    return flag(memberOf(object, key));
}

// A token count: a whole number in range, else 0 (3.0 and negatives included).
std::int64_t countOf(const std::optional<Element>& member) {
    std::int64_t value = 0;
    if (!member || member->get_int64().get(value) != simdjson::SUCCESS)
        return 0;
    return value > 0 && value < 1'000'000'000'000 ? value : 0;
}

std::int64_t countOf(Object object, std::string_view key) {
    return countOf(memberOf(object, key));
}

// A whole number as JSON, else null.
Json integerOf(const std::optional<Element>& value) {
    if (!value)
        return nullptr;
    if (std::int64_t whole; value->get_int64().get(whole) == simdjson::SUCCESS)
        return whole;
    if (std::uint64_t whole; value->get_uint64().get(whole) == simdjson::SUCCESS)
        return whole;
    return nullptr;
}

// The first member of each of `keys`, found in one walk over the object (a
// key repeated later is passed over, as a lookup by key would).
template <std::size_t N>
std::array<std::optional<Element>, N> membersOf(Object object,
                                                const std::array<std::string_view, N>& keys) {
    std::array<std::optional<Element>, N> found;
    for (const auto field : object) {
        const std::string_view key = field.key;
        for (std::size_t i = 0; i < N; ++i) {
            if (key.size() == keys[i].size() && key[0] == keys[i][0] && key == keys[i]) {
                if (!found[i])
                    found[i] = field.value;
                break;
            }
        }
    }
    return found;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Text of a message's content: a string or the text of its blocks. Where only
// the first characters are kept, `limit` bytes are enough: a tool's output
// can run to megabytes.
std::string contentText(std::optional<Element> content, std::size_t limit = SIZE_MAX) {
    std::string text;
    if (!content)
        return text;
    if (std::string_view whole; content->get_string().get(whole) == simdjson::SUCCESS)
        return std::string(whole.substr(0, limit));
    if (simdjson::dom::array blocks; content->get_array().get(blocks) == simdjson::SUCCESS) {
        for (Element block : blocks) {
            Object object;
            if (block.get_object().get(object) == simdjson::SUCCESS &&
                textOf(object, "type") == "text") {
                if (!text.empty())
                    text += '\n';
                // The limit applies to each block and is tested after adding, so the result can
                // exceed it: blocks of 7999 and 8000 bytes under a limit of 8000 give 16000 with
                // the line break. Callers that pass a limit truncate the result themselves.
                text += textOf(object, "text").substr(0, limit);
                if (text.size() >= limit)
                    break;
            }
        }
    }
    return text;
}

// The object blocks of a content array of the given type.
template <typename F>
void forBlocks(std::optional<Element> content, std::string_view type, F&& take) {
    // Content that is missing or a plain string has no blocks, so take is not called. Blocks are
    // visited in the order of the file.
    simdjson::dom::array blocks;
    if (!content || content->get_array().get(blocks) != simdjson::SUCCESS)
        return;
    for (Element block : blocks) {
        Object object;
        if (block.get_object().get(object) == simdjson::SUCCESS && textOf(object, "type") == type)
            take(object);
    }
}

bool hasBlock(std::optional<Element> content, std::string_view type) {
    bool found = false;
    forBlocks(content, type, [&](Object) { found = true; });
    return found;
}

// Text the harness injects on the user's side, not typed by a person.
bool isInjected(std::string_view text) {
    // With nothing but white space the search gives npos, which the minimum turns into the length,
    // so substr() yields an empty text. Empty text counts as injected, so a message without text
    // opens no turn.
    const std::string_view trimmed =
        text.substr(std::min(text.find_first_not_of(" \n\t"), text.size()));
    return trimmed.empty() || startsWith(trimmed, "<command-") ||
           startsWith(trimmed, "<local-command-") || startsWith(trimmed, "Caveat:") ||
           startsWith(trimmed, "<task-notification>") || startsWith(trimmed, "<system-reminder>") ||
           startsWith(trimmed, "[Request interrupted");
}

// Tells a refused tool call from one that ran and failed, by the opening words of the output. The
// last form needs both its parts, as in "Permission to use Bash has been denied".
bool isRejection(std::string_view text) {
    return startsWith(text, "The user doesn't want to proceed") ||
           startsWith(text, "User rejected tool use") ||
           startsWith(text, "Error: The user doesn't want to proceed") ||
           (startsWith(text, "Permission to use ") &&
            text.find("has been denied") != std::string_view::npos);
}

// Results of these tools become EDIT events, whether they succeeded or failed.
bool isEditTool(std::string_view name) {
    return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// Calls of these tools are only counted; their results make no event unless they were refused.
bool isReadTool(std::string_view name) {
    return name == "Read" || name == "Grep" || name == "Glob" || name == "LS" ||
           name == "NotebookRead";
}

class ClaudeReader final : public LogReader {
public:
    ClaudeReader(const std::string& path, const TrimLimits& limits)
        : m_fileSession(std::filesystem::path(path).stem().string()),
          m_tool(findTool("CLAUDE_CODE")), m_limits(limits) {
        // Deeper nesting is refused, as for every other JSON we read.
        // Without memory now, the first parse tries again (and fails the line).
        const simdjson::error_code allocated = m_parser.allocate(64 * 1024, kParserDepth);
        (void)allocated;
    }

    // Takes over what save() wrote; missing members get their start values. The time, session and
    // uuid of a line are not part of it, because the next timestamped line sets them.
    void restore(const Json& state) override {
        if (!state.is_object())
            return;
        m_turn = state.value("turn", std::string());
        m_runs = state.value("runs", 0);
        m_reads = state.value("reads", 0);
        m_started = state.value("started", false);
        m_sawEvent = state.value("sawEvent", false);
        m_firstAt = state.value("firstAt", Millis{0});
        m_outcome = state.value("outcome", std::string());
        m_pendingTitle = state.value("title", std::string());
        // Any other kind is ignored, because m_tools has to stay an object for lookups by id.
        if (const auto it = state.find("tools"); it != state.end() && it->is_object())
            m_tools = *it;
    }

    Json save() const override {
        return Json{{"turn", m_turn},       {"runs", m_runs},          {"reads", m_reads},
                    {"started", m_started}, {"sawEvent", m_sawEvent},  {"firstAt", m_firstAt},
                    {"outcome", m_outcome}, {"title", m_pendingTitle}, {"tools", m_tools}};
    }

    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        // simdjson wants readable padding after the text.
        if (m_padded.size() < line.size() + simdjson::SIMDJSON_PADDING)
            m_padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
        // The buffer only grows, so lines no longer than an earlier one cost a copy but no
        // allocation.
        std::memcpy(m_padded.data(), line.data(), line.size());
        return readPaddedLine(std::string_view(m_padded.data(), line.size()), out);
    }

    std::optional<LineError> readPaddedLine(std::string_view line, ReaderOutput& out) override {
        static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);
        // A long line is parsed without the texts that are not read; if it
        // is refused all the same, the whole line says why.
        const std::optional<std::string_view> trimmed = trimClaudeLine(line, m_trimmed, m_limits);
        const std::string_view parsed = trimmed.value_or(line);
        Element root;
        if (auto error = m_parser.parse(parsed.data(), parsed.size(), false).get(root);
            error != simdjson::SUCCESS) {
            if (trimmed)
                error = m_parser.parse(line.data(), line.size(), false).get(root);
            return LineError{std::string("not valid JSON: ") + simdjson::error_message(error)};
        }
        Object object;
        if (root.get_object().get(object) != simdjson::SUCCESS)
            return LineError{"expected a JSON object"};
        const Record record(object);
        if (record.has(kV) && record.has(kToolKey) && record.has(kType)) {
            // A line in the generic schema: rare here, decoded the common way.
            std::optional<LineError> error;
            takeGenericEvent(parseJsonLimited(line), out, error);
            return error;
        }
        m_out = &out;
        const std::string_view type = record.text(kType);
        if (type == "summary" || type == "ai-title") {
            const std::string title = trim(record.text(type == "summary" ? kSummary : kAiTitle));
            if (!title.empty())
                setTitle(truncateUtf8(title, 4096));
            return std::nullopt;
        }
        if (type != "user" && type != "assistant" && type != "system")
            return std::nullopt; // bookkeeping lines carry nothing we show

        const auto at = parseIso8601(record.text(kTimestamp));
        if (!at)
            return LineError{"timestamp: missing or not an ISO 8601 time"};
        m_at = *at;
        if (m_firstAt == 0)
            m_firstAt = m_at;
        // Assigned in place: the same few texts come line after line.
        const std::string_view session = record.text(kSessionId);
        m_session.assign(usableId(session) ? session : std::string_view(m_fileSession));
        m_sidechain = record.flag(kIsSidechain);
        const std::string_view cwd = record.text(kCwd);
        assignIf(m_cwd, !cwd.empty() && cwd[0] == '/' && usableId(cwd), cwd);
        const std::string_view branch = record.text(kGitBranch);
        assignIf(m_branch, !branch.empty() && branch != "HEAD" && branch.size() <= 256, branch);
        m_uuid.assign(record.text(kUuid));
        if (!usableId(m_uuid))
            m_uuid = sha256Hex(line).substr(0, 32);

        if (type == "system")
            readSystem(record);
        else if (type == "user")
            readUser(record);
        else
            readAssistant(record);
        return std::nullopt;
    }

private:
    // The members of a transcript line that are read, found in one walk.
    enum Key : std::size_t {
        kV,
        kToolKey,
        kType,
        kSummary,
        kAiTitle,
        kTimestamp,
        kSessionId,
        kIsSidechain,
        kCwd,
        kGitBranch,
        kUuid,
        kSubtype,
        kCompactMetadata,
        kError,
        kMessage,
        kIsMeta,
        kIsCompactSummary,
        kIsApiErrorMessage,
        kApiErrorStatus,
        kRequestId,
        kKeys
    };
    static constexpr std::array<std::string_view, kKeys> kRecordKeys = {"v",
                                                                        "tool",
                                                                        "type",
                                                                        "summary",
                                                                        "aiTitle",
                                                                        "timestamp",
                                                                        "sessionId",
                                                                        "isSidechain",
                                                                        "cwd",
                                                                        "gitBranch",
                                                                        "uuid",
                                                                        "subtype",
                                                                        "compactMetadata",
                                                                        "error",
                                                                        "message",
                                                                        "isMeta",
                                                                        "isCompactSummary",
                                                                        "isApiErrorMessage",
                                                                        "apiErrorStatus",
                                                                        "requestId"};

    struct Record {
        explicit Record(Object object) : members(membersOf(object, kRecordKeys)) {}
        bool has(Key key) const { return members[key].has_value(); }
        std::string_view text(Key key) const { return textOf(members[key]); }
        bool flag(Key key) const { return backend::flag(members[key]); }
        std::optional<Object> object(Key key) const { return objectOf(members[key]); }
        std::array<std::optional<Element>, kKeys> members;
    };

    static void assignIf(std::optional<std::string>& to, bool usable, std::string_view text) {
        if (!usable)
            to.reset();
        else if (to)
            to->assign(text);
        else
            to.emplace(text);
    }

    // Appends an event with the current line's time, session, directory and branch, and hands over
    // a waiting title. The reference is good only until the next call, which may move the vector's
    // elements.
    GenericEvent& add(std::string type, std::string key, std::string summary, Json payload) {
        GenericEvent& event = m_out->events.emplace_back();
        event.tool = m_tool;
        event.taskId = m_session;
        event.type = std::move(type);
        event.occurredAt = m_at;
        event.summary = truncateUtf8(summary, 512);
        event.payload = std::move(payload);
        event.uniqueKey = "claude:" + key;
        event.cwd = m_cwd;
        event.gitBranch = m_branch;
        if (!m_pendingTitle.empty()) {
            event.title = m_pendingTitle;
            m_pendingTitle.clear();
        }
        // From here on a title goes out as a note of its own, see setTitle().
        m_sawEvent = true;
        return event;
    }

    // A note is given the id built from tool and session, where an event receives the two
    // separately.
    std::string taskId() const { return taskIdFor(*m_tool, m_session); }

    // A model call's usage for the open turn. A response is written as one
    // line per content block, each repeating its usage as it then stood: a
    // copy that follows in the same batch is folded into the pending event
    // (the maximum of each count, as the store would keep), saving a write
    // per copy.
    // The keys and model are compared as they stand, without copies: most
    // usage lines are such repeats.
    struct CallUsage {
        std::string_view model;
        std::string_view callKey; // with its "claude:call:" prefix
        std::int64_t inputTokens = 0;
        std::int64_t outputTokens = 0;
        std::int64_t cacheReadTokens = 0;
        std::int64_t cacheWriteTokens = 0;
        std::int64_t cacheWrite1hTokens = 0;
    };

    void addUsage(const CallUsage& usage) {
        constexpr std::string_view kUsagePrefix = "claude:usage:";
        std::vector<GenericEvent>& events = m_out->events;
        if (m_lastUsage < events.size() && m_pendingTitle.empty()) {
            GenericEvent& pending = events[m_lastUsage];
            const std::string_view uniqueKey = pending.uniqueKey;
            if (pending.callKey == usage.callKey && uniqueKey.starts_with(kUsagePrefix) &&
                uniqueKey.substr(kUsagePrefix.size()) == m_turn && pending.taskId == m_session &&
                pending.model == usage.model) {
                const auto raise = [](std::optional<std::int64_t>& to, std::int64_t from) {
                    to = std::max(to.value_or(0), from);
                };
                raise(pending.inputTokens, usage.inputTokens);
                raise(pending.outputTokens, usage.outputTokens);
                raise(pending.cacheReadTokens, usage.cacheReadTokens);
                raise(pending.cacheWriteTokens, usage.cacheWriteTokens);
                raise(pending.cacheWrite1hTokens, usage.cacheWrite1hTokens);
                // The counts change in place: copies are many, the members few.
                pending.payload["inputTokens"] = promptTokens(pending);
                pending.payload["outputTokens"] = *pending.outputTokens;
                return;
            }
        }
        GenericEvent& event = add("TOKEN_USAGE", "usage:" + m_turn, "Model turn", Json());
        m_lastUsage = events.size() - 1;
        event.model = std::string(usage.model);
        event.inputTokens = usage.inputTokens;
        event.outputTokens = usage.outputTokens;
        event.cacheReadTokens = usage.cacheReadTokens;
        event.cacheWriteTokens = usage.cacheWriteTokens;
        event.cacheWrite1hTokens = usage.cacheWrite1hTokens;
        event.callKey = std::string(usage.callKey);
        event.turnKey = event.uniqueKey;
        event.payload = usagePayload(event);
    }

    // Every prompt-side token: uncached input, cache reads and cache writes.
    static std::int64_t promptTokens(const GenericEvent& event) {
        // Requires all four counts to be set, which readAssistant() does. With 10 uncached, 200
        // read, 30 written and 5 written for an hour, the sum is 245.
        return *event.inputTokens + *event.cacheReadTokens + *event.cacheWriteTokens +
               *event.cacheWrite1hTokens;
    }

    static Json usagePayload(const GenericEvent& event) {
        return jsonObject("model", *event.model, "inputTokens", promptTokens(event), "outputTokens",
                          *event.outputTokens);
    }

    // The session is not in the saved state, so after restore() it is empty until a timestamped
    // line comes. A title read in that gap waits as well, and a later title replaces a waiting
    // one.
    void setTitle(std::string title) {
        // Before the task's first event the title rides on that event.
        if (!m_sawEvent || m_session.empty()) {
            m_pendingTitle = std::move(title);
            return;
        }
        m_out->notes.push_back(TaskNote{taskId(), m_at, std::move(title), std::nullopt});
    }

    // How the session's last turn stands; sub-agents do not decide it.
    void setOutcome(const char* outcome) {
        // An unchanged outcome adds no note, so a long run of tool calls does not repeat ABANDONED
        // on every line.
        if (m_sidechain || m_outcome == outcome)
            return;
        m_outcome = outcome;
        m_out->notes.push_back(TaskNote{taskId(), m_at, std::nullopt, std::string(outcome)});
    }

    void closeTurn() {
        if (m_turn.empty() || (m_runs == 0 && m_reads == 0))
            return;
        add("TOOL_USAGE", "tools:" + m_turn, "Used tools",
            jsonObject("runCommands", m_runs, "readFiles", m_reads));
        m_runs = m_reads = 0;
    }

    void readSystem(const Record& record) {
        const std::string_view subtype = record.text(kSubtype);
        if (subtype == "compact_boundary") {
            std::string summary = "Conversation compacted";
            if (const auto meta = record.object(kCompactMetadata)) {
                const std::string_view trigger = textOf(*meta, "trigger");
                const std::int64_t before = countOf(*meta, "preTokens");
                if (!trigger.empty() || before > 0)
                    summary += " (" + std::string(trigger.empty() ? "auto" : trigger) +
                               (before > 0 ? ", " + std::to_string(before) + " tokens" : "") + ")";
            }
            add("COMPACTION", m_uuid, summary, jsonObject("summary", summary));
        } else if (subtype == "api_error") {
            Json status = nullptr;
            std::string message;
            if (const auto error = record.object(kError)) {
                status = integerOf(memberOf(*error, "status"));
                message = textOf(*error, "message");
            }
            add("API_ERROR", m_uuid, "API error" + (message.empty() ? "" : ": " + message),
                jsonObject("status", status, "message", truncateUtf8(message, kErrorChars)));
        }
    }

    void readUser(const Record& record) {
        const auto message = record.object(kMessage);
        if (!message)
            return;
        const auto content = memberOf(*message, "content");
        if (hasBlock(content, "tool_result")) {
            forBlocks(content, "tool_result", [this](Object block) { readToolResult(block); });
            setOutcome("ABANDONED");
            return;
        }
        if (record.flag(kIsMeta) || record.flag(kIsCompactSummary))
            return;
        // Of a prompt only its first characters are kept: as many bytes as
        // they can take are read, unless those are blank (where the text
        // starts decides whether it was typed by a person).
        constexpr std::size_t kPromptBytes = 4 * kPromptChars;
        std::string text = contentText(content, kPromptBytes);
        if (const std::size_t start = text.find_first_not_of(" \n\t");
            text.size() >= kPromptBytes &&
            (start == std::string::npos || start + 64 > kPromptBytes))
            text = contentText(content);
        if (startsWith(text, "[Request interrupted")) {
            setOutcome("ABANDONED");
            return;
        }
        if (isInjected(text))
            return;
        // A person's prompt (in a sub-agent file: the parent agent's brief)
        // opens a turn.
        closeTurn();
        m_turn = m_session + ":" + m_uuid;
        if (m_sidechain)
            return;
        const std::string prompt = truncateUtf8(text, kPromptChars);
        if (!m_started) {
            m_started = true;
            const Millis at = m_at;
            m_at = m_firstAt;
            add("SESSION_START", "start:" + m_session, "Session started",
                jsonObject("initialQuery", prompt));
            m_at = at;
        }
        add("USER_PROMPT", m_uuid, firstLine(prompt), jsonObject("prompt", prompt));
        setOutcome("ABANDONED");
    }

    void readToolResult(Object block) {
        const std::string id(textOf(block, "tool_use_id"));
        Json tool = Json::object();
        if (const auto it = m_tools.find(id); it != m_tools.end()) {
            tool = std::move(*it);
            m_tools.erase(id);
        }
        const std::string name = tool.value("n", std::string());
        const std::string output =
            truncateUtf8(contentText(memberOf(block, "content"), kErrorBytes), kErrorChars);
        const bool failed = flag(block, "is_error");
        const std::string key = "result:" + (usableId(id) ? id : m_uuid);
        if (failed && isRejection(output)) {
            const std::string file = tool.value("f", std::string());
            add("DIFF_REJECTED", key, "Rejected " + (name.empty() ? "tool use" : name),
                jsonObject("note", trim(name + " " + file), "error", output));
        } else if (name == "Bash" && failed) {
            const std::string command = tool.value("c", std::string());
            if (isTestCommand(command)) {
                std::string test = failingTestOf(output);
                add("TEST_FAIL", key, "Tests failed: " + command,
                    jsonObject("test", test.empty() ? command : test, "error", output, "command",
                               command));
            } else {
                const auto code = exitCodeOf(output);
                add("COMMAND_FAILED", key, "Command failed: " + command,
                    jsonObject("command", command, "error", output, "exitCode",
                               code ? Json(*code) : Json(nullptr)));
            }
        } else if (isEditTool(name)) {
            const std::string file = tool.value("f", std::string());
            Json payload =
                jsonObject("file", file, "search", tool.value("s", std::string()), "note", "");
            if (failed)
                payload["error"] = output;
            add("EDIT", key, (failed ? "Edit failed: " : "Edited ") + file, std::move(payload));
        }
    }

    void readAssistant(const Record& record) {
        const auto message = record.object(kMessage);
        if (!message)
            return;
        // Most lines are a response's usage repeated: its members are found in one walk.
        enum { kModel, kId, kUsage, kContent, kStopReason };
        static constexpr std::array<std::string_view, 5> kMessageKeys = {"model", "id", "usage",
                                                                         "content", "stop_reason"};
        const auto members = membersOf(*message, kMessageKeys);
        const std::string_view model = textOf(members[kModel]);
        if (record.flag(kIsApiErrorMessage)) {
            const std::string text =
                truncateUtf8(contentText(members[kContent], kErrorBytes), kErrorChars);
            add("API_ERROR", m_uuid, "API error: " + firstLine(text),
                jsonObject("status", integerOf(record.members[kApiErrorStatus]), "message", text));
            setOutcome("ABANDONED");
            return;
        }
        if (model == "<synthetic>")
            return;
        const std::string_view messageId = textOf(members[kId]);
        if (m_turn.empty())
            m_turn = m_session + ":" + std::string(usableId(messageId) ? messageId : m_uuid);

        if (const auto usage = objectOf(members[kUsage])) {
            const std::string_view requestId = record.text(kRequestId);
            m_callKey.assign("claude:call:");
            if (usableId(messageId)) {
                m_callKey += messageId;
                m_callKey += ':';
                if (usableId(requestId))
                    m_callKey += requestId;
            } else {
                m_callKey += m_uuid;
            }
            enum { kInput, kOutput, kCacheRead, kCacheWrite, kCacheSplit };
            static constexpr std::array<std::string_view, 5> kUsageKeys = {
                "input_tokens", "output_tokens", "cache_read_input_tokens",
                "cache_creation_input_tokens", "cache_creation"};
            const auto counts = membersOf(*usage, kUsageKeys);
            const std::int64_t writes = countOf(counts[kCacheWrite]);
            std::int64_t writes1h = 0;
            if (const auto split = objectOf(counts[kCacheSplit]))
                writes1h = std::min(writes, countOf(*split, "ephemeral_1h_input_tokens"));
            // No character is shorter than a byte: a short name is kept whole.
            std::string longModel;
            if (model.size() > 256)
                longModel = truncateUtf8(model, 256);
            CallUsage call;
            call.model = model.empty()        ? std::string_view("unknown")
                         : model.size() > 256 ? std::string_view(longModel)
                                              : model;
            call.callKey = m_callKey;
            call.inputTokens = countOf(counts[kInput]);
            call.outputTokens = countOf(counts[kOutput]);
            call.cacheReadTokens = countOf(counts[kCacheRead]);
            call.cacheWriteTokens = writes - writes1h;
            call.cacheWrite1hTokens = writes1h;
            addUsage(call);
        }

        forBlocks(members[kContent], "tool_use", [this](Object block) { readToolUse(block); });
        const std::string_view stop = textOf(members[kStopReason]);
        if (stop == "end_turn") {
            closeTurn();
            setOutcome("COMPLETED");
        } else {
            setOutcome("ABANDONED");
        }
    }

    void readToolUse(Object block) {
        const std::string id(textOf(block, "id"));
        const std::string name(textOf(block, "name"));
        const std::optional<Object> args = objectOf(block, "input");
        if (name == "Bash")
            ++m_runs;
        else if (isReadTool(name))
            ++m_reads;
        if (name == "Task" || name == "Agent") {
            std::string agent(textOf(args, "subagent_type"));
            if (agent.empty())
                agent = textOf(args, "description");
            add("SUBAGENT", "subagent:" + (usableId(id) ? id : m_uuid),
                "Sub-agent: " + (agent.empty() ? name : agent),
                jsonObject("name", agent.empty() ? name : agent));
        }
        if (!usableId(id))
            return;
        if (m_tools.size() >= kMaxPendingTools)
            m_tools.erase(m_tools.begin()); // results that never came
        Json entry = jsonObject("n", name);
        if (name == "Bash")
            entry["c"] = truncateUtf8(textOf(args, "command"), 1024);
        std::string_view file = textOf(args, "file_path");
        if (file.empty())
            file = textOf(args, "notebook_path");
        if (!file.empty())
            entry["f"] = truncateUtf8(file, 1024);
        if (const std::string_view search = textOf(args, "old_string"); !search.empty())
            entry["s"] = truncateUtf8(firstLine(search), 200);
        m_tools[id] = std::move(entry);
    }

    const std::string m_fileSession;
    const ToolInfo* m_tool;
    const TrimLimits m_limits;
    simdjson::dom::parser m_parser;
    std::vector<char> m_padded;  // the line being parsed
    std::vector<char> m_trimmed; // the same, without the texts that are not read
    ReaderOutput* m_out = nullptr;
    std::size_t m_lastUsage = SIZE_MAX; // index in m_out->events of the latest usage event
    std::string m_callKey;              // of the line being read, kept for its buffer

    // Carried from line to line and pass to pass.
    std::string m_turn;
    // Commands run since the last closeTurn(); m_reads does the same for reads and searches.
    int m_runs = 0;
    int m_reads = 0;
    // Keeps SESSION_START to a single event per file, across passes.
    bool m_started = false;
    bool m_sawEvent = false;
    Millis m_firstAt = 0;
    // The outcome sent last, kept so that setOutcome() can tell a change from a repeat.
    std::string m_outcome;
    std::string m_pendingTitle;
    Json m_tools = Json::object(); // tool calls awaiting their results

    // Of the line being read.
    Millis m_at = 0;
    std::string m_session;
    std::string m_uuid;
    // Set for lines of a sub-agent, which add events but decide neither the outcome nor the
    // prompts of the session.
    bool m_sidechain = false;
    std::optional<std::string> m_cwd;
    std::optional<std::string> m_branch;
};

} // namespace

std::unique_ptr<LogReader> makeClaudeReader(const std::string& path, const TrimLimits& limits) {
    return std::make_unique<ClaudeReader>(path, limits);
}

} // namespace quorvane::backend
