#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvane {

// The desktop's light or dark preference, as the settings portal reports it
// (org.freedesktop.portal.Settings, "org.freedesktop.appearance" /
// "color-scheme"). The first read is asynchronous with a short time limit, so
// start-up never waits on a missing or hung portal; later changes arrive with
// the portal's SettingChanged signal.
class DesktopAppearance : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{1000};
    // Where the portal answers, and the setting read.
    static const QString kService;
    static const QString kPath;
    static const QString kInterface;
    static const QString kNamespace;
    static const QString kKey;

    explicit DesktopAppearance(QDBusConnection connection = QDBusConnection::sessionBus(),
                               std::chrono::milliseconds callTimeout = kDefaultCallTimeout,
                               QObject* parent = nullptr);

    // True for "prefer dark", false for "prefer light"; none while no portal
    // answered, or when the desktop states no preference.
    std::optional<bool> prefersDark() const { return m_prefersDark; }
    // Called whenever prefersDark() changes.
    std::function<void()> onChange;

    // The portal's encoding: 1 prefer dark, 2 prefer light, anything else none.
    static std::optional<bool> fromColorScheme(const QVariant& value);

private Q_SLOTS:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& method);
    void apply(const QVariant& value);

    QDBusConnection m_connection;
    std::chrono::milliseconds m_callTimeout;
    std::optional<bool> m_prefersDark;
    bool m_changedMeanwhile = false;
};

} // namespace quorvane
