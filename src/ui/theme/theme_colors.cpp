/*
 * Supplies the colours of both brightnesses. The two role tables are built once, on first use, and
 * handed out by reference, while a glass decoration is made anew per call and borrows its side
 * edge from the matching table.
 */
#include "theme/theme_colors.h"

namespace quorvane {

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

const ThemeColors& themeColors(Brightness brightness) {
    // The values are matched to the fields of ThemeColors by position alone, so a reordered field
    // silently changes colours: the third value here is text, the fourth strongText.
    static const ThemeColors dark{
        argb(0xFF0C0A10), argb(0xFF16131C), argb(0xFFF3EEE6), argb(0xFFFBF7F0), argb(0xFFA79FB0),
        argb(0xFF6F6779), argb(0xFFE7A23A), argb(0xFF33C7B0), argb(0x14FFFFFF), argb(0xFF0C0A10)};
    static const ThemeColors light{
        argb(0xFFF6F1E7), argb(0xFFFFFFFF), argb(0xFF211A12), argb(0xFF211A12), argb(0xFF6B6155),
        argb(0xFF928778), argb(0xFFB5761F), argb(0xFF0E8C79), argb(0x1A140B08), argb(0xFFFFFFFF)};
    return brightness == Brightness::dark ? dark : light;
}

GlassDecoration glassDecoration(Brightness brightness) {
    // Positional as well, from fill to shadowSpread.
    if (brightness == Brightness::dark)
        return {argb(0x0BFFFFFF),
                withOpacity(Qt::white, 0.07),
                themeColors(brightness).hairline,
                10,
                withOpacity(Qt::black, 0.45),
                QPointF(0, 12),
                32,
                -12};
    return {argb(0xB8FFFFFF),
            withOpacity(Qt::white, 0.90),
            themeColors(brightness).hairline,
            10,
            withOpacity(argb(0xFF211A12), 0.10),
            QPointF(0, 10),
            28,
            -14};
}

} // namespace quorvane
