#include "collect/dir_watch.h"

#include "util/log.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::backend {

namespace {

constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

} // namespace

DirectoryWatch::DirectoryWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    m_usable = m_fd >= 0;
    if (!m_usable)
        logInfo("collect", std::string("no inotify (") + std::strerror(errno) +
                               "): every poll looks at every file");
}

DirectoryWatch::~DirectoryWatch() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void DirectoryWatch::add(const std::string& path) {
    if (!m_usable || m_watches.count(path))
        return;
    const int wd = ::inotify_add_watch(m_fd, path.c_str(), kEvents);
    if (wd < 0) {
        if (errno == ENOENT)
            return; // gone already: the directory above reports it
        // Out of watches (or memory): from now on every poll looks for itself.
        logInfo("collect", "cannot watch " + path + " (" + std::strerror(errno) +
                               "): every poll looks at every file");
        m_usable = false;
        return;
    }
    // A second path to the same directory (a link) gets the same descriptor.
    m_paths[wd].push_back(path);
    m_watches[path] = wd;
}

DirectoryWatch::Changes DirectoryWatch::changes() {
    Changes changes;
    if (!m_usable) {
        changes.anything = true;
        return changes;
    }
    alignas(inotify_event) char buffer[16384];
    while (true) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                m_usable = false;
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto watched = m_paths.find(event->wd);
            if (event->mask & IN_IGNORED) {
                // The watched path is gone: watch it afresh when it is seen again.
                if (watched != m_paths.end()) {
                    for (const std::string& path : watched->second)
                        m_watches.erase(path);
                    m_paths.erase(watched);
                }
                changes.anything = true;
                continue;
            }
            // Only a known file's contents or times changing is told apart.
            constexpr std::uint32_t kContents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
            if (watched == m_paths.end() || watched->second.size() != 1 ||
                (event->mask & IN_ISDIR) || (event->mask & ~kContents)) {
                changes.anything = true;
                continue;
            }
            std::string path = watched->second.front();
            if (event->len > 0)
                path.append("/").append(event->name);
            changes.files.insert(std::move(path));
        }
    }
    changes.anything = changes.anything || !m_usable;
    return changes;
}

} // namespace quorvane::backend
