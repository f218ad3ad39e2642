#pragma once

// What both ways of computing the dashboard share: its totals, its chart
// buckets and how they are written.
#include "store/database.h"
#include "util/iso_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quorvane::backend {

// Per-event figures are grouped by quarter hour in UTC: every time zone's
// offset is a multiple of 15 minutes, so a quarter never straddles a local
// hour or day.
constexpr Millis kQuarter = 15 * kMinute;

struct Totals {
    std::int64_t taskCount = 0;
    std::int64_t activeCount = 0;
    std::int64_t completedCount = 0;
    std::int64_t abandonedCount = 0;
    std::int64_t totalRetries = 0;
    std::int64_t tasksWithRetries = 0;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t agentCount = 0;
    double costUsd = 0;
    double avgSessionMinutes = 0;

    double avgRetries() const {
        return taskCount ? static_cast<double>(totalRetries) / static_cast<double>(taskCount) : 0.0;
    }
    double retryRate() const {
        return taskCount ? static_cast<double>(tasksWithRetries) / static_cast<double>(taskCount)
                         : 0.0;
    }
    double share(std::int64_t part) const {
        return taskCount ? static_cast<double>(part) / static_cast<double>(taskCount) : 0.0;
    }
};

// Consecutive local buckets (hours or days) from the window's start to now;
// the newest kMaxTrendBuckets are kept.
struct Buckets {
    bool hourly = false;
    std::vector<Millis> starts;

    static Buckets make(Millis windowStart, Millis now, bool hourly) {
        Buckets buckets;
        buckets.hourly = hourly;
        if (windowStart > now)
            return buckets;
        // Far-back windows only need their newest buckets.
        const Millis span = hourly ? kHour : kDay;
        const Millis earliest = now - (kMaxTrendBuckets + 2) * span;
        Millis start = hourly ? startOfLocalHour(std::max(windowStart, earliest))
                              : startOfLocalDay(std::max(windowStart, earliest));
        while (start <= now) {
            buckets.starts.push_back(start);
            const Millis next =
                hourly ? startOfLocalHour(start + kHour + kQuarter) : nextLocalDay(start);
            if (next <= start)
                break;
            start = next;
        }
        if (buckets.starts.size() > static_cast<std::size_t>(kMaxTrendBuckets))
            buckets.starts.erase(buckets.starts.begin(), buckets.starts.end() - kMaxTrendBuckets);
        return buckets;
    }

    // Index of the bucket holding `instant`, or -1 outside them.
    int indexOf(Millis instant, Millis now) const {
        if (starts.empty() || instant < starts.front() || instant > now)
            return -1;
        const auto it = std::upper_bound(starts.begin(), starts.end(), instant);
        return static_cast<int>(it - starts.begin()) - 1;
    }

    std::string label(std::size_t i) const {
        return hourly ? localHourLabel(starts[i]) : localDayLabel(starts[i]);
    }
};

// One `dailyCompletionRate` entry per day from that day's settled counts.
inline void appendDailyCompletion(nlohmann::ordered_json& list, const Buckets& days,
                                  const std::vector<std::int64_t>& completed,
                                  const std::vector<std::int64_t>& abandoned) {
    for (std::size_t i = 0; i < days.starts.size(); ++i)
        list.push_back({{"day", days.label(i)},
                        {"completed", completed[i]},
                        {"abandoned", abandoned[i]},
                        {"total", completed[i] + abandoned[i]}});
}

inline nlohmann::ordered_json totalsComparison(const Totals& totals) {
    return nlohmann::ordered_json{{"taskCount", totals.taskCount},
                                  {"totalRetries", totals.totalRetries},
                                  {"retryRate", totals.retryRate()},
                                  {"estimatedCostUsd", totals.costUsd}};
}

