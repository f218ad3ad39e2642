#include "collect/continue_reader.h"

#include "collect/command_kinds.h"
#include "collect/document_reader.h"
#include "util/text.h"
#include "util/tools.h"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <filesystem>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// Continue logs a model call's token count just before the call's chat
// record: a chat record this soon after a record claims it.
constexpr Millis kChatLead = 5 * kSecond;
// Time for a record to reach its file after the instant it carries.
constexpr Millis kWriteDelay = 2 * kSecond;
// How long a half-written last line of the chat file may hold records back.
constexpr Millis kPartialLineWait = kMinute;
// A record this far ahead of the clock is not held: nothing settles it sooner.
constexpr Millis kFutureLimit = 10 * kMinute;
// Further than this after its session's latest chat record, a record belongs
// to no session (token counts of autocompletion, an edit much later).
constexpr Millis kSessionReach = 30 * kMinute;
constexpr std::size_t kMaxHeld = 1000;
// A record is parsed as a whole into memory several times its size: dev-data
// records (a prompt and its answer) stay far below this, so a larger one is
// refused rather than parsed.
constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxChatLine = kMaxRecordBytes;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kErrorChars = 2000;
constexpr std::size_t kPromptChars = 16 * 1024;

// A count member: absent or null is 0; anything but a whole number from 0 is refused.
std::optional<std::int64_t> countOf(const Json& record, const char* key,
                                    std::optional<LineError>& error) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return 0;
    // nlohmann keeps whole numbers from 0 as unsigned.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 1'000'000'000'000ULL)
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    error = LineError{std::string(key) + ": expected a whole number from 0, got " +
                      truncateUtf8(it->dump(-1, ' ', false, Json::error_handler_t::replace), 40)};
    return std::nullopt;
}

// A yes/no member; absent or null gives `fallback`.
std::optional<bool> flagOf(const Json& record, const char* key, bool fallback,
                           std::optional<LineError>& error) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return fallback;
    if (it->is_boolean())
        return it->get<bool>();
    error = LineError{std::string(key) + ": expected true or false"};
    return std::nullopt;
}

// What the person typed: chat records carry the prompt as sent, the newest
// user message in `<user>` tags behind the earlier turns.
std::string userText(std::string_view prompt) {
    const auto open = prompt.rfind("<user>");
    if (open != std::string_view::npos) {
        std::string_view inner = prompt.substr(open + 6);
        inner = inner.substr(0, inner.find("</user>"));
        prompt = inner;
    }
    return truncateUtf8(trim(prompt), kPromptChars);
}

// The text of a tool call's output items.
std::string outputText(const Json& record) {
    std::string text;
    const auto output = record.find("output");
    if (output == record.end() || !output->is_array())
        return text;
    for (const Json& item : *output) {
        const std::string_view content = item.is_object() ? textOf(item, "content") : "";
        if (content.empty())
            continue;
        if (!text.empty())
            text += '\n';
        text += content;
        if (text.size() > 4 * kErrorChars)
            break;
    }
    return truncateUtf8(text, kErrorChars);
}

// A tool call's arguments: `functionParams`, else the JSON text of `toolCallArgs`.
Json argumentsOf(const Json& record) {
    if (const auto params = record.find("functionParams");
        params != record.end() && params->is_object())
        return *params;
    try {
        Json parsed = parseJsonLimited(textOf(record, "toolCallArgs"));
        if (parsed.is_object())
            return parsed;
    } catch (const Json::exception&) {
    }
    return Json::object();
}

bool isReadTool(std::string_view name) {
    return name == "read_file" || name == "read_currently_open_file" || name == "ls" ||
           name == "grep_search" || name == "file_glob_search" || name == "view_subdirectory";
}

// Reads the chat records beside the file as far as a given instant: the
// session of the latest one so far. What it has read it keeps as state.
class ChatCursor {
public:
    enum class Reach {
        Beyond,     // the file holds a chat record at or after the instant: next()
        End,        // every chat record written so far is before it
        PartialEnd, // the same, but a last line is still being written
    };

