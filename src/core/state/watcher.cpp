/*
 * Gathers a view's cell subscriptions and merges bursts of change notices into one queued
 * callback, with m_scheduled marking one already pending.
 */
#include "state/graph.h"

#include <QMetaObject>

namespace quorvane::state {

Watcher::Watcher(Container& container, std::function<void()> onChange)
    : m_container(container), m_alive(container.aliveFlag()), m_onChange(std::move(onChange)) {}

Watcher::~Watcher() {
    clear();
}

void Watcher::clear() {
    // After teardown the stored node pointers and the container are left alone; only the list is
    // emptied.
    if (*m_alive)
        for (const auto& [node, id] : m_subscriptions)
            m_container.unlisten(node, id);
    m_subscriptions.clear();
}

void Watcher::subscribe(NodeBase* node) {
    for (const auto& entry : m_subscriptions)
        if (entry.first == node)
            return;
    m_subscriptions.emplace_back(node, m_container.listen(node, [this] { schedule(); }));
}

void Watcher::schedule() {
    if (m_scheduled)
        return;
    m_scheduled = true;
    // Queued on a context the Watcher owns: dropped if the Watcher goes first.
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            // Reset before the callback, so a change made inside m_onChange queues another round.
            m_scheduled = false;
            if (m_onChange)
                m_onChange();
        },
        Qt::QueuedConnection);
}

} // namespace quorvane::state
