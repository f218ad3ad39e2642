/*
 * Keeps settings as text rows in one key/value table, where a missing row means "not set". The
 * budget is stored as a number in text form, with a second row marking one that came from
 * demonstration data. The collector settings are one JSON object holding only what differs from
 * the built-in tool defaults; loading merges the two, and storing merges a request body into the
 * saved differences.
 */
#include "store/settings_store.h"

#include "store/database.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/tools.h"

#include <cmath>

namespace quorvane::backend {

namespace {

constexpr const char* kBudgetKey = "budget_usd";
constexpr const char* kCollectorsKey = "collector_config";
// Only the presence of this row counts, not its value.
constexpr const char* kBudgetFromSeedKey = "budget_from_seed";

// A missing, unparsable or non-object setting reads as no overrides, so a damaged row falls back
// to the tool defaults instead of failing the request.
nlohmann::json storedCollectorOverrides(Connection& db) {
    const auto text = loadSetting(db, kCollectorsKey);
    if (!text)
        return nlohmann::json::object();
    // With exceptions turned off, a syntax error yields a discarded value, which the is_object()
    // test below turns into an empty object.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

} // namespace

std::optional<std::string> loadSetting(Connection& db, const std::string& key) {
    auto& query = db.cached("SELECT value FROM settings WHERE key = ?1");
    query.bind(1, key);
    std::optional<std::string> value;
    if (query.step())
        value = query.text(0);
    // A statement left in the middle of its result would keep SQLite's read open; the value has
    // already been copied into its own string.
    query.reset();
    return value;
}

// No value deletes the row, while an empty string is stored as a value of its own.
void storeSetting(Connection& db, const std::string& key, const std::optional<std::string>& value) {
    if (value)
        db.cached("INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                  "value = excluded.value")
            .bind(1, key)
            .bind(2, *value)
            .run();
    else
        db.cached("DELETE FROM settings WHERE key = ?1").bind(1, key).run();
}

std::optional<double> loadBudget(Connection& db) {
    const auto text = loadSetting(db, kBudgetKey);
    if (!text)
        return std::nullopt;
    try {
        const double value = std::stod(*text);
        // std::stod also accepts "inf" and "nan", which are dropped here like negative numbers;
        // text that is no number or is out of range throws and ends in the handler below.
        return std::isfinite(value) && value >= 0 ? std::optional<double>(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void storeBudget(Connection& db, std::optional<double> usd) {
    storeSetting(db, kBudgetKey, usd ? std::optional<std::string>(formatReal(*usd)) : std::nullopt);
    // From here on the budget is the user's own, so clearDemoBudget() must no longer find the mark
    // and delete it.
    storeSetting(db, kBudgetFromSeedKey, std::nullopt);
}

void storeDemoBudget(Connection& db, double usd) {
    // Tests the raw row rather than loadBudget(), so even a stored text that does not read as a
    // budget is left alone.
    if (loadSetting(db, kBudgetKey))
        return;
    storeSetting(db, kBudgetKey, formatReal(usd));
    storeSetting(db, kBudgetFromSeedKey, "1");
}

void clearDemoBudget(Connection& db) {
    if (!loadSetting(db, kBudgetFromSeedKey))
        return;
    storeSetting(db, kBudgetKey, std::nullopt);
    storeSetting(db, kBudgetFromSeedKey, std::nullopt);
}

// An empty result means "remove the budget"; a missing field is an error instead, so that a
// mistyped name cannot clear it.
std::optional<double> parseBudgetBody(const nlohmann::json& body) {
    if (!body.is_object())
        throw BadRequest("expected a JSON object {\"budgetUsd\": number or null}");
    const auto it = body.find("budgetUsd");
    if (it == body.end())
        throw BadRequest("budgetUsd: missing");
    if (it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw BadRequest("budgetUsd: expected a number or null");
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < 0)
        throw BadRequest("budgetUsd: must be a finite number of at least 0");
    return value;
}

// Pattern and format fall back separately: a stored {"CURSOR": {"format": "plaintext"}} gives
// CURSOR its default pattern with that format. The result follows the order of kTools, and stored
// keys that are not in kTools are left out.
nlohmann::ordered_json loadCollectorConfig(Connection& db) {
    const nlohmann::json overrides = storedCollectorOverrides(db);
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (const ToolInfo& tool : kTools) {
        std::string pattern(tool.defaultPattern), format(tool.defaultFormat);
        const std::string key(tool.key);
        // The contains() tests have to come first, because operator[] on a const JSON object
        // requires the key to exist.
        if (overrides.contains(key) && overrides[key].is_object()) {
            const auto& entry = overrides[key];
            if (entry.contains("filePattern") && entry["filePattern"].is_string())
                pattern = entry["filePattern"].get<std::string>();
            if (entry.contains("format") && entry["format"].is_string())
                format = entry["format"].get<std::string>();
        }
        result[key] = {{"filePattern", pattern}, {"format", format}};
    }
    return result;
}

// Changes are gathered in a copy and written once after the loop, so a throw at the last tool also
// discards those accepted before it.
void storeCollectorConfig(Connection& db, const nlohmann::json& body) {
    if (!body.is_object())
        throw BadRequest("expected a JSON object keyed by collector");
    nlohmann::json overrides = storedCollectorOverrides(db);
    // Check everything first: a refused body changes nothing.
    for (const auto& [key, entry] : body.items()) {
        const ToolInfo* tool = findTool(key);
        if (!tool)
            throw BadRequest("unknown collector '" + key + "'");
        if (!entry.is_object())
            throw BadRequest(key + ": expected an object {filePattern, format}");
        // Starting from the saved entry keeps the part the body omits or sends as null: a body
        // with only a format leaves a custom pattern in place.
        nlohmann::json next = overrides.contains(key) && overrides[key].is_object()
                                  ? overrides[key]
                                  : nlohmann::json::object();
        if (entry.contains("filePattern") && !entry["filePattern"].is_null()) {
            if (!entry["filePattern"].is_string())
                throw BadRequest(key + ".filePattern: expected a string");
            // Trimming comes before the checks, so a pattern of blanks counts as empty and
            // restores the default.
            const std::string pattern = trim(entry["filePattern"].get<std::string>());
            if (pattern.find('/') != std::string::npos)
                throw BadRequest(key + ".filePattern: a file-name pattern cannot hold '/'");
            // The limit counts bytes, with 256 still accepted. JSON can carry a zero character as
            // an escape, and C string functions would end the pattern there.
            if (pattern.size() > 256 || pattern.find('\0') != std::string::npos)
                throw BadRequest(key + ".filePattern: not a usable file-name pattern");
            if (pattern.empty())
                next.erase("filePattern"); // back to the tool's default
            else
                next["filePattern"] = pattern;
        }
        if (entry.contains("format") && !entry["format"].is_null()) {
            if (!entry["format"].is_string())
                throw BadRequest(key + ".format: expected a string");
            const std::string format = entry["format"].get<std::string>();
            if (format != "jsonl" && format != "plaintext")
                throw BadRequest(key + ".format: expected \"jsonl\" or \"plaintext\"");
            next["format"] = format;
        }
        overrides[key] = next;
    }
    storeSetting(db, kCollectorsKey, overrides.dump());
}

} // namespace quorvane::backend
