#pragma once

// The container that owns every cell of the graph.

#include "state/providers.h"

#include <QObject>

#include <any>
#include <deque>
#include <unordered_map>

namespace quorvane::state {

class Container {
public:
    Container();
    // Runs every cell's dispose hooks (newest cells first, each cell's hooks in
    // registration order) and wakes computations still waiting on the graph.
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    template <class P> auto read(const P& provider) { return provider.resolve(*this).get(); }
    // An argument nobody has asked for yet has nothing to refresh: its family
    // instance is not created, since nothing would ever release it.
    template <class P> void invalidate(const P& provider) {
        if constexpr (requires { provider.existing(*this); }) {
            if (auto* node = provider.existing(*this))
                markStaleAndFlush(node);
        } else {
            markStaleAndFlush(&provider.resolve(*this));
        }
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
    template <class P> void overrideWith(const P& provider, typename P::NodeType::Body body) {
        m_overrides[&provider] = std::move(body);
    }
    template <class Body> Body bodyFor(const void* key, const Body& fallback) const {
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
    template <class NodeT, class Arg>
    NodeT* existingFamilyNode(const void* family, const Arg& arg) {
        auto store = m_families.find(family);
        if (store == m_families.end())
            return nullptr;
        auto& map = static_cast<FamilyStore<Arg>&>(*store->second).nodes;
        auto it = map.find(arg);
        return it == map.end() ? nullptr : static_cast<NodeT*>(it->second);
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

} // namespace quorvane::state
