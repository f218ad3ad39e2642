#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::backend {

struct ToolInfo;

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup processEnvironment();

// The tool's watch paths: its QUORVANE_<TOOL>_PATHS value when set
// (`;`-separated, blanks trimmed, empty entries dropped), else its default
// locations; a leading `~` becomes the home directory.
std::vector<std::string> watchPathsFor(const ToolInfo& tool, const EnvLookup& env);

std::string expandHome(const std::string& path, const EnvLookup& env);

// Shell-style name matching (`*`, `?`, `[...]`, `\`) in time proportional to
// the pattern times the name: backtracking only to the last `*`, never
// exponential however many stars a pattern holds.
bool nameMatches(std::string_view pattern, std::string_view name);

// Regular files under each path whose name matches the pattern: a path that
// is a file is taken as it is; directories are walked recursively, skipping
// `.git` and `node_modules` and entering a directory reached twice through
// symbolic links only once. A symbolic link is followed only when its target
// lies inside one of the paths.
// When `watched` is given, the directories walked (and the paths that are
// files) are added to it.
std::vector<std::string> findFiles(const std::vector<std::string>& paths,
                                   const std::string& pattern,
                                   std::vector<std::string>* watched = nullptr);

} // namespace quorvane::backend
