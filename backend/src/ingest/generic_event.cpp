/*
 * Turns one event, given as JSON text or as an already parsed value, into a GenericEvent or an
 * EventError that carries a readable reason. Text goes through a byte limit, a nesting scan and
 * the parser before it joins the path for parsed values. There small readers fetch one field at a
 * time and throw Refused at the first broken rule, so an error names a single problem. The throw
 * is turned into an EventError at the public boundary. Nothing is kept between calls.
 */
#include "ingest/generic_event.h"

#include "util/text.h"
#include "util/tools.h"

#include <algorithm>
#include <cmath>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kMaxTokens = 1'000'000'000'000; // far above any real call
constexpr std::size_t kMaxIdBytes = 512;

// Carries a refusal up out of the nested field readers. It does not derive from std::exception, so
// a handler for that type would miss it.
struct Refused {
    std::string reason;
};

const char* kindName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "object";
    case Json::value_t::array:
        return "array";
    case Json::value_t::string:
        return "string";
    case Json::value_t::boolean:
        return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer";
    case Json::value_t::number_float:
        return "real";
    default:
        return "other";
    }
}

[[noreturn]] void refuse(std::string reason) {
    throw Refused{std::move(reason)};
}

[[noreturn]] void wrongKind(const char* key, const char* expected, const Json& value) {
    refuse(std::string(key) + ": expected " + expected + ", got " + kindName(value));
}

// An explicit null counts as absent, so a required field set to null is reported as missing. The
// pointer refers into the object and holds only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The limit counts bytes, not characters: "é" uses two. An optional field may be present but
// empty, whereas a required one either yields a non-empty string or throws.
std::optional<std::string> text(const Json& object, const char* key, std::size_t maxBytes,
                                bool required = false) {
    const Json* value = member(object, key);
    if (!value) {
        if (required)
            refuse(std::string(key) + ": missing");
        return std::nullopt;
    }
    if (!value->is_string())
        wrongKind(key, "string", *value);
    const auto& s = value->get_ref<const std::string&>();
    if (s.size() > maxBytes)
        refuse(std::string(key) + ": longer than " + std::to_string(maxBytes) + " bytes");
    if (required && s.empty())
        refuse(std::string(key) + ": empty");
    if (!isValidUtf8(s))
        refuse(std::string(key) + ": not valid UTF-8");
    return s;
}

// A number written as 5.0 is stored as a real and refused, even though its value is whole.
std::optional<std::int64_t> count(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number_integer())
        wrongKind(key, "integer", *value);
    // Unsigned values are compared as unsigned first, because 18446744073709551615 read as int64
    // would turn into -1 and be judged by the wrong number.
    if (value->is_number_unsigned()
            ? value->get<std::uint64_t>() > kMaxTokens
            : (value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > kMaxTokens))
        refuse(std::string(key) + ": out of range");
    return value->get<std::int64_t>();
}

