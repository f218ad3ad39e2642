#pragma once

#include <string>

namespace quorvane::backend {

inline constexpr int kExitUnusableSetting = 2;
inline constexpr int kExitAddressInUse = 3;

// Where the service listens and keeps its files, from the environment only.
struct ServiceConfig {
    std::string host = "127.0.0.1";
    int port = 18081;
    std::string dataDir;
    std::string dbPath;
};

// Reads QUORVANE_HOST, QUORVANE_PORT, QUORVANE_DATA_DIR and QUORVANE_DB_PATH.
// An unusable value throws UsageError with exit code 2.
ServiceConfig configFromEnvironment();

// Creates the data directory (mode 0700) and the database's folder when
// missing; UsageError with exit code 2 when that is impossible.
void prepareDataDir(const ServiceConfig& config);

} // namespace quorvane::backend
