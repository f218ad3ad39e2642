#pragma once

#include "services/backend_service.h"

#include <QObject>

#include <functional>
#include <memory>

namespace quorvane {

// The supervisor's state is no cell of the graph: a view that shows it follows
// the current supervisor's signal, and each change asks for the view's rebuild
// on the event loop.
class SupervisorFollower {
public:
    SupervisorFollower(QObject* context, std::function<void()> onChange)
        : m_context(context), m_onChange(std::move(onChange)) {}
    ~SupervisorFollower() { QObject::disconnect(m_connection); }
    SupervisorFollower(const SupervisorFollower&) = delete;
    SupervisorFollower& operator=(const SupervisorFollower&) = delete;

    void follow(const std::shared_ptr<BackendService>& backend) {
        if (m_backend.lock() == backend)
            return;
        QObject::disconnect(m_connection);
        m_backend = backend;
        if (backend)
            m_connection = QObject::connect(backend.get(), &BackendService::stateChanged, m_context,
                                            m_onChange, Qt::QueuedConnection);
    }

private:
    QObject* m_context;
    std::function<void()> m_onChange;
    std::weak_ptr<BackendService> m_backend;
    QMetaObject::Connection m_connection;
};

} // namespace quorvane
