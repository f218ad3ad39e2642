#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace quorvane {

// How a JSON value reads to a person: text unquoted, whole numbers in decimal,
// other numbers in their shortest round-trip form (2.0 for a whole double),
// lists as "[a, b]" and maps as "{key: value, …}" in their own key order.
QString jsonText(const nlohmann::ordered_json& value);

} // namespace quorvane
