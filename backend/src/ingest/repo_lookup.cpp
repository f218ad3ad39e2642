/*
 * Walks from a working directory up to the nearest folder with a .git entry and names the
 * repository after it, falling back to the directory itself.
 */
#include "ingest/repo_lookup.h"

#include <filesystem>

namespace quorvane::backend {

namespace {

// A root folder has no file name, so "/" is named by its whole path.
RepoInfo infoFor(const std::filesystem::path& dir) {
    std::string name = dir.filename().string();
    return {name.empty() ? dir.string() : name, dir.string()};
}

} // namespace

RepoInfo repositoryFor(const std::string& workingDirectory) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(workingDirectory).lexically_normal();
    if (dir.has_filename() == false && dir.has_parent_path() && dir != dir.root_path())
        dir = dir.parent_path(); // "/a/b/" -> "/a/b"
    std::error_code error;
    if (!fs::is_directory(dir, error))
        return infoFor(dir);
    for (fs::path candidate = dir;; candidate = candidate.parent_path()) {
        // With an error_code, a folder that cannot be examined counts as no match instead of
        // throwing.
        if (fs::exists(candidate / ".git", error))
            return infoFor(candidate);
        if (candidate == candidate.root_path() || !candidate.has_parent_path())
            break;
    }
    return infoFor(dir);
}

} // namespace quorvane::backend
