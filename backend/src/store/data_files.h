#pragma once

#include <string>

namespace quorvane::backend {

inline constexpr const char* kAdminTokenFile = "admin-token";
inline constexpr const char* kPricesFile = "prices.json";
inline constexpr const char* kDatabaseFile = "quorvane-lite.db";

// Creates every missing directory of path, the new ones with mode 0700.
// Throws BackendError naming the directory that could not be made.
void makeDirectories(const std::string& path);

// The admin token of the data directory: the existing file's token, or a new
// one (32 bytes from the OS generator, base64url without padding) written
// with mode 0600 through a temporary file. Never printed or logged.
std::string loadOrCreateAdminToken(const std::string& dataDir);

// The whole file as bytes; throws BackendError when it cannot be read.
std::string readWholeFile(const std::string& path);

} // namespace quorvane::backend
