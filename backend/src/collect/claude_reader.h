#pragma once

#include "collect/claude_line_trim.h"
#include "collect/log_reader.h"

namespace quorvane::backend {

// Claude Code session transcripts (`<session>.jsonl`) and their sub-agent
// files: one task per session id, sub-agent work folded into it.
// limits: how long lines are shortened before they are parsed.
std::unique_ptr<LogReader> makeClaudeReader(const std::string& path, const TrimLimits& limits = {});

} // namespace quorvane::backend
