#pragma once

#include "providers/theme_mode.h"
#include "state/graph.h"
#include "theme/app_theme.h"

#include <QDBusConnection>
#include <QWidget>

namespace quorvane {

class CrossFade;
class DesktopAppearance;
class HomeScreen;

// The desktop's own preference when no settings portal states one, judged
// from the palette the platform gave before ours was installed, or from a GTK
// theme named "…:dark".
bool systemPrefersDark(const QPalette& platformPalette, const QString& gtkTheme);
Brightness brightnessFor(ThemeMode mode, bool systemDark);

// The root view: the window, its theme (following the theme mode cell and,
// in "system" mode, the desktop's preference while the app runs, with a
// 200 ms cross-fade on change) and the home screen.
class QuorvaneLiteApp : public QWidget {
public:
    // The desktop's preference is read from the settings portal on `bus`.
    explicit QuorvaneLiteApp(state::Container& container,
                             QDBusConnection bus = QDBusConnection::sessionBus(),
                             QWidget* parent = nullptr);
    HomeScreen* home() const { return m_home; }
    Brightness brightness() const { return m_brightness; }
    CrossFade* themeFade() const { return m_themeFade; }

private:
    void rebuild();
    bool systemDark() const;

    state::Watcher m_watcher;
    bool m_platformDark;
    DesktopAppearance* m_appearance;
    bool m_themed = false;
    Brightness m_brightness = Brightness::dark;
    HomeScreen* m_home;
    CrossFade* m_themeFade;
};

} // namespace quorvane