    explicit ChatCursor(std::string path) : m_path(std::move(path)) {}
    ~ChatCursor() {
        if (m_file)
            std::fclose(m_file);
    }
    ChatCursor(const ChatCursor&) = delete;
    ChatCursor& operator=(const ChatCursor&) = delete;

    void restore(const Json& state) {
        m_device = state.value("dev", std::uint64_t{0});
        m_inode = state.value("ino", std::uint64_t{0});
        m_offset = std::max<std::int64_t>(0, state.value("offset", std::int64_t{0}));
        m_session = state.value("session", std::string());
        m_at = state.value("at", Millis{0});
    }

    Json save() const {
        return Json{{"dev", m_device},
                    {"ino", m_inode},
                    {"offset", m_offset},
                    {"session", m_session},
                    {"at", m_at}};
    }

    // Takes in every chat record before `instant`.
    Reach advanceTo(Millis instant) {
        if (!m_opened)
            open();
        if (!m_file)
            return Reach::End;
        while (true) {
            if (!m_next) {
                std::string line;
                std::int64_t end = 0;
                // What is written later this pass waits for the next one.
                if (m_ended || !nextLine(line, end)) {
                    m_ended = true;
                    return m_partial ? Reach::PartialEnd : Reach::End;
                }
                m_next = Next{chatOf(line), end};
            }
            if (m_next->chat && m_next->chat->first >= instant)
                return Reach::Beyond;
            if (m_next->chat) {
                m_at = m_next->chat->first;
                m_session = std::move(m_next->chat->second);
            }
            m_offset = m_next->end;
            m_next.reset();
        }
    }

    // The latest chat record taken in (no session: none yet).
    const std::string& session() const { return m_session; }
    Millis at() const { return m_at; }
    // After Beyond: the first chat record not taken in, its time and session.
    const std::pair<Millis, std::string>* next() const {
        return m_next && m_next->chat ? &*m_next->chat : nullptr;
    }

private:
    struct Next {
        std::optional<std::pair<Millis, std::string>> chat;
        std::int64_t end = 0;
    };

    // Lines that are not chat records are passed over; the file's own
    // reader reports them.
    static std::optional<std::pair<Millis, std::string>> chatOf(std::string_view line) {
        try {
            const Json record = parseJsonLimited(line);
            if (!record.is_object() || textOf(record, "eventName") != "chatInteraction")
                return std::nullopt;
            const auto at = parseIso8601(textOf(record, "timestamp"));
            const std::string_view session = textOf(record, "sessionId");
            if (!at || !usableId(session))
                return std::nullopt;
            return std::make_pair(*at, std::string(session));
        } catch (const Json::exception&) {
            return std::nullopt;
        }
    }

    void open() {
        m_opened = true;
        m_file = std::fopen(m_path.c_str(), "rbe");
        struct stat info {};
        if (!m_file || ::fstat(fileno(m_file), &info) != 0) {
            if (m_file)
                std::fclose(m_file);
            m_file = nullptr;
            return; // no chat records (yet): what was taken in before still holds
        }
        // Another file in its place, or the same one cut short: from its start.
        if (static_cast<std::uint64_t>(info.st_dev) != m_device ||
            static_cast<std::uint64_t>(info.st_ino) != m_inode || info.st_size < m_offset) {
            m_device = static_cast<std::uint64_t>(info.st_dev);
            m_inode = static_cast<std::uint64_t>(info.st_ino);
            m_offset = 0;
            m_session.clear();
            m_at = 0;
        }
        m_bufferAt = m_offset;
    }

