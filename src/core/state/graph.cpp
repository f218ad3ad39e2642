/*
 * Keeps a graph of cells up to date. A cell computes on its first read, and each watch in its body
 * stores an edge at both ends, in m_dependencies and m_dependents. A change marks matching
 * dependents stale, calls listeners, then flushes the container's queue, where each recomputation
 * may mark the next layer. Generations tell a current Ref from an outdated one; shared alive flags
 * outlast their nodes, so handles and waiting coroutines can test them first. Unwatched family
 * cells are destroyed later, from the event loop.
 */
#include "state/graph.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>

Q_LOGGING_CATEGORY(lcState, "quorvane.state", QtWarningMsg)

namespace quorvane::state {

// ---- Ref --------------------------------------------------------------------

void Ref::checkAlive() const {
    if (!*m_alive)
        throw DisposedError();
}

// The flag is tested first because m_node may already be destroyed when it is false.
bool Ref::isCurrent() const {
    return *m_alive && m_node->m_generation == m_generation;
}

Container& Ref::container() const {
    checkAlive();
    return *m_container;
}

void Ref::onDispose(std::function<void()> hook) const {
    checkAlive();
    if (!isCurrent()) {
        // The computation that asked is already outdated: its resources go at once.
        hook();
        return;
    }
    m_node->m_disposeHooks.push_back(std::move(hook));
}

// Kinds accumulate as bits: a cell that uses both watch (1) and watchFuture (2) on one target ends
// with 3 and reacts to either sort of change. An outdated handle adds nothing, or a late coroutine
// would tie the newer computation to cells it may not read.
void Ref::depend(NodeBase* target, unsigned kind) const {
    if (!isCurrent())
        return;
    if (target == m_node)
        throw CycleError(QStringLiteral("Cell %1 depends on itself").arg(target->name()));
    auto& deps = m_node->m_dependencies;
    if (std::find(deps.begin(), deps.end(), target) == deps.end())
        deps.push_back(target);
    target->m_dependents[m_node] |= kind;
}

// ---- NodeBase ---------------------------------------------------------------

NodeBase::NodeBase(Container& container, QString name)
    : m_container(container), m_name(std::move(name)) {}

NodeBase::~NodeBase() = default;

Ref NodeBase::makeRef() {
    return Ref(&m_container, this, m_generation, m_alive);
}

void NodeBase::ensureFresh() {
    if (m_computing)
        throw CycleError(QStringLiteral("Dependency cycle through cell %1").arg(m_name));
    if (m_computed && !m_stale)
        return;
    recompute();
}

void NodeBase::recompute() {
    if (m_computing)
        throw CycleError(QStringLiteral("Dependency cycle through cell %1").arg(m_name));
    const bool first = !m_computed;
    // Cleared before the body runs, so that a change arriving meanwhile can mark the cell stale
    // again.
    m_stale = false;
    runDisposeHooks();
    // Edges are rebuilt from scratch, so a source the body skips this time stops triggering it.
    // One it takes again survives, as release waits for the event loop.
    dropDependencies();
    ++m_generation;
    m_computed = true;
    m_computing = true;
    ++m_container.m_computeDepth;
    try {
        compute(makeRef());
    } catch (...) {
        m_computing = false;
        --m_container.m_computeDepth;
        throw;
    }
    m_computing = false;
    --m_container.m_computeDepth;
    // A first result replaces nothing, so watchers are not told. The flush still matters: after
    // the outermost body it drains what was queued while m_computeDepth was above zero.
    if (!first && m_notifiesAfterCompute)
        changed(detail::ValueDependency | detail::FutureDependency);
    else
        m_container.flush();
}

void NodeBase::runDisposeHooks() {
    auto hooks = std::move(m_disposeHooks);
    m_disposeHooks.clear();
    for (auto& hook : hooks) {
        try {
            hook();
        } catch (const std::exception& e) {
            qCWarning(lcState) << "dispose hook of" << m_name << "failed:" << e.what();
        }
    }
}

void NodeBase::dropDependencies() {
    for (NodeBase* dependency : m_dependencies) {
        dependency->m_dependents.erase(this);
        m_container.considerRelease(dependency);
    }
    m_dependencies.clear();
}

void NodeBase::wakeWaiters() {
    // A resumed coroutine may await this cell again; it then lands in the new list and waits for
    // the next wake.
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto waiter : waiters)
        waiter.resume();
}

