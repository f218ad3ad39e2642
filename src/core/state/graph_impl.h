/*
 * Turns providers into cells and runs the asynchronous ones. resolve() finds or creates the node
 * behind a provider, and the Ref calls go through it to read, watch or invalidate. An async
 * computation passes from compute() to drive(), which awaits the body's task, and then to
 * publish(), which stores the result and wakes the coroutines suspended in watchFuture().
 */
#pragma once

// Bodies of the graph's templates; they need every type above them complete.
// Include state/graph.h rather than this file.

#include "state/container.h"

namespace quorvane::state {

// The provider's address is the key, so a copy of a provider names a different cell. Overrides are
// looked up while the node is built; one set later does not reach it.
template <class T> typename Provider<T>::NodeType& Provider<T>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(this, [&] {
        return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body));
    });
}

template <class T>
typename AsyncProvider<T>::NodeType& AsyncProvider<T>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(this, [&] {
        return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body));
    });
}

template <class T>
typename StateProvider<T>::NodeType& StateProvider<T>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(this, [&] {
        return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body));
    });
}

template <class N>
typename NotifierProvider<N>::NodeType& NotifierProvider<N>::resolve(Container& c) const {
    return c.nodeFor<NodeType>(this, [&] {
        return std::make_unique<NodeType>(c, QString::fromUtf8(m_name), c.bodyFor(this, m_body));
    });
}

template <class T, class Arg>
typename AsyncFamilyInstance<T, Arg>::NodeType*
AsyncFamilyInstance<T, Arg>::existing(Container& c) const {
    return c.existingFamilyNode<NodeType>(m_family, m_arg);
}

template <class T, class Arg>
typename AsyncFamilyInstance<T, Arg>::NodeType&
AsyncFamilyInstance<T, Arg>::resolve(Container& c) const {
    return c.familyNodeFor<NodeType>(m_family, m_arg, [&] {
        // Copied into the cell's body, which can outlive this instance, often a temporary.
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
    // m_computeDepth is above zero here, so dependents marked now are recomputed after compute()
    // has returned.
    if (!first)
        changed(detail::ValueDependency | detail::FutureDependency);
    std::optional<QCoro::Task<T>> task;
    try {
        task.emplace(m_body(ref));
    } catch (...) {
        publish(m_generation, std::nullopt, std::current_exception());
        return;
    }
    // Runs on by itself; only the newest computation's result is published.
    drive(this, aliveFlag(), m_generation, std::move(*task));
}

// The flag is held in the coroutine frame, so it can be tested after the await even if the node
// has been destroyed.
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
    // If computation 5 starts while 4 is still awaiting, 4 ends here and its result is dropped.
    if (generation != m_generation)
        return;
    if (error)
        m_value = AsyncValue<T>::error(error, m_value.valueOrNone());
    else
        m_value = AsyncValue<T>::data(std::move(*value));
    // Future-only watchers are skipped (2 & 1 is 0): those still waiting are resumed by
    // wakeWaiters(), and a recomputation would start them over instead of handing them the result.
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

// No edge is recorded, so later changes of the cell do not recompute the caller.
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
    // Handle and pointer are parameters because those are kept in the coroutine frame, while
    // captures would die with the lambda object. The pointer is not used after the first
    // suspension, so a temporary family instance will do.
    return [](Ref self, const P* p) -> QCoro::Task<T> {
        self.checkAlive();
        auto* node = &p->resolve(*self.m_container);
        node->ensureFresh();
        self.depend(node, detail::FutureDependency);
        const std::shared_ptr<bool> alive = self.m_alive;
        const std::shared_ptr<bool> sourceAlive = node->aliveFlag();
        // A newer computation may have begun by the time this resumes, hence a loop.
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
