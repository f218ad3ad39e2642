#include "collect/cursor_reader.h"

#include "collect/command_kinds.h"
#include "collect/document_reader.h"
#include "collect/foreign_store.h"
#include "util/text.h"
#include "util/tools.h"

#include <sys/stat.h>

#include <map>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTextChars = 16 * 1024;
constexpr std::size_t kErrorChars = 2000;
constexpr std::int64_t kRowsPerRead = 20000;

const ToolInfo& cursor() {
    static const ToolInfo& tool = *findTool("CURSOR");
    return tool;
}

bool isShellTool(std::string_view name) {
    return name == "run_terminal_cmd" || name == "run_terminal_command" || name == "Shell" ||
           name == "shell";
}

bool isEditTool(std::string_view name) {
    return name.starts_with("edit_file") || name == "search_replace" || name == "write" ||
           name == "delete_file" || name == "Edit" || name == "Write" || name == "apply_patch";
}

bool isReadTool(std::string_view name) {
    return name == "read_file" || name == "grep_search" || name == "codebase_search" ||
           name == "list_dir" || name == "file_search" || name == "Read" || name == "Grep" ||
           name == "Glob";
}

// The editor's store: composers (`composerData:<id>`) and their messages
// (`bubbleId:<composer>:<bubble>`) in `cursorDiskKV`. Rows Cursor rewrites
// get new row ids, so reading past the largest id seen reads what changed.
class CursorStateReader final : public DocumentReader {
public:
    void restore(const Json& state) override {
        if (state.is_object())
            m_lastRow = state.value("row", std::int64_t{0});
    }
    Json save() const override { return Json{{"row", m_lastRow}}; }
    bool holdsBack() const override { return m_retry; }

    void readWholeFile(const std::string& path, ReaderOutput& out,
                       std::vector<std::string>& errors) override {
        m_out = &out;
        m_retry = readForeignStore(path, errors, [&](ForeignStore& store) {
            if (!store.hasTable("cursorDiskKV"))
                return false; // an older editor without agent chats
            // Only chat keys, by range: the table also holds login tokens.
            Statement rows(store.handle(),
                           "SELECT rowid, key, CAST(value AS TEXT) FROM cursorDiskKV WHERE rowid > "
                           "?1 AND ((key >= 'composerData:' AND key < 'composerData;') OR (key >= "
                           "'bubbleId:' AND key < 'bubbleId;')) ORDER BY rowid LIMIT ?2");
            rows.bind(1, m_lastRow);
            rows.bind(2, kRowsPerRead);
            std::int64_t read = 0;
            while (rows.step()) {
                ++read;
                const std::int64_t row = rows.integer(0);
                m_lastRow = std::max(m_lastRow, row);
                const std::string key = rows.text(1);
                Json value;
                try {
                    value = parseJsonLimited(rows.optionalText(2).value_or(""));
                } catch (const Json::exception& failure) {
                    errors.push_back(key + ": not valid JSON: " + failure.what());
                    continue;
                }
                if (!value.is_object())
                    continue; // Cursor clears a row by writing null
                if (key.starts_with("composerData:")) {
                    if (auto error = readComposer(key.substr(13), value))
                        errors.push_back(key + ": " + *error);
                } else {
                    const auto colon = key.find(':', 9);
                    if (colon == std::string::npos)
                        continue;
                    if (auto error = readBubble(store, key.substr(9, colon - 9),
                                                key.substr(colon + 1), value))
                        errors.push_back(key + ": " + *error);
                }
            }
            // More than one read's worth: the rest next pass.
            return read >= kRowsPerRead;
        });
    }

private:
    GenericEvent& add(const std::string& composer, std::string type, Millis at,
                      const std::string& key, std::string summary, Json payload) {
        return addEvent(*m_out, cursor(), composer, std::move(type), at, summary,
                        std::move(payload), "cursor:" + composer + ":" + key);
    }

    std::optional<std::string> readComposer(const std::string& id, const Json& composer) {
        if (!usableId(id))
            return "the composer id is not usable";
        const auto created = countMember(composer, "createdAt");
        if (!created)
            return "createdAt: expected a time in milliseconds";
        const std::string name = truncateUtf8(textOf(composer, "name"), 500);
        GenericEvent& start = add(id, "SESSION_START", *created, "start", "Composer started",
                                  Json{{"initialQuery", ""}});
        if (!name.empty())
            start.title = truncateUtf8(firstLine(name), 120);
        if (const std::string_view branch = textOf(composer, "createdOnBranch"); !branch.empty())
            start.gitBranch = std::string(branch);
        const Millis updated = countMember(composer, "lastUpdatedAt").value_or(*created);
        const std::string_view status = textOf(composer, "status");
        if (status == "completed" || status == "error" || status == "aborted")
            m_out->notes.push_back(
                TaskNote{taskIdFor(cursor(), id), updated, std::nullopt,
                         std::string(status == "completed" ? "COMPLETED" : "ABANDONED")});
        return std::nullopt;
    }