void NodeBase::changed(unsigned kinds) {
    if (!*m_container.m_alive)
        return;
    // Copies: listeners and recomputations may change both while we walk them.
    std::vector<NodeBase*> stale;
    for (const auto& [dependent, kind] : m_dependents)
        if (kind & kinds)
            stale.push_back(dependent);
    for (NodeBase* dependent : stale)
        m_container.markStale(dependent);

    std::vector<uint64_t> ids;
    ids.reserve(m_listeners.size());
    for (const auto& entry : m_listeners)
        ids.push_back(entry.first);
    for (uint64_t id : ids) {
        auto it = m_listeners.find(id);
        if (it == m_listeners.end())
            continue; // removed by an earlier listener
        // A copy, because the callback may unlisten itself and so destroy the stored function
        // while it runs.
        auto callback = it->second;
        try {
            callback();
        } catch (const std::exception& e) {
            qCWarning(lcState) << "listener of" << m_name << "failed:" << e.what();
        }
    }
    m_container.flush();
}

// ---- Container --------------------------------------------------------------

Container::Container() : m_alive(std::make_shared<bool>(true)) {}

// The flags drop before anything else runs, so hooks and resumed coroutines find the graph gone,
// while the nodes stay allocated until m_owned is cleared at the end.
Container::~Container() {
    *m_alive = false;
    for (auto& node : m_owned)
        *node->m_alive = false;
    for (auto it = m_owned.rbegin(); it != m_owned.rend(); ++it)
        (*it)->runDisposeHooks();
    // Computations waiting on a cell resume, see the graph gone and end.
    for (auto& node : m_owned)
        node->wakeWaiters();
    m_queue.clear();
    m_nodes.clear();
    m_families.clear();
    m_owned.clear();
}

NodeBase& Container::adopt(std::unique_ptr<NodeBase> node) {
    m_owned.push_back(std::move(node));
    return *m_owned.back();
}

uint64_t Container::listen(NodeBase* node, std::function<void()> callback) {
    const uint64_t id = m_nextListenerId++;
    node->m_listeners.emplace(id, std::move(callback));
    return id;
}

void Container::unlisten(NodeBase* node, uint64_t id) {
    node->m_listeners.erase(id);
    considerRelease(node);
}

void Container::considerRelease(NodeBase* node) {
    if (!node->m_releasable || node->isActive() || !*m_alive)
        return;
    if (std::find(m_releaseCandidates.begin(), m_releaseCandidates.end(), node) ==
        m_releaseCandidates.end())
        m_releaseCandidates.push_back(node);
    if (m_releaseScheduled)
        return;
    m_releaseScheduled = true;
    // Queued on a context the container owns: dropped if the container goes first.
    QMetaObject::invokeMethod(
        &m_releaseContext, [this] { releaseUnwatched(); }, Qt::QueuedConnection);
}

void Container::releaseUnwatched() {
    m_releaseScheduled = false;
    // Releasing one node can leave its own dependencies unwatched; they join
    // the list and go in the same pass.
    while (!m_releaseCandidates.empty() && *m_alive) {
        NodeBase* node = m_releaseCandidates.back();
        m_releaseCandidates.pop_back();
        // Checked again because a watcher may have come back since the node was listed.
        if (!node->isActive() && !node->m_computing)
            release(node);
    }
}

void Container::release(NodeBase* node) {
    node->runDisposeHooks();
    node->dropDependencies();
    *node->m_alive = false;
    // Computations waiting for its result end with DisposedError.
    node->wakeWaiters();
    // The raw pointers to the node must go before m_owned frees it. With its family entry
    // forgotten, the next request for that argument builds a new cell.
    std::erase(m_queue, node);
    std::erase(m_releaseCandidates, node);
    if (auto it = m_familyOf.find(node); it != m_familyOf.end()) {
        it->second->forget(node);
        m_familyOf.erase(it);
    }
    std::erase_if(m_owned, [node](const auto& owned) { return owned.get() == node; });
}

// Staleness is not passed further down here. With B watching A and C watching B, a change of A
// queues B, and C is marked when B's recomputation calls changed(). A cell that was never computed
// needs no mark, as its first read computes it.
void Container::markStale(NodeBase* node) {
    if (node->m_stale || !node->m_computed)
        return;
    node->m_stale = true;
    // A cell somebody watches is recomputed at once; others wait for a read.
    if (node->isActive())
        m_queue.push_back(node);
}

void Container::markStaleAndFlush(NodeBase* node) {
    if (!node->m_computed)
        return;
    markStale(node);
    flush();
}

void Container::flush() {
    // Nested calls leave their work in the queue for the loop already running, or for the flush
    // after the outermost body.
    if (m_flushing || m_computeDepth > 0)
        return;
    m_flushing = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_flushing};
    while (!m_queue.empty() && *m_alive) {
        NodeBase* node = m_queue.front();
        m_queue.pop_front();
        // A cell recomputed earlier in this loop may have read this one and refreshed it already.
        if (!node->m_stale)
            continue;
        try {
            node->recompute();
        } catch (const std::exception& e) {
            qCWarning(lcState) << "recomputing" << node->name() << "failed:" << e.what();
        }
    }
}

} // namespace quorvane::state
