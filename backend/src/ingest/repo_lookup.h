#pragma once

#include <string>

namespace quorvane::backend {

struct RepoInfo {
    std::string name; // the root folder's name
    std::string root; // absolute path
};

// The git root above a working directory (a folder holding .git, a directory
// or a worktree's file), else the working directory itself, also when it no
// longer exists. Only looks at names; reads no file.
RepoInfo repositoryFor(const std::string& workingDirectory);

} // namespace quorvane::backend
