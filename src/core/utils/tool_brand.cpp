/*
 * Finds the brand of a coding tool in a fixed table keyed by normalised tool text. The table and
 * the fallback are built on the first lookup and live until the program ends, so forTool() can
 * return references to them.
 */
#include "utils/tool_brand.h"

#include <QHash>

namespace quorvane {

QString ToolBrand::normalizeTool(const QString& tool) {
    const QString upper = tool.toUpper();
    // "claude" and "Claude_Code" both end up as "CLAUDE_CODE" and so share one brand.
    return upper == QLatin1String("CLAUDE") ? QStringLiteral("CLAUDE_CODE") : upper;
}

const ToolBrand& ToolBrand::forTool(const QString& tool) {
    // Keys must be in the form normalizeTool() returns: a key in lower case, or a plain "CLAUDE",
    // would never be found.
    static const QHash<QString, ToolBrand> brands{
        {QStringLiteral("CURSOR"),
         {QStringLiteral("Cursor"), QStringLiteral("assets/icons/cursor.png"), 0xFF6C71C4,
          ToolGlyph::magicWand}},
        {QStringLiteral("CLAUDE_CODE"),
         {QStringLiteral("Claude Code"), QStringLiteral("assets/icons/claude.png"), 0xFFD97757,
          ToolGlyph::brain}},
        {QStringLiteral("WARP"),
         {QStringLiteral("Warp"), QStringLiteral("assets/icons/warp.png"), 0xFF38BDF8,
          ToolGlyph::bolt}},
        {QStringLiteral("WINDSURF"),
         {QStringLiteral("Windsurf"), QStringLiteral("assets/icons/windsurf.png"), 0xFF34D399,
          ToolGlyph::wind}},
        {QStringLiteral("CLINE"),
         {QStringLiteral("Cline"), QStringLiteral("assets/icons/cline.png"), 0xFFA78BFA,
          ToolGlyph::codeBrackets}},
        {QStringLiteral("AIDER"),
         {QStringLiteral("Aider"), QStringLiteral("assets/icons/aider.png"), 0xFF859900,
          ToolGlyph::assistant}},
        {QStringLiteral("CONTINUE"),
         {QStringLiteral("Continue"), QStringLiteral("assets/icons/continue.png"), 0xFF5BCFF0,
          ToolGlyph::play}},
        {QStringLiteral("GITHUB_COPILOT"),
         {QStringLiteral("GitHub Copilot"), QStringLiteral("assets/icons/copilot.png"), 0xFF94A3B8,
          ToolGlyph::sparkles}},
    };
    static const ToolBrand other{QStringLiteral("Tool"), QString(), 0xFF6F6779, ToolGlyph::robot};
    const auto it = brands.constFind(normalizeTool(tool));
    // The lookup compares against constEnd() before dereferencing, so an unknown text reaches the
    // fallback and never an invalid iterator.
    return it == brands.constEnd() ? other : *it;
}

} // namespace quorvane
