// The session waterfall's model and geometry: segments from events, the time
// axis, bar placement and tap hits.
#include "models/session_segments.h"

#include "support/qt_printers.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <vector>

using namespace quorvane;

namespace {

class SessionSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.emplace();
        env->set("TZ", QStringLiteral("UTC"));
        // The C library keeps its own copy of the zone, so a changed TZ takes effect once tzset()
        // rereads it.
        tzset();
    }
    void TearDown() override {
        // The order counts: the ScopedEnv ends first, then tzset() rereads TZ as it stands without
        // it. The other way round, the zone a test had set would stay in force for later tests.
        env.reset();
        tzset();
    }

    // Builds an event from literals and derives its summary from the type. The payload must be
    // valid JSON, or Json::parse throws; the time may be any text, so tests can pass unusable
    // ones.
    static TaskTimelineEvent event(const char* type, const char* at, bool retry = false,
                                   const char* payload = "{}") {
        TaskTimelineEvent e;
        e.eventType = QString::fromUtf8(type);
        e.summary = e.eventType + QStringLiteral(" summary");
        e.occurredAt = QString::fromUtf8(at);
        e.isRetrySignal = retry;
        e.payload = Json::parse(payload);
        return e;
    }

    std::optional<test::ScopedEnv> env;
};

TEST_F(SessionSegmentsTest, OrdersByTimeAndDropsEventsWithoutAUsableTime) {
    // The list is out of time order and one time has an offset, so sorting by text would put
    // TOKEN_USAGE last and fail.
    const QList<TaskTimelineEvent> events = {
        event("EDIT", "2024-05-01T10:00:02Z"),
        event("BROKEN", "yesterday"),
        event("SESSION_START", "2024-05-01T10:00:00Z"),
        event("EMPTY", ""),
        event("TOKEN_USAGE", "2024-05-01T12:00:01+02:00"), // 10:00:01 UTC
    };
    const auto segments = buildSessionSegments(events);
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments[0].eventType, "SESSION_START");
    EXPECT_EQ(segments[1].eventType, "TOKEN_USAGE");
    EXPECT_EQ(segments[2].eventType, "EDIT");
    EXPECT_EQ(segments[0].durationMs, 1000);
    // The last lasts one second.
    EXPECT_EQ(segments[2].endMs - segments[2].startMs, 1000);
    // Measured from the first start to the last end, 10:00:00 to 10:00:03.
    EXPECT_EQ(sessionSpanMs(segments), 3000);
    // The legend follows time order.
    EXPECT_EQ(legendTypes(segments), (QStringList{"SESSION_START", "TOKEN_USAGE", "EDIT"}));
    // The segment points at the caller's payload instead of owning a copy, so the event list must
    // outlive the segments. EDIT is last by time but first in the list.
    EXPECT_EQ(segments[2].payload, &events[0].payload);
    EXPECT_TRUE(buildSessionSegments({}).isEmpty());
    EXPECT_TRUE(buildSessionSegments({event("X", "not a time")}).isEmpty());
}

TEST_F(SessionSegmentsTest, ShortAndEqualTimesKeepTheirTrueEndButLastAtLeast500) {
    const QList<TaskTimelineEvent> events = {
        event("A", "2024-05-01T10:00:00.000Z"),
        event("B", "2024-05-01T10:00:00.200Z"),
        event("C", "2024-05-01T10:00:00.200Z"),
    };
    const auto s = buildSessionSegments(events);
    ASSERT_EQ(s.size(), 3);
    // endMs is the real end and durationMs the drawn length: A runs 200 ms until B starts, raised
    // to 500 for drawing.
    EXPECT_EQ(s[0].endMs - s[0].startMs, 200);
    EXPECT_EQ(s[0].durationMs, 500);
    // Equal instants keep list order; the first lasts nothing by its end.
    EXPECT_EQ(s[1].eventType, "B");
    EXPECT_EQ(s[1].endMs, s[1].startMs);
    EXPECT_EQ(s[1].durationMs, 500);
    EXPECT_EQ(s[2].durationMs, 1000);
}

