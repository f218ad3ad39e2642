/*
 * Exercises the JSON form and the derived values of AppConfig. Decoding is lenient about the port,
 * which falls back to its default when unreadable, and strict about the other members tried here,
 * where a wrong kind throws ConfigDecodeError and null means the default. Encoding writes a fixed
 * key order and leaves the token out, so a round trip loses it. Expected values are mostly built
 * with copyWith, so a fault there would show up in several tests at once.
 */
#include "models/app_config.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace quorvane;
using Json = nlohmann::ordered_json;

namespace {

// One stored text and the config it must decode to; the name goes into the failure trace.
struct DecodeRow {
    const char* name;
    const char* json;
    AppConfig expected;
};

TEST(AppConfig, DecodesStoredObjects) {
    const AppConfig defaults;
    // Most expected configs are written as differences from the defaults. Fractions drop toward
    // zero (443.9 gives 443, -2.7 gives -2), while numbers that cannot fit the integer type, such
    // as 1e20, give the default port. Nothing is checked against TCP limits, so 70000 and -2 both
    // survive decoding.
    const DecodeRow rows[] = {
        {"empty object gives the defaults", "{}", defaults},
        {"port as text", R"({"port": "443"})", defaults.copyWith({.port = 443})},
        {"port as text with blanks", R"({"port": " 8080\n"})", defaults.copyWith({.port = 8080})},
        {"port as real is truncated", R"({"port": 443.9})", defaults.copyWith({.port = 443})},
        {"negative real truncates toward zero", R"({"port": -2.7})",
         defaults.copyWith({.port = -2})},
        {"port as unparsable text", R"({"port": "abc"})", defaults},
        {"port as boolean", R"({"port": true})", defaults},
        {"port as null", R"({"port": null})", defaults},
        {"port as object", R"({"port": {}})", defaults},
        {"port beyond the integer range", R"({"port": 1e20})", defaults},
        {"huge integer port", R"({"port": 18446744073709551615})", defaults},
        {"port out of the TCP range is kept", R"({"port": 70000})",
         defaults.copyWith({.port = 70000})},
        {"null autoStartBackend stays on", R"({"autoStartBackend": null})", defaults},
        {"null host", R"({"host": null, "useTls": null})", defaults},
        {"a token in the JSON is ignored", R"({"adminToken": "fake-token"})", defaults},
        {"every field",
         R"({"host": "10.0.0.2", "port": 9000, "managerPath": "/m", "autoStartBackend": false,
             "dataDir": "/d", "useTls": true, "cursorWatchPaths": "c", "claudeWatchPaths": "cl",
             "warpWatchPaths": "w", "windsurfWatchPaths": "ws", "clineWatchPaths": "cn",
             "aiderWatchPaths": "a", "continueWatchPaths": "co", "copilotWatchPaths": "cp"})",
         AppConfig{.host = "10.0.0.2",
                   .port = 9000,
                   .adminToken = {},
                   .useTls = true,
                   .managerPath = "/m",
                   .autoStartBackend = false,
                   .dataDir = "/d",
                   .cursorWatchPaths = "c",
                   .claudeWatchPaths = "cl",
                   .warpWatchPaths = "w",
                   .windsurfWatchPaths = "ws",
                   .clineWatchPaths = "cn",
                   .aiderWatchPaths = "a",
                   .continueWatchPaths = "co",
                   .copilotWatchPaths = "cp"}},
    };
    // The whole struct is compared, so a row also proves that members it does not mention keep
    // their defaults.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AppConfig::fromJson(Json::parse(row.json)), row.expected);
    }
}

