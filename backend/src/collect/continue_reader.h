#pragma once

#include "collect/log_reader.h"
#include "util/iso_time.h"

#include <functional>

namespace quorvane::backend {

// Continue's dev data: one `<eventName>.jsonl` per kind of record in one
// folder. Only chat records name their session; token counts, tool calls and
// edit outcomes join the session of the latest chat record at or shortly
// after their time, read from `chatInteraction.jsonl` beside the file.
// Records too far from any chat record go to a task per day. `clock` gives
// the time now (tests pass their own).
std::unique_ptr<LogReader> makeContinueReader(const std::string& path,
                                              std::function<Millis()> clock = nowMillis);

} // namespace quorvane::backend