    // The composer's model, from its own row (read once per composer and pass).
    std::string modelOf(ForeignStore& store, const std::string& composer) {
        const auto known = m_models.find(composer);
        if (known != m_models.end())
            return known->second;
        std::string model;
        Statement row(store.handle(),
                      "SELECT CAST(value AS TEXT) FROM cursorDiskKV WHERE key = ?1");
        row.bind(1, "composerData:" + composer);
        if (row.step()) {
            try {
                const Json value = parseJsonLimited(row.optionalText(0).value_or(""));
                model = std::string(textOf(memberOf(value, "modelConfig"), "modelName"));
            } catch (const Json::exception&) {
            }
        }
        return m_models[composer] = model;
    }

    std::optional<std::string> readBubble(ForeignStore& store, const std::string& composer,
                                          const std::string& bubble, const Json& value) {
        if (!usableId(composer) || !usableId(bubble))
            return "the composer or bubble id is not usable";
        const auto at = parseIso8601(textOf(value, "createdAt"));
        if (!at)
            return "createdAt: expected an ISO 8601 time";
        const auto type = countMember(value, "type");
        const std::string text = truncateUtf8(textOf(value, "text"), kTextChars);
        if (type == 1) {
            GenericEvent& event =
                add(composer, "USER_PROMPT", *at, bubble, firstLine(text), Json{{"prompt", text}});
            const Json& uris = memberOf(value, "workspaceUris");
            if (uris.is_array() && !uris.empty() && uris[0].is_string())
                event.cwd = filePathOf(uris[0].get<std::string>());
            return std::nullopt;
        }
        if (type != 2)
            return std::nullopt;

        const Json& tokens = memberOf(value, "tokenCount");
        const std::int64_t input = countMember(tokens, "inputTokens").value_or(0);
        const std::int64_t generated = countMember(tokens, "outputTokens").value_or(0);
        // Cursor often writes zeros: those are not counts, and make no call.
        if (input > 0 || generated > 0) {
            std::string model = modelOf(store, composer);
            if (model.empty() || model == "default")
                model = "unknown";
            GenericEvent& event =
                add(composer, "TOKEN_USAGE", *at, bubble + ".usage", "Model request",
                    Json{{"model", model}, {"inputTokens", input}, {"outputTokens", generated}});
            event.model = model;
            event.inputTokens = input;
            event.outputTokens = generated;
            event.callKey = event.uniqueKey;
        }

        const Json& tool = memberOf(value, "toolFormerData");
        const std::string_view name = textOf(tool, "name");
        if (name.empty())
            return std::nullopt;
        const Json arguments = objectFromText(memberOf(tool, "rawArgs")).empty()
                                   ? objectFromText(memberOf(tool, "params"))
                                   : objectFromText(memberOf(tool, "rawArgs"));
        const bool failed = textOf(tool, "status") == "error";
        const Json result = objectFromText(memberOf(tool, "result"));
        std::string output(textOf(result, "output"));
        if (output.empty())
            output = std::string(textOf(result, "error"));
        output = truncateUtf8(output, kErrorChars);
        if (isShellTool(name)) {
            const std::string command = truncateUtf8(textOf(arguments, "command"), 4096);
            add(composer, "TOOL_USAGE", *at, bubble + ".tool", "Ran " + firstLine(command),
                Json{{"runCommands", 1}, {"readFiles", 0}});
            const auto code = exitCodeOf(output);
            const std::string test = isTestCommand(command) ? failingTestOf(output) : "";
            if (!test.empty())
                add(composer, "TEST_FAIL", *at, bubble + ".failed",
                    "Tests failed: " + firstLine(command),
                    Json{{"test", test}, {"error", output}, {"command", command}});
            else if (failed || (code && *code != 0))
                add(composer, "COMMAND_FAILED", *at, bubble + ".failed",
                    "Command failed: " + firstLine(command),
                    Json{{"command", command},
                         {"error", output},
                         {"exitCode", code ? Json(*code) : Json(nullptr)}});
        } else if (isEditTool(name)) {
            std::string file(textOf(arguments, "target_file"));
            if (file.empty())
                file = std::string(textOf(arguments, "file_path"));
            Json payload = {
                {"file", truncateUtf8(file, 1024)}, {"search", ""}, {"note", std::string(name)}};
            if (failed)
                payload["error"] = output.empty() ? std::string("the edit failed") : output;
            add(composer, "EDIT", *at, bubble + ".tool",
                (failed ? "Edit failed: " : "Edited ") + file, std::move(payload));
        } else if (isReadTool(name)) {
            add(composer, "TOOL_USAGE", *at, bubble + ".tool", "Read files",
                Json{{"runCommands", 0}, {"readFiles", 1}});
        }
        return std::nullopt;
    }

