/*
 * Converts the user's configuration between its stored JSON form and the AppConfig record, and
 * derives changed copies and the backend's base URL from that record. Loading starts from a
 * default AppConfig and lays the stored members over it, so a partial file still yields a full
 * configuration. The text and bool readers throw on a member of the wrong kind, while the port
 * reader falls back to the default instead. The admin token takes no part in either JSON
 * direction; it enters a record through copyWith.
 */
#include "models/app_config.h"

#include <cmath>
#include <limits>

namespace quorvane {

namespace {

using Json = nlohmann::ordered_json;

// Integers and floats share the name "number", as the message speaks of JSON kinds and not of C++
// types. Null is what remains after the other tests.
QString kindName(const Json& value) {
    if (value.is_boolean())
        return QStringLiteral("boolean");
    if (value.is_number())
        return QStringLiteral("number");
    if (value.is_string())
        return QStringLiteral("string");
    if (value.is_array())
        return QStringLiteral("array");
    if (value.is_object())
        return QStringLiteral("object");
    return QStringLiteral("null");
}

// Being noreturn, it lets the readers go straight on to get<>() after the kind test. A text under
// "useTls" gives: Invalid configuration: "useTls" must be a boolean, got string.
[[noreturn]] void wrongKind(const char* key, const char* expected, const Json& value) {
    throw ConfigDecodeError(QStringLiteral("Invalid configuration: \"%1\" must be a %2, got %3")
                                .arg(QLatin1String(key), QLatin1String(expected), kindName(value)));
}

// A missing member and an explicit null both mean "not set" and give the fallback. An empty string
// counts as set and is returned as it is.
QString readText(const Json& json, const char* key, const QString& fallback) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        wrongKind(key, "string", *it);
    return QString::fromStdString(it->get<std::string>());
}

bool readBool(const Json& json, const char* key, bool fallback) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        wrongKind(key, "boolean", *it);
    return it->get<bool>();
}

// The limits are those of int, so a value that passes can be cast without undefined behaviour. NaN
// fails both comparisons and is refused too.
bool fitsPort(long double value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

// Lenient on purpose: older builds and hand edits stored the port in several
// forms. Anything unusable, including a value too large for a port field,
// falls back to the default.
int readPort(const Json& json) {
    const auto it = json.find("port");
    if (it == json.end())
        return AppConfig::kDefaultPort;
    const Json& value = *it;
    // This test has to come before is_number_integer(), which is also true for unsigned values.
    // Read as int64, 18446744073709551615 would wrap to -1 and pass fitsPort; here it is compared
    // unsigned and gives the default.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                   ? static_cast<int>(number)
                   : AppConfig::kDefaultPort;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return fitsPort(number) ? static_cast<int>(number) : AppConfig::kDefaultPort;
    }
    if (value.is_number_float()) {
        // Truncating before the range check means the check sees the very value that is cast:
        // 18081.9 becomes 18081.
        const long double truncated = std::trunc(static_cast<long double>(value.get<double>()));
        return fitsPort(truncated) ? static_cast<int>(truncated) : AppConfig::kDefaultPort;
    }
    if (value.is_string()) {
        bool ok = false;
        // Only a whole decimal number counts: " 18081 " gives 18081, while "18081.0", "0x10", an
        // empty text or a number beyond int clears ok and gives the default.
        const int parsed =
            QString::fromStdString(value.get<std::string>()).trimmed().toInt(&ok, 10);
        return ok ? parsed : AppConfig::kDefaultPort;
    }
    // Null, booleans, arrays and objects end here without an exception, unlike in the other
    // readers.
    return AppConfig::kDefaultPort;
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Whether the optional holds a value decides, not the value itself, so false, 0 or an empty text
// still overwrites the field.
template <typename T> void replace(T& field, const std::optional<T>& replacement) {
    if (replacement)
        field = *replacement;
}

} // namespace

AppConfig AppConfig::fromJson(const Json& json) {
    if (!json.is_object())
        throw ConfigDecodeError(
            QStringLiteral("Invalid configuration: expected a JSON object, got ") + kindName(json));
    AppConfig config;
    config.host = readText(json, "host", config.host);
    config.port = readPort(json);
    config.useTls = readBool(json, "useTls", false);
    config.managerPath = readText(json, "managerPath", {});
    config.autoStartBackend = readBool(json, "autoStartBackend", true);
    config.dataDir = readText(json, "dataDir", {});
    config.cursorWatchPaths = readText(json, "cursorWatchPaths", {});
    config.claudeWatchPaths = readText(json, "claudeWatchPaths", {});
    config.warpWatchPaths = readText(json, "warpWatchPaths", {});
    config.windsurfWatchPaths = readText(json, "windsurfWatchPaths", {});
    config.clineWatchPaths = readText(json, "clineWatchPaths", {});
    config.aiderWatchPaths = readText(json, "aiderWatchPaths", {});
    config.continueWatchPaths = readText(json, "continueWatchPaths", {});
    config.copilotWatchPaths = readText(json, "copilotWatchPaths", {});
    return config;
}

// adminToken is left out, so a record sent through toJson and fromJson comes back with an empty
// token, which the caller has to put back. The ordered JSON type writes the members in the order
// assigned here.
Json AppConfig::toJson() const {
    Json json = Json::object();
    json["host"] = utf8(host);
    json["port"] = port;
    json["managerPath"] = utf8(managerPath);
    json["autoStartBackend"] = autoStartBackend;
    json["dataDir"] = utf8(dataDir);
    json["useTls"] = useTls;
    json["cursorWatchPaths"] = utf8(cursorWatchPaths);
    json["claudeWatchPaths"] = utf8(claudeWatchPaths);
    json["warpWatchPaths"] = utf8(warpWatchPaths);
    json["windsurfWatchPaths"] = utf8(windsurfWatchPaths);
    json["clineWatchPaths"] = utf8(clineWatchPaths);
    json["aiderWatchPaths"] = utf8(aiderWatchPaths);
    json["continueWatchPaths"] = utf8(continueWatchPaths);
    json["copilotWatchPaths"] = utf8(copilotWatchPaths);
    return json;
}

// A field added to AppConfig and AppConfigChanges also needs a line here, otherwise its change is
// dropped without an error.
AppConfig AppConfig::copyWith(const AppConfigChanges& changes) const {
    AppConfig copy = *this;
    replace(copy.host, changes.host);
    replace(copy.port, changes.port);
    replace(copy.adminToken, changes.adminToken);
    replace(copy.useTls, changes.useTls);
    replace(copy.managerPath, changes.managerPath);
    replace(copy.autoStartBackend, changes.autoStartBackend);
    replace(copy.dataDir, changes.dataDir);
    replace(copy.cursorWatchPaths, changes.cursorWatchPaths);
    replace(copy.claudeWatchPaths, changes.claudeWatchPaths);
    replace(copy.warpWatchPaths, changes.warpWatchPaths);
    replace(copy.windsurfWatchPaths, changes.windsurfWatchPaths);
    replace(copy.clineWatchPaths, changes.clineWatchPaths);
    replace(copy.aiderWatchPaths, changes.aiderWatchPaths);
    replace(copy.continueWatchPaths, changes.continueWatchPaths);
    replace(copy.copilotWatchPaths, changes.copilotWatchPaths);
    return copy;
}

QString AppConfig::baseUrl() const {
    return (useTls ? QStringLiteral("https") : QStringLiteral("http")) + QStringLiteral("://") +
           host + QLatin1Char(':') + QString::number(port);
}

} // namespace quorvane
