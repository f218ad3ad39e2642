#pragma once

#include "utils/errors.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvane {

// A stored configuration that cannot be decoded (wrong JSON kind of a member,
// not an object, not JSON at all).
class ConfigDecodeError : public Error {
public:
    using Error::Error;
};

struct AppConfigChanges;

// Everything the user configures about reaching and starting the backend.
// The admin token never appears in the JSON form.
struct AppConfig {
    static constexpr int kDefaultPort = 18081;

    QString host = QStringLiteral("127.0.0.1");
    int port = kDefaultPort;
    QString adminToken;
    bool useTls = false;
    QString managerPath;
    bool autoStartBackend = true;
    QString dataDir;
    QString cursorWatchPaths;
    QString claudeWatchPaths;
    QString warpWatchPaths;
    QString windsurfWatchPaths;
    QString clineWatchPaths;
    QString aiderWatchPaths;
    QString continueWatchPaths;
    QString copilotWatchPaths;

    static AppConfig defaultConfig() { return {}; }

    // Throws ConfigDecodeError on a member of the wrong kind.
    static AppConfig fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    // e.g. config.copyWith({.adminToken = token}); an empty text clears a field.
    AppConfig copyWith(const AppConfigChanges& changes) const;

    // "http(s)://" + host + ":" + port; the host is used verbatim.
    QString baseUrl() const;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// One optional replacement per field of AppConfig, in record order.
struct AppConfigChanges {
    std::optional<QString> host = std::nullopt;
    std::optional<int> port = std::nullopt;
    std::optional<QString> adminToken = std::nullopt;
    std::optional<bool> useTls = std::nullopt;
    std::optional<QString> managerPath = std::nullopt;
    std::optional<bool> autoStartBackend = std::nullopt;
    std::optional<QString> dataDir = std::nullopt;
    std::optional<QString> cursorWatchPaths = std::nullopt;
    std::optional<QString> claudeWatchPaths = std::nullopt;
    std::optional<QString> warpWatchPaths = std::nullopt;
    std::optional<QString> windsurfWatchPaths = std::nullopt;
    std::optional<QString> clineWatchPaths = std::nullopt;
    std::optional<QString> aiderWatchPaths = std::nullopt;
    std::optional<QString> continueWatchPaths = std::nullopt;
    std::optional<QString> copilotWatchPaths = std::nullopt;
};

} // namespace quorvane