    ReaderOutput* m_out = nullptr;
    std::int64_t m_lastRow = 0;
    std::map<std::string, std::string> m_models;
    bool m_retry = false;
};

// The agent CLI's transcripts: {role, message{content[]}} lines and a
// closing {"type":"turn_ended"}. They carry no times: a line is dated by
// the file's modification time when it is read.
class CursorTranscriptReader final : public LogReader {
public:
    explicit CursorTranscriptReader(const std::string& path) {
        const std::string name = baseName(path);
        m_session = name.substr(0, name.rfind('.'));
        struct stat info {};
        m_at = ::stat(path.c_str(), &info) == 0
                   ? info.st_mtim.tv_sec * 1000LL + info.st_mtim.tv_nsec / 1'000'000
                   : nowMillis();
    }

    void restore(const Json& state) override {
        if (state.is_object())
            m_line = state.value("line", std::int64_t{0});
    }
    Json save() const override { return Json{{"line", m_line}}; }

    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        ++m_line;
        std::optional<LineError> error;
        const auto record = readJsonRecord(line, out, error);
        if (!record)
            return error;
        if (!usableId(m_session))
            return LineError{"the file's name gives no usable session id"};
        m_out = &out;
        const std::string key = std::to_string(m_line);
        if (textOf(*record, "type") == "turn_ended") {
            out.notes.push_back(TaskNote{taskIdFor(cursor(), m_session), m_at, std::nullopt,
                                         std::string("COMPLETED")});
            return std::nullopt;
        }
        const std::string_view role = textOf(*record, "role");
        if (role != "user" && role != "assistant")
            return std::nullopt;
        std::size_t block = 0;
        for (const Json& part : memberOf(memberOf(*record, "message"), "content")) {
            const std::string partKey = key + "." + std::to_string(block++);
            const std::string_view type = textOf(part, "type");
            if (role == "user" && type == "text") {
                const std::string text = truncateUtf8(textOf(part, "text"), kTextChars);
                add("USER_PROMPT", partKey, firstLine(text), Json{{"prompt", text}});
                out.notes.push_back(TaskNote{taskIdFor(cursor(), m_session), m_at, std::nullopt,
                                             std::string("ABANDONED")});
            } else if (type == "tool_use") {
                const std::string_view name = textOf(part, "name");
                const Json& input = memberOf(part, "input");
                if (isShellTool(name)) {
                    const std::string command = truncateUtf8(textOf(input, "command"), 4096);
                    add("TOOL_USAGE", partKey, "Ran " + firstLine(command),
                        Json{{"runCommands", 1}, {"readFiles", 0}});
                } else if (isEditTool(name)) {
                    std::string file(textOf(input, "path"));
                    if (file.empty())
                        file = std::string(textOf(input, "file_path"));
                    add("EDIT", partKey, "Edited " + file,
                        Json{{"file", truncateUtf8(file, 1024)},
                             {"search", ""},
                             {"note", std::string(name)}});
                } else if (isReadTool(name)) {
                    add("TOOL_USAGE", partKey, "Read files",
                        Json{{"runCommands", 0}, {"readFiles", 1}});
                }
            }
        }
        return std::nullopt;
    }

private:
    void add(std::string type, const std::string& key, std::string summary, Json payload) {
        addEvent(*m_out, cursor(), m_session, std::move(type), m_at, summary, std::move(payload),
                 "cursor:cli:" + m_session + ":" + key);
    }

    std::string m_session;
    Millis m_at = 0;
    std::int64_t m_line = 0;
    ReaderOutput* m_out = nullptr;
};

} // namespace

std::unique_ptr<LogReader> makeCursorReader(const std::string& path) {
    if (path.ends_with(".vscdb"))
        return std::make_unique<CursorStateReader>();
    if (path.find("/agent-transcripts/") != std::string::npos)
        return std::make_unique<CursorTranscriptReader>(path);
    return makeGenericReader();
}

} // namespace quorvane::backend
