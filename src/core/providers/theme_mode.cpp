/*
 * Keeps the theme choice as a state cell backed by the preferences store. The constructor
 * publishes dark and then loads, so a recognised stored name replaces it before construction ends.
 * A later choice goes to the state first and to the store second. Both directions use the same
 * mode names.
 */
#include "providers/theme_mode.h"

#include <QLoggingCategory>

namespace quorvane {

Q_LOGGING_CATEGORY(lcTheme, "quorvane.theme", QtWarningMsg)

const QString ThemeModeNotifier::kPreferenceKey = QStringLiteral("quorvane_lite_theme_mode");

QString themeModeName(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::system:
        return QStringLiteral("system");
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        break;
    }
    // Dark leaves the switch to end here, so a value outside the enum is also named "dark".
    return QStringLiteral("dark");
}

std::optional<ThemeMode> themeModeFromName(const QString& name) {
    // Compares against themeModeName, so reading and writing share one spelling; a new mode must
    // be added to this list too.
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark})
        if (name == themeModeName(mode))
            return mode;
    return std::nullopt;
}

ThemeModeNotifier::ThemeModeNotifier(std::shared_ptr<PreferencesStore> store)
    : state::Notifier<ThemeMode>(ThemeMode::dark), m_store(std::move(store)) {
    _load();
}

// The store answers synchronously, so the stored mode is in place before the
// first window is drawn and no dark frame flashes for a light-theme user.
void ThemeModeNotifier::_load() {
    try {
        const auto text = m_store->getText(kPreferenceKey);
        if (text)
            if (const auto mode = themeModeFromName(*text))
                setState(*mode);
    } catch (const std::exception& error) {
        qCInfo(lcTheme) << "theme mode not loaded:" << error.what();
    }
}

void ThemeModeNotifier::setThemeMode(ThemeMode mode) {
    // Published before saving, so a store that throws cannot hold back the choice.
    setState(mode);
    try {
        m_store->setText(kPreferenceKey, themeModeName(mode));
    } catch (const std::exception& error) {
        qCInfo(lcTheme) << "theme mode not saved:" << error.what();
    }
}

const state::NotifierProvider<ThemeModeNotifier>
    themeModeProvider("themeModeProvider", [](state::Ref) {
        return std::make_unique<ThemeModeNotifier>(std::make_shared<SettingsPreferencesStore>());
    });

} // namespace quorvane
