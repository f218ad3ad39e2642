#pragma once

#include <string>

namespace quorvane::backend {

inline constexpr const char* kAdminTokenFile = "admin-token";
inline constexpr const char* kPricesFile = "prices.json";
inline constexpr const char* kDatabaseFile = "quorvane-lite.db";

// Creates every missing directory of path, the new ones with mode 0700.
// Throws BackendError naming the directory that could not be made.
void makeDirectories(const std::string& path);

// Throws BackendError unless path is a directory of this user that no one
// else can write to (they could replace the token or the database).
void checkPrivateDirectory(const std::string& path);

// The admin token of the data directory: the existing file's token, or a new
// one (32 bytes from the OS generator, base64url without padding) written
// with mode 0600 through a temporary file. Never printed or logged. An
// existing token that is not a regular file of this user, private to them, is
// refused (BackendError) and left as it is.
std::string loadOrCreateAdminToken(const std::string& dataDir);

// The whole file as bytes; throws BackendError when it cannot be read.
std::string readWholeFile(const std::string& path);

} // namespace quorvane::backend
