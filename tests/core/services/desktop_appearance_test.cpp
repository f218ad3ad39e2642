/*
 * Checks how a color-scheme value held in a QVariant becomes an optional dark flag: 1 means dark,
 * 2 means light, and 0, 7 or text give no answer.
 */
#include "services/desktop_appearance.h"

#include <QDBusVariant>

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

TEST(DesktopAppearanceTest, ReadsThePortalsColorSchemeEncoding) {
    const struct {
        const char* name;
        QVariant value;
        // Empty differs from false: false is a stated wish for light.
        std::optional<bool> dark;
    } rows[] = {
        {"no preference", QVariant::fromValue(0u), std::nullopt},
        {"prefer dark", QVariant::fromValue(1u), true},
        {"prefer light", QVariant::fromValue(2u), false},
        {"unknown number", QVariant::fromValue(7u), std::nullopt},
        {"not a number", QVariant(QStringLiteral("dark")), std::nullopt},
        {"inside a second variant", QVariant::fromValue(QDBusVariant(1u)), true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DesktopAppearance::fromColorScheme(row.value), row.dark) << row.name;
}

} // namespace
