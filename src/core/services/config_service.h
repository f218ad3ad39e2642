#pragma once

#include "models/app_config.h"
#include "services/preferences_store.h"
#include "services/secure_store.h"
#include "utils/app_paths.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quorvane {

// Loads and stores the configuration and the admin token. The configuration
// is JSON text in the preferences store; the token lives only in the secure
// store (and in the token files the backend writes). Holds no state of its
// own besides the stores and the paths it was given.
class ConfigService {
public:
    static const QString kConfigKey;       // "quorvane_lite_app_config"
    static const QString kLegacyConfigKey; // "quorvainlite_app_config"
    static const QString kLegacyTokenKey;  // "quorvane_lite_admin_token"
    static const QString kOlderTokenKey;   // "quorvainlite_admin_token"
    static const QString kSecureTokenKey;  // "quorvane_lite_admin_token_secure"

    ConfigService(std::shared_ptr<PreferencesStore> preferences,
                  std::shared_ptr<SecureStore> secureStore, AppPaths paths = AppPaths());

    // The stored configuration (or the default one) with the token filled in
    // and empty fields defaulted from disk; migrates older keys on the way.
    // Throws ConfigDecodeError, PreferencesError or FileSystemError.
    QCoro::Task<AppConfig> load();
    // Stores the configuration; a non-empty token goes to the secure store
    // (skipped when that is unavailable). Throws PreferencesError.
    QCoro::Task<void> save(AppConfig config);
    // Deletes the token everywhere. Throws SecureStoreError when the secure
    // store is unavailable, PreferencesError.
    QCoro::Task<void> clearAdminToken();

    // Fills an empty manager path, data directory and token from what is
    // found on disk. The filled values are not saved.
    QCoro::Task<AppConfig> _applyDefaults(AppConfig config);
    // Adopts and stores the token the backend wrote when it differs from the
    // configured one; returns the configuration, changed or not.
    QCoro::Task<AppConfig> syncAdminTokenFromBackend(AppConfig config);

    const AppPaths& paths() const { return m_paths; }

private:
    QString _defaultDataDir(bool executableFound, const QString& managerPath) const;
    QString _defaultManagerPath() const;
    std::optional<QString> _managerPathFromExecutable() const;
    QString _readAdminTokenFromFiles(const QString& dataDir, const QString& managerPath) const;
    static QString _readTokenFile(const QString& path);
    QCoro::Task<void> _persistAdminToken(QString token);

    std::shared_ptr<PreferencesStore> m_preferences;
    std::shared_ptr<SecureStore> m_secureStore;
    AppPaths m_paths;
};

} // namespace quorvane
