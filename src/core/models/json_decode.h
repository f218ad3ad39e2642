#pragma once

#include "utils/errors.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace quorvane {

using Json = nlohmann::ordered_json;

// A reply that does not have the shape a record expects. The text form names
// the member, e.g. "byRepo[3].taskCount: expected an integer, got 3.0".
class DecodeError : public Error {
public:
    DecodeError(const QString& path, const QString& problem);
    QString path() const { return m_path; }
    QString problem() const { return m_problem; }

private:
    QString m_path;
    QString m_problem;
};

// Parses a reply body; anything that is not JSON is a DecodeError.
Json parseJson(std::string_view text);

// One key, or a key and the fallback read only when the first is absent or null.
class JsonKeys {
public:
    JsonKeys(const char* key) : m_keys{key, {}}, m_count(1) {}
    JsonKeys(const char* key, const char* fallback) : m_keys{key, fallback}, m_count(2) {}
    const std::string_view* begin() const { return m_keys.data(); }
    const std::string_view* end() const { return m_keys.data() + m_count; }

private:
    std::array<std::string_view, 2> m_keys;
    int m_count;
};

// Where a value sits in a reply, as a chain through the paths of its parents,
// which outlive it on the stack while a reply is decoded. Spelled out only
// when an error names it: a large reply has tens of thousands of members.
class JsonPath {
public:
    JsonPath() = default;
    explicit JsonPath(QString root) : m_root(std::move(root)) {}
    JsonPath(const JsonPath& parent, std::string_view key) : m_parent(&parent), m_key(key) {}
    JsonPath(const JsonPath& parent, std::size_t index)
        : m_parent(&parent), m_index(static_cast<qsizetype>(index)) {}
    // e.g. "byRepo[3].taskCount"
    QString text() const;

private:
    const JsonPath* m_parent = nullptr;
    std::string_view m_key;
    qsizetype m_index = -1;
    QString m_root;
};

// The common decoding rules, implemented once. A record decoder wraps its JSON
// object in a JsonObject and reads each field with one call; every read checks
// the member's kind and throws DecodeError with the member's path on a wrong one.
// Absent and null members give the default.
class JsonObject {
public:
    // Throws unless `value` is an object. `path` is where it sits in the reply.
    explicit JsonObject(const Json& value, QString path = {});
    JsonObject(const Json& value, const JsonPath& path);
    // Holds a reference: a temporary would dangle.
    JsonObject(Json&&, QString = {}) = delete;

    qint64 integer(JsonKeys keys, qint64 fallback = 0) const;
    double real(JsonKeys keys, double fallback = 0.0) const;
    std::optional<double> optionalReal(JsonKeys keys) const;
    QString text(JsonKeys keys, const QString& fallback = {}) const;
    std::optional<QString> optionalText(JsonKeys keys) const;
    // A text member that must be present and not null.
    QString requiredText(JsonKeys keys) const;
    bool boolean(JsonKeys keys, bool fallback = false) const;
    // Strings stay as they are; numbers become their decimal form.
    QStringList textList(JsonKeys keys) const;
    // A member that must be an object (or absent/null: an empty object), kept as JSON.
    Json object(JsonKeys keys) const;

    // Nested record: absent or null decodes an empty object (all defaults).
    template <typename T> T record(JsonKeys keys) const {
        const auto [value, key] = find(keys);
        static const Json empty = Json::object();
        return T::decode(JsonObject(isAbsent(value) ? empty : *value, JsonPath(m_path, key)));
    }

    // A list of records, each element an object decoded by T::decode.
    template <typename T> QList<T> list(JsonKeys keys) const {
        const auto [value, key] = find(keys);
        return isAbsent(value) ? QList<T>() : decodeElements<T>(*value, JsonPath(m_path, key));
    }

    // Members that are checked for their kind but not kept.
    void testInteger(JsonKeys keys) const { integer(keys); }
    void testReal(JsonKeys keys) const { real(keys); }
    void testText(JsonKeys keys) const { text(keys); }
    void testBoolean(JsonKeys keys) const { boolean(keys); }

    const Json& json() const { return m_value; }
    QString path() const { return m_path.text(); }

    // Calls fn(element, elementPath) for each element; throws unless `array` is one.
    template <typename Fn>
    static void forEachElement(const Json& array, const JsonPath& path, Fn fn) {
        expectArray(array, path);
        std::size_t index = 0;
        for (const auto& element : array)
            fn(element, JsonPath(path, index++));
    }

    // An array of objects, each decoded by T::decode.
    template <typename T> static QList<T> decodeElements(const Json& array, const JsonPath& path) {
        QList<T> result;
        result.reserve(static_cast<qsizetype>(array.is_array() ? array.size() : 0));
        forEachElement(array, path, [&](const Json& element, const JsonPath& elementPath) {
            result.append(T::decode(JsonObject(element, elementPath)));
        });
        return result;
    }

private:
    static void expectArray(const Json& value, const JsonPath& path);

    struct Found {
        const Json* value;    // null when no key is present
        std::string_view key; // the key read, or the first one when none is present
    };
    QString pathOf(std::string_view key) const { return JsonPath(m_path, key).text(); }
    Found find(JsonKeys keys) const;
    static bool isAbsent(const Json* value) { return value == nullptr || value->is_null(); }

    const Json& m_value;
    JsonPath m_path;
};

// Decodes a reply whose top level is an array of objects.
template <typename T> QList<T> decodeList(const Json& value) {
    return JsonObject::decodeElements<T>(value, JsonPath());
}

} // namespace quorvane
