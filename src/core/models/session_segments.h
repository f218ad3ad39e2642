#pragma once

// The session waterfall's model and geometry: one segment per timed event,
// the time axis, where each bar lies and which bar a tap hits. Times are
// instants in milliseconds since the Unix epoch, so a daylight-saving change
// never stretches a bar; they become local clock times only for display.

#include "models/task.h"

#include <QDateTime>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvane {

struct SessionSegment {
    QString eventType;
    QString summary;
    qint64 startMs = 0;    // the event's instant
    qint64 endMs = 0;      // the next timed event's instant; start + 1 s for the last
    qint64 durationMs = 0; // endMs − startMs, at least 500 (the bar's width)
    bool isRetrySignal = false;
    // The event's payload. Points into the event list the segments were built
    // from, which must outlive them unchanged.
    const Json* payload = nullptr;

    QDateTime start() const { return QDateTime::fromMSecsSinceEpoch(startMs); }
    QDateTime end() const { return QDateTime::fromMSecsSinceEpoch(endMs); }
};

// The events with a usable time (non-empty, ISO 8601; without a zone taken as
// local time) as segments sorted by time; events at the same instant keep
// their list order. Other events are left out.
QList<SessionSegment> buildSessionSegments(const QList<TaskTimelineEvent>& events);

// Milliseconds from the first segment's start to the last one's end (at least
// 1000, since the last segment lasts a second); 0 without segments.
qint64 sessionSpanMs(const QList<SessionSegment>& segments);

// Ticks of the time axis for a span: 5 up to 5 s, 6 up to 30 s, 4 up to
// 2 min, 5 above. The axis has this many intervals, so one more tick.
int waterfallTickCount(qint64 spanMs);

// Milliseconds from the chart start of tick i: i / count of the span,
// rounded half away from zero.
qint64 tickOffsetMs(int i, int count, qint64 spanMs);

// The distinct event types in order of first appearance.
QStringList legendTypes(const QList<SessionSegment>& segments);

// The popup's short description of a segment's change (empty when there is
// nothing to say).
QString waterfallModDetail(const SessionSegment& segment);

// Local clock time "HH:mm:ss".
QString clockTime(qint64 msSinceEpoch);

// Where the rows lie on the canvas for a given chart width.
struct WaterfallGeometry {
    static constexpr double labelWidth = 110;
    static constexpr double rightMargin = 8;
    static constexpr double rowHeight = 24;
    static constexpr double barTop = 5;
    static constexpr double barHeight = 14;
    static constexpr double axisExtra = 32; // axis, ticks and breathing room below the rows

    double chartWidth = 0; // available width − 110 − 8; may be below zero
    qint64 chartStartMs = 0;
    qint64 spanMs = 1000;

    static WaterfallGeometry forWidth(double availableWidth, qint64 chartStartMs, qint64 spanMs);
    static double canvasHeight(int rows) { return rows * rowHeight + axisExtra; }
    // The visible height of the scrolling area: the canvas clamped into 80 … 480.
    static double visibleHeight(int rows);

    // Below two units there is no room for a bar: only labels, grid and axis
    // are drawn and taps are ignored.
    bool drawsBars() const { return chartWidth >= 2; }
    double gridX(int i, int count) const;
    // The bar of a segment in row `row`; its width clamped into 2 … chart width.
    QRectF barRect(const SessionSegment& segment, int row) const;
    // The row whose segment a tap at `pos` (canvas coordinates) hits, bounds
    // inclusive; none beside the chart, below the last row or off the bar's time.
    std::optional<int> hitTest(QPointF pos, const QList<SessionSegment>& segments) const;
};

// The popup's top-left corner for a tap at `tap` (window coordinates): x in
// 8 … width − 220, y in 40 … height − 160; in a window too small for that
// range the lower bound wins.
QPointF waterfallPopupPosition(QPointF tap, QSizeF window);

} // namespace quorvane
