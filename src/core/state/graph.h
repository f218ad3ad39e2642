#pragma once

// The application's state graph: cells computed on first use and cached,
// dependencies recorded by watching, stale-then-recompute on change, dispose
// hooks in registration order, async snapshots that carry the previous value,
// and families keyed by argument equality. Everything runs on one thread.

#include "state/async_value.h"
#include "utils/errors.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <any>
#include <coroutine>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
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

// ---- cell kinds -------------------------------------------------------------

template <class T> class SyncNode final : public NodeBase {
public:
    using Body = std::function<T(Ref)>;
    SyncNode(Container& c, QString name, Body body) : NodeBase(c, std::move(name)), m_body(body) {}
    const T& get() {
        ensureFresh();
        if (m_error)
            std::rethrow_exception(m_error);
        return *m_value;
    }

protected:
    void compute(const Ref& ref) override {
        m_value.reset();
        m_error = nullptr;
        try {
            m_value.emplace(m_body(ref));
        } catch (...) {
            m_error = std::current_exception();
        }
    }

private:
    Body m_body;
    std::optional<T> m_value;
    std::exception_ptr m_error;
};

template <class T> class AsyncNode final : public NodeBase {
public:
    using Body = std::function<QCoro::Task<T>(Ref)>;
    AsyncNode(Container& c, QString name, Body body) : NodeBase(c, std::move(name)), m_body(body) {
        m_notifiesAfterCompute = false;
    }
    const AsyncValue<T>& get() {
        ensureFresh();
        return m_value;
    }
    const AsyncValue<T>& current() const { return m_value; }

protected:
    void compute(const Ref& ref) override;

private:
    void publish(uint64_t generation, std::optional<T> value, std::exception_ptr error);
    static QCoro::Task<void> drive(AsyncNode* node, std::shared_ptr<bool> alive,
                                   uint64_t generation, QCoro::Task<T> task);

    Body m_body;
    AsyncValue<T> m_value;
    bool m_started = false;
};

template <class T> class StateNode final : public NodeBase {
public:
    using Body = std::function<T(Ref)>;
    StateNode(Container& c, QString name, Body body) : NodeBase(c, std::move(name)), m_body(body) {}
    const T& get() {
        ensureFresh();
        return *m_value;
    }
    // Every assignment notifies, even of an equal value.
    void set(T value) {
        ensureFresh();
        m_value = std::move(value);
        changed(detail::ValueDependency | detail::FutureDependency);
    }

protected:
    void compute(const Ref& ref) override { m_value.emplace(m_body(ref)); }

private:
    Body m_body;
    std::optional<T> m_value;
};

template <class N> class NotifierNode;

// Base of notifier objects: holds a state that its own methods replace.
// A QObject so that coroutine methods can guard `this` with a QPointer.
template <class S> class Notifier : public QObject {
public:
    using State = S;
    explicit Notifier(S initial) : m_state(std::move(initial)) {}
    const S& state() const { return m_state; }

protected:
    // Every assignment notifies the watchers, even of an equal state.
    void setState(S state) {
        m_state = std::move(state);
        if (m_onChange)
            m_onChange();
    }

private:
    template <class N> friend class NotifierNode;
    S m_state;
    std::function<void()> m_onChange;
};

template <class N> class NotifierNode final : public NodeBase {
public:
    using State = typename N::State;
    using Body = std::function<std::unique_ptr<N>(Ref)>;
    NotifierNode(Container& c, QString name, Body body)
        : NodeBase(c, std::move(name)), m_body(body) {}
    ~NotifierNode() override { retire(); }
    const State& get() {
        ensureFresh();
        return m_notifier->state();
    }
    N& notifier() {
        ensureFresh();
        return *m_notifier;
    }

protected:
    void compute(const Ref& ref) override {
        retire();
        m_notifier = m_body(ref);
        m_notifier->m_onChange = [this] {
            changed(detail::ValueDependency | detail::FutureDependency);
        };
    }

private:
    // A replaced notifier may still be running one of its methods; it is
    // detached at once and deleted from the event loop.
    void retire() {
        if (!m_notifier)
            return;
        m_notifier->m_onChange = nullptr;
        m_notifier.release()->deleteLater();
    }
    Body m_body;
    std::unique_ptr<N> m_notifier;
};

// ---- providers: global constants that name cells ----------------------------

// A value computed synchronously from other cells.
template <class T> class Provider {
public:
    using NodeType = SyncNode<T>;
    Provider(const char* name, typename NodeType::Body body) : m_name(name), m_body(body) {}
    NodeType& resolve(Container& c) const;

private:
    const char* m_name;
    typename NodeType::Body m_body;
};

// A value produced by a coroutine, observed as an AsyncValue snapshot.
template <class T> class AsyncProvider {
public:
    using NodeType = AsyncNode<T>;
    using ValueType = T;
    AsyncProvider(const char* name, typename NodeType::Body body) : m_name(name), m_body(body) {}
    NodeType& resolve(Container& c) const;

private:
    const char* m_name;
    typename NodeType::Body m_body;
};

