#pragma once

#include "models/json_decode.h"

#include <QList>

namespace quorvane {

// One registered agent. Only the number of agents is shown, so nothing is
// kept, but every member is still checked so a malformed list fails whole.
struct Agent {
    static Agent decode(const JsonObject& json);
    // The reply of GET /api/v1/agents: an array of agent objects.
    static QList<Agent> listFromJson(const Json& json) { return decodeList<Agent>(json); }
};

} // namespace quorvane