TEST_F(SessionSegmentsTest, DurationsComeFromInstantsAcrossDaylightSaving) {
    env->set("TZ", QStringLiteral("Europe/Berlin"));
    tzset();
    // Local times without a zone across the spring change: two minutes apart.
    const auto s = buildSessionSegments(
        {event("A", "2024-03-31T01:59:00"), event("B", "2024-03-31T03:01:00")});
    ASSERT_EQ(s.size(), 2);
    // Berlin clocks jump from 02:00 to 03:00 that night, so 01:59 is 00:59 UTC and 03:01 is 01:01
    // UTC. Subtracting the wall-clock readings would give 62 minutes.
    EXPECT_EQ(s[0].durationMs, 120000);
    EXPECT_EQ(clockTime(s[1].startMs), "03:01:00");
}

TEST_F(SessionSegmentsTest, SpansLongerThanAnIntStillMeasure) {
    const auto s = buildSessionSegments(
        {event("A", "2024-01-01T00:00:00Z"), event("B", "2024-02-01T00:00:00Z")});
    ASSERT_EQ(s.size(), 2);
    // The product is 2,678,400,000, above the 2,147,483,647 a 32-bit int can hold; LL keeps the
    // multiplication itself in 64 bits.
    EXPECT_EQ(s[0].durationMs, 31LL * 24 * 3600 * 1000);
}

TEST(WaterfallTicks, CountFollowsTheSpanBoundaries) {
    // Each limit belongs to the lower band: 5000 ms still has 5 ticks, 5001 has 6, and past 30000
    // the count drops to 4.
    const std::vector<std::pair<qint64, int>> rows = {
        {1000, 5}, {5000, 5}, {5001, 6}, {30000, 6}, {30001, 4}, {120000, 4}, {120001, 5},
    };
    for (const auto& [span, ticks] : rows) {
        SCOPED_TRACE(span);
        EXPECT_EQ(waterfallTickCount(span), ticks);
    }
    // Tick offsets round half away from zero: 1/6 of 3 ms is 0.5.
    EXPECT_EQ(tickOffsetMs(1, 6, 3), 1);
    EXPECT_EQ(tickOffsetMs(6, 6, 5001), 5001);
}

TEST(WaterfallPopup, DescribesTheChangeOfEachType) {
    struct Row {
        const char* type;
        const char* payload;
        const char* expected;
    };
    // The wording differs from modificationDetail(): here a DIFF_REJECTED note is ignored and an
    // EDIT search text is not shown. A type without a rule prints its payload.
    const std::vector<Row> rows = {
        {"EDIT", R"({"note":"","file":"a.cpp"})", "Modified a.cpp"},
        {"EDIT", R"({"note":"n"})", "n"},
        {"EDIT", R"({"search":"x"})", "Code edit"},
        {"TEST_FAIL", R"({"test":"t"})", "Failed: t"},
        {"TEST_FAIL", "{}", "Test failure"},
        {"DIFF_REJECTED", R"({"note":"n"})", "Diff rejected"},
        {"COMPACTION", "{}", "Context compacted"},
        {"SUBAGENT", "{}", ""},
        {"TOOL_USAGE", R"({"runCommands":2})", "Ran 2 cmds, read ? files"},
        {"TOOL_USAGE", "{}", ""},
        {"OTHER", R"({"a":1,"b":"x"})", "{a: 1, b: x}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.payload);
        const Json payload = Json::parse(row.payload);
        SessionSegment s;
        s.eventType = QString::fromUtf8(row.type);
        s.payload = &payload;
        EXPECT_EQ(waterfallModDetail(s), QString::fromUtf8(row.expected));
    }
    const Json big = {{"text", std::string(100, 'x')}};
    SessionSegment s;
    s.eventType = QStringLiteral("OTHER");
    s.payload = &big;
    const QString detail = waterfallModDetail(s);
    // The cut comes after 60 characters, seven for the opening "{text: " and 53 of the 100 x's;
    // the ellipsis is added to those.
    EXPECT_EQ(detail, "{text: " + QString(53, u'x') + u'…');
}

// Segments at 0 ms (lasting 200 ms, drawn 500) and 200 ms (the last, 1 s):
// span 1200 ms over a chart 1200 wide, so one unit is one millisecond.
class WaterfallGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        segments = {{"A", "", 0, 200, 500, false, nullptr},
                    {"B", "", 200, 1200, 1000, true, nullptr}};
        // Of the 1318 units, 110 lie left of the chart and 8 right of it, leaving 1200 for the
        // span of 1200 ms.
        g = WaterfallGeometry::forWidth(1200 + 118, 0, sessionSpanMs(segments));
    }
    QList<SessionSegment> segments;
    WaterfallGeometry g;
};

