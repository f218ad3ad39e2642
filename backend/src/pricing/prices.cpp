/*
 * Turns a model name and token counts into US dollars. A PriceTable starts from the built-in
 * rates, and load lays the user's prices.json over them through applyOverrides. Names are
 * normalised on both sides, override keys when stored and looked-up names in find, so different
 * spellings of one model meet at the same key. cost first sets local models apart as free, then
 * asks find for the entry, picks the ordinary or the long-context rates by prompt size and sums
 * the token kinds.
 */
#include "pricing/prices.h"

#include "store/data_files.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <unistd.h>

namespace quorvane::backend {

namespace {

struct BuiltIn {
    // Must be in the form normalizeModelName returns, since the constructor stores it as it
    // stands: "gpt-4-1", not "gpt-4.1", which no lookup would reach.
    const char* model;
    PriceRates rates;
    std::optional<PriceRates> longContext;
    const char* since;
};

// Anthropic bills cache writes at 1.25x (5 minutes) and 2x (1 hour) input;
// OpenAI and Google bill cached prompt tokens written at the input price.
const BuiltIn kBuiltIn[] = {
    {"claude-opus-4-5", {5, 25, 0.5, 6.25, 10}, std::nullopt, "2025-11-24"},
    {"claude-opus-4-1", {15, 75, 1.5, 18.75, 30}, std::nullopt, "2025-08-05"},
    {"claude-opus-4", {15, 75, 1.5, 18.75, 30}, std::nullopt, "2025-05-22"},
    {"claude-sonnet-4-5", {3, 15, 0.3, 3.75, 6}, PriceRates{6, 22.5, 0.6, 7.5, 12}, "2025-09-29"},
    {"claude-sonnet-4", {3, 15, 0.3, 3.75, 6}, PriceRates{6, 22.5, 0.6, 7.5, 12}, "2025-05-22"},
    {"claude-haiku-4-5", {1, 5, 0.1, 1.25, 2}, std::nullopt, "2025-10-15"},
    {"claude-3-7-sonnet", {3, 15, 0.3, 3.75, 6}, std::nullopt, "2025-02-24"},
    {"claude-3-5-sonnet", {3, 15, 0.3, 3.75, 6}, std::nullopt, "2024-10-22"},
    {"claude-3-5-haiku", {0.8, 4, 0.08, 1, 1.6}, std::nullopt, "2024-11-04"},
    {"claude-3-opus", {15, 75, 1.5, 18.75, 30}, std::nullopt, "2024-03-04"},
    {"claude-3-haiku", {0.25, 1.25, 0.03, 0.3, 0.5}, std::nullopt, "2024-03-13"},
    {"gpt-5", {1.25, 10, 0.125, 1.25, 1.25}, std::nullopt, "2025-08-07"},
    {"gpt-5-codex", {1.25, 10, 0.125, 1.25, 1.25}, std::nullopt, "2025-09-15"},
    {"gpt-5-mini", {0.25, 2, 0.025, 0.25, 0.25}, std::nullopt, "2025-08-07"},
    {"gpt-5-nano", {0.05, 0.4, 0.005, 0.05, 0.05}, std::nullopt, "2025-08-07"},
    {"gpt-4-1", {2, 8, 0.5, 2, 2}, std::nullopt, "2025-04-14"},
    {"gpt-4-1-mini", {0.4, 1.6, 0.1, 0.4, 0.4}, std::nullopt, "2025-04-14"},
    {"gpt-4-1-nano", {0.1, 0.4, 0.025, 0.1, 0.1}, std::nullopt, "2025-04-14"},
    {"gpt-4o", {2.5, 10, 1.25, 2.5, 2.5}, std::nullopt, "2024-11-20"},
    {"gpt-4o-mini", {0.15, 0.6, 0.075, 0.15, 0.15}, std::nullopt, "2024-07-18"},
    {"o1", {15, 60, 7.5, 15, 15}, std::nullopt, "2024-12-17"},
    {"o3", {2, 8, 0.5, 2, 2}, std::nullopt, "2025-06-10"},
    {"o3-mini", {1.1, 4.4, 0.55, 1.1, 1.1}, std::nullopt, "2025-01-31"},
    {"o4-mini", {1.1, 4.4, 0.275, 1.1, 1.1}, std::nullopt, "2025-04-16"},
    {"gemini-2-5-pro",
     {1.25, 10, 0.31, 1.25, 1.25},
     PriceRates{2.5, 15, 0.625, 2.5, 2.5},
     "2025-06-17"},
    {"gemini-2-5-flash", {0.3, 2.5, 0.075, 0.3, 0.3}, std::nullopt, "2025-06-17"},
    {"gemini-2-5-flash-lite", {0.1, 0.4, 0.025, 0.1, 0.1}, std::nullopt, "2025-07-22"},
    {"gemini-2-0-flash", {0.1, 0.4, 0.025, 0.1, 0.1}, std::nullopt, "2025-02-05"},
};

bool allDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Returns nothing both for a missing key and for a bad value; only the latter sets error, so
// callers must look at error as well. A good value leaves an earlier error in place.
std::optional<double> rate(const nlohmann::json& object, const char* key, std::string& error) {
    if (!object.contains(key))
        return std::nullopt;
    const auto& value = object.at(key);
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
        error = std::string(key) + " must be a non-negative number";
        return std::nullopt;
    }
    return value.get<double>();
}

// Reads one set of rates, for an entry or its longContext. error must be empty on entry, because
// anything in it counts as a failure.
std::optional<PriceRates> parseRates(const nlohmann::json& object, std::string& error) {
    if (!object.is_object()) {
        error = "expected an object";
        return std::nullopt;
    }
    PriceRates rates;
    const auto input = rate(object, "input", error);
    const auto output = rate(object, "output", error);
    if (!error.empty())
        return std::nullopt;
    if (!input || !output) {
        error = "input and output are required";
        return std::nullopt;
    }
    rates.input = *input;
    rates.output = *output;
    // Unset cache prices fall back to the input price, which is what the
    // providers without cache pricing bill.
    rates.cacheRead = rate(object, "cacheRead", error).value_or(rates.input);
    // With input 3, output 15 and cacheWrite5m 3.75 given, cacheRead becomes 3 and cacheWrite1h
    // 3.75: the one-hour price falls back to the five-minute price, so that one must be read
    // first.
    rates.cacheWrite5m = rate(object, "cacheWrite5m", error).value_or(rates.input);
    rates.cacheWrite1h = rate(object, "cacheWrite1h", error).value_or(rates.cacheWrite5m);
    // A bad cache price has been covered by value_or by now; this check still refuses the set.
    if (!error.empty())
        return std::nullopt;
    return rates;
}

double priceOf(const PriceRates& r, const CallTokens& t) {
    return (static_cast<double>(t.input) * r.input + static_cast<double>(t.output) * r.output +
            static_cast<double>(t.cacheRead) * r.cacheRead +
            static_cast<double>(t.cacheWrite5m) * r.cacheWrite5m +
            static_cast<double>(t.cacheWrite1h) * r.cacheWrite1h) /
           1e6;
}

} // namespace