// TOKEN_USAGE passes; Token, 2ND and _X do not, since the first character must be a capital
// letter.
bool isEventType(std::string_view type) {
    if (type.empty() || type.size() > 64 || type[0] < 'A' || type[0] > 'Z')
        return false;
    for (char c : type) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

bool hasControlCharacters(std::string_view s) {
    // Bytes are read as unsigned: where char is signed, the bytes of "é" would be negative and
    // pass for control characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

GenericEvent decode(const Json& value) {
    if (!value.is_object())
        refuse(std::string("event: expected object, got ") + kindName(value));
    GenericEvent event;

    // A missing or null v is accepted; 1.0 is refused because it is not stored as an integer.
    if (const Json* v = member(value, "v");
        v && !(v->is_number_integer() && v->get<std::int64_t>() == 1))
        refuse("v: unsupported schema version (expected 1)");

    // Dereferencing needs no check here, as a required text() throws rather than return nullopt.
    const std::string tool = *text(value, "tool", 64, true);
    event.tool = findTool(tool);
    if (!event.tool)
        refuse("tool: unknown tool '" + tool + "'");

    // Must be set before the taskId step, since isHeartbeat() can go only by what the event holds
    // by then.
    event.type = *text(value, "type", 64, true);
    if (!isEventType(event.type))
        refuse("type: '" + event.type + "' is not an event type (A-Z, 0-9, _)");

    // A heartbeat names the agent only; every other event belongs to a task.
    if (auto taskId = text(value, "taskId", kMaxIdBytes, !event.isHeartbeat())) {
        if (hasControlCharacters(*taskId))
            refuse("taskId: contains control characters");
        event.taskId = *taskId;
    }

    const std::string occurredAt = *text(value, "occurredAt", 64, true);
    const auto instant = parseIso8601(occurredAt);
    if (!instant)
        refuse("occurredAt: '" + occurredAt + "' is not an ISO 8601 time with a zone");
    event.occurredAt = *instant;

    event.summary = text(value, "summary", kMaxTextBytes).value_or(std::string());
    if (const Json* payload = member(value, "payload")) {
        if (!payload->is_object())
            wrongKind("payload", "object", *payload);
        // Measured in compact form, so the sender's whitespace does not count. The replace handler
        // keeps dump() from throwing on invalid UTF-8, which the handler for Refused would not
        // catch.
        if (payload->dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxPayloadBytes)
            refuse("payload: larger than " + std::to_string(kMaxPayloadBytes) + " bytes");
        event.payload = *payload;
    }
    event.title = text(value, "title", 4096);
    if (event.title && trim(*event.title).empty())
        event.title.reset(); // a blank title is no title

    // The match is exact: an absent status passes, but "" and "active" are refused.
    if ((event.status = text(value, "status", 32)) && *event.status != "ACTIVE" &&
        *event.status != "COMPLETED" && *event.status != "ABANDONED")
        refuse("status: expected ACTIVE, COMPLETED or ABANDONED");
    event.model = text(value, "model", 256);
    // Dropped before the TOKEN_USAGE step, which would otherwise copy a blank model into the
    // payload.
    if (event.model && trim(*event.model).empty())
        event.model.reset();
    event.inputTokens = count(value, "inputTokens");
    event.outputTokens = count(value, "outputTokens");
    event.cacheReadTokens = count(value, "cacheReadTokens");
    event.cacheWriteTokens = count(value, "cacheWriteTokens");
    if (const Json* cost = member(value, "costUsd")) {
        if (!cost->is_number())
            wrongKind("costUsd", "number", *cost);
        const double usd = cost->get<double>();
        // NaN needs its own test because both comparisons are false for it. Whole numbers such as
        // 3 are accepted as well.
        if (!std::isfinite(usd) || usd < 0 || usd > 1e9)
            refuse("costUsd: must be a non-negative number");
        event.costUsd = usd;
    }
    if (const Json* retry = member(value, "retry")) {
        if (!retry->is_boolean())
            wrongKind("retry", "boolean", *retry);
        event.retry = retry->get<bool>();
    }
    event.cwd = text(value, "cwd", 4096);
    if (event.cwd &&
        (event.cwd->empty() || (*event.cwd)[0] != '/' || hasControlCharacters(*event.cwd)))
        refuse("cwd: expected an absolute path");
    event.gitBranch = text(value, "gitBranch", 256);

    // The timeline shows a turn's usage from its payload.
    if (event.type == "TOKEN_USAGE") {
        // A key the sender already put in the payload wins: with inputTokens 5 there and 9 at the
        // top level, the payload keeps 5.
        if (event.model && !event.payload.contains("model"))
            event.payload["model"] = *event.model;
        if (event.inputTokens && !event.payload.contains("inputTokens"))
            event.payload["inputTokens"] = *event.inputTokens;
        if (event.outputTokens && !event.payload.contains("outputTokens"))
            event.payload["outputTokens"] = *event.outputTokens;
    }
    return event;
}

} // namespace

DecodedEvent decodeGenericEvent(const Json& value) {
    try {
        GenericEvent event = decode(value);
        const std::string compact = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (compact.size() > kMaxEventBytes)
            return EventError{"event: larger than " + std::to_string(kMaxEventBytes) + " bytes"};
        // Hashes the value as received, not the decoded event. Resending the same JSON with other
        // spacing gives the same key, but reordering its members gives a different one, because
        // ordered_json keeps their order.
        event.uniqueKey = "generic:" + sha256Hex(compact);
        return event;
    } catch (const Refused& refused) {
        return EventError{refused.reason};
    }
}

// Counts brackets outside strings without checking that they match; that is left to the parser.
// For [{"a":"]"}] the depth goes 1, 2, skips the quoted bracket, then falls to 0, so the result is
// 2. A bare scalar gives 0.
int jsonNestingDepth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Excess depth is raised as a parse_error, so callers handle it like malformed text. A depth equal
// to maxDepth still passes.
Json parseJsonLimited(std::string_view text, int maxDepth) {
    // A linear pre-scan: nlohmann's callback parser rescans the parent
    // container after every element, which is quadratic on large arrays.
    if (jsonNestingDepth(text) > maxDepth)
        throw Json::parse_error::create(
            101, 0, "nested deeper than " + std::to_string(maxDepth) + " levels", nullptr);
    return Json::parse(text);
}

DecodedEvent decodeGenericEventLine(std::string_view line) {
    // Checked on the raw bytes, whitespace included, so an oversized line is turned away before
    // any scanning or parsing.
    if (line.size() > kMaxEventBytes)
        return EventError{"event: larger than " + std::to_string(kMaxEventBytes) + " bytes"};
    Json value;
    try {
        value = parseJsonLimited(line);
    } catch (const Json::exception& error) {
        return EventError{std::string("not valid JSON: ") + error.what()};
    }
    // Kept outside the try, so that a failure while decoding fields is not reported as invalid
    // JSON.
    return decodeGenericEvent(value);
}

} // namespace quorvane::backend
