/*
 * Covers the notification settings from their JSON form up to the provider that loads them. The
 * record decodes strictly: missing or null members take defaults, but one member of the wrong kind
 * rejects the whole object. The notifier sits above that and answers a failed decode with the
 * defaults, leaving the stored text alone. The store is overridden in the state container before
 * the first read, so that the notifier loads from the test's store.
 */
#include "models/notification_settings.h"

#include "providers/app_providers.h"
#include "providers/notification_settings_provider.h"

#include "support/fake_stores.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace quorvane;

namespace {

// The braces fill NotificationSettings by position, so the order here has to match its members:
// three flags, then the threshold.
NotificationSettings settings(bool stale, bool budget, bool spike, double threshold) {
    return {stale, budget, spike, threshold};
}

// Written out and not default-constructed, so a changed default in the record is noticed here.
const NotificationSettings kDefaults = settings(true, true, false, 50.0);

} // namespace

TEST(NotificationSettingsTest, DecodesAnySubsetAndRejectsWrongKindsWhole) {
    struct Row {
        const char* name;
        const char* json;
        std::optional<NotificationSettings> expected; // none: rejected
    };
    // The row with a flag as text also carries a valid budgetEnabled, which must not be applied on
    // its own.
    const std::vector<Row> rows = {
        {"empty object", "{}", kDefaults},
        {"integer threshold", R"({"retrySpikeThresholdPct":75})",
         settings(true, true, false, 75.0)},
        {"all given",
         R"({"staleAgentEnabled":false,"budgetEnabled":false,"retrySpikeEnabled":true,"retrySpikeThresholdPct":12.5})",
         settings(false, false, true, 12.5)},
        {"nulls take defaults",
         R"({"staleAgentEnabled":null,"budgetEnabled":null,"retrySpikeEnabled":null,"retrySpikeThresholdPct":null})",
         kDefaults},
        {"unknown keys ignored", R"({"sound":"bell","budgetEnabled":false})",
         settings(true, false, false, 50.0)},
        {"flag as text", R"({"staleAgentEnabled":"false","budgetEnabled":false})", std::nullopt},
        {"flag as number", R"({"retrySpikeEnabled":1})", std::nullopt},
        {"threshold as text", R"({"retrySpikeThresholdPct":"75"})", std::nullopt},
        {"an array", "[]", std::nullopt},
        {"null", "null", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = Json::parse(row.json);
        if (row.expected) {
            EXPECT_EQ(NotificationSettings::fromJson(json), *row.expected);
        } else {
            EXPECT_THROW(NotificationSettings::fromJson(json), DecodeError);
        }
    }
}

TEST(NotificationSettingsTest, EncodesAllFourKeysWithAFractionalThreshold) {
    // The threshold is a real and is written as 50.0 even when whole, though 75 without a fraction
    // is accepted on reading.
    EXPECT_EQ(
        kDefaults.toJson().dump(),
        R"({"staleAgentEnabled":true,"budgetEnabled":true,"retrySpikeEnabled":false,"retrySpikeThresholdPct":50.0})");
    // Goes through text and not just the Json value, so a loss in printing or parsing would show.
    const auto custom = settings(false, true, true, 75.0);
    EXPECT_EQ(NotificationSettings::fromJson(Json::parse(custom.toJson().dump())), custom);
}

TEST(NotificationSettingsTest, TheNotifierLoadsTheStoredEntryOrKeepsTheDefaults) {
    struct Row {
        const char* name;
        std::optional<QString> stored; // none: no entry
        NotificationSettings expected;
    };
    const std::vector<Row> rows = {
        {"no entry", std::nullopt, kDefaults},
        {"empty object", "{}", kDefaults},
        {"integer threshold", R"({"retrySpikeThresholdPct":75})",
         settings(true, true, false, 75.0)},
        {"one wrong kind rejects the rest",
         R"({"staleAgentEnabled":"no","budgetEnabled":false,"retrySpikeThresholdPct":10})",
         kDefaults},
        {"not JSON", "{staleAgentEnabled:", kDefaults},
        {"JSON null", "null", kDefaults},
        {"JSON array", "[ ]", kDefaults},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Store and container are new for each row, so nothing loaded by one row can reach the
        // next.
        auto prefs = std::make_shared<test::MemoryPreferencesStore>();
        if (row.stored)
            prefs->entries[NotificationSettingsNotifier::kStorageKey] = *row.stored;
        state::Container graph;
        // The lambda shares ownership of the store, so the test can look at the same entries after
        // the read. The cast makes it return the base pointer type.
        graph.overrideWith(preferencesStoreProvider, [prefs](state::Ref) {
            return std::static_pointer_cast<PreferencesStore>(prefs);
        });
        EXPECT_EQ(graph.read(notificationSettingsProvider), row.expected);
        // A rejected entry stays for the user to fix.
        if (row.stored) {
            EXPECT_EQ(prefs->entries[NotificationSettingsNotifier::kStorageKey], *row.stored);
        }
    }

    // With this store in place the read must still return the defaults; an exception leaving the
    // provider would fail the test.
    state::Container graph;
    graph.overrideWith(preferencesStoreProvider, [](state::Ref) {
        return std::static_pointer_cast<PreferencesStore>(
            std::make_shared<test::BrokenPreferencesStore>());
    });
    EXPECT_EQ(graph.read(notificationSettingsProvider), kDefaults);
}
