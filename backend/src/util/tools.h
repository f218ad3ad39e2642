#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvane::backend {

// One coding agent the service knows: its key on the wire, the prefix of its
// task ids, its display name and the default file settings of its collector.
struct ToolInfo {
    std::string_view key;
    std::string_view taskPrefix;
    std::string_view displayName;
    std::string_view envPaths;
    std::string_view defaultPattern;
    std::string_view defaultFormat;
};

inline constexpr std::array<ToolInfo, 8> kTools = {{
    {"CURSOR", "cursor", "Cursor", "QUORVANE_CURSOR_PATHS", "*.jsonl", "jsonl"},
    {"CLAUDE_CODE", "claude", "Claude Code", "QUORVANE_CLAUDE_PATHS", "*.jsonl", "jsonl"},
    {"WARP", "warp", "Warp", "QUORVANE_WARP_PATHS", "warp.sqlite", "jsonl"},
    {"WINDSURF", "windsurf", "Windsurf", "QUORVANE_WINDSURF_PATHS", "*.jsonl", "jsonl"},
    {"CLINE", "cline", "Cline", "QUORVANE_CLINE_PATHS", "*.json", "jsonl"},
    {"AIDER", "aider", "Aider", "QUORVANE_AIDER_PATHS", ".aider.chat.history.md", "plaintext"},
    {"CONTINUE", "continue", "Continue", "QUORVANE_CONTINUE_PATHS", "*.jsonl", "jsonl"},
    {"GITHUB_COPILOT", "copilot", "GitHub Copilot", "QUORVANE_COPILOT_PATHS", "*.jsonl", "jsonl"},
}};

// The tool with this key, or nullptr.
const ToolInfo* findTool(std::string_view key);

// `<tool key lowercase>@<hostname>`.
std::string agentIdFor(const ToolInfo& tool, std::string_view hostname);

// `<prefix>:<native id>`.
std::string taskIdFor(const ToolInfo& tool, std::string_view nativeId);

} // namespace quorvane::backend
