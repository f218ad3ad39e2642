#include "models/json_text.h"

#include <QStringList>

namespace quorvane {

QString jsonText(const nlohmann::ordered_json& value) {
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::array: {
        QStringList parts;
        for (const auto& element : value)
            parts.append(jsonText(element));
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    case nlohmann::ordered_json::value_t::object: {
        QStringList parts;
        for (const auto& [key, element] : value.items())
            parts.append(QString::fromStdString(key) + QStringLiteral(": ") + jsonText(element));
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    default:
        // Numbers, booleans and null: the serialiser already writes integers in
        // decimal and doubles in their shortest form that reads back ("2.0").
        return QString::fromStdString(
            value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

} // namespace quorvane
