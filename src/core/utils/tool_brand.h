#pragma once

#include <QString>
#include <QtGlobal>

namespace quorvane {

// The glyph drawn for a tool when its image is missing.
enum class ToolGlyph {
    magicWand,
    brain,
    bolt,
    wind,
    codeBrackets,
    assistant,
    play,
    sparkles,
    robot
};

// Display name, icon image and colour of the coding tool named by a
// source-tool text from the backend.
struct ToolBrand {
    QString label;
    QString asset; // path among the application's assets; empty when there is none
    quint32 color; // 0xAARRGGBB
    ToolGlyph glyph;

    // Upper case; "CLAUDE" becomes "CLAUDE_CODE".
    static QString normalizeTool(const QString& tool);
    // Never absent: unknown texts get the "Tool" brand.
    static const ToolBrand& forTool(const QString& tool);
    static quint32 colorFor(const QString& tool) { return forTool(tool).color; }
};

} // namespace quorvane
