#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorvane::backend {

class Connection;

// Settings kept in the database: the monthly budget and the collectors' file
// settings. Validation failures throw BadRequest and change nothing.
std::optional<double> loadBudget(Connection& db);
void storeBudget(Connection& db, std::optional<double> usd);
// Demonstration data brings a budget only when none is set, and takes away
// only a budget it brought itself.
void storeDemoBudget(Connection& db, double usd);
void clearDemoBudget(Connection& db);
// Checks a PUT body {"budgetUsd": number or null}.
std::optional<double> parseBudgetBody(const nlohmann::json& body);

// {"CURSOR": {"filePattern": …, "format": …}, …} with all eight tools.
nlohmann::ordered_json loadCollectorConfig(Connection& db);
// Applies a PUT body holding any subset of the tools.
void storeCollectorConfig(Connection& db, const nlohmann::json& body);

std::optional<std::string> loadSetting(Connection& db, const std::string& key);
void storeSetting(Connection& db, const std::string& key, const std::optional<std::string>& value);

} // namespace quorvane::backend
