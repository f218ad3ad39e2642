#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// Cursor: the editor's `state.vscdb`, read read-only while the editor runs
// (its chat rows only: the same table holds login tokens, never read), one
// task per composer; and the agent CLI's `agent-transcripts/<id>/<id>.jsonl`,
// one task per transcript. Cursor records no cost: it comes from our price
// table, and Cursor's own model names often have no price there.
std::unique_ptr<LogReader> makeCursorReader(const std::string& path);

} // namespace quorvane::backend
