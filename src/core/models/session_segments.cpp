/*
 * Builds the session waterfall: timeline events become time-ordered segments, and segments become
 * bars, grid lines, row texts and click targets. buildSessionSegments comes first, since
 * sessionSpanMs relies on its order and forWidth takes a start and span in the same milliseconds.
 * barRect maps time to x, and hitTest maps x back to time with the same width, start and span. A
 * segment's row is its index in the list, so drawing and hit testing need the same list.
 */
#include "models/session_segments.h"

#include "models/json_text.h"
#include "models/task_view_logic.h"
#include "utils/formatters.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvane {

QList<SessionSegment> buildSessionSegments(const QList<TaskTimelineEvent>& events) {
    struct Timed {
        const TaskTimelineEvent* event;
        qint64 ms;
    };
    std::vector<Timed> timed;
    timed.reserve(static_cast<size_t>(events.size()));
    for (const TaskTimelineEvent& event : events) {
        // Events with an empty or unreadable time are left out, as they have no place on the time
        // axis.
        if (event.occurredAt.isEmpty())
            continue;
        const auto parsed = parseIsoDateTime(event.occurredAt.trimmed());
        if (!parsed || !parsed->isValid())
            continue;
        timed.push_back({&event, parsed->toMSecsSinceEpoch()});
    }
    // A stable sort keeps events with the same millisecond in the order they arrived.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Timed& a, const Timed& b) { return a.ms < b.ms; });

    QList<SessionSegment> segments;
    segments.reserve(static_cast<qsizetype>(timed.size()));
    for (size_t i = 0; i < timed.size(); ++i) {
        const TaskTimelineEvent& event = *timed[i].event;
        SessionSegment s;
        s.eventType = event.eventType;
        s.summary = event.summary;
        s.startMs = timed[i].ms;
        // Each segment lasts until the next event starts; the last has no successor and gets one
        // second. Events at 0, 200 and 5000 ms end at 200, 5000 and 6000.
        s.endMs = i + 1 < timed.size() ? timed[i + 1].ms : s.startMs + 1000;
        // Raises only the duration, not endMs: in that example the durations are 500, 4800 and
        // 1000, so the first bar is drawn longer than its real 200 ms.
        s.durationMs = std::max<qint64>(s.endMs - s.startMs, 500);
        s.isRetrySignal = event.isRetrySignal;
        // Points into the caller's events, so that list must outlive the segments and stay
        // unmodified while they are used.
        s.payload = &event.payload;
        segments.append(std::move(s));
    }
    return segments;
}

qint64 sessionSpanMs(const QList<SessionSegment>& segments) {
    if (segments.isEmpty())
        return 0;
    // Correct only for segments sorted by start, as buildSessionSegments returns them.
    return segments.last().endMs - segments.first().startMs;
}

// The count is the number of intervals, chosen so that they are round at each upper limit: 5000 ms
// in 5 gives 1 s, 30000 in 6 gives 5 s, and 120000 in 4 gives 30 s.
int waterfallTickCount(qint64 spanMs) {
    if (spanMs <= 5000)
        return 5;
    if (spanMs <= 30000)
        return 6;
    if (spanMs <= 120000)
        return 4;
    return 5;
}

// `i` is made a double before the division, as an integer division would give 0 for each tick
// before the last. Tick 1 of 4 over 90000 ms is at 22500. `count` must not be 0.
qint64 tickOffsetMs(int i, int count, qint64 spanMs) {
    // std::llround rounds half away from zero.
    return std::llround(static_cast<double>(i) / count * static_cast<double>(spanMs));
}

// Types are listed in the order they first occur, each once.
QStringList legendTypes(const QList<SessionSegment>& segments) {
    QStringList types;
    for (const SessionSegment& s : segments)
        if (!types.contains(s.eventType))
            types.append(s.eventType);
    return types;
}

