#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// What an agent's own hooks hand a command on standard input, appended as
// one line to a file in the hooks folder (the README shows the hook
// configurations): Windsurf's Cascade hooks (`agent_action_name`,
// `trajectory_id`) and Cursor's hooks (`hook_event_name`, `conversation_id`).
// The time is the payload's `timestamp`, else the `received_at` the hook
// command adds. False when the record is neither; else true, with its events
// in out or the refusal in error.
bool takeHookPayload(const nlohmann::ordered_json& record, std::string_view line, ReaderOutput& out,
                     std::optional<LineError>& error);

} // namespace quorvane::backend
