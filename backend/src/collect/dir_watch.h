#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::backend {

// Whether anything in a set of watched directories (or files) changed since
// the last look, as the kernel reports it (inotify). An idle poll then costs
// one read instead of a stat per file. When the kernel cannot tell (no
// inotify, too many watches, a lost event), it answers "changed".
class DirectoryWatch {
public:
    DirectoryWatch();
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Watches a path from now on (again, after it was removed and recreated).
    void add(const std::string& path);

    // What the pending events say changed: nothing, only the contents of
    // these files, or anything (a file or folder came or went, events were
    // lost, or the watch is unusable and every poll must look for itself).
    struct Changes {
        bool anything = false;
        std::set<std::string> files;
        bool none() const { return !anything && files.empty(); }
    };
    Changes changes();

private:
    int m_fd = -1;
    bool m_usable = false;
    std::map<int, std::vector<std::string>> m_paths; // watch descriptor → paths
    std::map<std::string, int> m_watches;
};

} // namespace quorvane::backend
