#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// Claude Code session transcripts (`<session>.jsonl`) and their sub-agent
// files: one task per session id, sub-agent work folded into it.
std::unique_ptr<LogReader> makeClaudeReader(const std::string& path);

} // namespace quorvane::backend
