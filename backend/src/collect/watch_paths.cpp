#include "collect/watch_paths.h"

#include "util/text.h"
#include "util/tools.h"

#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>

namespace quorvane::backend {

namespace {

constexpr int kMaxDepth = 64;

std::string homeDirectory(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty())
        return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::vector<std::string> defaultPaths(std::string_view key, const EnvLookup& env) {
    if (key == "CLAUDE_CODE") {
        std::vector<std::string> paths = {"~/.claude/projects", "~/.config/claude/projects"};
        if (auto dir = env("CLAUDE_CONFIG_DIR"); dir && !dir->empty())
            paths.push_back(*dir + "/projects");
        return paths;
    }
    if (key == "CONTINUE")
        return {"~/.continue/dev_data/0.2.0"};
    if (key == "GITHUB_COPILOT")
        return {"~/.copilot/session-state", "~/.config/Code/User/workspaceStorage"};
    if (key == "CLINE") {
        std::vector<std::string> paths;
        for (const char* editor : {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"})
            paths.push_back(std::string("~/.config/") + editor +
                            "/User/globalStorage/saoudrizwan.claude-dev");
        paths.push_back("~/.cline/data");
        return paths;
    }
    if (key == "CURSOR") // the editor's store is named: its folder holds other extensions' files
        return {"~/.config/Cursor/User/globalStorage/state.vscdb", "~/.cursor/projects"};
    if (key == "WARP")
        return {"~/.local/state/warp-terminal"};
    return {}; // Aider: the user names the repositories; Windsurf: hooks only
}

void walk(const std::string& dir, const std::string& pattern, int depth,
          std::set<std::pair<dev_t, ino_t>>& seen, std::vector<std::string>& out,
          std::vector<std::string>* watched) {
    if (depth > kMaxDepth)
        return;
    if (watched)
        watched->push_back(dir);
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == ".git" || name == "node_modules")
            continue;
        // A regular file needs no stat of its own (polls walk thousands):
        // the directory entry says what it is.
        if (entry->d_type == DT_REG) {
            if (::fnmatch(pattern.c_str(), entry->d_name, 0) == 0)
                out.push_back(dir + "/" + entry->d_name);
            continue;
        }
        names.emplace_back(name);
    }
    ::closedir(handle);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            continue; // vanished, or a dangling link
        if (S_ISDIR(info.st_mode)) {
            if (seen.insert({info.st_dev, info.st_ino}).second)
                walk(path, pattern, depth + 1, seen, out, watched);
        } else if (S_ISREG(info.st_mode) && ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
            out.push_back(path);
        }
    }
}

} // namespace

EnvLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::string expandHome(const std::string& path, const EnvLookup& env) {
    if (path == "~")
        return homeDirectory(env);
    if (path.rfind("~/", 0) == 0)
        return homeDirectory(env) + path.substr(1);
    return path;
}

std::vector<std::string> watchPathsFor(const ToolInfo& tool, const EnvLookup& env) {
    std::vector<std::string> entries;
    if (auto value = env(std::string(tool.envPaths))) {
        std::size_t from = 0;
        while (from <= value->size()) {
            const std::size_t end = std::min(value->find(';', from), value->size());
            std::string entry = trim(std::string_view(*value).substr(from, end - from));
            if (!entry.empty())
                entries.push_back(std::move(entry));
            from = end + 1;
        }
    } else {
        entries = defaultPaths(tool.key, env);
    }
    for (std::string& entry : entries)
        entry = expandHome(entry, env);
    return entries;
}

std::vector<std::string> findFiles(const std::vector<std::string>& paths,
                                   const std::string& pattern, std::vector<std::string>* watched) {
    std::vector<std::string> out;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            out.push_back(path);
            if (watched)
                watched->push_back(path);
        } else if (S_ISDIR(info.st_mode) && seen.insert({info.st_dev, info.st_ino}).second) {
            walk(path, pattern, 0, seen, out, watched);
        }
    }
    return out;
}

} // namespace quorvane::backend
