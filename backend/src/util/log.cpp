/*
 * Writes log lines to standard error and drops those below a level taken from the environment;
 * each accepted line is built whole before the lock is taken, so threads hold it just for the
 * write and their lines do not mix.
 */
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quorvane::backend {

namespace {

LogLevel threshold() {
    // Set once, on the first call, so a later change to the variable has no effect; an unset or
    // unrecognised value gives Warning.
    static const LogLevel level = [] {
        const char* value = std::getenv("QUORVANE_LOG");
        if (value && std::string_view(value) == "debug")
            return LogLevel::Debug;
        if (value && std::string_view(value) == "info")
            return LogLevel::Info;
        return LogLevel::Warning;
    }();
    return level;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    }
    return "";
}

} // namespace

void logMessage(LogLevel level, std::string_view module, std::string_view text) {
    // Relies on LogLevel being declared from least to most severe.
    if (level < threshold())
        return;
    static std::mutex mutex;
    std::string line = "quorvane-lite [";
    line.append(module).append("] ").append(levelName(level)).append(": ").append(text);
    line.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace quorvane::backend
