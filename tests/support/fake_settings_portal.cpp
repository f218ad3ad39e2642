/*
 * Serves one setting, the colour scheme, on the bus connection it is given. ReadOne and Read both
 * ask knows() whether the namespace and key match; on a mismatch knows() has already sent the
 * error, so the callers just return. Both read the same stored value but wrap it differently, and
 * setColorScheme changes that value and broadcasts it.
 */
#include "support/fake_settings_portal.h"

#include "services/desktop_appearance.h"

namespace quorvane::test {

namespace {

// Aliases of the constants in DesktopAppearance, so the names served here follow that class when
// they change.
const QString& kService = DesktopAppearance::kService;
const QString& kPath = DesktopAppearance::kPath;
const QString& kInterface = DesktopAppearance::kInterface;
const QString& kNamespace = DesktopAppearance::kNamespace;
const QString& kKey = DesktopAppearance::kKey;

} // namespace

FakeSettingsPortal::FakeSettingsPortal(QDBusConnection connection, uint colorScheme,
                                       bool knowsReadOne)
    : m_connection(std::move(connection)), m_colorScheme(colorScheme),
      m_knowsReadOne(knowsReadOne) {
    m_registered = m_connection.isConnected() && m_connection.registerService(kService) &&
                   m_connection.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
}

FakeSettingsPortal::~FakeSettingsPortal() {
    m_connection.unregisterObject(kPath);
    m_connection.unregisterService(kService);
}

void FakeSettingsPortal::setColorScheme(uint colorScheme) {
    // Stored before the signal goes out, so a client that reads again on SettingChanged gets the
    // new value.
    m_colorScheme = colorScheme;
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    // The signal carries namespace, key and value, with the value in a single variant as in
    // ReadOne.
    signal << kNamespace << kKey << QVariant::fromValue(QDBusVariant(colorScheme));
    m_connection.send(signal);
}

QDBusVariant FakeSettingsPortal::ReadOne(const QString& nameSpace, const QString& key,
                                         const QDBusMessage& message) {
    if (!m_knowsReadOne) {
        // Marks the reply as handled by hand; otherwise the empty variant returned below would be
        // sent as well as the error.
        message.setDelayedReply(true);
        m_connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                                   QStringLiteral("No such method ReadOne")));
        return {};
    }
    if (!knows(nameSpace, key, message))
        return {};
    return QDBusVariant(m_colorScheme);
}

bool FakeSettingsPortal::knows(const QString& nameSpace, const QString& key,
                               const QDBusMessage& message) {
    if (nameSpace == kNamespace && key == kKey)
        return true;
    message.setDelayedReply(true);
    m_connection.send(message.createErrorReply(
        QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("not found")));
    return false;
}

// The older form: the value inside a second variant.
QDBusVariant FakeSettingsPortal::Read(const QString& nameSpace, const QString& key,
                                      const QDBusMessage& message) {
    if (!knows(nameSpace, key, message))
        return {};
    // A client has to unwrap twice: the outer variant holds another variant, and that one holds
    // the number.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(m_colorScheme)));
}

} // namespace quorvane::test
