#pragma once

// The theme: colour tables, type faces, the application's style sheet and the
// visual building blocks (glass panel, mesh background, pulsing dot).

#include "theme/glass_panel.h"
#include "theme/glyphs.h"
#include "theme/mesh_background.h"
#include "theme/pulsing_dot.h"
#include "theme/satellite.h"
#include "theme/theme_colors.h"

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>

class QApplication;
class QScrollArea;

namespace quorvane {

class AppTheme {
public:
    static const ThemeColors& colors(Brightness brightness) { return themeColors(brightness); }
    // The brightness of the theme the root view installed last.
    static Brightness current();
    static const ThemeColors& currentColors() { return colors(current()); }

    // Installs palette and default font for the whole application and gives
    // the widgets registered with applyStyleSheet the new theme's sheet.
    static void install(QApplication& app, Brightness brightness);
    static QString styleSheet(Brightness brightness);
    // Gives `root` and everything below it the theme's style sheet, now and
    // after each theme change. There is no application-wide sheet: every
    // widget under a sheet is polished through it, which made up a large part
    // of building the custom-painted dashboard. Pages made of stock inputs,
    // tables and menus take the sheet as a whole; elsewhere only the stock
    // widgets that need it do (their pop-ups and tooltips inherit it).
    static void applyStyleSheet(QWidget* root);
    // A scroll area that shows what lies behind it, with the theme's slim
    // scroll bars, without putting its contents under the style sheet.
    static void makeTransparent(QScrollArea* area);

    static GlassDecoration glassDecoration(Brightness brightness) {
        return quorvane::glassDecoration(brightness);
    }

    // Registers the embedded type faces once; false (and one log line) when
    // they are missing, after which system faces stand in.
    static bool loadFonts();
    static QFont uiFont(qreal px, int weight = QFont::Normal, qreal letterSpacing = 0);
    static QFont displayFont(qreal px, int weight = QFont::Bold, qreal letterSpacing = 0);
    static QFont monoFont(qreal px, int weight = QFont::Normal);
    static QFont iconFont(qreal px, IconStyle style = IconStyle::outlined);
    static bool iconsAvailable();
};

} // namespace quorvane
