#pragma once

#include "services/preferences_store.h"
#include "state/graph.h"

#include <QString>

#include <memory>
#include <optional>

namespace quorvane {

enum class ThemeMode { system, light, dark };

QString themeModeName(ThemeMode mode);
// "system", "light" or "dark" exactly; anything else is none.
std::optional<ThemeMode> themeModeFromName(const QString& name);

// The user's theme choice, kept under "quorvane_lite_theme_mode". Starts dark;
// a stored choice replaces that once read. Failures of the store are
// swallowed: the chosen mode then lasts for this run.
class ThemeModeNotifier : public state::Notifier<ThemeMode> {
public:
    static const QString kPreferenceKey;

    explicit ThemeModeNotifier(std::shared_ptr<PreferencesStore> store);

    // Takes effect at once for the watchers; saving follows and never fails.
    void setThemeMode(ThemeMode mode);

private:
    void _load();

    std::shared_ptr<PreferencesStore> m_store;
};

extern const state::NotifierProvider<ThemeModeNotifier> themeModeProvider;

} // namespace quorvane
