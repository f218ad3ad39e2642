/*
 * Checks how the theme mode is loaded from a preferences store, changed, and announced to
 * watchers. The first two tests use the notifier directly, with a working store and one that
 * fails; the last reaches it through its provider in a container. There, callbacks are counted
 * after the event queue is drained.
 */
#include "providers/theme_mode.h"

#include "support/fake_stores.h"
#include "support/wait.h"

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::test::BrokenPreferencesStore;
using quorvane::test::MemoryPreferencesStore;

TEST(ThemeModeNotifierTest, LoadsOnlyTheExactStoredWords) {
    // Dark doubles as the fallback for a missing or unknown word. Matching is case-sensitive, so
    // "Light" gives dark and not light.
    const std::vector<std::pair<std::optional<QString>, ThemeMode>> rows = {
        {std::nullopt, ThemeMode::dark},
        {QStringLiteral("light"), ThemeMode::light},
        {QStringLiteral("system"), ThemeMode::system},
        {QStringLiteral("dark"), ThemeMode::dark},
        {QStringLiteral("Light"), ThemeMode::dark},
        {QStringLiteral("blue"), ThemeMode::dark},
    };
    for (const auto& [stored, expected] : rows) {
        auto store = std::make_shared<MemoryPreferencesStore>();
        if (stored)
            store->entries[ThemeModeNotifier::kPreferenceKey] = *stored;
        ThemeModeNotifier notifier(store);
        EXPECT_EQ(notifier.state(), expected) << stored.value_or("(none)").toStdString();
    }
}

TEST(ThemeModeNotifierTest, ChoosingAModeTakesEffectAndIsStoredOrKeptForTheRun) {
    auto store = std::make_shared<MemoryPreferencesStore>();
    ThemeModeNotifier notifier(store);
    notifier.setThemeMode(ThemeMode::system);
    EXPECT_EQ(notifier.state(), ThemeMode::system);
    EXPECT_EQ(store->entries[ThemeModeNotifier::kPreferenceKey], "system");

    // With a failing store, loading falls back to dark and a choice still changes the state,
    // though it cannot be saved.
    ThemeModeNotifier broken(std::make_shared<BrokenPreferencesStore>());
    EXPECT_EQ(broken.state(), ThemeMode::dark);
    broken.setThemeMode(ThemeMode::light);
    EXPECT_EQ(broken.state(), ThemeMode::light);
}

TEST(ThemeModeNotifierTest, WatchersSeeTheNewModeAtOnce) {
    state::Container graph;
    auto store = std::make_shared<MemoryPreferencesStore>();
    graph.overrideWith(themeModeProvider,
                       [store](state::Ref) { return std::make_unique<ThemeModeNotifier>(store); });
    int changes = 0;
    state::Watcher watcher(graph, [&] { ++changes; });
    EXPECT_EQ(watcher.watch(themeModeProvider), ThemeMode::dark);
    graph.notifier(themeModeProvider).setThemeMode(ThemeMode::light);
    // The new value can be read before any event is processed; the callback count is compared
    // after draining.
    EXPECT_EQ(graph.read(themeModeProvider), ThemeMode::light);
    quorvane::test::drainEvents();
    EXPECT_EQ(changes, 1);
    // Choosing the same mode again still tells the watchers.
    graph.notifier(themeModeProvider).setThemeMode(ThemeMode::light);
    quorvane::test::drainEvents();
    EXPECT_EQ(changes, 2);
}