// Cleans from the outside in: route, vendor, then the part after ':' or '@', and only then the
// tags at the end. "anthropic.claude-3-5-sonnet-20241022-v2:0" loses "anthropic.", ":0", "-v2" and
// "-20241022" in turn and ends as "claude-3-5-sonnet".
std::string normalizeModelName(std::string_view model) {
    std::string name = toLower(trim(model));
    // Provider routes: "anthropic/…", "copilot/…", "openrouter/anthropic/…".
    if (const auto slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    // Bedrock ids: "anthropic.claude-…-v1:0".
    for (std::string_view vendor : {"anthropic.", "us.anthropic.", "eu.anthropic."}) {
        // Vendor prefixes contain dots, so they have to go before dots become dashes.
        if (name.rfind(vendor, 0) == 0)
            name.erase(0, vendor.size());
    }
    if (const auto colon = name.find(':'); colon != std::string::npos)
        name.erase(colon);
    if (const auto at = name.find('@'); at != std::string::npos)
        name.erase(at); // Vertex: "claude-3-5-sonnet@20240620"
    for (char& c : name) {
        if (c == '.' || c == '_' || c == ' ')
            c = '-';
    }
    // Trailing tags: "-latest", "-v1", an 8-digit date, a YYYY-MM-DD date.
    for (bool changed = true; changed;) {
        // Each pass removes one tag and looks again, as tags can be stacked; a pass that removes
        // none ends the loop.
        changed = false;
        const auto dash = name.rfind('-');
        if (dash == std::string::npos)
            break;
        const std::string_view tail = std::string_view(name).substr(dash + 1);
        if (tail == "latest" || (tail.size() >= 2 && tail[0] == 'v' && allDigits(tail.substr(1))) ||
            (tail.size() == 8 && allDigits(tail))) {
            name.erase(dash);
            changed = true;
        } else if (name.size() >= 11 && allDigits(tail) && tail.size() == 2) {
            // "-2024-08-06"
            const std::string_view last = std::string_view(name).substr(name.size() - 11);
            if (last[0] == '-' && allDigits(last.substr(1, 4)) && last[5] == '-' &&
                allDigits(last.substr(6, 2)) && last[8] == '-') {
                name.erase(name.size() - 11);
                changed = true;
            }
        }
    }
    return name;
}

// Works on the name as given, because normalizeModelName would strip the "ollama/" or "local/"
// that marks a local model.
bool isLocalModel(std::string_view model) {
    const std::string name = toLower(model);
    for (std::string_view prefix : {"ollama/", "local/", "local-", "lm-studio/", "llamafile/"}) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return name == "local" || name.find("localhost") != std::string::npos ||
           name.find("127.0.0.1") != std::string::npos || name.find("0.0.0.0") != std::string::npos;
}

PriceTable::PriceTable() {
    for (const BuiltIn& entry : kBuiltIn)
        m_prices[entry.model] = ModelPrice{entry.rates, entry.longContext, entry.since};
}

// The document is checked before anything is stored, so a throw leaves the table as it was. After
// that each entry stands alone: a refused one keeps the previous price and the rest still apply.
std::vector<std::string> PriceTable::applyOverrides(std::string_view json) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        throw BackendError(std::string("not valid JSON: ") + error.what());
    }
    if (!document.is_object() || !document.contains("models") || !document["models"].is_object())
        throw BackendError("expected an object with a \"models\" object");
    std::vector<std::string> problems;
    for (const auto& [model, entry] : document["models"].items()) {
        std::string error;
        auto rates = parseRates(entry, error);
        std::optional<PriceRates> longContext;
        // A faulty longContext refuses the whole entry, as keeping half of it would price large
        // calls at the ordinary rates.
        if (rates && entry.contains("longContext")) {
            longContext = parseRates(entry["longContext"], error);
            if (!longContext)
                error = "longContext: " + error;
        }
        // Two spellings that normalise to one key overwrite each other; items() runs in sorted key
        // order, so the last in that order stays.
        const std::string key = normalizeModelName(model);
        if (!rates || !error.empty() || key.empty()) {
            problems.push_back(model + ": " + (error.empty() ? "empty model name" : error));
            continue;
        }
        std::string since = entry.contains("since") && entry["since"].is_string()
                                ? entry["since"].get<std::string>()
                                : std::string();
        // Replaces the whole entry: an override without longContext also drops the built-in
        // long-context rates.
        m_prices[key] = ModelPrice{*rates, longContext, since};
    }
    return problems;
}

