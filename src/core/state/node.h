#pragma once

// Handles and nodes of the state graph: the errors it raises, the Ref a cell
// body receives, and the base of every cell.

#include "utils/errors.h"

#include <QString>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quorvane::state {

class Container;
class NodeBase;

// A cell reached itself while computing.
class CycleError : public quorvane::Error {
public:
    using Error::Error;
};

// The graph was torn down while a computation was waiting on it.
class DisposedError : public quorvane::Error {
public:
    DisposedError() : Error(QStringLiteral("The application state was disposed")) {}
};

namespace detail {

enum DependencyKind : unsigned {
    ValueDependency = 1,  // notified on every change of the cell
    FutureDependency = 2, // notified only when an async cell starts a new computation
};

} // namespace detail

// Handle given to a cell body. Copyable, so a coroutine body can keep it
// across suspensions; once the cell has been recomputed (or the graph torn
// down) an old handle no longer adds dependencies.
class Ref {
public:
    template <class P> auto watch(const P& provider) const;
    template <class P> auto read(const P& provider) const;
    // Waits for the result of an async cell's current computation. The calling
    // cell is recomputed when that cell starts a new computation, not when it
    // merely finishes one.
    template <class P> auto watchFuture(const P& provider) const;
    template <class P> void invalidate(const P& provider) const;

    void onDispose(std::function<void()> hook) const;
    // False once a newer computation of the same cell has started.
    bool isCurrent() const;
    Container& container() const;

private:
    friend class NodeBase;
    // `alive` is the node's own flag: false once the graph is torn down or the
    // node released.
    Ref(Container* container, NodeBase* node, uint64_t generation, std::shared_ptr<bool> alive)
        : m_container(container), m_node(node), m_generation(generation),
          m_alive(std::move(alive)) {}
    void checkAlive() const;
    void depend(NodeBase* target, unsigned kind) const;

    Container* m_container;
    NodeBase* m_node;
    uint64_t m_generation;
    std::shared_ptr<bool> m_alive;
};

class NodeBase {
public:
    NodeBase(Container& container, QString name);
    virtual ~NodeBase();
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    // Computes the cell when it never was or is stale.
    void ensureFresh();
    void recompute();
    const QString& name() const { return m_name; }
    bool isComputing() const { return m_computing; }
    // False once the graph is torn down or this node was released.
    const std::shared_ptr<bool>& aliveFlag() const { return m_alive; }

    // Suspends until the cell publishes its newest computation's result (or
    // the graph is torn down).
    struct Settled {
        NodeBase* node;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { node->m_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Settled settled() { return Settled{this}; }

protected:
    virtual void compute(const Ref& ref) = 0;
    // Marks the watchers of this cell stale (those with a matching kind of
    // dependency) and calls its listeners.
    void changed(unsigned kinds);
    void wakeWaiters();
    Ref makeRef();

    Container& m_container;
    uint64_t m_generation = 0;
    // Sync cells tell their watchers after each recomputation; async cells
    // tell them themselves when they go loading and when they publish.
    bool m_notifiesAfterCompute = true;

private:
    friend class Container;
    friend class Ref;
    void runDisposeHooks();
    void dropDependencies();
    bool isActive() const { return !m_listeners.empty() || !m_dependents.empty(); }

    QString m_name;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Family instances are released once nothing watches them any more.
    bool m_releasable = false;
    bool m_computed = false;
    bool m_stale = false;
    bool m_computing = false;
    std::vector<std::function<void()>> m_disposeHooks;
    std::vector<NodeBase*> m_dependencies;
    std::map<NodeBase*, unsigned> m_dependents;
    std::map<uint64_t, std::function<void()>> m_listeners;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace quorvane::state
