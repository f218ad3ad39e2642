#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// GitHub Copilot: the CLI's `session-state/<id>/events.jsonl` (or
// `session-state/<id>.jsonl`), read line by line, and the editor's chat
// sessions (`chatSessions/<id>.jsonl`, a log of patches to one session object,
// or a legacy `<id>.json` holding the object), read whole each time they
// change. One task per session. Copilot records no prices: cost comes from
// our price table.
std::unique_ptr<LogReader> makeCopilotReader(const std::string& path);

} // namespace quorvane::backend
