#include "providers/notification_settings_provider.h"

#include "providers/app_providers.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNotificationSettings, "quorvane.notifications.settings", QtWarningMsg)

namespace quorvane {

const QString NotificationSettingsNotifier::kStorageKey =
    QStringLiteral("quorvane_lite_notification_settings");

NotificationSettingsNotifier::NotificationSettingsNotifier(std::shared_ptr<PreferencesStore> store)
    : state::Notifier<NotificationSettings>(NotificationSettings{}), m_store(std::move(store)) {
    _load();
}

// The store answers synchronously, so the stored record is in place before
// anyone can read the cell: the watcher's first check already honours it.
void NotificationSettingsNotifier::_load() {
    try {
        if (!m_store)
            return;
        const std::optional<QString> text = m_store->getText(kStorageKey);
        if (!text)
            return;
        const QByteArray utf8 = text->toUtf8();
        const Json json = parseJson(std::string_view(utf8.constData(), utf8.size()));
        setState(NotificationSettings::fromJson(json));
    } catch (...) {
        // The defaults stay; the entry is left as it is for the user to fix.
        qCDebug(lcNotificationSettings)
            << "stored notification settings ignored:" << errorText(std::current_exception());
    }
}

const state::NotifierProvider<NotificationSettingsNotifier>
    notificationSettingsProvider("notificationSettingsProvider", [](state::Ref ref) {
        return std::make_unique<NotificationSettingsNotifier>(ref.read(preferencesStoreProvider));
    });

} // namespace quorvane
