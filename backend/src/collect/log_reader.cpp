/*
 * Chooses the reader for a tool's files and holds the JSON checks that readers share.
 * makeLogReader falls back to GenericReader, which tries the generic schema first and hook
 * payloads second. For a line of an agent's own log, readJsonRecord parses it, offers it to
 * takeGenericEvent and returns only what is left for the agent's reader.
 */
#include "collect/log_reader.h"

#include "collect/aider_reader.h"
#include "collect/claude_reader.h"
#include "collect/cline_reader.h"
#include "collect/continue_reader.h"
#include "collect/copilot_reader.h"
#include "collect/cursor_reader.h"
#include "collect/hook_payloads.h"
#include "collect/warp_reader.h"
#include "util/tools.h"

namespace quorvane::backend {

namespace {

// Carries nothing from line to line, so the base class's empty save and restore are enough.
class GenericReader final : public LogReader {
public:
    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        DecodedEvent decoded = decodeGenericEventLine(line);
        if (auto* refused = std::get_if<EventError>(&decoded)) {
            // Not ours: perhaps an agent's hook payload as its hook wrote it.
            try {
                const nlohmann::ordered_json record = parseJsonLimited(line);
                std::optional<LineError> error;
                // A claimed payload ends here with its own error or none; an unclaimed record
                // falls through to the reason the generic decoder gave.
                if (record.is_object() && takeHookPayload(record, line, out, error))
                    return error;
            } catch (const nlohmann::ordered_json::exception&) {
            }
            return LineError{refused->reason};
        }
        out.events.push_back(std::move(std::get<GenericEvent>(decoded)));
        return std::nullopt;
    }
};

} // namespace

bool takeGenericEvent(const nlohmann::ordered_json& record, ReaderOutput& out,
                      std::optional<LineError>& error) {
    // Only the presence of the three members is tested. A record that has them but holds bad
    // values is claimed and refused, not passed on to the agent's own reader.
    if (!record.is_object() || !record.contains("v") || !record.contains("tool") ||
        !record.contains("type"))
        return false;
    DecodedEvent decoded = decodeGenericEvent(record);
    if (auto* refused = std::get_if<EventError>(&decoded))
        error = LineError{refused->reason};
    else
        out.events.push_back(std::move(std::get<GenericEvent>(decoded)));
    return true;
}

// The view points into object's own string, so it must not outlive object or a change to that
// member. A value that is not an object finds nothing and reads as empty.
std::string_view textOf(const nlohmann::ordered_json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string()
               ? std::string_view(it->get_ref<const std::string&>())
               : std::string_view();
}

const nlohmann::ordered_json& memberOf(const nlohmann::ordered_json& object, const char* key) {
    // Being static, the null value can be returned by reference; a member that is found refers
    // into object and lives only as long as it.
    static const nlohmann::ordered_json kAbsent;
    if (!object.is_object())
        return kAbsent;
    const auto it = object.find(key);
    return it != object.end() ? *it : kAbsent;
}

bool usableId(std::string_view id) {
    if (id.empty() || id.size() > 512)
        return false;
    // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 would be negative
    // and fail the test for control characters.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::optional<nlohmann::ordered_json> readJsonRecord(std::string_view line, ReaderOutput& out,
                                                     std::optional<LineError>& error) {
    nlohmann::ordered_json record;
    try {
        record = parseJsonLimited(line);
    } catch (const nlohmann::ordered_json::exception& failure) {
        error = LineError{std::string("not valid JSON: ") + failure.what()};
        return std::nullopt;
    }
    if (!record.is_object()) {
        error = LineError{"expected a JSON object"};
        return std::nullopt;
    }
    // Generic events are taken out first, so an agent's reader does not meet them as records of
    // its own.
    if (takeGenericEvent(record, out, error))
        return std::nullopt;
    return record;
}

std::unique_ptr<LogReader> makeGenericReader() {
    return std::make_unique<GenericReader>();
}

std::unique_ptr<LogReader> makeLogReader(const ToolInfo& tool, std::string_view format,
                                         const std::string& path) {
    if (tool.key == "CLAUDE_CODE" && format == "jsonl")
        return makeClaudeReader(path);
    if (tool.key == "AIDER" && format == "plaintext")
        return makeAiderReader(path);
    if (tool.key == "CONTINUE" && format == "jsonl")
        return makeContinueReader(path);
    if (tool.key == "CLINE" && format == "jsonl")
        return makeClineReader(path);
    if (tool.key == "GITHUB_COPILOT" && format == "jsonl")
        return makeCopilotReader(path);
    if (tool.key == "CURSOR" && format == "jsonl")
        return makeCursorReader(path);
    // The Warp reader opens SQLite files, so the ending is checked too; other Warp files are read
    // as generic lines.
    if (tool.key == "WARP" && format == "jsonl" && path.ends_with(".sqlite"))
        return makeWarpReader(path);
    // Tools without a reader of their own still take the generic schema.
    return makeGenericReader();
}

} // namespace quorvane::backend
