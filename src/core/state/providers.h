#pragma once

// Providers: global constants that name cells, and families of async cells
// keyed by argument.

#include "state/cells.h"

namespace quorvane::state {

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
    // The instance if it exists, without creating it.
    NodeType* existing(Container& c) const;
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

} // namespace quorvane::state
