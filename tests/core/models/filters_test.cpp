/*
 * Checks how dashboard filters become query parameters and how instants are written as ISO 8601
 * text. forQuery turns the relative range into a from instant by counting back from the time it is
 * given, and toQueryParams then lists the fields that are set. Both forQuery and copyWith return a
 * new value and leave the original alone. Passing the time in is what makes the expected text
 * exact.
 */
#include "models/dashboard.h"
#include "utils/iso8601.h"

#include <gtest/gtest.h>

#include <concepts>

using namespace quorvane;
using namespace std::chrono;

namespace {
// 2024-05-08T09:30:00.123456Z
const MicrosecondTime may8 = sys_days{2024y / May / 8} + 9h + 30min + 123456us;
} // namespace

TEST(Iso8601, MillisecondsAlwaysMicrosecondsWhenNotZero) {
    // The fraction has three digits when nothing is left below the millisecond and six otherwise:
    // 123ms gives .123, while 1us gives .000001. Years are padded to four digits.
    const struct {
        MicrosecondTime time;
        const char* text;
    } rows[] = {
        {may8, "2024-05-08T09:30:00.123456Z"},
        {sys_days{2024y / May / 1} + 9h + 30min + 123ms, "2024-05-01T09:30:00.123Z"},
        {sys_days{2024y / January / 2}, "2024-01-02T00:00:00.000Z"},
        {sys_days{2024y / December / 31} + 23h + 59min + 59s + 1us, "2024-12-31T23:59:59.000001Z"},
        {sys_days{999y / March / 4}, "0999-03-04T00:00:00.000Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(formatIso8601Utc(row.time).toStdString(), row.text);
    }
}

TEST(DashboardFilters, ForQueryAndQueryParams) {
    const DashboardFilters all = DashboardFilters{}.copyWith({.range = DashboardRange::all});
    EXPECT_TRUE(all.forQuery(may8).toQueryParams().isEmpty());

    const DashboardFilters week =
        DashboardFilters{}.copyWith({.model = "m", .range = DashboardRange::d7});
    const QueryParams params = week.forQuery(may8).toQueryParams();
    const QueryParams expected{{"from", "2024-05-01T09:30:00.123456Z"}, {"model", "m"}};
    EXPECT_EQ(params, expected);
    EXPECT_FALSE(week.from.has_value()); // the original stays as it was

    DashboardFilters everything;
    everything.sourceTool = "CURSOR";
    everything.agentId = "a 1";
    everything.model = "m";
    const QueryParams ordered{
        {"from", "2024-05-07T09:30:00.123456Z"},
        {"sourceTool", "CURSOR"},
        {"agentId", "a 1"},
        {"model", "m"},
    };
    // The untouched range is h24, so from lies one day back. The space in the agent id is still
    // unencoded at this stage.
    EXPECT_EQ(everything.forQuery(may8).toQueryParams(), ordered);
    EXPECT_EQ(DashboardFilters{}.copyWith({.range = DashboardRange::d30}).forQuery(may8).from,
              QStringLiteral("2024-04-08T09:30:00.123456Z"));
    // the real clock gives a well-formed instant too
    EXPECT_TRUE(DashboardFilters{}.forQuery().from->endsWith(u'Z'));
}

TEST(DashboardFilters, CopyWithReplacesClearsAndKeeps) {
    DashboardFilters base;
    base.sourceTool = "CURSOR";
    base.agentId = "a";
    base.model = "m";
    base.from = "2024-01-01T00:00:00.000Z";

    // The clear flag beats a value given for the same field. It is needed because an absent value
    // means keep.
    const auto cleared = base.copyWith({.model = "other", .clearModel = true});
    EXPECT_FALSE(cleared.model.has_value());
    EXPECT_EQ(cleared.sourceTool, QStringLiteral("CURSOR"));
    EXPECT_EQ(cleared.from, base.from);
    EXPECT_EQ(cleared.range, DashboardRange::h24);

    const auto replaced =
        base.copyWith({.sourceTool = "AIDER", .range = DashboardRange::all, .clearAgentId = true});
    EXPECT_EQ(replaced.sourceTool, QStringLiteral("AIDER"));
    EXPECT_FALSE(replaced.agentId.has_value());
    EXPECT_EQ(replaced.model, QStringLiteral("m"));
    EXPECT_EQ(replaced.range, DashboardRange::all);
}

// Filters are told apart by identity in the state graph; an equality operator
// would invite comparing them by value.
static_assert(!std::equality_comparable<DashboardFilters>);
