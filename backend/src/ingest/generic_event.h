#pragma once

#include "util/iso_time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::backend {

struct ToolInfo;

// One event in the generic schema, checked and ready to apply.
struct GenericEvent {
    const ToolInfo* tool = nullptr;
    std::string taskId; // the tool's own id, without the prefix
    std::string type;
    Millis occurredAt = 0;
    std::string summary;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    std::optional<std::string> title;
    std::optional<std::string> status;
    std::optional<std::string> model;
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> cacheReadTokens;
    std::optional<std::int64_t> cacheWriteTokens;
    // Cache writes kept for an hour (priced higher); the generic schema has none.
    std::optional<std::int64_t> cacheWrite1hTokens;
    std::optional<double> costUsd;
    std::optional<bool> retry;
    std::optional<std::string> cwd;
    std::optional<std::string> gitBranch;
    // Derived from the source record, so reading it again never duplicates it.
    std::string uniqueKey;
    // Set by log readers whose records repeat one model call several times
    // (streamed snapshots, copies in sub-agent files): the call's key; every
    // copy is merged into one call row by the maximum of each count.
    std::optional<std::string> callKey;
    // A TOKEN_USAGE event that sums the calls of one turn: its unique key
    // equals this key, and its payload is recomputed from the calls carrying it.
    std::optional<std::string> turnKey;
    // The payload's compact text when it was made ahead, on a thread that
    // reads rather than stores (empty: made when stored); it is what is
    // stored, and the payload itself may then be left empty.
    std::string payloadText;

    bool isHeartbeat() const { return type == "HEARTBEAT"; }
    bool carriesUsage() const {
        return model || inputTokens || outputTokens || cacheReadTokens || cacheWriteTokens ||
               costUsd;
    }
};

// Why an event was refused: the member and what is wrong with it.
struct EventError {
    std::string reason;
};

using DecodedEvent = std::variant<GenericEvent, EventError>;

// Limits of one event; larger ones are refused, not cut.
inline constexpr std::size_t kMaxEventBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPayloadBytes = 256 * 1024;
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
inline constexpr int kMaxJsonDepth = 64;

// Checks one JSON value against the generic schema. The unique key is the
// hash of the value's compact text unless the caller sets its own.
DecodedEvent decodeGenericEvent(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects in JSON text (for well-formed text).
int jsonNestingDepth(std::string_view text);

// Parses JSON text with a nesting limit; throws nlohmann's parse_error on
// invalid JSON, invalid UTF-8 or deeper nesting than maxDepth.
nlohmann::ordered_json parseJsonLimited(std::string_view text, int maxDepth = kMaxJsonDepth);

// One line of a hook or log file in the generic schema.
DecodedEvent decodeGenericEventLine(std::string_view line);

} // namespace quorvane::backend
