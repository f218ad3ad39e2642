#pragma once

#include <string>

namespace quorvane::backend {

std::string localHostname();
std::string localUserName();
// Absolute path of the running executable.
std::string executablePath();

} // namespace quorvane::backend