QString waterfallModDetail(const SessionSegment& segment) {
    static const Json empty = Json::object();
    // A segment without a payload reads as an empty object, so the branches below need no null
    // check.
    const Json& payload = segment.payload ? *segment.payload : empty;
    const PayloadReader p(payload);
    const QString& type = segment.eventType;

    if (type == u"EDIT") {
        if (p.hasNonEmpty("note"))
            return p.text("note");
        if (p.has("file"))
            return QStringLiteral("Modified ") + p.text("file");
        return QStringLiteral("Code edit");
    }
    if (type == u"TEST_FAIL")
        return p.has("test") ? QStringLiteral("Failed: ") + p.text("test")
                             : QStringLiteral("Test failure");
    if (type == u"DIFF_REJECTED")
        return QStringLiteral("Diff rejected");
    if (type == u"COMPACTION")
        return QStringLiteral("Context compacted");
    if (type == u"SUBAGENT")
        return p.has("name") ? QStringLiteral("Subagent: ") + p.text("name") : QString();
    if (type == u"TOOL_USAGE") {
        // With neither count there is nothing to say, so the text is empty; with only one, the
        // other shows as "?".
        if (!p.has("runCommands") && !p.has("readFiles"))
            return QString();
        const QString unknown = QStringLiteral("?");
        return QStringLiteral("Ran ") + p.textOr("runCommands", unknown) +
               QStringLiteral(" cmds, read ") + p.textOr("readFiles", unknown) +
               QStringLiteral(" files");
    }
    // Event types without a branch of their own show their payload as text, shortened by cutText.
    return cutText(jsonText(payload), 60, 60);
}

QString clockTime(qint64 msSinceEpoch) {
    // The time is shown in the local time zone, which fromMSecsSinceEpoch uses by default.
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toString(QStringLiteral("HH:mm:ss"));
}

WaterfallGeometry WaterfallGeometry::forWidth(double availableWidth, qint64 chartStartMs,
                                              qint64 spanMs) {
    WaterfallGeometry g;
    g.chartWidth = availableWidth - labelWidth - rightMargin;
    g.chartStartMs = chartStartMs;
    // At least 1, because barRect divides by the span.
    g.spanMs = std::max<qint64>(spanMs, 1);
    return g;
}

double WaterfallGeometry::visibleHeight(int rows) {
    return std::clamp(canvasHeight(rows), 80.0, 480.0);
}

// `i` equal to `count` gives the right edge of the chart, so drawing both edges takes count + 1
// lines.
double WaterfallGeometry::gridX(int i, int count) const {
    return labelWidth + i * chartWidth / count;
}

QRectF WaterfallGeometry::barRect(const SessionSegment& segment, int row) const {
    const double c = chartWidth;
    const double t = static_cast<double>(spanMs);
    // With a chart 600 wide and a span of 60000 ms, a segment starting 15000 ms in begins 150 to
    // the right of the labels.
    const double x = labelWidth + static_cast<double>(segment.startMs - chartStartMs) * c / t;
    // Callers draw bars only when the chart is at least 2 wide, so the clamp
    // range is never empty; guard anyway.
    const double w =
        c >= 2 ? std::clamp(static_cast<double>(segment.durationMs) * c / t, 2.0, c) : 0.0;
    return QRectF(x, row * rowHeight + barTop, w, barHeight);
}

std::optional<int> WaterfallGeometry::hitTest(QPointF pos,
                                              const QList<SessionSegment>& segments) const {
    if (!drawsBars())
        return std::nullopt;
    const double x = pos.x() - labelWidth;
    if (x < 0 || x > chartWidth)
        return std::nullopt;
    // floor sends a position just above the first row to −1, which is then rejected; a plain cast
    // to int would round it to row 0.
    const double rowF = std::floor(pos.y() / rowHeight);
    if (rowF < 0 || rowF >= segments.size())
        return std::nullopt;
    const int row = static_cast<int>(rowF);
    const double fraction = std::clamp(x / chartWidth, 0.0, 1.0);
    const qint64 t = chartStartMs + std::llround(fraction * static_cast<double>(spanMs));
    const SessionSegment& s = segments[row];
    // Being in the right row is not enough: the time under the pointer must lie within the
    // segment, both ends included.
    if (t < s.startMs || t > s.endMs)
        return std::nullopt;
    return row;
}

QPointF waterfallPopupPosition(QPointF tap, QSizeF window) {
    const auto clampLow = [](double v, double low, double high) {
        // The lower limit is applied last and wins when the window is too small. At a width of 200
        // the upper limit is −20 and the result is 8, whereas std::clamp is undefined when its
        // limits are reversed.
        return std::max(low, std::min(v, high));
    };
    return {clampLow(tap.x(), 8, window.width() - 220),
            clampLow(tap.y(), 40, window.height() - 160)};
}

} // namespace quorvane
