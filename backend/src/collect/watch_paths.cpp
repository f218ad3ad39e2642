/*
 * Turns a tool's environment value or built-in default locations into concrete paths, and lists
 * the regular files beneath given paths whose names fit a shell-style pattern. The two halves meet
 * in the caller: watchPathsFor chooses and expands entries, and findFiles takes such paths.
 * findFiles first resolves them into Roots, then walk descends recursively, sharing one set of
 * device and inode pairs and one output list across all the paths. Nothing is kept between calls,
 * so each search sees the file system as it is then.
 */
#include "collect/watch_paths.h"

#include "util/text.h"
#include "util/tools.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

namespace quorvane::backend {

namespace {

// A given path is depth 0, so directories up to 64 levels below it are read; one at level 65 is
// neither read nor added to the watched list.
constexpr int kMaxDepth = 64;

std::string homeDirectory(const EnvLookup& env) {
    // An empty HOME counts as unset; otherwise "~/x" would expand to "/x".
    if (auto home = env("HOME"); home && !home->empty())
        return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::vector<std::string> defaultPaths(std::string_view key, const EnvLookup& env) {
    if (key == "CLAUDE_CODE") {
        std::vector<std::string> paths = {"~/.claude/projects", "~/.config/claude/projects"};
        // The configured directory is added to the two defaults and does not replace them.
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
        // Editors that are not installed cost only a failed stat in findFiles.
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

// One character against a bracket expression starting at pattern[p] ('[');
// advances p past it. An unterminated '[' is an ordinary character.
bool matchesClass(std::string_view pattern, std::size_t& p, char c) {
    std::size_t i = p + 1;
    const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate)
        ++i;
    bool found = false;
    // A ']' right after '[' or after the negation sign is a member, not the end: "[]a]" matches
    // ']' or 'a'.
    for (bool first = true; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
        const char low = pattern[i];
        // A '-' forms a range only with a character other than ']' after it, so "[a-]" matches 'a'
        // or '-'.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            found = found || (low <= c && c <= pattern[i + 2]);
            i += 3;
        } else {
            found = found || low == c;
            ++i;
        }
    }
    // No closing ']' was found, so only the '[' is consumed and the rest is matched as ordinary
    // text: "[ab" matches the name "[ab".
    if (i >= pattern.size()) {
        ++p;
        return c == '[';
    }
    p = i + 1;
    return found != negate;
}

// The resolved watch roots: a link is followed only to a place inside one.
class Roots {
public:
    explicit Roots(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            // A path that cannot be resolved is left out, so links that lead there later are
            // refused.
            if (auto real = resolved(path))
                m_real.push_back(std::move(*real));
        }
    }

    bool contain(const std::string& path) const {
        const auto real = resolved(path);
        if (!real)
            return false;
        for (const std::string& root : m_real) {
            // The character after the prefix must be '/', so the root "/data/log" does not contain
            // "/data/logs". The root "/" needs its own test because it already ends in the slash.
            if (*real == root || root == "/" ||
                (real->size() > root.size() && real->compare(0, root.size(), root) == 0 &&
                 (*real)[root.size()] == '/'))
                return true;
        }
        return false;
    }

private:
    static std::optional<std::string> resolved(const std::string& path) {
        char buffer[PATH_MAX];
        if (!::realpath(path.c_str(), buffer))
            return std::nullopt;
        return std::string(buffer);
    }

    std::vector<std::string> m_real;
};

void walk(const std::string& dir, const std::string& pattern, int depth, const Roots& roots,
          std::set<std::pair<dev_t, ino_t>>& seen, std::vector<std::string>& out,
          std::vector<std::string>* watched) {
    if (depth > kMaxDepth)
        return;
    // Recorded before opendir, so a directory that cannot be read is still reported as watched.
    if (watched)
        watched->push_back(dir);
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return;
    // Names are gathered and the handle closed before descending, so the recursion holds one open
    // directory at a time however deep it goes.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == ".git" || name == "node_modules")
            continue;
        // A regular file needs no stat of its own (polls walk thousands):
        // the directory entry says what it is.
        if (entry->d_type == DT_REG) {
            if (nameMatches(pattern, entry->d_name))
                out.push_back(dir + "/" + entry->d_name);
            continue;
        }
        // Directories, links and entries whose type the file system does not report end up here;
        // lstat below decides what they are.
        names.emplace_back(name);
    }
    ::closedir(handle);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue; // vanished
        // A link is followed only while it stays inside the watch roots: a
        // link to `/` in a repository must not walk the whole file system.
        if (S_ISLNK(info.st_mode) && (!roots.contain(path) || ::stat(path.c_str(), &info) != 0))
            continue;
        // For a followed link, info now describes the target. Recording its device and inode
        // before descending is what ends a cycle of links.
        if (S_ISDIR(info.st_mode)) {
            if (seen.insert({info.st_dev, info.st_ino}).second)
                walk(path, pattern, depth + 1, roots, seen, out, watched);
        } else if (S_ISREG(info.st_mode) && nameMatches(pattern, name)) {
            out.push_back(path);
        }
    }
}

} // namespace

bool nameMatches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        // The position is advanced in a copy, because matchesClass moves it even when the
        // character does not match, and p must change only on a step.
        std::size_t next = p;
        bool step = false;
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                // The star first matches nothing; its position is kept for a retry.
                starP = ++p;
                starN = n;
                continue;
            }
            if (c == '?') {
                step = true;
                next = p + 1;
            } else if (c == '[') {
                step = matchesClass(pattern, next, name[n]);
            } else if (c == '\\' && p + 1 < pattern.size()) {
                step = pattern[p + 1] == name[n];
                next = p + 2;
            } else {
                step = c == name[n];
                next = p + 1;
            }
        }
        if (step) {
            p = next;
            ++n;
        } else if (starP != std::string_view::npos) {
            // The last star takes one more character and matching resumes after it. With "*ab" and
            // "aab", 'b' fails against the second 'a', so the star takes the first 'a' and "ab"
            // then matches the rest.
            p = starP;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over match the empty string, so "log*" accepts "log".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

EnvLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        // A variable set to an empty string is returned as such, distinct from an unset one.
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::string expandHome(const std::string& path, const EnvLookup& env) {
    if (path == "~")
        return homeDirectory(env);
    if (path.rfind("~/", 0) == 0)
        return homeDirectory(env) + path.substr(1);
    // Other forms such as "~name/x" are left as they are.
    return path;
}

std::vector<std::string> watchPathsFor(const ToolInfo& tool, const EnvLookup& env) {
    std::vector<std::string> entries;
    // A value that is set replaces the defaults even when it is empty, which then yields no paths.
    if (auto value = env(std::string(tool.envPaths))) {
        std::size_t from = 0;
        while (from <= value->size()) {
            // The minimum turns "not found" into the end of the value; without it, end + 1 would
            // wrap to 0 and the loop would never finish. For "a; b" the entries end at 1 and 4,
            // then from is 5 and the loop stops.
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
    const Roots roots(paths);
    for (const std::string& path : paths) {
        struct stat info {};
        // stat follows links, so a given path may itself be a link; a missing one is skipped.
        if (::stat(path.c_str(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            out.push_back(path);
            if (watched)
                watched->push_back(path);
        } else if (S_ISDIR(info.st_mode) && seen.insert({info.st_dev, info.st_ino}).second) {
            walk(path, pattern, 0, roots, seen, out, watched);
        }
    }
    return out;
}

} // namespace quorvane::backend
