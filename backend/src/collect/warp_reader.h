#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// Warp's `warp.sqlite`, read read-only while Warp writes it: one task per
// agent conversation, with its prompts (`ai_queries`), the commands the agent
// ran with their exit codes (`commands`), and the tokens per model and the
// provider cost Warp records (`agent_conversations`). What was read is
// remembered, so each change reads only newer rows.
std::unique_ptr<LogReader> makeWarpReader(const std::string& path);

} // namespace quorvane::backend
