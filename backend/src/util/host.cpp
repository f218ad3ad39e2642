/*
 * Asks the operating system for the host, user and program path, with a fallback for each so that
 * callers need no error handling.
 */
#include "util/host.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace quorvane::backend {

std::string localHostname() {
    // The last byte is never offered to gethostname, so a cut-off name stays terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

std::string localUserName() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string executablePath() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("quorvane-lite") : path.string();
}

} // namespace quorvane::backend
