/*
 * Holds the file settings of the collectors as a list of key and settings pairs and converts them
 * from and to JSON. Decoding passes each member through insert, which keeps a key from appearing
 * twice; lookups scan the list from the front. Encoding walks the same list, so entries are
 * written in the order they were first inserted.
 */
#include "models/collector_config.h"

#include <algorithm>

namespace quorvane {

Json CollectorConfig::toJson() const {
    Json json = Json::object();
    json["filePattern"] = filePattern.toStdString();
    json["format"] = format.toStdString();
    return json;
}

CollectorConfig CollectorConfig::decode(const JsonObject& json) {
    return {json.text("filePattern", QStringLiteral("*.jsonl")),
            json.text("format", QStringLiteral("jsonl"))};
}

// Updating keeps the entry's position: inserting A, B and then A again leaves A first, with the
// new settings.
void CollectorConfigMap::insert(const QString& key, const CollectorConfig& config) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const Entry& entry) { return entry.first == key; });
    if (it != m_entries.end())
        it->second = config;
    else
        m_entries.append({key, config});
}

bool CollectorConfigMap::contains(const QString& key) const {
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const Entry& entry) { return entry.first == key; });
}

// An absent key and one stored with default settings give the same result; contains tells them
// apart.
CollectorConfig CollectorConfigMap::value(const QString& key) const {
    for (const auto& [entryKey, config] : m_entries)
        if (entryKey == key)
            return config;
    return {};
}

CollectorConfigMap CollectorConfigMap::fromJson(const Json& json) {
    const JsonObject reply(json);
    CollectorConfigMap map;
    for (const auto& [key, value] : json.items()) {
        const QString name = QString::fromStdString(key);
        map.insert(name, value.is_object() ? CollectorConfig::decode(JsonObject(value, name))
                                           : CollectorConfig{});
    }
    return map;
}

Json CollectorConfigMap::toJson() const {
    Json json = Json::object();
    for (const auto& [key, config] : m_entries)
        json[key.toStdString()] = config.toJson();
    return json;
}

} // namespace quorvane