TEST_F(WaterfallGeometryTest, BarsAndHeights) {
    EXPECT_DOUBLE_EQ(g.chartWidth, 1200);
    // x is 110 plus the start, y is 5 plus 24 per row, and the width follows durationMs, so A is
    // drawn 500 wide though it ends at 200.
    EXPECT_EQ(g.barRect(segments[0], 0), QRectF(110, 5, 500, 14));
    EXPECT_EQ(g.barRect(segments[1], 1), QRectF(310, 29, 1000, 14));
    EXPECT_DOUBLE_EQ(g.gridX(6, 6), 1310);
    // One event: a canvas 56 high shown in an area 80 high; many rows stop at 480.
    EXPECT_DOUBLE_EQ(WaterfallGeometry::canvasHeight(1), 56);
    EXPECT_DOUBLE_EQ(WaterfallGeometry::visibleHeight(1), 80);
    EXPECT_DOUBLE_EQ(WaterfallGeometry::visibleHeight(1000), 480);
    // A bar never narrower than 2 nor wider than the chart.
    const SessionSegment tiny{"T", "", 0, 0, 500, false, nullptr};
    const auto wide = WaterfallGeometry::forWidth(118 + 100, 0, 10'000'000);
    // 500 ms of 10,000,000 over 100 units is 0.005, raised to 2; the huge segment below would be
    // 500 wide and is held to 100.
    EXPECT_DOUBLE_EQ(wide.barRect(tiny, 0).width(), 2);
    const SessionSegment huge{"H", "", 0, 0, 50'000'000, false, nullptr};
    EXPECT_DOUBLE_EQ(wide.barRect(huge, 0).width(), 100);
}

TEST_F(WaterfallGeometryTest, TapsHitOnlyTheTimeOfTheirRowInclusive) {
    struct Row {
        const char* name;
        QPointF pos;
        std::optional<int> hit;
    };
    // A tap's x becomes a time that must lie between startMs and endMs, both included; y picks the
    // row in steps of 24. So y 48 is already past row 1, and y -1 must not be truncated towards
    // zero into row 0.
    const std::vector<Row> rows = {
        {"label column", {109.9, 12}, std::nullopt},
        {"left chart edge is the first start", {110, 12}, 0},
        {"the true end of a short segment", {310, 12}, 0},
        {"its 500 ms minimum does not respond", {311, 12}, std::nullopt},
        {"second row at its start", {310, 30}, 1},
        {"right chart edge", {1310, 30}, 1},
        {"beyond the right edge", {1310.5, 30}, std::nullopt},
        {"second row before its start", {300, 30}, std::nullopt},
        {"below the last row", {500, 48}, std::nullopt},
        {"above the first row", {500, -1}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g.hitTest(row.pos, segments), row.hit);
    }
}

TEST_F(WaterfallGeometryTest, NarrowChartsDrawNoBarsAndIgnoreTaps) {
    // The 118 units outside the chart leave 1.9 at width 119.9, less than the minimum bar of 2; at
    // 120 exactly 2 remain and bars appear.
    for (double width : {0.0, 50.0, 119.9}) {
        SCOPED_TRACE(width);
        const auto narrow = WaterfallGeometry::forWidth(width, 0, 1200);
        EXPECT_FALSE(narrow.drawsBars());
        EXPECT_FALSE(narrow.hitTest({110, 12}, segments));
        EXPECT_DOUBLE_EQ(narrow.barRect(segments[0], 0).width(), 0);
    }
    EXPECT_TRUE(WaterfallGeometry::forWidth(120, 0, 1200).drawsBars());
}

TEST(WaterfallPopup, PositionIsClampedIntoTheWindow) {
    EXPECT_EQ(waterfallPopupPosition({500, 300}, {1200, 800}), QPointF(500, 300));
    EXPECT_EQ(waterfallPopupPosition({1150, 790}, {1200, 800}), QPointF(980, 640));
    EXPECT_EQ(waterfallPopupPosition({2, 3}, {1200, 800}), QPointF(8, 40));
    // A window smaller than a popup: the lower bounds win.
    EXPECT_EQ(waterfallPopupPosition({100, 100}, {150, 120}), QPointF(8, 40));
}

} // namespace
