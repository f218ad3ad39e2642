#pragma once

// What both ways of computing the dashboard share: its totals, its chart
// buckets and how they are written.
#include "util/iso_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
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

inline nlohmann::ordered_json totalsComparison(const Totals& totals) {
    return nlohmann::ordered_json{{"taskCount", totals.taskCount},
                                  {"totalRetries", totals.totalRetries},
                                  {"retryRate", totals.retryRate()},
                                  {"estimatedCostUsd", totals.costUsd}};
}

} // namespace quorvane::backend
