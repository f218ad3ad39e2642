/*
 * Converts the notification settings to and from a JSON object, using the same four keys in both
 * directions, so a key renamed in one function must be renamed in the other.
 */
#include "models/notification_settings.h"

namespace quorvane {

NotificationSettings NotificationSettings::fromJson(const Json& json) {
    const JsonObject object(json);
    // A default-constructed record supplies the fallbacks, which keeps the default values solely
    // in the struct's member initialisers.
    const NotificationSettings defaults;
    NotificationSettings settings;
    settings.staleAgentEnabled = object.boolean("staleAgentEnabled", defaults.staleAgentEnabled);
    settings.budgetEnabled = object.boolean("budgetEnabled", defaults.budgetEnabled);
    settings.retrySpikeEnabled = object.boolean("retrySpikeEnabled", defaults.retrySpikeEnabled);
    settings.retrySpikeThresholdPct =
        object.real("retrySpikeThresholdPct", defaults.retrySpikeThresholdPct);
    return settings;
}

Json NotificationSettings::toJson() const {
    Json json = Json::object();
    json["staleAgentEnabled"] = staleAgentEnabled;
    json["budgetEnabled"] = budgetEnabled;
    json["retrySpikeEnabled"] = retrySpikeEnabled;
    json["retrySpikeThresholdPct"] = retrySpikeThresholdPct;
    return json;
}

} // namespace quorvane