    // The complete line at m_offset and where the next one begins; false at
    // the end of what is written (m_partial: a line is still unfinished).
    // A line longer than the limit is passed over as an empty one.
    bool nextLine(std::string& line, std::int64_t& end) {
        bool skipping = false;
        std::size_t searchFrom = static_cast<std::size_t>(m_offset - m_bufferAt);
        while (true) {
            const std::size_t newline = m_buffer.find('\n', searchFrom);
            if (newline != std::string::npos) {
                end = m_bufferAt + static_cast<std::int64_t>(newline) + 1;
                if (skipping)
                    line.clear();
                else
                    line.assign(m_buffer, static_cast<std::size_t>(m_offset - m_bufferAt),
                                newline - static_cast<std::size_t>(m_offset - m_bufferAt));
                return true;
            }
            if (!skipping) {
                // Keep only the unfinished line.
                m_buffer.erase(0, static_cast<std::size_t>(m_offset - m_bufferAt));
                m_bufferAt = m_offset;
                if (m_buffer.size() > kMaxChatLine)
                    skipping = true;
            }
            if (skipping) {
                m_bufferAt += static_cast<std::int64_t>(m_buffer.size());
                m_buffer.clear();
            }
            searchFrom = m_buffer.size();
            const std::size_t old = m_buffer.size();
            m_buffer.resize(old + kChunk);
            std::size_t got = 0;
            if (::fseeko(m_file, m_bufferAt + static_cast<std::int64_t>(old), SEEK_SET) == 0)
                got = std::fread(m_buffer.data() + old, 1, kChunk, m_file);
            m_buffer.resize(old + got);
            if (got == 0) {
                m_partial = skipping || !m_buffer.empty();
                if (skipping) {
                    // Start over at the long line next time.
                    m_buffer.clear();
                    m_bufferAt = m_offset;
                }
                return false;
            }
        }
    }

    const std::string m_path;
    // Kept from pass to pass.
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::int64_t m_offset = 0; // after the last record taken in
    std::string m_session;
    Millis m_at = 0;
    // Of this pass.
    bool m_opened = false;
    std::FILE* m_file = nullptr;
    std::string m_buffer; // file bytes from m_bufferAt
    std::int64_t m_bufferAt = 0;
    bool m_partial = false;
    bool m_ended = false;
    std::optional<Next> m_next; // read, not yet taken in
};

Json heldToJson(const GenericEvent& event) {
    Json held = {{"type", event.type},
                 {"at", event.occurredAt},
                 {"summary", event.summary},
                 {"payload", event.payload},
                 {"key", event.uniqueKey}};
    if (event.model)
        held["model"] = *event.model;
    if (event.inputTokens)
        held["in"] = *event.inputTokens;
    if (event.outputTokens)
        held["out"] = *event.outputTokens;
    return held;
}

GenericEvent heldFromJson(const Json& held, const ToolInfo* tool) {
    GenericEvent event;
    event.tool = tool;
    event.type = held.at("type").get<std::string>();
    event.occurredAt = held.at("at").get<Millis>();
    event.summary = held.at("summary").get<std::string>();
    event.payload = held.at("payload");
    event.uniqueKey = held.at("key").get<std::string>();
    if (held.contains("model"))
        event.model = held.at("model").get<std::string>();
    if (held.contains("in"))
        event.inputTokens = held.at("in").get<std::int64_t>();
    if (held.contains("out"))
        event.outputTokens = held.at("out").get<std::int64_t>();
    return event;
}

class ContinueReader final : public LogReader {
public:
    ContinueReader(const std::string& path, std::function<Millis()> clock)
        : m_chats((std::filesystem::path(path).parent_path() / "chatInteraction.jsonl").string()),
          m_clock(std::move(clock)), m_tool(findTool("CONTINUE")) {}

    void restore(const Json& state) override {
        if (!state.is_object())
            return;
        try {
            if (const auto chats = state.find("chats"); chats != state.end() && chats->is_object())
                m_chats.restore(*chats);
            m_lastSession = state.value("session", std::string());
            if (const auto held = state.find("held"); held != state.end() && held->is_array()) {
                for (const Json& item : *held)
                    m_held.push_back(heldFromJson(item, m_tool));
            }
        } catch (const Json::exception&) {
            // Not what save() wrote: start afresh (keys keep a re-read harmless).
            m_chats.restore(Json::object());
            m_lastSession.clear();
            m_held.clear();
        }
    }