// The totals that open the reply.
inline void writeTotals(nlohmann::ordered_json& d, const Totals& current) {
    d["taskCount"] = current.taskCount;
    d["activeCount"] = current.activeCount;
    d["completedCount"] = current.completedCount;
    d["abandonedCount"] = current.abandonedCount;
    d["totalRetries"] = current.totalRetries;
    d["avgRetries"] = current.avgRetries();
    d["retryRate"] = current.retryRate();
    d["inputTokens"] = current.inputTokens;
    d["outputTokens"] = current.outputTokens;
    d["agentCount"] = current.agentCount;
}

// The previous period's totals and both costs.
inline void writePreviousTotals(nlohmann::ordered_json& d, const Totals& current,
                                const Totals& previous) {
    d["prevTaskCount"] = previous.taskCount;
    d["prevTotalRetries"] = previous.totalRetries;
    d["prevActiveCount"] = previous.activeCount;
    d["prevCompletedCount"] = previous.completedCount;
    d["prevAbandonedCount"] = previous.abandonedCount;
    d["prevInputTokens"] = previous.inputTokens;
    d["prevOutputTokens"] = previous.outputTokens;
    d["prevAvgRetries"] = previous.avgRetries();
    d["prevRetryRate"] = previous.retryRate();
    d["prevAgentCount"] = previous.agentCount;
    d["estimatedCostUsd"] = current.costUsd;
    d["prevEstimatedCostUsd"] = previous.costUsd;
}

// The three fixed periods before `now`, each beside the one before it;
// `totals` sums the tasks started in [from, to).
inline nlohmann::ordered_json
periodComparisons(Millis now, const std::function<Totals(Millis, Millis)>& totals) {
    nlohmann::ordered_json comparisons = nlohmann::ordered_json::array();
    const struct {
        const char* label;
        Millis length;
    } periods[] = {{"Last 24 hours", kDay}, {"Last 7 days", 7 * kDay}, {"Last 30 days", 30 * kDay}};
    for (const auto& period : periods) {
        const Totals cur = totals(now - period.length, std::numeric_limits<Millis>::max());
        const Totals prev = totals(now - 2 * period.length, now - period.length);
        comparisons.push_back({{"label", period.label},
                               {"current", totalsComparison(cur)},
                               {"previous", totalsComparison(prev)}});
    }
    return comparisons;
}

// The rates and event counts that close the reply.
inline void writeClosingFigures(nlohmann::ordered_json& d, const Totals& current,
                                const Totals& previous,
                                const std::map<std::string, std::int64_t>& eventCounts) {
    d["completionRate"] = current.share(current.completedCount);
    d["abandonRate"] = current.share(current.abandonedCount);
    d["avgSessionMinutes"] = current.avgSessionMinutes;
    d["prevAvgSessionMinutes"] = previous.avgSessionMinutes;
    const auto eventCount = [&](const char* type) {
        const auto it = eventCounts.find(type);
        return it == eventCounts.end() ? std::int64_t{0} : it->second;
    };
    d["sessionStarts"] = eventCount("SESSION_START");
    d["sessionEnds"] = eventCount("SESSION_END");
    d["subagentEvents"] = eventCount("SUBAGENT");
    d["compactionEvents"] = eventCount("COMPACTION");
}

// Event types by count, most first (ties by name).
inline nlohmann::ordered_json eventTypeList(const std::map<std::string, std::int64_t>& counts) {
    std::vector<std::pair<std::string, std::int64_t>> rows(counts.begin(), counts.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [type, count] : rows)
        list.push_back({{"eventType", type}, {"count", count}});
    return list;
}

// One `byModel` entry from a row of model, input, output, calls, cost, unpriced
// and estimated.
inline nlohmann::ordered_json modelEntry(const Statement& r) {
    return {{"model", r.text(0)},
            {"inputTokens", r.integer(1)},
            {"outputTokens", r.integer(2)},
            {"events", r.integer(3)},
            {"estimatedCostUsd", r.real(4)},
            {"unpriced", r.integer(5) != 0},
            {"estimated", r.integer(6) != 0}};
}

} // namespace quorvane::backend
