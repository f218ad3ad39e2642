/*
 * Builds the service's settings from environment variables and prepares the folders they name.
 * configFromEnvironment() only reads and resolves; prepareDataDir() then touches the disk and must
 * run before files are opened there. A value that cannot be used ends as a UsageError with exit
 * code 2.
 */
#include "cli/service_config.h"

#include "store/data_files.h"
#include "util/errors.h"
#include "util/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quorvane::backend {

namespace {

// An unset variable and an empty one look the same to callers, so setting one to nothing restores
// its default.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Needed only when neither QUORVANE_DATA_DIR nor XDG_DATA_HOME is set. The account's own entry
// helps where HOME is missing.
std::string homeDir() {
    std::string home = env("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    throw UsageError("cannot find the home directory: set HOME or QUORVANE_DATA_DIR",
                     kExitUnusableSetting);
}

// Resolves against the current directory and removes "." and ".." by text alone, so the path need
// not exist yet.
std::string absolute(const std::string& path) {
    std::error_code error;
    auto result = std::filesystem::absolute(path, error);
    return error ? path : result.lexically_normal().string();
}

// Refuses 0, which would let the system choose a port.
int parsePort(const std::string& text) {
    const auto port = parseWholeNumber(text);
    if (!port || *port < 1 || *port > 65535)
        throw UsageError("QUORVANE_PORT: '" + text + "' is not a port number from 1 to 65535",
                         kExitUnusableSetting);
    return static_cast<int>(*port);
}

} // namespace

ServiceConfig configFromEnvironment() {
    ServiceConfig config;
    if (std::string host = env("QUORVANE_HOST"); !host.empty())
        config.host = host;
    if (std::string port = env("QUORVANE_PORT"); !port.empty())
        config.port = parsePort(port);

    std::string dataDir = env("QUORVANE_DATA_DIR");
    if (dataDir.empty()) {
        const std::string xdg = env("XDG_DATA_HOME");
        dataDir = (xdg.empty() ? homeDir() + "/.local/share" : xdg) + "/QuorvaneLite/data";
    }
    config.dataDir = absolute(dataDir);
    const std::string dbPath = env("QUORVANE_DB_PATH");
    // The database follows the data directory unless it has its own path.
    config.dbPath = dbPath.empty() ? config.dataDir + "/" + kDatabaseFile : absolute(dbPath);
    return config;
}

void prepareDataDir(const ServiceConfig& config) {
    try {
        makeDirectories(config.dataDir);
        makeDirectories(std::filesystem::path(config.dbPath).parent_path().string());
        // Runs after creation because the directory must exist to be checked.
        checkPrivateDirectory(config.dataDir);
    } catch (const BackendError& error) {
        throw UsageError(std::string("data directory unusable: ") + error.what(),
                         kExitUnusableSetting);
    }
}

} // namespace quorvane::backend