    Json save() const override {
        Json held = Json::array();
        for (const GenericEvent& event : m_held)
            held.push_back(heldToJson(event));
        return Json{{"chats", m_chats.save()}, {"session", m_lastSession}, {"held", held}};
    }

    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        if (line.size() > kMaxRecordBytes)
            return LineError{"record larger than " + std::to_string(kMaxRecordBytes) + " bytes"};
        std::optional<LineError> refused;
        const std::optional<Json> read = readJsonRecord(line, out, refused);
        if (!read)
            return refused;
        const Json& record = *read;
        const std::string_view name = textOf(record, "eventName");
        if (name.empty())
            return LineError{"eventName: missing"};
        const auto at = parseIso8601(textOf(record, "timestamp"));
        if (!at)
            return LineError{"timestamp: missing or not an ISO 8601 time"};
        m_at = *at;
        m_key = "continue:" + sha256Hex(line).substr(0, 32);

        std::optional<LineError> error;
        if (name == "chatInteraction")
            readChat(record, out, error);
        else if (name == "tokensGenerated")
            readTokens(record, error);
        else if (name == "toolUsage")
            readTool(record, error);
        else if (name == "editOutcome")
            readEdit(record, error);
        // Autocompletion and other telemetry records carry nothing we show.
        release(out);
        return error;
    }

    void finish(ReaderOutput& out) override { release(out); }
    bool holdsBack() const override { return !m_held.empty(); }

