#pragma once

// The cell kinds: computed, async, assignable state and notifier cells.

#include "state/async_value.h"
#include "state/node.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace quorvane::state {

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
        if (m_error)
            std::rethrow_exception(m_error);
        return *m_value;
    }
    // Every assignment notifies, even of an equal value. An assigned value
    // replaces a failed initial one.
    void set(T value) {
        ensureFresh();
        m_value = std::move(value);
        m_error = nullptr;
        changed(detail::ValueDependency | detail::FutureDependency);
    }

protected:
    // A failed computation is kept like a value: every read raises it again.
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
    const State& get() { return notifier().state(); }
    N& notifier() {
        ensureFresh();
        if (m_error)
            std::rethrow_exception(m_error);
        return *m_notifier;
    }

protected:
    // A failed creation is kept: every read raises it again until the cell
    // is recomputed.
    void compute(const Ref& ref) override {
        retire();
        m_error = nullptr;
        try {
            m_notifier = m_body(ref);
        } catch (...) {
            m_error = std::current_exception();
            return;
        }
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
    std::exception_ptr m_error;
};

} // namespace quorvane::state
