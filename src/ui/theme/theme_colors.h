#pragma once

// The colour tables of both brightnesses. Plain values: nothing here needs a
// widget or an application object.

#include <QColor>
#include <QPointF>

namespace quorvane {

enum class Brightness { dark, light };

// 0xAARRGGBB as a colour.
inline QColor argb(quint32 value) {
    return QColor::fromRgba(value);
}
// The colour with its opacity replaced.
QColor withOpacity(QColor color, double opacity);

// Colours that stay the same in both brightnesses.
namespace palette {
inline constexpr quint32 amber = 0xFFE7A23A;
inline constexpr quint32 amberTint = 0x24E7A23A;
inline constexpr quint32 amberTintBorder = 0x59E7A23A;
inline constexpr quint32 caption = 0xFF6F6779;
inline constexpr quint32 green = 0xFF4CC38A;
inline constexpr quint32 orange = 0xFFF2954A;
inline constexpr quint32 red = 0xFFEE6B64;
inline constexpr quint32 darkBackground = 0xFF0C0A10;
inline constexpr quint32 chrome = 0xFFA79FB0; // status bar items
} // namespace palette

// Colour roles that follow the brightness.
struct ThemeColors {
    QColor pageBackground;
    QColor surface;
    QColor text;
    QColor strongText;
    QColor secondaryText;
    QColor muted;
    QColor accent;
    QColor secondaryAccent;
    QColor hairline;
    QColor onPrimary;
};

// Fill, edges, corner radius and shadow of a glass panel.
struct GlassDecoration {
    QColor fill;
    QColor topEdge;  // a highlight
    QColor sideEdge; // right, bottom and left edges
    qreal radius;
    QColor shadowColor;
    QPointF shadowOffset;
    qreal shadowBlur;
    qreal shadowSpread;
};

// The colour roles of a brightness.
const ThemeColors& themeColors(Brightness brightness);
// The glass panel's decoration in a brightness.
GlassDecoration glassDecoration(Brightness brightness);

} // namespace quorvane