private:
    GenericEvent draft(std::string type, std::string keySuffix, std::string summary,
                       Json payload) const {
        GenericEvent event;
        event.tool = m_tool;
        event.type = std::move(type);
        event.occurredAt = m_at;
        event.summary = truncateUtf8(summary, 512);
        event.payload = std::move(payload);
        event.uniqueKey = m_key + keySuffix;
        return event;
    }

    void readChat(const Json& record, ReaderOutput& out, std::optional<LineError>& error) {
        const std::string_view session = textOf(record, "sessionId");
        if (!usableId(session)) {
            error = LineError{"sessionId: missing or not a usable id"};
            return;
        }
        const std::string prompt = userText(textOf(record, "prompt"));
        std::string_view model = textOf(record, "modelName");
        if (model.empty())
            model = textOf(record, "modelTitle");
        if (session != m_lastSession) {
            m_lastSession = session;
            GenericEvent& start = out.events.emplace_back(
                draft("SESSION_START", "", "Session started", Json{{"initialQuery", prompt}}));
            start.uniqueKey = "continue:start:" + m_lastSession;
            start.taskId = m_lastSession;
        }
        const std::string summary = firstLine(prompt);
        GenericEvent& event = out.events.emplace_back(
            draft("USER_PROMPT", "", summary.empty() ? "Chat" : summary,
                  Json{{"prompt", prompt}, {"model", truncateUtf8(model, 256)}}));
        event.taskId = m_lastSession;
    }

    void readTokens(const Json& record, std::optional<LineError>& error) {
        const auto input = countOf(record, "promptTokens", error);
        const auto output = countOf(record, "generatedTokens", error);
        if (error)
            return;
        const std::string_view name = textOf(record, "model");
        const std::string model = name.empty() ? "unknown" : truncateUtf8(name, 256);
        GenericEvent event =
            draft("TOKEN_USAGE", "", "Model call",
                  Json{{"model", model}, {"inputTokens", *input}, {"outputTokens", *output}});
        event.model = model;
        event.inputTokens = *input;
        event.outputTokens = *output;
        hold(std::move(event));
    }

    void readTool(const Json& record, std::optional<LineError>& error) {
        const auto accepted = flagOf(record, "accepted", true, error);
        const auto succeeded = flagOf(record, "succeeded", true, error);
        if (error)
            return;
        const std::string name = truncateUtf8(textOf(record, "functionName"), 128);
        const std::string label = name.empty() ? std::string("a tool") : name;
        const Json args = argumentsOf(record);
        const bool runs = name == "run_terminal_command";
        // A call the person refused ran nothing.
        hold(draft("TOOL_USAGE", "", "Used " + label,
                   Json{{"runCommands", runs && *accepted ? 1 : 0},
                        {"readFiles", isReadTool(name) && *accepted ? 1 : 0}}));
        if (*accepted && *succeeded)
            return;
        const std::string output = outputText(record);
        if (!*accepted) {
            std::string_view file = textOf(args, "filepath");
            hold(draft("DIFF_REJECTED", ":failed", "Rejected " + label,
                       Json{{"note", trim(name + " " + filePathOf(file))}, {"error", output}}));
            return;
        }
        if (runs) {
            const std::string command = truncateUtf8(textOf(args, "command"), 1024);
            if (isTestCommand(command)) {
                const std::string test = failingTestOf(output);
                hold(draft("TEST_FAIL", ":failed", "Tests failed: " + command,
                           Json{{"test", test.empty() ? command : test},
                                {"error", output},
                                {"command", command}}));
                return;
            }
            const auto code = exitCodeOf(output);
            hold(draft("COMMAND_FAILED", ":failed", "Command failed: " + command,
                       Json{{"command", command},
                            {"error", output},
                            {"exitCode", code ? Json(*code) : Json(nullptr)}}));
            return;
        }
        // Another tool that failed: its call stands for the command.
        const std::string call = truncateUtf8(
            name + " " + args.dump(-1, ' ', false, Json::error_handler_t::replace), 1024);
        hold(draft("COMMAND_FAILED", ":failed", "Tool failed: " + label,
                   Json{{"command", call}, {"error", output}, {"exitCode", nullptr}}));
    }

    void readEdit(const Json& record, std::optional<LineError>& error) {
        const auto accepted = flagOf(record, "accepted", true, error);
        if (error)
            return;
        const std::string file = filePathOf(textOf(record, "filepath"));
        const std::string note = truncateUtf8(firstLine(textOf(record, "prompt")), 200);
        if (*accepted)
            hold(draft("EDIT", "", "Edited " + file,
                       Json{{"file", file}, {"search", ""}, {"note", note}}));
        else
            hold(draft("DIFF_REJECTED", "", "Rejected an edit to " + file,
                       Json{{"note", note.empty() ? file : note},
                            {"error", "edit rejected"},
                            {"file", file}}));
    }

    void hold(GenericEvent event) { m_held.push_back(std::move(event)); }

    // Gives out the held records whose session is settled. A record joins
    // the chat record that follows it within kChatLead (the record of the
    // same model call), else the latest one before it. It is settled once
    // the chat file holds a record at or after its time, or when enough time
    // has passed for such a record to have reached the file.
    void release(ReaderOutput& out) {
        const Millis now = m_clock();
        while (!m_held.empty()) {
            GenericEvent& event = m_held.front();
            const Millis at = event.occurredAt;
            const ChatCursor::Reach reach = m_chats.advanceTo(at);
            const Millis settledAt =
                at + kChatLead +
                (reach == ChatCursor::Reach::PartialEnd ? kPartialLineWait : kWriteDelay);
            if (reach != ChatCursor::Reach::Beyond && now < settledAt && at <= now + kFutureLimit &&
                m_held.size() <= kMaxHeld)
                return;
            const auto* next = m_chats.next();
            const bool ownCall = next && next->first - at <= kChatLead;
            const std::string& session = ownCall ? next->second : m_chats.session();
            const Millis chatAt = ownCall ? next->first : m_chats.at();
            if (!session.empty() && at - chatAt <= kSessionReach) {
                event.taskId = session;
            } else {
                const std::string day = formatIso8601(at).substr(0, 10);
                event.taskId = "outside-chat-" + day;
                event.title = "Continue outside chat sessions, " + day;
            }
            out.events.push_back(std::move(event));
            m_held.pop_front();
        }
    }

    ChatCursor m_chats;
    const std::function<Millis()> m_clock;
    const ToolInfo* m_tool;

    // Carried from pass to pass.
    std::string m_lastSession; // of the latest chat record in this file
    std::deque<GenericEvent> m_held;

    // Of the line being read.
    Millis m_at = 0;
    std::string m_key;
};

} // namespace

std::unique_ptr<LogReader> makeContinueReader(const std::string& path,
                                              std::function<Millis()> clock) {
    return std::make_unique<ContinueReader>(path, std::move(clock));
}

} // namespace quorvane::backend