TEST(AppConfig, RejectsMembersOfTheWrongKind) {
    // Messages are compared in full because they name both the member and the JSON kind found. A
    // top-level array has no member to name, so its message takes another form.
    const struct {
        const char* json;
        const char* message;
    } rows[] = {
        {R"({"host": 3})", "Invalid configuration: \"host\" must be a string, got number"},
        {R"({"useTls": "yes"})", "Invalid configuration: \"useTls\" must be a boolean, got string"},
        {R"({"autoStartBackend": 1})",
         "Invalid configuration: \"autoStartBackend\" must be a boolean, got number"},
        {R"({"dataDir": []})", "Invalid configuration: \"dataDir\" must be a string, got array"},
        {R"({"copilotWatchPaths": {}})",
         "Invalid configuration: \"copilotWatchPaths\" must be a string, got object"},
        {R"([1, 2])", "Invalid configuration: expected a JSON object, got array"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            AppConfig::fromJson(Json::parse(row.json));
            // Reached when nothing was thrown; without it, a decoder that accepts the bad value
            // would pass the row silently.
            ADD_FAILURE() << "decoding succeeded";
        } catch (const ConfigDecodeError& e) {
            EXPECT_EQ(e.text(), QString::fromUtf8(row.message));
        }
    }
}

TEST(AppConfig, EncodesExactKeysInOrderWithoutTheToken) {
    // A token is set on purpose, so the exact text below proves that it is dropped and not merely
    // empty.
    const AppConfig config =
        AppConfig{}.copyWith({.port = 9000, .adminToken = "fake-token", .dataDir = "/d"});
    // Comparing the dumped text pins the key order as well as the names and values.
    EXPECT_EQ(config.toJson().dump(),
              R"({"host":"127.0.0.1","port":9000,"managerPath":"","autoStartBackend":true,)"
              R"("dataDir":"/d","useTls":false,"cursorWatchPaths":"","claudeWatchPaths":"",)"
              R"("warpWatchPaths":"","windsurfWatchPaths":"","clineWatchPaths":"",)"
              R"("aiderWatchPaths":"","continueWatchPaths":"","copilotWatchPaths":""})");

    // A round trip keeps everything but the token.
    const AppConfig full = AppConfig{}.copyWith({.host = "h",
                                                 .port = 1,
                                                 .adminToken = "fake-token",
                                                 .useTls = true,
                                                 .managerPath = "m",
                                                 .autoStartBackend = false,
                                                 .dataDir = "d",
                                                 .cursorWatchPaths = "1",
                                                 .claudeWatchPaths = "2",
                                                 .warpWatchPaths = "3",
                                                 .windsurfWatchPaths = "4",
                                                 .clineWatchPaths = "5",
                                                 .aiderWatchPaths = "6",
                                                 .continueWatchPaths = "7",
                                                 .copilotWatchPaths = "ünï"});
    // Each field was given a value other than its default, and the watch paths all differ, so a
    // member lost or swapped on the way breaks the equality.
    EXPECT_EQ(AppConfig::fromJson(full.toJson()), full.copyWith({.adminToken = QString()}));
    // The round trip alone would not reveal a port written as text or as a real, since the decoder
    // accepts both.
    EXPECT_TRUE(full.toJson()["port"].is_number_integer());
}

TEST(AppConfig, CopyWithReplacesOnlyWhatIsGiven) {
    const AppConfig base = AppConfig{}.copyWith({.managerPath = "/m", .dataDir = "/d"});
    // An empty QString counts as given: it replaces /d, while the unmentioned managerPath stays.
    const AppConfig copy = base.copyWith({.useTls = true, .dataDir = QString()});
    EXPECT_EQ(copy.managerPath, "/m");
    EXPECT_EQ(copy.dataDir, "");
    EXPECT_TRUE(copy.useTls);
    EXPECT_EQ(copy.copyWith({}), copy);
}

TEST(AppConfig, BaseUrl) {
    // The port is always written out, even 443 with https, where a URL could leave it off.
    EXPECT_EQ(AppConfig::defaultConfig().baseUrl(), "http://127.0.0.1:18081");
    EXPECT_EQ(AppConfig{}.copyWith({.host = "example.test", .port = 443, .useTls = true}).baseUrl(),
              "https://example.test:443");
    // Not bracketed: an IPv6 literal gives an address that does not parse.
    EXPECT_EQ(AppConfig{}.copyWith({.host = "::1"}).baseUrl(), "http://::1:18081");
}

} // namespace
