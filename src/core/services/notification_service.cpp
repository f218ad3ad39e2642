#include "services/notification_service.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariantMap>

#include <QCoro/QCoroDBusPendingCall>

Q_LOGGING_CATEGORY(lcNotify, "quorvane.notifications", QtWarningMsg)

namespace quorvane {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

const QString NotificationService::kAppName = QStringLiteral("Quorvane Lite");
const QString NotificationService::kDefaultAction = QStringLiteral("Open");

std::shared_ptr<NotificationService> NotificationService::instance() {
    // Never destroyed: it must outlive every static that might still send,
    // and the bus connection must not be torn down after Qt's own statics.
    static const auto* const service = new std::shared_ptr<NotificationService>(create());
    return *service;
}

std::shared_ptr<NotificationService>
NotificationService::create(QDBusConnection connection, std::chrono::milliseconds timeout) {
    return std::shared_ptr<NotificationService>(
        new NotificationService(std::move(connection), timeout));
}

NotificationService::NotificationService(QDBusConnection connection,
                                         std::chrono::milliseconds callTimeout)
    : m_connection(std::move(connection)), m_callTimeout(callTimeout) {}

QCoro::Task<void> NotificationService::init() {
    if (m_initialized)
        co_return;
    // Nothing to ask the server up front: a missing or hung server shows up
    // (and is ignored) at the first Notify. Clicking a notification runs the
    // default action, which has no handler here.
    if (!m_connection.isConnected())
        qCDebug(lcNotify) << "no session bus:" << m_connection.lastError().message();
    m_defaultAction = kDefaultAction;
    // Set after a failure too: a missing server is not asked again.
    m_initialized = true;
    co_return;
}

QCoro::Task<void> NotificationService::show(int id, QString title, QString body) {
    const auto self = shared_from_this(); // the reply may arrive after the caller let go
    if (!m_initialized)
        co_await init();
    if (!m_connection.isConnected()) {
        qCDebug(lcNotify) << "notification" << id << "not sent: no session bus";
        co_return;
    }

    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QStringList actions = {QStringLiteral("default"), m_defaultAction};
    message << kAppName << m_serverIds.value(id, 0u) << QString() << title << body << actions
            << QVariantMap() << qint32(-1);
    const QDBusPendingCall call =
        m_connection.asyncCall(message, static_cast<int>(m_callTimeout.count()));
    const QDBusMessage reply = co_await call;

    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCDebug(lcNotify) << "notification" << id << "not shown:" << reply.errorName()
                          << reply.errorMessage();
        co_return;
    }
    const QList<QVariant> arguments = reply.arguments();
    if (arguments.size() != 1 || arguments.first().metaType() != QMetaType::fromType<uint>()) {
        qCDebug(lcNotify) << "notification" << id << "shown, but the reply carries no number";
        co_return;
    }
    m_serverIds.insert(id, arguments.first().toUInt());
}

} // namespace quorvane
