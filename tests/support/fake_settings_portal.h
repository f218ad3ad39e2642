#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace quorvane::test {

// The desktop settings portal (org.freedesktop.portal.Settings) reduced to
// the appearance's "color-scheme" (0 none, 1 dark, 2 light), on a bus
// connection of its own. Can play a portal older than ReadOne.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    explicit FakeSettingsPortal(QDBusConnection connection, uint colorScheme,
                                bool knowsReadOne = true);
    ~FakeSettingsPortal() override;

    bool isRegistered() const { return m_registered; }
    // Changes the setting and announces it with SettingChanged.
    void setColorScheme(uint colorScheme);

public Q_SLOTS:
    QDBusVariant ReadOne(const QString& nameSpace, const QString& key, const QDBusMessage& message);
    QDBusVariant Read(const QString& nameSpace, const QString& key, const QDBusMessage& message);

private:
    // Answers an unknown setting with the portal's NotFound error.
    bool knows(const QString& nameSpace, const QString& key, const QDBusMessage& message);

    QDBusConnection m_connection;
    uint m_colorScheme;
    bool m_knowsReadOne;
    bool m_registered = false;
};

} // namespace quorvane::test
