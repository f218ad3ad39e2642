/*
 * Chooses between light and dark and installs the matching theme on the application. Changes of
 * the theme mode cell and of the desktop's preference both lead to rebuild(), which works out the
 * brightness again and stops when it is unchanged.
 */
#include "quorvane_lite_app.h"

#include "screens/home_screen.h"
#include "services/desktop_appearance.h"
#include "widgets/cross_fade.h"

#include <QApplication>
#include <QVBoxLayout>

namespace quorvane {

bool systemPrefersDark(const QPalette& platformPalette, const QString& gtkTheme) {
    // The GTK theme name is asked first and can only say dark; without the ":dark" ending, a
    // window colour darker than its text decides.
    if (gtkTheme.endsWith(QLatin1String(":dark"), Qt::CaseInsensitive))
        return true;
    return platformPalette.color(QPalette::Window).lightnessF() <
           platformPalette.color(QPalette::WindowText).lightnessF();
}

Brightness brightnessFor(ThemeMode mode, bool systemDark) {
    switch (mode) {
    case ThemeMode::light:
        return Brightness::light;
    case ThemeMode::dark:
        return Brightness::dark;
    case ThemeMode::system:
        break;
    }
    return systemDark ? Brightness::dark : Brightness::light;
}

QuorvaneLiteApp::QuorvaneLiteApp(state::Container& container, QDBusConnection bus, QWidget* parent)
    : QWidget(parent), m_watcher(container, [this] { rebuild(); }),
      m_platformDark(systemPrefersDark(QApplication::palette(), qEnvironmentVariable("GTK_THEME"))),
      m_appearance(
          new DesktopAppearance(std::move(bus), DesktopAppearance::kDefaultCallTimeout, this)),
      m_themeFade(new CrossFade(this)) {
    setWindowTitle(QStringLiteral("Quorvane Lite"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    resize(1280, 820);
    setMinimumSize(760, 480);
    // The answer and later changes of the desktop's preference.
    m_appearance->onChange = [this] { rebuild(); };
    // The first theme is installed before the home screen is built. m_platformDark was taken from
    // the palette earlier, in the initialiser list, because afterwards the palette would be ours.
    rebuild();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new HomeScreen(container, this);
    layout->addWidget(m_home);
}

bool QuorvaneLiteApp::systemDark() const {
    // The palette's verdict serves as long as the desktop service has no answer.
    return m_appearance->prefersDark().value_or(m_platformDark);
}

void QuorvaneLiteApp::rebuild() {
    m_watcher.clear();
    const ThemeMode mode = m_watcher.watch(themeModeProvider);
    const Brightness brightness = brightnessFor(mode, systemDark());
    // Going from "dark" to "system" on a dark desktop yields the same brightness, so there is
    // neither a fade nor a new install.
    if (m_themed && brightness == m_brightness)
        return;
    // The old theme's picture fades out over the new one.
    if (m_themed)
        m_themeFade->begin();
    m_brightness = brightness;
    m_themed = true;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        AppTheme::install(*app, brightness);
}

} // namespace quorvane
