#pragma once

#include "models/notification_settings.h"
#include "services/preferences_store.h"
#include "state/graph.h"

#include <QString>

#include <memory>

namespace quorvane {

// Holds the notification settings: the defaults from the start, replaced by
// the stored record once it is read. A missing, unreadable or malformed entry
// leaves the defaults.
class NotificationSettingsNotifier : public state::Notifier<NotificationSettings> {
public:
    static const QString kStorageKey; // "quorvane_lite_notification_settings"

    explicit NotificationSettingsNotifier(std::shared_ptr<PreferencesStore> store);

private:
    void _load();

    std::shared_ptr<PreferencesStore> m_store;
};

// Created on first read (the notification watcher's) and kept for the life of
// the graph. Reads preferencesStoreProvider.
extern const state::NotifierProvider<NotificationSettingsNotifier> notificationSettingsProvider;

} // namespace quorvane
