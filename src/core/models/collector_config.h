#pragma once

#include "models/json_decode.h"

#include <QList>
#include <QString>

#include <utility>

namespace quorvane {

// File settings of one log collector; the one record also sent back.
struct CollectorConfig {
    QString filePattern = QStringLiteral("*.jsonl");
    QString format = QStringLiteral("jsonl");

    // {"filePattern": …, "format": …}, exactly these two members in this order.
    Json toJson() const;
    static CollectorConfig decode(const JsonObject& json);
};

// Collector key ("CURSOR", "CLAUDE_CODE", …) to its settings, in insertion
// order: the order of the reply, and the order a save sends them in.
class CollectorConfigMap {
public:
    using Entry = std::pair<QString, CollectorConfig>;

    // Replaces an existing key in place, else appends.
    void insert(const QString& key, const CollectorConfig& config);
    bool contains(const QString& key) const;
    // The default settings for a key the map does not hold.
    CollectorConfig value(const QString& key) const;
    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    const QList<Entry>& entries() const { return m_entries; }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

    // Reply of GET /api/v1/collectors/config: a member whose value is not an
    // object stands for the default settings.
    static CollectorConfigMap fromJson(const Json& json);
    Json toJson() const;

private:
    QList<Entry> m_entries;
};

} // namespace quorvane
