#include "support/fake_notification_server.h"

namespace quorvane::test {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QString uniqueConnectionName() {
    static int counter = 0;
    return QStringLiteral("fake-notification-server-%1").arg(++counter);
}

} // namespace

FakeNotificationServer::FakeNotificationServer(Mode mode)
    : m_connectionName(uniqueConnectionName()),
      m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName)),
      m_mode(mode) {
    m_registered = m_connection.isConnected() && m_connection.registerService(kService) &&
                   m_connection.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
}

FakeNotificationServer::~FakeNotificationServer() {
    m_connection.unregisterObject(kPath);
    m_connection.unregisterService(kService);
    QDBusConnection::disconnectFromBus(m_connectionName);
}

uint FakeNotificationServer::Notify(const QString& app_name, uint replaces_id,
                                    const QString& app_icon, const QString& summary,
                                    const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int expire_timeout,
                                    const QDBusMessage& message) {
    Call call{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, 0};
    switch (m_mode) {
    case Mode::Answer:
        call.answered = m_nextNumber++;
        m_calls.append(call);
        return call.answered;
    case Mode::NeverAnswer:
        message.setDelayedReply(true); // and no reply is ever sent
        break;
    case Mode::Refuse:
        message.setDelayedReply(true);
        m_connection.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                     QStringLiteral("notifications are off")));
        break;
    }
    m_calls.append(call);
    return 0;
}

} // namespace quorvane::test
