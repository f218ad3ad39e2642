#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace quorvane {

// Sends desktop notifications through the freedesktop notification server
// (org.freedesktop.Notifications on the session bus). Every call is
// asynchronous with a short time limit, so a hung server never blocks the UI
// thread, and every failure is swallowed: notifications are a courtesy.
//
// A notification shown again under the same id replaces the earlier one: the
// number the server returned for an id is passed as replaces-id next time.
class NotificationService : public std::enable_shared_from_this<NotificationService> {
public:
    static const QString kAppName;       // "Quorvane Lite"
    static const QString kDefaultAction; // "Open"
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{3000};

    // The process-wide sender on the session bus, created on first use.
    static std::shared_ptr<NotificationService> instance();

    // Prefer instance(); tests create their own with a shorter time limit.
    static std::shared_ptr<NotificationService>
    create(QDBusConnection connection = QDBusConnection::sessionBus(),
           std::chrono::milliseconds callTimeout = kDefaultCallTimeout);

    // Prepares the sender once; later calls return at once. Never fails.
    QCoro::Task<void> init();
    // Never fails; returns when the server answered or the time limit passed.
    QCoro::Task<void> show(int id, QString title, QString body);

    bool isInitialized() const { return m_initialized; }

private:
    NotificationService(QDBusConnection connection, std::chrono::milliseconds callTimeout);

    QDBusConnection m_connection;
    std::chrono::milliseconds m_callTimeout;
    bool m_initialized = false;
    QString m_defaultAction;
    QHash<int, uint> m_serverIds; // our id -> the server's last notification number
};

} // namespace quorvane
