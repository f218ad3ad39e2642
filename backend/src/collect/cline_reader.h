#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// Cline's task documents, rewritten whole on every change: a task folder's
// `ui_messages.json` (with `state/taskHistory.json` two folders up for the
// task's folder and model), the history itself, and the newer session
// folders' `<id>.json` manifest and `<id>.messages.json`. One task per task
// folder or session; other files are passed over.
std::unique_ptr<LogReader> makeClineReader(const std::string& path);

} // namespace quorvane::backend