PriceTable PriceTable::load(const std::string& dataDir) {
    PriceTable table;
    const std::string path = dataDir + "/" + kPricesFile;
    // A missing file is no problem to report and gives the built-in table without a warning.
    if (::access(path.c_str(), F_OK) != 0)
        return table;
    try {
        for (const std::string& problem : table.applyOverrides(readWholeFile(path)))
            logWarning("pricing", path + ": entry ignored: " + problem);
    } catch (const BackendError& error) {
        logWarning("pricing", path + " ignored: " + error.what());
    }
    return table;
}

// The pointer refers into the table itself and is null when no entry fits.
const ModelPrice* PriceTable::find(std::string_view model) const {
    const std::string name = normalizeModelName(model);
    if (auto it = m_prices.find(name); it != m_prices.end())
        return &it->second;
    // Longest entry that the name extends at a dash: "claude-sonnet-4-5-thinking"
    // finds "claude-sonnet-4-5", never "gpt-4o" for "gpt-4o-mini" (that has its own).
    const ModelPrice* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [key, price] : m_prices) {
        // The dash after the key keeps "gpt-5" from matching "gpt-50"; the length test makes
        // "gpt-5-codex-high" take "gpt-5-codex" rather than "gpt-5".
        if (key.size() > bestLength && name.size() > key.size() && name.rfind(key, 0) == 0 &&
            name[key.size()] == '-') {
            best = &price;
            bestLength = key.size();
        }
    }
    return best;
}

CallCost PriceTable::cost(std::string_view model, const CallTokens& tokens) const {
    // Comes first so that a local model costs 0 and is not reported as unpriced, even when its
    // name resembles a priced one.
    if (isLocalModel(model))
        return {0.0, false};
    const ModelPrice* price = find(model);
    if (!price)
        return {0.0, true};
    // Output does not count towards the threshold, and exactly 200,000 still gets the ordinary
    // rates. For claude-sonnet-4-5, 150,000 input and 60,000 cache-read tokens make 210,000, so
    // the whole call is priced at 6 and 0.6: 0.936 dollars instead of 0.468.
    const std::int64_t prompt =
        tokens.input + tokens.cacheRead + tokens.cacheWrite5m + tokens.cacheWrite1h;
    const PriceRates& rates =
        prompt > kLongContextThreshold && price->longContext ? *price->longContext : price->rates;
    return {priceOf(rates, tokens), false};
}

} // namespace quorvane::backend
