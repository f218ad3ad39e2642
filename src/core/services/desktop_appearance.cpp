/*
 * Tracks the desktop's dark or light preference over D-Bus without blocking. The constructor
 * subscribes to the change signal and then starts one asynchronous read; the read's answer and
 * each matching signal both end in apply(), which stores the decoded value and calls onChange only
 * when it differs. m_changedMeanwhile orders the two sources, so a late answer to the read cannot
 * overwrite a newer signal.
 */
#include "services/desktop_appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

namespace quorvane {

Q_LOGGING_CATEGORY(lcAppearance, "quorvane.appearance", QtWarningMsg)

const QString DesktopAppearance::kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString DesktopAppearance::kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString DesktopAppearance::kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString DesktopAppearance::kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString DesktopAppearance::kKey = QStringLiteral("color-scheme");

namespace {

// Older portals answer Read with the value wrapped in a second variant.
QVariant unwrap(QVariant value) {
    // Peels off as many layers as there are: the number 1 wrapped once and wrapped twice both come
    // out as 1.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

} // namespace

DesktopAppearance::DesktopAppearance(QDBusConnection connection,
                                     std::chrono::milliseconds callTimeout, QObject* parent)
    : QObject(parent), m_connection(std::move(connection)), m_callTimeout(callTimeout) {
    if (!m_connection.isConnected())
        return;
    // The slot is found by its signature, whose QDBusVariant Qt knows by name
    // only once the type is registered; unregistered, the connection fails
    // and no change would ever be heard.
    qRegisterMetaType<QDBusVariant>();
    if (!m_connection.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                              SLOT(settingChanged(QString, QString, QDBusVariant))))
        qCWarning(lcAppearance) << "cannot follow desktop appearance changes";
    // Subscribed first, read second: a change that falls between the two steps is then still
    // heard.
    read(QStringLiteral("ReadOne"));
}

std::optional<bool> DesktopAppearance::fromColorScheme(const QVariant& value) {
    bool ok = false;
    const uint scheme = unwrap(value).toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (scheme == 1)
        return true;
    if (scheme == 2)
        return false;
    return std::nullopt;
}

void DesktopAppearance::read(const QString& method) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message << kNamespace << kKey;
    auto* watcher = new QDBusPendingCallWatcher(
        m_connection.asyncCall(message, static_cast<int>(m_callTimeout.count())), this);
    // The watcher is a child of this object, which is also the connection's context, so destroying
    // the object drops a pending answer.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (reply.isError()) {
            // Portals before version 2 know only Read.
            if (method == QLatin1String("ReadOne") &&
                reply.error().type() == QDBusError::UnknownMethod) {
                // Happens at most once, since the retry passes a method name that fails the test
                // above.
                read(QStringLiteral("Read"));
                return;
            }
            qCInfo(lcAppearance) << "no desktop appearance:" << reply.error().message();
            return;
        }
        // A change signalled while the read was under way is newer than its answer.
        if (!m_changedMeanwhile)
            apply(reply.value().variant());
    });
}

void DesktopAppearance::settingChanged(const QString& nameSpace, const QString& key,
                                       const QDBusVariant& value) {
    // The signal also reports other settings; those must not set the flag, or the answer to the
    // first read would be discarded.
    if (nameSpace != kNamespace || key != kKey)
        return;
    m_changedMeanwhile = true;
    apply(value.variant());
}

void DesktopAppearance::apply(const QVariant& value) {
    const std::optional<bool> dark = fromColorScheme(value);
    if (dark == m_prefersDark)
        return;
    // Stored before the callback runs, so a handler that asks prefersDark() sees the new value.
    m_prefersDark = dark;
    if (onChange)
        onChange();
}

} // namespace quorvane
