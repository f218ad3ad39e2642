#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::backend {

// USD per million tokens.
struct PriceRates {
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    double cacheWrite5m = 0;
    double cacheWrite1h = 0;
};

struct ModelPrice {
    PriceRates rates;
    // Applies to the whole call when its prompt side exceeds 200,000 tokens.
    std::optional<PriceRates> longContext;
    std::string since; // the date the entry was checked against the provider's list
};

struct CallTokens {
    std::int64_t input = 0; // uncached
    std::int64_t output = 0;
    std::int64_t cacheRead = 0;
    std::int64_t cacheWrite5m = 0;
    std::int64_t cacheWrite1h = 0;
};

struct CallCost {
    double usd = 0;
    bool unpriced = false; // no price known: counted as 0 and reported, never silently free
};

inline constexpr std::int64_t kLongContextThreshold = 200000;

// Lower case; provider prefixes, date suffixes and version tags dropped; dots
// as dashes: "anthropic/claude-3.5-sonnet-20241022" -> "claude-3-5-sonnet".
std::string normalizeModelName(std::string_view model);

// Models that run on the user's machine (ollama/…, local…, a loopback host).
bool isLocalModel(std::string_view model);

class PriceTable {
public:
    // The built-in table.
    PriceTable();

    // Adds or replaces entries from a prices.json document
    // {"models": {"<model>": {"input": …, "output": …, "cacheRead": …,
    // "cacheWrite5m": …, "cacheWrite1h": …, "longContext": {…}}}}. Returns one
    // message per entry it refused; throws BackendError for an unusable document.
    std::vector<std::string> applyOverrides(std::string_view json);

    // Built-in table plus <dataDir>/prices.json when present; problems go to the log.
    static PriceTable load(const std::string& dataDir);

    const ModelPrice* find(std::string_view model) const;
    CallCost cost(std::string_view model, const CallTokens& tokens) const;

private:
    std::map<std::string, ModelPrice, std::less<>> m_prices;
};

} // namespace quorvane::backend
