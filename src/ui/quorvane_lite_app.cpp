#include "quorvane_lite_app.h"

#include "screens/home_screen.h"
#include "widgets/common_widgets.h"

#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quorvane {

bool systemPrefersDark(const QPalette& platformPalette, const QString& gtkTheme) {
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

QuorvaneLiteApp::QuorvaneLiteApp(state::Container& container, QWidget* parent)
    : QWidget(parent), m_watcher(container, [this] { rebuild(); }),
      m_systemDark(systemPrefersDark(QApplication::palette(), qEnvironmentVariable("GTK_THEME"))),
      m_themeFade(new QVariantAnimation(this)) {
    setWindowTitle(QStringLiteral("Quorvane Lite"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    resize(1280, 820);
    setMinimumSize(760, 480);
    m_themeFade->setDuration(200);
    m_themeFade->setStartValue(1.0);
    m_themeFade->setEndValue(0.0);
    rebuild();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new HomeScreen(container);
    layout->addWidget(m_home);
}

void QuorvaneLiteApp::rebuild() {
    m_watcher.clear();
    const ThemeMode mode = m_watcher.watch(themeModeProvider);
    const Brightness brightness = brightnessFor(mode, m_systemDark);
    if (m_themed && brightness == m_brightness)
        return;
    QPixmap before;
    if (m_themed && isVisible())
        before = grab();
    m_brightness = brightness;
    m_themed = true;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app)
        AppTheme::install(*app, brightness);
    if (before.isNull())
        return;
    m_themeFade->stop();
    m_themeFade->disconnect();
    // The old theme's picture fades out over the new one.
    auto* snapshot = new FadingSnapshot(before, this);
    snapshot->setGeometry(rect());
    snapshot->show();
    snapshot->raise();
    connect(m_themeFade, &QVariantAnimation::valueChanged, snapshot,
            [snapshot](const QVariant& v) { snapshot->setOpacity(v.toReal()); });
    connect(m_themeFade, &QVariantAnimation::finished, snapshot, &QObject::deleteLater);
    m_themeFade->start();
}

} // namespace quorvane