// A simple assignable state; the body gives the initial value.
template <class T> class StateProvider {
public:
    using NodeType = StateNode<T>;
    StateProvider(const char* name, typename NodeType::Body body) : m_name(name), m_body(body) {}
    NodeType& resolve(Container& c) const;

private:
    const char* m_name;
    typename NodeType::Body m_body;
};

// A notifier object with methods of its own; watchers see its state.
template <class N> class NotifierProvider {
public:
    using NodeType = NotifierNode<N>;
    NotifierProvider(const char* name, typename NodeType::Body body) : m_name(name), m_body(body) {}
    NodeType& resolve(Container& c) const;

private:
    const char* m_name;
    typename NodeType::Body m_body;
};

template <class T, class Arg> class AsyncFamily;

// One argument's instance of an async family.
template <class T, class Arg> class AsyncFamilyInstance {
public:
    using NodeType = AsyncNode<T>;
    using ValueType = T;
    AsyncFamilyInstance(const AsyncFamily<T, Arg>* family, Arg arg)
        : m_family(family), m_arg(std::move(arg)) {}
    NodeType& resolve(Container& c) const;
    const Arg& arg() const { return m_arg; }

private:
    const AsyncFamily<T, Arg>* m_family;
    Arg m_arg;
};

// One async cell per argument value; arguments compare by equality (through
// operator<, which for the argument types we use agrees with ==).
template <class T, class Arg> class AsyncFamily {
public:
    using Body = std::function<QCoro::Task<T>(Ref, Arg)>;
    AsyncFamily(const char* name, Body body) : m_name(name), m_body(body) {}
    AsyncFamilyInstance<T, Arg> operator()(Arg arg) const { return {this, std::move(arg)}; }

private:
    friend class AsyncFamilyInstance<T, Arg>;
    const char* m_name;
    Body m_body;
};

// ---- the container ----------------------------------------------------------

class Container {
public:
    Container();
    // Runs every cell's dispose hooks (newest cells first, each cell's hooks in
    // registration order) and wakes computations still waiting on the graph.
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    template <class P> auto read(const P& provider) { return provider.resolve(*this).get(); }
    template <class P> void invalidate(const P& provider) {
        markStaleAndFlush(&provider.resolve(*this));
    }
    template <class T> void setState(const StateProvider<T>& provider, T value) {
        provider.resolve(*this).set(std::move(value));
    }
    template <class N> N& notifier(const NotifierProvider<N>& provider) {
        return provider.resolve(*this).notifier();
    }

    // Low-level subscription used by Watcher: the callback runs synchronously
    // whenever the cell changes.
    uint64_t listen(NodeBase* node, std::function<void()> callback);
    void unlisten(NodeBase* node, uint64_t id);

    std::shared_ptr<bool> aliveFlag() const { return m_alive; }

    // Replaces the body of a cell before its first use (tests inject their
    // stores and services this way).
    template <class P>
    void overrideWith(const P& provider, typename P::NodeType::Body body) {
        m_overrides[&provider] = std::move(body);
    }
    template <class Body>
    Body bodyFor(const void* key, const Body& fallback) const {
        auto it = m_overrides.find(key);
        return it == m_overrides.end() ? fallback : std::any_cast<Body>(it->second);
    }

    // Lookup or creation of the cell that a provider names.
    template <class NodeT, class Factory> NodeT& nodeFor(const void* key, Factory&& factory) {
        auto it = m_nodes.find(key);
        if (it != m_nodes.end())
            return static_cast<NodeT&>(*it->second);
        auto& node = adopt(factory());
        m_nodes.emplace(key, &node);
        return static_cast<NodeT&>(node);
    }
    template <class NodeT, class Arg, class Factory>
    NodeT& familyNodeFor(const void* family, const Arg& arg, Factory&& factory) {
        auto& store = m_families[family];
        if (!store)
            store = std::make_unique<FamilyStore<Arg>>();
        auto& map = static_cast<FamilyStore<Arg>&>(*store).nodes;
        auto it = map.find(arg);
        if (it != map.end())
            return static_cast<NodeT&>(*it->second);
        auto& node = adopt(factory());
        node.m_releasable = true;
        m_familyOf[&node] = store.get();
        map.emplace(arg, &node);
        return static_cast<NodeT&>(node);
    }

private:
    friend class NodeBase;
    struct FamilyStoreBase {
        virtual ~FamilyStoreBase() = default;
        virtual void forget(NodeBase* node) = 0;
    };
    template <class Arg> struct FamilyStore : FamilyStoreBase {
        std::map<Arg, NodeBase*> nodes;
        void forget(NodeBase* node) override {
            std::erase_if(nodes, [node](const auto& entry) { return entry.second == node; });
        }
    };

