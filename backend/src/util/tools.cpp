/*
 * Finds a tool in the fixed table by key and builds agent and task ids from its entry.
 */
#include "util/tools.h"

#include "util/text.h"

namespace quorvane::backend {

// The match is case-sensitive. The pointer refers to the static table, so it stays valid while the
// program runs and must not be freed.
const ToolInfo* findTool(std::string_view key) {
    for (const ToolInfo& tool : kTools) {
        if (tool.key == key)
            return &tool;
    }
    return nullptr;
}

std::string agentIdFor(const ToolInfo& tool, std::string_view hostname) {
    std::string id = toLower(tool.key);
    id.push_back('@');
    id.append(hostname);
    return id;
}

std::string taskIdFor(const ToolInfo& tool, std::string_view nativeId) {
    std::string id(tool.taskPrefix);
    id.push_back(':');
    id.append(nativeId);
    return id;
}

} // namespace quorvane::backend
