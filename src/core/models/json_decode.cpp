#include "models/json_decode.h"

#include "models/json_text.h"

#include <limits>

namespace quorvane {

namespace {

// A short rendering of the offending value for the error text.
QString describe(const Json& value) {
    // Containers are named only by their kind, so a large one is not serialised just for an error
    // text.
    if (value.is_object())
        return QStringLiteral("an object");
    if (value.is_array())
        return QStringLiteral("an array");
    // With the replace handler, invalid UTF-8 in a string becomes a replacement character. The
    // default handler would throw from dump, and the DecodeError being built would be lost.
    QString text =
        QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    constexpr qsizetype maxLength = 60;
    if (text.size() > maxLength)
        text = text.left(maxLength) + QChar(0x2026);
    return text;
}

[[noreturn]] void wrongKind(const QString& path, const char* expected, const Json& value) {
    throw DecodeError(
        path, QStringLiteral("expected %1, got %2").arg(QLatin1String(expected), describe(value)));
}

// `path` spells out where the value sits, for the error.
template <class Path> QString stringValue(const Json& value, Path path) {
    // `path` is a callable, so the path string is built only when the check fails.
    if (!value.is_string())
        wrongKind(path(), "a string", value);
    return QString::fromStdString(value.get_ref<const std::string&>());
}

} // namespace

DecodeError::DecodeError(const QString& path, const QString& problem)
    : Error(path.isEmpty() ? problem : path + QStringLiteral(": ") + problem), m_path(path),
      m_problem(problem) {}

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Translates the library's exception, so callers have one error type to handle. The path
        // is empty because no member has been reached yet.
        throw DecodeError(
            {},
            QStringLiteral("the reply is not valid JSON (%1)").arg(QString::fromUtf8(e.what())));
    }
}

QString JsonPath::text() const {
    if (!m_parent)
        return m_root;
    const QString parent = m_parent->text();
    // Links made from a key keep m_index at −1, so index 0 still counts as an array position.
    if (m_index >= 0)
        return parent + u'[' + QString::number(m_index) + u']';
    const QString name = QString::fromUtf8(m_key.data(), static_cast<qsizetype>(m_key.size()));
    // Under an unnamed root the member name stands alone, without a leading dot.
    return parent.isEmpty() ? name : parent + u'.' + name;
}

JsonObject::JsonObject(const Json& value, QString path)
    : JsonObject(value, JsonPath(std::move(path))) {}

JsonObject::JsonObject(const Json& value, const JsonPath& path) : m_value(value), m_path(path) {
    if (!value.is_object())
        wrongKind(m_path.text(), "an object", value);
}

// The first member that is not null wins. A null member is remembered while the fallback key is
// tried, so {"a": null} read with keys a and b gives the null under a, and {"a": null, "b": 5}
// gives 5 under b. The returned key is the one that error texts name.
JsonObject::Found JsonObject::find(JsonKeys keys) const {
    Found found{nullptr, *keys.begin()};
    for (const std::string_view key : keys) {
        const auto it = m_value.find(key);
        if (it == m_value.end())
            continue;
        found = {&*it, key};
        if (!it->is_null())
            break;
    }
    return found;
}

qint64 JsonObject::integer(JsonKeys keys, qint64 fallback) const {
    const auto [value, key] = find(keys);
    if (isAbsent(value))
        return fallback;
    if (value->is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned, so values above the signed maximum
        // can arrive here. 9223372036854775808 is rejected, where a plain cast would make it
        // negative.
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            wrongKind(pathOf(key), "an integer that fits 64 bits", *value);
        return static_cast<qint64>(unsignedValue);
    }
    // Negative integers pass this check; a number written as 3.0 is stored as floating point and
    // is refused.
    if (!value->is_number_integer())
        wrongKind(pathOf(key), "an integer", *value);
    return value->get<qint64>();
}

double JsonObject::real(JsonKeys keys, double fallback) const {
    return optionalReal(keys).value_or(fallback);
}

std::optional<double> JsonObject::optionalReal(JsonKeys keys) const {
    const auto [value, key] = find(keys);
    if (isAbsent(value))
        return std::nullopt;
    // Integers are accepted too and converted to double.
    if (!value->is_number())
        wrongKind(pathOf(key), "a number", *value);
    return value->get<double>();
}

QString JsonObject::text(JsonKeys keys, const QString& fallback) const {
    return optionalText(keys).value_or(fallback);
}

std::optional<QString> JsonObject::optionalText(JsonKeys keys) const {
    const auto [value, key] = find(keys);
    if (isAbsent(value))
        return std::nullopt;
    return stringValue(*value, [&, &key = key] { return pathOf(key); });
}

QString JsonObject::requiredText(JsonKeys keys) const {
    const auto [value, key] = find(keys);
    if (value == nullptr)
        throw DecodeError(pathOf(key), QStringLiteral("missing"));
    return stringValue(*value,
                       [&, &key = key] { return pathOf(key); }); // null is a wrong kind here
}

bool JsonObject::boolean(JsonKeys keys, bool fallback) const {
    const auto [value, key] = find(keys);
    if (isAbsent(value))
        return fallback;
    if (!value->is_boolean())
        wrongKind(pathOf(key), "true or false", *value);
    return value->get<bool>();
}

QStringList JsonObject::textList(JsonKeys keys) const {
    QStringList result;
    const auto [value, key] = find(keys);
    if (isAbsent(value))
        return result;
    // The temporary JsonPath lives until this call has finished, so the element paths may point to
    // it as their parent.
    forEachElement(*value, JsonPath(m_path, key),
                   [&](const Json& element, const JsonPath& elementPath) {
                       // A null element is an error, although a null list as a whole counts as
                       // empty.
                       if (!element.is_string() && !element.is_number())
                           wrongKind(elementPath.text(), "a string or a number", element);
                       result.append(jsonText(element));
                   });
    return result;
}

Json JsonObject::object(JsonKeys keys) const {
    const auto [value, key] = find(keys);
    if (isAbsent(value))
        return Json::object();
    if (!value->is_object())
        wrongKind(pathOf(key), "an object", *value);
    // Returns a copy. It must be held in a named variable before a JsonObject can wrap it, since
    // wrapping a temporary is deleted.
    return *value;
}

void JsonObject::expectArray(const Json& value, const JsonPath& path) {
    if (!value.is_array())
        wrongKind(path.text(), "an array", value);
}

} // namespace quorvane
