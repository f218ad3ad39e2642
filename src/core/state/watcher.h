#pragma once

#include "state/container.h"

#include <QObject>

namespace quorvane::state {

// A view's subscriptions. Each rebuild calls clear() and then watch() for what
// it shows; any change of a watched cell schedules one coalesced onChange on
// the event loop. Destroying the Watcher ends every subscription.
class Watcher {
public:
    Watcher(Container& container, std::function<void()> onChange);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    template <class P> auto watch(const P& provider) {
        auto& node = provider.resolve(m_container);
        try {
            auto value = node.get();
            subscribe(&node);
            return value;
        } catch (...) {
            subscribe(&node); // a failed cell still tells us when it recovers
            throw;
        }
    }
    void clear();
    Container& container() const { return m_container; }

private:
    void subscribe(NodeBase* node);
    void schedule();

    Container& m_container;
    std::shared_ptr<bool> m_alive;
    std::function<void()> m_onChange;
    std::vector<std::pair<NodeBase*, uint64_t>> m_subscriptions;
    QObject m_context;
    bool m_scheduled = false;
};

} // namespace quorvane::state
