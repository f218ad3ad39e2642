#pragma once

namespace quorvane::backend {

// The whole command line of quorvane-lite; returns the exit code.
int runCli(int argc, char** argv);

} // namespace quorvane::backend