    NodeBase& adopt(std::unique_ptr<NodeBase> node);
    void markStale(NodeBase* node);
    void markStaleAndFlush(NodeBase* node);
    void flush();
    // A family instance lost its last watcher: release it on the next turn of
    // the event loop unless something watches it again by then (a view's
    // rebuild drops and re-takes its subscriptions in one go).
    void considerRelease(NodeBase* node);
    void releaseUnwatched();
    void release(NodeBase* node);

    std::shared_ptr<bool> m_alive;
    std::vector<std::unique_ptr<NodeBase>> m_owned; // creation order
    std::unordered_map<const void*, NodeBase*> m_nodes;
    std::unordered_map<const void*, std::unique_ptr<FamilyStoreBase>> m_families;
    std::unordered_map<const void*, std::any> m_overrides;
    std::unordered_map<NodeBase*, FamilyStoreBase*> m_familyOf;
    std::vector<NodeBase*> m_releaseCandidates;
    QObject m_releaseContext;
    bool m_releaseScheduled = false;
    std::deque<NodeBase*> m_queue;
    bool m_flushing = false;
    int m_computeDepth = 0; // recomputations wait until no body is running
    uint64_t m_nextListenerId = 1;
};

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

// ---- template definitions ---------------------------------------------------

template <class T> typename Provider<T>::NodeType& Provider<T>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(
        this, [&] { return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body)); });
}

template <class T>
typename AsyncProvider<T>::NodeType& AsyncProvider<T>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(
        this, [&] { return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body)); });
}

template <class T>
typename StateProvider<T>::NodeType& StateProvider<T>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(
        this, [&] { return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body)); });
}

template <class N>
typename NotifierProvider<N>::NodeType& NotifierProvider<N>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(
        this, [&] { return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body)); });
}

template <class T, class Arg>
typename AsyncFamilyInstance<T, Arg>::NodeType&
AsyncFamilyInstance<T, Arg>::resolve(Container& c) const {
    return c.familyNodeFor<NodeType>(m_family, m_arg, [&] {
        auto body = m_family->m_body;
        Arg arg = m_arg;
        return std::make_unique<NodeType>(c, QString::fromUtf8(m_family->m_name),
                                          [body, arg](Ref ref) { return body(ref, arg); });
    });
}

template <class T> void AsyncNode<T>::compute(const Ref& ref) {
    const bool first = !m_started;
    m_started = true;
    m_value = m_value.asLoading();
    if (!first)
        changed(detail::ValueDependency | detail::FutureDependency);
    std::optional<QCoro::Task<T>> task;
    try {
        task.emplace(m_body(ref));
    } catch (...) {
        publish(m_generation, std::nullopt, std::current_exception());
        return;
    }
    // Runs on by itself; only the newest computation's result is published,
    // and nothing once the node is released.
    drive(this, aliveFlag(), m_generation, std::move(*task));
}

template <class T>
QCoro::Task<void> AsyncNode<T>::drive(AsyncNode* node, std::shared_ptr<bool> alive,
                                      uint64_t generation, QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    if (*alive)
        node->publish(generation, std::move(value), error);
}

template <class T>
void AsyncNode<T>::publish(uint64_t generation, std::optional<T> value, std::exception_ptr error) {
    if (generation != m_generation)
        return;
    if (error)
        m_value = AsyncValue<T>::error(error, m_value.valueOrNone());
    else
        m_value = AsyncValue<T>::data(std::move(*value));
    changed(detail::ValueDependency);
    wakeWaiters();
}

template <class P> auto Ref::watch(const P& provider) const {
    checkAlive();
    auto& node = provider.resolve(*m_container);
    try {
        auto value = node.get();
        depend(&node, detail::ValueDependency);
        return value;
    } catch (...) {
        // A failed cell recomputes us when it recovers; one caught in a cycle
        // must not gain an edge back to us.
        if (!node.isComputing())
            depend(&node, detail::ValueDependency);
        throw;
    }
}

template <class P> auto Ref::read(const P& provider) const {
    checkAlive();
    return provider.resolve(*m_container).get();
}

template <class P> void Ref::invalidate(const P& provider) const {
    checkAlive();
    m_container->invalidate(provider);
}

template <class P> auto Ref::watchFuture(const P& provider) const {
    using T = typename P::ValueType;
    return [](Ref self, const P* p) -> QCoro::Task<T> {
        self.checkAlive();
        auto* node = &p->resolve(*self.m_container);
        node->ensureFresh();
        self.depend(node, detail::FutureDependency);
        const std::shared_ptr<bool> alive = self.m_alive;
        const std::shared_ptr<bool> sourceAlive = node->aliveFlag();
        while (node->current().isLoading()) {
            co_await node->settled();
            if (!*alive || !*sourceAlive)
                throw DisposedError();
        }
        const auto& snapshot = node->current();
        if (snapshot.isError())
            std::rethrow_exception(snapshot.error());
        co_return *snapshot.valueOrNone();
    }(*this, &provider);
}

} // namespace quorvane::state
