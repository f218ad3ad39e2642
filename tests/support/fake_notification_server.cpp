/*
 * Runs a message bus daemon as a child process and plays a notification service on a connection to
 * it. PrivateBus starts the daemon, takes the address from its output and opens connections to
 * that address. FakeNotificationServer claims the service name and path on the connection it is
 * given, so a client on another connection reaches Notify through the daemon. The mode at the time
 * of a call decides the reply, and the call is recorded in each mode.
 */
#include "support/fake_notification_server.h"

namespace quorvane::test {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

PrivateBus::PrivateBus() {
    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                           QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000))
        return;
    // Waits for a whole line, since the address may arrive in pieces. The loop also ends when 5 s
    // pass without output or the daemon exits; the address is then empty if nothing was printed,
    // and isRunning() reports false.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    for (const QString& name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000))
        m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect() {
    static int counter = 0;
    // The counter is shared by all PrivateBus objects because Qt keeps connection names per
    // process: a name already in use would return the existing connection, possibly to another
    // bus.
    const QString name = QStringLiteral("test-private-bus-%1").arg(++counter);
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

FakeNotificationServer::FakeNotificationServer(QDBusConnection connection, Mode mode)
    : m_connection(std::move(connection)), m_mode(mode) {
    // The chain stops at the first failure, so the object is exported only once the name is held.
    m_registered = m_connection.isConnected() && m_connection.registerService(kService) &&
                   m_connection.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
}

FakeNotificationServer::~FakeNotificationServer() {
    m_connection.unregisterObject(kPath);
    m_connection.unregisterService(kService);
}

uint FakeNotificationServer::Notify(const QString& app_name, uint replaces_id,
                                    const QString& app_icon, const QString& summary,
                                    const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int expire_timeout,
                                    const QDBusMessage& message) {
    Call call{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, 0};
    switch (m_mode) {
    case Mode::Answer:
        // Only answered calls use up a number: the first gets 101 and the next 102, however many
        // were refused in between.
        call.answered = m_nextNumber++;
        m_calls.append(call);
        return call.answered;
    case Mode::NeverAnswer:
        // Without this, QtDBus would send the 0 returned below as a normal reply.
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
