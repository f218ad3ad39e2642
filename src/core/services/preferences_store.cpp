#include "services/preferences_store.h"

#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

namespace quorvane {

namespace {

QString statusText(QSettings::Status status) {
    return status == QSettings::FormatError ? QStringLiteral("the file is malformed")
                                            : QStringLiteral("the file cannot be accessed");
}

void throwOnError(const QSettings& settings, const QString& action) {
    if (settings.status() != QSettings::NoError)
        throw PreferencesError(
            QStringLiteral("Could not %1 preferences at %2: %3")
                .arg(action, settings.fileName(), statusText(settings.status())));
}

} // namespace

SettingsPreferencesStore::SettingsPreferencesStore(const QString& filePath)
    : m_filePath(filePath) {}

QString SettingsPreferencesStore::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/QuorvaneLite/settings.ini");
}

// A fresh QSettings per operation: its status is sticky, so a reused object
// would keep reporting an old failure (or hide a new one).
std::optional<QString> SettingsPreferencesStore::getText(const QString& key) {
    QSettings settings(m_filePath, QSettings::IniFormat);
    const QVariant value = settings.value(key);
    throwOnError(settings, QStringLiteral("read"));
    if (!value.isValid())
        return std::nullopt;
    // The INI reader turns an unquoted text with commas (a hand edit) into a list.
    if (value.typeId() != QMetaType::QString)
        throw PreferencesError(QStringLiteral("Preference \"%1\" in %2 does not hold text")
                                   .arg(key, settings.fileName()));
    return value.toString();
}

void SettingsPreferencesStore::setText(const QString& key, const QString& value) {
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    throwOnError(settings, QStringLiteral("write"));
}

void SettingsPreferencesStore::remove(const QString& key) {
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.remove(key);
    settings.sync();
    throwOnError(settings, QStringLiteral("write"));
}

} // namespace quorvane
