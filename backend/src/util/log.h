#pragma once

#include <string_view>

namespace quorvane::backend {

// The service logs to standard error, which the application's supervisor
// collects. Quiet by default: warnings and errors only, unless
// QUORVANE_LOG=debug. Never pass a token or another secret here.
enum class LogLevel { Debug, Info, Warning, Error };

void logMessage(LogLevel level, std::string_view module, std::string_view text);
inline void logDebug(std::string_view module, std::string_view text) {
    logMessage(LogLevel::Debug, module, text);
}
inline void logInfo(std::string_view module, std::string_view text) {
    logMessage(LogLevel::Info, module, text);
}
inline void logWarning(std::string_view module, std::string_view text) {
    logMessage(LogLevel::Warning, module, text);
}
inline void logError(std::string_view module, std::string_view text) {
    logMessage(LogLevel::Error, module, text);
}

} // namespace quorvane::backend
