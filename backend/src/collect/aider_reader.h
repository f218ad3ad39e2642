#pragma once

#include "collect/log_reader.h"

namespace quorvane::backend {

// Aider's `.aider.chat.history.md`: one task per "# aider chat started at"
// block, in the repository that holds the file.
std::unique_ptr<LogReader> makeAiderReader(const std::string& path);

} // namespace quorvane::backend
