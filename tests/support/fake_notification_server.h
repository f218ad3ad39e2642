#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace quorvane::test {

// A message bus daemon of the test's own. Test programs run in parallel on
// one session bus, and only one of them can own a well-known name there; on a
// private bus each fixture owns it alone (and nothing reaches a real desktop).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    // A new connection to this bus, closed when the bus goes.
    QDBusConnection connect();

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

// A desktop notification server on a bus connection of its own (so calls
// really travel through the bus daemon). Records every Notify and answers each
// with a fresh notification number, never answers, or refuses with an error.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    enum class Mode { Answer, NeverAnswer, Refuse };

    struct Call {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint answered = 0; // the number returned, 0 when none was
    };

    explicit FakeNotificationServer(QDBusConnection connection, Mode mode = Mode::Answer);
    ~FakeNotificationServer() override;

    // Whether the service name and the object were registered.
    bool isRegistered() const { return m_registered; }
    void setMode(Mode mode) { m_mode = mode; }
    const QList<Call>& calls() const { return m_calls; }

public Q_SLOTS:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout, const QDBusMessage& message);

private:
    QDBusConnection m_connection;
    Mode m_mode;
    bool m_registered = false;
    uint m_nextNumber = 101;
    QList<Call> m_calls;
};

} // namespace quorvane::test
