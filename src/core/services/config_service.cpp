/*
 * Loads, completes and stores the application's configuration, with its JSON text in the
 * preferences and the admin token in the secure store. load() reads both, moves entries from older
 * keys to the current ones, and passes the result to _applyDefaults(), which fills an empty
 * manager path, data directory and token in that order because each lookup uses the ones before
 * it. The token files written on disk are the last source when loading, but the first in
 * syncAdminTokenFromBackend(). An unavailable secure store is logged and tolerated while loading
 * and saving, whereas undecodable JSON or an unreadable token file is thrown to the caller.
 */
#include "services/config_service.h"

#include "utils/path_utils.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringDecoder>

namespace quorvane {

Q_LOGGING_CATEGORY(lcConfig, "quorvane.config", QtWarningMsg)

const QString ConfigService::kConfigKey = QStringLiteral("quorvane_lite_app_config");
const QString ConfigService::kLegacyConfigKey = QStringLiteral("quorvainlite_app_config");
// Token entries kept as plain preferences text. load() consults them only when the secure store
// yields no token.
const QString ConfigService::kLegacyTokenKey = QStringLiteral("quorvane_lite_admin_token");
const QString ConfigService::kOlderTokenKey = QStringLiteral("quorvainlite_admin_token");
const QString ConfigService::kSecureTokenKey = QStringLiteral("quorvane_lite_admin_token_secure");

namespace {

// Counts the executable's own directory, so at most 11 of its ancestors are searched.
constexpr int kExecutableSearchDepth = 12;

AppConfig decodeStoredConfig(const QString& text) {
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(text.toStdString());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigDecodeError(QStringLiteral("Stored configuration is not valid JSON: ") +
                                QString::fromUtf8(e.what()));
    }
    if (!json.is_object())
        throw ConfigDecodeError(QStringLiteral("Stored configuration is not a JSON object"));
    return AppConfig::fromJson(json);
}

// The first candidate that is a built manager checkout.
std::optional<QString> firstManagerCheckout(const QString& dir) {
    // The sibling is tried before the child: for /src/app that is /src/manager, then
    // /src/app/manager.
    for (const QString& candidate :
         {normalizePath(joinPath(dir, "..", "manager")), joinPath(dir, "manager")}) {
        if (AppPaths::hasManagerDist(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace

ConfigService::ConfigService(std::shared_ptr<PreferencesStore> preferences,
                             std::shared_ptr<SecureStore> secureStore, AppPaths paths)
    : m_preferences(std::move(preferences)), m_secureStore(std::move(secureStore)),
      m_paths(std::move(paths)) {}

QCoro::Task<AppConfig> ConfigService::load() {
    std::optional<QString> text = m_preferences->getText(kConfigKey);
    if (!text) {
        text = m_preferences->getText(kLegacyConfigKey);
        if (text) {
            // Written under the current key before the old one is removed, so the text is stored
            // under at least one key throughout.
            m_preferences->setText(kConfigKey, *text);
            m_preferences->remove(kLegacyConfigKey);
        }
    }
    // Missing and empty text both give the defaults; malformed text throws instead, leaving the
    // stored entry as it was.
    AppConfig config =
        text && !text->isEmpty() ? decodeStoredConfig(*text) : AppConfig::defaultConfig();

    QString token;
    try {
        token = (co_await m_secureStore->read(kSecureTokenKey)).value_or(QString());
    } catch (const SecureStoreError&) {
        // The token stays empty here, so the older entries and then the token files are still
        // tried.
        qCDebug(lcConfig) << "secure store unavailable while loading the admin token";
    }

    if (token.isEmpty()) {
        std::optional<QString> older = m_preferences->getText(kLegacyTokenKey);
        if (!older)
            older = m_preferences->getText(kOlderTokenKey);
        token = older.value_or(QString());
        if (!token.isEmpty()) {
            // Move the clear-text token into the secure store. It stays where
            // it is if the secure store cannot take it, so it is not lost.
            try {
                co_await m_secureStore->write(kSecureTokenKey, token);
                m_preferences->remove(kLegacyTokenKey);
                m_preferences->remove(kOlderTokenKey);
            } catch (const Error&) {
                qCDebug(lcConfig) << "moving the older admin token stopped early";
            }
        }
    }

    if (!token.isEmpty())
        config = config.copyWith({.adminToken = token});
    co_return co_await _applyDefaults(config);
}

// An empty token leaves the secure store's entry untouched; removing it takes clearAdminToken().
QCoro::Task<void> ConfigService::save(AppConfig config) {
    if (!config.adminToken.isEmpty()) {
        try {
            co_await m_secureStore->write(kSecureTokenKey, config.adminToken);
        } catch (const SecureStoreError&) {
            qCDebug(lcConfig) << "secure store unavailable; admin token not stored";
        }
    }
    m_preferences->remove(kLegacyTokenKey);
    m_preferences->remove(kOlderTokenKey);
    m_preferences->setText(kConfigKey, QString::fromStdString(config.toJson().dump()));
}

QCoro::Task<void> ConfigService::clearAdminToken() {
    // A failure here is not caught, so it reaches the caller before the older entries are removed.
    co_await m_secureStore->remove(kSecureTokenKey);
    m_preferences->remove(kLegacyTokenKey);
    m_preferences->remove(kOlderTokenKey);
}

// Fills only what is empty, so configured values win. The paths found are returned but not stored;
// until a caller saves them they are worked out again on each load.
QCoro::Task<AppConfig> ConfigService::_applyDefaults(AppConfig config) {
    const bool executableFound = m_paths.resolveBackendBinary().has_value();

    QString managerPath = config.managerPath;
    // With a backend executable present the launcher does not need a manager checkout, so the path
    // may stay empty.
    if (managerPath.isEmpty() && !executableFound)
        managerPath = _defaultManagerPath();

    QString dataDir = config.dataDir;
    if (dataDir.isEmpty())
        dataDir = _defaultDataDir(executableFound, managerPath);

    QString token = config.adminToken;
    if (token.isEmpty()) {
        const QString fromFile = _readAdminTokenFromFiles(dataDir, managerPath);
        if (!fromFile.isEmpty())
            token = fromFile;
    }

    AppConfig result =
        config.copyWith({.adminToken = token, .managerPath = managerPath, .dataDir = dataDir});
    // True only for a token just read from a file, since a configured one is never replaced above.
    if (!token.isEmpty() && token != config.adminToken)
        co_await _persistAdminToken(token);
    co_return result;
}

// Here the file wins over a configured token. With no token in the files, or the same one, nothing
// is written and the configuration comes back unchanged.
QCoro::Task<AppConfig> ConfigService::syncAdminTokenFromBackend(AppConfig config) {
    const QString fromFile = _readAdminTokenFromFiles(config.dataDir, config.managerPath);
    if (fromFile.isEmpty() || fromFile == config.adminToken)
        co_return config;
    AppConfig updated = config.copyWith({.adminToken = fromFile});
    co_await _persistAdminToken(fromFile);
    co_await save(updated);
    co_return updated;
}

QString ConfigService::_defaultDataDir(bool executableFound, const QString& managerPath) const {
    const QString installed = AppPaths::installedDataDir();
    if (executableFound && !installed.isEmpty())
        return installed;
    if (!managerPath.isEmpty())
        return joinPath(managerPath, "data");
    // Without an executable or a manager path the installed directory is the last resort, and it
    // may be empty.
    return installed;
}

QString ConfigService::_defaultManagerPath() const {
    for (const char* name : {"QUORVANE_MANAGER", "QUORVAINLITE_MANAGER"}) {
        const QString value = qEnvironmentVariable(name);
        // A variable that names a directory without a built manager is skipped and the search goes
        // on.
        if (!value.isEmpty() && AppPaths::hasManagerDist(value))
            return normalizePath(value);
    }
    if (auto fromExecutable = _managerPathFromExecutable())
        return *fromExecutable;
    const QString current = QDir::currentPath();
    if (auto fromCurrent = firstManagerCheckout(current))
        return *fromCurrent;
    // Nothing built was found: this path is a guess that has not been checked, so callers can't
    // assume it exists.
    return normalizePath(joinPath(current, "..", "manager"));
}

std::optional<QString> ConfigService::_managerPathFromExecutable() const {
    QString dir = m_paths.executableDir();
    for (int i = 0; i < kExecutableSearchDepth; ++i) {
        if (auto found = firstManagerCheckout(dir))
            return found;
        const QString parent = parentPath(dir);
        // At the top of the file system the parent is the directory itself, which ends the walk
        // early.
        if (parent == dir)
            break;
        dir = parent;
    }
    return std::nullopt;
}

// Returns the first non-blank token in candidate order, or an empty string. A candidate that
// exists but can't be read throws and ends the search, so later candidates are not tried.
QString ConfigService::_readAdminTokenFromFiles(const QString& dataDir,
                                                const QString& managerPath) const {
    QStringList extraDirs;
    if (!m_paths.resolveBackendBinary())
        extraDirs.append(joinPath(_defaultManagerPath(), "data"));
    for (const QString& candidate :
         AppPaths::adminTokenFileCandidates(dataDir, extraDirs, managerPath)) {
        QString token = _readTokenFile(candidate);
        if (!token.isEmpty())
            return token;
    }
    return {};
}

// A missing file and a blank one both give an empty string, which callers treat as no token.
QString ConfigService::_readTokenFile(const QString& path) {
    if (!fileExists(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(
            QStringLiteral("Could not read token file %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll() has no way to report a failure itself, so a partial read would otherwise pass for
    // a complete token.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(
            QStringLiteral("Could not read token file %1: %2").arg(path, file.errorString()));
    // Stateless, so a character cut off at the end of the file counts as an error instead of being
    // held back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts lazily: storing the result as a QString runs the conversion, which has to
    // happen before hasError() means anything.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FileSystemError(
            QStringLiteral("Could not read token file %1: not valid UTF-8 text").arg(path));
    return text.trimmed();
}

QCoro::Task<void> ConfigService::_persistAdminToken(QString token) {
    try {
        co_await m_secureStore->write(kSecureTokenKey, token);
    } catch (const SecureStoreError&) {
        qCDebug(lcConfig) << "secure store unavailable; admin token not stored";
    }
}

} // namespace quorvane
