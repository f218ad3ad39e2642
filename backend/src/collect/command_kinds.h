#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::backend {

// A shell command that runs a known test runner (pytest, jest, vitest, go
// test, cargo test, ctest, npm/yarn/pnpm test, mvn/gradle test, rspec,
// phpunit, dotnet test, make test), also behind env settings or `cd … &&`.
bool isTestCommand(std::string_view command);

// N from output that begins "Exit code N" (after an optional "Error: ").
std::optional<int> exitCodeOf(std::string_view output);

// The failing test a runner's output names ("FAILED path::test", "--- FAIL:
// Test"), or empty.
std::string failingTestOf(std::string_view output);

} // namespace quorvane::backend
