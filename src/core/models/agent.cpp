/*
 * Validates one agent object and keeps nothing of it: each call on json is made for the error it
 * can raise, and the returned record is empty.
 */
#include "models/agent.h"

namespace quorvane {

Agent Agent::decode(const JsonObject& json) {
    json.requiredText("id");
    json.requiredText("name");
    json.testText({"developer_email", "developerEmail"});
    json.testText("hostname");
    json.testText({"os_username", "osUsername"});
    json.testText({"display_name", "displayName"});
    json.testText({"installed_collectors", "installedCollectors"});
    json.testText({"last_heartbeat_at", "lastHeartbeatAt"});
    json.testText({"created_at", "createdAt"});
    return {};
}

} // namespace quorvane
