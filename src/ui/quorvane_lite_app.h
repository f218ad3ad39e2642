#pragma once

#include "providers/theme_mode.h"
#include "state/graph.h"
#include "theme/app_theme.h"

#include <QWidget>

class QVariantAnimation;

namespace quorvane {

class HomeScreen;

// The desktop's own preference, judged from the palette the platform gave
// before ours was installed, or from a GTK theme named "…:dark".
bool systemPrefersDark(const QPalette& platformPalette, const QString& gtkTheme);
Brightness brightnessFor(ThemeMode mode, bool systemDark);

// The root view: the window, its theme (following the theme mode cell, with
// a 200 ms cross-fade on change) and the home screen.
class QuorvaneLiteApp : public QWidget {
public:
    explicit QuorvaneLiteApp(state::Container& container, QWidget* parent = nullptr);
    HomeScreen* home() const { return m_home; }
    Brightness brightness() const { return m_brightness; }

private:
    void rebuild();

    state::Watcher m_watcher;
    bool m_systemDark;
    bool m_themed = false;
    Brightness m_brightness = Brightness::dark;
    HomeScreen* m_home;
    QVariantAnimation* m_themeFade;
};

} // namespace quorvane
