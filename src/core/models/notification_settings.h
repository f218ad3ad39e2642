#pragma once

#include "models/json_decode.h"

namespace quorvane {

// Which background conditions raise desktop notifications, and the retry rate
// (in percent) at which a spike begins.
struct NotificationSettings {
    bool staleAgentEnabled = true;
    bool budgetEnabled = true;
    bool retrySpikeEnabled = false;
    double retrySpikeThresholdPct = 50.0;

    // Any subset of the keys; absent or null members keep their defaults.
    // Throws DecodeError when `json` is not an object or a member has the
    // wrong kind: the whole record is then rejected.
    static NotificationSettings fromJson(const Json& json);
    // All four keys; the threshold always as a floating-point number.
    Json toJson() const;

    bool anyEnabled() const { return staleAgentEnabled || budgetEnabled || retrySpikeEnabled; }

    friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

} // namespace quorvane
